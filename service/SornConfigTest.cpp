// The configuration file: reading, the default file, and byte-exact rewrites
// that never lose the old file.
#include "service/SornConfig.h"

#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>

namespace {

using Sections = std::map<std::string, std::vector<std::string>, std::greater<>>;

// Each test gets its own directory, named to SornConfig through the seam, so the program's own
// directory is not touched. log collects the lines in order, which lets tests compare log.back()
// with the latest message.
class SornConfigFile : public ::testing::Test {
protected:
    void SetUp() override {
        char t[] = "/tmp/sorn-config-XXXXXX";
        dir = mkdtemp(t);
        path = dir + "/Sorn.ini";
    }
    void TearDown() override { std::system(("rm -rf '" + dir + "'").c_str()); }

    SornConfig::Seams Seams() {
        SornConfig::Seams s;
        s.directory = dir;
        s.log = [this](const std::string& l) { log.push_back(l); };
        return s;
    }
    void Put(const std::string& bytes) { std::ofstream(path, std::ios::binary) << bytes; }
    std::string Get() {
        std::ifstream f(path, std::ios::binary);
        std::stringstream s;
        s << f.rdbuf();
        return s.str();
    }
    // Despite the return type this is a yes or no: 1 when the directory holds exactly one entry,
    // hidden ones included, and 0 for any other number. Tests use it to notice a temporary file
    // that was left behind.
    int FilesInDir() {
        return std::system(("test $(ls -A '" + dir + "' | wc -l) -eq 1").c_str()) == 0 ? 1 : 0;
    }

