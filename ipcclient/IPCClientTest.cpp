// Multi-process tests of the IPC client library: every party is a real
// helper process (IPCClientHelper) driven line by line over pipes, and each
// test runs in its own IPC namespace.
#include <gtest/gtest.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <poll.h>
#include <sstream>
#include <string>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

namespace {

// Replies come within milliseconds; the bound only keeps a broken run from
// hanging on a loaded machine under the sanitizers.
constexpr int kReplyMs = 60000;

std::string NewNamespace() {
    static std::atomic<int> counter{0};
    const auto* info = ::testing::UnitTest::GetInstance()->current_test_info();
    std::ostringstream o;
    o << "ipcc" << ::getpid() << "x" << counter++ << (info ? info->name() : "t");
    return o.str().substr(0, 64);  // the longest namespace the platform takes
}

// One helper process; always reaped (SIGKILL when it does not end by itself).
class Proc {
public:
    explicit Proc(const std::string& ns) {
        // A helper that died must not take the test down with a broken pipe.
        static const bool ignored = (std::signal(SIGPIPE, SIG_IGN), true);
        (void)ignored;
        int in[2], out[2];
        if (::pipe(in) != 0 || ::pipe(out) != 0) {
            ADD_FAILURE() << "pipe: " << std::strerror(errno);
            return;
        }
        m_pid = ::fork();
        if (m_pid == 0) {
            ::dup2(in[0], 0);
            ::dup2(out[1], 1);
            ::close(in[0]);
            ::close(in[1]);
            ::close(out[0]);
            ::close(out[1]);
            ::setenv("SORN_IPC_NAMESPACE", ns.c_str(), 1);
            ::execl(SORN_IPCCLIENT_HELPER, SORN_IPCCLIENT_HELPER, static_cast<char*>(nullptr));
            ::_exit(127);
        }
        ::close(in[0]);
        ::close(out[1]);
        m_to = in[1];
        m_from = out[0];
        if (m_pid < 0) ADD_FAILURE() << "fork: " << std::strerror(errno);
    }
    ~Proc() {
        if (m_to >= 0) {
            Send("exit");
            ::close(m_to);
        }
        if (m_pid > 0) {
            // A helper ends within its longest background wait; past that it
            // is hung and is killed.
            for (int i = 0; i < 2000 && !Reaped(); ++i) ::usleep(10000);
            if (!Reaped()) Kill();
        }
        if (m_from >= 0) ::close(m_from);
    }
    Proc(const Proc&) = delete;
    Proc& operator=(const Proc&) = delete;

    // Sends one command and returns its reply line.
    std::string Cmd(const std::string& line) {
        Send(line);
        for (;;) {
            std::string reply;
            if (!ReadLine(reply)) {
                ADD_FAILURE() << "no reply to: " << line;
                return "<no reply>";
            }
            if (reply.rfind("done ", 0) == 0) {
                m_done.push_back(reply);
                continue;
            }
            return reply;
        }
    }

    // The "done <tag> ..." line of a background wait, without the prefix.
    std::string Done(const std::string& tag) {
        const std::string prefix = "done " + tag + " ";
        for (;;) {
            for (auto it = m_done.begin(); it != m_done.end(); ++it) {
                if (it->rfind(prefix, 0) == 0) {
                    std::string r = it->substr(prefix.size());
                    m_done.erase(it);
                    return r;
                }
            }
            std::string reply;
            if (!ReadLine(reply)) {
                ADD_FAILURE() << "background wait " << tag << " did not end";
                return "<no reply>";
            }
            m_done.push_back(reply);
        }
    }

    void Kill() {
        if (m_to >= 0) ::close(m_to);
        m_to = -1;
        if (m_pid <= 0) return;
        ::kill(m_pid, SIGKILL);
        int st = 0;
        ::waitpid(m_pid, &st, 0);
        m_pid = -1;
    }

private:
    void Send(const std::string& line) {
        const std::string l = line + "\n";
        if (m_to < 0 || ::write(m_to, l.data(), l.size()) != static_cast<ssize_t>(l.size()))
            ADD_FAILURE() << "cannot send: " << line;
    }

