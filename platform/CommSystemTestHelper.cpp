// A scripted party of the communication system for the multi-process tests:
// reads one command per line on stdin and answers one line on stdout. The
// process ends at end of input or on "exit" (a clean stop).
#include "platform/ThisCommSystem.h"
#include "platform/internal/CommLayout.h"
#include "platform/internal/CommTestHooks.h"

#include <grp.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/resource.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <iostream>
#include <map>
#include <random>
#include <thread>
#include <sstream>
#include <string>
#include <vector>

namespace {

// The bytes a helper writes: a counting pattern, continued over the writes of
// one stream, so that a reader can check every byte.
std::uint8_t PatternByte(std::uint64_t i) { return static_cast<std::uint8_t>((i * 7 + 3) % 251); }

// std::endl also flushes. Without that an answer could stay in the buffer when stdout is a pipe,
// and the test would wait for a line already written.
void Answer(const std::string& line) {
    std::cout << line << std::endl;
}

// The address of the run's proof socket (name table entry 3 beside the objects).
sockaddr_un ProofSocketAddress() {
    const char* ns = std::getenv("SORN_IPC_NAMESPACE");
    const std::string path = std::string("/dev/shm/") + (ns ? ns : "sorn") + "." +
                             Sorn_Sys::internal::CommNameEntryForTest(3).substr(7);
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    std::snprintf(addr.sun_path, sizeof addr.sun_path, "%s", path.c_str());
    return addr;
}

}  // namespace

