/*
 * Runs services as processes of their own and follows them through pidfds. Open checks a
 * descriptor and hands out a LocalService, whose calls go to the shared Impl; the map of children
 * there, guarded by `lock`, is what callers and the watcher thread have in common. Start spawns
 * the process, records it in a pid file and wakes the watcher, while Send signals it and, for a
 * stop, sets a kill deadline. The watcher polls an eventfd and the pidfds, drops children that
 * ended and kills overdue ones. The destructor waits for pending stops before it joins that
 * thread.
 */
#include "servicecontrol/LocalServiceManager.h"

#include <fcntl.h>
#include <grp.h>
#include <poll.h>
#include <pwd.h>
#include <signal.h>
#include <spawn.h>
#include <sys/eventfd.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <condition_variable>
#include <chrono>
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

// A path is trusted when root or we own it and others cannot write it.
bool Trusted(const struct stat& st) {
    return (st.st_uid == 0 || st.st_uid == geteuid()) && !(st.st_mode & S_IWOTH);
}

int ReadTrustedFile(const std::string& path, std::string& text) {
    int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW);
    // With O_NOFOLLOW a symbolic link as the last path component fails with ELOOP, reported here
    // as a refusal.
    if (fd < 0) return errno == ELOOP ? EPERM : errno;
    struct stat st{};
    // The checks use the open descriptor, not the path, so the file examined is the file read even
    // if the path is replaced meanwhile.
    if (fstat(fd, &st) != 0 || !S_ISREG(st.st_mode) || !Trusted(st) || st.st_size > 65536) {
        close(fd);
        return EPERM;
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

// The state the service last reported through its service host, if any.
int ReportedState(const std::string& statusFile) {
    std::ifstream f(statusFile);
    std::string line, last;
    // The last non-empty line counts: "state=2" followed by "state=4" gives 4. A missing file or
    // another format gives 0, which StateOf takes as running.
    while (std::getline(f, line))
        if (!line.empty()) last = line;
    unsigned state = 0;
    if (std::sscanf(last.c_str(), "state=%u", &state) != 1) return 0;
    return static_cast<int>(state);
}

// Copied as a plain value, so it does not close its pidfd; Forget or the manager's destructor
// does. The flags record what was asked through this manager, not what the process has done.
struct Child {
    pid_t pid = -1;
    int pidfd = -1;
    bool ours = true;  // our child (reaped by us) or found through its pid file
    bool stopRequested = false;
    bool pauseRequested = false;
    bool continueRequested = false;
    // Meaningful only while stopRequested is set.
    Clock::time_point killAt{};
};

}  // namespace

// Held by the manager and by each LocalService, so a handle can outlive the manager.
struct LocalServiceManager::Impl {
    Settings settings;
    std::mutex lock;
    std::condition_variable reaped;
    std::map<std::string, Child> children;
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

    int LoadDescriptor(const std::string& name, Descriptor& d) {
        // Comes first because the name becomes part of a path.
        if (!ValidServiceName(name)) return EINVAL;
        struct stat dir{};
        if (stat(settings.serviceDirectory.c_str(), &dir) != 0) return ENOENT;
        if (!S_ISDIR(dir.st_mode) || !Trusted(dir)) return EPERM;
        std::string text;
        int error = ReadTrustedFile(settings.serviceDirectory + "/" + name + ".service", text);
        if (error != 0) return error;
        // A malformed descriptor is reported like one that is not installed.
        return ParseDescriptor(text, d) == 0 ? 0 : ENOENT;
    }

    // Ends what we know of a child whose process has gone.
    void Forget(const std::string& name, Child& c) {
        if (c.ours) {
            siginfo_t info{};
            // Only our own child can be waited for; this clears its zombie without blocking.
            waitid(P_PIDFD, static_cast<id_t>(c.pidfd), &info, WEXITED | WNOHANG);
        }
        // Closed after waitid, which still needs it. The entry now holds a stale descriptor, so
        // callers erase it straight away.
        close(c.pidfd);
        unlink(PidFile(name).c_str());
        unlink(StatusFile(name).c_str());
    }

