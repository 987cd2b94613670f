#include "platform/process_figures.hpp"

#include <windows.h>
#include <psapi.h>

namespace skarnveld {

void prepareProcessFigures() {}

ProcessFigures processFigures() {
    ProcessFigures figures;
    PROCESS_MEMORY_COUNTERS memory{};
    memory.cb = sizeof memory;
    if (::GetProcessMemoryInfo(::GetCurrentProcess(), &memory, sizeof memory))
        figures.residentBytes = memory.WorkingSetSize;
    DWORD handles = 0;
    if (::GetProcessHandleCount(::GetCurrentProcess(), &handles)) figures.descriptorsOpen = handles;
    // Windows sets no per-process limit on handles that the program could
    // run into first; none is reported.
    return figures;
}

} // namespace skarnveld
