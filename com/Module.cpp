// The module's exports: the class factory, the unload test and the
// registration of the class, its names and its type library in the store.
#include "com/CSornCOM.h"

#include "comruntime/ComRuntime.h"
#include "comruntime/TypeLib.h"

#include <string>

using namespace Com;
using namespace SornCOM;

// C linkage keeps the names unmangled, so that a loader can find them with dlsym.
#define SORNCOM_EXPORT extern "C" __attribute__((visibility("default")))

namespace {

// The module's project name (the AppID's value).
constexpr const char* kProjectName = "InterfacesCOM";
constexpr const char* kFriendlyName = "CSornCOM Object";
constexpr const char* kProgId = "InterfacesCOM.SornCOM.1";
// Names the class without a version; its CurVer value leads to the versioned name above.
constexpr const char* kIndependentProgId = "InterfacesCOM.SornCOM";
// The application id under which the module registers itself.
constexpr GUID kAppId = {0x315BA3E6, 0x4FE2, 0x4D54, {0xAE, 0x31, 0x13, 0x60, 0xB8, 0x8D, 0x01, 0x91}};

// One static instance serves every caller and has no count of its own: references go into the
// module's count, and no Release destroys it.
class ClassFactory final : public IClassFactory {
public:
    HRESULT QueryInterface(REFIID iid, void** object) override {
        if (!object) return E_POINTER;
        if (iid != IID_IUnknown && iid != IID_IClassFactory) {
            *object = nullptr;
            return E_NOINTERFACE;
        }
        *object = static_cast<IClassFactory*>(this);
        AddRef();
        return S_OK;
    }
    // The factory is static; its references keep the module loaded.
    ULONG AddRef() override { ModuleLock(); return 2; }
    // The result is a constant and not a count; it stays above zero because the object lives on.
    ULONG Release() override { ModuleUnlock(); return 1; }
    HRESULT CreateInstance(IUnknown* outer, REFIID iid, void** object) override {
        if (!object) return E_POINTER;
        *object = nullptr;
        // Objects of this class cannot be part of an outer object, so an outer IUnknown is refused
        // before anything is made.
        if (outer) return CLASS_E_NOAGGREGATION;
        CSornCOM* created = CSornCOM::Create();
        if (!created) return E_OUTOFMEMORY;
        // Create leaves one reference and a successful query adds the caller's, so the Release
        // below goes from 2 to 1. If the query fails, that Release drops the only reference and
        // the object goes away.
        const HRESULT hr = created->QueryInterface(iid, object);
        created->Release();
        return hr;
    }
    HRESULT LockServer(std::int32_t lock) override {
        if (lock) ModuleLock(); else ModuleUnlock();
        return S_OK;
    }
};

ClassFactory g_factory;

// The address of a function in this module identifies the module's own file rather than the host
// program's.
std::string OwnPath() { return ModulePathOf(reinterpret_cast<const void*>(&ModuleLockCount)); }

struct Value {
    std::string key, value;
};

}  // namespace

SORNCOM_EXPORT HRESULT DllGetClassObject(REFCLSID clsid, REFIID iid, void** object) {
    if (!object) return E_POINTER;
    *object = nullptr;
    if (clsid != CLSID_CSornCOM) return CLASS_E_CLASSNOTAVAILABLE;
    // The reference handed out counts as a use, so the module reports itself busy until the caller
    // releases the factory.
    return g_factory.QueryInterface(iid, object);
}

SORNCOM_EXPORT HRESULT DllCanUnloadNow() { return ModuleLockCount() == 0 ? S_OK : S_FALSE; }

SORNCOM_EXPORT HRESULT DllRegisterServer() {
    const std::string path = OwnPath();
    // Clients load the module from the stored path whatever their working directory, so a relative
    // path is refused before anything is written.
    if (path.empty() || path[0] != '/') return E_FAIL;
    const std::string clsid = GuidToString(CLSID_CSornCOM);
    const std::string appid = GuidToString(kAppId);
    const std::string classKey = std::string("CLSID\\") + clsid;
    const Value values[] = {
        {kProgId, kFriendlyName},
        {std::string(kProgId) + "\\CLSID", clsid},
        {kIndependentProgId, kFriendlyName},
        {std::string(kIndependentProgId) + "\\CLSID", clsid},
        {std::string(kIndependentProgId) + "\\CurVer", kProgId},
        {classKey, kFriendlyName},
        {classKey + "\\ProgID", kProgId},
        {classKey + "\\VersionIndependentProgID", kIndependentProgId},
        {classKey + "\\Programmable", ""},
        {classKey + "\\InprocServer32", path},
        {classKey + "\\InprocServer32\\ThreadingModel", "apartment"},
        {classKey + "\\TypeLib", GuidToString(LIBID_InterfacesCOM)},
        {classKey + "\\AppID", appid},
        {"AppID\\" + appid, kProjectName},
        {"AppID\\InterfacesCOM.DLL\\AppID", appid},
    };
    // Stops at the first failure; values already written stay in the store.
    for (const Value& v : values) {
        const HRESULT hr = StoreSet(v.key, v.value);
        if (FAILED(hr)) return hr;
    }
    return RegisterTypeLibFromModule(path);
}

// Unlike registration, this carries on after a failure to remove as much as it can, and returns
// the last failure seen. Deleting a key takes its subkeys along, so the class key covers
// InprocServer32 and the rest.
SORNCOM_EXPORT HRESULT DllUnregisterServer() {
    const std::string appid = GuidToString(kAppId);
    HRESULT result = S_OK;
    // The AppID key itself stays: other modules register below it too.
    for (const std::string& key : {std::string(kProgId), std::string(kIndependentProgId),
                                   "CLSID\\" + GuidToString(CLSID_CSornCOM), "AppID\\" + appid,
                                   std::string("AppID\\InterfacesCOM.DLL")}) {
        const HRESULT hr = StoreDeleteTree(key);
        if (FAILED(hr)) result = hr;
    }
    const std::string path = OwnPath();
    if (!path.empty()) {
        const HRESULT hr = UnRegisterTypeLibFromModule(path);
        if (FAILED(hr)) result = hr;
    }
    return result;
}
