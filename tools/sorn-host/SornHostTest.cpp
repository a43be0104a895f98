// The plug-in in a host process: sorn-host with the plug-in and the
// recording bridge registered in a private store.
#include "comruntime/ComRuntime.h"

#include <gtest/gtest.h>

#include <dlfcn.h>
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

// Start() copies these entries into the environment of each host, which is how the store path set
// in SetUp reaches it.
extern char** environ;

namespace {

// A file that cannot be opened gives an empty string and no failure. The test without a bridge
// relies on this, since its log need not exist.
std::string ReadFile(const std::string& path) {
    std::ifstream in(path);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
}

// A newline at the end of the text adds no empty element, so the last element is the last line
// written, which the tests that index from the end count on.
std::vector<std::string> Lines(const std::string& text) {
    std::vector<std::string> out;
    std::istringstream in(text);
    std::string line;
    while (std::getline(in, line)) out.push_back(line);
    return out;
}

// Each test gets a directory of its own that holds the registration store, the scenarios, the
// host's output and the bridge's log. SetUp registers the recording bridge there, Start() spawns a
// host and Wait() collects its exit status. Run() does both, and then Output() and Record() read
// what the host and the bridge left behind.
class SornHost : public ::testing::Test {
protected:
    void SetUp() override {
        // mkdtemp writes the final name over the X characters, so this has to be a writable array
        // and not a pointer to a literal.
        char tmpl[] = "/tmp/sorn-hosttest-XXXXXX";
        ASSERT_NE(mkdtemp(tmpl), nullptr);
        dir_ = tmpl;
        // Set before the bridge registers itself below, so that the registration goes to the
        // private store and the one of the machine stays untouched.
        setenv(Com::kStorePathSetting, (dir_ + "/store").c_str(), 1);
        void* bridge = dlopen(SORN_RECORDING_BRIDGE, RTLD_NOW | RTLD_LOCAL);
        ASSERT_NE(bridge, nullptr) << dlerror();
        auto reg = reinterpret_cast<Com::HRESULT (*)()>(dlsym(bridge, "DllRegisterServer"));
        ASSERT_NE(reg, nullptr);
        ASSERT_EQ(reg(), Com::S_OK);
        // The test process needs the bridge for the registration alone. The hosts are separate
        // processes.
        dlclose(bridge);
    }
    void TearDown() override {
        unsetenv(Com::kStorePathSetting);
        std::filesystem::remove_all(dir_);
    }

    std::string Write(const std::string& name, const std::string& text) {
        const std::string path = dir_ + "/" + name;
        // The temporary stream is destroyed at the end of this statement, which flushes and closes
        // the file before a host can open it.
        std::ofstream(path) << text;
        return path;
    }

