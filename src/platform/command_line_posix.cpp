/*
 * Copies the arguments in order; a count of zero or less gives an empty list.
 */
#include "platform/command_line.hpp"

namespace skarnveld {

std::vector<std::string> commandLineWords(int argc, char** argv) {
    return std::vector<std::string>(argv, argv + (argc > 0 ? argc : 0));
}

} // namespace skarnveld
