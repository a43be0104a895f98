// Test aid: lets a test wait until another thread is blocked in the kernel
// (in a futex wait), so that "B is blocked behind A" can be asserted without
// sleeping for a guessed time. Header-only; used by the tests only.
#pragma once

#include <sys/syscall.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>

namespace Sorn_Sys::probe {

inline pid_t CurrentTid() { return static_cast<pid_t>(syscall(SYS_gettid)); }

// True when thread `tid` of this process sleeps in a futex wait.
inline bool IsBlocked(pid_t tid) {
    const std::string task = "/proc/self/task/" + std::to_string(tid);
    std::ifstream sys(task + "/syscall");
    std::string number;
    if (sys >> number) return number == std::to_string(SYS_futex);
    // Without access to the system-call file: a sleeping thread has to do.
    std::ifstream stat(task + "/stat");
    std::string line;
    std::getline(stat, line);
    const auto close = line.rfind(')');
    return close != std::string::npos && close + 2 < line.size() && line[close + 2] == 'S';
}

// Waits (generously: loaded CI machines) until `tid` is blocked; false if it
// never is.
inline bool WaitUntilBlocked(pid_t tid, std::chrono::seconds limit = std::chrono::seconds(60)) {
    const auto end = std::chrono::steady_clock::now() + limit;
    // Seen blocked twice in a row, so a passing futex wait of some other lock
    // on the way is not taken for the wait under test.
    int seen = 0;
    while (std::chrono::steady_clock::now() < end) {
        seen = IsBlocked(tid) ? seen + 1 : 0;
        if (seen >= 3) return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    return false;
}

// A thread that publishes its kernel id before running `body`.
class ProbedThread {
public:
    template <class F>
    explicit ProbedThread(F body)
        : m_thread([this, body]() mutable {
              m_tid.store(CurrentTid());
              body();
              m_done.store(true);
          }) {}
    ~ProbedThread() {
        if (m_thread.joinable()) m_thread.join();
    }
    ProbedThread(const ProbedThread&) = delete;
    ProbedThread& operator=(const ProbedThread&) = delete;

    // Until the thread is blocked inside its body.
    bool WaitUntilBlocked() {
        while (m_tid.load() == 0) std::this_thread::yield();
        return Sorn_Sys::probe::WaitUntilBlocked(m_tid.load());
    }
    bool Done() const { return m_done.load(); }
    void Join() { m_thread.join(); }

private:
    std::atomic<pid_t> m_tid{0};
    std::atomic<bool> m_done{false};
    std::thread m_thread;
};

}  // namespace Sorn_Sys::probe
