#pragma once
// The soak client's scenarios. Each runs against a fresh program with the
// peer as destination, reports what went wrong to env.report and prints its
// figures as "name: value" lines.

#include "soak_kit.hpp"

#include <string>
#include <vector>

namespace skarnveld::soak {

// A scenario's numbers: the long run's, the short run's (`short` on the
// command line), each changeable with name=value.
struct Setting {
    std::string name;
    double full;
    double quick;
    std::string meaning;
};

class Settings {
public:
    Settings(std::vector<Setting> table, bool quick) : table_(std::move(table)), quick_(quick) {}
    // False when `name` is not one of the table's.
    bool set(const std::string& name, double value);
    double operator[](const std::string& name) const;
    long whole(const std::string& name) const { return static_cast<long>((*this)[name]); }
    // A setting of seconds, or of units of `secondsEach` (60: minutes), as a
    // duration.
    Clock::duration duration(const std::string& name, double secondsEach = 1) const;
    const std::vector<Setting>& table() const { return table_; }

private:
    std::vector<Setting> table_;
    std::map<std::string, double> changed_;
    bool quick_;
};

struct Env {
    asio::io_context& io;
    SoakedProgram& program;
    Peer& peer;
    Report& report;
    int idleFds = 0;
    std::uint64_t seed = 0;
};

void figure(const std::string& name, const std::string& value);
void figure(const std::string& name, std::uint64_t value);

std::vector<Setting> churnSettings();
asio::awaitable<void> churn(Env& env, const Settings& settings);

std::vector<Setting> backpressureSettings();
asio::awaitable<void> backpressure(Env& env, const Settings& settings);

std::vector<Setting> exhaustionSettings();
asio::awaitable<void> exhaustion(Env& env, const Settings& settings);

std::vector<Setting> hostileSettings();
asio::awaitable<void> hostile(Env& env, const Settings& settings);

std::vector<Setting> bothWaysSettings();
asio::awaitable<void> bothWays(Env& env, const Settings& settings);

} // namespace skarnveld::soak
