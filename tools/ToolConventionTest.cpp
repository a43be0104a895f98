// Every tool as its users run it: --help, --version, a bad option and a
// missing file give the same kind of answer from each, and a script that
// yields nothing is told, never taken for success.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fstream>
#include <sstream>
#include <string>
#include <vector>

namespace {

struct Result {
    int exit = -1;
    std::string out, err;
};

class Tools : public ::testing::Test {
protected:
    void SetUp() override {
        char t[] = "/tmp/sorn-tools-XXXXXX";
        root = mkdtemp(t);
    }
    void TearDown() override { std::system(("rm -rf '" + root + "'").c_str()); }

    std::string File(const std::string& name, const std::string& text) {
        const std::string path = root + "/" + name;
        std::ofstream(path, std::ios::binary) << text;
        return path;
    }
    // Runs a program to its end with stdout and stderr in files of their own
    // and an IPC namespace that no system runs in.
    Result Run(std::vector<std::string> args) {
        const std::string out = root + "/stdout", err = root + "/stderr";
        const std::string ns = "SORN_IPC_NAMESPACE=sorn-tools-" + std::to_string(getpid());
        const pid_t pid = fork();
        if (pid == 0) {
            int o = open(out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
            int e = open(err.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
            int in = open("/dev/null", O_RDONLY);
            dup2(o, STDOUT_FILENO);
            dup2(e, STDERR_FILENO);
            dup2(in, STDIN_FILENO);
            putenv(const_cast<char*>(ns.c_str()));
            std::vector<char*> argv;
            for (std::string& a : args) argv.push_back(a.data());
            argv.push_back(nullptr);
            execv(argv[0], argv.data());
            _exit(127);
        }
        int status = 0;
        waitpid(pid, &status, 0);
        Result r;
        r.exit = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
        r.out = Read(out);
        r.err = Read(err);
        return r;
    }
    static std::string Read(const std::string& path) {
        std::ifstream f(path, std::ios::binary);
        std::stringstream s;
        s << f.rdbuf();
        return s.str();
    }

    std::string root;
};

struct ToolCase {
    const char* name;
    const char* program;
    // The words that name a file that does not exist, and the tool's code for it;
    // none for a tool that reads no file.
    std::vector<std::string> missingFile;
    int missingFileExit;
};

const char kMissing[] = "/nonexistent/sorn-tools/missing";

const ToolCase kTools[] = {
    {"sorn-dump", SORN_DUMP_PROGRAM, {kMissing}, 1},
    {"sorn-play", SORN_PLAY_PROGRAM,
     {"--until", "10", "--app", "name=a,at=0", "--script", std::string("src=a,at=0,file=") + kMissing}, 3},
    {"sorn-send", SORN_SEND_PROGRAM, {kMissing}, 1},
    {"sorn-register", SORN_REGISTER_PROGRAM, {kMissing}, 1},
    {"sorn-host", SORN_HOST_PROGRAM, {"--plugin", kMissing, kMissing}, 2},
    {"sorn-console-device", SORN_CONSOLE_DEVICE_PROGRAM, {}, 0},
    {"sorn-control", SORN_CONTROL_PROGRAM, {}, 0},
    {"sorn-debug", SORN_DEBUG_PROGRAM, {}, 0},
};

TEST_F(Tools, HelpIsTheManualOnStdoutAndExitsZero) {
    for (const ToolCase& t : kTools) {
        SCOPED_TRACE(t.name);
        for (const char* word : {"--help", "-h"}) {
            const Result r = Run({t.program, word});
            EXPECT_EQ(r.exit, 0);
            EXPECT_EQ(r.err, "");
            EXPECT_EQ(r.out.rfind("usage:", 0), 0u) << r.out;
            // The manual tells the exit codes and gives an example.
            EXPECT_NE(r.out.find("xit"), std::string::npos);
            EXPECT_NE(r.out.find("xample"), std::string::npos);
            EXPECT_NE(r.out.find(std::string(t.name) + " "), std::string::npos);
        }
    }
}

TEST_F(Tools, VersionIsOneLineOnStdout) {
    for (const ToolCase& t : kTools) {
        SCOPED_TRACE(t.name);
        const Result r = Run({t.program, "--version"});
        EXPECT_EQ(r.exit, 0);
        EXPECT_EQ(r.err, "");
        EXPECT_EQ(r.out.rfind(std::string(t.name) + " ", 0), 0u) << r.out;
        EXPECT_EQ(r.out.find('\n'), r.out.size() - 1) << r.out;
    }
}

TEST_F(Tools, ABadOptionIsAUsageErrorOnStderrWithTheReason) {
    for (const ToolCase& t : kTools) {
        for (const char* word : {"--bogus", "--bogus=1", "--help=yes"}) {
            SCOPED_TRACE(std::string(t.name) + " " + word);
            const Result r = Run({t.program, word});
            EXPECT_EQ(r.exit, 2);
            EXPECT_EQ(r.out, "");
            const std::string reason = std::string(word) == "--help=yes"
                                           ? std::string(t.name) + ": --help takes no value"
                                           : std::string(t.name) + ": unknown option " + word;
            EXPECT_EQ(r.err.rfind(reason + "\n", 0), 0u) << r.err;
        }
    }
}

TEST_F(Tools, AMissingFileIsAnErrorOnStderrThatNamesIt) {
    for (const ToolCase& t : kTools) {
        if (t.missingFile.empty()) continue;
        SCOPED_TRACE(t.name);
        std::vector<std::string> args = {t.program};
        args.insert(args.end(), t.missingFile.begin(), t.missingFile.end());
        const Result r = Run(args);
        EXPECT_EQ(r.exit, t.missingFileExit);
        EXPECT_EQ(r.err.rfind(std::string(t.name) + ": ", 0), 0u) << r.err;
        EXPECT_NE(r.err.find(kMissing), std::string::npos) << r.err;
        EXPECT_EQ(r.out.find(kMissing), std::string::npos) << r.out;
    }
}

// A folder where a file belongs: an error that names it, never an empty input
// (a folder opens, and reads as nothing, with some ways of reading).
TEST_F(Tools, AFolderGivenAsAFileIsAnErrorThatNamesIt) {
    const struct {
        const char* name;
        std::vector<std::string> words;  // "@" is the folder
        int exit;
    } cases[] = {
        {"sorn-dump", {SORN_DUMP_PROGRAM, "@"}, 1},
        {"sorn-play", {SORN_PLAY_PROGRAM, "--until", "10", "--app", "name=a,at=0", "--script", "src=a,at=0,file=@"}, 3},
        {"sorn-send", {SORN_SEND_PROGRAM, "@"}, 1},
        {"sorn-register", {SORN_REGISTER_PROGRAM, "@"}, 1},
        {"sorn-host", {SORN_HOST_PROGRAM, "--plugin", SORN_PLUGIN_MODULE, "@"}, 2},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        std::vector<std::string> args = c.words;
        for (std::string& a : args)
            if (const auto at = a.find('@'); at != std::string::npos) a.replace(at, 1, root);
        const Result r = Run(args);
        EXPECT_EQ(r.exit, c.exit) << r.out << r.err;
        EXPECT_EQ(r.err.rfind(std::string(c.name) + ": ", 0), 0u) << r.err;
        EXPECT_NE(r.err.find(root), std::string::npos) << r.err;
        EXPECT_EQ(r.out.find("yields nothing"), std::string::npos) << r.out;
        EXPECT_EQ(r.out.find(" end"), std::string::npos) << r.out;  // sorn-host played nothing
    }
}

const char kGood[] =
    "<sorn><experience><name>e</name><fragment><name>f</name><object><name>o</name><state>on</state>"
    "<location>n</location><start_time>+00:00:00</start_time><duration>1</duration></object></fragment>"
    "</experience></sorn>";

// Scripts the parser drops without a word: the tools must tell.
const struct {
    const char* what;
    const char* text;
} kNothing[] = {
    {"an unclosed tag", "<sorn><experience><name>e</name><fragment"},
    {"random bytes", "\x8f\x01\xfe\x13 qz%%\x7f\x80"},
    {"a misspelt section", "<sorn><experiance><name>e</name></experiance></sorn>"},
    {"no root", "<experience><name>e</name></experience>"},
    {"an empty root", "<sorn></sorn>"},
    {"a section without fragments", "<sorn><experience><name>e</name></experience></sorn>"},
    {"an object without a start", "<sorn><experience><name>e</name><fragment><name>f</name><object><name>o</name>"
                                  "<state>on</state><location>n</location><duration>1</duration></object>"
                                  "</fragment></experience></sorn>"},
};

TEST_F(Tools, DumpOfAScriptThatYieldsNothingExitsThree) {
    for (const auto& c : kNothing) {
        SCOPED_TRACE(c.what);
        const Result r = Run({SORN_DUMP_PROGRAM, File("nothing.sorn", c.text)});
        EXPECT_EQ(r.exit, 3);
        EXPECT_EQ(r.out, "(nothing)\n");
        EXPECT_NE(r.err.find("nothing.sorn yields nothing"), std::string::npos) << r.err;
    }
    const Result good = Run({SORN_DUMP_PROGRAM, File("good.sorn", kGood)});
    EXPECT_EQ(good.exit, 0);
    EXPECT_EQ(good.err, "");
}

TEST_F(Tools, DumpWarningsListWhatTheParserDropsWithLineNumbers) {
    const std::string path = File("warn.sorn", std::string("<sorn>\n<experiance>e</experiance>\n") + (kGood + 6));
    const Result quiet = Run({SORN_DUMP_PROGRAM, path});
    const Result told = Run({SORN_DUMP_PROGRAM, "--warnings", path});
    EXPECT_EQ(quiet.exit, 0);
    EXPECT_EQ(quiet.err, "");
    EXPECT_EQ(told.exit, 0);
    EXPECT_EQ(told.out, quiet.out);  // the records are the same
    EXPECT_EQ(told.err, "sorn-dump: " + path + ":2: <experiance> is no tag of the language; ignored\n"
                        "sorn-dump: " + path + ":2: </experiance> is no tag of the language; ignored\n");
}

TEST_F(Tools, PlayOfAScriptThatInstallsNothingExitsFive) {
    for (const auto& c : kNothing) {
        SCOPED_TRACE(c.what);
        const Result r = Run({SORN_PLAY_PROGRAM, "--until", "20", "--app", "name=a,at=0", "--script",
                              "src=a,at=0,file=" + File("nothing.sorn", c.text)});
        EXPECT_EQ(r.exit, 5);
        EXPECT_NE(r.out.find("# t=0 script: " + root + "/nothing.sorn: "), std::string::npos) << r.out;
    }
    const Result good = Run({SORN_PLAY_PROGRAM, "--until", "20", "--app", "name=a,at=0", "--script",
                             "src=a,at=0,file=" + File("good.sorn", kGood)});
    EXPECT_EQ(good.exit, 0);
    EXPECT_EQ(good.out, "");
}

TEST_F(Tools, SendWarnsOfAScriptThatYieldsNothingBeforeItConnects) {
    // No system runs in the test's namespace: the connection fails after the warning.
    const Result r = Run({SORN_SEND_PROGRAM, "--timeout", "200", File("nothing.sorn", kNothing[2].text)});
    EXPECT_NE(r.err.find("sorn-send: warning: " + root + "/nothing.sorn yields nothing"), std::string::npos) << r.err;
    EXPECT_NE(r.exit, 0);
}

// An application time before the epoch is dropped by the engine without a
// word: sorn-send refuses it before it connects instead of telling OK.
TEST_F(Tools, SendRefusesAnApplicationTimeBeforeItsEpoch) {
    const std::string script = File("good.sorn", kGood);
    const struct {
        std::vector<std::string> words;
        const char* refusal;  // null: accepted (then no system answers)
    } cases[] = {
        {{"--epoch", "1000", "--absolute", "--at", "999", script}, "the script's time 999 (--absolute) is before the epoch 1000"},
        {{"--epoch", "1000", "--absolute", script}, "the script's time 0 (--absolute) is before the epoch 1000"},
        {{"--epoch", "1000", "--set-time", "5"}, "--set-time 5 is before the epoch 1000"},
        {{"--epoch", "1000", "--absolute", "--at", "1000", "--set-time", "1000", script}, nullptr},
        {{"--epoch", "1000", "--at", "5", script}, nullptr},  // relative: from the source's time
    };
    for (const auto& c : cases) {
        std::vector<std::string> args = {SORN_SEND_PROGRAM, "--timeout", "200"};
        args.insert(args.end(), c.words.begin(), c.words.end());
        SCOPED_TRACE(args[4] + " " + args[5] + " " + args[6]);
        const Result r = Run(args);
        if (c.refusal) {
            EXPECT_EQ(r.exit, 2);
            EXPECT_EQ(r.out, "");
            EXPECT_EQ(r.err.rfind(std::string("sorn-send: ") + c.refusal, 0), 0u) << r.err;
        } else {
            EXPECT_EQ(r.exit, 1);
            EXPECT_NE(r.err.find("open engine list failed"), std::string::npos) << r.err;
        }
    }
}

}  // namespace

namespace {

// The README's example with the devices of scripts/run: the fire lights the
// lamp orange with its flicker and starts the crackle on the speaker.
TEST_F(Tools, TheExampleLightsTheLampWithItsColourAndPlaysTheSound) {
    const std::string examples = SORN_EXAMPLES_DIR;
    const Result r = Run({SORN_PLAY_PROGRAM, "--until", "3500", "--decode", "--app", "name=player,at=0", "--device",
                          "name=lamps,at=0", "--script", "src=lamps,at=0,file=" + examples + "/lamps.sorn", "--device",
                          "name=speaker,at=0", "--script", "src=speaker,at=0,file=" + examples + "/speaker.sorn",
                          "--script", "src=player,at=10,file=" + examples + "/example.sorn"});
    EXPECT_EQ(r.exit, 0) << r.out << r.err;
    std::vector<std::string> decoded;
    std::istringstream lines(r.out);
    for (std::string line; std::getline(lines, line);)
        if (line.rfind("# ", 0) == 0) decoded.push_back(line);
    const std::vector<std::string> expected = {
        "# off",
        "# target device=\"lamps\" capability=\"lamp\"",
        "# off",
        "# target device=\"speaker\" capability=\"speaker\"",
        "# on",
        "# target device=\"lamps\" capability=\"lamp\"",
        "# timing object=2 elapsed=0",
        "# asset object=2 age=0 values=[\"orange\"]",
        "# effect id=1 name=\"flicker\" params=[\"rate=4 Hz, depth=30%\"]",
        "# on",
        "# target device=\"speaker\" capability=\"speaker\"",
        "# timing object=2 elapsed=0",
        "# asset object=2 age=0 values=[\"Sounds/Fire Crackle (loop).wav\"]",
    };
    EXPECT_EQ(decoded, expected) << r.out;
}

}  // namespace
