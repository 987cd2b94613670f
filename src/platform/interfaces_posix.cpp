/*
 * Walks the linked list from getifaddrs and copies each IPv4 or IPv6 address into a plain value,
 * so nothing returned points into the list once it is freed. One interface appears once per
 * address it has.
 */
#include "platform/interfaces.hpp"

#include <cstring>
#include <ifaddrs.h>
#include <netinet/in.h>
#include <sys/socket.h>

namespace skarnveld {

std::optional<std::vector<InterfaceAddress>> interfaceAddresses() {
    ifaddrs* list = nullptr;
    if (::getifaddrs(&list) != 0) return std::nullopt;
    std::vector<InterfaceAddress> out;
    for (ifaddrs* entry = list; entry != nullptr; entry = entry->ifa_next) {
        // An interface without an address has a null pointer here, which must be skipped before
        // its family is read.
        if (entry->ifa_addr == nullptr) continue;
        InterfaceAddress address;
        address.hasNetmask = entry->ifa_netmask != nullptr;
        if (entry->ifa_addr->sa_family == AF_INET) {
            const auto* in = reinterpret_cast<const sockaddr_in*>(entry->ifa_addr);
            address.family = InterfaceAddress::Family::ipv4;
            // Copied in network byte order, so bytes[0] is the first number of the dotted form.
            std::memcpy(address.bytes.data(), &in->sin_addr, 4);
        } else if (entry->ifa_addr->sa_family == AF_INET6) {
            const auto* in6 = reinterpret_cast<const sockaddr_in6*>(entry->ifa_addr);
            address.family = InterfaceAddress::Family::ipv6;
            std::memcpy(address.bytes.data(), &in6->sin6_addr, 16);
        } else {
            continue;  // link-layer entries
        }
        out.push_back(address);
    }
    ::freeifaddrs(list);
    return out;
}

} // namespace skarnveld
