#pragma once
// Connections open on the current worker thread, and in the whole process.
// A connection never leaves its worker, so the per-thread count needs no
// lock. When the connections of a busy spell have closed, the heap's empty
// pages (decided on the process's count) and the memory of the worker's
// spare buffer blocks (on the worker's) are given back to the system, so a
// burst of players leaves no lasting footprint; when a worker's last one
// has closed, so are its spare pipes.

#include <boost/asio/io_context.hpp>
#include <cstddef>

namespace skarnveld {

// Whether enough has closed since the busiest moment (`peak` open at once,
// counted since memory was last given back) to be worth a walk over the
// heap: everything, or three quarters of the peak and at least 64
// connections.
bool memoryReturnDue(std::size_t open, std::size_t peak);

// The calling thread runs `context` (a worker): when its last connection
// has closed, memory goes back from there a second later, if it is still
// idle, rather than in the close. Elsewhere it goes back in the close.
void returnMemoryWhenIdleOn(boost::asio::io_context& context);

// How many connections are open on the calling thread.
std::size_t openConnectionsHere();

// Counts one connection (an HTTP connection, or a bridge after the upgrade)
// for as long as it lives. Moving it hands the count on, so that a bridge
// counts from before its coroutine starts until its last block is back.
class OpenConnection {
public:
    OpenConnection();
    ~OpenConnection();
    OpenConnection(OpenConnection&& other) noexcept : counts_(other.counts_) { other.counts_ = false; }
    OpenConnection(const OpenConnection&) = delete;
    OpenConnection& operator=(const OpenConnection&) = delete;
    OpenConnection& operator=(OpenConnection&&) = delete;

private:
    bool counts_ = true;
};

} // namespace skarnveld
