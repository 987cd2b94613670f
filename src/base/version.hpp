#pragma once
#include <string_view>

namespace skarnveld {
inline constexpr std::string_view version = "1.4.0";
}
