/*
 * Exercises the component runtime through its public functions: GUID, string and variant helpers,
 * per-thread initialisation, the registration store, class creation and type information. Tests
 * that touch the store use a fixture that points the environment setting at a new directory; the
 * store functions look the setting up on every call, so a change takes effect at once. Creation
 * tests write the test server's path into that store, and the runtime then loads the server from
 * it. Loaded libraries and the count of initialised threads belong to the whole process and
 * outlive a test, so each successful CoInitialize is paired with a CoUninitialize.
 */
#include "comruntime/ComRuntime.h"
#include "comruntime/TypeLib.h"

#include <gtest/gtest.h>

#include <dlfcn.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <thread>

using namespace Com;

namespace {

// Must equal kClass in the test server, and kClassKey must spell the same value: the first two
// bytes of the last field print as the group 4444, the other six as 666666666666.
constexpr CLSID kTestClass = {0x11111111, 0x2222, 0x3333, {0x44, 0x44, 0x66, 0x66, 0x66, 0x66, 0x66, 0x66}};
constexpr IID kTestInterface = {0x11111111, 0x2222, 0x3333, {0x44, 0x44, 0x77, 0x77, 0x77, 0x77, 0x77, 0x77}};
const std::string kClassKey = "CLSID\\{11111111-2222-3333-4444-666666666666}\\InprocServer32";

// Each test gets a store of its own in a fresh directory.
class ComStore : public ::testing::Test {
protected:
    void SetUp() override {
        // A writable array, because mkdtemp replaces the X characters in place.
        char tmpl[] = "/tmp/sorn-comstore-XXXXXX";
        ASSERT_NE(mkdtemp(tmpl), nullptr);
        m_dir = tmpl;
        m_store = m_dir + "/store";
        // The path is absolute, as StorePath ignores any other. No file exists there yet; the
        // first StoreSet creates it.
        setenv(kStorePathSetting, m_store.c_str(), 1);
    }
    void TearDown() override {
        unsetenv(kStorePathSetting);
        // Takes the lock file beside the store away too.
        std::filesystem::remove_all(m_dir);
    }
    std::string m_dir, m_store;
};

bool TestServerLoaded() {
    // RTLD_NOLOAD gives a handle only if the library is already in the process. That handle counts
    // as a reference, so without the dlclose the probe itself would keep the library loaded and
    // spoil the unload test.
    void* h = dlopen(COM_TEST_SERVER, RTLD_NOW | RTLD_NOLOAD);
    if (!h) return false;
    dlclose(h);
    return true;
}

}  // namespace

TEST(ComGuid, TextRoundTripAndRefusals) {
    GUID g{};
    ASSERT_TRUE(GuidFromString("{8c779023-bd0e-43a0-a876-c4a54e0a7d5c}", &g));
    EXPECT_EQ(GuidToString(g), "{8C779023-BD0E-43A0-A876-C4A54E0A7D5C}");
    EXPECT_EQ(g.Data1, 0x8C779023u);
    EXPECT_EQ(g.Data4[0], 0xA8);
    EXPECT_EQ(g.Data4[7], 0x5C);
    // In turn: empty, no braces, G as a digit, and a missing hyphen made up for by an extra digit,
    // so that the length is still 38 and a length check alone would not catch it.
    for (const char* bad : {"", "8C779023-BD0E-43A0-A876-C4A54E0A7D5C", "{8C779023-BD0E-43A0-A876-C4A54E0A7D5G}",
                            "{8C779023BD0E-43A0-A876-C4A54E0A7D5C0}"})
        EXPECT_FALSE(GuidFromString(bad, &g)) << bad;
}

TEST(ComBstr, LengthPrefixedUtf16) {
    Bstr s(BstrFromUtf8("Grüße \xF0\x9F\x92\xA1"));
    ASSERT_NE(s.Get(), nullptr);
    // Five units for the word, one for the space and two for the pair make 8, so index 8 below is
    // the terminator.
    EXPECT_EQ(SysStringLen(s.Get()), 8u);  // the bulb is a surrogate pair
    EXPECT_EQ(s.Get()[8], 0);
    EXPECT_EQ(Utf8FromOle(s.Get()), "Grüße \xF0\x9F\x92\xA1");
    EXPECT_EQ(SysStringLen(nullptr), 0u);
    // The byte C3 opens a two-byte sequence that never ends; it becomes U+FFFD, which is EF BF BD
    // in UTF-8.
    Bstr bad(BstrFromUtf8("a\xC3"));  // cut sequence
    EXPECT_EQ(Utf8FromOle(bad.Get()), "a\xEF\xBF\xBD");
    EXPECT_TRUE(OleNamesEqualNoCase(u"SORN_ENTRYPOINT", u"Sorn_EntryPoint"));
    // One character shorter: a common prefix is not enough.
    EXPECT_FALSE(OleNamesEqualNoCase(u"Sorn_EntryPoint", u"Sorn_EntryPoin"));
}

