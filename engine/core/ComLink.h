// The engine's link to the client interface library: the library is reached
// through the COM bridge, whose object a worker thread of the link creates and
// keeps alive while the link is open. Opens are counted; each open hands out a
// core table of its own, and each close gives one use of the library back.
#pragma once

#include "interfaces/Sorn_Interfaces.h"

#include <cstdint>

namespace Sorn_Engine_ns {

class ComLink {
public:
    // The version the engine asks the library for.
    static constexpr std::uint32_t kVersion = 0x01010100;

    // `iface` receives a core table (release it through its slot 0 before the
    // matching Close); `actualVersion` (may be null) the library's version.
    // 1000, or a public status: 2002 without `iface`, 2003 when the worker
    // could not be started, 2011/2003/2015/2014 for a failed creation of the
    // bridge (2011 when it is not registered), 2012 when the bridge's method
    // failed, or the status the library put in its out record.
    static std::uint32_t Open(Sorn_ICore1_1** iface, std::uint32_t* actualVersion);
    // Ends one successful Open; the last one ends the worker. Without an open
    // link it does nothing.
    static void Close();

    // For tests: Open with another version word, and whether the worker lives.
    static std::uint32_t OpenVersion(std::uint32_t version, Sorn_ICore1_1** iface, std::uint32_t* actualVersion);
    static bool WorkerRunning();
    // The public status for a failed creation result of the bridge.
    static std::uint32_t MapCreationResult(std::int32_t hr);
};

}  // namespace Sorn_Engine_ns
