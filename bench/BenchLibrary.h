// Shared helpers for the benchmark programs that drive the client library or
// the raw IPC client: opening the library's core, a client with a module id,
// and writing one whole stream.
#pragma once

#include "interfaces/Sorn_Interfaces.h"
#include "ipcclient/IPComms.h"

#include <unistd.h>

#include <cstdint>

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

}  // namespace sorn_bench
