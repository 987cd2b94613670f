#pragma once
// UTF-16 text from Windows calls as the UTF-8 the rest of the program uses,
// and back. Neither direction fails: what cannot be converted (a lone
// surrogate, bytes that are not UTF-8) becomes U+FFFD.

#include <string>
#include <string_view>
#include <windows.h>

namespace skarnveld {

inline std::string utf8FromWide(const wchar_t* text, int length) {
    int size = ::WideCharToMultiByte(CP_UTF8, 0, text, length, nullptr, 0, nullptr, nullptr);
    std::string out(static_cast<std::size_t>(size > 0 ? size : 0), '\0');
    if (size > 0) ::WideCharToMultiByte(CP_UTF8, 0, text, length, out.data(), size, nullptr, nullptr);
    return out;
}

inline std::wstring wideFromUtf8(std::string_view text) {
    int length = static_cast<int>(text.size());
    int size = ::MultiByteToWideChar(CP_UTF8, 0, text.data(), length, nullptr, 0);
    std::wstring out(static_cast<std::size_t>(size > 0 ? size : 0), L'\0');
    if (size > 0) ::MultiByteToWideChar(CP_UTF8, 0, text.data(), length, out.data(), size);
    return out;
}

} // namespace skarnveld
