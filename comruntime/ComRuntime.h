// The component runtime of a process: per-thread initialisation, creation of
// in-process classes from the registration store, and the store itself.
#pragma once

#include "comruntime/Com.h"

#include <string>

namespace Com {

constexpr std::uint32_t COINIT_APARTMENTTHREADED = 0x2;

// Counted per thread: the first call on a thread gives S_OK, each further one
// S_FALSE; every successful call needs its CoUninitialize.
COMRUNTIME_API HRESULT CoInitialize(void* reserved);
COMRUNTIME_API HRESULT CoInitializeEx(void* reserved, std::uint32_t model);
// Ends one CoInitialize of this thread. When the last initialised thread of the
// process ends its last one, the libraries that allow it are unloaded.
COMRUNTIME_API void CoUninitialize();

// Creates an instance of an in-process class on an initialised thread.
// CO_E_NOTINITIALIZED on a thread without CoInitialize; REGDB_E_CLASSNOTREG
// when the store names no library for the class (or no store can be read);
// E_ACCESSDENIED when the store, the library it names or that library's
// folder is owned by someone else or writable by others (or the library is a
// symbolic link); E_INVALIDARG when the store's setting is refused
// (StorePath); HRESULT_MOD_NOT_FOUND when the library cannot be loaded;
// CO_E_ERRORINDLL when it has no DllGetClassObject; else the factory's result.
COMRUNTIME_API HRESULT CoCreateInstance(REFCLSID clsid, IUnknown* outer, std::uint32_t context, REFIID iid,
                                        void** object);
COMRUNTIME_API HRESULT CoGetClassObject(REFCLSID clsid, std::uint32_t context, void* reserved, REFIID iid,
                                        void** object);
// Unloads each loaded library whose DllCanUnloadNow answers S_OK.
COMRUNTIME_API void CoFreeUnusedLibraries();

// --- Registration store: one file in a fixed place that maps keys (written
// like registry paths, "CLSID\{...}\InprocServer32") to text values; a key's
// unnamed value is the key itself. Only in-process libraries given by
// absolute path are ever loaded from it.
constexpr const char* kDefaultStorePath = "/etc/sorn/ComRegistration";
// The environment setting that moves the store (tests, a private install).
constexpr const char* kStorePathSetting = "SORN_COM_STORE";

// The store in use: the setting when set, else the fixed place. A setting
// that is not an absolute path is refused: the result is empty, `problem`
// (when given) names the setting, and every store operation gives
// E_INVALIDARG.
COMRUNTIME_API std::string StorePath(std::string* problem = nullptr);
// Reads one value. REGDB_E_CLASSNOTREG when the store or the key is missing,
// E_ACCESSDENIED when the store may not be trusted.
COMRUNTIME_API HRESULT StoreGet(const std::string& key, std::string* value);
// Sets one value (keys and values hold no tab or line break: E_INVALIDARG).
// Writers are serialised by a lock file beside the store; the store is
// replaced whole (written beside it, then renamed), mode 0644.
COMRUNTIME_API HRESULT StoreSet(const std::string& key, const std::string& value);
// Removes the key and every key below it.
COMRUNTIME_API HRESULT StoreDeleteTree(const std::string& key);

// Absolute path of the shared library that holds `address` (for a module's
// own registration), empty when unknown.
COMRUNTIME_API std::string ModulePathOf(const void* address);

}  // namespace Com
