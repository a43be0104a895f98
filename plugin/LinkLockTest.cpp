// The link lock between processes: held by one at a time, a bounded wait,
// and let go by the kernel when its holder is killed.
#include "plugin/internal/LinkLock.h"

#include <gtest/gtest.h>

#include <csignal>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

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

}  // namespace
}  // namespace Sorn_Plugin
