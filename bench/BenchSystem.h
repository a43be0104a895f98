// The system of a benchmark program that runs real processes: an IPC
// namespace of its own, so that a running system is never touched, and the
// router as a child process.
#pragma once

#include "ipcserver/IPCServer.h"

#include <signal.h>
#include <unistd.h>

#include <cstdlib>
#include <string>

namespace sorn_bench {

// Makes this process (and the children it forks) use the namespace `prefix`
// followed by this process's id, which it returns; a peer that ends while we
// write to it must not end the benchmark, so SIGPIPE is ignored.
inline std::string UseOwnNamespace(const std::string& prefix) {
    std::string ns = prefix + std::to_string(getpid());
    setenv("SORN_IPC_NAMESPACE", ns.c_str(), 1);
    signal(SIGPIPE, SIG_IGN);
    return ns;
}

// The body of a forked router child (with `manager` for the services it
// starts, else none).
[[noreturn]] inline void RouterMain(PlugInManager* manager = nullptr) {
    IPCServer router(manager);
    router.Start();
    _exit(0);
}

}  // namespace sorn_bench
