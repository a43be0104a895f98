#include "servicecontrol/LocalServiceManager.h"

#include <fcntl.h>
#include <grp.h>
#include <poll.h>
#include <pwd.h>
#include <signal.h>
#include <sys/eventfd.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <condition_variable>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <map>
#include <mutex>
#include <sstream>
#include <thread>

namespace ServiceControl {

namespace {

using Clock = std::chrono::steady_clock;

// A pidfd keeps naming this one process even after its number is reused, and polls readable once
// the process has ended.
int PidfdOpen(pid_t pid) { return static_cast<int>(syscall(SYS_pidfd_open, pid, 0)); }

// A descriptor or a folder is trusted when root or we own it and neither
// its group nor others can write it (a member of a group could otherwise
// choose what we run or whom we signal).
bool Trusted(const struct stat& st) {
    return (st.st_uid == 0 || st.st_uid == geteuid()) && !(st.st_mode & (S_IWGRP | S_IWOTH));
}

std::string ErrorText(int error) { return std::strerror(error); }

// Why `st` is not trusted, for a log line.
std::string Untrusted(const std::string& path, const struct stat& st) {
    char line[64];
    std::snprintf(line, sizeof line, " (owner %u, mode %04o)", static_cast<unsigned>(st.st_uid),
                  static_cast<unsigned>(st.st_mode & 07777));
    const char* why = st.st_uid != 0 && st.st_uid != geteuid() ? " is owned by another account"
                      : (st.st_mode & S_IWOTH)                 ? " is writable by others"
                                                               : " is writable by its group";
    return path + why + line;
}

// Reads a small regular file that root or we own and no one else can write;
// `why` says what was wrong.
int ReadTrustedFile(const std::string& path, std::string& text, std::string& why) {
    int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK);
    if (fd < 0) {
        int error = errno;
        why = path + (error == ELOOP ? std::string(" is a symbolic link") : ": " + ErrorText(error));
        return error == ELOOP ? EPERM : error;
    }
    struct stat st{};
    int error = 0;
    if (fstat(fd, &st) != 0) {
        error = errno;
        why = path + ": " + ErrorText(error);
    } else if (!S_ISREG(st.st_mode)) {
        error = EPERM;
        why = path + " is not a regular file";
    } else if (!Trusted(st)) {
        error = EPERM;
        why = Untrusted(path, st);
    } else if (st.st_size > 65536) {
        error = EPERM;
        why = path + " is larger than 64 KiB";
    }
    if (error != 0) {
        close(fd);
        return error;
    }
    text.assign(static_cast<std::size_t>(st.st_size), '\0');
    std::size_t got = 0;
    while (got < text.size()) {
        ssize_t n = read(fd, text.data() + got, text.size() - got);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) break;
        got += static_cast<std::size_t>(n);
    }
    close(fd);
    text.resize(got);
    return 0;
}

// Writes `text` to `path` whole: a new file beside it, renamed over it, so
// that a reader sees the old text or the new one, never a part.
int WriteWhole(const std::string& path, const std::string& text) {
    std::string temp = path + ".XXXXXX";
    int fd = mkostemp(temp.data(), O_CLOEXEC);
    if (fd < 0) return errno;
    std::size_t done = 0;
    int error = 0;
    while (done < text.size()) {
        ssize_t n = write(fd, text.data() + done, text.size() - done);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) {
            error = n == 0 ? ENOSPC : errno;
            break;
        }
        done += static_cast<std::size_t>(n);
    }
    if (error == 0 && fchmod(fd, 0644) != 0) error = errno;
    if (close(fd) != 0 && error == 0) error = errno;
    if (error == 0 && rename(temp.c_str(), path.c_str()) != 0) error = errno;
    if (error != 0) unlink(temp.c_str());
    return error;
}

