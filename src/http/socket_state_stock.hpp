#pragma once
// Socket states for a worker, made ahead on another thread.
//
// The event library keeps the state of each closed socket for the next
// socket of the same context and never frees it. A state made on a worker
// would stay in that worker's heap between the blocks of its connections and
// keep their pages from going back to the system when they close. Sockets
// opened and closed on the worker's context by another thread leave states
// ready for the worker's next dials, made in that thread's heap, where
// nothing else lives long.

#include "http/descriptor_reserve.hpp"

#include <boost/asio/io_context.hpp>
#include <atomic>
#include <cstddef>

namespace skarnveld {

class SocketStateStock {
public:
    explicit SocketStateStock(boost::asio::io_context& worker) : worker_(worker) {}

    // Called on the worker once it has started a connection. When the
    // worker may soon use more sockets than it has states for, `stocker`'s
    // thread makes a batch, never so many that they would take descriptors
    // of `reserve` (which outlives the stocking).
    void connectionStarted(boost::asio::io_context& stocker, const DescriptorReserve& reserve);

private:
    // Opens sockets on the worker's context, as many at once as it should
    // have states beyond those in use, so the library keeps at least `total`.
    void stock(std::size_t total, const DescriptorReserve& reserve);

    boost::asio::io_context& worker_;
    // Sockets the worker may have open now (two per connection: a bridge
    // holds two), published for the stocking thread.
    std::atomic<std::size_t> socketsInUse_{0};
    // How many states the worker has asked for; the worker's own.
    std::size_t statesAsked_ = 0;
};

} // namespace skarnveld