    bool Reaped() {
        if (m_pid <= 0) return true;
        int st = 0;
        if (::waitpid(m_pid, &st, WNOHANG) == m_pid) {
            m_pid = -1;
            return true;
        }
        return false;
    }

    bool ReadLine(std::string& line) {
        const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(kReplyMs);
        for (;;) {
            const auto nl = m_buf.find('\n');
            if (nl != std::string::npos) {
                line = m_buf.substr(0, nl);
                m_buf.erase(0, nl + 1);
                return true;
            }
            const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(end - std::chrono::steady_clock::now());
            if (left.count() <= 0 || m_from < 0) return false;
            pollfd p{m_from, POLLIN, 0};
            const int r = ::poll(&p, 1, static_cast<int>(left.count()));
            if (r < 0 && errno == EINTR) continue;
            if (r <= 0) return false;
            char chunk[4096];
            const ssize_t n = ::read(m_from, chunk, sizeof chunk);
            if (n <= 0) return false;
            m_buf.append(chunk, static_cast<std::size_t>(n));
        }
    }

    pid_t m_pid = -1;
    int m_to = -1;
    int m_from = -1;
    std::string m_buf;
    std::deque<std::string> m_done;
};

std::vector<std::string> Words(const std::string& s) {
    std::istringstream in(s);
    std::vector<std::string> w;
    std::string x;
    while (in >> x) w.push_back(x);
    return w;
}

// Little-endian hex of a u16 and of a u32, as the helper prints bytes.
std::string H16(unsigned v) {
    char b[8];
    std::snprintf(b, sizeof b, "%02x%02x", v & 0xFF, (v >> 8) & 0xFF);
    return b;
}
std::string H32(unsigned v) { return H16(v & 0xFFFF) + H16(v >> 16); }

// The 12-byte header followed by the payload, as hex.
std::string Message(unsigned src, unsigned dst, unsigned type, const std::string& payloadHex) {
    return H16(src) + H16(dst) + H32(type) + H16(static_cast<unsigned>(payloadHex.size() / 2)) + "0000" +
           payloadHex;
}

std::string ConnectNotice(unsigned src, unsigned dst, unsigned kind) {
    char k[4];
    std::snprintf(k, sizeof k, "%02x", kind);
    return Message(src, dst, 0x20004, k + H16(src));
}

unsigned Num(const std::string& s) { return static_cast<unsigned>(std::strtoul(s.c_str(), nullptr, 10)); }

class IPCClientTest : public ::testing::Test {
protected:
    std::string ns = NewNamespace();

    // Waits on `proc`'s endpoint for one message and returns its bytes;
    // `writer` receives the stream's writer module.
    std::string Receive(Proc& proc, const std::string& endpoint, const std::string& modules,
                        unsigned* writer = nullptr) {
        const auto w = Words(proc.Cmd("wait " + endpoint + " 30000 rx " + modules));
        if (w.size() != 3 || w[0] != "ok") {
            ADD_FAILURE() << "no message for " << endpoint;
            return "";
        }
        if (writer) *writer = Num(w[2]);
        const auto r = Words(proc.Cmd("read rx 4096 30000"));
        EXPECT_EQ(proc.Cmd("close rx 0"), "ok");
        if (r.size() != 3 || r[0] != "0") {
            ADD_FAILURE() << "message not read whole";
            return "";
        }
        return r[2];
    }
};

// The same with a router process (module 1) running in the namespace.
class IPCClientRoutedTest : public IPCClientTest {
protected:
    Proc router{ns};

    void SetUp() override { ASSERT_EQ(router.Cmd("server"), "ok"); }

