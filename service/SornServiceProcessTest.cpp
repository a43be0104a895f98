// The system service as a real process in an IPC namespace of its own: the
// router runs, an application's engine request starts the engine service on
// demand, the engine's announcement starts the device driver from the
// configuration, SIGKILL of the engine is seen and a later request starts it
// again, and SIGTERM to the service stops everything it started and leaves
// nothing in shared memory. Engine, driver and application are the router
// test's helper program in its client roles.
#include "ipcserver/internal/NamespaceCleanup.h"
#include "service/internal/ProcessTestSupport.h"

#include <gtest/gtest.h>

#include <dirent.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <grp.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#ifndef SORN_SERVICE_PROGRAM
#error "SORN_SERVICE_PROGRAM must name the service program"
#endif
#ifndef SORN_CLIENT_HELPER
#error "SORN_CLIENT_HELPER must name the router test's helper program"
#endif

namespace {

using service_test::Eventually;
using service_test::Process;

// Runs the built service program as a child process and judges it from outside, by its exit code
// and by what it leaves in files. SetUp gives a test a temporary folder with a configuration and
// two descriptors, and Env points the service's status, event log and run folder into it. The
// readers below (LastStatus, Events, Stderr, PidOf) open those files afresh at each call, so a
// test can poll them with Eventually while the service writes. The namespace name comes from the
// test program's pid, so tests run by one process share it and each has to find it empty.
class SornServiceProcess : public ::testing::Test {
protected:
    void SetUp() override {
        // A writable array, since mkdtemp replaces the six X's in place.
        char t[] = "/tmp/sorn-svcproc-XXXXXX";
        root = mkdtemp(t);
        ns = "sorn-svc-" + std::to_string(getpid());
        mkdir((root + "/services").c_str(), 0755);
        // The stream is a temporary that closes at the end of the statement, so the file is
        // complete before a service can read it.
        std::ofstream(root + "/Sorn.ini") << "#Version1.0\n\n[Engine]\nsvc1=Sorn Engine\n\n[DeviceDriver]\nsvc1=Test Driver\n";
        Describe("Sorn Engine", {"client", "1", "ready", "answer"});
        Describe("Test Driver", {"client", "2"});
    }
    // Also runs after a failed assertion, when the service may not have cleaned up; leftover
    // objects would otherwise spoil the next test's SharedObjects count, as it uses the same
    // namespace.
    void TearDown() override {
        ipcserver_internal::RemoveNamespaceObjects(ns);
        std::system(("rm -rf '" + root + "'").c_str());
    }
    // Writes a descriptor that runs the helper program, with one arg line per argument in the
    // order given. An existing descriptor of that name is replaced. The name is used unchanged as
    // the file name, spaces included, and has to match the svc entry in Sorn.ini.
    void Describe(const std::string& name, const std::vector<std::string>& args) {
        std::ofstream f(root + "/services/" + name + ".service");
        f << "exec=" << SORN_CLIENT_HELPER << "\n";
        for (const std::string& a : args) f << "arg=" << a << "\n";
    }
    // SORN_SERVICE_DIR is left out, so the descriptors are found in "services" under the
    // configuration folder, where Describe puts them. Neither the run folder nor the COM store
    // exists at this point: tests check whether the service made the first, and the missing second
    // causes a warning that one test expects.
    std::vector<std::string> Env() {
        return {"SORN_IPC_NAMESPACE=" + ns, "SORN_CONFIG_DIR=" + root, "SORN_RUN_DIR=" + root + "/run",
                "SORN_SERVICE_STATUS_FILE=" + root + "/status", "SORN_EVENT_LOG_FILE=" + root + "/events",
                "SORN_COM_STORE=" + root + "/no-store"};
    }
    // The service, with arguments and settings (NAME=value, replacing ours).
    std::unique_ptr<Process> Service(std::vector<std::string> extra = {}, std::vector<std::string> env = {}) {
        std::vector<std::string> args{SORN_SERVICE_PROGRAM};
        args.insert(args.end(), extra.begin(), extra.end());
        std::vector<std::string> all = Env();
        // Ours go first and the caller's after them, so that the later entry for a repeated name
        // is the caller's.
        all.insert(all.end(), env.begin(), env.end());
        return std::make_unique<Process>(args, all, root + "/stderr");
    }
    // A file that does not exist reads as an empty string, which lets tests poll before the
    // service has written anything, but also means that "" does not tell a missing file from an
    // empty one.
    static std::string Text(const std::string& path) {
        std::ifstream f(path);
        return std::string((std::istreambuf_iterator<char>(f)), std::istreambuf_iterator<char>());
    }
    std::string Events() { return Text(root + "/events"); }
    std::string Stderr() { return Text(root + "/stderr"); }
    // Searches the whole log from its start, so a line from an earlier run in the same test also
    // counts; a test that loops over cases has to delete the file between them.
    bool Logged(const std::string& text) { return Events().find(text) != std::string::npos; }
    // A prefix test on the newest status line: rfind with position 0 can match at the start alone.
    // The space after the 4 keeps a longer number such as 40 from matching. With no status file
    // yet the line is "" and the answer is false.
    bool Running() { return LastStatus().rfind("state=4 ", 0) == 0; }
    // Whether a process that is not our child has ended.
    static bool Ends(pid_t pid) {
        // waitpid works for our own children alone, so this waits on a pidfd, which becomes
        // readable when the process ends. ESRCH means that it was gone before we looked, which
        // counts as ended; another error, or a poll that times out and returns 0, counts as not
        // ended.
        int fd = static_cast<int>(syscall(SYS_pidfd_open, pid, 0));
        if (fd < 0) return errno == ESRCH;
        pollfd p{fd, POLLIN, 0};
        bool ended = poll(&p, 1, service_test::kPatienceMs) == 1;
        close(fd);
        return ended;
    }
    // Gets the same environment as the service and so meets it in the same namespace. The space
    // number travels as decimal text and comes back as the last word of the helper's "got" line.
    std::unique_ptr<Process> Application(int space) {
        return std::make_unique<Process>(
            std::vector<std::string>{SORN_CLIENT_HELPER, "client", "3", "request", std::to_string(space)}, Env());
    }
    // The status file holds one line per report, so the last one is the current state; "" when
    // there is no file or no line.
    std::string LastStatus() {
        std::ifstream f(root + "/status");
        std::string line, last;
        while (std::getline(f, line)) last = line;
        return last;
    }
    // Gives 0 when the pid file is missing or holds no number, because the failed read leaves the
    // initial value. Check for more than 1 before passing the result to kill: kill with pid 0
    // would signal the test's own process group. It looks in root/run, whatever SORN_RUN_DIR a
    // test has passed to Service.
    pid_t PidOf(const std::string& name) {
        long pid = 0;
        std::ifstream(root + "/run/" + name + ".pid") >> pid;
        return static_cast<pid_t>(pid);
    }
    int SharedObjects() { return service_test::SharedObjects(ns); }

