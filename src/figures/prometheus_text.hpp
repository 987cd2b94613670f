#pragma once
// The figures in Prometheus's text format, for a collector that reads
// files (the node exporter's textfile collector). Every series carries the
// relay's port, so that the files of several instances on one machine can
// be read side by side without their series colliding.

#include "figures/figures.hpp"

#include <string>

namespace skarnveld {

// Every family with "# HELP" and "# TYPE", its series labelled
// port="<relayPort>". skarnveld_descriptor_limit is left out where the
// system has no limit.
std::string prometheusText(const Figures& figures, int relayPort);

} // namespace skarnveld
