#include "support/sockets.hpp"

#include <windows.h>
#include <iphlpapi.h>

#include <algorithm>
#include <climits>
#include <mutex>
#include <vector>

namespace skarnveld::testing {
namespace {

// select rather than WSAPoll: WSAPoll of Windows 10 before its 2004 release
// never reports a connection attempt that fails, select lists it among the
// exceptions.
bool waitFor(NativeSocket socket, bool writable, std::chrono::milliseconds limit) {
    // The socket goes into both sets, so a failed connection attempt, listed among the exceptions,
    // ends the wait as well as the wanted event does.
    fd_set wanted, failed;
    FD_ZERO(&wanted);
    FD_ZERO(&failed);
    FD_SET(socket, &wanted);
    FD_SET(socket, &failed);
    timeval timeout{};
    timeout.tv_sec = static_cast<long>(limit.count() / 1000);
    timeout.tv_usec = static_cast<long>(limit.count() % 1000 * 1000);
    // Winsock ignores the first argument. A time-out gives 0 and an error -1, and both come out as
    // false.
    return ::select(0, writable ? nullptr : &wanted, writable ? &wanted : nullptr, &failed, &timeout) > 0;
}

// One of the system's connection tables, read whole; empty when it cannot be.
template <typename Table, typename Read>
std::optional<std::vector<char>> readTable(Read read) {
    ULONG size = 0;
    std::vector<char> buffer;
    // The table may grow between the call that sizes it and the one that
    // fills it; a few rounds are enough.
    for (int round = 0; round < 4; ++round) {
        // The first round passes no buffer and learns the size; the later ones try to fill a
        // buffer of the size last reported.
        ULONG result = read(buffer.empty() ? nullptr : reinterpret_cast<Table*>(buffer.data()), &size);
        // Success without a buffer carries no rows to return, so the loop goes on and asks again
        // with one.
        if (result == NO_ERROR && !buffer.empty()) return buffer;
        if (result != ERROR_INSUFFICIENT_BUFFER && result != NO_ERROR) return std::nullopt;
        // At least one whole Table, so that reading the entry count through the cast pointer stays
        // inside the buffer.
        buffer.assign(std::max<ULONG>(size, sizeof(Table)), '\0');
    }
    return std::nullopt;
}

} // namespace

void startSockets() {
    static std::once_flag started;
    // Threads that arrive during the start-up wait here until it is done, so none makes a socket
    // too early.
    std::call_once(started, [] {
        WSADATA data;
        ::WSAStartup(MAKEWORD(2, 2), &data);
    });
}

NativeSocket openTcpSocket(int family, bool nonBlocking) {
    startSockets();
    NativeSocket socket =
        ::WSASocketW(family, SOCK_STREAM, IPPROTO_TCP, nullptr, 0, WSA_FLAG_OVERLAPPED | WSA_FLAG_NO_HANDLE_INHERIT);
    if (socket == invalidSocket || !nonBlocking) return socket;
    u_long on = 1;
    // A socket that cannot be made non-blocking is closed rather than returned, since a caller
    // that asked for one would block in connect.
    if (::ioctlsocket(socket, FIONBIO, &on) != 0) {
        ::closesocket(socket);
        return invalidSocket;
    }
    return socket;
}

void closeSocket(NativeSocket socket) { ::closesocket(socket); }

NativeSocket acceptConnection(NativeSocket listener) { return ::accept(listener, nullptr, nullptr); }

bool connectTo(NativeSocket socket, const sockaddr* address, socklen_t length) {
    // WSAEWOULDBLOCK is how Winsock says that a non-blocking attempt is under way.
    return ::connect(socket, address, length) == 0 || ::WSAGetLastError() == WSAEWOULDBLOCK;
}

int pendingError(NativeSocket socket) {
    int error = 0;
    int size = sizeof error;
    if (::getsockopt(socket, SOL_SOCKET, SO_ERROR, reinterpret_cast<char*>(&error), &size) != 0)
        return ::WSAGetLastError();
    return error;
}

bool waitReadable(NativeSocket socket, std::chrono::milliseconds limit) { return waitFor(socket, false, limit); }

bool waitWritable(NativeSocket socket, std::chrono::milliseconds limit) { return waitFor(socket, true, limit); }

long long sendSome(NativeSocket socket, const char* data, std::size_t size) {
    // Winsock takes the length as an int, so a larger size is clipped to INT_MAX. The returned
    // count is then short, and a caller that must send everything has to loop.
    return ::send(socket, data, static_cast<int>(std::min<std::size_t>(size, INT_MAX)), 0);
}

long long receiveSome(NativeSocket socket, char* data, std::size_t size) {
    return ::recv(socket, data, static_cast<int>(std::min<std::size_t>(size, INT_MAX)), 0);
}

bool lastErrorWasWouldBlock() {
    int error = ::WSAGetLastError();
    return error == WSAEWOULDBLOCK;
}

void shutdownSending(NativeSocket socket) { ::shutdown(socket, SD_SEND); }

void shutdownBoth(NativeSocket socket) { ::shutdown(socket, SD_BOTH); }

bool runningUnderWine() {
    // Wine's own system library exports its version; Windows's does not.
    HMODULE system = ::GetModuleHandleW(L"ntdll.dll");
    // ntdll is loaded in every Windows process, so this finds it without loading it and there is
    // no reference to give back.
    return system && ::GetProcAddress(system, "wine_get_version");
}

std::optional<int> synSentTo(int port) {
    // The tables hold the port in network byte order: 8080 is 0x1F90 and is compared as 0x901F on
    // a little-endian machine.
    const auto wanted = static_cast<DWORD>(::htons(static_cast<u_short>(port)));
    auto v4 = readTable<MIB_TCPTABLE>([](MIB_TCPTABLE* table, ULONG* size) { return ::GetTcpTable(table, size, FALSE); });
    auto v6 = readTable<MIB_TCP6TABLE>([](MIB_TCP6TABLE* table, ULONG* size) { return ::GetTcp6Table(table, size, FALSE); });
    if (!v4 && !v6) return std::nullopt;
    int count = 0;
    if (v4) {
        const auto* table = reinterpret_cast<const MIB_TCPTABLE*>(v4->data());
        for (DWORD i = 0; i < table->dwNumEntries; ++i) {
            const MIB_TCPROW& row = table->table[i];
            // The port fills just the low 16 bits of the field; the upper ones may hold anything,
            // so they are masked off.
            if (row.dwState == MIB_TCP_STATE_SYN_SENT && (row.dwRemotePort & 0xffff) == wanted) ++count;
        }
    }
    if (v6) {
        const auto* table = reinterpret_cast<const MIB_TCP6TABLE*>(v6->data());
        for (DWORD i = 0; i < table->dwNumEntries; ++i) {
            const MIB_TCP6ROW& row = table->table[i];
            if (row.State == MIB_TCP_STATE_SYN_SENT && (row.dwRemotePort & 0xffff) == wanted) ++count;
        }
    }
    return count;
}

} // namespace skarnveld::testing
