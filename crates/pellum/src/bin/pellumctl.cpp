#include <cstdio>

int main() {
  std::fputs("Usage: pellumctl build [OPTIONS]\n", stderr);
  return 2;
}
