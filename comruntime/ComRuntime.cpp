// Per-thread initialisation and in-process class creation.
#include "comruntime/ComRuntime.h"
#include "comruntime/internal/Trust.h"

#include <dlfcn.h>
#include <sys/stat.h>
#include <unistd.h>

#include <map>
#include <mutex>
#include <string>

namespace Com {

namespace {

thread_local unsigned t_initCount = 0;

using GetClassObjectFn = HRESULT (*)(REFCLSID, REFIID, void**);
using CanUnloadNowFn = HRESULT (*)();

struct LoadedLibrary {
    void* handle = nullptr;
    GetClassObjectFn getClassObject = nullptr;
    CanUnloadNowFn canUnloadNow = nullptr;
};

// Libraries loaded for classes, by absolute path, and the number of threads
// that are initialised. One recursive mutex guards both; it is held across a
// library's DllGetClassObject and DllCanUnloadNow, so that no library is
// unloaded between the two (a library may create classes of its own in them).
struct Process {
    std::recursive_mutex lock;
    std::map<std::string, LoadedLibrary> libraries;
    unsigned initialisedThreads = 0;
};

// E_ACCESSDENIED unless the library is a regular file (no symbolic link) in a
// folder that, like the file, only root or the running user can change;
// HRESULT_MOD_NOT_FOUND when either is missing.
HRESULT CheckLibrary(const std::string& path) {
    struct stat file{};
    if (lstat(path.c_str(), &file) != 0) return HRESULT_MOD_NOT_FOUND;
    if (!S_ISREG(file.st_mode) || !OwnedAndKept(file)) return E_ACCESSDENIED;
    const std::string folder = path.substr(0, path.find_last_of('/') + 1);
    struct stat dir{};
    if (stat(folder.c_str(), &dir) != 0) return HRESULT_MOD_NOT_FOUND;
    if (!S_ISDIR(dir.st_mode) || !OwnedAndKept(dir)) return E_ACCESSDENIED;
    return S_OK;
}

Process& TheProcess() {
    static Process* process = new Process;  // lives until exit: threads may end after statics
    return *process;
}

}  // namespace

HRESULT CoInitializeEx(void*, std::uint32_t) {
    if (t_initCount == 0xFFFFFFFFu) return E_UNEXPECTED;
    if (t_initCount++ > 0) return S_FALSE;
    Process& p = TheProcess();
    std::lock_guard<std::recursive_mutex> hold(p.lock);
    ++p.initialisedThreads;
    return S_OK;
}

HRESULT CoInitialize(void* reserved) { return CoInitializeEx(reserved, COINIT_APARTMENTTHREADED); }

void CoUninitialize() {
    if (t_initCount == 0) return;  // not initialised: nothing to end
    if (--t_initCount > 0) return;
    bool last = false;
    {
        Process& p = TheProcess();
        std::lock_guard<std::recursive_mutex> hold(p.lock);
        last = --p.initialisedThreads == 0;
    }
    if (last) CoFreeUnusedLibraries();
}

void CoFreeUnusedLibraries() {
    Process& p = TheProcess();
    std::lock_guard<std::recursive_mutex> hold(p.lock);
    for (auto it = p.libraries.begin(); it != p.libraries.end();) {
        if (it->second.canUnloadNow && it->second.canUnloadNow() == S_OK) {
            dlclose(it->second.handle);
            it = p.libraries.erase(it);
        } else {
            ++it;
        }
    }
}

HRESULT CoGetClassObject(REFCLSID clsid, std::uint32_t context, void*, REFIID iid, void** object) {
    if (!object) return E_POINTER;
    *object = nullptr;
    if (t_initCount == 0) return CO_E_NOTINITIALIZED;
    if (!(context & CLSCTX_INPROC_SERVER)) return REGDB_E_CLASSNOTREG;

    std::string path;
    HRESULT hr = StoreGet("CLSID\\" + GuidToString(clsid) + "\\InprocServer32", &path);
    if (FAILED(hr)) return hr;
    // Only a library named by its absolute path: never a bare name that the
    // loader would search for, never a path relative to the current directory.
    if (path.empty() || path[0] != '/') return REGDB_E_CLASSNOTREG;

    Process& p = TheProcess();
    std::lock_guard<std::recursive_mutex> hold(p.lock);
    auto it = p.libraries.find(path);
    if (it == p.libraries.end()) {
        if (FAILED(hr = CheckLibrary(path))) return hr;
        void* handle = dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL);
        if (!handle) return HRESULT_MOD_NOT_FOUND;
        LoadedLibrary lib;
        lib.handle = handle;
        lib.getClassObject = reinterpret_cast<GetClassObjectFn>(dlsym(handle, "DllGetClassObject"));
        lib.canUnloadNow = reinterpret_cast<CanUnloadNowFn>(dlsym(handle, "DllCanUnloadNow"));
        if (!lib.getClassObject) {
            dlclose(handle);
            return CO_E_ERRORINDLL;
        }
        it = p.libraries.emplace(path, lib).first;
    }
    // The library stays loaded until its DllCanUnloadNow allows otherwise, and
    // it cannot allow that while the reference handed out here lives.
    return it->second.getClassObject(clsid, iid, object);
}

HRESULT CoCreateInstance(REFCLSID clsid, IUnknown* outer, std::uint32_t context, REFIID iid, void** object) {
    if (!object) return E_POINTER;
    *object = nullptr;
    ComPtr<IClassFactory> factory;
    HRESULT hr = CoGetClassObject(clsid, context, nullptr, IID_IClassFactory, factory.OutVoid());
    if (FAILED(hr)) return hr;
    if (!factory) return E_UNEXPECTED;
    return factory->CreateInstance(outer, iid, object);
}

std::string ModulePathOf(const void* address) {
    Dl_info info{};
    if (!dladdr(address, &info) || !info.dli_fname || !*info.dli_fname) return {};
    char resolved[4096];
    if (!realpath(info.dli_fname, resolved)) return {};
    return resolved;
}

}  // namespace Com
