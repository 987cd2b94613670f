/*
 * Walks the subkeys of HKEY_CLASSES_ROOT and pairs each extension key with its "Content Type"
 * string, both converted to UTF-8.
 */
#include "platform/system_types.hpp"
#include "platform/wide_text_windows.hpp"

#include <windows.h>

#include <string>
#include <vector>

namespace skarnveld {

ExtensionTypes systemExtensionTypes() {
    ExtensionTypes out;
    std::vector<wchar_t> name(256);
    for (DWORD index = 0;; ++index) {
        // Reset on every pass, because the call overwrites the buffer's capacity with the length
        // of the name it found.
        DWORD nameLength = static_cast<DWORD>(name.size());
        LSTATUS status = ::RegEnumKeyExW(HKEY_CLASSES_ROOT, index, name.data(), &nameLength, nullptr, nullptr,
                                         nullptr, nullptr);
        if (status == ERROR_NO_MORE_ITEMS) break;
        if (status != ERROR_SUCCESS || nameLength < 2 || name[0] != L'.') continue;

        wchar_t value[256];
        DWORD valueBytes = sizeof value;
        if (::RegGetValueW(HKEY_CLASSES_ROOT, name.data(), L"Content Type", RRF_RT_REG_SZ, nullptr, value,
                           &valueBytes) != ERROR_SUCCESS)
            continue;
        // The byte count includes the terminating null: "text/css" comes back as 18 bytes, so 9
        // characters, trimmed to 8.
        int valueLength = static_cast<int>(valueBytes / sizeof(wchar_t));
        if (valueLength > 0 && value[valueLength - 1] == L'\0') --valueLength;
        out.emplace_back(utf8FromWide(name.data(), static_cast<int>(nameLength)),
                         utf8FromWide(value, valueLength));
    }
    return out;
}

} // namespace skarnveld
