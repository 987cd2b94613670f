#pragma once
// Joining and splitting "host:port" texts, with brackets around hosts that
// hold a colon.

#include <optional>
#include <string>
#include <string_view>

namespace skarnveld {

// host ":" port, or "[" host "]:" port when the host contains a ":".
std::string joinHostPort(std::string_view host, std::string_view port);

struct HostPort {
    std::string host;
    std::string port;
};

// The inverse of joinHostPort for one address text: "h:p", "[h]:p", ":p".
// A bracketed host may hold colons (and a zone after "%"); an unbracketed one
// may not. Fails with a short reason when the text is no such address.
struct SplitResult {
    std::optional<HostPort> value;
    std::string error;
};
SplitResult splitHostPort(std::string_view address);

} // namespace skarnveld