// Field 22 of /proc/<pid>/stat (start time in ticks) and field 3 (state).
bool ProcStat(pid_t pid, unsigned long long& startTime, char& state) {
    std::ifstream f("/proc/" + std::to_string(pid) + "/stat");
    std::string all((std::istreambuf_iterator<char>(f)), std::istreambuf_iterator<char>());
    // The program name in parentheses may itself hold spaces and ')': in "42 (a) b) S 1" only the
    // last ')' ends it, and two characters on stands the state.
    std::size_t close = all.rfind(')');
    if (close == std::string::npos) return false;
    std::istringstream rest(all.substr(close + 2));
    std::string field;
    rest >> state;
    // Skips fields 4 to 21, so that the next one read is field 22.
    for (int i = 4; i < 22 && rest >> field; ++i) {}
    return static_cast<bool>(rest >> startTime);
}

// The state the service last reported through its service host, if any
// (the number of the last "state=" line).
int ReportedState(const std::string& statusFile) {
    std::ifstream f(statusFile);
    std::string line;
    unsigned state = 0;
    while (std::getline(f, line)) {
        unsigned s = 0;
        if (std::sscanf(line.c_str(), "state=%u", &s) == 1) state = s;
    }
    return static_cast<int>(state);
}

// How a process ended, for a log line.
std::string EndText(const siginfo_t& info) {
    switch (info.si_code) {
    case CLD_EXITED: return "exit status " + std::to_string(info.si_status);
    case CLD_KILLED:
    case CLD_DUMPED: {
        const char* name = sigabbrev_np(info.si_status);
        return std::string("signal ") + (name != nullptr ? std::string("SIG") + name : std::to_string(info.si_status));
    }
    default: return "an unknown cause";
    }
}

// Why a child could not run its program, sent from the child to us.
struct SpawnFailure {
    int stage;  // kStage* below
    int error;
};
enum { kStageAccount = 1, kStageExec = 2 };

struct Child {
    pid_t pid = -1;
    int pidfd = -1;
    bool ours = true;  // our child (reaped by us) or found through its pid file
    bool keepRunning = false;  // started again when it ends on a failure
    bool stopRequested = false;
    bool pauseRequested = false;
    bool continueRequested = false;
    Clock::time_point killAt{};
};

// The failures of one service kept running, and its next restart.
struct Restarts {
    std::vector<Clock::time_point> failures;  // within the window
    bool pending = false;
    Clock::time_point at{};
};

}  // namespace

std::string UntrustedRunFolder(const std::string& path) {
    struct stat st{};
    if (lstat(path.c_str(), &st) != 0) return path + ": " + ErrorText(errno);
    if (S_ISLNK(st.st_mode)) return path + " is a symbolic link, not a folder";
    if (!S_ISDIR(st.st_mode)) return path + " is not a folder";
    if (!Trusted(st)) return Untrusted(path, st);
    return {};
}

struct LocalServiceManager::Impl {
    Settings settings;
    std::mutex lock;
    std::condition_variable reaped;
    std::map<std::string, Child> children;
    std::map<std::string, Restarts> restarts;
    std::map<std::string, std::string> reportedProblem;  // per name, the last one logged
    int wakeFd = -1;
    bool quit = false;
    std::thread watcher;

    std::string PidFile(const std::string& name) const { return settings.runDirectory + "/" + name + ".pid"; }
    std::string StatusFile(const std::string& name) const {
        return settings.runDirectory + "/" + name + ".status";
    }
    // The watcher polls a list it copied earlier, so a new child or deadline goes unnoticed until
    // this interrupts the poll. Several wakes before the read merge into one.
    void Wake() {
        std::uint64_t one = 1;
        if (wakeFd >= 0) (void)!write(wakeFd, &one, sizeof one);
    }

    void Log(LogLevel level, const std::string& line) {
        if (settings.log) settings.log(level, line);
    }

    // A problem with one service is logged when it first shows, not at each
    // of the router's retries; a success lets the next one show again.
    void Problem(const std::string& name, LogLevel level, const std::string& line) {
        std::lock_guard<std::mutex> l(problemLock);
        std::string& last = reportedProblem[name];
        if (last == line) return;
        last = line;
        Log(level, line);
    }
    void NoProblem(const std::string& name) {
        std::lock_guard<std::mutex> l(problemLock);
        reportedProblem.erase(name);
    }
    std::mutex problemLock;

