/*
 * Checks the whole-file reader against real files, a folder, a device and a pipe. Each test gets
 * its own temporary folder, made before it and removed after it.
 */
#include "tools/common/InputFile.h"

#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <string>
#include <thread>

namespace {

class InputFile : public ::testing::Test {
protected:
    void SetUp() override {
        // mkdtemp writes the final name over the X's, so this is a writable array and not a
        // pointer to a literal.
        char t[] = "/tmp/sorn-input-XXXXXX";
        root = mkdtemp(t);
    }
    void TearDown() override { std::system(("rm -rf '" + root + "'").c_str()); }
    std::string root;
};

TEST_F(InputFile, ReadsARegularFileWholeAndRefusesEverythingElseWithTheReason) {
    // The length 14 (6 + 1 + 7) is given because the text holds a zero byte, at which a plain
    // literal would end.
    std::ofstream(root + "/script.sorn", std::ios::binary) << std::string("<sorn>\0</sorn>", 14);
    std::ofstream(root + "/empty.sorn");
    struct Case {
        std::string path;
        bool ok;
        std::string text, why;
    } cases[] = {
        {root + "/script.sorn", true, std::string("<sorn>\0</sorn>", 14), ""},
        {root + "/empty.sorn", true, "", ""},
        {root + "/missing.sorn", false, "", "No such file or directory"},
        // A folder opens and reads as nothing on some systems: never an empty script.
        {root, false, "", "not a regular file"},
        {"/dev/null", false, "", "not a regular file"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.path);
        // The old content shows that reading an empty file clears the string.
        std::string text = "left over", why;
        EXPECT_EQ(tools::ReadInputFile(c.path, text, why), c.ok);
        if (c.ok) {
            EXPECT_EQ(text, c.text);
        }
        EXPECT_EQ(why, c.why);
    }
}

// A shell's <(...) hands a tool a pipe: it is read to its end.
TEST_F(InputFile, ReadsAPipeToItsEnd) {
    int fds[2];
    ASSERT_EQ(pipe(fds), 0);
    const std::string text(100000, 'x');  // more than the pipe holds at once
    // Writing needs its own thread: the pipe fills up, and write() then waits until the reader has
    // taken some bytes.
    std::thread writer([&] {
        for (std::size_t at = 0; at < text.size();) {
            const ssize_t n = write(fds[1], text.data() + at, text.size() - at);
            if (n <= 0) break;
            at += static_cast<std::size_t>(n);
        }
        // The reader sees the end of the pipe once the write end is closed.
        close(fds[1]);
    });
    std::string got, why;
    EXPECT_TRUE(tools::ReadInputFile("/dev/fd/" + std::to_string(fds[0]), got, why)) << why;
    writer.join();
    close(fds[0]);
    EXPECT_EQ(got, text);
}

}  // namespace
