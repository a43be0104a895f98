// For the tests that run the system service and its peers as real
// processes: a child with extra environment and its stdout on a pipe, a
// patient wait for a condition, and the count of shared objects that an IPC
// namespace holds.
#pragma once

#include <dirent.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <functional>
#include <string>
#include <thread>
#include <vector>

namespace service_test {

constexpr int kPatienceMs = 60000;  // generous: loaded CI under sanitizers

// Polls `done` (a file or a process state, not a timing) until it holds.
inline bool Eventually(const std::function<bool()>& done) {
    auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(kPatienceMs);
    while (!done()) {
        if (std::chrono::steady_clock::now() > until) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    return true;
}

inline int SharedObjects(const std::string& ns) {
    int n = 0;
    const std::string prefix = ns + ".";
    if (DIR* d = opendir("/dev/shm")) {
        while (dirent* e = readdir(d)) n += std::strncmp(e->d_name, prefix.c_str(), prefix.size()) == 0;
        closedir(d);
    }
    return n;
}

class Process {
public:
    // With `withStderr`, the child's stderr comes through the same pipe.
    Process(std::vector<std::string> args, std::vector<std::string> env, bool withStderr = false)
        : Process(std::move(args), std::move(env), withStderr, "") {}
    // The child's stderr goes to the file `stderrPath` (appended to).
    Process(std::vector<std::string> args, std::vector<std::string> env, const std::string& stderrPath)
        : Process(std::move(args), std::move(env), false, stderrPath) {}

private:
    Process(std::vector<std::string> args, std::vector<std::string> env, bool withStderr, const std::string& stderrPath) {
        int out[2];
        if (pipe2(out, O_CLOEXEC) != 0) return;
        m_pid = fork();
        if (m_pid == 0) {
            dup2(out[1], STDOUT_FILENO);
            if (withStderr) dup2(out[1], STDERR_FILENO);
            if (!stderrPath.empty()) {
                int err = open(stderrPath.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0644);
                if (err >= 0) dup2(err, STDERR_FILENO);
            }
            for (std::string& e : env) putenv(e.data());
            std::vector<char*> argv;
            for (std::string& a : args) argv.push_back(a.data());
            argv.push_back(nullptr);
            execv(argv[0], argv.data());
            _exit(127);
        }
        close(out[1]);
        m_out = out[0];
    }

public:
    ~Process() {
        Kill(SIGKILL);
        Wait();
        if (m_out >= 0) close(m_out);
    }
    Process(const Process&) = delete;
    Process& operator=(const Process&) = delete;

    void Kill(int sig) {
        if (m_pid > 0) kill(m_pid, sig);
    }
    pid_t Pid() const { return m_pid; }
    // The exit code, or 128 + the signal.
    int Wait() {
        if (m_pid <= 0) return m_status;
        int status = 0;
        waitpid(m_pid, &status, 0);
        m_pid = -1;
        m_status = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
        return m_status;
    }
    // Reads lines until one contains `text`; that line, or "" at the end of
    // the output or after the patience.
    std::string WaitLine(const std::string& text) {
        std::string line;
        for (;;) {
            pollfd p{m_out, POLLIN, 0};
            if (poll(&p, 1, kPatienceMs) <= 0) return "";
            char c;
            if (read(m_out, &c, 1) != 1) return "";
            if (c != '\n') {
                line += c;
                continue;
            }
            m_lines.push_back(line);
            if (line.find(text) != std::string::npos) return line;
            line.clear();
        }
    }
    const std::vector<std::string>& Lines() const { return m_lines; }

private:
    pid_t m_pid = -1;
    int m_out = -1;
    int m_status = -1;
    std::vector<std::string> m_lines;
};

}  // namespace service_test
