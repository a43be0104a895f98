#include "com/ComModuleFixture.h"
#include "com/ISornCOM.h"
#include "interfaces/Sorn_Interfaces.h"

#include <cstring>
#include <filesystem>

using namespace Com;
using namespace SornCOM;

namespace {

class Bridge : public ComModule {
protected:
    void SetUp() override {
        // The base must go first: CoCreateInstance needs the registered class and the initialised
        // thread that it sets up.
        ComModule::SetUp();
        ASSERT_EQ(CoCreateInstance(CLSID_CSornCOM, nullptr, CLSCTX_INPROC_SERVER, IID_ISornCOM, m_com.OutVoid()),
                  S_OK);
    }
    void TearDown() override {
        // The object's code lives in the module, so its last Release has to run before the base
        // closes the module and uninitialises the thread.
        m_com.Reset();
        ComModule::TearDown();
    }
    ComPtr<ISornCOM> m_com;
};

// Writes the 32-bit union member whatever the tag; VT_I4 and VT_UI4 share those bits, so a version
// such as 0x02000000 reads the same under either.
VARIANT Value(VARTYPE vt, std::uint32_t v) {
    VARIANT x;
    VariantInit(&x);
    x.vt = vt;
    x.ulVal = v;
    return x;
}
// The variant only borrows p, which must outlive it. VT_UI1, for instance, becomes 0x4011, a
// reference to one byte.
VARIANT Ref(VARTYPE vt, void* p) {
    VARIANT x;
    VariantInit(&x);
    x.vt = static_cast<VARTYPE>(vt | VT_BYREF);
    x.byref = p;
    return x;
}

}  // namespace

TEST_F(ComModule, RegistrationWritesTheStoreAndUnregistrationRemovesIt) {
    const std::string classKey = "CLSID\\{8C779023-BD0E-43A0-A876-C4A54E0A7D5C}";
    struct Case {
        std::string key, value;
    };
    // A sample of the keys, not the full set. The path is compared in canonical form because the
    // module stores an absolute one; the TypeLib entry comes from RegisterTypeLibFromModule, not
    // from DllRegisterServer's own table.
    const Case cases[] = {
        {classKey, "CSornCOM Object"},
        {classKey + "\\InprocServer32", std::filesystem::canonical(SORN_COM_MODULE).string()},
        {classKey + "\\InprocServer32\\ThreadingModel", "apartment"},
        {classKey + "\\ProgID", "InterfacesCOM.SornCOM.1"},
        {classKey + "\\VersionIndependentProgID", "InterfacesCOM.SornCOM"},
        {classKey + "\\TypeLib", "{315BA3E6-4FE2-4D54-AE31-1360B88D0191}"},
        {"InterfacesCOM.SornCOM\\CurVer", "InterfacesCOM.SornCOM.1"},
        {"InterfacesCOM.SornCOM.1\\CLSID", "{8C779023-BD0E-43A0-A876-C4A54E0A7D5C}"},
        {"AppID\\InterfacesCOM.DLL\\AppID", "{315BA3E6-4FE2-4D54-AE31-1360B88D0191}"},
        {"TypeLib\\{315BA3E6-4FE2-4D54-AE31-1360B88D0191}\\1.0", "InterfacesCOM 1.0 Type Library"},
    };
    for (const Case& c : cases) {
        std::string v;
        EXPECT_EQ(StoreGet(c.key, &v), S_OK) << c.key;
        EXPECT_EQ(v, c.value) << c.key;
    }
    ASSERT_EQ(Call("DllUnregisterServer"), S_OK);
    for (const Case& c : cases) {
        std::string v;
        EXPECT_EQ(StoreGet(c.key, &v), REGDB_E_CLASSNOTREG) << c.key;
    }
    // The fixture still holds the module loaded, so this failure comes from the missing
    // registration and not from a missing module.
    ComPtr<ISornCOM> com;
    EXPECT_EQ(CoCreateInstance(CLSID_CSornCOM, nullptr, CLSCTX_INPROC_SERVER, IID_ISornCOM, com.OutVoid()),
              REGDB_E_CLASSNOTREG);
}

TEST_F(ComModule, ModuleCanUnloadOnlyWithoutObjects) {
    EXPECT_EQ(Call("DllCanUnloadNow"), S_OK);
    ComPtr<ISornCOM> com;
    ASSERT_EQ(CoCreateInstance(CLSID_CSornCOM, nullptr, CLSCTX_INPROC_SERVER, IID_ISornCOM, com.OutVoid()), S_OK);
    EXPECT_EQ(Call("DllCanUnloadNow"), S_FALSE);
    com.Reset();
    // S_OK here also shows that CoCreateInstance kept no factory reference, since that would count
    // as a use too.
    EXPECT_EQ(Call("DllCanUnloadNow"), S_OK);
}

