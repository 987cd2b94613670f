#pragma once
// UTF-16 text from Windows calls as the UTF-8 the rest of the program uses.

#include <string>
#include <windows.h>

namespace skarnveld {

inline std::string utf8FromWide(const wchar_t* text, int length) {
    int size = ::WideCharToMultiByte(CP_UTF8, 0, text, length, nullptr, 0, nullptr, nullptr);
    std::string out(static_cast<std::size_t>(size > 0 ? size : 0), '\0');
    if (size > 0) ::WideCharToMultiByte(CP_UTF8, 0, text, length, out.data(), size, nullptr, nullptr);
    return out;
}

} // namespace skarnveld
