// The communication system between two processes, beside a Unix-domain
// socket pair doing the same exchange in the same run: the round trip of a
// 64-byte message (each way: create stream, write, read, release) and the
// throughput of one stream moving 16 MiB in 4 KiB writes (with a plain memcpy
// of the same bytes as the physical bound). Both processes are pinned, on two
// CPUs and on one.
#include "bench/BenchMain.h"
#include "platform/ThisCommSystem.h"

#include <signal.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

namespace {

constexpr std::uint32_t kMessage = 64;
constexpr std::uint32_t kChunk = 4096;
// A whole multiple of kChunk (16 MiB / 4 KiB = 4096 writes), so the send loops that step by kChunk
// land exactly on kVolume, the total the receivers test for.
constexpr std::size_t kVolume = 16u << 20;
constexpr std::uint32_t kWaitMs = 10000;

// Both callers reach this before they fork their Peer, so parent and child work in one namespace,
// named after the parent's pid. A first call made in the child would open a different namespace
// and the two would not meet.
ThisCommSystem& Comm() {
    static ThisCommSystem* comm = [] {
        // A namespace of our own: a running system is never touched, and the
        // run's objects go at exit.
        setenv("SORN_IPC_NAMESPACE", ("bench" + std::to_string(getpid())).c_str(), 1);
        return ThisCommSystem::Create(true);
    }();
    return *comm;
}

// A peer process made by fork, pinned to the second side's CPU, ended with
// the benchmark.
class Peer {
public:
    // The body runs in the child alone and gets the pipe's write end. What it captures by
    // reference is the child's own copy from the moment of the fork, so values made later have to
    // travel through the pipe.
    template <class Body>
    Peer(benchmark::State& state, Body body) {
        int fds[2];
        if (pipe(fds) != 0) std::abort();
        m_pid = fork();
        if (m_pid == 0) {
            close(fds[0]);
            // The child inherits the parent's one-CPU mask, so it has to be moved. The parent's
            // Pin has already made the CPU choice, and the fork copies it, so both sides use the
            // same pair without sampling again.
            sorn_bench::PinSelf(sorn_bench::CpuOf(state, sorn_bench::kSecond));
            body(fds[1]);
            // Leaves without running exit handlers or flushing the stdio buffers copied from the
            // parent, which would otherwise print the parent's pending output twice.
            _exit(0);
        }
        // With the parent's copy of the write end closed, a child that dies before sending its id
        // gives end of file, and ReadId aborts instead of blocking forever.
        close(fds[1]);
        m_fd = fds[0];
    }
    ~Peer() {
        close(m_fd);
        // The bodies loop without an end of their own, so the child is killed; waitpid then reaps
        // it, so that no zombie is left after each run.
        kill(m_pid, SIGKILL);
        waitpid(m_pid, nullptr, 0);
    }
    // Blocks until the child has created its module, so the first message has a destination that
    // exists.
    std::uint16_t ReadId() {
        std::uint16_t id = 0;
        if (read(m_fd, &id, sizeof id) != sizeof id) std::abort();
        return id;
    }

private:
    pid_t m_pid = -1;
    int m_fd = -1;
};

// One message of `len` bytes from `from` to `to`.
bool SendMessage(const ThisCommSystem& c, std::uint16_t from, std::uint16_t to, const void* data, std::uint32_t len) {
    // The stream belongs to the receiving module: the later write and release name it by `to` and
    // s together. An id of 0 means no stream was made.
    const std::uint16_t s = c.CreateStreamWriter(from, to, kWaitMs);
    if (!s) return false;
    std::uint32_t n = len;
    const StatusCode st = c.WritePacket(to, s, data, n, kWaitMs);
    // Also reached after a failed write, so the stream is let go on both outcomes.
    c.ReleaseStreamWriter(to, s);
    return st == StatusCode::Ok;
}

// Receives one message into `buf`, reading until the writer's end (a reader
// that let go first would leave the writer with "Stopped").
std::size_t ReceiveMessage(const ThisCommSystem& c, std::uint16_t module, void* buf, std::uint32_t cap) {
    const std::uint16_t s = c.WaitForNewStream_ID(module, kWaitMs);
    if (!s || !c.CreateStreamReader(module, s)) return 0;
    std::size_t total = 0;
    for (;;) {
        std::uint32_t n = cap;
        // Each read starts again at the front of buf, so a stream longer than cap overwrites
        // earlier bytes and only the count is complete. The throughput sink counts 16 MiB through
        // a 4 KiB buffer this way. An error status ends the loop too, with the bytes so far as the
        // result, so callers compare it with the exact size they expect.
        const StatusCode st = c.ReadPacket(module, s, buf, n, kWaitMs);
        total += n;
        if (st != StatusCode::MoreDataAvailable) break;  // Ok: the writer ended and all is read
    }
    c.ReleaseStreamReader(module, s);
    return total;
}

void WriteId(int fd, std::uint16_t id) {
    if (write(fd, &id, sizeof id) != sizeof id) _exit(1);
}

void BM_CommRoundTrip(benchmark::State& state) {
    sorn_bench::Pin pin(state, sorn_bench::kFirst);
    if (!pin) return;
    ThisCommSystem& c = Comm();
    // Created before the fork so the child knows the id through its capture. The echo module is
    // created after it, in the child, so its id comes back through the pipe.
    const std::uint16_t ours = c.CreateModule();
    Peer peer(state, [&](int fd) {
        const std::uint16_t echo = c.CreateModule();
        WriteId(fd, echo);
        std::uint8_t buf[kMessage + 1];
        // A wait that times out yields 0, which is not kMessage, so the echo sends nothing and
        // waits again.
        for (;;)
            if (ReceiveMessage(c, echo, buf, sizeof buf) == kMessage) SendMessage(c, echo, ours, buf, kMessage);
    });
    const std::uint16_t echo = peer.ReadId();
    std::uint8_t msg[kMessage + 1] = {1, 2, 3};
    rusage ru0{};
    // RUSAGE_SELF covers all threads of this process but not the forked peer, so the switches
    // counter shows one side of the exchange.
    getrusage(RUSAGE_SELF, &ru0);
    const long cs0 = ru0.ru_nvcsw + ru0.ru_nivcsw;
    const auto start = std::chrono::steady_clock::now();
    for (auto _ : state) {
        if (!SendMessage(c, ours, echo, msg, kMessage) || ReceiveMessage(c, ours, msg, sizeof msg) != kMessage) {
            state.SkipWithError("round trip failed");
            break;
        }
    }
    const double ns = std::chrono::duration<double, std::nano>(std::chrono::steady_clock::now() - start).count();
    // Half the wall time of a round trip: 8000 ns there and back is reported as 4000. The test
    // avoids dividing by zero when no iteration completed.
    state.counters["one_way_ns"] = state.iterations() ? ns / static_cast<double>(state.iterations()) / 2 : 0;
    rusage ru{};
    getrusage(RUSAGE_SELF, &ru);
    // Context switches of this process per round trip (the cost on one CPU).
    state.counters["switches"] =
        static_cast<double>(ru.ru_nvcsw + ru.ru_nivcsw - cs0) / static_cast<double>(state.iterations());
    c.ReleaseModule(ours);
}
// Without UseRealTime the run name ends at "cpus:2" or "cpus:1", and the ratio at the end of the
// file has to spell it that way.
BENCHMARK(BM_CommRoundTrip)->Name("BM_CommRoundTrip/64")->Apply(sorn_bench::Placements);

void BM_UnixSocketRoundTrip(benchmark::State& state) {
    sorn_bench::Pin pin(state, sorn_bench::kFirst);
    if (!pin) return;
    int sv[2];
    // Made before the fork so both processes hold the pair; each then closes the end it does not
    // use.
    if (socketpair(AF_UNIX, SOCK_STREAM, 0, sv) != 0) std::abort();
    Peer peer(state, [&](int) {
        // If the child kept this end open, its read would not see end of file when the parent
        // closes its own, and the exit below would not be taken.
        close(sv[0]);
        std::uint8_t buf[kMessage];
        for (;;) {
            std::size_t got = 0;
            // A stream socket keeps no message boundaries, so one read may return part of the 64
            // bytes.
            while (got < kMessage) {
                const ssize_t n = read(sv[1], buf + got, kMessage - got);
                if (n <= 0) _exit(0);
                got += static_cast<std::size_t>(n);
            }
            if (write(sv[1], buf, kMessage) != kMessage) _exit(0);
        }
    });
    close(sv[1]);
    std::uint8_t msg[kMessage] = {1, 2, 3};
    const auto start = std::chrono::steady_clock::now();
    for (auto _ : state) {
        if (write(sv[0], msg, kMessage) != kMessage) std::abort();
        std::size_t got = 0;
        while (got < kMessage) {
            const ssize_t n = read(sv[0], msg + got, kMessage - got);
            if (n <= 0) std::abort();
            got += static_cast<std::size_t>(n);
        }
    }
    const double ns = std::chrono::duration<double, std::nano>(std::chrono::steady_clock::now() - start).count();
    state.counters["one_way_ns"] = state.iterations() ? ns / static_cast<double>(state.iterations()) / 2 : 0;
    close(sv[0]);
}
BENCHMARK(BM_UnixSocketRoundTrip)->Name("BM_UnixSocketRoundTrip/64")->Apply(sorn_bench::Placements);

void BM_CommThroughput(benchmark::State& state) {
    sorn_bench::Pin pin(state, sorn_bench::kFirst);
    if (!pin) return;
    ThisCommSystem& c = Comm();
    const std::uint16_t ours = c.CreateModule();
    Peer peer(state, [&](int fd) {
        const std::uint16_t sink = c.CreateModule();
        WriteId(fd, sink);
        std::vector<std::uint8_t> buf(kChunk);
        for (;;) {
            const std::size_t got = ReceiveMessage(c, sink, buf.data(), kChunk);
            // A transfer cut short by a timeout or an error gives a smaller total and is answered
            // with 0, which makes the sender report a failure.
            const std::uint8_t ack = got == kVolume ? 1 : 0;
            SendMessage(c, sink, ours, &ack, 1);
        }
    });
    const std::uint16_t sink = peer.ReadId();
    std::vector<std::uint8_t> chunk(kChunk, 0x5C);
    rusage ru0{};
    getrusage(RUSAGE_SELF, &ru0);
    for (auto _ : state) {
        const std::uint16_t s = c.CreateStreamWriter(ours, sink, kWaitMs);
        bool ok = s != 0;
        for (std::size_t sent = 0; ok && sent < kVolume; sent += kChunk) {
            // Set anew for each write because the call gets a modifiable length; the loop counts
            // by kChunk, not by n.
            std::uint32_t n = kChunk;
            ok = c.WritePacket(sink, s, chunk.data(), n, kWaitMs) == StatusCode::Ok;
        }
        // Must come before the wait for the ack: the sink reads until the writer's end and answers
        // only then, so a stream still held would leave both sides waiting.
        c.ReleaseStreamWriter(sink, s);
        std::uint8_t ack = 0;
        // After a failed write the ack is not waited for. Otherwise the ack keeps the sink's
        // draining of the stream inside the timed iteration.
        if (!ok || ReceiveMessage(c, ours, &ack, 1) != 1 || ack != 1) {
            state.SkipWithError("transfer failed");
            break;
        }
    }
    // This yields bytes_per_second, the figure the Throughput ratio is taken from.
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * kVolume));
    rusage ru{};
    getrusage(RUSAGE_SELF, &ru);
    // Context switches of this process per 4 KiB write.
    state.counters["switches"] = static_cast<double>(ru.ru_nvcsw + ru.ru_nivcsw - ru0.ru_nvcsw - ru0.ru_nivcsw) /
                                 static_cast<double>(state.iterations() * (kVolume / kChunk));
    c.ReleaseModule(ours);
}
// Rates are then taken over wall time. By default they would use this process's CPU time, which
// leaves out the time spent waiting for the peer.
BENCHMARK(BM_CommThroughput)->Name("BM_CommThroughput/4096")->Apply(sorn_bench::Placements)->UseRealTime();

