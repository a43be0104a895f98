// sorn-register: registers (or, with --unregister, unregisters) an
// in-process COM server in the component registration store, by calling
// its DllRegisterServer (DllUnregisterServer). The store is the one the COM
// layer reads (SORN_COM_STORE moves it). The module is named by its
// absolute path: a bare name would be looked up where anyone may put one.
//
//   sorn-register [--unregister] /absolute/path/to/module.so
#include <dlfcn.h>

#include <cstdint>
#include <cstdio>
#include <cstring>
#include <string>

int main(int argc, char** argv) {
    bool unregister = false;
    const char* module = nullptr;
    for (int i = 1; i < argc; ++i) {
        if (std::strcmp(argv[i], "--unregister") == 0) unregister = true;
        else if (module == nullptr) module = argv[i];
        else module = "";
    }
    if (module == nullptr || module[0] != '/') {
        std::fprintf(stderr, "usage: sorn-register [--unregister] /absolute/path/to/module.so\n");
        return 2;
    }
    void* handle = dlopen(module, RTLD_NOW | RTLD_LOCAL);
    if (handle == nullptr) {
        std::fprintf(stderr, "sorn-register: %s\n", dlerror());
        return 1;
    }
    const char* entry = unregister ? "DllUnregisterServer" : "DllRegisterServer";
    auto fn = reinterpret_cast<std::int32_t (*)()>(dlsym(handle, entry));
    if (fn == nullptr) {
        std::fprintf(stderr, "sorn-register: %s has no %s\n", module, entry);
        dlclose(handle);
        return 1;
    }
    const std::int32_t hr = fn();
    dlclose(handle);
    if (hr < 0) {
        std::fprintf(stderr, "sorn-register: %s failed with 0x%08X\n", entry, static_cast<std::uint32_t>(hr));
        return 1;
    }
    std::printf("%s: %s done\n", module, entry);
    return 0;
}
