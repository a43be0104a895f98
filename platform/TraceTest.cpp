/*
 * Checks trace output by reading back the file and by capturing standard error. The file tests
 * share a fixture that gives each one its own path and removes it before and after, so contents
 * can be compared exactly. They cover line endings and mode, concurrent writers, a locked file and
 * a symbolic link; the last test needs no file and stands outside the fixture.
 */
#include "platform/Trace.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

namespace {

class TraceFile : public ::testing::Test {
protected:
    void SetUp() override {
        const auto* info = ::testing::UnitTest::GetInstance()->current_test_info();
        // Process id and test name keep parallel runs from touching each other's file.
        path = ::testing::TempDir() + "sorn-trace-" + std::to_string(getpid()) + "-" + info->name() + ".log";
        unlink(path.c_str());
    }
    void TearDown() override { unlink(path.c_str()); }

    std::string Contents() const {
        std::ifstream in(path, std::ios::binary);
        std::stringstream s;
        s << in.rdbuf();
        return s.str();
    }

    std::string path;
};

TEST_F(TraceFile, AppendsLinesEndedByCrLfWithMode0640) {
    // A mask of 077 would turn 0640 into 0600, so the mask is cleared while the first call creates
    // the file.
    const mode_t old = umask(0);
    Sorn_Sys::Sorn_Trace("first", path.c_str());
    umask(old);
    Sorn_Sys::Sorn_Trace("second %s %n", path.c_str());  // message text is never a format
    EXPECT_EQ(Contents(), "first\r\nsecond %s %n\r\n");
    struct stat st{};
    ASSERT_EQ(stat(path.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0640u);
}

TEST_F(TraceFile, EightThreadsWriteOnlyWholeLines) {
    constexpr int kThreads = 8;
    constexpr int kLines = 300;
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t)
        threads.emplace_back([&, t] {
            // Long lines make a torn write visible.
            const std::string pad(200, static_cast<char>('a' + t));
            for (int i = 0; i < kLines; ++i) {
                const std::string line = "thread " + std::to_string(t) + " line " + std::to_string(i) + " " + pad;
                // Each call opens the file anew, and flock treats those opens as rivals even
                // within one process. A call that met a held lock would send its line to standard
                // error, and the count below would fall short.
                Sorn_Sys::Sorn_Trace(line.c_str(), path.c_str());
            }
        });
    for (auto& t : threads) t.join();

    std::map<std::string, int> seen;
    std::istringstream in(Contents());
    std::string line;
    int count = 0;
    // getline removes only the '\n', so a whole line still ends in '\r'.
    while (std::getline(in, line, '\n')) {
        ASSERT_FALSE(line.empty());
        ASSERT_EQ(line.back(), '\r') << line;
        line.pop_back();
        ++seen[line];
        ++count;
    }
    EXPECT_EQ(count, kThreads * kLines);
    for (int t = 0; t < kThreads; ++t)
        for (int i = 0; i < kLines; ++i) {
            const std::string expected = "thread " + std::to_string(t) + " line " + std::to_string(i) + " " +
                                         std::string(200, static_cast<char>('a' + t));
            // A missing line reads as 0 and a repeated one as 2 or more, so 1 rules out both.
            EXPECT_EQ(seen[expected], 1) << expected.substr(0, 20);
        }
}

TEST_F(TraceFile, HeldFileSendsTheMessageToTheDebuggerInstead) {
    const int holder = open(path.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0640);
    ASSERT_GE(holder, 0);
    ASSERT_EQ(flock(holder, LOCK_EX), 0);  // another writer has the file
    ::testing::internal::CaptureStderr();
    Sorn_Sys::Sorn_Trace("lost line", path.c_str());
    const std::string debugger = ::testing::internal::GetCapturedStderr();
    close(holder);
    EXPECT_EQ(debugger, "Trace file open fails - message was:\nlost line");
    EXPECT_EQ(Contents(), "");
}

TEST_F(TraceFile, SymbolicLinkIsNotFollowed) {
    const std::string target = path + ".target";
    // The target does not exist, so an open that followed the link would create it.
    ASSERT_EQ(symlink(target.c_str(), path.c_str()), 0);
    ::testing::internal::CaptureStderr();
    Sorn_Sys::Sorn_Trace("via link", path.c_str());
    const std::string debugger = ::testing::internal::GetCapturedStderr();
    EXPECT_EQ(debugger, "Trace file open fails - message was:\nvia link");
    EXPECT_NE(access(target.c_str(), F_OK), 0);  // nothing created behind the link
}

TEST(Trace, WithoutAFileTheMessageGoesToTheDebugger) {
    ::testing::internal::CaptureStderr();
    Sorn_Sys::Sorn_Trace("to the debugger", nullptr);
    // This call must add nothing to the captured text.
    Sorn_Sys::Sorn_Format_Trace("%s %d", "formatted and dropped", 3);
    EXPECT_EQ(::testing::internal::GetCapturedStderr(), "to the debugger");
}

}  // namespace
