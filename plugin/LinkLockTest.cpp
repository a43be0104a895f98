// The link lock between processes: held by one at a time, a bounded wait,
// and let go by the kernel when its holder is killed.
#include "plugin/internal/LinkLock.h"

#include <gtest/gtest.h>

#include <csignal>
#include <grp.h>
#include <pwd.h>
#include <sched.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <string>

namespace Sorn_Plugin {
namespace {

TEST(LinkLock, TheLockFileIsTheUsersOwn) {
    const std::string path = LinkLock::Path();
    ASSERT_FALSE(path.empty());
    EXPECT_NE(path.find(std::to_string(::geteuid())), std::string::npos);
    LinkLock lock;
    ASSERT_TRUE(lock.Held());
    struct stat st {};
    ASSERT_EQ(::lstat(path.c_str(), &st), 0);
    EXPECT_TRUE(S_ISREG(st.st_mode));
    EXPECT_EQ(st.st_mode & 0077, 0u);
    // Threads of one process are serialised by it too.
    LinkLock second(0);
    EXPECT_FALSE(second.Held());
}

TEST(LinkLock, AKilledHolderLetsTheLockGo) {
    int ready[2];
    ASSERT_EQ(::pipe(ready), 0);
    const pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        LinkLock lock;
        const char byte = lock.Held() ? 'y' : 'n';
        (void)!::write(ready[1], &byte, 1);
        for (;;) ::pause();
    }
    ::close(ready[1]);
    char byte = 0;
    ASSERT_EQ(::read(ready[0], &byte, 1), 1);
    ::close(ready[0]);
    EXPECT_EQ(byte, 'y');
    {
        LinkLock busy(50);  // the wait is bounded
        EXPECT_FALSE(busy.Held());
    }
    ::kill(child, SIGKILL);
    int status = 0;
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    // Other processes of the user (tests running beside this one) may hold
    // it for a moment; the dead holder does not.
    LinkLock after(2000);
    EXPECT_TRUE(after.Held());
}

// ---- a machine where another account made the folders first. Each case runs
// in a child with a mount namespace of its own, where /tmp, /run and the home
// directory are fresh, empty file systems, so the real folders stay untouched.

// Runs `work` in a grandchild that has become the account 65534.
template <class Work>
bool AsAnotherAccount(Work work) {
    const pid_t rogue = ::fork();
    if (rogue < 0) return false;
    if (rogue == 0) {
        const gid_t g = 65534;
        if (::setgroups(1, &g) != 0 || ::setgid(g) != 0 || ::setuid(65534) != 0) ::_exit(2);
        ::_exit(work() ? 0 : 1);
    }
    int status = 0;
    return ::waitpid(rogue, &status, 0) == rogue && WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

// Private, empty /tmp (shared and sticky, as it is), /run and home directory.
const char* PrivateFolders(const std::string& home) {
    if (::unshare(CLONE_NEWNS) != 0) return "skip: no mount namespace";
    if (::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0) return "cannot make / private";
    if (::mount("tmp", "/tmp", "tmpfs", 0, "mode=1777") != 0) return "cannot mount /tmp";
    if (::mount("run", "/run", "tmpfs", 0, "mode=0755") != 0) return "cannot mount /run";
    if (::mkdir("/run/user", 0755) != 0) return "cannot make /run/user";
    if (::mount("home", home.c_str(), "tmpfs", 0, "mode=0700") != 0) return "cannot mount the home directory";
    return nullptr;
}

// What a second instance of the plug-in (another process) finds: its path,
// and whether it got the lock without waiting.
std::string SecondInstance(const std::string& expected) {
    const pid_t other = ::fork();
    if (other < 0) return "no fork";
    if (other == 0) {
        if (LinkLock::Path() != expected) ::_exit(1);
        LinkLock lock(0);
        ::_exit(lock.Held() ? 2 : 0);
    }
    int status = 0;
    if (::waitpid(other, &status, 0) != other || !WIFEXITED(status)) return "second instance died";
    switch (WEXITSTATUS(status)) {
        case 0: return "ok";
        case 1: return "second instance found another lock";
        default: return "second instance took the held lock";
    }
}

std::string Squatted(const std::string& setup, const std::string& home) {
    const std::string uid = std::to_string(::geteuid());
    if (const char* failed = PrivateFolders(home)) return failed;
    bool made = true;
    if (setup == "tmp") {
        // The folder the lock used to fall back to, made first by the other account.
        made = AsAnotherAccount([&] { return ::mkdir(("/tmp/sorn-" + uid).c_str(), 0755) == 0; });
    } else if (setup == "run") {
        // A runtime directory in the user's name that another account owns.
        made = ::mkdir(("/run/user/" + uid).c_str(), 0700) == 0 &&
               ::chown(("/run/user/" + uid).c_str(), 65534, 65534) == 0;
    }
    if (!made) return "the other account could not make its folder";
    LinkLock first(0);
    if (!first.Held()) return "the lock could not be taken";
    const std::string path = LinkLock::Path();
    if (path.rfind(home + "/.sorn/", 0) != 0) return "the lock lies elsewhere: " + path;
    struct stat st {};
    const std::string folder = home + "/.sorn";
    if (::lstat(folder.c_str(), &st) != 0 || !S_ISDIR(st.st_mode) || st.st_uid != ::geteuid() ||
        (st.st_mode & 0777) != 0700)
        return "the folder is not the user's own";
    return SecondInstance(path);
}

TEST(LinkLock, AFolderThatAnotherAccountMadeFirstDoesNotKeepTheLockAway) {
    if (::geteuid() != 0) GTEST_SKIP() << "needs root to act as another account and to mount";
    const passwd* me = ::getpwuid(::geteuid());
    ASSERT_NE(me, nullptr);
    const std::string home = me->pw_dir;
    for (const char* setup : {"tmp", "run", "none"}) {
        int report[2];
        ASSERT_EQ(::pipe(report), 0);
        const pid_t child = ::fork();
        ASSERT_GE(child, 0);
        if (child == 0) {
            ::close(report[0]);
            const std::string result = Squatted(setup, home);
            (void)!::write(report[1], result.data(), result.size());
            ::_exit(0);
        }
        ::close(report[1]);
        std::string result;
        char buffer[256];
        for (ssize_t n; (n = ::read(report[0], buffer, sizeof buffer)) > 0;) result.append(buffer, n);
        ::close(report[0]);
        int status = 0;
        ASSERT_EQ(::waitpid(child, &status, 0), child);
        if (result.rfind("skip", 0) == 0) GTEST_SKIP() << result;
        EXPECT_EQ(result, "ok") << setup;
    }
}

}  // namespace
}  // namespace Sorn_Plugin
