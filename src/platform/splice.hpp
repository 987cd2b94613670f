#pragma once
// Moving bytes from one socket to another through a kernel pipe, so that they
// never pass through user space: splice(2) on Linux. Elsewhere nothing here
// is available and every call fails with operation_not_supported.

#include <boost/asio/ip/tcp.hpp>
#include <boost/system/error_code.hpp>
#include <cstddef>
#include <utility>

namespace skarnveld {

// A pipe lent by the calling thread's pool of spare pipes. Each worker thread
// runs its own event loop and its connections never change thread, so the
// pool needs no lock. A lease ended on another thread (an event loop torn
// down elsewhere) closes its pipe.
//
// When the lease ends the pipe goes back to the pool if it is empty and the
// pool has room, else it is closed: bytes left in it belong to a message that
// failed half-way and must never reach another connection.
class PooledPipe {
public:
    PooledPipe() = default;
    ~PooledPipe() { release(); }
    PooledPipe(PooledPipe&& other) noexcept
        : readEnd_(std::exchange(other.readEnd_, -1)),
          writeEnd_(std::exchange(other.writeEnd_, -1)),
          held_(std::exchange(other.held_, 0)),
          owner_(std::exchange(other.owner_, nullptr)) {}
    PooledPipe& operator=(PooledPipe&& other) noexcept {
        if (this != &other) {
            release();
            readEnd_ = std::exchange(other.readEnd_, -1);
            writeEnd_ = std::exchange(other.writeEnd_, -1);
            held_ = std::exchange(other.held_, 0);
            owner_ = std::exchange(other.owner_, nullptr);
        }
        return *this;
    }
    PooledPipe(const PooledPipe&) = delete;
    PooledPipe& operator=(const PooledPipe&) = delete;

    // A spare pipe, or a new one that holds at least `minPipeCapacity`
    // bytes. Empty, with the reason in `ec`, when none can be had: out of
    // descriptors (EMFILE, ENFILE), the user's pipe memory used up, or no
    // pipes on this system (operation_not_supported).
    static PooledPipe take(boost::system::error_code& ec);

    explicit operator bool() const { return readEnd_ >= 0; }
    // How many bytes are in the pipe.
    std::size_t held() const { return held_; }

    // Returns the pipe to the pool or closes it (above); the lease is empty after.
    void release();

private:
    friend std::size_t spliceFromSocket(boost::asio::ip::tcp::socket&, PooledPipe&, std::size_t,
                                        boost::system::error_code&);
    friend std::size_t spliceToSocket(PooledPipe&, boost::asio::ip::tcp::socket&, std::size_t,
                                      boost::system::error_code&);
    int readEnd_ = -1;
    int writeEnd_ = -1;
    std::size_t held_ = 0;
    void* owner_ = nullptr;  // the pool it came from
};

// What one splice may move at most; a pipe of the pool holds at least this
// much, so one read of a socket always fits whole.
inline constexpr std::size_t minPipeCapacity = 65536;
// A thread's pool keeps at most this many spare pipes; more are closed.
inline constexpr std::size_t maxSparePipes = 16;

// The calling thread's pool: pipes kept spare, and pipes lent out now.
struct PipePoolCounts {
    std::size_t spare = 0;
    std::size_t lent = 0;
};
PipePoolCounts pipePoolCounts();
// Closes the calling thread's spare pipes (the lent ones go back as usual).
void closeSparePipes();

// Moves at most `max` of the bytes `socket` has received into `pipe`,
// without waiting: the count (0 at the end of the stream), or would_block
// when nothing has arrived. The socket must be natively non-blocking.
std::size_t spliceFromSocket(boost::asio::ip::tcp::socket& socket, PooledPipe& pipe, std::size_t max,
                             boost::system::error_code& ec);

// Moves at most `max` of the pipe's bytes to `socket`, without waiting: the
// count, or would_block when the socket has no room. The socket must be
// natively non-blocking. splice cannot be told not to raise SIGPIPE on a
// connection the peer has closed: the start-up sequence ignores that signal.
std::size_t spliceToSocket(PooledPipe& pipe, boost::asio::ip::tcp::socket& socket, std::size_t max,
                           boost::system::error_code& ec);

// Sends some of `data` without waiting; with `moreFollows`, tells the kernel
// that more follows at once (MSG_MORE), so that a short frame head leaves in
// one segment with the bytes spliced after it. The count, or would_block.
std::size_t sendSomeWithMore(boost::asio::ip::tcp::socket& socket, const void* data, std::size_t size,
                             bool moreFollows, boost::system::error_code& ec);

// Whether `ec` says that these sockets or this system cannot splice at all
// (rather than that this one call failed): the caller copies instead.
bool spliceUnsupported(const boost::system::error_code& ec);

} // namespace skarnveld
