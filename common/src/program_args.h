// What a program's entry does before anything else: its arguments as text and its standard streams in
// binary mode.
//
//   int wmain(int argc, wchar_t** argv) { common::use_binary_standard_streams();
//                                         return run(common::program_arguments(argc, argv)); }
#pragma once

#include <string>
#include <vector>

namespace common {

#ifdef _WIN32
// The arguments after the program's name. They arrive as UTF-16 and are carried as WTF-8, so nothing passes
// through the ANSI code page and even an unpaired surrogate survives.
std::vector<std::string> program_arguments(int argc, wchar_t** argv);
#else
std::vector<std::string> program_arguments(int argc, char** argv);
#endif

// A line feed written is a line feed sent: the host and the peers that read these streams expect bare line
// feeds. Does nothing where the streams have no text mode.
void use_binary_standard_streams();

}  // namespace common
