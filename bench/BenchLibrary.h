// Shared helpers for the benchmark programs that drive the client library or
// the raw IPC client: opening the library's core, a client with a module id,
// and writing one whole stream.
#pragma once

#include "interfaces/Sorn_Interfaces.h"
#include "ipcclient/IPComms.h"

#include <linux/futex.h>
#include <sched.h>
#include <sys/mman.h>
#include <sys/syscall.h>
#include <time.h>
#include <unistd.h>

#include <atomic>
#include <cstdint>
#include <new>

namespace sorn_bench {

inline bool Ok(StatusCode st) { return st == StatusCode::Ok; }

// The library's core table, or null when the entry point refuses.
inline Sorn_ICore1_1* OpenCore() {
    Sorn_TEntryPointOut1 out{};
    std::uint32_t actual = 0;
    if (!Sorn_EntryPoint(SORN_INTERFACES_REQUEST_1_1, &actual, nullptr, reinterpret_cast<std::uint8_t*>(&out)) ||
        out.uStatus != Sorn_Status_OK)
        return nullptr;
    return static_cast<Sorn_ICore1_1*>(out.pvInterface);
}

// A raw client that has its module id (the router may still be starting).
inline IPCommsPtr ClientWithModule() {
    for (int i = 0; i < 500; ++i) {
        IPCommsPtr c(IIPComms::CreateClient());
        if (c && c->GetModuleId()) return c;
        usleep(10000);
    }
    return nullptr;
}

// Writes `size` bytes to module `to` as one stream.
inline bool WriteStream(IIPComms* c, std::uint16_t to, const std::uint8_t* bytes, std::uint32_t size) {
    IIPCStream* s = c->OpenWriter(to, 5000);
    if (!s || IsIPCWriterNotConnected(s)) return false;
    std::uint32_t n = size;
    const StatusCode st = s->Transfer(const_cast<std::uint8_t*>(bytes), n, 5000);
    s->Close(st != StatusCode::Ok);
    return st == StatusCode::Ok;
}

// The monotonic clock in nanoseconds, the same in every process.
inline std::uint64_t NowNs() {
    timespec t{};
    clock_gettime(CLOCK_MONOTONIC, &t);
    return static_cast<std::uint64_t>(t.tv_sec) * 1000000000ull + static_cast<std::uint64_t>(t.tv_nsec);
}

// An acknowledgement that a message was read whole, from a benchmark's peer
// process or from a callback thread: a counter in memory shared across fork.
// A busy waiter gives its CPU away between looks, to the threads there that
// it waits for (or to nobody, when its peer runs on another CPU); it sleeps
// only after half a millisecond. A sleep here would add the wake of an idle
// CPU, which on a virtual machine grows from a few to tens of microseconds
// with the length of the wait: it would weigh on the slower of two compared
// sides alone and make their ratio say more than their difference.
class SharedAck {
public:
    // Made before the fork; lives until the process ends.
    static SharedAck* Create() {
        void* p = mmap(nullptr, sizeof(SharedAck), PROT_READ | PROT_WRITE, MAP_SHARED | MAP_ANONYMOUS, -1, 0);
        return p == MAP_FAILED ? nullptr : new (p) SharedAck;
    }

    // The peer: one message read, whole or not.
    void Give(bool ok) {
        if (!ok) m_failed.store(1);
        m_given.fetch_add(1);
        if (m_sleeping.load())
            syscall(SYS_futex, reinterpret_cast<std::uint32_t*>(&m_given), FUTEX_WAKE, 1, nullptr, nullptr, 0);
    }

    // The waiter: the next acknowledgement (5 s at most); false when it did
    // not come or a message was not read whole. `busy`: look again between
    // yields before sleeping.
    bool Take(bool busy) {
        const std::uint32_t expected = ++m_taken;
        auto arrived = [&] { return static_cast<std::int32_t>(m_given.load() - expected) >= 0; };
        if (busy) {
            const std::uint64_t until = NowNs() + kBusyNs;
            while (!arrived() && NowNs() < until) sched_yield();
        }
        const std::uint64_t deadline = NowNs() + 5000000000ull;
        m_sleeping.store(1);
        for (;;) {
            const std::uint32_t v = m_given.load();
            if (static_cast<std::int32_t>(v - expected) >= 0) break;
            const std::uint64_t now = NowNs();
            if (now >= deadline) {
                m_sleeping.store(0);
                return false;
            }
            const std::uint64_t left = deadline - now;
            timespec ts{static_cast<time_t>(left / 1000000000ull), static_cast<long>(left % 1000000000ull)};
            syscall(SYS_futex, reinterpret_cast<std::uint32_t*>(&m_given), FUTEX_WAIT, v, &ts, nullptr, 0);
        }
        m_sleeping.store(0);
        return m_failed.load() == 0;
    }

private:
    static constexpr std::uint64_t kBusyNs = 500000;

    std::atomic<std::uint32_t> m_given{0};
    std::atomic<std::uint32_t> m_failed{0};
    std::atomic<std::uint32_t> m_sleeping{0};
    std::uint32_t m_taken = 0;  // the waiter's own
};
static_assert(sizeof(std::atomic<std::uint32_t>) == sizeof(std::uint32_t), "a futex word");

}  // namespace sorn_bench