TEST_F(ComModule, TheModuleStaysMappedWhenTheRuntimeLetsItGo) {
    // Only the runtime holds the module now.
    dlclose(m_module);
    m_module = nullptr;
    ComPtr<ISornCOM> com;
    ASSERT_EQ(CoCreateInstance(CLSID_CSornCOM, nullptr, CLSCTX_INPROC_SERVER, IID_ISornCOM, com.OutVoid()), S_OK);
    // The last Release lowers the module's count before it returns through
    // the module's code; an unload on another thread at that moment must not
    // take the code away.
    com.Reset();
    CoFreeUnusedLibraries();
    void* still = dlopen(SORN_COM_MODULE, RTLD_NOW | RTLD_NOLOAD);
    EXPECT_NE(still, nullptr);
    if (still) dlclose(still);
    // Created again after the unload: the same code serves.
    ASSERT_EQ(CoCreateInstance(CLSID_CSornCOM, nullptr, CLSCTX_INPROC_SERVER, IID_ISornCOM, com.OutVoid()), S_OK);
}

TEST_F(Bridge, EntryPointVersionTable) {
    struct Case {
        std::uint32_t version;
        HRESULT hr;
        bool touched;
        std::uint32_t status;
        bool table;
    };
    const Case cases[] = {
        {0x02000000, S_FALSE, false, 0, false},
        {0x01010000, S_OK, true, 2009, false},
        {0x01000100, S_OK, true, 2009, false},
    };
    for (const Case& c : cases) {
        Sorn_TEntryPointOut1 record;
        std::memset(&record, 0xAB, sizeof record);
        Sorn_TEntryPointOut1 untouched = record;
        ULONG actual = 0;
        EXPECT_EQ(m_com->Sorn_EntryPoint(c.version, &actual, nullptr, reinterpret_cast<std::uint8_t*>(&record)), c.hr)
            << std::hex << c.version;
        EXPECT_EQ(actual, 0x01010208u);
        if (!c.touched) {
            EXPECT_EQ(std::memcmp(&record, &untouched, sizeof record), 0);
            continue;
        }
        EXPECT_EQ(record.uStatus, c.status);
        EXPECT_EQ(record.pvInterface != nullptr, c.table);
        EXPECT_EQ(record.pfnRelease != nullptr, c.table);
        if (c.table) {
            auto* core = static_cast<Sorn_ICore1_1*>(record.pvInterface);
            core->Release(core);
            record.pfnRelease();
        }
    }
    EXPECT_EQ(m_com->Sorn_EntryPoint(0x02000000, nullptr, nullptr, nullptr), S_FALSE);  // no version out: allowed
}

TEST_F(Bridge, NamesAreFoundWithoutRegardToCase) {
    struct Case {
        std::vector<const char16_t*> names;
        HRESULT hr;
        std::vector<DISPID> ids;
    };
    // The first name is the method and gives its dispatch id; the others are parameters, numbered
    // from 0 in declaration order. After an unknown name the third case expects -1 for pvInData
    // too, although that name is valid.
    const Case cases[] = {
        {{u"SORN_ENTRYPOINT"}, S_OK, {1}},
        {{u"sorn_entrypoint", u"UVERSION", u"puactualversion", u"PvInData", u"pvOutData"}, S_OK, {1, 0, 1, 2, 3}},
        {{u"Sorn_EntryPoint", u"nope", u"pvInData"}, DISP_E_UNKNOWNNAME, {1, -1, -1}},
    };
    for (const Case& c : cases) {
        std::vector<OLECHAR*> names;
        for (const char16_t* n : c.names) names.push_back(const_cast<OLECHAR*>(n));
        // 99 is neither a valid id here nor -1, so an entry left unwritten fails the comparison.
        std::vector<DISPID> ids(names.size(), 99);
        EXPECT_EQ(m_com->GetIDsOfNames(IID_NULL, names.data(), static_cast<std::uint32_t>(names.size()), 1033,
                                       ids.data()),
                  c.hr);
        EXPECT_EQ(ids, c.ids);
    }
}