int main() {
    ThisCommSystem* comm = nullptr;
    std::map<std::uint16_t, std::uint64_t> written;  // pattern position per stream
    std::vector<int> idle;                          // connections that say nothing
    std::string line;
    while (std::getline(std::cin, line)) {
        std::istringstream in(line);
        std::string cmd;
        in >> cmd;
        try {
            if (cmd == "server" || cmd == "client") {
                comm = ThisCommSystem::Create(cmd == "server");
                Answer("ok");
            } else if (cmd == "module") {
                Answer(std::to_string(comm->CreateModule()));
            } else if (cmd == "release_module") {
                unsigned id;
                in >> id;
                comm->ReleaseModule(static_cast<std::uint16_t>(id));
                Answer("ok");
            } else if (cmd == "live") {
                unsigned id;
                in >> id;
                Answer(comm->IsModuleLive(static_cast<std::uint16_t>(id)) ? "1" : "0");
            } else if (cmd == "writer") {
                unsigned from, to, ms;
                in >> from >> to >> ms;
                const std::uint16_t s =
                    comm->CreateStreamWriter(static_cast<std::uint16_t>(from), static_cast<std::uint16_t>(to), ms);
                written[s] = 0;  // a new stream's pattern starts again
                Answer(std::to_string(s));
            } else if (cmd == "accept") {
                unsigned module, stream;
                in >> module >> stream;
                Answer(comm->CreateStreamReader(static_cast<std::uint16_t>(module), static_cast<std::uint16_t>(stream))
                           ? "1"
                           : "0");
            } else if (cmd == "waitlist") {
                unsigned ms, id;
                in >> ms;
                std::vector<Sorn_Sys::Module_ID_Entry> list;
                while (in >> id) {
                    Sorn_Sys::Module_ID_Entry e;
                    e.ModuleId = static_cast<std::uint16_t>(id);
                    list.push_back(e);
                }
                std::uint32_t count = static_cast<std::uint32_t>(list.size());
                const std::uint16_t s = comm->WaitForNewStream_ID(list.data(), count, ms);
                Answer(std::to_string(s) + " " + std::to_string(count));
            } else if (cmd == "write") {
                unsigned to, stream, n, ms;
                in >> to >> stream >> n >> ms;
                std::vector<std::uint8_t> data(n);
                std::uint64_t& pos = written[static_cast<std::uint16_t>(stream)];
                for (unsigned i = 0; i < n; ++i) data[i] = PatternByte(pos + i);
                std::uint32_t len = n;
                const StatusCode st = comm->WritePacket(static_cast<std::uint16_t>(to),
                                                        static_cast<std::uint16_t>(stream), data.data(), len, ms);
                pos += len;
                Answer(std::to_string(st.GetCode()) + " " + std::to_string(len));
            } else if (cmd == "release_writer" || cmd == "cancel_writer" || cmd == "release_reader" ||
                       cmd == "cancel_reader") {
                unsigned module, stream;
                in >> module >> stream;
                const auto m = static_cast<std::uint16_t>(module);
                const auto s = static_cast<std::uint16_t>(stream);
                if (cmd == "release_writer") comm->ReleaseStreamWriter(m, s);
                else if (cmd == "cancel_writer") comm->CancelStreamWriter(m, s);
                else if (cmd == "release_reader") comm->ReleaseStreamReader(m, s);
                else comm->CancelStreamReader(m, s);
                Answer("ok");
            } else if (cmd == "name") {
                unsigned index;
                in >> index;
                Answer(Sorn_Sys::internal::CommNameEntryForTest(index));
            } else if (cmd == "prove") {
                unsigned to, stream, role, ms;
                in >> to >> stream >> role >> ms;
                Answer(std::to_string(comm->ProveStreamWriter(static_cast<std::uint16_t>(to),
                                                              static_cast<std::uint16_t>(stream),
                                                              static_cast<std::uint8_t>(role), ms)
                                          .GetCode()));
            } else if (cmd == "prove_raw") {
                unsigned stream, module, sequence, role;
                in >> stream >> module >> sequence >> role;
                Answer(std::to_string(Sorn_Sys::internal::CommSendProofForTest(
                    static_cast<std::uint16_t>(stream), static_cast<std::uint16_t>(module), sequence,
                    static_cast<std::uint8_t>(role))));
            } else if (cmd == "drop_to") {
                // Runs on as another account (the test is root): uid and gid.
                unsigned uid, gid;
                in >> uid >> gid;
                const gid_t g = gid;
                Answer(setgroups(1, &g) == 0 && setgid(gid) == 0 && setuid(uid) == 0 ? "ok" : "failed");
            } else if (cmd == "poke_writer") {
                // A rogue's write into the stream table: the writer field of a slot.
                unsigned stream, module;
                in >> stream >> module;
                std::atomic_ref<std::uint16_t>(Sorn_Sys::internal::CommStreamTableForTest()->record[stream & 63].writer)
                    .store(static_cast<std::uint16_t>(module));
                Answer("ok");
            } else if (cmd == "idle_proof_connections") {
                // Connects to the run's proof socket n times and says nothing.
                unsigned n;
                in >> n;
                sockaddr_un addr = ProofSocketAddress();
                unsigned made = 0;
                for (unsigned i = 0; i < n; ++i) {
                    const int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
                    if (fd >= 0 && connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0) ++made;
                    idle.push_back(fd);
                }
                Answer(std::to_string(made));
            } else if (cmd == "flood_proof_socket") {
                // Connects to the proof socket and closes again, as fast as
                // `threads` threads can, for `ms`; answers the connects the
                // kernel let through and those it refused.
                unsigned threads, ms;
                in >> threads >> ms;
                const sockaddr_un addr = ProofSocketAddress();
                std::atomic<unsigned long> through{0}, refused{0};
                const auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
                std::vector<std::thread> flood;
                for (unsigned t = 0; t < threads; ++t)
                    flood.emplace_back([&] {
                        while (std::chrono::steady_clock::now() < until) {
                            const int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
                            if (fd < 0) continue;
                            if (connect(fd, reinterpret_cast<const sockaddr*>(&addr), sizeof addr) == 0) ++through;
                            else ++refused;
                            close(fd);
                        }
                    });
                for (auto& t : flood) t.join();
                Answer(std::to_string(through.load()) + " " + std::to_string(refused.load()));
            } else if (cmd == "ignore_shares") {
                Sorn_Sys::internal::CommIgnoreSharesForTest();
                Answer("ok");
            } else if (cmd == "lock_owner") {
                Answer(std::to_string(Sorn_Sys::internal::CommLockOwnerForTest()));
            } else if (cmd == "poke_lock") {
                // A rogue's write into the table lock word.
                unsigned long value;
                in >> value;
                std::atomic_ref<std::uint32_t>(Sorn_Sys::internal::CommSyncAreaForTest()->tableLock)
                    .store(static_cast<std::uint32_t>(value));
                Answer("ok");
            } else if (cmd == "scribble") {
                // Random bytes at random places of the stream table's records
                // and counters and of the sync area, `rounds` times `count`,
                // answered at once; the writes go on in the background.
                unsigned seed, count, rounds;
                in >> seed >> count >> rounds;
                auto* table = reinterpret_cast<std::uint8_t*>(Sorn_Sys::internal::CommStreamTableForTest());
                auto* sync = reinterpret_cast<std::uint8_t*>(Sorn_Sys::internal::CommSyncAreaForTest());
                std::thread([=] {
                    std::mt19937 rng(seed);
                    for (unsigned r = 0; r < rounds; ++r) {
                        for (unsigned i = 0; i < count; ++i) {
                            const bool inTable = rng() & 1;
                            // Records and counters; the lock word, slot events and the first bells.
                            const std::size_t at = inTable ? rng() % 1032 : 64 + rng() % (64 * 65 + 256);
                            std::atomic_ref<std::uint8_t>((inTable ? table : sync)[at])
                                .store(static_cast<std::uint8_t>(rng()));
                        }
                        usleep(1000);
                    }
                }).detach();
                Answer("ok");
            } else if (cmd == "hold_lock") {
                Answer(Sorn_Sys::internal::CommHoldTableLockForTest() ? "ok" : "failed");
            } else if (cmd == "fork_child") {
                // A child made by fork without exec that lives until killed;
                // answered once the child runs (its fork handlers are done).
                int ready[2];
                if (pipe(ready) != 0) throw "pipe failed";
                const pid_t pid = fork();
                if (pid == 0) {
                    close(ready[0]);
                    const char byte = 1;
                    if (write(ready[1], &byte, 1) != 1) _exit(1);
                    for (;;) pause();
                }
                close(ready[1]);
                char byte = 0;
                const bool started = pid > 0 && read(ready[0], &byte, 1) == 1;
                close(ready[0]);
                Answer(started ? std::to_string(pid) : "0");
            } else if (cmd == "exit") {
                Answer("bye");
                if (comm) comm->Release();
                return 0;
            } else {
                Answer("err unknown command");
            }
        } catch (const char* text) {
            Answer(std::string("err ") + text);
        }
    }
    if (comm) comm->Release();
    return 0;
}
