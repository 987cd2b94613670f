#pragma once
// The short text a service manager shows beside the service
// ("systemctl status"): the bridges open, those since start, the failed
// dials.

#include "figures/figures.hpp"

#include <string>

namespace skarnveld {

// "STATUS=3 bridges open, 10 since start, 2 dial failures", the message as
// it is sent.
std::string serviceStatus(const Figures& figures);

} // namespace skarnveld
