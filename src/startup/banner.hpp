#pragma once

#include <string>
#include <string_view>

namespace skarnveld {

// The framed banner shown once on standard output. The box lines differ in
// width once the version is filled in; they are printed as they come.
std::string bannerText(std::string_view version);

} // namespace skarnveld
