#pragma once
// The words the program was started with, as UTF-8 text.

#include <string>
#include <vector>

namespace skarnveld {

// argv[0] first, then the options. On Windows the words come from the wide
// entry point: the narrow argv holds them in the ANSI code page, which
// cannot spell every folder or host name, and shows the others in bytes
// that are not UTF-8. Elsewhere argv's bytes are taken as they are.
#ifdef _WIN32
std::vector<std::string> commandLineWords(int argc, wchar_t** argv);
#else
std::vector<std::string> commandLineWords(int argc, char** argv);
#endif

} // namespace skarnveld
