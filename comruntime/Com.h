// Component objects in process: identities, result values, the base
// interfaces, UTF-16 strings and the automation values that dispatch calls
// carry. The layouts are the ones a component's vtable and its callers agree
// on: interfaces are classes of pure virtual functions with no virtual
// destructor, so that slot n of the vtable is the n-th function declared
// along the inheritance chain.
#pragma once

#include "comruntime/Export.h"

#include <cstdint>
#include <string>

namespace Com {

using HRESULT = std::int32_t;
using ULONG = std::uint32_t;
using DISPID = std::int32_t;
using LCID = std::uint32_t;
using OLECHAR = char16_t;
using BSTR = OLECHAR*;
using VARTYPE = std::uint16_t;

struct GUID {
    std::uint32_t Data1;
    std::uint16_t Data2;
    std::uint16_t Data3;
    std::uint8_t Data4[8];
};
using IID = GUID;
using CLSID = GUID;
using REFIID = const IID&;
using REFCLSID = const CLSID&;

inline bool operator==(const GUID& a, const GUID& b) {
    if (a.Data1 != b.Data1 || a.Data2 != b.Data2 || a.Data3 != b.Data3) return false;
    for (int i = 0; i < 8; ++i)
        if (a.Data4[i] != b.Data4[i]) return false;
    return true;
}
inline bool operator!=(const GUID& a, const GUID& b) { return !(a == b); }

// "{8C779023-BD0E-43A0-A876-C4A54E0A7D5C}" (upper case hex, braces).
COMRUNTIME_API std::string GuidToString(const GUID& guid);
// Reads the braced form in either case; false for anything else.
COMRUNTIME_API bool GuidFromString(const std::string& text, GUID* guid);

// Result values used by this system's components, in one table.
constexpr HRESULT S_OK = 0;
constexpr HRESULT S_FALSE = 1;
constexpr HRESULT E_NOTIMPL = static_cast<HRESULT>(0x80004001u);
constexpr HRESULT E_NOINTERFACE = static_cast<HRESULT>(0x80004002u);
constexpr HRESULT E_POINTER = static_cast<HRESULT>(0x80004003u);
constexpr HRESULT E_FAIL = static_cast<HRESULT>(0x80004005u);
constexpr HRESULT E_UNEXPECTED = static_cast<HRESULT>(0x8000FFFFu);
constexpr HRESULT E_ACCESSDENIED = static_cast<HRESULT>(0x80070005u);
constexpr HRESULT E_OUTOFMEMORY = static_cast<HRESULT>(0x8007000Eu);
constexpr HRESULT E_INVALIDARG = static_cast<HRESULT>(0x80070057u);
constexpr HRESULT HRESULT_MOD_NOT_FOUND = static_cast<HRESULT>(0x8007007Eu);
constexpr HRESULT CLASS_E_NOAGGREGATION = static_cast<HRESULT>(0x80040110u);
constexpr HRESULT CLASS_E_CLASSNOTAVAILABLE = static_cast<HRESULT>(0x80040111u);
constexpr HRESULT REGDB_E_CLASSNOTREG = static_cast<HRESULT>(0x80040154u);
constexpr HRESULT REGDB_E_WRITEREGDB = static_cast<HRESULT>(0x80040151u);
constexpr HRESULT REGDB_E_READREGDB = static_cast<HRESULT>(0x80040150u);
constexpr HRESULT CO_E_NOTINITIALIZED = static_cast<HRESULT>(0x800401F0u);
constexpr HRESULT CO_E_DLLNOTFOUND = static_cast<HRESULT>(0x800401F8u);
constexpr HRESULT CO_E_ERRORINDLL = static_cast<HRESULT>(0x800401F9u);
constexpr HRESULT DISP_E_UNKNOWNINTERFACE = static_cast<HRESULT>(0x80020001u);
constexpr HRESULT DISP_E_MEMBERNOTFOUND = static_cast<HRESULT>(0x80020003u);
constexpr HRESULT DISP_E_PARAMNOTFOUND = static_cast<HRESULT>(0x80020004u);
constexpr HRESULT DISP_E_TYPEMISMATCH = static_cast<HRESULT>(0x80020005u);
constexpr HRESULT DISP_E_UNKNOWNNAME = static_cast<HRESULT>(0x80020006u);
constexpr HRESULT DISP_E_BADVARTYPE = static_cast<HRESULT>(0x80020008u);
constexpr HRESULT DISP_E_OVERFLOW = static_cast<HRESULT>(0x8002000Au);
constexpr HRESULT DISP_E_BADINDEX = static_cast<HRESULT>(0x8002000Bu);
constexpr HRESULT DISP_E_BADPARAMCOUNT = static_cast<HRESULT>(0x8002000Eu);
constexpr HRESULT TYPE_E_ELEMENTNOTFOUND = static_cast<HRESULT>(0x8002802Bu);
constexpr HRESULT TYPE_E_CANTLOADLIBRARY = static_cast<HRESULT>(0x80029C4Au);
// What a result means, in words ("the registration store could not be
// written"); "an unknown result" for a value not in the table above.
COMRUNTIME_API const char* ResultText(HRESULT hr);

constexpr bool SUCCEEDED(HRESULT hr) { return hr >= 0; }
constexpr bool FAILED(HRESULT hr) { return hr < 0; }

// Class contexts; only in-process servers exist here.
constexpr std::uint32_t CLSCTX_INPROC_SERVER = 0x1;

constexpr IID IID_IUnknown = {0x00000000, 0x0000, 0x0000, {0xC0, 0, 0, 0, 0, 0, 0, 0x46}};
constexpr IID IID_IClassFactory = {0x00000001, 0x0000, 0x0000, {0xC0, 0, 0, 0, 0, 0, 0, 0x46}};
constexpr IID IID_IDispatch = {0x00020400, 0x0000, 0x0000, {0xC0, 0, 0, 0, 0, 0, 0, 0x46}};
constexpr IID IID_ITypeInfo = {0x00020401, 0x0000, 0x0000, {0xC0, 0, 0, 0, 0, 0, 0, 0x46}};
constexpr IID IID_IProvideClassInfo = {0xB196B283, 0xBAB4, 0x101A, {0xB6, 0x9C, 0x00, 0xAA, 0x00, 0x34, 0x1D, 0x07}};
constexpr IID IID_NULL = {0, 0, 0, {0, 0, 0, 0, 0, 0, 0, 0}};

// --- UTF-16 strings: a 32-bit byte length before the characters, which end
// in a NUL that the length does not count. A null BSTR is the empty string.
COMRUNTIME_API BSTR SysAllocString(const OLECHAR* text);
COMRUNTIME_API BSTR SysAllocStringLen(const OLECHAR* text, ULONG length);
COMRUNTIME_API void SysFreeString(BSTR text);
COMRUNTIME_API ULONG SysStringLen(BSTR text);
// UTF-8 <-> UTF-16 helpers for our own callers (invalid sequences become U+FFFD).
COMRUNTIME_API BSTR BstrFromUtf8(const std::string& text);
COMRUNTIME_API std::string Utf8FromOle(const OLECHAR* text);
// Compares two NUL-terminated names without regard to (ASCII and Latin-1) case.
COMRUNTIME_API bool OleNamesEqualNoCase(const OLECHAR* a, const OLECHAR* b);

// Owns one BSTR.
class Bstr {
public:
    Bstr() = default;
    explicit Bstr(BSTR owned) : m_text(owned) {}
    ~Bstr() { SysFreeString(m_text); }
    Bstr(const Bstr&) = delete;
    Bstr& operator=(const Bstr&) = delete;
    BSTR Get() const { return m_text; }
    BSTR* Out() { SysFreeString(m_text); m_text = nullptr; return &m_text; }
    BSTR Detach() { BSTR t = m_text; m_text = nullptr; return t; }
private:
    BSTR m_text = nullptr;
};

// --- Automation values.
enum : VARTYPE {
    VT_EMPTY = 0, VT_NULL = 1, VT_I2 = 2, VT_I4 = 3, VT_R4 = 4, VT_R8 = 5, VT_BSTR = 8,
    VT_DISPATCH = 9, VT_ERROR = 10, VT_BOOL = 11, VT_VARIANT = 12, VT_UNKNOWN = 13,
    VT_I1 = 16, VT_UI1 = 17, VT_UI2 = 18, VT_UI4 = 19, VT_I8 = 20, VT_UI8 = 21,
    VT_INT = 22, VT_UINT = 23,
    VT_ARRAY = 0x2000, VT_BYREF = 0x4000,
    VT_TYPEMASK = 0x0FFF,
};

class IUnknown;
class IDispatch;

struct VARIANT {
    VARTYPE vt;
    std::uint16_t wReserved1, wReserved2, wReserved3;
    union {
        std::int8_t cVal;
        std::uint8_t bVal;
        std::int16_t iVal;
        std::uint16_t uiVal;
        std::int32_t lVal;
        std::uint32_t ulVal;
        std::int64_t llVal;
        std::uint64_t ullVal;
        float fltVal;
        double dblVal;
        std::int16_t boolVal;  // -1 true, 0 false
        HRESULT scode;
        BSTR bstrVal;
        IUnknown* punkVal;
        IDispatch* pdispVal;
        void* parray;
        std::int8_t* pcVal;
        std::uint8_t* pbVal;
        std::int16_t* piVal;
        std::uint16_t* puiVal;
        std::int32_t* plVal;
        std::uint32_t* pulVal;
        std::int64_t* pllVal;
        std::uint64_t* pullVal;
        float* pfltVal;
        double* pdblVal;
        std::int16_t* pboolVal;
        BSTR* pbstrVal;
        VARIANT* pvarVal;
        void* byref;
    };
};
static_assert(sizeof(VARIANT) == 16);

COMRUNTIME_API void VariantInit(VARIANT* v);
// Frees what the value owns (a BSTR, an interface reference) and makes it empty.
COMRUNTIME_API HRESULT VariantClear(VARIANT* v);
// Converts `source` (by value or by reference) to the value type `type`
// (integers, VT_BOOL, VT_R4/R8 and decimal VT_BSTR text). DISP_E_TYPEMISMATCH
// for what cannot be converted, DISP_E_OVERFLOW for what does not fit,
// DISP_E_BADVARTYPE for arrays and by-reference targets.
COMRUNTIME_API HRESULT VariantChangeType(VARIANT* dest, const VARIANT* source, std::uint16_t flags, VARTYPE type);

struct DISPPARAMS {
    VARIANT* rgvarg;             // arguments in reverse order: the last one first
    DISPID* rgdispidNamedArgs;   // ids of the first cNamedArgs entries of rgvarg
    std::uint32_t cArgs;
    std::uint32_t cNamedArgs;
};

struct EXCEPINFO {
    std::uint16_t wCode;
    std::uint16_t wReserved;
    BSTR bstrSource;
    BSTR bstrDescription;
    BSTR bstrHelpFile;
    std::uint32_t dwHelpContext;
    void* pvReserved;
    HRESULT (*pfnDeferredFillIn)(EXCEPINFO*);
    HRESULT scode;
};

constexpr std::uint16_t DISPATCH_METHOD = 0x1;
constexpr std::uint16_t DISPATCH_PROPERTYGET = 0x2;
constexpr DISPID DISPID_UNKNOWN = -1;

// --- Interfaces.
class IUnknown {
public:
    virtual HRESULT QueryInterface(REFIID iid, void** object) = 0;
    virtual ULONG AddRef() = 0;
    virtual ULONG Release() = 0;
protected:
    ~IUnknown() = default;
};

enum TYPEKIND : std::int32_t { TKIND_INTERFACE = 3, TKIND_DISPATCH = 4, TKIND_COCLASS = 5 };

// The part of a type description that this system reads: its identity, its
// kind, its names and help strings, and the dispatch ids of its members.
class ITypeInfo : public IUnknown {
public:
    virtual HRESULT GetGuid(GUID* guid) = 0;
    virtual HRESULT GetTypeKind(TYPEKIND* kind) = 0;
    // memid DISPID_UNKNOWN (-1) describes the type itself.
    virtual HRESULT GetDocumentation(DISPID memid, BSTR* name, BSTR* doc) = 0;
    virtual HRESULT GetIDsOfNames(OLECHAR** names, ULONG count, DISPID* ids) = 0;
    // Coclasses: the type description of their default interface.
    virtual HRESULT GetDefaultInterface(ITypeInfo** info) = 0;
protected:
    ~ITypeInfo() = default;
};

class IDispatch : public IUnknown {
public:
    virtual HRESULT GetTypeInfoCount(std::uint32_t* count) = 0;
    virtual HRESULT GetTypeInfo(std::uint32_t index, LCID lcid, ITypeInfo** info) = 0;
    virtual HRESULT GetIDsOfNames(REFIID iid, OLECHAR** names, std::uint32_t count, LCID lcid, DISPID* ids) = 0;
    virtual HRESULT Invoke(DISPID member, REFIID iid, LCID lcid, std::uint16_t flags, DISPPARAMS* params,
                           VARIANT* result, EXCEPINFO* excepInfo, std::uint32_t* argErr) = 0;
protected:
    ~IDispatch() = default;
};

class IClassFactory : public IUnknown {
public:
    virtual HRESULT CreateInstance(IUnknown* outer, REFIID iid, void** object) = 0;
    virtual HRESULT LockServer(std::int32_t lock) = 0;
protected:
    ~IClassFactory() = default;
};

class IProvideClassInfo : public IUnknown {
public:
    virtual HRESULT GetClassInfo(ITypeInfo** info) = 0;
protected:
    ~IProvideClassInfo() = default;
};

// Holds one reference on an interface.
template <class T>
class ComPtr {
public:
    ComPtr() = default;
    ~ComPtr() { Reset(); }
    ComPtr(const ComPtr&) = delete;
    ComPtr& operator=(const ComPtr&) = delete;
    T* Get() const { return m_p; }
    T* operator->() const { return m_p; }
    explicit operator bool() const { return m_p != nullptr; }
    // Takes over a reference the caller already holds.
    void Attach(T* p) { Reset(); m_p = p; }
    T* Detach() { T* p = m_p; m_p = nullptr; return p; }
    void** OutVoid() { Reset(); return reinterpret_cast<void**>(&m_p); }
    T** Out() { Reset(); return &m_p; }
    void Reset() { if (m_p) { T* p = m_p; m_p = nullptr; p->Release(); } }
private:
    T* m_p = nullptr;
};

}  // namespace Com
