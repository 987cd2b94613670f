#pragma once
// The thread that shows the figures to the operator, so that no worker ever
// waits on the log, the service manager or a slow disk for them, and nothing
// of it takes a lock that a worker takes while serving:
//   - the status signal (SIGUSR1, not on Windows) logs the status line;
//   - once the program serves, a service manager that gave NOTIFY_SOCKET is
//     sent READY=1, then STATUS=... every 5 s when the text has changed;
//   - with RUNTIME_DIRECTORY, skarnveld.prom there is written once the
//     program serves and every 10 s after.
// Without those variables nothing of the last two happens.

#include "figures/figures.hpp"
#include "figures/metrics_file.hpp"
#include "platform/service_notify.hpp"

#include <boost/asio/awaitable.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/signal_set.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <thread>

namespace skarnveld {

class FiguresReporter {
public:
    // Catches the status signal from here on, and keeps it from the calling
    // thread and the threads it starts after; one that comes before start()
    // is answered once it has run. Reads the two variables. Make it before
    // any other thread.
    explicit FiguresReporter(OnceLog& logOnce);
    ~FiguresReporter();  // stops the thread and waits for it
    FiguresReporter(const FiguresReporter&) = delete;
    FiguresReporter& operator=(const FiguresReporter&) = delete;

    // Starts the thread: the status signal is answered from now on. Once.
    void start(int relayPort, HeadBytesHeld headBytesHeld);
    // The program serves: the service manager and the file are told from
    // now on. Callable from any thread after start(); later calls do nothing.
    void serving();

private:
    boost::asio::awaitable<void> answerStatusSignals();
    boost::asio::awaitable<void> tellServiceManager();
    boost::asio::awaitable<void> writeMetricsFile();
    bool notify(std::string_view message);
    Figures figures() const { return figuresNow(headBytesHeld_); }

    boost::asio::io_context context_{1};
    boost::asio::executor_work_guard<boost::asio::io_context::executor_type> guard_{context_.get_executor()};
    boost::asio::signal_set signals_{context_};
    OnceLog& logOnce_;
    ServiceNotifier notifier_;
    std::optional<MetricsFile> metricsFile_;
    // Set by start(), before the thread begins; read on the thread only.
    int relayPort_ = 0;
    HeadBytesHeld headBytesHeld_;
    bool serving_ = false;  // on the thread only
    std::thread thread_;
};

} // namespace skarnveld