TEST_F(Bridge, InvokeChecksAndConvertsItsArguments) {
    std::uint8_t inByte = 0, outByte = 0x5A;
    std::uint32_t actual = 0;
    VARIANT versionHolder = Value(VT_I2, 0);
    struct Case {
        const char* what;
        DISPID member;
        std::vector<VARIANT> args;       // rgvarg order: last argument first
        std::vector<DISPID> named;
        HRESULT hr;
        std::uint32_t argErr;            // 77: untouched
    };
    // Builds the four arguments last to first, so uVersion sits at index 3 and pvOutData at index
    // 0. The references point at the locals above, where the loop reads the results.
    auto positional = [&](VARIANT version) {
        return std::vector<VARIANT>{Ref(VT_UI1, &outByte), Ref(VT_UI1, &inByte), Ref(VT_UI4, &actual), version};
    };
    VARIANT unknownVersion = Value(VT_UNKNOWN, 0);
    // An expected argErr is an index into rgvarg, not a parameter number: a bad uVersion gives 3
    // and a bad puActualVersion gives 2. Errors that concern no single argument leave it at 77. A
    // version may come through a VT_VARIANT reference but not through a VT_I4 one.
    const Case cases[] = {
        {"five arguments", 1, {Value(VT_I4, 0), Value(VT_I4, 0), Value(VT_I4, 0), Value(VT_I4, 0), Value(VT_I4, 0)},
         {}, DISP_E_BADPARAMCOUNT, 77},
        {"named id out of range", 1, positional(Value(VT_I4, 0x02000000)), {7}, DISP_E_PARAMNOTFOUND, 0},
        {"other member", 2, positional(Value(VT_I4, 0x02000000)), {}, DISP_E_MEMBERNOTFOUND, 77},
        {"three arguments", 1, {Ref(VT_UI1, &inByte), Ref(VT_UI4, &actual), Value(VT_I4, 1)}, {},
         DISP_E_BADPARAMCOUNT, 77},
        {"version not a number", 1, positional(unknownVersion), {}, DISP_E_TYPEMISMATCH, 3},
        {"version by plain reference", 1, positional(Ref(VT_I4, &actual)), {}, DISP_E_TYPEMISMATCH, 3},
        {"actual version by value", 1,
         {Ref(VT_UI1, &outByte), Ref(VT_UI1, &inByte), Value(VT_UI4, 0), Value(VT_I4, 0x02000000)}, {},
         DISP_E_TYPEMISMATCH, 2},
        {"out data not a byte", 1,
         {Ref(VT_I4, &actual), Ref(VT_UI1, &inByte), Ref(VT_UI4, &actual), Value(VT_I4, 0x02000000)}, {},
         DISP_E_TYPEMISMATCH, 0},
        {"unknown version", 1, positional(Value(VT_I4, 0x02000000)), {}, S_FALSE, 77},
        {"missing bits, version through a variant reference", 1, positional(Ref(VT_VARIANT, &versionHolder)), {},
         S_OK, 77},
        // Named in reverse: rgvarg[0] is named 0 (uVersion) and so on.
        {"all named", 1,
         {Value(VT_I4, 0x01010000), Ref(VT_UI4, &actual), Ref(VT_UI1, &inByte), Ref(VT_UI1, &outByte)},
         {0, 1, 2, 3}, S_OK, 77},
    };
    // Filling the holder after the table is built still works, because the case stores its address
    // and not its value.
    versionHolder.vt = VT_I4;
    versionHolder.lVal = 0x01010000;
    for (const Case& c : cases) {
        // Invoke takes non-const arrays, so each case passes copies; the copied variants still
        // refer to the same locals.
        std::vector<VARIANT> args = c.args;
        std::vector<DISPID> named = c.named;
        DISPPARAMS params{args.data(), named.empty() ? nullptr : named.data(),
                          static_cast<std::uint32_t>(args.size()), static_cast<std::uint32_t>(named.size())};
        VARIANT result = Value(VT_I4, 5);
        std::uint32_t argErr = 77;
        // The cases share these locals, so they are reset each time; otherwise one case's output
        // could satisfy the next.
        outByte = 0x5A;
        actual = 0;
        EXPECT_EQ(m_com->Invoke(c.member, IID_NULL, 1033, DISPATCH_METHOD, &params, &result, nullptr, &argErr), c.hr)
            << c.what;
        EXPECT_EQ(argErr, c.argErr) << c.what;
        if (c.hr == S_FALSE) {
            EXPECT_EQ(outByte, 0x5A) << c.what;  // record untouched
            EXPECT_EQ(actual, 0x01010208u) << c.what;
        }
        if (c.hr == S_OK) {
            // 2009 is 0x7D9, so the single byte handed back is 0xD9, the low byte of the status.
            EXPECT_EQ(outByte, 2009 & 0xFF) << c.what;  // what fits of the record
        }
        // The case with five arguments is left out; the one with three fails with the same error
        // but must still find its result emptied.
        if (c.args.size() < 5) {
            EXPECT_EQ(result.vt, VT_EMPTY) << c.what;  // emptied before the checks of the arguments
        }
    }
    EXPECT_EQ(m_com->Invoke(1, IID_NULL, 1033, DISPATCH_METHOD, nullptr, nullptr, nullptr, nullptr), DISP_E_BADVARTYPE);
}

