#include <cstdio>

int main() {
  std::fputs("Usage: tovelsandbox [OPTIONS] -- <COMMAND>...\n", stderr);
  return 2;
}
