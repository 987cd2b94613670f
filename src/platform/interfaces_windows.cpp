/*
 * Asks Windows for its adapters and flattens the unicast addresses of those that are up into one
 * list of plain values. The adapter records and the addresses they point to all lie inside one
 * buffer, which therefore has to stay alive and unresized during the walk.
 */
#include "platform/interfaces.hpp"

#include <cstring>
#include <winsock2.h>
#include <ws2tcpip.h>
#include <iphlpapi.h>

namespace skarnveld {

std::optional<std::vector<InterfaceAddress>> interfaceAddresses() {
    ULONG size = 16 * 1024;
    std::vector<unsigned char> buffer;
    ULONG result = ERROR_BUFFER_OVERFLOW;
    // An overflowing call writes the size it needs into `size`, and the next round allocates that
    // much. Adapters may appear between two calls, so it tries up to four times.
    for (int attempt = 0; attempt < 4 && result == ERROR_BUFFER_OVERFLOW; ++attempt) {
        buffer.resize(size);
        result = ::GetAdaptersAddresses(AF_UNSPEC, GAA_FLAG_SKIP_ANYCAST | GAA_FLAG_SKIP_MULTICAST |
                                                       GAA_FLAG_SKIP_DNS_SERVER,
                                        nullptr,
                                        reinterpret_cast<IP_ADAPTER_ADDRESSES*>(buffer.data()), &size);
    }
    // Any other result gives nothing, including the one for a machine without addresses.
    if (result != NO_ERROR) return std::nullopt;
    std::vector<InterfaceAddress> out;
    for (auto* adapter = reinterpret_cast<IP_ADAPTER_ADDRESSES*>(buffer.data()); adapter != nullptr;
         adapter = adapter->Next) {
        if (adapter->OperStatus != IfOperStatusUp) continue;
        for (auto* unicast = adapter->FirstUnicastAddress; unicast != nullptr; unicast = unicast->Next) {
            const sockaddr* sa = unicast->Address.lpSockaddr;
            InterfaceAddress address;
            address.hasNetmask = true;  // every unicast entry carries its prefix length
            if (sa->sa_family == AF_INET) {
                address.family = InterfaceAddress::Family::ipv4;
                std::memcpy(address.bytes.data(), &reinterpret_cast<const sockaddr_in*>(sa)->sin_addr, 4);
            } else if (sa->sa_family == AF_INET6) {
                address.family = InterfaceAddress::Family::ipv6;
                std::memcpy(address.bytes.data(), &reinterpret_cast<const sockaddr_in6*>(sa)->sin6_addr, 16);
            } else {
                continue;
            }
            out.push_back(address);
        }
    }
    return out;
}

} // namespace skarnveld