void BM_UnixSocketThroughput(benchmark::State& state) {
    sorn_bench::Pin pin(state, sorn_bench::kFirst);
    if (!pin) return;
    int sv[2];
    if (socketpair(AF_UNIX, SOCK_STREAM, 0, sv) != 0) std::abort();
    Peer peer(state, [&](int) {
        close(sv[0]);
        std::vector<std::uint8_t> buf(kChunk);
        for (;;) {
            std::size_t got = 0;
            while (got < kVolume) {
                const ssize_t n = read(sv[1], buf.data(), std::min<std::size_t>(kChunk, kVolume - got));
                if (n <= 0) _exit(0);
                got += static_cast<std::size_t>(n);
            }
            const std::uint8_t ack = 1;
            if (write(sv[1], &ack, 1) != 1) _exit(0);
        }
    });
    close(sv[1]);
    std::vector<std::uint8_t> chunk(kChunk, 0x5C);
    for (auto _ : state) {
        for (std::size_t sent = 0; sent < kVolume; sent += kChunk)
            if (write(sv[0], chunk.data(), kChunk) != static_cast<ssize_t>(kChunk)) std::abort();
        // Plays the part of the ack in the stream benchmark, so both figures cover writing,
        // draining and one short answer.
        std::uint8_t ack = 0;
        if (read(sv[0], &ack, 1) != 1) std::abort();
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * kVolume));
    close(sv[0]);
}
BENCHMARK(BM_UnixSocketThroughput)->Name("BM_UnixSocketThroughput/4096")->Apply(sorn_bench::Placements)->UseRealTime();

void BM_Memcpy(benchmark::State& state) {
    std::vector<std::uint8_t> src(kVolume, 0x5C), dst(kVolume);
    for (auto _ : state) {
        for (std::size_t off = 0; off < kVolume; off += kChunk) std::memcpy(dst.data() + off, src.data() + off, kChunk);
        // Nothing reads the copied bytes, so these two calls keep the compiler from dropping the
        // copies.
        benchmark::DoNotOptimize(dst.data());
        benchmark::ClobberMemory();
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * kVolume));
}
BENCHMARK(BM_Memcpy)->Name("BM_Memcpy/4096")->UseRealTime();

}  // namespace

// Names must match the runs exactly, with /real_time where UseRealTime adds it; otherwise an
// unfiltered run reports the ratio as missing and exits with 1.
SORN_BENCH_MAIN({"comm_roundtrip_vs_unix_socket", "BM_CommRoundTrip/64/cpus:*", "BM_UnixSocketRoundTrip/64/cpus:*"},
                {"comm_throughput_vs_unix_socket", "BM_CommThroughput/4096/cpus:*/real_time",
                 "BM_UnixSocketThroughput/4096/cpus:*/real_time",
                 sorn_bench::Ratio::Throughput})