    int LoadDescriptor(const std::string& name, Descriptor& d) {
        if (!ValidServiceName(name)) return EINVAL;
        const std::string& folder = settings.serviceDirectory;
        struct stat dir{};
        if (stat(folder.c_str(), &dir) != 0) {
            Problem(name, LogLevel::Error,
                    "Service " + name + ": the descriptor folder " + folder + " cannot be read: " + ErrorText(errno));
            return ENOENT;
        }
        if (!S_ISDIR(dir.st_mode) || !Trusted(dir)) {
            Problem(name, LogLevel::Error,
                    "Service " + name + ": refused, the descriptor folder " +
                        (S_ISDIR(dir.st_mode) ? Untrusted(folder, dir) : folder + " is not a folder"));
            return EPERM;
        }
        const std::string path = folder + "/" + name + ".service";
        std::string text, why;
        int error = ReadTrustedFile(path, text, why);
        if (error == ENOENT) {
            Problem(name, LogLevel::Warning, "Service " + name + " is not installed: no descriptor " + path);
            return ENOENT;
        }
        if (error != 0) {
            Problem(name, LogLevel::Error, "Service " + name + ": refused the descriptor " + why);
            return error;
        }
        if (ParseDescriptor(text, d) != 0) {
            Problem(name, LogLevel::Error,
                    "Service " + name + ": the descriptor " + path + " names no absolute exec= or has an unknown key");
            return ENOENT;
        }
        NoProblem(name);
        return 0;
    }

    // Ends what we know of a child whose process has gone: reaped when it
    // is ours, logged when it ended without being asked to, and started
    // again later when it is kept running and ended on a failure.
    void Forget(const std::string& name, Child& c) {
        bool failed = true;
        std::string how = "an unknown cause (not started by this manager)";
        if (c.ours) {
            siginfo_t info{};
            if (waitid(P_PIDFD, static_cast<id_t>(c.pidfd), &info, WEXITED | WNOHANG) == 0 && info.si_pid != 0) {
                failed = !(info.si_code == CLD_EXITED && info.si_status == 0);
                how = EndText(info);
            }
        }
        close(c.pidfd);
        unlink(PidFile(name).c_str());
        unlink(StatusFile(name).c_str());
        const std::string who = "Service " + name + " (pid " + std::to_string(c.pid) + ")";
        if (c.stopRequested) {
            Log(LogLevel::Information, who + " stopped: " + how);
            return;
        }
        if (!failed) {
            Log(LogLevel::Information, who + " ended by itself: " + how);
            return;
        }
        Log(LogLevel::Warning, who + " ended unexpectedly: " + how);
        if (c.keepRunning) ScheduleRestart(name);
    }

    void ScheduleRestart(const std::string& name) {
        Restarts& r = restarts[name];
        const Clock::time_point now = Clock::now();
        const auto window = std::chrono::milliseconds(settings.restartWindowMs);
        while (!r.failures.empty() && now - r.failures.front() > window) r.failures.erase(r.failures.begin());
        r.failures.push_back(now);
        const std::size_t count = r.failures.size();
        if (count >= settings.restartLimit) {
            Log(LogLevel::Error, "Service " + name + " failed " + std::to_string(count) + " times within " +
                                     std::to_string(settings.restartWindowMs / 1000) + " s; not restarting it");
            restarts.erase(name);
            return;
        }
        unsigned long long pause = settings.restartPauseMs;
        for (std::size_t i = 1; i < count && pause < 3600000; ++i) pause *= 2;
        r.pending = true;
        r.at = now + std::chrono::milliseconds(pause);
        Log(LogLevel::Warning, "Service " + name + ": restarting in " + std::to_string(pause) + " ms (failure " +
                                   std::to_string(count) + " of " + std::to_string(settings.restartLimit) + ")");
    }

    // On the watcher: the restarts that are due.
    void RunDueRestarts(Clock::time_point now) {
        for (auto& [name, r] : restarts) {
            if (!r.pending || r.at > now) continue;
            r.pending = false;
            Descriptor d;
            int error = LoadDescriptor(name, d);
            if (error == 0) error = StartLocked(name, d, true);
            if (error == 0)
                Log(LogLevel::Warning, "Service " + name + " restarted (pid " + std::to_string(children[name].pid) + ")");
            else if (error != EALREADY)
                Log(LogLevel::Error, "Service " + name + " could not be restarted: " + ErrorText(error));
        }
    }