    std::string dir, path;
    std::vector<std::string> log;
};

TEST_F(SornConfigFile, NoFileCreatesTheDefaultBytes) {
    SornConfig config(Seams());
    ASSERT_TRUE(config.OpenFile(nullptr, true));
    EXPECT_EQ(Get(), std::string(SornConfig::kDefaultText));
    EXPECT_EQ(Get().size(), 61u);
    // The DeviceDriver section is there though it has no values; AddItem depends on that, since it
    // does not create sections.
    EXPECT_EQ(config.Sections(), (Sections{{"Engine", {"Sorn Engine"}}, {"DeviceDriver", {}}}));
    EXPECT_EQ(log, std::vector<std::string>{"Opened successfully: " + path});
    EXPECT_FALSE(config.IsOpen());
}

TEST(SornConfigParse, ReadsAsTheSyntaxSays) {
    struct Case {
        const char* bytes;
        Sections expected;
    };
    // Each case gives file bytes and the sections expected from them. An empty map differs from a
    // section with no values: an unknown header such as [Engines] leaves no entry, a known one
    // leaves an empty list.
    const Case cases[] = {
        {"", {}},
        {"[engine]\nx=A\n[ENGINE]\ny=B\n", {{"Engine", {"B"}}}},  // repeated header drops A
        {"[Engines]\nx=A\n", {}},
        {"[DeviceDriver]\nname = My Driver   # a comment\n", {{"DeviceDriver", {"My Driver"}}}},
        {"[Engine]\nno value here\nkey=\nnext line\n", {{"Engine", {}}}},  // line end cancels '='
        {"[Engine]\nk=#hash value\n", {{"Engine", {"#hash value"}}}},
        {"[Engine]\r\n\r\n\tk\t=\t inner  spaces \t\r\n", {{"Engine", {"inner  spaces"}}}},
        {"x=before any section\n[Engine]\na=1=2\n", {{"Engine", {"1", "2"}}}},
        {"[Engine]\na=\x80value\x81\n", {{"Engine", {"value"}}}},  // bytes from 128 up are blanks
        {"[Other]\na=1\n[DeviceDriver]\nb=2\n[Other]\nc=3\n", {{"DeviceDriver", {"2"}}}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.bytes);
        EXPECT_EQ(SornConfig::Parse(c.bytes), c.expected);
    }
}

TEST_F(SornConfigFile, AddAndRemoveRewriteByteExact) {
    SornConfig config(Seams());
    ASSERT_TRUE(config.OpenFile(nullptr, true));
    ASSERT_TRUE(config.AddItem("DeviceDriver", "Dev1"));
    const std::string withDev1 = "#Version1.0\n\n[Engine]\nsvc1=Sorn Engine\n\n[DeviceDriver]\nsvc1=Dev1\n";
    EXPECT_EQ(Get(), withDev1);

    log.clear();
    // Differs from the stored Dev1 in case alone, so it counts as present: success, with the
    // spelling in the file unchanged.
    ASSERT_TRUE(config.AddItem("DeviceDriver", "dev1"));
    EXPECT_EQ(log.back(), "Item \"dev1\" already exist in DeviceDriver");
    EXPECT_EQ(Get(), withDev1);

    // Dev1 is still there, so a value that is not found is a success; a removal from the emptied
    // section further down fails.
    ASSERT_TRUE(config.RemoveItem("DeviceDriver", "Missing"));
    EXPECT_EQ(Get(), withDev1);

    ASSERT_TRUE(config.RemoveItem("DeviceDriver", "DEV1"));
    EXPECT_EQ(log.back(), "Removed item \"DEV1\" from DeviceDriver");
    EXPECT_EQ(Get(), "#Version1.0\n\n[Engine]\nsvc1=Sorn Engine\n\n[DeviceDriver]\n");
    EXPECT_FALSE(config.RemoveItem("DeviceDriver", "Dev1"));  // no values left
    EXPECT_FALSE(config.IsOpen());
    EXPECT_EQ(FilesInDir(), 1);  // no temporary file left
}

TEST_F(SornConfigFile, TenthValueIsWrittenUnderAColon) {
    Put("[DeviceDriver]\n");
    SornConfig config(Seams());
    // Every AddItem reads the file again, so each round also shows that the keys written by the
    // round before are read back without loss.
    for (int i = 1; i <= 10; ++i) ASSERT_TRUE(config.AddItem("DeviceDriver", ("D" + std::to_string(i)).c_str()));
    std::string expected = "#Version1.0\n\n[DeviceDriver]\n";
    for (int i = 1; i <= 9; ++i) expected += "svc" + std::to_string(i) + "=D" + std::to_string(i) + "\n";
    expected += "svc:=D10\n";
    EXPECT_EQ(Get(), expected);
    EXPECT_FALSE(config.AddItem("Engine", "X"));  // a section the file lacks
}

TEST_F(SornConfigFile, RewriteKeepsTheFileModeNeverWider) {
    Put("[DeviceDriver]\n");
    ASSERT_EQ(chmod(path.c_str(), 0600), 0);
    SornConfig config(Seams());
    ASSERT_TRUE(config.AddItem("DeviceDriver", "D"));
    struct stat st{};
    ASSERT_EQ(stat(path.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);
}

TEST_F(SornConfigFile, FailedWriteLeavesTheOldFileIntact) {
    Put(SornConfig::kDefaultText);
    for (int error : {ENOSPC, EIO}) {
        SornConfig::Seams s = Seams();
        // Fails on the first call, before a byte is written, so Rewrite has a temporary file to
        // remove and an errno to report.
        s.write = [error](int, const void*, size_t) -> ssize_t {
            errno = error;
            return -1;
        };
        SornConfig config(s);
        EXPECT_FALSE(config.AddItem("DeviceDriver", "Dev1"));
        EXPECT_EQ(log.back(), "Failed to write to " + path + ": " + std::strerror(error));
        EXPECT_EQ(Get(), SornConfig::kDefaultText);
        EXPECT_EQ(FilesInDir(), 1);
    }
    SornConfig::Seams s = Seams();
    // Here every byte is written and only the flush fails, which is still before the rename, so
    // the old file has to survive this too.
    s.fsync = [](int) { errno = EIO; return -1; };
    SornConfig config(s);
    EXPECT_FALSE(config.AddItem("DeviceDriver", "Dev1"));
    EXPECT_EQ(Get(), SornConfig::kDefaultText);
}

TEST_F(SornConfigFile, SymbolicLinkIsRefusedAndNotReplaced) {
    std::string target = dir + "/real.ini";
    std::ofstream(target) << "[Engine]\nx=Evil\n";
    ASSERT_EQ(symlink(target.c_str(), path.c_str()), 0);
    SornConfig config(Seams());
    EXPECT_FALSE(config.OpenFile(nullptr, true));
    // O_NOFOLLOW makes open fail with ELOOP. That is not ENOENT, so no default is created, and not
    // a permission error, so the result is kOpenFailed.
    EXPECT_EQ(config.LastOpenResult(), SornConfig::kOpenFailed);
    EXPECT_EQ(log.back(), path + ": " + std::strerror(ELOOP));
    EXPECT_FALSE(config.AddItem("Engine", "Y"));
    struct stat st{};
    // lstat looks at the link itself; stat would follow it to real.ini.
    ASSERT_EQ(lstat(path.c_str(), &st), 0);
    EXPECT_TRUE(S_ISLNK(st.st_mode));
}

TEST_F(SornConfigFile, UnwritableOrMissingFolderCreatesNothing) {
    SornConfig::Seams s = Seams();
    s.directory = dir + "/missing";
    SornConfig config(s);
    // The first open gives ENOENT, and so does the attempt to create the default in a folder that
    // is not there; the result is kOpenFailed, not kAccessDenied.
    EXPECT_FALSE(config.OpenFile(nullptr, true));
    EXPECT_EQ(config.LastOpenResult(), SornConfig::kOpenFailed);
    EXPECT_TRUE(config.Sections().empty());

    // A folder where no new file can be made (root writes whatever the mode
    // says, so the failure is injected): the rewrite fails, the file stays.
    SornConfig::Seams noNewFile = Seams();
    noNewFile.createTemp = [](char*) {
        errno = EACCES;
        return -1;
    };
    Put(SornConfig::kDefaultText);
    SornConfig locked(noNewFile);
    // Opening and reading succeed here; the failure comes from createTemp inside Rewrite, which
    // still has to close the file.
    EXPECT_FALSE(locked.AddItem("DeviceDriver", "Dev1"));
    EXPECT_EQ(Get(), SornConfig::kDefaultText);
    EXPECT_FALSE(locked.IsOpen());

    if (geteuid() != 0) {
        ASSERT_EQ(chmod(dir.c_str(), 0555), 0);
        SornConfig ro(Seams());
        EXPECT_FALSE(ro.OpenFile(nullptr, true));
        EXPECT_EQ(ro.LastOpenResult(), SornConfig::kAccessDenied);
        // Put back so that TearDown can delete the directory.
        chmod(dir.c_str(), 0755);
    }
}

TEST_F(SornConfigFile, PathLimitsAndExistingFileIsNotAppendedTo) {
    SornConfig::Seams s = Seams();
    // One slash and 259 letters make 260 characters, over the limit of 259 before the file name is
    // added.
    s.directory = "/" + std::string(SornConfig::kMaxPath, 'd');
    SornConfig longPath(s);
    EXPECT_FALSE(longPath.OpenFile(nullptr, true));
    EXPECT_EQ(longPath.LastOpenResult(), SornConfig::kPathTooLong);
    EXPECT_EQ(log.back(), "File path too long");

    // An existing file that only reads badly is never given a second default.
    Put("[Engine]\n");
    SornConfig config(Seams());
    ASSERT_TRUE(config.OpenFile(nullptr, false));
    EXPECT_EQ(Get(), "[Engine]\n");
    char buffer[8];
    EXPECT_FALSE(config.GetFirstValue("Engine", buffer, sizeof buffer));
    // The buffer was not initialised, so this shows that a failed walk clears it.
    EXPECT_EQ(buffer[0], '\0');
}

TEST_F(SornConfigFile, ValueWalkStopsAtAValueThatDoesNotFit) {
    Put("[DeviceDriver]\na=One\nb=Longer value\nc=Two\n");
    SornConfig config(Seams());
    ASSERT_TRUE(config.OpenFile(nullptr, true));
    // Eight bytes hold up to 7 characters: One fits, Longer value with its 12 does not. The walk
    // then stops there and Two is not reached.
    char buffer[8];
    ASSERT_TRUE(config.GetFirstValue("DeviceDriver", buffer, sizeof buffer));
    EXPECT_STREQ(buffer, "One");
    EXPECT_FALSE(config.GetNextValue(buffer, sizeof buffer));
    EXPECT_FALSE(config.GetFirstValue("Engine", buffer, sizeof buffer));
    char exact[4];  // "One" fits with its NUL, "Two" too, a length of 4 would not
    ASSERT_TRUE(config.GetFirstValue("DeviceDriver", exact, sizeof exact));
}

}  // namespace