    // A new client endpoint in `proc`; its module id.
    static unsigned Client(Proc& proc, const std::string& name) {
        const unsigned id = Num(proc.Cmd("client " + name));
        EXPECT_GE(id, 2u) << name;
        return id;
    }
};

TEST_F(IPCClientTest, ClientWithoutRouterExistsButCannotConnect) {
    Proc app(ns);
    EXPECT_EQ(app.Cmd("client a"), "0");
    EXPECT_EQ(app.Cmd("status a"), "7");
    EXPECT_EQ(app.Cmd("connect a 3 1 200"), "7");
    EXPECT_EQ(app.Cmd("open a 1 100 s"), "notconnected");
    EXPECT_EQ(app.Cmd("wait a 100 s 2"), "null");

    // Once the router runs, the same client gets its module and connects.
    Proc router(ns);
    ASSERT_EQ(router.Cmd("server"), "ok");
    EXPECT_EQ(app.Cmd("connect a 3 1 3000"), "0");
    const unsigned a = Num(app.Cmd("id a"));
    EXPECT_GE(a, 2u);
    EXPECT_EQ(app.Cmd("status a"), "0");
    EXPECT_EQ(app.Cmd("release a"), "ok");
    const auto w = Words(router.Cmd("wait server 30000 rx 1"));
    ASSERT_EQ(w.size(), 3u);
    EXPECT_EQ(Num(w[2]), a);
}

TEST_F(IPCClientRoutedTest, ConnectWritesConnectNoticeToRouter) {
    EXPECT_EQ(router.Cmd("id server"), "1");

    Proc app(ns);
    const unsigned a = Client(app, "a");
    EXPECT_EQ(router.Cmd("live " + std::to_string(a)), "1");
    EXPECT_EQ(app.Cmd("status a"), "0");  // fresh, not yet connected: not lost
    EXPECT_EQ(app.Cmd("connect a 3 1 3000"), "0");
    EXPECT_EQ(app.Cmd("peer a"), "1");
    EXPECT_EQ(app.Cmd("status a"), "0");

    unsigned writer = 0;
    EXPECT_EQ(Receive(router, "server", "1", &writer), ConnectNotice(a, 1, 3));
    EXPECT_EQ(writer, a);
}

TEST_F(IPCClientRoutedTest, ConnectToDeadModuleIsNotConnected) {
    Proc app(ns);
    Client(app, "a");
    EXPECT_EQ(app.Cmd("connect a 8 4321 300"), "7");
    EXPECT_EQ(app.Cmd("open a 4321 100 s"), "notconnected");
    EXPECT_EQ(app.Cmd("open a 0 100 s"), "notconnected");
    EXPECT_EQ(app.Cmd("peer a"), "0");  // a failed connect binds nothing
}

TEST_F(IPCClientRoutedTest, FullStreamTableIsATimeOutNotALostPeer) {
    Proc app(ns);
    Client(app, "a");
    // The peers accept nothing, so every stream keeps its slot; nine of their
    // modules in three processes, since each module may have only so many
    // streams waiting and each process only so many to read; four writers,
    // since each process may write only so many.
    Proc peers[] = {Proc(ns), Proc(ns), Proc(ns)};
    std::vector<std::string> to;
    for (int i = 0; i < 9; ++i) to.push_back(std::to_string(Client(peers[i % 3], "p" + std::to_string(i))));
    Proc writers[] = {Proc(ns), Proc(ns), Proc(ns), Proc(ns)};
    for (Proc& w : writers) Client(w, "w");
    for (int i = 0; i < 63; ++i)
        ASSERT_EQ(writers[i % 4].Cmd("open w " + to[i % 9] + " 3000 s" + std::to_string(i)), "ok") << i;
    EXPECT_EQ(app.Cmd("open a " + to[8] + " 100 more"), "null");  // no slot left
    EXPECT_EQ(app.Cmd("open a " + to[0] + " 100 capped"), "null");  // its queue is full
    EXPECT_EQ(app.Cmd("connect a 3 1 100"), "3");
    EXPECT_EQ(app.Cmd("peer a"), "0");
    EXPECT_EQ(app.Cmd("status a"), "0");
}

TEST_F(IPCClientRoutedTest, PeerHandshakeExchangesConnectNotices) {
    Proc app(ns), engine(ns);
    const unsigned endpoint = Client(engine, "endpoint");
    const unsigned initiator = Client(app, "client");

    // The initiator connects to the endpoint's module with its kind.
    EXPECT_EQ(app.Cmd("connect client 8 " + std::to_string(endpoint) + " 3000"), "0");
    EXPECT_EQ(Receive(engine, "endpoint", std::to_string(endpoint)), ConnectNotice(initiator, endpoint, 8));

    // The endpoint answers with a new object that connects back ...
    const unsigned acceptor = Client(engine, "acceptor");
    EXPECT_EQ(engine.Cmd("connect acceptor 6 " + std::to_string(initiator) + " 3000"), "0");
    EXPECT_EQ(Receive(app, "client", std::to_string(initiator)), ConnectNotice(acceptor, initiator, 6));

    // ... and the initiator accepts it: bound to the acceptor from now on.
    EXPECT_EQ(app.Cmd("accept client " + std::to_string(acceptor) + " 3000"), "0");
    EXPECT_EQ(app.Cmd("peer client"), std::to_string(acceptor));
    EXPECT_EQ(Receive(engine, "acceptor", std::to_string(acceptor)), ConnectNotice(initiator, acceptor, 0));
    EXPECT_EQ(app.Cmd("status client"), "0");
    EXPECT_EQ(engine.Cmd("status acceptor"), "0");
}

TEST_F(IPCClientRoutedTest, DisconnectTellsRouterAndReleasesModule) {
    Proc app(ns), peer(ns);
    const unsigned a = Client(app, "a");
    const unsigned p = Client(peer, "p");
    ASSERT_EQ(app.Cmd("connect a 3 1 3000"), "0");
    ASSERT_EQ(Receive(router, "server", "1"), ConnectNotice(a, 1, 3));
    ASSERT_EQ(peer.Cmd("connect p 6 " + std::to_string(a) + " 3000"), "0");
    ASSERT_EQ(Receive(app, "a", std::to_string(a)), ConnectNotice(p, a, 6));

    EXPECT_EQ(app.Cmd("disconnect a"), "ok");
    EXPECT_EQ(Receive(router, "server", "1"), Message(a, 1, 0x20002, ""));
    EXPECT_EQ(router.Cmd("live " + std::to_string(a)), "0");

    // Nothing more is done in the released module's name.
    EXPECT_EQ(app.Cmd("status a"), "7");
    EXPECT_EQ(app.Cmd("id a"), "0");
    EXPECT_EQ(app.Cmd("open a 1 100 s"), "notconnected");
    EXPECT_EQ(app.Cmd("connect a 3 1 300"), "7");
    // The peer that was connected to it sees the connection gone.
    EXPECT_EQ(peer.Cmd("status p"), "7");
    EXPECT_EQ(peer.Cmd("open p " + std::to_string(a) + " 100 s"), "notconnected");
}

TEST_F(IPCClientRoutedTest, NeverConnectedClientReleasesSilently) {
    Proc app(ns);
    const unsigned a = Client(app, "a");
    EXPECT_EQ(app.Cmd("release a"), "ok");
    EXPECT_EQ(router.Cmd("live " + std::to_string(a)), "0");
    EXPECT_EQ(router.Cmd("wait server 100 rx 1"), "null");
}

TEST_F(IPCClientRoutedTest, KilledPeerTurnsStatusNotConnected) {
    Proc victim(ns), survivor(ns);
    const unsigned v = Client(victim, "v");
    Client(survivor, "s");
    ASSERT_EQ(survivor.Cmd("connect s 6 " + std::to_string(v) + " 3000"), "0");
    ASSERT_EQ(survivor.Cmd("status s"), "0");

    victim.Kill();
    EXPECT_EQ(router.Cmd("live " + std::to_string(v)), "0");
    EXPECT_EQ(survivor.Cmd("status s"), "7");
}

TEST_F(IPCClientRoutedTest, ListWaitServesOldestStreamAsItsModule) {
    Proc lib(ns), sender(ns);
    // One waiter endpoint serves three other endpoints' modules, as the
    // client interface library's connection manager does.
    Client(lib, "waiter");
    const unsigned a = Client(lib, "a");
    const unsigned b = Client(lib, "b");
    const unsigned c = Client(lib, "c");
    const unsigned s = Client(sender, "s");

    for (unsigned target : {b, c}) {
        ASSERT_EQ(sender.Cmd("open s " + std::to_string(target) + " 3000 out"), "ok");
        EXPECT_EQ(sender.Cmd("write out " + H16(target) + " 3000"), "0 2");
        EXPECT_EQ(sender.Cmd("close out 0"), "ok");
    }

    // The caller's list need not be sorted; the index refers to it.
    const std::string list = std::to_string(c) + " " + std::to_string(a) + " " + std::to_string(b);
    EXPECT_EQ(lib.Cmd("wait waiter 30000 first " + list), "ok 2 " + std::to_string(s));
    EXPECT_EQ(lib.Cmd("read first 64 30000"), "0 2 " + H16(b));
    EXPECT_EQ(lib.Cmd("wait waiter 30000 second " + list), "ok 0 " + std::to_string(s));
    EXPECT_EQ(lib.Cmd("read second 64 30000"), "0 2 " + H16(c));
    EXPECT_EQ(lib.Cmd("close first 0"), "ok");
    EXPECT_EQ(lib.Cmd("close second 0"), "ok");
    EXPECT_EQ(lib.Cmd("wait waiter 100 none " + list), "null");
}

TEST_F(IPCClientRoutedTest, CancelEndsOnlyThatClientsWait) {
    Proc lib(ns), sender(ns);
    Client(lib, "m1");
    Client(lib, "m2");
    const unsigned t1 = Client(lib, "t1");
    const unsigned t2 = Client(lib, "t2");
    Client(sender, "s");

    // Both waits would outlast the test's patience; only a cancel ends one.
    ASSERT_EQ(lib.Cmd("await one m1 600000 r1 " + std::to_string(t1)), "started");
    ASSERT_EQ(lib.Cmd("await two m2 600000 r2 " + std::to_string(t2)), "started");
    EXPECT_EQ(lib.Cmd("cancel m1"), "ok");
    EXPECT_EQ(lib.Done("one"), "null");

    // The other wait goes on and still gets its stream.
    ASSERT_EQ(sender.Cmd("open s " + std::to_string(t2) + " 3000 out"), "ok");
    EXPECT_EQ(sender.Cmd("write out 2a 3000"), "0 1");
    EXPECT_EQ(sender.Cmd("close out 0"), "ok");
    EXPECT_EQ(lib.Done("two"), "ok 0 " + std::to_string(Num(sender.Cmd("id s"))));
    EXPECT_EQ(lib.Cmd("read r2 8 30000"), "0 1 2a");
    EXPECT_EQ(lib.Cmd("close r2 0"), "ok");

    // A cancel given while nothing waits is kept for the next wait.
    EXPECT_EQ(lib.Cmd("cancel m2"), "ok");
    EXPECT_EQ(lib.Cmd("wait m2 600000 r3 " + std::to_string(t2)), "null");
}

TEST_F(IPCClientRoutedTest, StreamsCarryMessagesAndEndings) {
    Proc app(ns), peer(ns);
    const unsigned a = Client(app, "a");
    Client(peer, "p");
    const std::string to = std::to_string(a);

    // Header, payload and extra data in separate transfers; the reader sees
    // "more data" until the writer's normal close and the last byte read.
    ASSERT_EQ(peer.Cmd("open p " + to + " 3000 w"), "ok");
    ASSERT_EQ(app.Cmd("wait a 30000 r " + to), "ok 0 " + peer.Cmd("id p"));
    EXPECT_EQ(peer.Cmd("write w 0102030405060708090a0b0c 3000"), "0 12");
    EXPECT_EQ(peer.Cmd("write w - 3000"), "0 0");  // an empty transfer is fine
    EXPECT_EQ(peer.Cmd("write w a1a2a3 3000"), "0 3");
    EXPECT_EQ(app.Cmd("read r 12 30000"), "1 12 0102030405060708090a0b0c");
    EXPECT_EQ(peer.Cmd("close w 0"), "ok");
    EXPECT_EQ(app.Cmd("read r 2 30000"), "1 2 a1a2");
    EXPECT_EQ(app.Cmd("read r 64 30000"), "0 1 a3");
    EXPECT_EQ(app.Cmd("close r 0"), "ok");

    // An abandoned stream reads as cancelled, not as a complete message.
    ASSERT_EQ(peer.Cmd("open p " + to + " 3000 w"), "ok");
    EXPECT_EQ(peer.Cmd("write w 0102 3000"), "0 2");
    EXPECT_EQ(peer.Cmd("close w 1"), "ok");
    ASSERT_EQ(app.Cmd("wait a 30000 r " + to).substr(0, 2), "ok");
    EXPECT_EQ(Words(app.Cmd("read r 64 30000"))[0], "6");
    EXPECT_EQ(app.Cmd("close r 0"), "ok");

    // A reader that gives up: the writer learns it.
    ASSERT_EQ(peer.Cmd("open p " + to + " 3000 w"), "ok");
    ASSERT_EQ(app.Cmd("wait a 30000 r " + to).substr(0, 2), "ok");
    EXPECT_EQ(app.Cmd("close r 1"), "ok");
    EXPECT_EQ(Words(peer.Cmd("write w 01 3000"))[0], "6");
    EXPECT_EQ(peer.Cmd("close w 0"), "ok");
}

TEST_F(IPCClientRoutedTest, StreamOfReleasedModuleEndsCancelled) {
    Proc app(ns), peer(ns);
    Client(app, "a");
    const unsigned b = Client(peer, "b");
    const std::string to = std::to_string(b);
    ASSERT_EQ(app.Cmd("open a " + to + " 3000 s"), "ok");
    ASSERT_EQ(peer.Cmd("wait b 30000 r " + to).substr(0, 2), "ok");
    EXPECT_EQ(app.Cmd("write s 0102 3000"), "0 2");

    // The writer's module goes while its stream is open: the router's
    // clean-up (one sweep over all slots) cancels the stream for the reader.
    EXPECT_EQ(app.Cmd("disconnect a"), "ok");
    EXPECT_EQ(router.Cmd("tick 64"), "ok");
    EXPECT_EQ(Words(peer.Cmd("read r 64 30000"))[0], "6");
    EXPECT_EQ(Words(app.Cmd("write s 03 3000"))[0], "6");
    EXPECT_EQ(app.Cmd("close s 1"), "ok");
    EXPECT_EQ(peer.Cmd("close r 0"), "ok");

    // Nothing of it is left in the way of new streams to the same module.
    ASSERT_EQ(router.Cmd("open server " + to + " 3000 s2"), "ok");
    EXPECT_EQ(router.Cmd("write s2 7f 3000"), "0 1");
    EXPECT_EQ(router.Cmd("close s2 0"), "ok");
    EXPECT_EQ(peer.Cmd("wait b 30000 r " + to), "ok 0 1");
    EXPECT_EQ(peer.Cmd("read r 64 30000"), "0 1 7f");
    EXPECT_EQ(peer.Cmd("close r 0"), "ok");
}

}  // namespace
