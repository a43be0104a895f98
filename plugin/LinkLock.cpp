#include "plugin/internal/LinkLock.h"

#include <cerrno>
#include <ctime>
#include <fcntl.h>
#include <pwd.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <vector>

namespace Sorn_Plugin {

namespace {

// A directory of ours: owned by the user, not a link, writable by nobody else.
bool Trusted(const std::string& dir, uid_t uid) {
    struct stat st {};
    return ::lstat(dir.c_str(), &st) == 0 && S_ISDIR(st.st_mode) && st.st_uid == uid &&
           (st.st_mode & (S_IWGRP | S_IWOTH)) == 0;
}

// The user's home directory as the user database names it (never the
// environment, so that every instance of the user finds the same one); empty
// when there is none or it is not an absolute path.
std::string HomeOf(uid_t uid) {
    long size = ::sysconf(_SC_GETPW_R_SIZE_MAX);
    std::vector<char> buffer(size > 0 ? static_cast<std::size_t>(size) : 16384);
    passwd entry{};
    passwd* found = nullptr;
    while (::getpwuid_r(uid, &entry, buffer.data(), buffer.size(), &found) == ERANGE && buffer.size() < (1u << 20))
        buffer.resize(buffer.size() * 2);
    if (!found || !found->pw_dir || found->pw_dir[0] != '/') return {};
    std::string home = found->pw_dir;
    while (!home.empty() && home.back() == '/') home.pop_back();
    return home;
}

std::uint64_t NowMs() {
    timespec ts{};
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return static_cast<std::uint64_t>(ts.tv_sec) * 1000u + static_cast<std::uint64_t>(ts.tv_nsec) / 1'000'000u;
}

}  // namespace

std::string LinkLock::Path() {
    const uid_t uid = ::geteuid();
    std::string dir = "/run/user/" + std::to_string(uid);
    if (!Trusted(dir, uid)) {
        // No runtime directory of the user's: a folder in the home directory,
        // where no other account can make it first (a fixed name in a shared
        // folder such as /tmp could be taken by anyone, for good).
        const std::string home = HomeOf(uid);
        if (home.empty()) return {};
        dir = home + "/.sorn";
        if (::mkdir(dir.c_str(), 0700) != 0 && errno != EEXIST) return {};
        if (!Trusted(dir, uid)) return {};
    }
    return dir + "/" + kName + ".lock";
}

LinkLock::LinkLock(std::uint32_t waitMs) {
    const std::string path = Path();
    if (path.empty()) return;
    const int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (fd < 0) return;
    struct stat st {};
    if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode) || st.st_uid != ::geteuid()) {
        ::close(fd);
        return;
    }
    // flock has no time-out: poll, bounded, so a stuck holder cannot hang
    // the host's thread for ever.
    const std::uint64_t deadline = NowMs() + waitMs;
    for (;;) {
        if (::flock(fd, LOCK_EX | LOCK_NB) == 0) {
            fd_ = fd;
            return;
        }
        if ((errno != EWOULDBLOCK && errno != EINTR) || NowMs() >= deadline) break;
        const timespec pause{0, 2'000'000};
        ::nanosleep(&pause, nullptr);
    }
    ::close(fd);
}

LinkLock::~LinkLock() {
    if (fd_ >= 0) ::close(fd_);  // closing lets the lock go
}

}  // namespace Sorn_Plugin