    std::string root, ns;
};

TEST_F(SornServiceProcess, RunsTheSystemAndStopsEverythingItStarted) {
    auto service = Service();
    // The first copy has to be up before the second starts, or the second could take the locks and
    // become the running one.
    ASSERT_TRUE(Eventually([&] { return LastStatus().rfind("state=4 ", 0) == 0; })) << LastStatus();

    // A second copy refuses to run, whatever its arguments, and whatever
    // its run folder: one system per IPC namespace.
    auto second = Service({"any"});
    EXPECT_EQ(second->WaitLine("Sorn"), "Sorn Service is already running");
    EXPECT_EQ(second->Wait(), 1);
    // With a run folder of its own this copy finds that folder's lock free, so the namespace's
    // lock is what has to stop it.
    auto elsewhere = Service({}, {"SORN_RUN_DIR=" + root + "/run2", "SORN_SERVICE_STATUS_FILE=" + root + "/status2"});
    EXPECT_EQ(elsewhere->WaitLine("Sorn"), "Sorn Service is already running");
    EXPECT_EQ(elsewhere->Wait(), 1);
    // The second copy was given the same status file, so a line written by it would show here as a
    // changed state.
    EXPECT_TRUE(Running()) << LastStatus();

    // The engine is started on demand and answers; its announcement starts
    // the driver.
    auto app = Application(7);
    std::string got = app->WaitLine("got 40001");
    ASSERT_FALSE(got.empty());
    // The last word is the space asked for: Application(7) has to end in " 7".
    EXPECT_EQ(got.substr(got.rfind(' ')), " 7");
    pid_t engine = PidOf("Sorn Engine");
    ASSERT_GT(engine, 1);
    ASSERT_TRUE(Eventually([&] { return PidOf("Test Driver") > 1; }));
    pid_t driver = PidOf("Test Driver");

    // The engine dies; the router sees it (and stops the driver, which only
    // an engine needs) and the next request starts a new engine.
    kill(engine, SIGKILL);
    // Holds both when the pid file is gone (0) and when it names another process, so it does not
    // by itself show that the engine stayed down; the check for a restart line below does that.
    ASSERT_TRUE(Eventually([&] { return PidOf("Sorn Engine") != engine; }));
    // Logged, and not restarted: the engine is started on demand.
    ASSERT_TRUE(Eventually([&] {
        return Logged("Service Sorn Engine (pid " + std::to_string(engine) + ") ended unexpectedly: signal SIGKILL");
    })) << Events();
    EXPECT_FALSE(Logged("Service Sorn Engine: restarting")) << Events();
    ASSERT_TRUE(Eventually([&] { return PidOf("Test Driver") != driver; }));
    // Signal 0 delivers nothing and just tests whether the pid exists. A zombie still counts as
    // existing, so a failure here means that the driver has ended and has been reaped too.
    EXPECT_NE(kill(driver, 0), 0);
    auto app2 = Application(7);
    ASSERT_FALSE(app2->WaitLine("got 40001").empty());
    ASSERT_TRUE(Eventually([&] { return PidOf("Test Driver") > 1; }));
    driver = PidOf("Test Driver");
    pid_t engine2 = PidOf("Sorn Engine");
    ASSERT_GT(engine2, 1);
    EXPECT_NE(engine2, engine);
    app.reset();
    app2.reset();

    service->Kill(SIGTERM);
    EXPECT_EQ(service->Wait(), 0);
    // rfind gives 0 when the line starts with "state=1 ", so this is a prefix check; the rest of
    // the line is left open.
    EXPECT_EQ(LastStatus().rfind("state=1 ", 0), 0u) << LastStatus();
    EXPECT_NE(kill(engine2, 0), 0);  // reaped by the service
    EXPECT_NE(kill(driver, 0), 0);
    EXPECT_EQ(PidOf("Sorn Engine"), 0);
    EXPECT_EQ(PidOf("Test Driver"), 0);
    EXPECT_EQ(SharedObjects(), 0);
}

TEST_F(SornServiceProcess, WithoutConfigurationItFailsVisibly) {
    // Removing the file is not enough, since the service then writes a default configuration and
    // runs. A folder of that name makes the read itself fail.
    unlink((root + "/Sorn.ini").c_str());
    mkdir((root + "/Sorn.ini").c_str(), 0755);  // a folder where the file belongs cannot be read
    auto service = Service();
    EXPECT_EQ(service->Wait(), 1);
    // Win32 code 1066 says that the service reports an error code of its own, which stands in
    // "specific": here 1, kNoConfiguration.
    EXPECT_EQ(LastStatus(), "state=1 accepted=0 win32=1066 specific=1 check=0 wait=0 (stopped; failed with service error 1)");
    EXPECT_TRUE(Logged("error 0xC0020030 Sorn Service: The configuration cannot be read: " + root + "/Sorn.ini: ")) << Events();
}

TEST_F(SornServiceProcess, RefusesAFolderSettingThatIsNotAnAbsolutePathByName) {
    struct Case {
        const char* setting;
        const char* value;
    } cases[] = {
        {"SORN_CONFIG_DIR", "etc"},
        {"SORN_SERVICE_DIR", "services"},
        {"SORN_RUN_DIR", "./run"},
        {"SORN_COM_STORE", "store"},
    };
    for (const Case& c : cases) {
        std::vector<std::string> env = Env();
        env.push_back(std::string(c.setting) + "=" + c.value);
        // Built directly and not through Service(), which would send stderr to a file; here the
        // refusal is read with WaitLine.
        Process service({SORN_SERVICE_PROGRAM}, env, true);
        const std::string expected =
            std::string("Sorn_Service: ") + c.setting + " must be an absolute path, not \"" + c.value + "\"";
        EXPECT_EQ(service.WaitLine(c.setting), expected);
        EXPECT_EQ(service.Wait(), 1) << c.setting;
        EXPECT_EQ(LastStatus(), "") << c.setting;  // never started
    }
    struct stat st{};
    // In three of the four cases SORN_RUN_DIR itself was valid, so this shows that the settings
    // are checked before the run folder is made.
    EXPECT_NE(stat((root + "/run").c_str(), &st), 0);  // nothing was made
}

TEST_F(SornServiceProcess, WithAnArgumentItEndsAtOnceAndMakesNothing) {
    auto service = Service({"install"});
    // Exit code 0 holds while no other copy runs. With one running, an argument does not help: the
    // first test passes "any" and gets 1, so the check for another copy comes first.
    EXPECT_EQ(service->Wait(), 0);
    EXPECT_EQ(LastStatus(), "");
    EXPECT_NE(access((root + "/run").c_str(), F_OK), 0) << "the run folder was made";
    EXPECT_EQ(SharedObjects(), 0);
}

// The router cannot serve without its group: never "running", a stop with
// an error code, a non-zero exit and the cause in the log.
TEST_F(SornServiceProcess, AMissingIPCGroupIsAFailedStartThatNamesIt) {
    std::string socketPath = root + "/notify";
    // The test plays the service manager: it binds the datagram socket that NOTIFY_SOCKET names
    // before the service starts, so that no message is lost.
    int fd = socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    ASSERT_GE(fd, 0);
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    std::snprintf(addr.sun_path, sizeof addr.sun_path, "%s", socketPath.c_str());
    ASSERT_EQ(bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
    auto service = Service({}, {"SORN_IPC_GROUP=sorn-no-such-group", "NOTIFY_SOCKET=" + socketPath});
    EXPECT_EQ(service->Wait(), 1);
    // Specific code 2 is kRouterSettings: the settings were refused before the router was tried,
    // unlike 3, kRouterNotServing.
    EXPECT_EQ(LastStatus(), "state=1 accepted=0 win32=1066 specific=2 check=0 wait=0 (stopped; failed with service error 2)");
    EXPECT_TRUE(Logged("error 0xC0020030 Sorn Service: Sorn Service cannot run the router: SORN_IPC_GROUP names no "
                       "group \"sorn-no-such-group\""))
        << Events();
    EXPECT_FALSE(Logged("Sorn Service is running.")) << Events();
    std::vector<std::string> datagrams;
    char buf[256];
    // The service has exited, but its datagrams are still queued in our socket. MSG_DONTWAIT ends
    // the loop when the queue is empty instead of blocking. Each recv takes one whole datagram, so
    // the counts below compare complete messages.
    for (ssize_t n; (n = recv(fd, buf, sizeof buf, MSG_DONTWAIT)) > 0;) datagrams.emplace_back(buf, static_cast<size_t>(n));
    close(fd);
    EXPECT_EQ(std::count(datagrams.begin(), datagrams.end(), "READY=1"), 0);
    EXPECT_EQ(std::count(datagrams.begin(), datagrams.end(), "STATUS=stopped; failed with service error 2"), 1);
    EXPECT_EQ(SharedObjects(), 0);
}

TEST_F(SornServiceProcess, AnAccountOutsideTheIPCGroupIsAFailedStartThatNamesIt) {
    if (geteuid() != 0) GTEST_SKIP() << "needs root to run the service under another account";
    const uid_t nobody = 65534;
    // mkdtemp makes the folder with mode 0700, so without this the other account could not reach
    // the configuration in it.
    chmod(root.c_str(), 0755);
    const std::string own = root + "/own";  // what the service's account may write
    mkdir(own.c_str(), 0755);
    ASSERT_EQ(chown(own.c_str(), nobody, nobody), 0);
    std::vector<std::string> env = Env();
    env.push_back("SORN_IPC_GROUP=0");  // a group the account is not in
    // These three repeat names that Env() has already set. The child calls putenv in list order,
    // so the later value wins.
    env.push_back("SORN_RUN_DIR=" + own + "/run");
    env.push_back("SORN_SERVICE_STATUS_FILE=" + own + "/status");
    env.push_back("SORN_EVENT_LOG_FILE=" + own + "/events");
    // Forks by hand because the account has to change between fork and exec.
    pid_t pid = fork();
    if (pid == 0) {
        // putenv keeps the pointer and does not copy the text, so the loop takes each string by
        // reference; a copy local to the loop would leave dangling entries.
        for (std::string& e : env) putenv(e.data());
        // The groups go first: after setuid the process no longer has the right to change them.
        // Codes 126 and 127 keep a failed preparation or exec apart from the service's own exit
        // code 1.
        if (setgroups(0, nullptr) != 0 || setgid(nobody) != 0 || setuid(nobody) != 0) _exit(126);
        execl(SORN_SERVICE_PROGRAM, SORN_SERVICE_PROGRAM, (char*)nullptr);
        _exit(127);
    }
    int status = 0;
    ASSERT_EQ(waitpid(pid, &status, 0), pid);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 1) << status;
    EXPECT_NE(Text(own + "/status").find("state=1 accepted=0 win32=1066 specific=2 check=0 wait=0 (stopped; failed with "
                                         "service error 2)\n"),
              std::string::npos)
        << Text(own + "/status");
    // Searches the whole file and not just the last line, so a short spell of running before the
    // stop would be caught too.
    EXPECT_EQ(Text(own + "/status").find("state=4"), std::string::npos) << "never running";
    EXPECT_NE(Text(own + "/events").find("Sorn Service cannot run the router: the service's account is not a member of "
                                         "the group SORN_IPC_GROUP names (\"0\")"),
              std::string::npos)
        << Text(own + "/events");
    EXPECT_EQ(SharedObjects(), 0);
}

// "Already running" only for a lock that another process holds; any other
// failure names the path and the reason, on stderr and in the log.
TEST_F(SornServiceProcess, ARunFolderThatCannotBeUsedIsNamedWithTheReason) {
    struct Case {
        std::string run;
        std::function<void(const std::string&)> prepare;
        std::string why;
    };
    // The messages name the folder's owner, which is whoever runs the test, root or not.
    const std::string us = std::to_string(geteuid());
    // The folders get their mode from chmod because mkdir's mode is cut by the umask: with 022, a
    // requested 0775 would become 0755, which is acceptable. Mode 0775 has the group's write bit
    // (020) and 0757 that of others (002), so each case trips one check.
    const Case cases[] = {
        {root + "/run", [](const std::string& p) { mkdir(p.c_str(), 0755); chmod(p.c_str(), 0775); },
         "the run folder " + root + "/run is writable by its group (owner " + us + ", mode 0775)"},
        {root + "/run", [](const std::string& p) { mkdir(p.c_str(), 0755); chmod(p.c_str(), 0757); },
         "the run folder " + root + "/run is writable by others (owner " + us + ", mode 0757)"},
        {root + "/none/run", [](const std::string&) {},
         "the run folder " + root + "/none/run cannot be made: No such file or directory"},
        {root + "/file", [](const std::string& p) { std::ofstream(p) << "x"; },
         "the run folder " + root + "/file is not a folder"},
        {root + "/file", [this](const std::string& p) { mkdir((root + "/real").c_str(), 0755); symlink("real", p.c_str()); },
         "the run folder " + root + "/file is a symbolic link, not a folder"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.why);
        // The same paths serve several cases, so the last obstacle has to go first. The old log
        // goes too, since Logged would find earlier lines in it. For a symbolic link, rm removes
        // the link and not its target.
        std::system(("rm -rf '" + root + "/run' '" + root + "/file' '" + root + "/stderr' '" + root + "/events'").c_str());
        c.prepare(c.run);
        auto service = Service({}, {"SORN_RUN_DIR=" + c.run});
        // Nothing on standard output: that is where a copy that finds another one running says so.
        // The reason here goes to stderr and the log.
        EXPECT_EQ(service->WaitLine("Sorn"), "");
        EXPECT_EQ(service->Wait(), 1);
        EXPECT_EQ(Stderr(), "Sorn Service: " + c.why + "\n");
        EXPECT_TRUE(Logged("error 0xC0020030 Sorn Service: Sorn Service cannot start: " + c.why)) << Events();
        EXPECT_EQ(SharedObjects(), 0);
    }
}

// Whoever could open a lock file could keep every copy from starting with a
// read lock: the files are our account's alone, one left open to all is
// closed, and a read lock is named, not taken for a copy that runs.
TEST_F(SornServiceProcess, TheLockFilesAreOursAloneAndAReadLockIsNotACopy) {
    const std::string run = root + "/run";
    mkdir(run.c_str(), 0755);
    const std::string lock = run + "/Sorn Service.lock";
    int fd = open(lock.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0644);
    ASSERT_GE(fd, 0);
    // Sets the mode again because the umask may have narrowed the one given to open.
    fchmod(fd, 0644);
    // Start and length stay 0, which for fcntl means the whole file. A read lock is enough to keep
    // another process from getting a write lock.
    struct flock shared{};
    shared.l_type = F_RDLCK;
    shared.l_whence = SEEK_SET;
    // The lock belongs to this test process, and children do not inherit fcntl locks, so the
    // service meets it as a stranger's.
    ASSERT_EQ(fcntl(fd, F_SETLK, &shared), 0);
    auto blocked = Service();
    EXPECT_EQ(blocked->WaitLine("Sorn"), "") << "taken for a copy that runs";
    EXPECT_EQ(blocked->Wait(), 1);
    EXPECT_EQ(Stderr(), "Sorn Service: the lock file " + lock +
                            " is read-locked by a process that is not a copy of the service\n");
    // Closing the descriptor drops the lock, so the next start can succeed. The lock file itself
    // is left in place for it.
    close(fd);

    auto service = Service();
    ASSERT_TRUE(Eventually([&] { return Running(); })) << LastStatus();
    for (const std::string& path : {lock, "/dev/shm/" + ns + ".Sorn Service.lock"}) {
        struct stat st{};
        ASSERT_EQ(stat(path.c_str(), &st), 0) << path;
        // The mask drops the file type bits: a regular file's 0100600 becomes 0600.
        EXPECT_EQ(st.st_mode & 07777, 0600u) << path;
    }
    service->Kill(SIGTERM);
    EXPECT_EQ(service->Wait(), 0);
    EXPECT_EQ(SharedObjects(), 0);
}

TEST_F(SornServiceProcess, FaultsAreLoggedWithNamesAndReasonsAndAFailedDriverIsRestarted) {
    // Three drivers in a row: one without a descriptor, one whose program does not exist and one
    // that works. The first two must not keep the third from starting.
    std::ofstream(root + "/Sorn.ini") << "[Engine]\nsvc1=Sorn Engine\n[DeviceDriver]\nsvc1=Missing Driver\n"
                                         "svc2=Broken Driver\nsvc3=Test Driver\n";
    // Written by hand because Describe names the helper program in each descriptor it writes.
    std::ofstream(root + "/services/Broken Driver.service") << "exec=" << root << "/no-such-program\n";
    auto service = Service();
    ASSERT_TRUE(Eventually([&] { return Running(); })) << LastStatus();
    EXPECT_TRUE(Logged("warning 0x80020060 Sorn Service: The COM bridge is not registered in the store " + root +
                       "/no-store"))
        << Events();
    auto app = Application(7);
    ASSERT_FALSE(app->WaitLine("got 40001").empty());
    ASSERT_TRUE(Eventually([&] { return PidOf("Test Driver") > 1; }));
    // Checked without polling: Missing Driver stands before Test Driver in the configuration, and
    // Test Driver already has its pid.
    EXPECT_TRUE(Logged("warning 0x80020060 Sorn Service: Service Missing Driver is not installed: no descriptor " + root +
                       "/services/Missing Driver.service"))
        << Events();
    EXPECT_TRUE(Eventually([&] {
        return Logged("error 0xC0020030 Sorn Service: Service Broken Driver not started: the program " + root +
                      "/no-such-program cannot be run: No such file or directory");
    })) << Events();

    // A driver killed while the engine runs is logged and started again.
    pid_t driver = PidOf("Test Driver");
    // The engine still runs, so the driver is still needed and is restarted. In the first test the
    // engine's death ended the need for it.
    kill(driver, SIGKILL);
    const std::string who = "Service Test Driver (pid " + std::to_string(driver) + ")";
    EXPECT_TRUE(Eventually([&] { return Logged("warning 0x80020060 Sorn Service: " + who + " ended unexpectedly: signal SIGKILL"); }))
        << Events();
    EXPECT_TRUE(Logged("Service Test Driver: restarting in 500 ms (failure 1 of 5)")) << Events();
    // Both conditions are needed: during the 500 ms before the restart the pid file may be
    // missing, and the 0 read then also differs from the old pid.
    ASSERT_TRUE(Eventually([&] { return PidOf("Test Driver") > 1 && PidOf("Test Driver") != driver; }));
    EXPECT_TRUE(Eventually([&] {
        return Logged("Service Test Driver restarted (pid " + std::to_string(PidOf("Test Driver")) + ")");
    })) << Events();
    app.reset();
    service->Kill(SIGTERM);
    EXPECT_EQ(service->Wait(), 0);
    EXPECT_EQ(SharedObjects(), 0);
}

TEST_F(SornServiceProcess, TheDefaultConfigurationWrittenIsSaidWithItsPlace) {
    // A missing file is not a failed start, unlike one that cannot be read: the service runs and
    // leaves a warning.
    unlink((root + "/Sorn.ini").c_str());
    auto service = Service();
    ASSERT_TRUE(Eventually([&] { return Running(); })) << LastStatus();
    EXPECT_TRUE(Logged("warning 0x80020060 Sorn Service: No configuration was found; the default one was written to " +
                       root + "/Sorn.ini"))
        << Events();
    service->Kill(SIGTERM);
    EXPECT_EQ(service->Wait(), 0);
}

TEST_F(SornServiceProcess, WhatTheServiceStartedEndsWhenItIsKilled) {
    auto service = Service();
    ASSERT_TRUE(Eventually([&] { return Running(); })) << LastStatus();
    auto app = Application(7);
    ASSERT_FALSE(app->WaitLine("got 40001").empty());
    ASSERT_TRUE(Eventually([&] { return PidOf("Test Driver") > 1; }));
    pid_t engine = PidOf("Sorn Engine");
    pid_t driver = PidOf("Test Driver");
    ASSERT_GT(engine, 1);
    app.reset();
    // SIGKILL cannot be caught, so the service gets no chance to stop its children itself; they
    // have to end without its help.
    service->Kill(SIGKILL);
    service->Wait();
    // Engine and driver are the service's children and not ours, so they are waited for with Ends
    // and not with waitpid.
    EXPECT_TRUE(Ends(engine));
    EXPECT_TRUE(Ends(driver));
}

// SIGHUP is a reload: logged, the configuration read again, the service
// goes on (and a later stop leaves nothing behind).
TEST_F(SornServiceProcess, HangUpReReadsTheConfigurationAndGoesOn) {
    auto service = Service();
    ASSERT_TRUE(Eventually([&] { return Running(); })) << LastStatus();
    Describe("Second Engine", {"client", "1", "ready", "answer"});
    // Replaces the whole configuration: another engine and no drivers. Its descriptor was written
    // just before, so both are in place when the signal arrives.
    std::ofstream(root + "/Sorn.ini") << "[Engine]\nsvc1=Second Engine\n[DeviceDriver]\n";
    service->Kill(SIGHUP);
    // The request below has to wait for this line, or it could still be served from the old
    // configuration.
    ASSERT_TRUE(Eventually([&] { return Logged("Sorn Service re-read its configuration"); })) << Events();
    EXPECT_TRUE(Logged("information 0x40020030 Sorn Service: Sorn Service was asked to reload (SIGHUP)")) << Events();
    EXPECT_TRUE(Running()) << LastStatus();
    auto app = Application(7);
    ASSERT_FALSE(app->WaitLine("got 40001").empty());
    EXPECT_GT(PidOf("Second Engine"), 1);
    // No application asked for an engine before the reload, so the old one was not started then; 0
    // here shows that the request used the new configuration.
    EXPECT_EQ(PidOf("Sorn Engine"), 0);
    app.reset();
    service->Kill(SIGTERM);
    EXPECT_EQ(service->Wait(), 0);
    EXPECT_EQ(SharedObjects(), 0);
}

TEST_F(SornServiceProcess, DebugOutputGoesToStderrOnlyWhenAsked) {
    struct Case {
        std::vector<std::string> env;
        std::string expected;  // in stderr; empty: no debug line at all
    };
    const Case cases[] = {
        {{"SORN_DEBUG_OUTPUT=stderr"}, "debug: Opened successfully: " + root + "/Sorn.ini\n"},
        {{}, ""},
        {{"SORN_DEBUG_OUTPUT=off"}, ""},
        {{"SORN_DEBUG_OUTPUT=loud"}, "SORN_DEBUG_OUTPUT=loud is not stderr, syslog or off; the debug output stays off\n"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.expected);
        // Fresh files for each case: old debug lines would break the checks that expect none, and
        // an old status must not be taken for this run's.
        unlink((root + "/stderr").c_str());
        unlink((root + "/status").c_str());
        auto service = Service({}, c.env);
        ASSERT_TRUE(Eventually([&] { return Running(); })) << LastStatus();
        service->Kill(SIGTERM);
        EXPECT_EQ(service->Wait(), 0);
        // Read after the service has exited, so that the lines it writes while stopping are
        // included.
        const std::string said = Stderr();
        // The expected text selects the check. One that starts with "debug:" means that the output
        // is on; other text is a complaint that must come without debug lines, as for "loud"; an
        // empty one means that debug lines must be absent, while other output on stderr is
        // allowed.
        if (c.expected.rfind("debug:", 0) == 0) {
            EXPECT_NE(said.find(c.expected), std::string::npos) << said;
            EXPECT_NE(said.find("debug: Server has terminated\n"), std::string::npos) << "the router's lines too";
        } else if (!c.expected.empty()) {
            EXPECT_NE(said.find(c.expected), std::string::npos) << said;
            EXPECT_EQ(said.find("debug:"), std::string::npos) << said;
        } else {
            EXPECT_EQ(said.find("debug:"), std::string::npos) << said;
        }
    }
}

}  // namespace
