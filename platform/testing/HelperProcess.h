// For multi-process tests: one helper program run as a child process whose
// stdout is read line by line. The child is killed (SIGKILL) and reaped when
// the object goes. Header-only, so any test can include it.
#pragma once

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <string>
#include <vector>

namespace platform_testing {

class HelperProcess {
public:
    static constexpr int kPatienceMs = 60000;  // generous: loaded CI under ASan

    HelperProcess(const std::string& program, std::vector<std::string> args) {
        args.insert(args.begin(), program);
        int fds[2];
        if (pipe2(fds, O_CLOEXEC) != 0) return;
        m_pid = fork();
        if (m_pid == 0) {
            dup2(fds[1], STDOUT_FILENO);
            std::vector<char*> argv;
            for (std::string& a : args) argv.push_back(a.data());
            argv.push_back(nullptr);
            execv(argv[0], argv.data());
            _exit(127);
        }
        close(fds[1]);
        m_fd = fds[0];
    }
    ~HelperProcess() {
        Kill(SIGKILL);
        Reap(kPatienceMs);
        if (m_fd >= 0) close(m_fd);
    }
    HelperProcess(const HelperProcess&) = delete;
    HelperProcess& operator=(const HelperProcess&) = delete;

    bool Started() const { return m_pid > 0 && m_fd >= 0; }

    // The first line seen since the last Forget that begins with `prefix`,
    // waiting for it; empty when it does not come in time.
    std::string WaitFor(const std::string& prefix, int ms = kPatienceMs) {
        const auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
        for (;;) {
            for (const std::string& l : m_lines)
                if (l.rfind(prefix, 0) == 0) return l;
            const auto left =
                std::chrono::duration_cast<std::chrono::milliseconds>(until - std::chrono::steady_clock::now()).count();
            if (left <= 0 || !ReadSome(static_cast<int>(left))) return {};
        }
    }
    // Every line seen so far that begins with `prefix`, in order (reads what is waiting).
    std::vector<std::string> Lines(const std::string& prefix) {
        while (ReadSome(0)) {
        }
        std::vector<std::string> out;
        for (const std::string& l : m_lines)
            if (l.rfind(prefix, 0) == 0) out.push_back(l);
        return out;
    }
    // How many lines seen so far begin with `prefix` (reads what is waiting).
    int Count(const std::string& prefix) { return static_cast<int>(Lines(prefix).size()); }
    // Forgets the lines seen so far.
    void Forget() {
        while (ReadSome(0)) {
        }
        m_lines.clear();
    }

    void Kill(int sig) {
        if (m_pid > 0 && !m_reaped) kill(m_pid, sig);
    }
    // Waits for the process to end; its wait status, or -1 when it does not end in time.
    int Reap(int ms) {
        if (m_pid <= 0) return -1;
        if (m_reaped) return m_status;
        const auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
        for (;;) {
            const pid_t r = waitpid(m_pid, &m_status, WNOHANG);
            if (r == m_pid) {
                m_reaped = true;
                return m_status;
            }
            if (std::chrono::steady_clock::now() > until) return -1;
            ReadSome(5);
        }
    }

private:
    bool ReadSome(int ms) {
        if (m_fd < 0) return false;
        pollfd p{m_fd, POLLIN, 0};
        if (poll(&p, 1, ms) <= 0) return false;
        char buf[4096];
        const ssize_t n = read(m_fd, buf, sizeof buf);
        if (n <= 0) {
            if (ms > 0) usleep(1000);  // writer gone: nothing more will come
            return false;
        }
        m_partial.append(buf, static_cast<std::size_t>(n));
        for (std::size_t nl; (nl = m_partial.find('\n')) != std::string::npos;) {
            m_lines.push_back(m_partial.substr(0, nl));
            m_partial.erase(0, nl + 1);
        }
        return true;
    }

    pid_t m_pid = -1;
    int m_fd = -1;
    int m_status = 0;
    bool m_reaped = false;
    std::string m_partial;
    std::vector<std::string> m_lines;
};

}  // namespace platform_testing
