#pragma once
// Process-wide settings, made once by the start-up sequence.

#include <optional>

namespace skarnveld {

// A write to a connection the peer has closed must fail with an error, not
// end the process: POSIX raises SIGPIPE for it (sendfile cannot be told
// otherwise), so the signal is ignored. Nothing to do on Windows.
void ignoreBrokenPipeSignal();

// The signal with which an operator asks for the status line: SIGUSR1.
// None on Windows, which has no such signal.
std::optional<int> statusSignal();

// Keeps the status signal from the calling thread and from the threads it
// starts after, so that it interrupts none of their work; one sent while
// every thread keeps it waits. takeStatusSignal() lets it reach the calling
// thread again. Nothing on Windows.
void holdStatusSignal();
void takeStatusSignal();

} // namespace skarnveld