TEST(ComVariant, ChangeTypeTable) {
    // Both byte and inner are pointed to by cases in the table, so they must outlive it.
    std::uint8_t byte = 200;
    VARIANT inner;
    VariantInit(&inner);
    inner.vt = VT_I2;
    inner.iVal = -7;
    struct Case {
        VARIANT in;
        VARTYPE to;
        HRESULT hr;
        std::int64_t value;
    };
    auto make = [](VARTYPE vt, auto set) { VARIANT v; VariantInit(&v); v.vt = vt; set(v); return v; };
    // By-reference inputs are followed to the value, 200 and -7. A true boolean is -1 and stays so
    // as an integer, while -1 does not fit an unsigned target. 2.5 gives 2, which rules out
    // rounding halves up. An interface or array has no integer value, and a by-reference type is
    // refused as a target.
    const Case cases[] = {
        {make(VT_I4, [](VARIANT& v) { v.lVal = 0x01010100; }), VT_UI4, S_OK, 0x01010100},
        {make(VT_UI1 | VT_BYREF, [&](VARIANT& v) { v.pbVal = &byte; }), VT_I4, S_OK, 200},
        {make(VT_VARIANT | VT_BYREF, [&](VARIANT& v) { v.pvarVal = &inner; }), VT_I4, S_OK, -7},
        {make(VT_I4, [](VARIANT& v) { v.lVal = -1; }), VT_UI4, DISP_E_OVERFLOW, 0},
        {make(VT_R8, [](VARIANT& v) { v.dblVal = 2.5; }), VT_I4, S_OK, 2},
        {make(VT_BOOL, [](VARIANT& v) { v.boolVal = -1; }), VT_I4, S_OK, -1},
        {make(VT_UNKNOWN, [](VARIANT& v) { v.punkVal = nullptr; }), VT_I4, DISP_E_TYPEMISMATCH, 0},
        {make(VT_I4 | VT_ARRAY, [](VARIANT& v) { v.parray = nullptr; }), VT_I4, DISP_E_TYPEMISMATCH, 0},
        {make(VT_I4, [](VARIANT& v) { v.lVal = 1; }), VT_I4 | VT_BYREF, DISP_E_BADVARTYPE, 0},
    };
    for (size_t i = 0; i < std::size(cases); ++i) {
        VARIANT out;
        VariantInit(&out);
        EXPECT_EQ(VariantChangeType(&out, &cases[i].in, 0, cases[i].to), cases[i].hr) << i;
        if (cases[i].hr == S_OK) {
            // VT_UI4 is read through the unsigned member so that it widens without a sign; lVal
            // would turn values from 0x80000000 up negative.
            const std::int64_t got = cases[i].to == VT_UI4 ? static_cast<std::int64_t>(out.ulVal) : out.lVal;
            EXPECT_EQ(got, cases[i].value) << i;
        }
    }
    VARIANT text;
    VariantInit(&text);
    text.vt = VT_BSTR;
    text.bstrVal = BstrFromUtf8(" 42 ");
    // Source and destination are one variant, so the number must be taken from the text before the
    // text is released. The blanks around 42 are accepted.
    EXPECT_EQ(VariantChangeType(&text, &text, 0, VT_I4), S_OK);  // in place: the text is freed
    EXPECT_EQ(text.vt, VT_I4);
    EXPECT_EQ(text.lVal, 42);
}

TEST(ComInit, CountedPerThread) {
    EXPECT_EQ(CoInitialize(nullptr), S_OK);
    EXPECT_EQ(CoInitialize(nullptr), S_FALSE);
    std::thread other([] {
        EXPECT_EQ(CoInitialize(nullptr), S_OK);  // a thread of its own starts at 0
        CoUninitialize();
    });
    // The other thread raised the process count from 1 to 2 and back to 1, so its CoUninitialize
    // was not the last and unloaded nothing.
    other.join();
    CoUninitialize();
    CoUninitialize();
    CoUninitialize();  // one too many: ignored
    // S_OK rather than S_FALSE shows that the surplus call left the count at 0 and did not wrap it
    // round.
    EXPECT_EQ(CoInitialize(nullptr), S_OK);
    CoUninitialize();
}