    static bool Exited(const Child& c) {
        pollfd p{c.pidfd, POLLIN, 0};
        return poll(&p, 1, 0) > 0;
    }

    // The live child of `name` (after forgetting one that has gone), or
    // null. A service started by an earlier manager is found by its pid
    // file, which is believed only in a folder and a file that no one but
    // our account (or root, for the folder) can write, and only for the
    // process it names whose start time matches once we hold its pidfd (so
    // a pid used again in between is not taken).
    Child* Live(const std::string& name) {
        auto it = children.find(name);
        if (it != children.end()) {
            if (!Exited(it->second)) return &it->second;
            Forget(name, it->second);
            children.erase(it);
        }
        if (!UntrustedRunFolder(settings.runDirectory).empty()) return nullptr;
        int file = open(PidFile(name).c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK);
        if (file < 0) return nullptr;
        struct stat st{};
        char text[64] = {};
        ssize_t got = -1;
        if (fstat(file, &st) == 0 && S_ISREG(st.st_mode) && st.st_uid == geteuid() &&
            !(st.st_mode & (S_IWGRP | S_IWOTH)))
            got = read(file, text, sizeof text - 1);
        close(file);
        long pid = 0;
        unsigned long long recorded = 0, now = 0;
        char state = 0;
        if (got <= 0 || std::sscanf(text, "%ld %llu", &pid, &recorded) != 2 || pid <= 1) return nullptr;
        int fd = PidfdOpen(static_cast<pid_t>(pid));
        if (fd < 0) return nullptr;
        if (!ProcStat(static_cast<pid_t>(pid), now, state) || now != recorded) {
            close(fd);
            return nullptr;
        }
        Child c;
        c.pid = static_cast<pid_t>(pid);
        c.pidfd = fd;
        c.ours = false;
        auto [inserted, _] = children.emplace(name, c);
        Wake();
        return &inserted->second;
    }

    ServiceState StateOf(const std::string& name) {
        Child* c = Live(name);
        if (c == nullptr) {
            // A restart to come is a start under way: a stop calls it off,
            // and nobody starts a second copy meanwhile.
            auto r = restarts.find(name);
            return r != restarts.end() && r->second.pending ? ServiceState::StartPending : ServiceState::Stopped;
        }
        if (c->stopRequested) return ServiceState::StopPending;
        unsigned long long start = 0;
        char state = 0;
        bool halted = ProcStat(c->pid, start, state) && (state == 'T' || state == 't');
        if (halted) return c->continueRequested ? ServiceState::ContinuePending : ServiceState::Paused;
        if (c->pauseRequested) return ServiceState::PausePending;
        switch (ReportedState(StatusFile(name))) {
        case 2: return ServiceState::StartPending;
        case 1:
        case 3: return ServiceState::StopPending;
        default: return ServiceState::Running;
        }
    }

    int Spawn(const std::string& name, const Descriptor& d, pid_t& pid);

    int Start(const std::string& name, bool keepRunning) {
        if (quit) return ESHUTDOWN;
        Descriptor d;
        int error = LoadDescriptor(name, d);
        if (error != 0) return error;
        std::lock_guard<std::mutex> l(lock);
        return StartLocked(name, d, keepRunning);
    }

