#pragma once
// A name server of the test's own on a loopback address, for the one kind of
// test that makes the program look up names that the hosts file does not
// hold: the program sees it only through a private mount namespace whose
// /etc/resolv.conf names it. Nothing leaves the
// machine. POSIX only.

#include <atomic>
#include <map>
#include <mutex>
#include <string>
#include <thread>

namespace skarnveld::testing {

class NameServerStandIn {
public:
    // Serves UDP on `address`, port 53 (needs root). Names that start with
    // `quietPrefix` are never answered; every other name gets 127.0.0.1 for
    // an A query and no address for any other type, at once.
    NameServerStandIn(std::string address, std::string quietPrefix);
    ~NameServerStandIn();
    NameServerStandIn(const NameServerStandIn&) = delete;
    NameServerStandIn& operator=(const NameServerStandIn&) = delete;

    bool serving() const { return fd_ >= 0; }
    const std::string& failure() const { return failure_; }  // why not, when not serving
    const std::string& address() const { return address_; }

    // How many queries have come for `name` (lower case, no final dot).
    int queriesFor(const std::string& name);

private:
    void serve();

    std::string address_;
    std::string quietPrefix_;
    std::string failure_;
    int fd_ = -1;
    std::atomic<bool> stop_{false};
    std::mutex mutex_;
    std::map<std::string, int> queries_;
    std::thread thread_;
};

} // namespace skarnveld::testing