TEST_F(ComStore, CreationNeedsAnInitialisedThreadAndARegisteredAbsolutePath) {
    // Starts as a non-null value, so the null check below proves that a refused call clears the
    // result.
    void* object = reinterpret_cast<void*>(1);
    EXPECT_EQ(CoCreateInstance(kTestClass, nullptr, CLSCTX_INPROC_SERVER, IID_IUnknown, &object),
              CO_E_NOTINITIALIZED);
    EXPECT_EQ(object, nullptr);
    ASSERT_EQ(CoInitialize(nullptr), S_OK);
    struct Case {
        const char* path;  // null: no entry
        HRESULT hr;
    };
    const std::string bare = std::filesystem::path(COM_TEST_SERVER).filename();
    const Case cases[] = {
        {nullptr, REGDB_E_CLASSNOTREG},
        {bare.c_str(), REGDB_E_CLASSNOTREG},               // a bare name is never searched for
        {"./libComTestServerHelper.so", REGDB_E_CLASSNOTREG},  // nor the current directory
        {"/nonexistent/lib.so", HRESULT_MOD_NOT_FOUND},
        {COM_TEST_SERVER, S_OK},
    };
    // Order matters: the case without an entry must run first, because every later one overwrites
    // the same key and nothing removes it.
    for (const Case& c : cases) {
        if (c.path) {
            ASSERT_EQ(StoreSet(kClassKey, c.path), S_OK);
        }
        // Declared inside the loop so that the reference ends before the CoUninitialize below.
        ComPtr<IUnknown> unknown;
        EXPECT_EQ(CoCreateInstance(kTestClass, nullptr, CLSCTX_INPROC_SERVER, IID_IUnknown, unknown.OutVoid()), c.hr)
            << (c.path ? c.path : "(none)");
        EXPECT_EQ(static_cast<bool>(unknown), c.hr == S_OK);
    }
    CoUninitialize();
}

TEST_F(ComStore, UntrustedStoreIsNotRead) {
    ASSERT_EQ(StoreSet(kClassKey, COM_TEST_SERVER), S_OK);
    struct stat st{};
    ASSERT_EQ(stat(m_store.c_str(), &st), 0);
    // Exactly 0644 whatever the umask, since the writer sets the mode explicitly.
    EXPECT_EQ(st.st_mode & 0777, 0644u);
    std::string value;
    EXPECT_EQ(StoreGet(kClassKey, &value), S_OK);
    EXPECT_EQ(value, COM_TEST_SERVER);
    // 0664 adds write access for the group, 0646 for others; either bit alone must be enough for a
    // refusal.
    for (mode_t mode : {0664, 0646}) {
        ASSERT_EQ(chmod(m_store.c_str(), mode), 0);
        EXPECT_EQ(StoreGet(kClassKey, &value), E_ACCESSDENIED) << std::oct << mode;
        // Without this the creation below would stop at CO_E_NOTINITIALIZED and never reach the
        // store.
        ASSERT_EQ(CoInitialize(nullptr), S_OK);
        ComPtr<IUnknown> unknown;
        EXPECT_EQ(CoCreateInstance(kTestClass, nullptr, CLSCTX_INPROC_SERVER, IID_IUnknown, unknown.OutVoid()),
                  E_ACCESSDENIED);
        CoUninitialize();
    }
    // The mode is made acceptable again, so the refusal that follows can only come from the link.
    ASSERT_EQ(chmod(m_store.c_str(), 0644), 0);
    // A link in the store's place is not followed.
    const std::string link = m_dir + "/link";
    ASSERT_EQ(symlink(m_store.c_str(), link.c_str()), 0);
    setenv(kStorePathSetting, link.c_str(), 1);
    EXPECT_EQ(StoreGet(kClassKey, &value), E_ACCESSDENIED);
    // A relative setting is not used: the fixed place is.
    setenv(kStorePathSetting, "store", 1);
    // Asks for the path alone, so the test does not depend on a store installed on the machine.
    EXPECT_EQ(StorePath(), kDefaultStorePath);
}

TEST_F(ComStore, ValuesKeysAndTrees) {
    // The three keys are held as a\b, a\b\c and a\bc: a key, its child and a sibling that merely
    // shares the first letters.
    EXPECT_EQ(StoreSet("A\\B", "one"), S_OK);
    EXPECT_EQ(StoreSet("a\\b\\C", "two"), S_OK);
    EXPECT_EQ(StoreSet("A\\BC", "three"), S_OK);
    // Refused before the store is opened, so the earlier value is still there to be read below.
    EXPECT_EQ(StoreSet("A\\B", "bad\nvalue"), E_INVALIDARG);
    std::string v;
    EXPECT_EQ(StoreGet("a\\B", &v), S_OK);  // keys are case-blind
    EXPECT_EQ(v, "one");
    EXPECT_EQ(StoreDeleteTree("A\\b"), S_OK);
    EXPECT_EQ(StoreGet("A\\B", &v), REGDB_E_CLASSNOTREG);
    EXPECT_EQ(StoreGet("A\\B\\C", &v), REGDB_E_CLASSNOTREG);
    EXPECT_EQ(StoreGet("A\\BC", &v), S_OK);  // a sibling with a longer name stays
}

