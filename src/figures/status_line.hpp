#pragma once
// The status line: all the figures on one line of the standard log, as
// key=value in a fixed order, for an operator to grep. Logged when the
// operator sends the status signal (SIGUSR1).

#include "figures/figures.hpp"

#include <string>

namespace skarnveld {

// "status: bridges_open=N bridges_peak=N bridges_total=N ... descriptors_limit=N",
// plain decimal numbers; a limit the system does not have reads 0.
std::string statusLine(const Figures& figures);

} // namespace skarnveld
