/*
 * Converts each wide argument to UTF-8 in order, passing its length without the terminating null.
 */
#include "platform/command_line.hpp"
#include "platform/wide_text_windows.hpp"

#include <cwchar>

namespace skarnveld {

std::vector<std::string> commandLineWords(int argc, wchar_t** argv) {
    std::vector<std::string> words;
    for (int i = 0; i < argc; ++i)
        words.push_back(utf8FromWide(argv[i], static_cast<int>(std::wcslen(argv[i]))));
    return words;
}

} // namespace skarnveld