    static bool Exited(const Child& c) {
        pollfd p{c.pidfd, POLLIN, 0};
        return poll(&p, 1, 0) > 0;
    }

    // The live child of `name` (after forgetting one that has gone), or
    // null. A service started by an earlier manager is found by its pid file.
    Child* Live(const std::string& name) {
        // The caller holds `lock`, and the returned pointer is valid only until the entry is
        // erased.
        auto it = children.find(name);
        if (it != children.end()) {
            if (!Exited(it->second)) return &it->second;
            Forget(name, it->second);
            children.erase(it);
        }
        std::ifstream f(PidFile(name));
        long pid = 0;
        unsigned long long recorded = 0, now = 0;
        char state = 0;
        // The start time exposes a reused pid: with "4321 98765" on file and 98990 in /proc, the
        // service is gone. Pids up to 1 are refused because the watcher signals -pid, and -1 would
        // reach every process we may signal.
        if (!(f >> pid >> recorded) || pid <= 1 || !ProcStat(static_cast<pid_t>(pid), now, state) ||
            now != recorded)
            return nullptr;
        int fd = PidfdOpen(static_cast<pid_t>(pid));
        if (fd < 0) return nullptr;
        Child c;
        c.pid = static_cast<pid_t>(pid);
        c.pidfd = fd;
        c.ours = false;
        auto [inserted, _] = children.emplace(name, c);
        Wake();
        return &inserted->second;
    }

    // The caller holds `lock`. The order decides: a requested stop hides everything else, and the
    // kernel's view of a halted process comes before the status file, which such a process cannot
    // update.
    ServiceState StateOf(const std::string& name) {
        Child* c = Live(name);
        if (c == nullptr) return ServiceState::Stopped;
        if (c->stopRequested) return ServiceState::StopPending;
        unsigned long long start = 0;
        char state = 0;
        bool halted = ProcStat(c->pid, start, state) && (state == 'T' || state == 't');
        if (halted) return c->continueRequested ? ServiceState::ContinuePending : ServiceState::Paused;
        if (c->pauseRequested) return ServiceState::PausePending;
        // A reported 1 (stopped) while the process still exists means that it is on its way out,
        // hence StopPending.
        switch (ReportedState(StatusFile(name))) {
        case 2: return ServiceState::StartPending;
        case 1:
        case 3: return ServiceState::StopPending;
        default: return ServiceState::Running;
        }
    }

    int Spawn(const std::string& name, const Descriptor& d, pid_t& pid);

    int Start(const std::string& name) {
        if (quit) return ESHUTDOWN;
        Descriptor d;
        // Read afresh at each start, so changes made to the descriptor after Open take effect.
        int error = LoadDescriptor(name, d);
        if (error != 0) return error;
        // Held from the check to the insertion, so two simultaneous starts cannot both spawn the
        // service.
        std::lock_guard<std::mutex> l(lock);
        if (Live(name) != nullptr) return EALREADY;
        pid_t pid = -1;
        error = Spawn(name, d, pid);
        if (error != 0) return error;
        Child c;
        c.pid = pid;
        c.pidfd = PidfdOpen(pid);
        // Without a pidfd the process could not be watched, so it is killed and reaped at once.
        if (c.pidfd < 0) {
            error = errno;
            kill(pid, SIGKILL);
            waitpid(pid, nullptr, 0);
            return error;
        }
        unsigned long long startTime = 0;
        char state = 0;
        // Writes the pair that Live compares, such as "4321 98765". If this fails the start still
        // succeeds, since this manager tracks the child in memory.
        if (ProcStat(pid, startTime, state)) {
            int fd = open(PidFile(name).c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOFOLLOW, 0644);
            if (fd >= 0) {
                std::string line = std::to_string(pid) + " " + std::to_string(startTime) + "\n";
                (void)!write(fd, line.data(), line.size());
                close(fd);
            }
        }
        children[name] = c;
        Wake();
        return 0;
    }

