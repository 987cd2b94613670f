#include "figures/reporter.hpp"

#include "figures/prometheus_text.hpp"
#include "figures/service_status.hpp"
#include "figures/status_line.hpp"
#include "net/spawn.hpp"
#include "platform/process.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <chrono>

namespace skarnveld {
namespace asio = boost::asio;
using namespace std::chrono_literals;

namespace {

constexpr auto serviceStatusInterval = 5s;
constexpr auto metricsFileInterval = 10s;

} // namespace

FiguresReporter::FiguresReporter(OnceLog& logOnce) : logOnce_(logOnce) {
    if (auto signal = statusSignal()) {
        boost::system::error_code ec;
        signals_.add(*signal, ec);
        if (ec) logLine("figures: cannot catch the status signal: %v", {ec});
    }
    // Only this reporter's thread takes the signal: it interrupts no worker,
    // and one sent before that thread runs waits for it.
    holdStatusSignal();
    if (auto folder = runtimeFolder()) metricsFile_.emplace(*folder, logOnce_);
    prepareProcessFigures();
}

FiguresReporter::~FiguresReporter() {
    if (thread_.joinable()) {
        context_.stop();
        thread_.join();
    }
}

void FiguresReporter::start(int relayPort, HeadBytesHeld headBytesHeld) {
    if (thread_.joinable()) return;
    relayPort_ = relayPort;
    headBytesHeld_ = std::move(headBytesHeld);
    spawn(context_.get_executor(), answerStatusSignals(), "figures");
    thread_ = std::thread([this] {
        takeStatusSignal();
        for (;;) {
            try {
                context_.run();
                return;
            } catch (...) {
                LogEscapedException{"figures"}(std::current_exception());
            }
        }
    });
}

void FiguresReporter::serving() {
    asio::post(context_, [this] {
        if (serving_) return;
        serving_ = true;
        if (notifier_.active()) spawn(context_.get_executor(), tellServiceManager(), "figures");
        if (metricsFile_) spawn(context_.get_executor(), writeMetricsFile(), "figures");
    });
}

asio::awaitable<void> FiguresReporter::answerStatusSignals() {
    for (;;) {
        auto [ec, signal] = co_await signals_.async_wait(asio::as_tuple(asio::use_awaitable));
        if (ec) co_return;
        logLine("%s", {statusLine(figures())});
    }
}

bool FiguresReporter::notify(std::string_view message) {
    auto ec = notifier_.send(message);
    if (!ec) return true;
    logOnce_("notify: " + ec.message(), "figures: cannot tell the service manager at NOTIFY_SOCKET %q: %v",
             {notifier_.socketName(), ec});
    return false;
}

asio::awaitable<void> FiguresReporter::tellServiceManager() {
    asio::steady_timer timer(context_);
    bool ready = false;
    std::string lastSent;
    for (;;) {
        // A message the manager did not take is sent again the next time.
        if (!ready) ready = notify("READY=1");
        if (ready) {
            // The short status needs nothing of the system: /proc is read
            // only for the line and the file.
            Figures now;
            now.counts = countsNow();
            now.bridges = bridgesOpen();
            auto status = serviceStatus(now);
            if (status != lastSent && notify(status)) lastSent = std::move(status);
        }
        timer.expires_after(serviceStatusInterval);
        auto [ec] = co_await timer.async_wait(asio::as_tuple(asio::use_awaitable));
        if (ec) co_return;
    }
}

asio::awaitable<void> FiguresReporter::writeMetricsFile() {
    asio::steady_timer timer(context_);
    for (;;) {
        metricsFile_->write(prometheusText(figures(), relayPort_));
        timer.expires_after(metricsFileInterval);
        auto [ec] = co_await timer.async_wait(asio::as_tuple(asio::use_awaitable));
        if (ec) co_return;
    }
}

} // namespace skarnveld
