// sorn-register: registers (or, with --unregister, unregisters) an
// in-process COM server in the component registration store, by calling
// its DllRegisterServer (DllUnregisterServer). The store is the one the COM
// layer reads (SORN_COM_STORE moves it; a relative setting is refused). A
// failure says what its result means. The module is named by its
// absolute path: a bare name would be looked up where anyone may put one.
#include "comruntime/ComRuntime.h"
#include "tools/common/CommandLine.h"

#include <dlfcn.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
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
    "The store is the one the COM layer reads, /etc/sorn/ComRegistration;\n"
    "SORN_COM_STORE names another (an absolute path; anything else is refused).\n"
    "\n"
    "Options:\n"
    "  --unregister   unregister instead\n"
    "  --help, --version\n"
    "\n"
    "Output: \"MODULE: DllRegisterServer done (store STORE)\" (or DllUnregisterServer) on\n"
    "success. A failure says what its result means and, for a store that cannot be\n"
    "written, where and why.\n"
    "\n"
    "Exit status: 0 done; 1 SORN_COM_STORE is refused, the module cannot be loaded,\n"
    "lacks the entry or the entry failed (the reason on stderr); 2 a usage error.\n"
    "\n"
    "Example:\n"
    "  sorn-register /usr/lib/sorn/libSorn_InterfacesCOM.so      (as root, once installed)\n";

// Why the store cannot be written, as far as this account can see: its
// folder is missing, or the folder or the file may not be written.
std::string WhyNotWritable(const std::string& store) {
    const std::string folder = store.substr(0, store.rfind('/')).empty() ? "/" : store.substr(0, store.rfind('/'));
    struct stat st{};
    if (stat(folder.c_str(), &st) != 0)
        return "its folder " + folder + ": " + std::strerror(errno);
    if (access(folder.c_str(), W_OK) != 0)
        return "its folder " + folder + " may not be written by this account: " + std::strerror(errno) +
               " (run as root, or move the store with SORN_COM_STORE)";
    if (access(store.c_str(), F_OK) == 0 && access(store.c_str(), W_OK) != 0)
        return "the store may not be written by this account: " + std::string(std::strerror(errno));
    return "";
}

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
    std::string problem;
    const std::string store = Com::StorePath(&problem);
    if (!problem.empty()) {
        tools::Error("sorn-register", "%s", problem.c_str());
        return 1;
    }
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
        std::string detail;
        if (hr == Com::REGDB_E_WRITEREGDB || hr == Com::REGDB_E_READREGDB || hr == Com::E_ACCESSDENIED) {
            detail = ": " + store;
            if (hr == Com::REGDB_E_WRITEREGDB) {
                const std::string why = WhyNotWritable(store);
                if (!why.empty()) detail += ": " + why;
            }
        }
        tools::Error("sorn-register", "%s failed: %s (0x%08X)%s", entry, Com::ResultText(hr),
                     static_cast<std::uint32_t>(hr), detail.c_str());
        return 1;
    }
    std::printf("%s: %s done (store %s)\n", module, entry, store.c_str());
    return 0;
}