    // Starts sorn-host on a scenario; its output goes to OUT.out.
    pid_t Start(const std::string& scenario, const std::string& name, std::vector<std::string> env,
                std::vector<std::string> extra = {}) {
        // The scenario goes last, after the extra options, and is written to disk while the
        // arguments are put together.
        std::vector<std::string> args = {SORN_HOST, "--plugin", SORN_PLUGIN};
        args.insert(args.end(), extra.begin(), extra.end());
        args.push_back(Write(name + ".scenario", scenario));
        // The link's worker, a thread started by a library the host loaded,
        // is alive at exit; LeakSanitizer misreads such a thread's dynamic
        // TLS and stops with a fatal error, so it leaves TLS out.
        env.emplace_back("LSAN_OPTIONS=use_tls=0");
        // The inherited entries follow those of the test. Where a name occurs twice, getenv finds
        // the first, so a value passed in env wins over the one in this process.
        for (char** e = environ; *e; ++e) env.emplace_back(*e);
        // argv and envp point into the strings of args and env, so neither vector may grow once
        // its pointers are taken.
        std::vector<char*> argv, envp;
        for (auto& a : args) argv.push_back(a.data());
        argv.push_back(nullptr);
        for (auto& e : env) envp.push_back(e.data());
        envp.push_back(nullptr);
        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        const std::string out = dir_ + "/" + name + ".out";
        // Only standard output is redirected. The host's messages on stderr still show up in the
        // test's own output.
        posix_spawn_file_actions_addopen(&actions, 1, out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
        pid_t pid = -1;
        // EXPECT and not ASSERT, because ASSERT returns without a value and so works only in
        // functions returning void.
        EXPECT_EQ(posix_spawn(&pid, SORN_HOST, &actions, nullptr, argv.data(), envp.data()), 0);
        posix_spawn_file_actions_destroy(&actions);
        return pid;
    }
    static int Wait(pid_t pid) {
        int status = 0;
        EXPECT_EQ(waitpid(pid, &status, 0), pid);
        // A host ended by a signal is reported as the shell does it: SIGKILL, number 9, gives 137,
        // which cannot be mistaken for the host's own statuses 0, 1 and 2.
        return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
    }
    // Runs a scenario to its end: the host's output and the bridge's record.
    int Run(const std::string& scenario, std::vector<std::string> extraEnv = {}) {
        extraEnv.push_back("SORN_RECORDING_BRIDGE_LOG=" + dir_ + "/bridge.log");
        // The name "host" has to match the host.out that Output() reads, as the log path above has
        // to match Record().
        return Wait(Start(scenario, "host", extraEnv));
    }
    std::vector<std::string> Output() const { return Lines(ReadFile(dir_ + "/host.out")); }
    std::vector<std::string> Record() const { return Lines(ReadFile(dir_ + "/bridge.log")); }

    std::string dir_;
};

std::size_t CountPrefix(const std::vector<std::string>& lines, const std::string& text) {
    std::size_t n = 0;
    // The text may stand anywhere in the line, since record lines begin with their time ("t=200
    // call release core"). A line counts once however often it holds the text.
    for (const auto& l : lines) n += l.find(text) != std::string::npos;
    return n;
}

// Goes through the three answers of a mode change: 0 for a new mode, 2 for the current one and 1
// for an unknown one, which leaves mode and children as they were. The load at 40 has to bring
// Light back over Script, and the failed load at 50 must leave it in place.
TEST_F(SornHost, PrintsTheTypeAndPlaysModesChildrenSaveAndLoad) {
    const std::string file = dir_ + "/channel.orb";
    ASSERT_EQ(Run("0 new a\n"
                  "0 mode a Light\n"
                  "10 mode a Light\n"
                  "10 mode a Nothing\n"
                  "20 save a " + file + "\n"
                  "30 mode a Script\n"
                  "40 load a " + file + "\n"
                  "50 load a " + dir_ + "/missing.orb\n"
                  "60 delete a\n"),
              0);
    const std::vector<std::string> expected = {
        "type name=Sorn guid={4F140B56-1A7E-4309-8BC5-B18C9C1B927E} base={BE69CCC4-CFC1-4362-AC81-767D199BBFC3} "
        "word120=1 word128=0",
        "t=0 new a",
        "t=0 mode a Light result=0 name=SORN_Light children=Color:vector,Intensity:float,FadeTime:float,"
        "Direction Angle:float,Spread Angle1:float,Spread Angle2:float",
        "t=10 mode a Light result=2 name=SORN_Light children=Color:vector,Intensity:float,FadeTime:float,"
        "Direction Angle:float,Spread Angle1:float,Spread Angle2:float",
        "t=10 mode a Nothing result=1 name=SORN_Light children=Color:vector,Intensity:float,FadeTime:float,"
        "Direction Angle:float,Spread Angle1:float,Spread Angle2:float",
        "t=20 save a ok",
        "t=30 mode a Script result=0 name=SORN_Script children=Script:text",
        "t=40 load a ok mode=Light children=Color:vector,Intensity:float,FadeTime:float,Direction Angle:float,"
        "Spread Angle1:float,Spread Angle2:float",
        "t=50 load a failed mode=Light children=Color:vector,Intensity:float,FadeTime:float,Direction Angle:float,"
        "Spread Angle1:float,Spread Angle2:float",
        "t=60 delete a",
        "t=60 end",
    };
    // The whole output is compared, so an extra line, a missing one or a changed order fails the
    // test too.
    EXPECT_EQ(Output(), expected);
}

// Channels a and b overlap until 100, and b alone keeps the library until 200. Channel c comes
// after that, so a count of one for the entry, list and connect calls shows that c opened nothing
// again.
TEST_F(SornHost, ChannelsShareOneLibraryAndANewOneAfterTheLastStaysInert) {
    ASSERT_EQ(Run("0 new a\n0 mode a Update\n0 new b\n0 mode b Rumble\n"
                  "100 delete a\n200 delete b\n300 new c\n300 mode c Update\n500 delete c\n"),
              0);
    const auto record = Record();
    EXPECT_EQ(CountPrefix(record, "call entry"), 1u);
    EXPECT_EQ(CountPrefix(record, "call open-list Quayside_Tour"), 1u);
    EXPECT_EQ(CountPrefix(record, "call connect 0 0"), 1u);
    // Ten location objects at the start and their retracts at the end, then
    // the client, list and core; nothing after the last channel went.
    EXPECT_EQ(CountPrefix(record, "_Obj<location>"), 10u);
    EXPECT_EQ(CountPrefix(record, "<retract><experience>Quayside_Tour_RT_E<fragment>"), 20u);
    // Has to stop the test here, because with fewer than three lines the unsigned subtraction
    // below would wrap round.
    ASSERT_GE(record.size(), 3u);
    // The release order is client, list, core, all within the tick that deletes b. As these are
    // the last lines of the record, they also show that c left no trace at 300 or 500.
    EXPECT_EQ(record[record.size() - 3], "t=200 call release client 1");
    EXPECT_EQ(record[record.size() - 2], "t=200 call release list");
    EXPECT_EQ(record[record.size() - 1], "t=200 call release core");
    for (const auto& line : record) EXPECT_EQ(line.find("abs=1"), std::string::npos) << line;
}

TEST_F(SornHost, AFailedFlushIsSentAgainAtTheNextSample) {
    // Sends 1 to 10 are the location objects; 11 is the first flush.
    ASSERT_EQ(Run("0 new u\n0 mode u Update\n400 delete u\n", {"SORN_RECORDING_BRIDGE_FAIL=11"}), 0);
    std::vector<std::string> flushes;
    // Keeps only the time at the front of each matching line, so that the comparison below is
    // about when flushes were sent and not about their full text.
    for (const auto& line : Record()) {
        if (line.find("time=0 <sorn><version>1.0.0</version><media>Quayside_Tour_RT_M<fragment>") != std::string::npos)
            flushes.push_back(line.substr(0, line.find(' ')));
    }
    // Failed at 0, nothing while no sample was due, sent again at the first
    // sample (the first tick count more than 200 ms on).
    EXPECT_EQ(flushes, (std::vector<std::string>{"t=0", "t=210"}));
}

// With a tick of 30 the host reaches 990 exactly (33 ticks) and 1500 too (50 ticks), so the
// scenario lines run at their own time and not at a later tick. No line deletes u, so the channel
// lasts until the host ends.
TEST_F(SornHost, TheFirstUpdateSamplesEveryKindAtTheHostsTickCount) {
    // The library is made at tick count 990: its first flush already holds
    // what the rumbler sampled, not its construction template.
    ASSERT_EQ(Wait(Start("990 new u\n990 mode u Update\n", "host", {"SORN_RECORDING_BRIDGE_LOG=" + dir_ + "/bridge.log"},
                         {"--tick", "30", "--until", "1500"})),
              0);
    std::vector<std::string> flushes;
    for (const auto& line : Record())
        if (line.find("<media>Quayside_Tour_RT_M<fragment>") != std::string::npos) flushes.push_back(line);
    ASSERT_FALSE(flushes.empty());
    EXPECT_EQ(flushes[0].substr(0, flushes[0].find(' ')), "t=990");
    EXPECT_NE(flushes[0].find("000 00.47 1</value>"), std::string::npos) << flushes[0];
    EXPECT_EQ(flushes[0].find("100 01.00 1"), std::string::npos) << flushes[0];
}

// The holder gets no log path from the test, so the calls counted at the end are those of the
// second host. The names "holder" and "host" also keep the scenario and output files of the two
// apart.
TEST_F(SornHost, ALinkHolderThatIsKilledDoesNotHoldUpTheNext) {
    const std::string marker = dir_ + "/held";
    const pid_t holder = Start("0 new a\n0 mode a Update\n", "holder", {"SORN_RECORDING_BRIDGE_HOLD=" + marker});
    // The first host is inside the link's lock once the bridge is entered.
    for (int i = 0; i < 5000 && !std::filesystem::exists(marker); ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
    // The loop above gives up after 5000 waits of 2 ms, about ten seconds, so a holder that never
    // enters the bridge fails here and does not hang the test.
    ASSERT_TRUE(std::filesystem::exists(marker));
    const pid_t second =
        Start("0 new a\n0 mode a Update\n20 delete a\n", "host", {"SORN_RECORDING_BRIDGE_LOG=" + dir_ + "/bridge.log"});
    // The second host is started before the kill, so it may already be waiting for the lock when
    // its holder dies. It must still run to its end with status 0.
    kill(holder, SIGKILL);
    EXPECT_EQ(Wait(holder), 128 + SIGKILL);
    EXPECT_EQ(Wait(second), 0);
    EXPECT_EQ(CountPrefix(Record(), "call entry"), 1u);
    EXPECT_EQ(CountPrefix(Record(), "call release core"), 1u);
}

TEST_F(SornHost, WithoutARegisteredBridgeTheChannelsStayInert) {
    // Changes the setting in this process as well as in the host's environment passed below.
    // TearDown unsets it.
    setenv(Com::kStorePathSetting, (dir_ + "/empty-store").c_str(), 1);
    ASSERT_EQ(Run("0 new u\n0 mode u Update\n50 delete u\n",
                  {std::string(Com::kStorePathSetting) + "=" + dir_ + "/empty-store"}),
              0);
    EXPECT_TRUE(Record().empty());
    // A missing bridge is no error for the host: it plays the scenario to the last line and exits
    // with 0.
    EXPECT_EQ(Output().back(), "t=50 end");
}

}  // namespace
