// The communication system between real processes: the test process and
// scripted helper processes (CommSystemTestHelper), each test in its own IPC
// namespace, with every helper reaped and every shared object removed.
#include "platform/ThisCommSystem.h"
#include "platform/Clock.h"
#include "platform/internal/CommFutex.h"
#include "platform/internal/CommLayout.h"
#include "platform/internal/CommSideRules.h"
#include "platform/internal/CommTestHooks.h"

#include <gtest/gtest.h>

#include <dirent.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/mman.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <future>
#include <map>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

using namespace Sorn_Sys::internal;

namespace {

std::uint8_t PatternByte(std::uint64_t i) { return static_cast<std::uint8_t>((i * 7 + 3) % 251); }

// One helper process driven through its stdin/stdout.
class Helper {
public:
    Helper() {
        int in[2], out[2];
        if (pipe2(in, O_CLOEXEC) != 0 || pipe2(out, O_CLOEXEC) != 0) std::abort();
        m_pid = fork();
        if (m_pid == 0) {
            dup2(in[0], 0);
            dup2(out[1], 1);
            execl(SORN_COMM_TEST_HELPER, SORN_COMM_TEST_HELPER, static_cast<char*>(nullptr));
            _exit(127);
        }
        close(in[0]);
        close(out[1]);
        m_to = in[1];
        m_from = out[0];
    }
    ~Helper() {
        if (m_to >= 0) close(m_to);  // end of input: the helper stops cleanly
        if (m_pid > 0) {
            for (int i = 0; i < 1000 && !Reaped(); ++i) usleep(10000);
            if (!Reaped()) Kill();
        }
        if (m_from >= 0) close(m_from);
    }
    Helper(const Helper&) = delete;
    Helper& operator=(const Helper&) = delete;

    void Send(const std::string& line) {
        const std::string text = line + "\n";
        ASSERT_EQ(write(m_to, text.data(), text.size()), static_cast<ssize_t>(text.size()));
    }
    // The next answer line; "timeout" after a generous minute.
    std::string Reply() {
        std::string line;
        for (;;) {
            auto nl = m_buffer.find('\n');
            if (nl != std::string::npos) {
                line = m_buffer.substr(0, nl);
                m_buffer.erase(0, nl + 1);
                return line;
            }
            pollfd p{m_from, POLLIN, 0};
            if (poll(&p, 1, 60000) <= 0) return "timeout";
            char buf[512];
            const ssize_t n = read(m_from, buf, sizeof buf);
            if (n <= 0) return "eof";
            m_buffer.append(buf, static_cast<std::size_t>(n));
        }
    }
    std::string Call(const std::string& line) {
        Send(line);
        return Reply();
    }
    unsigned CallNumber(const std::string& line) { return static_cast<unsigned>(std::stoul(Call(line))); }
    void Kill() {
        if (m_pid <= 0) return;
        kill(m_pid, SIGKILL);
        waitpid(m_pid, nullptr, 0);
        m_pid = -1;
    }
    // Waits for a clean end (after "exit" or end of input).
    int Join() {
        int status = 0;
        waitpid(m_pid, &status, 0);
        m_pid = -1;
        return status;
    }

private:
    bool Reaped() {
        if (m_pid <= 0) return true;
        if (waitpid(m_pid, nullptr, WNOHANG) == m_pid) {
            m_pid = -1;
            return true;
        }
        return false;
    }
    pid_t m_pid = -1;
    int m_to = -1;
    int m_from = -1;
    std::string m_buffer;
};

std::vector<std::string> ShmObjects(const std::string& ns) {
    std::vector<std::string> found;
    if (DIR* d = opendir("/dev/shm")) {
        const std::string prefix = ns + ".";
        while (dirent* e = readdir(d))
            if (std::strncmp(e->d_name, prefix.c_str(), prefix.size()) == 0) found.emplace_back(e->d_name);
        closedir(d);
    }
    return found;
}

std::pair<unsigned, unsigned> TwoNumbers(const std::string& s) {
    std::istringstream in(s);
    unsigned a = 0, b = 0;
    in >> a >> b;
    return {a, b};
}

class CommSystemTest : public ::testing::Test {
protected:
    void SetUp() override {
        static std::atomic<int> counter{0};
        m_ns = "ct" + std::to_string(getpid()) + "_" + std::to_string(counter++);
        setenv("SORN_IPC_NAMESPACE", m_ns.c_str(), 1);
        CommResetProcessForTest();
        prctl(PR_SET_CHILD_SUBREAPER, 1);  // orphans of killed helpers come back to us
    }
    void TearDown() override {
        unsetenv("SORN_IPC_GROUP");
        if (m_comm) m_comm->Release();
        CommResetProcessForTest();
        for (const std::string& n : ShmObjects(m_ns)) shm_unlink(("/" + n).c_str());
        while (waitpid(-1, nullptr, WNOHANG) > 0) {
        }
    }
    void StartServer() {
        m_comm = ThisCommSystem::Create(true);
        ASSERT_NE(m_comm, nullptr);
    }
    void ExpectSlotFree(std::uint16_t slot) {
        ThisCommSystem::StreamInfo info;
        ASSERT_TRUE(m_comm->GetStreamInfo(slot, info));
        EXPECT_EQ(info.ReaderState, 0);
        EXPECT_EQ(info.WriterState, 0);
    }
    // A stream between two modules of this process, accepted; 0 on failure.
    std::uint16_t OpenLocal(std::uint16_t from, std::uint16_t to) {
        const std::uint16_t slot = m_comm->CreateStreamWriter(from, to, 1000);
        if (slot == 0 || m_comm->WaitForNewStream_ID(to, 1000) != slot || !m_comm->CreateStreamReader(to, slot))
            return 0;
        return slot;
    }
    // Starts `h` as a client and gives it a new module.
    std::uint16_t ClientModule(Helper& h) {
        EXPECT_EQ(h.Call("client"), "ok");
        return static_cast<std::uint16_t>(h.CallNumber("module"));
    }
    // A stream from a helper's new module to ours, accepted by us.
    struct Incoming {
        unsigned helperModule = 0;
        unsigned slot = 0;
    };
    Incoming OpenFrom(Helper& h, std::uint16_t ours) {
        Incoming in;
        in.helperModule = h.CallNumber("module");
        in.slot = h.CallNumber("writer " + std::to_string(in.helperModule) + " " + std::to_string(ours) + " 5000");
        EXPECT_NE(in.slot, 0u);
        EXPECT_EQ(m_comm->WaitForNewStream_ID(ours, 5000), in.slot);
        EXPECT_TRUE(m_comm->CreateStreamReader(ours, static_cast<std::uint16_t>(in.slot)));
        return in;
    }

