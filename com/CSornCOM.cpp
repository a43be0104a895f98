#include "com/CSornCOM.h"

#include "comruntime/ComRuntime.h"
#include "comruntime/TypeLib.h"
#include "interfaces/Sorn_Interfaces.h"

#include <cstring>
#include <new>
#include <string>

using namespace Com;

namespace SornCOM {

namespace {

std::atomic<long> g_moduleLocks{0};

// The longest module path a type library is loaded from.
constexpr size_t kMaxModulePath = 260;

// Path of this module's own file, for its type library.
HRESULT OwnTypeInfo(REFIID guid, ITypeInfo** info) {
    const std::string path = ModulePathOf(reinterpret_cast<const void*>(&ModuleLockCount));
    if (path.empty() || path.size() > kMaxModulePath) return E_FAIL;
    return LoadTypeInfoFromModule(path, guid, info);
}

// One argument as the method takes it; `index` is its place in rgvarg.
struct Argument {
    VARIANT* value = nullptr;
    std::uint32_t index = 0;
};

// uVersion: a value, or a reference to a variant that holds a value.
HRESULT ReadVersion(const VARIANT* v, ULONG* out) {
    const VARIANT* source = v;
    if (v->vt == (VT_VARIANT | VT_BYREF)) {
        if (!v->pvarVal) return DISP_E_TYPEMISMATCH;
        source = v->pvarVal;
    }
    if (source->vt & (VT_BYREF | VT_ARRAY)) return DISP_E_TYPEMISMATCH;
    VARIANT converted;
    VariantInit(&converted);
    if (SUCCEEDED(VariantChangeType(&converted, source, 0, VT_UI4))) {
        *out = converted.ulVal;
        return S_OK;
    }
    if (SUCCEEDED(VariantChangeType(&converted, source, 0, VT_I4))) {
        *out = static_cast<ULONG>(converted.lVal);
        return S_OK;
    }
    return DISP_E_TYPEMISMATCH;
}

// puActualVersion: a reference to a 32-bit integer (possibly a null one).
HRESULT ReadVersionOut(const VARIANT* v, ULONG** out) {
    switch (v->vt) {
        case VT_I4 | VT_BYREF: case VT_UI4 | VT_BYREF: case VT_INT | VT_BYREF: case VT_UINT | VT_BYREF:
            *out = static_cast<ULONG*>(v->byref);
            return S_OK;
        default: return DISP_E_TYPEMISMATCH;
    }
}

// pvInData, pvOutData: a reference to an unsigned byte, or a reference to a
// variant that holds one (by reference, or by value converted in place).
HRESULT ReadByteRef(VARIANT* v, std::uint8_t** out) {
    if (v->vt == (VT_UI1 | VT_BYREF)) {
        *out = v->pbVal;
        return S_OK;
    }
    if (v->vt != (VT_VARIANT | VT_BYREF) || !v->pvarVal) return DISP_E_TYPEMISMATCH;
    VARIANT* inner = v->pvarVal;
    if (inner->vt == (VT_UI1 | VT_BYREF)) {
        *out = inner->pbVal;
        return S_OK;
    }
    if (inner->vt & (VT_BYREF | VT_ARRAY)) return DISP_E_TYPEMISMATCH;
    if (FAILED(VariantChangeType(inner, inner, 0, VT_UI1))) return DISP_E_TYPEMISMATCH;
    *out = &inner->bVal;
    return S_OK;
}

}  // namespace

void ModuleLock() { ++g_moduleLocks; }
void ModuleUnlock() { --g_moduleLocks; }
long ModuleLockCount() { return g_moduleLocks.load(); }

CSornCOM::CSornCOM() { ModuleLock(); }
CSornCOM::~CSornCOM() { ModuleUnlock(); }

CSornCOM* CSornCOM::Create() { return new (std::nothrow) CSornCOM; }

HRESULT CSornCOM::QueryInterface(REFIID iid, void** object) {
    if (!object) return E_POINTER;
    if (iid == IID_IUnknown || iid == IID_IDispatch || iid == IID_ISornCOM) {
        *object = static_cast<ISornCOM*>(this);
    } else if (iid == IID_IProvideClassInfo) {
        *object = static_cast<IProvideClassInfo*>(this);
    } else {
        *object = nullptr;
        return E_NOINTERFACE;
    }
    AddRef();
    return S_OK;
}

ULONG CSornCOM::AddRef() { return ++m_refs; }

ULONG CSornCOM::Release() {
    const ULONG left = --m_refs;
    if (left == 0) delete this;  // a component owns itself; the last reference ends it
    return left;
}

HRESULT CSornCOM::GetTypeInfoCount(std::uint32_t* count) {
    if (!count) return E_POINTER;
    ComPtr<ITypeInfo> info;
    *count = SUCCEEDED(OwnTypeInfo(IID_ISornCOM, info.Out())) ? 1 : 0;
    return S_OK;
}

HRESULT CSornCOM::GetTypeInfo(std::uint32_t index, LCID, ITypeInfo** info) {
    if (index != 0) return DISP_E_BADINDEX;
    if (!info) return E_POINTER;
    return OwnTypeInfo(IID_ISornCOM, info);
}

HRESULT CSornCOM::GetIDsOfNames(REFIID, OLECHAR** names, std::uint32_t count, LCID, DISPID* ids) {
    if (count == 0) return S_OK;
    if (!names || !ids) return E_POINTER;
    struct Known {
        const OLECHAR* name;
        DISPID id;
    };
    static constexpr Known kKnown[] = {
        {u"uVersion", 0}, {u"puActualVersion", 1}, {u"pvInData", 2}, {u"pvOutData", 3}, {u"Sorn_EntryPoint", 1},
    };
    for (std::uint32_t i = 0; i < count; ++i) ids[i] = DISPID_UNKNOWN;
    for (std::uint32_t i = 0; i < count; ++i) {
        bool found = false;
        for (const Known& k : kKnown) {
            if (OleNamesEqualNoCase(names[i], k.name)) {
                ids[i] = k.id;
                found = true;
                break;
            }
        }
        if (!found) return DISP_E_UNKNOWNNAME;
    }
    return S_OK;
}

HRESULT CSornCOM::Invoke(DISPID member, REFIID, LCID, std::uint16_t, DISPPARAMS* params, VARIANT* result,
                         EXCEPINFO*, std::uint32_t* argErr) {
    if (!params) return DISP_E_BADVARTYPE;
    if (params->cArgs >= 5) return DISP_E_BADPARAMCOUNT;
    if (result) VariantInit(result);
    if (params->cNamedArgs > params->cArgs || (params->cArgs > 0 && !params->rgvarg) ||
        (params->cNamedArgs > 0 && !params->rgdispidNamedArgs))
        return DISP_E_BADPARAMCOUNT;

    // Arguments arrive last first; named ones lead rgvarg and say their place.
    Argument args[4];
    for (std::uint32_t i = 0; i < params->cNamedArgs; ++i) {
        const DISPID id = params->rgdispidNamedArgs[i];
        if (id < 0 || static_cast<std::uint32_t>(id) >= params->cArgs || args[id].value) {
            if (argErr) *argErr = i;
            return DISP_E_PARAMNOTFOUND;
        }
        args[id] = {&params->rgvarg[i], i};
    }
    if (member != DISPID_Sorn_EntryPoint) return DISP_E_MEMBERNOTFOUND;
    if (params->cArgs != 4) return DISP_E_BADPARAMCOUNT;
    std::uint32_t next = params->cArgs;  // positional arguments, from the first
    for (Argument& a : args) {
        if (a.value) continue;
        --next;
        a = {&params->rgvarg[next], next};
    }

    auto fail = [&](const Argument& a) {
        if (argErr) *argErr = a.index;
        return DISP_E_TYPEMISMATCH;
    };
    ULONG version = 0;
    ULONG* actualVersion = nullptr;
    std::uint8_t* inData = nullptr;
    std::uint8_t* outData = nullptr;
    if (FAILED(ReadVersion(args[0].value, &version))) return fail(args[0]);
    if (FAILED(ReadVersionOut(args[1].value, &actualVersion))) return fail(args[1]);
    if (FAILED(ReadByteRef(args[2].value, &inData))) return fail(args[2]);
    if (FAILED(ReadByteRef(args[3].value, &outData))) return fail(args[3]);

    // The entry point fills a whole out record, but a dispatch caller hands
    // over one byte: fill a record of our own and give back what fits.
    Sorn_TEntryPointOut1 record{};
    const HRESULT hr = Sorn_EntryPoint(version, actualVersion, inData, reinterpret_cast<std::uint8_t*>(&record));
    if (hr == S_OK && outData) std::memcpy(outData, &record, sizeof *outData);
    // A root table cannot travel back through one byte: nobody could ever
    // release it, so it and its use of the library end here.
    if (hr == S_OK && record.uStatus == Sorn_Status_OK && record.pvInterface) {
        if ((version >> 16) == 0x0101) {
            auto* core = static_cast<Sorn_ICore1_1*>(record.pvInterface);
            core->Release(core);
        } else {
            auto* core = static_cast<Sorn_ICore1_0*>(record.pvInterface);
            core->Release(core);
        }
    }
    if (hr == S_OK && record.pfnRelease) record.pfnRelease();
    return hr;
}

HRESULT CSornCOM::Sorn_EntryPoint(ULONG uVersion, ULONG* puActualVersion, std::uint8_t* pvInData,
                                  std::uint8_t* pvOutData) {
    return ::Sorn_EntryPoint(uVersion, puActualVersion, pvInData, pvOutData) ? S_OK : S_FALSE;
}

HRESULT CSornCOM::GetClassInfo(ITypeInfo** info) {
    if (!info) return E_POINTER;
    *info = nullptr;
    return OwnTypeInfo(CLSID_CSornCOM, info);
}

}  // namespace SornCOM
