#include "tools/common/InputFile.h"

#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <string>

namespace {

class InputFile : public ::testing::Test {
protected:
    void SetUp() override {
        char t[] = "/tmp/sorn-input-XXXXXX";
        root = mkdtemp(t);
    }
    void TearDown() override { std::system(("rm -rf '" + root + "'").c_str()); }
    std::string root;
};

TEST_F(InputFile, ReadsARegularFileWholeAndRefusesEverythingElseWithTheReason) {
    std::ofstream(root + "/script.sorn", std::ios::binary) << std::string("<sorn>\0</sorn>", 14);
    std::ofstream(root + "/empty.sorn");
    ASSERT_EQ(mkfifo((root + "/fifo").c_str(), 0600), 0);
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
        // A pipe that nobody writes would block: refused at once.
        {root + "/fifo", false, "", "not a regular file"},
        {"/dev/null", false, "", "not a regular file"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.path);
        std::string text = "left over", why;
        EXPECT_EQ(tools::ReadInputFile(c.path, text, why), c.ok);
        if (c.ok) {
            EXPECT_EQ(text, c.text);
        }
        EXPECT_EQ(why, c.why);
    }
}

}  // namespace