    int StartLocked(const std::string& name, const Descriptor& d, bool keepRunning) {
        if (Live(name) != nullptr) return EALREADY;
        auto pendingRestart = restarts.find(name);
        if (pendingRestart != restarts.end()) pendingRestart->second.pending = false;
        if (mkdir(settings.runDirectory.c_str(), 0755) != 0 && errno != EEXIST)
            Log(LogLevel::Error, "The run folder " + settings.runDirectory + " cannot be made: " + ErrorText(errno));
        const std::string folder = UntrustedRunFolder(settings.runDirectory);
        if (!folder.empty()) {
            Log(LogLevel::Error, "Service " + name + " not started: the run folder " + folder);
            return EPERM;
        }
        pid_t pid = -1;
        int error = Spawn(name, d, pid);
        if (error != 0) return error;
        Child c;
        c.pid = pid;
        c.keepRunning = keepRunning;
        c.pidfd = PidfdOpen(pid);
        if (c.pidfd < 0) {
            error = errno;
            kill(pid, SIGKILL);
            waitpid(pid, nullptr, 0);
            Log(LogLevel::Error, "Service " + name + " not started: pidfd_open: " + ErrorText(error));
            return error;
        }
        unsigned long long startTime = 0;
        char state = 0;
        error = ProcStat(pid, startTime, state)
                    ? WriteWhole(PidFile(name), std::to_string(pid) + " " + std::to_string(startTime) + "\n")
                    : ESRCH;
        if (error != 0)
            Log(LogLevel::Warning, "Service " + name + ": the pid file " + PidFile(name) +
                                       " could not be written: " + ErrorText(error));
        children[name] = c;
        Wake();
        return 0;
    }

    int Send(const std::string& name, Control control) {
        std::lock_guard<std::mutex> l(lock);
        // A stop also calls off a restart that is still to come.
        if (control == Control::Stop) restarts.erase(name);
        Child* c = Live(name);
        if (c == nullptr) return ESRCH;
        int sig = control == Control::Stop ? SIGTERM : control == Control::Pause ? SIGSTOP : SIGCONT;
        if (syscall(SYS_pidfd_send_signal, c->pidfd, sig, nullptr, 0) != 0) return errno;
        switch (control) {
        case Control::Stop:
            // A paused service must run to see its stop.
            syscall(SYS_pidfd_send_signal, c->pidfd, SIGCONT, nullptr, 0);
            if (!c->stopRequested) c->killAt = Clock::now() + std::chrono::milliseconds(settings.stopGraceMs);
            c->stopRequested = true;
            break;
        case Control::Pause:
            c->pauseRequested = true;
            c->continueRequested = false;
            break;
        case Control::Continue:
            c->continueRequested = true;
            c->pauseRequested = false;
            break;
        }
        Wake();
        return 0;
    }

    // The watcher: reaps services that end, kills one that did not honour
    // its stop within the grace period, and restarts the ones kept running.
    void Watch() {
        for (;;) {
            std::vector<pollfd> fds{{wakeFd, POLLIN, 0}};
            std::vector<std::string> names;
            int timeoutMs = -1;
            auto until = [&timeoutMs](Clock::time_point at, Clock::time_point now) {
                auto left = std::chrono::duration_cast<std::chrono::milliseconds>(at - now);
                int ms = static_cast<int>(left.count()) + 1;
                if (timeoutMs < 0 || ms < timeoutMs) timeoutMs = ms;
            };
            {
                std::lock_guard<std::mutex> l(lock);
                if (quit) return;
                Clock::time_point now = Clock::now();
                RunDueRestarts(now);
                for (auto& [name, r] : restarts)
                    if (r.pending) until(r.at, now);
                for (auto& [name, c] : children) {
                    fds.push_back({c.pidfd, POLLIN, 0});
                    names.push_back(name);
                    if (c.stopRequested) {
                        if (c.killAt <= now) {
                            Kill(name, c);
                            c.killAt = now + std::chrono::hours(24);
                        } else {
                            until(c.killAt, now);
                        }
                    }
                }
            }
            if (poll(fds.data(), fds.size(), timeoutMs) < 0 && errno != EINTR) return;
            if (fds[0].revents & POLLIN) {
                std::uint64_t n;
                (void)!read(wakeFd, &n, sizeof n);
            }
            std::lock_guard<std::mutex> l(lock);
            for (std::size_t i = 1; i < fds.size(); ++i) {
                if (!(fds[i].revents & (POLLIN | POLLHUP))) continue;
                auto it = children.find(names[i - 1]);
                if (it != children.end() && it->second.pidfd == fds[i].fd && Exited(it->second)) {
                    Forget(it->first, it->second);
                    children.erase(it);
                }
            }
            reaped.notify_all();
        }
    }