    std::string m_ns;
    ThisCommSystem* m_comm = nullptr;
};

// ---- pure rules ----

TEST(CommSideRulesTest, TransitionTable) {
    using S = CommSide;
    struct Case {
        S side;
        std::uint8_t reader, writer, to;
        bool created;
        bool allowed, close;
        std::uint8_t newReader, newWriter;
    };
    const Case cases[] = {
        {S::Reader, 1, 2, 4, false, true, true, 4, 2},   // refuse an offer, writer still on
        {S::Reader, 1, 4, 4, false, true, true, 0, 0},   // refuse an offer the writer gave up: freed
        {S::Reader, 1, 2, 2, true, true, false, 2, 2},   // accept
        {S::Reader, 1, 3, 2, true, true, false, 2, 3},   // accept a stream already released
        {S::Reader, 1, 2, 2, false, false, false, 1, 2}, // accept without a new event
        {S::Reader, 1, 1, 2, true, false, false, 1, 1},  // writer not yet offering
        {S::Reader, 2, 2, 3, false, true, true, 3, 2},   // release while the writer writes
        {S::Reader, 2, 3, 4, false, true, true, 0, 0},   // cancel after the writer's end: freed
        {S::Reader, 3, 2, 0, false, false, false, 3, 2}, // not freed while the writer is on
        {S::Reader, 4, 4, 0, false, true, false, 0, 0},
        {S::Reader, 2, 2, 2, false, false, false, 2, 2}, // to the current state
        {S::Reader, 2, 2, 1, false, false, false, 2, 2}, // to 1
        {S::Reader, 9, 4, 0, false, true, false, 0, 0},  // unknown counts as cancelled
        {S::Writer, 0, 1, 2, true, true, false, 1, 2},   // offer
        {S::Writer, 1, 1, 2, true, false, false, 1, 1},  // reader side not free
        {S::Writer, 0, 1, 2, false, false, false, 0, 1}, // no new event
        {S::Writer, 0, 1, 4, false, true, true, 0, 0},   // give the slot back
        {S::Writer, 2, 2, 3, false, true, true, 2, 3},   // release: reader drains
        {S::Writer, 3, 2, 3, false, true, true, 0, 0},   // release after the reader's: freed
        {S::Writer, 1, 3, 0, false, false, false, 1, 3}, // reader still offered
        {S::Writer, 0, 0, 4, false, false, false, 0, 0},
        {S::Writer, 2, 2, 5, false, false, false, 2, 2},
    };
    for (const Case& c : cases) {
        SideStates s{c.reader, c.writer};
        const SideTransition t = ApplySideTransition(s, c.side, c.to, c.created);
        SCOPED_TRACE(testing::Message() << (c.side == S::Reader ? "reader " : "writer ") << int(c.reader) << "/"
                                        << int(c.writer) << " -> " << int(c.to));
        EXPECT_EQ(t.allowed, c.allowed);
        EXPECT_EQ(t.closeEvent, c.close);
        EXPECT_EQ(s.reader, c.newReader);
        EXPECT_EQ(s.writer, c.newWriter);
    }
}

TEST(CommSideRulesTest, CombinedStreamState) {
    struct Case {
        std::uint8_t reader, writer, state;
    } const cases[] = {
        {0, 0, 0}, {2, 2, 2}, {1, 2, 2}, {2, 1, 1}, {1, 1, 1}, {3, 2, 3},
        {2, 3, 3}, {4, 2, 4}, {3, 4, 4}, {0, 3, 3}, {9, 2, 4}, {2, 200, 4},
    };
    for (const Case& c : cases)
        EXPECT_EQ(CombinedStreamState(c.reader, c.writer), c.state) << int(c.reader) << "/" << int(c.writer);
}

// A ring's writer tells its reader of new bytes by the ring's index alone and
// sets the event only when the reader has announced that it sleeps. Each
// change here is made once and then waits for its answer, so a wake lost
// between the waiter's last look and its sleep ends the test at the time-out
// instead of being covered by a later change.
TEST(CommEventWordTest, AChangeMadeAsTheWaiterGoesToSleepAlwaysWakesIt) {
    constexpr unsigned kChanges = 3000;
    std::uint32_t word = 0;
    std::atomic<unsigned> changes{0}, answered{0};
    std::atomic<bool> lost{false};
    std::thread waiter([&] {
        SharedEventWord event(word);
        for (unsigned seen = 0; seen < kChanges && !lost;) {
            Sorn_Sys::Deadline deadline(10000);
            // No peer mark: the waiter sleeps at once, which is the path a wake can miss.
            if (!event.Wait(deadline, nullptr, [&] { return changes.load(std::memory_order_relaxed) != seen; })) {
                lost = true;
                break;
            }
            seen = changes.load(std::memory_order_relaxed);
            answered.store(seen, std::memory_order_release);
        }
    });
    SharedEventWord event(word);
    for (unsigned i = 1; i <= kChanges && !lost; ++i) {
        changes.store(i, std::memory_order_relaxed);
        event.SetIfSleeping();
        while (answered.load(std::memory_order_acquire) != i && !lost) std::this_thread::yield();
    }
    waiter.join();
    EXPECT_FALSE(lost) << "a change was not seen within 10 s after " << answered.load() << " changes";
}

// ---- runs, names, access ----

TEST_F(CommSystemTest, ClientWithoutServerFailsAndLeavesNothing) {
    Helper h;
    EXPECT_EQ(h.Call("client"),
              "err MappedMemory::MappedMemory() - Instance did not exist, but I am told not to call constructor.");
    h.Call("exit");
    h.Join();
    EXPECT_TRUE(ShmObjects(m_ns).empty());
}

TEST_F(CommSystemTest, NameTableFormats) {
    StartServer();
    const std::string t = CommNameEntryForTest(kNameStreamTable);
    ASSERT_EQ(t.size(), 7u + 16u + 1u);
    EXPECT_EQ(t.substr(0, 7), "Global\\");
    EXPECT_EQ(t.find_first_not_of("0123456789ABCDEF", 7), 23u);
    const std::string q = t.substr(7, 16);
    EXPECT_EQ(CommNameEntryForTest(kNameTableLock), "Global\\" + q + "L");
    EXPECT_EQ(CommNameEntryForTest(kNameModuleTemplate), "Global\\" + q + "M");
    EXPECT_EQ(CommNameEntryForTest(kNameAsc), "Global\\" + q + "ASC");
    EXPECT_EQ(CommNameEntryForTest(kNameFirstSlotEvent + 2 * 0x2A), "Global\\" + q + "R002A");
    EXPECT_EQ(CommNameEntryForTest(kNameFirstSlotEvent + 2 * 63 + 1), "Global\\" + q + "W003F");
    EXPECT_TRUE(m_comm->IsModuleLive(1));  // the server holds module 1
    EXPECT_EQ(m_comm->GetMaxPacketSize(), 4096u);
}

TEST_F(CommSystemTest, TwoServerRunsUseNewNamesAndRemoveTheOldRun) {
    Helper s1;
    ASSERT_EQ(s1.Call("server"), "ok");
    const std::string run1 = s1.Call("name 0");
    Helper c1;
    ASSERT_EQ(c1.Call("client"), "ok");
    const unsigned m1 = c1.CallNumber("module");
    EXPECT_NE(c1.CallNumber("writer " + std::to_string(m1) + " 1 64"), 0u);
    s1.Kill();

    Helper s2;
    ASSERT_EQ(s2.Call("server"), "ok");
    const std::string run2 = s2.Call("name 0");
    EXPECT_NE(run1, run2);
    for (const std::string& n : ShmObjects(m_ns)) EXPECT_EQ(n.find(run1.substr(7, 16)), std::string::npos) << n;

    // The client of run 1 cannot reach the router of run 2; a new client can.
    EXPECT_EQ(c1.Call("writer " + std::to_string(m1) + " 1 64"), "0");
    Helper c2;
    ASSERT_EQ(c2.Call("client"), "ok");
    EXPECT_EQ(c2.Call("name 0"), run2);
    const unsigned m2 = c2.CallNumber("module");
    EXPECT_NE(c2.CallNumber("writer " + std::to_string(m2) + " 1 64"), 0u);

    // A clean stop removes the run's objects.
    c1.Call("exit");
    c2.Call("exit");
    s2.Call("exit");
    c1.Join();
    c2.Join();
    s2.Join();
    EXPECT_TRUE(ShmObjects(m_ns).empty());
}

TEST_F(CommSystemTest, NamespaceThatCouldBeAPathIsRefused) {
    for (const char* bad : {"a/b", "../x", "sp ace"}) {
        setenv("SORN_IPC_NAMESPACE", bad, 1);
        try {
            ThisCommSystem::Create(true);
            ADD_FAILURE() << bad << " was accepted";
        } catch (const char* text) {
            EXPECT_NE(std::strstr(text, "SORN_IPC_NAMESPACE"), nullptr) << text;
        }
    }
    setenv("SORN_IPC_NAMESPACE", m_ns.c_str(), 1);
}

TEST_F(CommSystemTest, SquattedNameTableIsRefused) {
    const std::string name = "/" + m_ns + ".Sorn_IPC";
    const int fd = shm_open(name.c_str(), O_RDWR | O_CREAT | O_EXCL, 0666);
    ASSERT_GE(fd, 0);
    fchmod(fd, 0666);
    ASSERT_EQ(ftruncate(fd, sizeof(NameTable)), 0);
    close(fd);
    try {
        ThisCommSystem::Create(false);
        ADD_FAILURE() << "a world-writable name table was accepted";
    } catch (const char* text) {
        EXPECT_NE(std::strstr(text, "Refused"), nullptr) << text;
    }
    shm_unlink(name.c_str());
}

TEST_F(CommSystemTest, ObjectsAreOpenOnlyToOwnerAndGroupAndClientsCheckThem) {
    const mode_t oldMask = umask(077);  // the mode must not depend on the creator's umask
    StartServer();
    umask(oldMask);
    const std::vector<std::string> objects = ShmObjects(m_ns);
    EXPECT_EQ(objects.size(), 5u);  // name table, stream table, sync area, lock file, proof socket
    for (const std::string& n : objects) {
        struct stat st {};
        ASSERT_EQ(stat(("/dev/shm/" + n).c_str(), &st), 0) << n;
        // Only the server's account (and root) may prove: the proof socket is
        // closed to the group.
        EXPECT_EQ(st.st_mode & 07777, S_ISSOCK(st.st_mode) ? 0600u : 0660u) << n;
        EXPECT_EQ(st.st_uid, geteuid()) << n;
    }
    // A stream table of the wrong size is refused by a client.
    const std::string table = "/" + m_ns + "." + CommNameEntryForTest(kNameStreamTable).substr(7);
    const int fd = shm_open(table.c_str(), O_RDWR, 0);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(ftruncate(fd, sizeof(StreamTable) - 8), 0);
    close(fd);
    Helper h;
    const std::string answer = h.Call("client");
    EXPECT_NE(answer.find("Refused"), std::string::npos) << answer;
}

// Objects of a server that runs under an account of its own: refused by a
// client, unless SORN_IPC_OWNER names that account (by number or by name).
// An account outside the run's group is told so, rather than that no system
// runs. The test drops a helper to the "nobody" account.
TEST_F(CommSystemTest, AnAccountOutsideTheGroupIsToldThatAccessWasDenied) {
    if (geteuid() != 0) GTEST_SKIP() << "needs root to run a helper as another account";
    unsetenv("SORN_IPC_GROUP");  // the objects' group is the server's own
    StartServer();
    Helper h;
    ASSERT_EQ(h.Call("drop_to 65534 65534"), "ok");
    const std::string answer = h.Call("client");
    EXPECT_NE(answer.find("denied"), std::string::npos) << answer;
    EXPECT_NE(answer.find("SORN_IPC_GROUP"), std::string::npos) << answer;
}

TEST_F(CommSystemTest, ObjectsOfAnotherAccountAreTrustedOnlyWhenTheSettingNamesIt) {
    if (geteuid() != 0) GTEST_SKIP() << "needs root to give the objects to another account";
    StartServer();
    const uid_t service = 54321;  // an account of nobody on the test machine
    for (const std::string& n : ShmObjects(m_ns)) ASSERT_EQ(chown(("/dev/shm/" + n).c_str(), service, -1), 0) << n;
    {
        Helper h;
        EXPECT_NE(h.Call("client").find("Refused"), std::string::npos);
    }
    setenv("SORN_IPC_OWNER", std::to_string(service).c_str(), 1);
    {
        Helper h;
        EXPECT_EQ(h.Call("client"), "ok");
    }
    setenv("SORN_IPC_OWNER", "no-such-account-of-this-system", 1);  // trusts nobody more
    {
        Helper h;
        EXPECT_NE(h.Call("client").find("Refused"), std::string::npos);
    }
    unsetenv("SORN_IPC_OWNER");
}

TEST_F(CommSystemTest, GroupSettingThatNamesNoGroupIsRefused) {
    setenv("SORN_IPC_GROUP", "no-such-group-of-this-system", 1);
    try {
        ThisCommSystem::Create(true);
        ADD_FAILURE() << "an unknown group was accepted";
    } catch (const char* text) {
        EXPECT_NE(std::strstr(text, "SORN_IPC_GROUP"), nullptr) << text;
    }
    // A group given by number is applied.
    setenv("SORN_IPC_GROUP", std::to_string(getegid()).c_str(), 1);
    CommResetProcessForTest();
    StartServer();
    unsetenv("SORN_IPC_GROUP");
    for (const std::string& n : ShmObjects(m_ns)) {
        struct stat st {};
        ASSERT_EQ(stat(("/dev/shm/" + n).c_str(), &st), 0) << n;
        EXPECT_EQ(st.st_gid, getegid()) << n;
    }
}

// ---- modules ----

TEST_F(CommSystemTest, ModuleIdsStartAtTwoAndSkipIdsOthersHold) {
    StartServer();
    Helper h;
    ASSERT_EQ(h.Call("client"), "ok");
    EXPECT_EQ(h.CallNumber("module"), 2u);
    EXPECT_EQ(h.CallNumber("module"), 3u);
    EXPECT_EQ(h.CallNumber("module"), 4u);
    h.Call("release_module 3");
    EXPECT_FALSE(m_comm->IsModuleLive(3));
    EXPECT_TRUE(m_comm->IsModuleLive(4));

    // Start the search over: 2 and 4 are held by the helper, 3 is free again.
    std::atomic_ref<std::uint16_t>(CommStreamTableForTest()->lastModule).store(1);
    EXPECT_EQ(m_comm->CreateModule(), 3);
    EXPECT_EQ(m_comm->CreateModule(), 5);
    EXPECT_EQ(h.Call("live 3"), "1");  // ours, seen from the helper

    // A module lives exactly as long as its process.
    h.Kill();
    EXPECT_FALSE(m_comm->IsModuleLive(2));
    EXPECT_FALSE(m_comm->IsModuleLive(4));
    EXPECT_TRUE(m_comm->IsModuleLive(3));
}

TEST_F(CommSystemTest, ForkedChildDoesNotKeepModulesAlive) {
    StartServer();
    Helper h;
    ASSERT_EQ(h.Call("client"), "ok");
    const unsigned m = h.CallNumber("module");
    const pid_t child = static_cast<pid_t>(h.CallNumber("fork_child"));
    ASSERT_GT(child, 0);
    h.Kill();
    EXPECT_FALSE(m_comm->IsModuleLive(static_cast<std::uint16_t>(m)));
    kill(child, SIGKILL);
    waitpid(child, nullptr, 0);
}

// ---- streams and packets ----

TEST_F(CommSystemTest, TenThousandBytesThrough1024ByteReadsAcrossWraps) {
    StartServer();
    const std::uint16_t ours = m_comm->CreateModule();
    Helper h;
    ASSERT_EQ(h.Call("client"), "ok");
    const Incoming in = OpenFrom(h, ours);
    const auto slot = static_cast<std::uint16_t>(in.slot);
    h.Send("write " + std::to_string(ours) + " " + std::to_string(slot) + " 10000 30000");

    std::vector<std::uint8_t> got;
    while (got.size() < 10000) {
        std::uint8_t buf[1024];
        std::uint32_t len = static_cast<std::uint32_t>(std::min<std::size_t>(sizeof buf, 10000 - got.size()));
        const StatusCode st = m_comm->ReadPacket(ours, slot, buf, len, 30000);
        ASSERT_EQ(st, StatusCode::MoreDataAvailable);
        ASSERT_GT(len, 0u);
        got.insert(got.end(), buf, buf + len);
    }
    EXPECT_EQ(h.Reply(), "0 10000");
    ASSERT_EQ(got.size(), 10000u);
    for (std::size_t i = 0; i < got.size(); ++i) ASSERT_EQ(got[i], PatternByte(i)) << "byte " << i;

    // Bytes are stored scrambled; ring position 0 last held byte 8192.
    const std::uint8_t* ring = CommStreamTableForTest()->ring[slot];
    EXPECT_EQ(ring[0], static_cast<std::uint8_t>((PatternByte(8192) ^ kScrambleXor) + kScrambleAdd));

    h.Call("release_writer " + std::to_string(ours) + " " + std::to_string(slot));
    std::uint8_t buf[16];
    std::uint32_t len = sizeof buf;
    EXPECT_EQ(m_comm->ReadPacket(ours, slot, buf, len, 5000), StatusCode::Ok);
    EXPECT_EQ(len, 0u);
    m_comm->ReleaseStreamReader(ours, slot);
    ExpectSlotFree(slot);
}

// Writer and reader copy at the same time, each in its own pieces: every
// byte arrives unchanged and in order, whatever the sizes of the writes and
// the reads against the ring's 4095 bytes and the 16-byte steps of the
// scramble; the ring holds each byte's scrambled form at its position.
TEST_F(CommSystemTest, ConcurrentWritesAndReadsOfAnySizeDeliverEveryByte) {
    struct Case {
        unsigned total;
        unsigned write;  // bytes per WritePacket of the helper
        unsigned read;   // buffer of each ReadPacket
    };
    const Case cases[] = {
        {1, 1, 1},           {17, 17, 5},          {2049, 2049, 4096},   {4095, 4095, 33},
        {4096, 4096, 4095},  {20011, 20011, 3000}, {65536, 4096, 4096},  {30000, 1000, 2047},
        {12289, 12289, 16},
    };
    StartServer();
    const std::uint16_t ours = m_comm->CreateModule();
    Helper h;
    ASSERT_EQ(h.Call("client"), "ok");
    for (const Case& c : cases) {
        SCOPED_TRACE("total " + std::to_string(c.total) + ", writes of " + std::to_string(c.write) +
                     ", reads of " + std::to_string(c.read));
        const Incoming in = OpenFrom(h, ours);
        const auto slot = static_cast<std::uint16_t>(in.slot);
        const std::string args = std::to_string(ours) + " " + std::to_string(slot);
        for (unsigned sent = 0; sent < c.total; sent += c.write)
            h.Send("write " + args + " " + std::to_string(std::min(c.write, c.total - sent)) + " 30000");
        std::vector<std::uint8_t> got;
        std::vector<std::uint8_t> buf(c.read);
        while (got.size() < c.total) {
            std::uint32_t len = static_cast<std::uint32_t>(std::min<std::size_t>(c.read, c.total - got.size()));
            ASSERT_EQ(m_comm->ReadPacket(ours, slot, buf.data(), len, 30000), StatusCode::MoreDataAvailable);
            ASSERT_GT(len, 0u);
            got.insert(got.end(), buf.begin(), buf.begin() + len);
        }
        for (unsigned sent = 0; sent < c.total; sent += c.write)
            EXPECT_EQ(h.Reply(), "0 " + std::to_string(std::min(c.write, c.total - sent)));
        ASSERT_EQ(got.size(), c.total);
        for (std::size_t i = 0; i < got.size(); ++i) ASSERT_EQ(got[i], PatternByte(i)) << "byte " << i;
        // A new stream writes from position 0: position p last held the
        // latest byte i with i % 4096 == p.
        const std::uint8_t* ring = CommStreamTableForTest()->ring[slot];
        for (std::size_t p = 0; p < std::min<std::size_t>(c.total, kCommRingSize); ++p) {
            const std::size_t i = p + (c.total - 1 - p) / kCommRingSize * kCommRingSize;
            ASSERT_EQ(ring[p], static_cast<std::uint8_t>((PatternByte(i) ^ kScrambleXor) + kScrambleAdd))
                << "ring position " << p;
        }
        h.Call("release_writer " + args);
        std::uint32_t len = 16;
        EXPECT_EQ(m_comm->ReadPacket(ours, slot, buf.data(), len, 5000), StatusCode::Ok);
        m_comm->ReleaseStreamReader(ours, slot);
        ExpectSlotFree(slot);
    }
}

TEST_F(CommSystemTest, ReadsDrainAfterTheWritersRelease) {
    StartServer();
    const std::uint16_t ours = m_comm->CreateModule();
    Helper h;
    ASSERT_EQ(h.Call("client"), "ok");
    const std::string to = std::to_string(ours) + " ";
    std::uint8_t buf[4096];

    // A larger buffer than what is left: 1 with the bytes while the writer is
    // on, 0 once it released and everything is read.
    Incoming a = OpenFrom(h, ours);
    EXPECT_EQ(h.Call("write " + to + std::to_string(a.slot) + " 100 5000"), "0 100");
    // A read whose buffer fills returns at once, not at the writer's next
    // signal or its minute-long time-out.
    std::uint32_t len = 30;
    EXPECT_EQ(m_comm->ReadPacket(ours, a.slot, buf, len, 60000), StatusCode::MoreDataAvailable);
    EXPECT_EQ(len, 30u);
    len = sizeof buf;
    EXPECT_EQ(m_comm->ReadPacket(ours, a.slot, buf, len, 64), StatusCode::MoreDataAvailable);
    EXPECT_EQ(len, 70u);
    h.Call("release_writer " + to + std::to_string(a.slot));
    len = sizeof buf;
    EXPECT_EQ(m_comm->ReadPacket(ours, a.slot, buf, len, 5000), StatusCode::Ok);
    EXPECT_EQ(len, 0u);
    m_comm->ReleaseStreamReader(ours, a.slot);

    // Released with 100 unread bytes: 60 then 40.
    Incoming b = OpenFrom(h, ours);
    EXPECT_EQ(h.Call("write " + to + std::to_string(b.slot) + " 100 5000"), "0 100");
    h.Call("release_writer " + to + std::to_string(b.slot));
    len = 60;
    EXPECT_EQ(m_comm->ReadPacket(ours, b.slot, buf, len, 5000), StatusCode::MoreDataAvailable);
    EXPECT_EQ(len, 60u);
    len = sizeof buf;
    EXPECT_EQ(m_comm->ReadPacket(ours, b.slot, buf, len, 5000), StatusCode::Ok);
    EXPECT_EQ(len, 40u);
    m_comm->ReleaseStreamReader(ours, b.slot);
}

TEST_F(CommSystemTest, EndingOneSideTellsTheOther) {
    StartServer();
    const std::uint16_t ours = m_comm->CreateModule();
    Helper h;
    ASSERT_EQ(h.Call("client"), "ok");
    enum End { ReaderReleases, ReaderCancels, WriterCancels };
    struct Case {
        End end;
        const char* writerSees;  // "status len" of a later write
        StatusCode readerSees;
    } const cases[] = {
        {ReaderReleases, "9 0", StatusCode::NotConnected},  // our side is gone: not ours any more
        {ReaderCancels, "6 0", StatusCode::NotConnected},
        {WriterCancels, "6 0", StatusCode::Cancelled},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(static_cast<int>(c.end));
        const Incoming in = OpenFrom(h, ours);
        const auto slot = static_cast<std::uint16_t>(in.slot);
        const std::string args = std::to_string(ours) + " " + std::to_string(slot);
        std::uint8_t buf[64];
        std::uint32_t len = sizeof buf;
        if (c.end == ReaderReleases) m_comm->ReleaseStreamReader(ours, slot);
        if (c.end == ReaderCancels) m_comm->CancelStreamReader(ours, slot);
        if (c.end == WriterCancels) {
            h.Call("cancel_writer " + args);
            EXPECT_EQ(m_comm->ReadPacket(ours, slot, buf, len, 5000), c.readerSees);
            m_comm->ReleaseStreamReader(ours, slot);
            continue;
        }
        EXPECT_EQ(h.Call("write " + args + " 10 5000"), c.writerSees);
        EXPECT_EQ(m_comm->ReadPacket(ours, slot, buf, len, 64), c.readerSees);
        h.Call("release_writer " + args);
        ExpectSlotFree(slot);
    }
}

// The target may refuse a stream offered to it without accepting it; nobody
// else may, and an accepted stream is no longer refused that way.
TEST_F(CommSystemTest, TargetRefusesAnOfferedStream) {
    StartServer();
    const std::uint16_t ours = m_comm->CreateModule();
    Helper h;
    const auto theirs = ClientModule(h);
    const unsigned slot = h.CallNumber("writer " + std::to_string(theirs) + " " + std::to_string(ours) + " 1000");
    ASSERT_NE(slot, 0u);
    const std::string args = std::to_string(ours) + " " + std::to_string(slot);
    EXPECT_EQ(h.Call("cancel_reader " + args), "ok");  // not the target's process: ignored
    ThisCommSystem::StreamInfo info;
    ASSERT_TRUE(m_comm->GetStreamInfo(static_cast<std::uint16_t>(slot), info));
    EXPECT_EQ(info.ReaderState, ThisCommSystem::SideOffered);

    // A writer asleep on the full ring wakes with "cancelled" at the refusal.
    h.Send("write " + args + " 5000 120000");
    std::uint32_t* readerEvent = &CommSyncAreaForTest()->slot[slot].word[0];
    while (std::atomic_ref<std::uint32_t>(*readerEvent).load() != 2) std::this_thread::yield();
    m_comm->CancelStreamReader(ours, static_cast<std::uint16_t>(slot));
    EXPECT_EQ(h.Reply(), "6 4095");
    EXPECT_FALSE(m_comm->CreateStreamReader(ours, static_cast<std::uint16_t>(slot)));
    h.Call("release_writer " + args);
    ExpectSlotFree(static_cast<std::uint16_t>(slot));
}

TEST_F(CommSystemTest, WriteBeforeAcceptFillsTheRingThenTimesOutWithoutSpinning) {
    StartServer();
    const std::uint16_t ours = m_comm->CreateModule();
    Helper h;
    const auto target = ClientModule(h);
    const std::uint16_t slot = m_comm->CreateStreamWriter(ours, target, 1000);
    ASSERT_NE(slot, 0);
    std::vector<std::uint8_t> data(5000, 0x42);
    std::uint32_t len = static_cast<std::uint32_t>(data.size());
    timespec cpu0{}, cpu1{};
    clock_gettime(CLOCK_THREAD_CPUTIME_ID, &cpu0);
    EXPECT_EQ(m_comm->WritePacket(target, slot, data.data(), len, 400), StatusCode::TimeOut);
    clock_gettime(CLOCK_THREAD_CPUTIME_ID, &cpu1);
    EXPECT_EQ(len, 4095u);
    const double cpuMs = (cpu1.tv_sec - cpu0.tv_sec) * 1e3 + (cpu1.tv_nsec - cpu0.tv_nsec) / 1e6;
    EXPECT_LT(cpuMs, 150.0) << "the wait for ring space must sleep, not spin";

    // Still readable once accepted.
    ASSERT_EQ(h.Call("accept " + std::to_string(target) + " " + std::to_string(slot)), "1");
}

TEST_F(CommSystemTest, WaitForNewStreamReturnsTheOldestWithItsListIndex) {
    StartServer();
    const std::uint16_t ours = m_comm->CreateModule();
    Helper h;
    ASSERT_EQ(h.Call("client"), "ok");
    const unsigned a = h.CallNumber("module"), b = h.CallNumber("module"), c = h.CallNumber("module");
    const std::string list = std::to_string(a) + " " + std::to_string(b) + " " + std::to_string(c);
    EXPECT_EQ(h.Call("waitlist 64 " + list), "0 0");  // nothing offered: time-out

    const std::uint16_t older = m_comm->CreateStreamWriter(ours, static_cast<std::uint16_t>(b), 1000);
    const std::uint16_t newer = m_comm->CreateStreamWriter(ours, static_cast<std::uint16_t>(c), 1000);
    ASSERT_NE(older, 0);
    ASSERT_NE(newer, 0);
    EXPECT_EQ(TwoNumbers(h.Call("waitlist 1000 " + list)), std::make_pair(unsigned{older}, 1u));
    ASSERT_EQ(h.Call("accept " + std::to_string(b) + " " + std::to_string(older)), "1");
    EXPECT_EQ(TwoNumbers(h.Call("waitlist 1000 " + list)), std::make_pair(unsigned{newer}, 2u));

    // A wait that has begun sees a stream offered later: through the doorbell
    // (rung once the writer stops) or the periodic look, and through the poll
    // when the list is longer than the doorbells serve.
    h.Send("waitlist 30000 " + std::to_string(a));
    const std::uint16_t late = m_comm->CreateStreamWriter(ours, static_cast<std::uint16_t>(a), 1000);
    EXPECT_EQ(TwoNumbers(h.Reply()), std::make_pair(unsigned{late}, 0u));
    ASSERT_EQ(h.Call("accept " + std::to_string(c) + " " + std::to_string(newer)), "1");
    std::string many;
    for (unsigned id = c; id < c + 200; ++id) many += " " + std::to_string(id);
    h.Send("waitlist 30000" + many);
    const std::uint16_t polled = m_comm->CreateStreamWriter(ours, static_cast<std::uint16_t>(c), 1000);
    EXPECT_EQ(TwoNumbers(h.Reply()), std::make_pair(unsigned{polled}, 0u));
}

TEST_F(CommSystemTest, CancelEndsWaitsForNewStreams) {
    StartServer();
    const std::uint16_t ours = m_comm->CreateModule();
    ThisCommSystem::CancelEvent own;
    auto byOwn = std::async(std::launch::async, [&] { return m_comm->WaitForNewStream_ID(ours, 60000, own); });
    auto byProcess = std::async(std::launch::async, [&] { return m_comm->WaitForNewStream_ID(ours, 60000); });
    own.Set();
    ASSERT_EQ(byOwn.wait_for(std::chrono::seconds(30)), std::future_status::ready);
    EXPECT_EQ(byOwn.get(), 0);
    EXPECT_FALSE(own.IsSet());  // the wait reset it
    EXPECT_EQ(byProcess.wait_for(std::chrono::milliseconds(0)), std::future_status::timeout);
    m_comm->CancelWaitForNewStream_ID();
    ASSERT_EQ(byProcess.wait_for(std::chrono::seconds(30)), std::future_status::ready);
    EXPECT_EQ(byProcess.get(), 0);
}

// True once thread `tid` of this process sleeps in the kernel.
bool ThreadSleeps(pid_t tid) {
    FILE* f = std::fopen(("/proc/self/task/" + std::to_string(tid) + "/stat").c_str(), "r");
    if (!f) return false;
    char buf[512] = {};
    const std::size_t n = std::fread(buf, 1, sizeof buf - 1, f);
    std::fclose(f);
    const char* close = std::strrchr(buf, ')');  // the state follows the name
    return n > 0 && close && close[1] == ' ' && close[2] == 'S';
}

// Every wait of the process that sleeps on its cancel event returns, although
// the first to return resets the event before the others look at it.
TEST_F(CommSystemTest, CancelEndsEveryWaitOfTheProcess) {
    StartServer();
    const std::uint16_t ours = m_comm->CreateModule();
    constexpr int kWaiters = 4;
    std::atomic<pid_t> tids[kWaiters] = {};
    std::vector<std::future<std::uint16_t>> waits;
    for (int i = 0; i < kWaiters; ++i)
        waits.push_back(std::async(std::launch::async, [&, i] {
            tids[i].store(static_cast<pid_t>(gettid()));
            return m_comm->WaitForNewStream_ID(ours, 120000);
        }));
    // A waiter asleep past the moment it announced itself sleeps on the event
    // (nothing else on that path sleeps).
    for (auto& tid : tids)
        while (tid.load() == 0 || !ThreadSleeps(tid.load())) std::this_thread::yield();
    m_comm->CancelWaitForNewStream_ID();
    for (auto& w : waits) {
        ASSERT_EQ(w.wait_for(std::chrono::seconds(60)), std::future_status::ready);
        EXPECT_EQ(w.get(), 0);
    }
    // Consumed: a later wait runs to its time-out.
    EXPECT_EQ(m_comm->WaitForNewStream_ID(ours, 64), 0);
}

// A wait for one module goes before a list wait of the same process that
// holds the module: the list wait, asleep, is neither woken by the module's
// offers nor handed them while the sole wait lasts; an offer left when it
// ends is the list wait's.
TEST_F(CommSystemTest, AWaitForOneModuleTakesItsStreamsBeforeAListWait) {
    StartServer();
    const std::uint16_t ours = m_comm->CreateModule();
    const std::uint16_t a = m_comm->CreateModule(), b = m_comm->CreateModule();
    ASSERT_LT(a, b);
    std::atomic<pid_t> tid{0};
    auto listed = std::async(std::launch::async, [&] {
        tid.store(static_cast<pid_t>(gettid()));
        Sorn_Sys::Module_ID_Entry list[2];
        list[0].ModuleId = a;
        list[1].ModuleId = b;
        std::uint32_t count = 2;
        const std::uint16_t slot = m_comm->WaitForNewStream_ID(list, count, 120000);
        return std::make_pair(slot, count);
    });
    while (tid.load() == 0 || !ThreadSleeps(tid.load())) std::this_thread::yield();

    ASSERT_TRUE(ThisCommSystem::BeginSoleWait(a));
    const std::uint16_t first = m_comm->CreateStreamWriter(ours, a, 1000);
    ASSERT_NE(first, 0);
    EXPECT_EQ(m_comm->WaitForNewStream_ID(a, 1000), first);  // rings the bell on its way in
    ASSERT_TRUE(m_comm->CreateStreamReader(a, first));
    const std::uint16_t second = m_comm->CreateStreamWriter(ours, a, 1000);
    ASSERT_NE(second, 0);
    EXPECT_EQ(m_comm->WaitForNewStream_ID(b, 64), 0);  // rings a's bell too: no offer for b
    EXPECT_EQ(listed.wait_for(std::chrono::milliseconds(0)), std::future_status::timeout);
    EXPECT_TRUE(ThreadSleeps(tid.load()));

    ThisCommSystem::EndSoleWait(a);
    ASSERT_EQ(listed.wait_for(std::chrono::seconds(30)), std::future_status::ready);
    EXPECT_EQ(listed.get(), std::make_pair(second, std::uint32_t{0}));
}

// The last bytes going in as the time runs out: the result is the stream's
// state (Ok), not a time-out.
TEST_F(CommSystemTest, WriteThatFinishesAsTimeRunsOutReportsOk) {
    StartServer();
    const std::uint16_t a = m_comm->CreateModule(), b = m_comm->CreateModule();
    const std::uint16_t slot = OpenLocal(a, b);
    ASSERT_NE(slot, 0);
    Sorn_Sys::ManualClock clock(1000);
    std::vector<std::uint8_t> data(5000);
    for (std::size_t i = 0; i < data.size(); ++i) data[i] = PatternByte(i);
    std::uint32_t written = static_cast<std::uint32_t>(data.size());
    auto writer = std::async(std::launch::async,
                             [&] { return m_comm->WritePacket(b, slot, data.data(), written, 60000); });
    // Once the writer sleeps on the full ring, its time runs out...
    std::uint32_t* readerEvent = &CommSyncAreaForTest()->slot[slot].word[0];
    while (std::atomic_ref<std::uint32_t>(*readerEvent).load() != 2) std::this_thread::yield();
    clock.Advance(60001);
    // ...and the read makes room for the rest.
    std::vector<std::uint8_t> got(5000);
    std::uint32_t len = 4095;
    EXPECT_EQ(m_comm->ReadPacket(b, slot, got.data(), len, 1000), StatusCode::MoreDataAvailable);
    EXPECT_EQ(len, 4095u);
    ASSERT_EQ(writer.wait_for(std::chrono::seconds(60)), std::future_status::ready);
    EXPECT_EQ(writer.get(), StatusCode::Ok);
    EXPECT_EQ(written, 5000u);
    std::uint32_t rest = 905;
    EXPECT_EQ(m_comm->ReadPacket(b, slot, got.data() + 4095, rest, 1000), StatusCode::MoreDataAvailable);
    EXPECT_EQ(rest, 905u);
    EXPECT_EQ(got, data);
}

// A target found live is believed for a moment without a new look, but not
// once this process has released it.
TEST_F(CommSystemTest, AWriteToATargetThisProcessReleasedFailsAtOnce) {
    StartServer();
    const std::uint16_t a = m_comm->CreateModule(), b = m_comm->CreateModule();
    const std::uint16_t slot = OpenLocal(a, b);
    ASSERT_NE(slot, 0);
    std::uint8_t byte = 7;
    std::uint32_t len = 1;
    ASSERT_EQ(m_comm->WritePacket(b, slot, &byte, len, 64), StatusCode::Ok);
    m_comm->ReleaseModule(b);
    len = 1;
    EXPECT_EQ(m_comm->WritePacket(b, slot, &byte, len, 64), StatusCode::NotConnected);
    EXPECT_EQ(len, 0u);
}

// ---- safe forms ----

TEST_F(CommSystemTest, OnlyTheHoldingProcessActsOnModulesAndSides) {
    StartServer();
    const std::uint16_t ours = m_comm->CreateModule();
    Helper h;
    ASSERT_EQ(h.Call("client"), "ok");
    const unsigned theirs = h.CallNumber("module");
    // Writing as a module this process does not hold.
    EXPECT_EQ(m_comm->CreateStreamWriter(static_cast<std::uint16_t>(theirs), ours, 64), 0);
    // Someone else's stream: neither written, read nor ended by us.
    const unsigned slot = h.CallNumber("writer " + std::to_string(theirs) + " " + std::to_string(ours) + " 1000");
    ASSERT_NE(slot, 0u);
    std::uint8_t buf[8] = {};
    std::uint32_t len = sizeof buf;
    EXPECT_EQ(m_comm->WritePacket(ours, static_cast<std::uint16_t>(slot), buf, len, 64), StatusCode::NotConnected);
    len = sizeof buf;
    EXPECT_EQ(m_comm->ReadPacket(ours, static_cast<std::uint16_t>(slot), buf, len, 64), StatusCode::NotConnected);
    m_comm->CancelStreamWriter(ours, static_cast<std::uint16_t>(slot));
    EXPECT_TRUE(m_comm->IsStreamWriterLive(ours, static_cast<std::uint16_t>(slot)));
    // Accepting for a module of another process.
    EXPECT_EQ(h.Call("accept " + std::to_string(ours) + " " + std::to_string(slot)), "0");
    struct Bad {
        std::uint16_t module, stream;
        bool nullData;
        StatusCode expected;
    } const bad[] = {
        {0, 1, false, StatusCode::InvalidParameters},
        {ours, 0, false, StatusCode::InvalidParameters},
        {ours, 1, true, StatusCode::InvalidParameters},
        {ours, 64, false, StatusCode::NotConnected},
        {ours, 65535, false, StatusCode::NotConnected},
    };
    for (const Bad& b : bad) {
        len = sizeof buf;
        EXPECT_EQ(m_comm->WritePacket(b.module, b.stream, b.nullData ? nullptr : buf, len, 64), b.expected);
        len = sizeof buf;
        EXPECT_EQ(m_comm->ReadPacket(b.module, b.stream, b.nullData ? nullptr : buf, len, 64), b.expected);
    }
}

TEST_F(CommSystemTest, CorruptSharedMemoryStaysInsideTheRing) {
    StartServer();
    const std::uint16_t a = m_comm->CreateModule(), b = m_comm->CreateModule();
    const std::uint16_t slot = OpenLocal(a, b);
    ASSERT_NE(slot, 0);
    StreamTable* t = CommStreamTableForTest();
    const unsigned other = slot == 63 ? 62 : slot + 1;
    std::memset(t->ring[other], 0xEE, kCommRingSize);
    const StreamRecord before = t->record[other];

    struct Corrupt {
        std::uint16_t readIndex, writeIndex;
    } const corrupt[] = {{0xFFFF, 0xF123}, {0x1000, 0xFFFF}, {4095, 8191}};
    std::vector<std::uint8_t> data(5000, 0x11), buf(8192);
    for (const Corrupt& c : corrupt) {
        std::atomic_ref<std::uint16_t>(t->record[slot].readIndex).store(c.readIndex);
        std::atomic_ref<std::uint16_t>(t->record[slot].writeIndex).store(c.writeIndex);
        std::uint32_t len = static_cast<std::uint32_t>(data.size());
        m_comm->WritePacket(b, slot, data.data(), len, 64);
        EXPECT_LE(len, 4095u);
        len = static_cast<std::uint32_t>(buf.size());
        m_comm->ReadPacket(b, slot, buf.data(), len, 64);
        EXPECT_LE(len, 4095u);
    }
    for (unsigned i = 0; i < kCommRingSize; ++i) ASSERT_EQ(t->ring[other][i], 0xEE) << i;
    EXPECT_EQ(std::memcmp(&before, &t->record[other], sizeof before), 0);

    // An unknown side state counts as cancelled, and the slot still ends.
    std::atomic_ref<std::uint8_t>(t->record[slot].readerState).store(9);
    std::uint32_t len = 10;
    EXPECT_EQ(m_comm->WritePacket(b, slot, data.data(), len, 64), StatusCode::Cancelled);
    len = 10;
    EXPECT_EQ(m_comm->ReadPacket(b, slot, buf.data(), len, 64), StatusCode::Cancelled);
    m_comm->ReleaseStreamReader(b, slot);
    m_comm->ReleaseStreamWriter(b, slot);
    ExpectSlotFree(slot);
}

// ---- proofs ----

// A writer proves to the server, through the kernel, that it holds its stream
// and the stream's writer module; the proof serves that one stream once.
TEST_F(CommSystemTest, AStreamWritersProofIsRecordedForThatStreamOnly) {
    StartServer();
    Helper h;
    const auto theirs = ClientModule(h);
    const auto slot = static_cast<std::uint16_t>(h.CallNumber("writer " + std::to_string(theirs) + " 1 1000"));
    ASSERT_NE(slot, 0);
    ThisCommSystem::StreamInfo info;
    ASSERT_TRUE(m_comm->GetStreamInfo(slot, info));
    std::uint16_t module = 0;
    std::uint8_t role = 0;
    EXPECT_FALSE(m_comm->TakeStreamProof(slot, info.Sequence, module, role));

    EXPECT_EQ(h.Call("prove 1 " + std::to_string(slot) + " 13 5000"), "0");
    EXPECT_TRUE(m_comm->TakeStreamProof(slot, info.Sequence, module, role));
    EXPECT_EQ(module, theirs);
    EXPECT_EQ(role, 13);
    EXPECT_FALSE(m_comm->TakeStreamProof(slot, info.Sequence, module, role));  // used up

    // A later stream of the same slot does not inherit it.
    EXPECT_EQ(h.Call("prove 1 " + std::to_string(slot) + " 1 5000"), "0");
    EXPECT_FALSE(m_comm->TakeStreamProof(slot, info.Sequence + 1, module, role));
    EXPECT_FALSE(m_comm->TakeStreamProof(slot, info.Sequence, module, role));
    // Only streams to the server are proven.
    EXPECT_EQ(h.CallNumber("prove 2 " + std::to_string(slot) + " 1 5000"), unsigned{StatusCode::InvalidParameters});
}

// Members that connect to the proof socket and say nothing do not keep an
// honest writer's proof from being served.
TEST_F(CommSystemTest, SilentConnectionsToTheProofSocketDoNotBlockAProof) {
    StartServer();
    Helper rogue, h;
    ASSERT_EQ(rogue.Call("client"), "ok");
    EXPECT_EQ(rogue.Call("idle_proof_connections 40"), "40");
    const auto theirs = ClientModule(h);
    for (int i = 0; i < 3; ++i) {
        const auto slot = static_cast<std::uint16_t>(h.CallNumber("writer " + std::to_string(theirs) + " 1 1000"));
        ASSERT_NE(slot, 0);
        EXPECT_EQ(h.Call("prove 1 " + std::to_string(slot) + " 1 5000"), "0");
        EXPECT_EQ(rogue.Call("idle_proof_connections 40"), "40");
    }
}

// What a proof names must be held by the description it passes: another
// process's module, a stream of another writer, another stream of the slot.
TEST_F(CommSystemTest, AProofOfWhatTheProverDoesNotHoldIsRefused) {
    StartServer();
    const std::uint16_t ours = m_comm->CreateModule();
    Helper h, other;
    const auto theirs = ClientModule(h);
    const auto others = ClientModule(other);
    const auto slot = static_cast<std::uint16_t>(h.CallNumber("writer " + std::to_string(theirs) + " 1 1000"));
    const auto otherSlot =
        static_cast<std::uint16_t>(other.CallNumber("writer " + std::to_string(others) + " 1 1000"));
    ASSERT_NE(slot, 0);
    ASSERT_NE(otherSlot, 0);
    ThisCommSystem::StreamInfo info, otherInfo;
    ASSERT_TRUE(m_comm->GetStreamInfo(slot, info));
    ASSERT_TRUE(m_comm->GetStreamInfo(otherSlot, otherInfo));
    const std::string s = std::to_string(slot) + " ";
    const std::string refused = std::to_string(StatusCode::NotAvailable);
    struct Case {
        std::string fields;  // slot module sequence role
        const char* what;
    } const cases[] = {
        {s + std::to_string(ours) + " " + std::to_string(info.Sequence) + " 1", "the server's module"},
        {s + std::to_string(others) + " " + std::to_string(info.Sequence) + " 1", "another client's module"},
        {s + std::to_string(theirs) + " " + std::to_string(info.Sequence + 5) + " 1", "another sequence"},
        {std::to_string(otherSlot) + " " + std::to_string(theirs) + " " + std::to_string(otherInfo.Sequence) + " 1",
         "another writer's slot"},
        {"0 " + std::to_string(theirs) + " " + std::to_string(info.Sequence) + " 1", "slot 0"},
    };
    for (const Case& c : cases) EXPECT_EQ(h.Call("prove_raw " + c.fields), refused) << c.what;
    // Rewriting the slot's writer field does not help the rogue either.
    EXPECT_EQ(h.Call("poke_writer " + std::to_string(otherSlot) + " " + std::to_string(theirs)), "ok");
    EXPECT_EQ(h.Call("prove_raw " + std::to_string(otherSlot) + " " + std::to_string(theirs) + " " +
                     std::to_string(otherInfo.Sequence) + " 1"),
              refused);
    std::uint16_t module = 0;
    std::uint8_t role = 0;
    EXPECT_FALSE(m_comm->TakeStreamProof(slot, info.Sequence, module, role));
    EXPECT_FALSE(m_comm->TakeStreamProof(otherSlot, otherInfo.Sequence, module, role));
    // The honest proof still passes.
    EXPECT_EQ(h.Call("prove_raw " + s + std::to_string(theirs) + " " + std::to_string(info.Sequence) + " 1"), "0");
}

// A process of another account than the server's (and not root) is refused,
// whatever it holds. The test drops a helper to the "nobody" account.
TEST_F(CommSystemTest, AProofFromAnotherAccountIsRefused) {
    if (geteuid() != 0) GTEST_SKIP() << "needs root to run a helper as another account";
    setenv("SORN_IPC_GROUP", "65534", 1);  // the helper's group may open the objects
    StartServer();
    Helper h;
    ASSERT_EQ(h.Call("drop_to 65534 65534"), "ok");
    const auto theirs = ClientModule(h);
    ASSERT_NE(theirs, 0);
    const auto slot = static_cast<std::uint16_t>(h.CallNumber("writer " + std::to_string(theirs) + " 1 1000"));
    ASSERT_NE(slot, 0);
    EXPECT_EQ(h.CallNumber("prove 1 " + std::to_string(slot) + " 1 5000"), unsigned{StatusCode::NotAvailable});
    ThisCommSystem::StreamInfo info;
    ASSERT_TRUE(m_comm->GetStreamInfo(slot, info));
    std::uint16_t module = 0;
    std::uint8_t role = 0;
    EXPECT_FALSE(m_comm->TakeStreamProof(slot, info.Sequence, module, role));
}

// A member of the group that is not the server's account floods the proof
// socket with connections that it closes at once: the kernel turns it away,
// and the proofs of the service's account go through meanwhile.
TEST_F(CommSystemTest, AFloodOfConnectionsFromAnotherAccountDoesNotKeepProofsOut) {
    if (geteuid() != 0) GTEST_SKIP() << "needs root to run a helper as another account";
    setenv("SORN_IPC_GROUP", "65534", 1);  // the flooder's group may open the objects
    StartServer();
    Helper rogue, h;
    ASSERT_EQ(rogue.Call("drop_to 65534 65534"), "ok");
    ASSERT_EQ(rogue.Call("client"), "ok");
    const auto theirs = ClientModule(h);
    rogue.Send("flood_proof_socket 4 1500");
    for (int i = 0; i < 5; ++i) {
        usleep(150000);  // well inside the flood
        const auto slot = static_cast<std::uint16_t>(h.CallNumber("writer " + std::to_string(theirs) + " 1 1000"));
        ASSERT_NE(slot, 0);
        EXPECT_EQ(h.Call("prove 1 " + std::to_string(slot) + " 1 1000"), "0") << i;
        h.Call("cancel_writer 1 " + std::to_string(slot));
    }
    const auto [through, refused] = TwoNumbers(rogue.Reply());
    EXPECT_EQ(through, 0u);
    EXPECT_GT(refused, 0u);
}

// ---- a hostile member of the group ----

// The table lock word is plain data: whatever a member writes into it, a wait
// takes it over (the value names nobody alive) or times out (it names a live
// process), and nothing else happens.
TEST_F(CommSystemTest, ACorruptTableLockAtWorstMakesAWaitTimeOut) {
    StartServer();
    const std::uint16_t a = m_comm->CreateModule(), b = m_comm->CreateModule();
    Helper rogue;
    ASSERT_EQ(rogue.Call("client"), "ok");
    const unsigned rogueOwner = rogue.CallNumber("lock_owner");
    const unsigned ourOwner = CommLockOwnerForTest();
    ASSERT_NE(rogueOwner, 0u);
    struct Case {
        std::uint32_t word;
        bool takenOver;
        const char* what;
    } const cases[] = {
        {0xFFFFFFFFu, true, "every bit set: names id 65535, which nobody holds"},
        {kTableLockWaiters, true, "waiters, no holder"},
        {0x00FF0000u | 0xFFFE, true, "stray high bits, dead id"},
        {ourOwner, true, "our own id while none of our threads holds it"},
        {rogueOwner, false, "a live process that does not hold it"},
        {kTableLockWaiters | rogueOwner, false, "the same with waiters"},
    };
    for (const Case& c : cases) {
        ASSERT_EQ(rogue.Call("poke_lock " + std::to_string(c.word)), "ok");
        const std::uint16_t slot = m_comm->CreateStreamWriter(a, b, 100);
        EXPECT_EQ(slot != 0, c.takenOver) << c.what;
        if (slot) {
            EXPECT_TRUE(m_comm->CreateStreamReader(b, slot)) << c.what;
            m_comm->ReleaseStreamWriter(b, slot);
            m_comm->ReleaseStreamReader(b, slot);
            ExpectSlotFree(slot);
        }
        ASSERT_EQ(rogue.Call("poke_lock 0"), "ok");
    }
}

// A live member that holds the table lock and stops: every operation that
// needs the lock gives up with its time-out result, none hangs; once the
// holder is gone the lock is taken over.
TEST_F(CommSystemTest, AStoppedHolderOfTheTableLockMakesWaitsTimeOut) {
    StartServer();
    const std::uint16_t a = m_comm->CreateModule(), b = m_comm->CreateModule();
    const std::uint16_t slot = OpenLocal(a, b);
    ASSERT_NE(slot, 0);
    const std::uint16_t offered = m_comm->CreateStreamWriter(a, b, 100);
    ASSERT_NE(offered, 0);
    Helper holder;
    ASSERT_EQ(holder.Call("client"), "ok");
    ASSERT_EQ(holder.Call("hold_lock"), "ok");
    EXPECT_EQ(m_comm->CreateStreamWriter(a, b, 100), 0);
    EXPECT_FALSE(m_comm->CreateStreamReader(b, offered));
    m_comm->ReleaseStreamWriter(b, slot);  // returns; the sweep ends the side later
    for (int i = 0; i < 2; ++i) m_comm->SanityTick();
    holder.Kill();
    for (int i = 0; i < 64; ++i) m_comm->SanityTick();
    EXPECT_NE(m_comm->CreateStreamWriter(a, b, 1000), 0);
    ThisCommSystem::StreamInfo info;
    ASSERT_TRUE(m_comm->GetStreamInfo(slot, info));
    EXPECT_EQ(info.WriterState, ThisCommSystem::SideCancelled);  // our event went, so the sweep ended it
}

// A FIFO (or anything but a regular file) under an object's name is refused
// before it is read: neither the server nor a client blocks on it.
TEST_F(CommSystemTest, AFifoInPlaceOfAnObjectBlocksNobody) {
    const std::string nameTable = "/dev/shm/" + m_ns + ".Sorn_IPC";
    ASSERT_EQ(mkfifo(nameTable.c_str(), 0666), 0);
    Helper early;
    EXPECT_NE(early.Call("client").find("err"), std::string::npos);  // no run yet
    StartServer();  // removes it and publishes a run
    Helper before;
    EXPECT_EQ(before.Call("client"), "ok");
    const std::string table = "/dev/shm/" + m_ns + "." + CommNameEntryForTest(kNameStreamTable).substr(7);
    ASSERT_EQ(unlink(table.c_str()), 0);
    ASSERT_EQ(mkfifo(table.c_str(), 0666), 0);
    Helper after;
    const std::string answer = after.Call("client");
    EXPECT_NE(answer.find("err"), std::string::npos) << answer;
}

// A member writes random bytes into the records, counters, the table lock,
// the slot events and doorbells while this process runs streams: nothing
// crashes (ASan watches), every call returns, and once the rogue is gone the
// system works again.
TEST_F(CommSystemTest, RandomCorruptionOfTheSharedTablesHurtsNoProcess) {
    StartServer();
    const std::uint16_t a = m_comm->CreateModule(), b = m_comm->CreateModule();
    Helper rogue;
    ASSERT_EQ(rogue.Call("client"), "ok");
    ASSERT_EQ(rogue.Call("scribble 12345 64 100"), "ok");
    std::vector<std::uint8_t> data(300, 0x5A), buf(512);
    for (int i = 0; i < 5000; ++i) {
        const std::uint16_t s = m_comm->CreateStreamWriter(a, b, 64);
        std::uint32_t count = 1;
        Sorn_Sys::Module_ID_Entry e;
        e.ModuleId = b;
        const std::uint16_t got = m_comm->WaitForNewStream_ID(&e, count, 64);
        if (got) m_comm->CreateStreamReader(b, got);
        if (s) {
            std::uint32_t len = static_cast<std::uint32_t>(data.size());
            m_comm->WritePacket(b, s, data.data(), len, 64);
            EXPECT_LE(len, data.size());
            m_comm->ReleaseStreamWriter(b, s);
        }
        if (got) {
            std::uint32_t len = static_cast<std::uint32_t>(buf.size());
            m_comm->ReadPacket(b, got, buf.data(), len, 64);
            EXPECT_LE(len, buf.size());
            m_comm->ReleaseStreamReader(b, got);
        }
        m_comm->SanityTick();
    }
    rogue.Kill();
    std::atomic_ref<std::uint32_t>(CommSyncAreaForTest()->tableLock).store(0);  // may name a dead id: as good
    for (int i = 0; i < 3 * 64; ++i) m_comm->SanityTick();
    const std::uint16_t c = m_comm->CreateModule(), d = m_comm->CreateModule();
    EXPECT_NE(OpenLocal(c, d), 0);
}

// ---- crashes and clean-up ----

TEST_F(CommSystemTest, KilledWriterCancelsTheWaitingReaderWithinOneSweep) {
    StartServer();
    const std::uint16_t ours = m_comm->CreateModule();
    Helper h;
    ASSERT_EQ(h.Call("client"), "ok");
    const Incoming in = OpenFrom(h, ours);
    const auto slot = static_cast<std::uint16_t>(in.slot);
    EXPECT_TRUE(m_comm->IsStreamWriterLive(ours, slot));
    auto reader = std::async(std::launch::async, [&] {
        std::uint8_t buf[256];
        std::uint32_t len = sizeof buf;
        return m_comm->ReadPacket(ours, slot, buf, len, 120000);
    });
    h.Kill();
    EXPECT_FALSE(m_comm->IsModuleLive(static_cast<std::uint16_t>(in.helperModule)));
    EXPECT_FALSE(m_comm->IsStreamWriterLive(ours, slot));
    for (int i = 0; i < 64; ++i) m_comm->SanityTick();
    // Woken by the sweep, not by its two-minute time-out.
    ASSERT_EQ(reader.wait_for(std::chrono::seconds(60)), std::future_status::ready);
    EXPECT_EQ(reader.get(), StatusCode::Cancelled);
    m_comm->ReleaseStreamReader(ours, slot);
    ExpectSlotFree(slot);
}

TEST_F(CommSystemTest, DeadTargetFreesItsOfferedStreams) {
    StartServer();
    const std::uint16_t ours = m_comm->CreateModule();
    Helper h;
    const auto target = ClientModule(h);
    const std::uint16_t slot = m_comm->CreateStreamWriter(ours, target, 1000);
    ASSERT_NE(slot, 0);
    h.Kill();
    for (int i = 0; i < 64; ++i) m_comm->SanityTick();
    std::uint8_t byte = 0;
    std::uint32_t len = 1;
    EXPECT_EQ(m_comm->WritePacket(target, slot, &byte, len, 64), StatusCode::NotConnected);  // target gone
    m_comm->ReleaseStreamWriter(target, slot);
    ExpectSlotFree(slot);
}

TEST_F(CommSystemTest, ProcessKilledHoldingTheTableLockDoesNotHang) {
    StartServer();
    const std::uint16_t a = m_comm->CreateModule(), b = m_comm->CreateModule();
    Helper h;
    ASSERT_EQ(h.Call("client"), "ok");
    ASSERT_EQ(h.Call("hold_lock"), "ok");
    h.Kill();
    const std::uint16_t slot = m_comm->CreateStreamWriter(a, b, 1000);
    EXPECT_NE(slot, 0);
    for (int i = 0; i < 64; ++i) m_comm->SanityTick();
    EXPECT_TRUE(m_comm->CreateStreamReader(b, slot));
}

// A process that gives up its module while it still holds the reader side of
// a stream: the sweep cancels that side and the slot is freed once the writer
// ends, but the process keeps its reader event until it ends the stream too.
// New streams must not land in that slot meanwhile, where nobody could
// accept them.
TEST_F(CommSystemTest, SlotWhoseOldReaderStillHoldsItsEventIsNotHandedOut) {
    StartServer();
    const std::uint16_t ours = m_comm->CreateModule(), local = m_comm->CreateModule();
    Helper h;
    const auto theirs = ClientModule(h);
    const std::uint16_t slot = m_comm->CreateStreamWriter(ours, theirs, 1000);
    ASSERT_NE(slot, 0);
    const std::string args = std::to_string(theirs) + " " + std::to_string(slot);
    ASSERT_EQ(TwoNumbers(h.Call("waitlist 5000 " + std::to_string(theirs))).first, slot);
    ASSERT_EQ(h.Call("accept " + args), "1");
    h.Call("release_module " + std::to_string(theirs));
    for (int i = 0; i < 64; ++i) m_comm->SanityTick();
    ThisCommSystem::StreamInfo info;
    ASSERT_TRUE(m_comm->GetStreamInfo(slot, info));
    EXPECT_EQ(info.ReaderState, ThisCommSystem::SideCancelled);
    m_comm->ReleaseStreamWriter(theirs, slot);
    ExpectSlotFree(slot);

    // The search would come to `slot` first.
    auto searchFrom = [&] {
        std::atomic_ref<std::uint16_t>(CommStreamTableForTest()->lastSlot)
            .store(static_cast<std::uint16_t>(slot == 63 ? 1 : slot + 1));
    };
    searchFrom();
    const std::uint16_t other = m_comm->CreateStreamWriter(ours, local, 1000);
    ASSERT_NE(other, 0);
    EXPECT_NE(other, slot);
    EXPECT_EQ(m_comm->WaitForNewStream_ID(local, 1000), other);
    EXPECT_TRUE(m_comm->CreateStreamReader(local, other));

    // Once the old reader ends its side, the slot is handed out again.
    h.Call("release_reader " + args);
    EXPECT_FALSE(m_comm->IsStreamReaderLive(theirs, slot));
    searchFrom();
    const std::uint16_t again = m_comm->CreateStreamWriter(ours, local, 1000);
    EXPECT_EQ(again, slot);
    EXPECT_EQ(m_comm->WaitForNewStream_ID(local, 1000), again);
    EXPECT_TRUE(m_comm->CreateStreamReader(local, again));
}

// The sweep changes nothing while another process holds the table lock (it
// gives up after its 2000 ms wait) and catches up once the lock is free.
TEST_F(CommSystemTest, SweepWithoutTheTableLockChangesNothing) {
    StartServer();
    const std::uint16_t ours = m_comm->CreateModule();
    Helper writer, holder;
    ASSERT_EQ(writer.Call("client"), "ok");
    const auto slot = static_cast<std::uint16_t>(OpenFrom(writer, ours).slot);
    ASSERT_EQ(holder.Call("client"), "ok");
    ASSERT_EQ(holder.Call("hold_lock"), "ok");
    writer.Kill();
    for (int i = 0; i < 64; ++i) m_comm->SanityTick();
    ThisCommSystem::StreamInfo info;
    ASSERT_TRUE(m_comm->GetStreamInfo(slot, info));
    EXPECT_EQ(info.WriterState, ThisCommSystem::SideActive);
    holder.Kill();
    for (int i = 0; i < 64; ++i) m_comm->SanityTick();
    ASSERT_TRUE(m_comm->GetStreamInfo(slot, info));
    EXPECT_EQ(info.WriterState, ThisCommSystem::SideCancelled);
    m_comm->ReleaseStreamReader(ours, slot);
    ExpectSlotFree(slot);
}

TEST_F(CommSystemTest, AllSixtyThreeSlotsInUse) {
    StartServer();
    const std::uint16_t ours = m_comm->CreateModule();
    // Nine targets in three processes, since each module may have only so
    // many streams waiting, and each process only so many to read.
    Helper helpers[3];
    std::vector<std::uint16_t> targets;
    std::map<std::uint16_t, Helper*> holder;
    for (Helper& h : helpers) {
        ASSERT_EQ(h.Call("client"), "ok");
        for (int i = 0; i < 3; ++i) {
            targets.push_back(static_cast<std::uint16_t>(h.CallNumber("module")));
            holder[targets.back()] = &h;
        }
    }
    std::set<std::uint16_t> slots;
    std::map<std::uint16_t, std::uint16_t> targetOf;
    for (int i = 0; i < 63; ++i) {
        const std::uint16_t to = targets[i % targets.size()];
        const std::uint16_t s = m_comm->CreateStreamWriter(ours, to, 1000);
        ASSERT_NE(s, 0) << i;
        slots.insert(s);
        targetOf[s] = to;
    }
    EXPECT_EQ(slots.size(), 63u);
    EXPECT_EQ(slots.count(0), 0u);
    EXPECT_EQ(m_comm->CreateStreamWriter(ours, targets.back(), 64), 0);  // room in its queue, no slot

    // One stream ends on both sides: its slot is handed out again.
    const std::uint16_t freed = *slots.begin();
    Helper& h = *holder[targetOf[freed]];
    const std::string args = std::to_string(targetOf[freed]) + " " + std::to_string(freed);
    ASSERT_EQ(h.Call("accept " + args), "1");
    h.Call("cancel_reader " + args);
    m_comm->ReleaseStreamWriter(targetOf[freed], freed);
    EXPECT_EQ(m_comm->CreateStreamWriter(ours, targetOf[freed], 1000), freed);
}

// A target that never reads keeps at most kMaxOfferedPerTarget streams
// waiting; further ones of the server fail at once (it keeps its broadcasts
// for later), and the queue takes one more for each stream it accepts or
// refuses. Another process's writer waits for that room within its
// time-out, so that what an honest writer sends to a reader that is only
// behind is not refused.
TEST_F(CommSystemTest, StreamsOfferedToATargetThatDoesNotReadAreCapped) {
    StartServer();
    const std::uint16_t ours = m_comm->CreateModule();
    Helper h;
    const auto target = ClientModule(h);
    std::vector<std::uint16_t> offered;
    for (unsigned i = 0; i < ThisCommSystem::kMaxOfferedPerTarget; ++i) {
        offered.push_back(m_comm->CreateStreamWriter(ours, target, 1000));
        ASSERT_NE(offered.back(), 0) << i;
        m_comm->ReleaseStreamWriter(target, offered.back());  // written and left, as the router does
    }
    EXPECT_TRUE(m_comm->IsOfferQueueFull(target));
    EXPECT_EQ(m_comm->CountOfferedStreams(target), ThisCommSystem::kMaxOfferedPerTarget);
    EXPECT_EQ(m_comm->CreateStreamWriter(ours, target, 60000), 0);  // at once, not after the minute
    // Other targets are not held up.
    const std::uint16_t other = m_comm->CreateModule();
    EXPECT_NE(m_comm->CreateStreamWriter(ours, other, 1000), 0);

    h.Call("cancel_reader " + std::to_string(target) + " " + std::to_string(offered.front()));
    EXPECT_FALSE(m_comm->IsOfferQueueFull(target));
    EXPECT_NE(m_comm->CreateStreamWriter(ours, target, 1000), 0);

    ASSERT_TRUE(m_comm->IsOfferQueueFull(target));
    Helper writer;
    const std::string from = std::to_string(ClientModule(writer)) + " " + std::to_string(target);
    EXPECT_EQ(writer.CallNumber("writer " + from + " 64"), 0u);  // no room within its time-out
    unsigned late = 0;
    std::thread waiting([&] { late = writer.CallNumber("writer " + from + " 10000"); });
    // Room comes only once the writer waits (it passes whenever it comes;
    // the pause makes the check see a writer that would have failed at once).
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    h.Call("cancel_reader " + std::to_string(target) + " " + std::to_string(offered[1]));
    waiting.join();
    EXPECT_NE(late, 0u);
}

// One process holds at most its share of the table, however many modules it
// has: streams it writes beyond its share wait (and fail at their time-out),
// as do streams offered to its modules beyond its share (the server's fail
// at once), and only so many of its streams wait for the server. Other
// processes still get slots.
TEST_F(CommSystemTest, OneProcessHoldsAtMostItsShareOfTheTable) {
    StartServer();
    Helper hog, other, third;
    ASSERT_EQ(hog.Call("client"), "ok");
    std::vector<std::string> own;
    for (int i = 0; i < 8; ++i) own.push_back(std::to_string(hog.CallNumber("module")));
    std::vector<unsigned> hogs;  // streams among its own modules, never read
    for (int i = 0; i < 20; ++i)
        if (const unsigned s = hog.CallNumber("writer " + own[i % 8] + " " + own[(i + 1) % 8] + " 64")) hogs.push_back(s);
    EXPECT_EQ(hogs.size(), ThisCommSystem::kMaxWritingPerProcess);

    // Offered to the hog's modules: 16 of its 24 are its own streams.
    const std::string theirs = std::to_string(ClientModule(other));
    unsigned toHog = 0;
    for (int i = 0; i < 16; ++i) toHog += other.CallNumber("writer " + theirs + " " + own[i % 8] + " 64") != 0;
    EXPECT_EQ(toHog, ThisCommSystem::kMaxReadingPerProcess - ThisCommSystem::kMaxWritingPerProcess);
    const auto hogModule = static_cast<std::uint16_t>(std::stoul(own[0]));
    EXPECT_TRUE(m_comm->IsOfferQueueFull(hogModule));
    const std::uint16_t ours = m_comm->CreateModule();
    EXPECT_EQ(m_comm->CreateStreamWriter(ours, hogModule, 60000), 0);  // the server: at once, not after the minute
    EXPECT_EQ(other.CallNumber("writer " + theirs + " " + own[0] + " 64"), 0u);  // another writer: its time-out

    // Waiting for the server (which does not read here): its share of the queue.
    unsigned toServer = 0;
    for (int i = 0; i < 12; ++i) toServer += other.CallNumber("writer " + theirs + " 1 64") != 0;
    EXPECT_EQ(toServer, ThisCommSystem::kMaxOfferedToServerPerProcess);

    // A third process still gets streams, and the sweep ends nothing of
    // processes that keep their shares.
    const std::string thirds = std::to_string(ClientModule(third));
    EXPECT_NE(third.CallNumber("writer " + thirds + " " + std::to_string(ours) + " 1000"), 0u);
    EXPECT_NE(third.CallNumber("writer " + thirds + " 1 1000"), 0u);
    for (int i = 0; i < 64; ++i) m_comm->SanityTick();
    for (unsigned i = 0; i < hogs.size(); ++i)
        EXPECT_EQ(hog.Call("write " + own[(i + 1) % 8] + " " + std::to_string(hogs[i]) + " 1 100"), "0 1") << i;
}

// A process whose library does not keep its share: the server's sweep ends
// its newest streams beyond it (the writer sees them cancelled, its reader
// never gets them) and keeps the oldest.
TEST_F(CommSystemTest, TheServersSweepEndsWhatAProcessHoldsBeyondItsShare) {
    StartServer();
    const std::uint16_t ours = m_comm->CreateModule();
    Helper rogue;
    const std::string theirs = std::to_string(ClientModule(rogue));
    ASSERT_EQ(rogue.Call("ignore_shares"), "ok");
    std::vector<unsigned> slots;
    for (int i = 0; i < 30; ++i) slots.push_back(rogue.CallNumber("writer " + theirs + " " + std::to_string(ours) + " 1000"));
    ASSERT_EQ(std::count(slots.begin(), slots.end(), 0u), 0);
    m_comm->SanityTick();
    const std::string to = std::to_string(ours);
    for (unsigned i = 0; i < slots.size(); ++i)
        EXPECT_EQ(rogue.Call("write " + to + " " + std::to_string(slots[i]) + " 1 100"),
                  i < ThisCommSystem::kMaxWritingPerProcess ? "0 1" : "6 0")
            << i;
    std::set<unsigned> offered;
    for (unsigned s; (s = m_comm->WaitForNewStream_ID(ours, 64)) != 0 && m_comm->CreateStreamReader(ours, s);)
        offered.insert(s);
    EXPECT_EQ(offered, std::set<unsigned>(slots.begin(), slots.begin() + ThisCommSystem::kMaxWritingPerProcess));
}

// Several endpoints of one process share its per-slot events: a writer that
// ends a stream (freeing the slot, its reader having let go first) must not
// take the event of a new stream that another thread has just opened in the
// same slot, which would leave that stream unwritable ("not connected").
TEST_F(CommSystemTest, StreamsOfOneProcessReusingSlotsKeepTheirEvents) {
    StartServer();
    const std::uint16_t reader = m_comm->CreateModule();
    constexpr int kWriters = 4;
    constexpr int kStreamsEach = 1500;
    constexpr std::uint32_t kBytes = 14;
    std::atomic<int> failures{0};
    std::atomic<int> written{0};
    std::atomic<bool> done{false};

    std::thread readerThread([&] {
        while (!done.load()) {
            const std::uint16_t slot = m_comm->WaitForNewStream_ID(reader, 50);
            if (slot == 0 || !m_comm->CreateStreamReader(reader, slot)) continue;
            std::uint8_t buf[kBytes];
            std::uint32_t got = 0;
            StatusCode st(StatusCode::MoreDataAvailable);
            while (st == StatusCode::MoreDataAvailable && got < kBytes) {
                std::uint32_t len = kBytes - got;
                st = m_comm->ReadPacket(reader, slot, buf + got, len, 5000);
                got += len;
            }
            // Let go before the writer ends, so that the writer's end frees the slot.
            m_comm->ReleaseStreamReader(reader, slot);
        }
    });
    std::vector<std::thread> writers;
    for (int w = 0; w < kWriters; ++w) {
        writers.emplace_back([&] {
            const std::uint16_t own = m_comm->CreateModule();
            const std::uint8_t data[kBytes] = {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14};
            for (int i = 0; i < kStreamsEach; ++i) {
                std::uint16_t slot = 0;
                // A reader that falls behind fills its queue of offered
                // streams: new ones then fail at once until it catches up.
                for (int tries = 0; slot == 0 && tries < 5000; ++tries) {
                    slot = m_comm->CreateStreamWriter(own, reader, 5000);
                    if (slot == 0) std::this_thread::sleep_for(std::chrono::milliseconds(1));
                }
                if (slot == 0) {
                    ++failures;
                    continue;
                }
                std::uint32_t len = kBytes;
                const StatusCode st = m_comm->WritePacket(reader, slot, data, len, 5000);
                // The reader may have taken everything and let go before the write returned.
                if (st == StatusCode::Ok || (st == StatusCode::Stopped && len == kBytes)) ++written;
                else ++failures;
                m_comm->ReleaseStreamWriter(reader, slot);
            }
        });
    }
    for (auto& t : writers) t.join();
    done = true;
    readerThread.join();
    EXPECT_EQ(failures.load(), 0);
    EXPECT_EQ(written.load(), kWriters * kStreamsEach);
}

}  // namespace
