// sorn-register: registers (or, with --unregister, unregisters) an
// in-process COM server in the component registration store, by calling
// its DllRegisterServer (DllUnregisterServer). The store is the one the COM
// layer reads (SORN_COM_STORE moves it). The module is named by its
// absolute path: a bare name would be looked up where anyone may put one.
#include "tools/common/CommandLine.h"

#include <dlfcn.h>

#include <cstdint>
#include <cstdio>
#include <cstring>
#include <string>

namespace {

const char kManual[] =
    "usage: sorn-register [--unregister] MODULE\n"
    "\n"
    "Registers the in-process COM server MODULE (an absolute path to a shared library,\n"
    "such as the COM bridge) in the component registration store by calling its\n"
    "DllRegisterServer; with --unregister, removes it by calling DllUnregisterServer.\n"
    "The store is the one the COM layer reads; SORN_COM_STORE names another.\n"
    "\n"
    "Options:\n"
    "  --unregister   unregister instead\n"
    "  --help, --version\n"
    "\n"
    "Output: \"MODULE: DllRegisterServer done\" (or DllUnregisterServer) on success.\n"
    "\n"
    "Exit status: 0 done; 1 the module cannot be loaded, lacks the entry or the entry\n"
    "failed (the reason on stderr); 2 a usage error.\n"
    "\n"
    "Example:\n"
    "  SORN_COM_STORE=/tmp/store sorn-register /usr/lib/libSorn_InterfacesCOM.so\n";

}  // namespace

int main(int argc, char** argv) {
    tools::CommandLine args({"sorn-register", kManual}, argc, argv);
    bool unregister = false;
    std::string path;
    while (args.Next()) {
        if (args.Flag("--unregister")) unregister = true;
        else if (path.empty() && args.Operand(path)) {
        } else args.Unknown();
    }
    if (path.empty()) args.Fail("name the module to register");
    if (path[0] != '/') args.Fail("the module must be named by its absolute path, not \"" + path + "\"");
    const char* module = path.c_str();
    void* handle = dlopen(module, RTLD_NOW | RTLD_LOCAL);
    if (handle == nullptr) {
        tools::Error("sorn-register", "%s", dlerror());
        return 1;
    }
    const char* entry = unregister ? "DllUnregisterServer" : "DllRegisterServer";
    auto fn = reinterpret_cast<std::int32_t (*)()>(dlsym(handle, entry));
    if (fn == nullptr) {
        tools::Error("sorn-register", "%s has no %s", module, entry);
        dlclose(handle);
        return 1;
    }
    const std::int32_t hr = fn();
    dlclose(handle);
    if (hr < 0) {
        tools::Error("sorn-register", "%s failed with 0x%08X", entry, static_cast<std::uint32_t>(hr));
        return 1;
    }
    std::printf("%s: %s done\n", module, entry);
    return 0;
}