    int Send(const std::string& name, Control control) {
        std::lock_guard<std::mutex> l(lock);
        Child* c = Live(name);
        if (c == nullptr) return ESRCH;
        int sig = control == Control::Stop ? SIGTERM : control == Control::Pause ? SIGSTOP : SIGCONT;
        if (syscall(SYS_pidfd_send_signal, c->pidfd, sig, nullptr, 0) != 0) return errno;
        switch (control) {
        case Control::Stop:
            // A paused service must run to see its stop.
            syscall(SYS_pidfd_send_signal, c->pidfd, SIGCONT, nullptr, 0);
            // Only the first stop sets the deadline: with a grace of 5000 ms, stops at 0 and 3000
            // ms still lead to a kill at 5000.
            if (!c->stopRequested) c->killAt = Clock::now() + std::chrono::milliseconds(settings.stopGraceMs);
            c->stopRequested = true;
            break;
        case Control::Pause:
            // Each of pause and continue clears the other's flag, so StateOf reports the latest
            // request.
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

    // The watcher: reaps services that end, and kills the process group of
    // one that did not honour its stop within the grace period.
    void Watch() {
        // Each pass copies the descriptors under the lock and polls without it, so that callers
        // are not held up while the watcher sleeps.
        for (;;) {
            std::vector<pollfd> fds{{wakeFd, POLLIN, 0}};
            std::vector<std::string> names;
            int timeoutMs = -1;
            {
                std::lock_guard<std::mutex> l(lock);
                if (quit) return;
                Clock::time_point now = Clock::now();
                for (auto& [name, c] : children) {
                    fds.push_back({c.pidfd, POLLIN, 0});
                    names.push_back(name);
                    if (c.stopRequested) {
                        if (c.killAt <= now) {
                            // Spawn makes the service the leader of its own group, so -pid also
                            // reaches its helpers; the second call covers a service that has left
                            // that group.
                            kill(-c.pid, SIGKILL);
                            kill(c.pid, SIGKILL);
                            // Moves the deadline far away, so the signal is not repeated on every
                            // pass until the exit is seen.
                            c.killAt = now + std::chrono::hours(24);
                        } else {
                            auto left = std::chrono::duration_cast<std::chrono::milliseconds>(c.killAt - now);
                            // The cast rounds down: 0.4 ms left would become a timeout of 0 and a
                            // busy loop, while 1 ms lands past the deadline.
                            int ms = static_cast<int>(left.count()) + 1;
                            if (timeoutMs < 0 || ms < timeoutMs) timeoutMs = ms;
                        }
                    }
                }
            }
            if (poll(fds.data(), fds.size(), timeoutMs) < 0 && errno != EINTR) return;
            if (fds[0].revents & POLLIN) {
                // Resets the eventfd counter; otherwise the next poll would return immediately.
                std::uint64_t n;
                (void)!read(wakeFd, &n, sizeof n);
            }
            std::lock_guard<std::mutex> l(lock);
            for (std::size_t i = 1; i < fds.size(); ++i) {
                if (!(fds[i].revents & (POLLIN | POLLHUP))) continue;
                auto it = children.find(names[i - 1]);
                // While the lock was free, Live may have dropped this child and Start put a new
                // one under the same name, perhaps with the same descriptor number. Hence both the
                // comparison and the fresh exit check.
                if (it != children.end() && it->second.pidfd == fds[i].fd && Exited(it->second)) {
                    Forget(it->first, it->second);
                    children.erase(it);
                }
            }
            reaped.notify_all();
        }
    }
};

// Returns 0 with the new pid, or an error number. Both ways of starting give the service its own
// process group, default signal handling and no descriptors above 2.
int LocalServiceManager::Impl::Spawn(const std::string& name, const Descriptor& d, pid_t& pid) {
    // The account: ours, or another one when we are root.
    uid_t uid = geteuid();
    gid_t gid = getegid();
    if (!d.account.empty()) {
        struct passwd pw{}, *found = nullptr;
        char buffer[4096];
        // An unknown account gives result 0 with a null `found`, so both are tested.
        if (getpwnam_r(d.account.c_str(), &pw, buffer, sizeof buffer, &found) != 0 || found == nullptr)
            return EINVAL;
        uid = pw.pw_uid;
        gid = pw.pw_gid;
    }
    const bool switchAccount = uid != geteuid();
    if (switchAccount && geteuid() != 0) return EPERM;

    mkdir(settings.runDirectory.c_str(), 0755);
    std::string statusFile = StatusFile(name);
    // Removes the state left by an earlier run; O_EXCL then insists on a newly created file, which
    // is given to the service's account so that it can write there.
    unlink(statusFile.c_str());
    int sfd = open(statusFile.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0600);
    if (sfd >= 0) {
        if (switchAccount) (void)!fchown(sfd, uid, gid);
        close(sfd);
    }

    std::vector<std::string> env;
    for (const std::string& var : settings.passEnvironment)
        if (const char* v = std::getenv(var.c_str())) env.push_back(var + "=" + v);
    env.push_back(std::string("SORN_SERVICE_STATUS_FILE=") + statusFile);
    std::vector<std::string> args{d.executable};
    args.insert(args.end(), d.arguments.begin(), d.arguments.end());
    // These point into `args` and `env`, which must not change from here on. They are built before
    // the fork because allocating in the child of a threaded process can deadlock.
    std::vector<char*> argv, envp;
    for (std::string& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    for (std::string& e : env) envp.push_back(e.data());
    envp.push_back(nullptr);

    sigset_t none, all;
    sigemptyset(&none);
    sigfillset(&all);
    if (!switchAccount) {
        posix_spawnattr_t attr;
        posix_spawn_file_actions_t files;
        posix_spawnattr_init(&attr);
        posix_spawn_file_actions_init(&files);
        // Our own threads block the control signals; the service must not.
        posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETPGROUP | POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);
        posix_spawnattr_setpgroup(&attr, 0);
        posix_spawnattr_setsigmask(&attr, &none);
        // Ignored signals would otherwise stay ignored across the exec.
        posix_spawnattr_setsigdefault(&attr, &all);
        posix_spawn_file_actions_addopen(&files, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
        posix_spawn_file_actions_addclosefrom_np(&files, 3);
        int error = posix_spawn(&pid, d.executable.c_str(), &files, &attr, argv.data(), envp.data());
        posix_spawn_file_actions_destroy(&files);
        posix_spawnattr_destroy(&attr);
        return error;
    }
    // posix_spawn cannot change the account: fork and do only what is safe
    // in the child of a threaded process before the exec.
    pid = fork();
    if (pid < 0) return errno;
    if (pid == 0) {
        struct sigaction dfl{};
        dfl.sa_handler = SIG_DFL;
        for (int s = 1; s < NSIG; ++s) sigaction(s, &dfl, nullptr);
        sigprocmask(SIG_SETMASK, &none, nullptr);
        setpgid(0, 0);
        int null = open("/dev/null", O_RDONLY);
        // If descriptor 0 was closed, open returns 0 itself and nothing needs moving.
        if (null >= 0 && null != STDIN_FILENO) {
            dup2(null, STDIN_FILENO);
            close(null);
        }
        closefrom(3);
        // The groups go first, since after setuid the process lacks the right to change them. Any
        // failure ends the child before the service can run under the wrong account.
        if (setgroups(1, &gid) != 0 || setgid(gid) != 0 || setuid(uid) != 0) _exit(127);
        execve(argv[0], argv.data(), envp.data());
        _exit(127);
    }
    return 0;
}

namespace {

// Keeps no process state, so several handles to one name see the same child. Start returns
// ESHUTDOWN once the manager is gone.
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
    int Start() override { return m_impl->Start(m_name); }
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
