#include "startup/banner.hpp"

#include "base/format.hpp"

namespace skarnveld {

namespace {
constexpr std::string_view bannerFormat =
    "\n"
    "  ┌───────────────────────────────────────────────┐\n"
    "  │   skarnveld %-7s  WebSocket → TCP bridge     │\n"
    "  │   the browser Varnok client's door to a server │\n"
    "  └───────────────────────────────────────────────┘\n";
static_assert(bannerFormat.size() == 415);
} // namespace

std::string bannerText(std::string_view version) {
    return formatMessage(bannerFormat, {version});
}

} // namespace skarnveld
