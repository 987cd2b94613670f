#include "platform/splice.hpp"

#include "platform/descriptor_count.hpp"

#include <array>
#include <boost/asio/error.hpp>
#include <cerrno>
#include <fcntl.h>
#include <sys/socket.h>
#include <unistd.h>

namespace skarnveld {
namespace {

boost::system::error_code lastError() {
    return boost::system::error_code(errno, boost::system::system_category());
}

struct PipeEnds {
    int readEnd = -1;
    int writeEnd = -1;
};

void closeEnds(PipeEnds ends) {
    ::close(ends.readEnd);
    ::close(ends.writeEnd);
    countDescriptorsClosed(2);
}

// Spare pipes, all empty, in a fixed array: taking and returning one never
// allocates.
struct PipePool {
    std::array<PipeEnds, maxSparePipes> spare;
    std::size_t spareCount = 0;
    std::size_t lent = 0;
    void closeSpare() {
        for (; spareCount > 0; --spareCount) closeEnds(spare[spareCount - 1]);
    }
    ~PipePool() { closeSpare(); }
};

// Per worker thread: a bridge takes a pipe only while a message is in
// transit, so the pipes in use are the messages in transit on this thread,
// and an idle bridge holds none.
thread_local PipePool pool;

// A new non-blocking pipe that holds at least a whole splice.
bool makePipe(PipeEnds& ends, boost::system::error_code& ec) {
    int fds[2];
    if (::pipe2(fds, O_NONBLOCK | O_CLOEXEC) != 0) {
        ec = lastError();
        return false;
    }
    PipeEnds made{fds[0], fds[1]};
    countDescriptorsOpened(2);
    // Usually 64 KiB already; but once the user's pipes hold more than the
    // soft limit of pipe memory, new ones are made with two pages.
    int capacity = ::fcntl(made.writeEnd, F_GETPIPE_SZ);
    if (capacity >= 0 && static_cast<std::size_t>(capacity) < minPipeCapacity)
        capacity = ::fcntl(made.writeEnd, F_SETPIPE_SZ, static_cast<int>(minPipeCapacity));
    if (capacity < 0 || static_cast<std::size_t>(capacity) < minPipeCapacity) {
        ec = capacity < 0 ? lastError() : make_error_code(boost::system::errc::no_buffer_space);
        closeEnds(made);
        return false;
    }
    ends = made;
    return true;
}

} // namespace

PooledPipe PooledPipe::take(boost::system::error_code& ec) {
    ec = {};
    PipeEnds ends;
    if (pool.spareCount > 0)
        ends = pool.spare[--pool.spareCount];
    else if (!makePipe(ends, ec))
        return {};
    PooledPipe pipe;
    pipe.readEnd_ = ends.readEnd;
    pipe.writeEnd_ = ends.writeEnd;
    pipe.owner_ = &pool;
    ++pool.lent;
    return pipe;
}

void PooledPipe::release() {
    if (readEnd_ < 0) return;
    PipeEnds ends{std::exchange(readEnd_, -1), std::exchange(writeEnd_, -1)};
    bool empty = std::exchange(held_, 0) == 0;
    if (std::exchange(owner_, nullptr) != &pool) {
        closeEnds(ends);
        return;
    }
    --pool.lent;
    if (empty && pool.spareCount < maxSparePipes)
        pool.spare[pool.spareCount++] = ends;
    else
        closeEnds(ends);
}

PipePoolCounts pipePoolCounts() {
    return {pool.spareCount, pool.lent};
}

void closeSparePipes() {
    pool.closeSpare();
}

std::size_t spliceFromSocket(boost::asio::ip::tcp::socket& socket, PooledPipe& pipe, std::size_t max,
                             boost::system::error_code& ec) {
    for (;;) {
        ssize_t n = ::splice(socket.native_handle(), nullptr, pipe.writeEnd_, nullptr, max,
                             SPLICE_F_NONBLOCK | SPLICE_F_MOVE);
        if (n >= 0) {
            ec = {};
            pipe.held_ += static_cast<std::size_t>(n);
            return static_cast<std::size_t>(n);
        }
        if (errno != EINTR) break;
    }
    ec = lastError();
    return 0;
}

std::size_t spliceToSocket(PooledPipe& pipe, boost::asio::ip::tcp::socket& socket, std::size_t max,
                           boost::system::error_code& ec) {
    for (;;) {
        ssize_t n = ::splice(pipe.readEnd_, nullptr, socket.native_handle(), nullptr, max,
                             SPLICE_F_NONBLOCK | SPLICE_F_MOVE);
        if (n >= 0) {
            ec = {};
            pipe.held_ -= static_cast<std::size_t>(n);
            return static_cast<std::size_t>(n);
        }
        if (errno != EINTR) break;
    }
    ec = lastError();
    return 0;
}

std::size_t sendSomeWithMore(boost::asio::ip::tcp::socket& socket, const void* data, std::size_t size,
                             bool moreFollows, boost::system::error_code& ec) {
    for (;;) {
        ssize_t n = ::send(socket.native_handle(), data, size, MSG_NOSIGNAL | (moreFollows ? MSG_MORE : 0));
        if (n >= 0) {
            ec = {};
            return static_cast<std::size_t>(n);
        }
        if (errno != EINTR) break;
    }
    ec = lastError();
    return 0;
}

bool spliceUnsupported(const boost::system::error_code& ec) {
    if (ec.category() != boost::system::system_category()) return false;
    switch (ec.value()) {
    case EINVAL:
    case ENOSYS:
    case EOPNOTSUPP:
        return true;
    default:
        return false;
    }
}

} // namespace skarnveld
