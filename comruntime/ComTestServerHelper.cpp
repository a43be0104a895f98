// A small in-process server for the runtime's tests: one class whose
// objects count themselves, with the usual four exports.
#include "comruntime/Com.h"
#include "comruntime/TypeLib.h"

#include <atomic>
#include <new>

using namespace Com;

// The type information tests compare against these GUIDs, names, texts and the id 1. The class
// GUID must also stay equal to kClass below.
COM_TYPELIB(
    "library TestLib {11111111-2222-3333-4444-555555555555} 1.0 1033 \"Test Type Library\"\n"
    "coclass TestClass {11111111-2222-3333-4444-666666666666} \"Test Class\" default ITest\n"
    "interface ITest {11111111-2222-3333-4444-777777777777} dual \"Test Interface\"\n"
    "method ITest 1 Ping \"method Ping\" value\n");

namespace {

constexpr CLSID kClass = {0x11111111, 0x2222, 0x3333, {0x44, 0x44, 0x66, 0x66, 0x66, 0x66, 0x66, 0x66}};
// Sum of living objects, references to the factory and server locks; the library may be unloaded
// only at 0.
std::atomic<long> g_locks{0};

class Counted final : public IUnknown {
public:
    Counted() { ++g_locks; }
    HRESULT QueryInterface(REFIID iid, void** object) override {
        if (!object) return E_POINTER;
        if (iid != IID_IUnknown) { *object = nullptr; return E_NOINTERFACE; }
        *object = this;
        AddRef();
        return S_OK;
    }
    ULONG AddRef() override { return ++m_refs; }
    ULONG Release() override {
        ULONG left = --m_refs;
        // The result is returned from the local copy, because the member is gone after the delete.
        if (left == 0) delete this;
        return left;
    }
private:
    // Private, so an object can end only through Release.
    ~Counted() { --g_locks; }
    // Starts at 1, the creator's own reference, which CreateInstance gives up.
    std::atomic<ULONG> m_refs{1};
};

class Factory final : public IClassFactory {
public:
    HRESULT QueryInterface(REFIID iid, void** object) override {
        if (!object) return E_POINTER;
        if (iid != IID_IUnknown && iid != IID_IClassFactory) { *object = nullptr; return E_NOINTERFACE; }
        *object = this;
        AddRef();
        return S_OK;
    }
    // The factory is a static object that is never deleted, so its references go straight into
    // g_locks and the returned numbers are constants.
    ULONG AddRef() override { ++g_locks; return 2; }
    ULONG Release() override { --g_locks; return 1; }
    HRESULT CreateInstance(IUnknown* outer, REFIID iid, void** object) override {
        if (!object) return E_POINTER;
        *object = nullptr;
        if (outer) return CLASS_E_NOAGGREGATION;
        auto* c = new (std::nothrow) Counted;
        if (!c) return E_OUTOFMEMORY;
        // On success the references go 1, 2, 1 and the caller holds the last. For an unsupported
        // interface they go 1, 0, so the Release destroys the object and the error is returned.
        HRESULT hr = c->QueryInterface(iid, object);
        c->Release();
        return hr;
    }
    HRESULT LockServer(std::int32_t lock) override {
        if (lock) ++g_locks; else --g_locks;
        return S_OK;
    }
};

Factory g_factory;

}  // namespace

extern "C" __attribute__((visibility("default"))) HRESULT DllGetClassObject(REFCLSID clsid, REFIID iid, void** object) {
    if (!object) return E_POINTER;
    *object = nullptr;
    if (clsid != kClass) return CLASS_E_CLASSNOTAVAILABLE;
    // Adds a reference, which keeps the library loaded until the caller releases the factory.
    return g_factory.QueryInterface(iid, object);
}

extern "C" __attribute__((visibility("default"))) HRESULT DllCanUnloadNow() { return g_locks == 0 ? S_OK : S_FALSE; }
