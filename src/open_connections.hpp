#pragma once
// Connections open on the current worker thread. A connection never leaves
// its worker, so a per-thread count needs no lock. When most of the
// connections of a busy spell have closed, the heap's empty pages are given
// back to the system, so a burst of players leaves no lasting footprint; when
// the last one has closed, so are the worker's spare pipes.

#include <cstddef>

namespace skarnveld {

// Whether enough has closed since the busiest moment (`peak` open at once,
// counted since memory was last given back) to be worth a walk over the
// heap: three quarters of the peak and at least 64 connections.
bool memoryReturnDue(std::size_t open, std::size_t peak);

// How many connections are open on the calling thread.
std::size_t openConnectionsHere();

// Counts one connection (an HTTP connection, or a bridge after the upgrade)
// for as long as it lives.
class OpenConnection {
public:
    OpenConnection();
    ~OpenConnection();
    OpenConnection(const OpenConnection&) = delete;
    OpenConnection& operator=(const OpenConnection&) = delete;
};

} // namespace skarnveld
