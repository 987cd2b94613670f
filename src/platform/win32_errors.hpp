#pragma once
// What the Windows file errors mean in portable terms. Pure, so that it
// builds and is tested everywhere; the Windows file code uses it.

#include <cstdint>
#include <optional>
#include <system_error>

namespace skarnveld {

// The std::errc that a Win32 error code (GetLastError) from opening,
// inspecting, reading or listing a file stands for, so that callers can
// compare errors the same way on every system; nothing for codes without a
// portable meaning.
std::optional<std::errc> errcOfWin32FileError(std::uint32_t code);

} // namespace skarnveld