TEST_F(Bridge, EntryPointHandsOutTheCoreTable) {
    Sorn_TEntryPointOut1 record{};
    ULONG actual = 0;
    ASSERT_EQ(m_com->Sorn_EntryPoint(0x01010100, &actual, nullptr, reinterpret_cast<std::uint8_t*>(&record)), S_OK);
    EXPECT_EQ(record.uStatus, 1000u);
    ASSERT_NE(record.pvInterface, nullptr);
    ASSERT_NE(record.pfnRelease, nullptr);
    auto* core = static_cast<Sorn_ICore1_1*>(record.pvInterface);
    core->Release(core);
    record.pfnRelease();
}

TEST_F(Bridge, InvokeThatGetsATableReleasesIt) {
    // A dispatch caller gets one byte back, never the table: the bridge lets
    // go of it, and the library's use with it.
    std::uint8_t inByte = 0, outByte = 0;
    std::uint32_t actual = 0;
    // This version has the bit that major 0x0101 needs, so the library grants a table, unlike the
    // S_OK cases of the previous test.
    VARIANT args[] = {Ref(VT_UI1, &outByte), Ref(VT_UI1, &inByte), Ref(VT_UI4, &actual), Value(VT_UI4, 0x01010100)};
    DISPPARAMS params{args, nullptr, 4, 0};
    EXPECT_EQ(m_com->Invoke(1, IID_NULL, 1033, DISPATCH_METHOD, &params, nullptr, nullptr, nullptr), S_OK);
    EXPECT_EQ(outByte, 1000 & 0xFF);
}

TEST_F(Bridge, TypeInformationComesFromTheModuleFile) {
    std::uint32_t count = 7;
    EXPECT_EQ(m_com->GetTypeInfoCount(&count), S_OK);
    EXPECT_EQ(count, 1u);
    EXPECT_EQ(m_com->GetTypeInfoCount(nullptr), E_POINTER);
    ComPtr<ITypeInfo> info;
    // The one description has index 0, so index 1 is already past the end.
    EXPECT_EQ(m_com->GetTypeInfo(1, 1033, info.Out()), DISP_E_BADINDEX);
    ASSERT_EQ(m_com->GetTypeInfo(0, 1033, info.Out()), S_OK);
    GUID g{};
    EXPECT_EQ(info->GetGuid(&g), S_OK);
    EXPECT_EQ(g, IID_ISornCOM);
    Bstr name, doc;
    EXPECT_EQ(info->GetDocumentation(DISPID_UNKNOWN, name.Out(), doc.Out()), S_OK);
    EXPECT_EQ(Utf8FromOle(doc.Get()), "Sorn COM Interface");

    ComPtr<IProvideClassInfo> provide;
    ASSERT_EQ(m_com->QueryInterface(IID_IProvideClassInfo, provide.OutVoid()), S_OK);
    ComPtr<ITypeInfo> coclass;
    ASSERT_EQ(provide->GetClassInfo(coclass.Out()), S_OK);
    EXPECT_EQ(coclass->GetGuid(&g), S_OK);
    EXPECT_EQ(g, CLSID_CSornCOM);
    EXPECT_EQ(coclass->GetDocumentation(DISPID_UNKNOWN, name.Out(), doc.Out()), S_OK);
    EXPECT_EQ(Utf8FromOle(doc.Get()), "SornCOM Class");
    // Back from the second interface to the first: one object.
    ComPtr<IUnknown> a, b;
    // COM identity rests on IUnknown: asking any interface of an object for it must give the same
    // pointer, even though the two interfaces have different addresses.
    ASSERT_EQ(provide->QueryInterface(IID_IUnknown, a.OutVoid()), S_OK);
    ASSERT_EQ(m_com->QueryInterface(IID_IUnknown, b.OutVoid()), S_OK);
    EXPECT_EQ(a.Get(), b.Get());
}
