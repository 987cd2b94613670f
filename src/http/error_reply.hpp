#pragma once

#include "http/response.hpp"

#include <string_view>

namespace skarnveld {

// The front door's refusals: plain text, no sniffing, the message and a
// line feed. Fields set earlier (the cross-origin one) stay.
void replyPlainError(Response& response, std::string_view message, unsigned status);

} // namespace skarnveld