    // SIGKILL through the pidfd, so that it reaches the process we hold and
    // no other that got its number. Our own child's process group goes
    // with it: unreaped, its number (and so its group's) is not used again.
    void Kill(const std::string& name, const Child& c) {
        Log(LogLevel::Warning, "Service " + name + " (pid " + std::to_string(c.pid) + ") did not stop within " +
                                   std::to_string(settings.stopGraceMs) + " ms; killing it");
        if (c.ours && !Exited(c)) kill(-c.pid, SIGKILL);
        syscall(SYS_pidfd_send_signal, c.pidfd, SIGKILL, nullptr, 0);
    }
};

int LocalServiceManager::Impl::Spawn(const std::string& name, const Descriptor& d, pid_t& pid) {
    // The account: ours, or another one when we are root.
    uid_t uid = geteuid();
    gid_t gid = getegid();
    if (!d.account.empty()) {
        struct passwd pw{}, *found = nullptr;
        char buffer[4096];
        if (getpwnam_r(d.account.c_str(), &pw, buffer, sizeof buffer, &found) != 0 || found == nullptr) {
            Log(LogLevel::Error, "Service " + name + " not started: no account " + d.account);
            return EINVAL;
        }
        uid = pw.pw_uid;
        gid = pw.pw_gid;
    }
    const bool switchAccount = uid != geteuid();
    if (switchAccount && geteuid() != 0) {
        Log(LogLevel::Error, "Service " + name + " not started: only root may run it as " + d.account);
        return EPERM;
    }
    // The account's groups, the IPC group among them for a person's driver;
    // looked up here, since the child may not read the group file.
    std::vector<gid_t> groups(16);
    if (switchAccount) {
        int count = static_cast<int>(groups.size());
        while (getgrouplist(d.account.c_str(), gid, groups.data(), &count) < 0) {
            if (static_cast<std::size_t>(count) <= groups.size()) count = static_cast<int>(groups.size()) * 2;
            groups.resize(static_cast<std::size_t>(count));
        }
        groups.resize(static_cast<std::size_t>(count));
    }

    std::string statusFile = StatusFile(name);
    unlink(statusFile.c_str());
    int sfd = open(statusFile.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0600);
    if (sfd < 0 || (switchAccount && fchown(sfd, uid, gid) != 0))
        Log(LogLevel::Warning, "Service " + name + ": the status file " + statusFile +
                                   " could not be made for it: " + ErrorText(errno));
    if (sfd >= 0) close(sfd);

    std::vector<std::string> env;
    for (const std::string& var : settings.passEnvironment)
        if (const char* v = std::getenv(var.c_str())) env.push_back(var + "=" + v);
    env.push_back(std::string("SORN_SERVICE_STATUS_FILE=") + statusFile);
    std::vector<std::string> args{d.executable};
    args.insert(args.end(), d.arguments.begin(), d.arguments.end());
    std::vector<char*> argv, envp;
    for (std::string& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    for (std::string& e : env) envp.push_back(e.data());
    envp.push_back(nullptr);

    // The child tells us through this pipe why it could not run the program;
    // the pipe closes unread when the exec succeeds.
    int report[2];
    if (pipe2(report, O_CLOEXEC) != 0) {
        int error = errno;
        Log(LogLevel::Error, "Service " + name + " not started: pipe: " + ErrorText(error));
        return error;
    }
    sigset_t none;
    sigemptyset(&none);
    const pid_t parent = getpid();
    // posix_spawn can neither change the account nor tie the child's life
    // to ours: fork, and do only what is safe in the child of a threaded
    // process before the exec.
    pid = fork();
    if (pid < 0) {
        int error = errno;
        close(report[0]);
        close(report[1]);
        Log(LogLevel::Error, "Service " + name + " not started: fork: " + ErrorText(error));
        return error;
    }
    if (pid == 0) {
        struct sigaction dfl{};
        dfl.sa_handler = SIG_DFL;
        for (int s = 1; s < NSIG; ++s) sigaction(s, &dfl, nullptr);
        sigprocmask(SIG_SETMASK, &none, nullptr);
        setpgid(0, 0);
        int null = open("/dev/null", O_RDONLY);
        if (null >= 0 && null != STDIN_FILENO) {
            dup2(null, STDIN_FILENO);
            close(null);
        }
        const int w = report[1];
        if (w > 3) close_range(3, static_cast<unsigned>(w - 1), 0);
        close_range(static_cast<unsigned>(w + 1), ~0U, 0);
        SpawnFailure failure{kStageAccount, 0};
        if (switchAccount &&
            (setgroups(groups.size(), groups.data()) != 0 || setgid(gid) != 0 || setuid(uid) != 0)) {
            failure.error = errno;
        } else {
            // Set after the account change, which would clear it. The child
            // ends when we do, also after a SIGKILL of our process; a parent
            // that went before the call is seen by its number.
            prctl(PR_SET_PDEATHSIG, SIGTERM);
            if (getppid() != parent) _exit(127);
            execve(argv[0], argv.data(), envp.data());
            failure = {kStageExec, errno};
        }
        (void)!write(w, &failure, sizeof failure);
        _exit(127);
    }
    close(report[1]);
    SpawnFailure failure{};
    ssize_t n;
    do n = read(report[0], &failure, sizeof failure);
    while (n < 0 && errno == EINTR);
    close(report[0]);
    if (n != static_cast<ssize_t>(sizeof failure)) return 0;
    waitpid(pid, nullptr, 0);
    unlink(statusFile.c_str());
    if (failure.stage == kStageExec)
        Log(LogLevel::Error, "Service " + name + " not started: the program " + d.executable + " cannot be run: " +
                                 ErrorText(failure.error));
    else
        Log(LogLevel::Error, "Service " + name + " not started: cannot take the account " + d.account + ": " +
                                 ErrorText(failure.error));
    return failure.error != 0 ? failure.error : EIO;
}

namespace {

class LocalService final : public Service {
public:
    LocalService(std::shared_ptr<LocalServiceManager::Impl> m, std::string name)
        : m_impl(std::move(m)), m_name(std::move(name)) {}
    const std::string& Name() const override { return m_name; }
    int Query(ServiceState& state) override {
        std::lock_guard<std::mutex> l(m_impl->lock);
        state = m_impl->StateOf(m_name);
        return 0;
    }
    int Start() override { return m_impl->Start(m_name, false); }
    int StartKeptRunning() override { return m_impl->Start(m_name, true); }
    int Send(Control control) override { return m_impl->Send(m_name, control); }

private:
    std::shared_ptr<LocalServiceManager::Impl> m_impl;
    std::string m_name;
};

}  // namespace

LocalServiceManager::LocalServiceManager(Settings settings) : m(std::make_shared<Impl>()) {
    m->settings = std::move(settings);
    m->wakeFd = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    if (m->wakeFd < 0) throw std::system_error(errno, std::generic_category(), "eventfd");
    // A raw pointer suffices because the destructor joins the thread before it lets go of the
    // Impl.
    m->watcher = std::thread([impl = m.get()] { impl->Watch(); });
}

LocalServiceManager::~LocalServiceManager() {
    {
        // Services asked to stop are seen to their end (SIGKILL after the
        // grace), so that a manager that goes leaves none of them half-stopped.
        std::unique_lock<std::mutex> l(m->lock);
        // The extra 2000 ms leave the watcher time to kill and reap after the grace: 7000 ms in
        // all by default.
        m->reaped.wait_for(l, std::chrono::milliseconds(m->settings.stopGraceMs + 2000), [this] {
            for (const auto& [name, c] : m->children)
                if (c.stopRequested) return false;
            return true;
        });
        m->quit = true;
        m->Wake();
    }
    // Joined with the lock released, as Watch needs it to see `quit`.
    m->watcher.join();
    std::lock_guard<std::mutex> l(m->lock);
    // Closing a pidfd does not end its process.
    for (auto& [name, c] : m->children) close(c.pidfd);
    m->children.clear();
    close(m->wakeFd);
    m->wakeFd = -1;
}

// The descriptor is loaded only to report errors early; `out` stays untouched on failure.
int LocalServiceManager::Open(const std::string& name, std::unique_ptr<Service>& out) {
    Descriptor d;
    int error = m->LoadDescriptor(name, d);
    if (error != 0) return error;
    out = std::make_unique<LocalService>(m, name);
    return 0;
}

}  // namespace ServiceControl