TEST_F(ComStore, LibraryUnloadsOnlyWhenItAllows) {
    ASSERT_EQ(StoreSet(kClassKey, COM_TEST_SERVER), S_OK);
    ASSERT_EQ(CoInitialize(nullptr), S_OK);
    ComPtr<IUnknown> unknown;
    ASSERT_EQ(CoCreateInstance(kTestClass, nullptr, CLSCTX_INPROC_SERVER, IID_IUnknown, unknown.OutVoid()), S_OK);
    // The live object holds the server's count at 1, so this call must leave the library in place.
    CoFreeUnusedLibraries();
    EXPECT_TRUE(TestServerLoaded());  // an object lives: DllCanUnloadNow says no
    // The last reference goes, the object deletes itself and the server's count falls to 0. This
    // has to come before CoUninitialize, which would otherwise find the library still in use.
    unknown.Reset();
    CoUninitialize();  // the last initialised thread: unused libraries go
    EXPECT_FALSE(TestServerLoaded());
}

TEST_F(ComStore, TypeInformationFromTheModuleFile) {
    ComPtr<ITypeInfo> info;
    // Works from the file path alone: the store has no entry and the thread is not initialised.
    ASSERT_EQ(LoadTypeInfoFromModule(COM_TEST_SERVER, kTestInterface, info.Out()), S_OK);
    TYPEKIND kind{};
    EXPECT_EQ(info->GetTypeKind(&kind), S_OK);
    EXPECT_EQ(kind, TKIND_DISPATCH);
    Bstr name, doc;
    EXPECT_EQ(info->GetDocumentation(1, name.Out(), doc.Out()), S_OK);
    EXPECT_EQ(Utf8FromOle(name.Get()), "Ping");
    EXPECT_EQ(Utf8FromOle(doc.Get()), "method Ping");
    // The first name is the method, the next its parameter. The ids are therefore the member id 1
    // and the parameter position 0, and both names match despite their different case.
    OLECHAR method[] = u"PING";
    OLECHAR param[] = u"Value";
    OLECHAR* names[] = {method, param};
    DISPID ids[2];
    EXPECT_EQ(info->GetIDsOfNames(names, 2, ids), S_OK);
    EXPECT_EQ(ids[0], 1);
    EXPECT_EQ(ids[1], 0);

    ComPtr<ITypeInfo> coclass, byDefault;
    ASSERT_EQ(LoadTypeInfoFromModule(COM_TEST_SERVER, kTestClass, coclass.Out()), S_OK);
    ASSERT_EQ(coclass->GetDefaultInterface(byDefault.Out()), S_OK);
    GUID g{};
    EXPECT_EQ(byDefault->GetGuid(&g), S_OK);
    EXPECT_EQ(g, kTestInterface);

    // Three failures: a library that describes types but not this one, a file that does not exist,
    // and the running test program, which exists but offers no type library.
    EXPECT_EQ(LoadTypeInfoFromModule(COM_TEST_SERVER, IID_IDispatch, info.Out()), TYPE_E_ELEMENTNOTFOUND);
    EXPECT_EQ(LoadTypeInfoFromModule("/nonexistent", kTestClass, info.Out()), TYPE_E_CANTLOADLIBRARY);
    EXPECT_EQ(LoadTypeInfoFromModule("/proc/self/exe", kTestClass, info.Out()), TYPE_E_CANTLOADLIBRARY);

    EXPECT_EQ(RegisterTypeLibFromModule(COM_TEST_SERVER), S_OK);
    std::string path;
    // The key is built from the library's GUID, version, locale number and platform; its value is
    // the module's path.
    EXPECT_EQ(StoreGet("TypeLib\\{11111111-2222-3333-4444-555555555555}\\1.0\\1033\\linux64", &path), S_OK);
    EXPECT_EQ(path, COM_TEST_SERVER);
    EXPECT_EQ(UnRegisterTypeLibFromModule(COM_TEST_SERVER), S_OK);
    EXPECT_EQ(StoreGet("TypeLib\\{11111111-2222-3333-4444-555555555555}\\1.0\\1033\\linux64", &path),
              REGDB_E_CLASSNOTREG);
}
