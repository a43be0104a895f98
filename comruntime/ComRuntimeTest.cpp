#include "comruntime/ComRuntime.h"
#include "comruntime/TypeLib.h"

#include <gtest/gtest.h>

#include <dlfcn.h>
#include <elf.h>
#include <grp.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <thread>
#include <vector>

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

bool Loaded(const std::string& path) {
    void* h = dlopen(path.c_str(), RTLD_NOW | RTLD_NOLOAD);
    if (!h) return false;
    dlclose(h);
    return true;
}

bool TestServerLoaded() { return Loaded(COM_TEST_SERVER); }

void WriteFile(const std::string& path, const std::string& bytes, mode_t mode) {
    std::ofstream(path, std::ios::binary | std::ios::trunc) << bytes;
    ASSERT_EQ(chmod(path.c_str(), mode), 0) << path;
}

std::string ReadFile(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
}

HRESULT CreateTestObject() {
    EXPECT_EQ(CoInitialize(nullptr), S_OK);
    ComPtr<IUnknown> unknown;
    const HRESULT hr = CoCreateInstance(kTestClass, nullptr, CLSCTX_INPROC_SERVER, IID_IUnknown, unknown.OutVoid());
    unknown.Reset();
    CoUninitialize();
    return hr;
}

// Runs `work` in a child process that has become the account 65534 (a user
// of the machine who is not the service's account); true when it exited 0.
template <class Work>
bool AsAnotherAccount(Work work) {
    const pid_t child = fork();
    if (child < 0) return false;
    if (child == 0) {
        const gid_t g = 65534;
        if (setgroups(1, &g) != 0 || setgid(g) != 0 || setuid(65534) != 0) _exit(2);
        _exit(work() ? 0 : 1);
    }
    int status = 0;
    return waitpid(child, &status, 0) == child && WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

// A small 64-bit ELF file: one section holding `text`, under the name
// `name` (its bytes as given, placed last in the section-name table).
std::string ElfWithSection(const std::string& name, const std::string& text) {
    const std::string names = std::string("\0.shstrtab\0", 11) + name;  // the name's bytes end the table
    Elf64_Ehdr eh{};
    std::memcpy(eh.e_ident, ELFMAG, SELFMAG);
    eh.e_ident[EI_CLASS] = ELFCLASS64;
    eh.e_ident[EI_DATA] = ELFDATA2LSB;
    eh.e_ident[EI_VERSION] = EV_CURRENT;
    eh.e_type = ET_DYN;
    eh.e_machine = EM_X86_64;
    eh.e_version = EV_CURRENT;
    eh.e_ehsize = sizeof eh;
    eh.e_shentsize = sizeof(Elf64_Shdr);
    eh.e_shnum = 3;
    eh.e_shstrndx = 2;
    const std::uint64_t textAt = sizeof eh, namesAt = textAt + text.size() + 1;
    eh.e_shoff = namesAt + names.size();
    Elf64_Shdr sh[3]{};
    sh[1].sh_name = 11;
    sh[1].sh_type = SHT_PROGBITS;
    sh[1].sh_offset = textAt;
    sh[1].sh_size = text.size() + 1;
    sh[2].sh_name = 1;
    sh[2].sh_type = SHT_STRTAB;
    sh[2].sh_offset = namesAt;
    sh[2].sh_size = names.size();
    std::string file(reinterpret_cast<const char*>(&eh), sizeof eh);
    file += text;
    file += '\0';
    file += names;
    file.append(reinterpret_cast<const char*>(sh), sizeof sh);
    return file;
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

TEST(ComResult, TextSaysWhatTheNumberMeans) {
    struct Case {
        HRESULT hr;
        const char* text;
    } cases[] = {
        {REGDB_E_WRITEREGDB, "the registration store could not be written"},
        {REGDB_E_READREGDB, "the registration store could not be read"},
        {E_INVALIDARG, "an argument or setting is not valid"},
        {S_OK, "success"},
        {static_cast<HRESULT>(0x8BADF00Du), "an unknown result"},
    };
    for (const Case& c : cases) EXPECT_STREQ(ResultText(c.hr), c.text) << std::hex << c.hr;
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
            const std::int64_t got = cases[i].to == VT_UI4 ? static_cast<std::int64_t>(out.ulVal) : out.lVal;
            EXPECT_EQ(got, cases[i].value) << i;
        }
    }
    struct TextCase {
        const char* text;
        HRESULT hr;
        std::int32_t value;
    };
    const TextCase texts[] = {
        {"17", S_OK, 17},         {" -7 ", S_OK, -7},       {"+3", S_OK, 3},
        {"- ", DISP_E_TYPEMISMATCH, 0},  // a sign with no digit is no number
        {"+  ", DISP_E_TYPEMISMATCH, 0}, {"-", DISP_E_TYPEMISMATCH, 0}, {"- 5", DISP_E_TYPEMISMATCH, 0},
        {"", DISP_E_TYPEMISMATCH, 0},    {"  ", DISP_E_TYPEMISMATCH, 0}, {"4 2", DISP_E_TYPEMISMATCH, 0},
        {"0x10", DISP_E_TYPEMISMATCH, 0},
    };
    for (const TextCase& c : texts) {
        Bstr bstr(BstrFromUtf8(c.text));
        VARIANT in;
        VariantInit(&in);
        in.vt = VT_BSTR;
        in.bstrVal = bstr.Get();
        VARIANT out;
        VariantInit(&out);
        EXPECT_EQ(VariantChangeType(&out, &in, 0, VT_I4), c.hr) << '"' << c.text << '"';
        if (c.hr == S_OK) {
            EXPECT_EQ(out.lVal, c.value) << '"' << c.text << '"';
        }
    }
    VARIANT text;
    VariantInit(&text);
    text.vt = VT_BSTR;
    text.bstrVal = BstrFromUtf8(" 42 ");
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
    EXPECT_EQ(st.st_mode & 0777, 0644u);
    std::string value;
    EXPECT_EQ(StoreGet(kClassKey, &value), S_OK);
    EXPECT_EQ(value, COM_TEST_SERVER);
    for (mode_t mode : {0664, 0646}) {
        ASSERT_EQ(chmod(m_store.c_str(), mode), 0);
        EXPECT_EQ(StoreGet(kClassKey, &value), E_ACCESSDENIED) << std::oct << mode;
        ASSERT_EQ(CoInitialize(nullptr), S_OK);
        ComPtr<IUnknown> unknown;
        EXPECT_EQ(CoCreateInstance(kTestClass, nullptr, CLSCTX_INPROC_SERVER, IID_IUnknown, unknown.OutVoid()),
                  E_ACCESSDENIED);
        CoUninitialize();
    }
    ASSERT_EQ(chmod(m_store.c_str(), 0644), 0);
    // A link in the store's place is not followed.
    const std::string link = m_dir + "/link";
    ASSERT_EQ(symlink(m_store.c_str(), link.c_str()), 0);
    setenv(kStorePathSetting, link.c_str(), 1);
    EXPECT_EQ(StoreGet(kClassKey, &value), E_ACCESSDENIED);
    // A relative setting is refused by name, not replaced by the fixed place.
    setenv(kStorePathSetting, "store", 1);
    std::string problem;
    EXPECT_EQ(StorePath(&problem), "");
    EXPECT_EQ(problem, "SORN_COM_STORE must be an absolute path, not \"store\"");
    EXPECT_EQ(StoreGet(kClassKey, &value), E_INVALIDARG);
    EXPECT_EQ(StoreSet(kClassKey, "x"), E_INVALIDARG);
    EXPECT_EQ(StoreDeleteTree(kClassKey), E_INVALIDARG);
    unsetenv(kStorePathSetting);
    EXPECT_EQ(StorePath(&problem), kDefaultStorePath);
    EXPECT_EQ(problem, "");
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

TEST_F(ComStore, KeysAsWrittenInTheStoreMatchInAnyCase) {
    // A store written by hand, with the identity's text in capitals as it is
    // usually spelled.
    const std::string server = COM_TEST_SERVER;
    WriteFile(m_store,
              "CLSID\\{11111111-2222-3333-4444-666666666666}\\InprocServer32\t" + server + "\n"
              "TypeLib\\{ABCDEF01-2222-3333-4444-5555AAAA5555}\\1.0\tHelp\n",
              0644);
    struct Case {
        const char* key;
        const char* value;
    };
    const Case cases[] = {
        {"CLSID\\{11111111-2222-3333-4444-666666666666}\\InprocServer32", COM_TEST_SERVER},
        {"clsid\\{11111111-2222-3333-4444-666666666666}\\inprocserver32", COM_TEST_SERVER},
        {"TypeLib\\{ABCDEF01-2222-3333-4444-5555AAAA5555}\\1.0", "Help"},
        {"typelib\\{abcdef01-2222-3333-4444-5555aaaa5555}\\1.0", "Help"},
    };
    for (const Case& c : cases) {
        std::string value;
        EXPECT_EQ(StoreGet(c.key, &value), S_OK) << c.key;
        EXPECT_EQ(value, c.value) << c.key;
    }
    EXPECT_EQ(CreateTestObject(), S_OK);
    // A writer replaces the hand-written key rather than adding a second one.
    ASSERT_EQ(StoreSet("TYPELIB\\{ABCDEF01-2222-3333-4444-5555AAAA5555}\\1.0", "New"), S_OK);
    const std::string text = ReadFile(m_store);
    EXPECT_EQ(text.find("\tHelp\n"), std::string::npos) << text;
    std::string value;
    EXPECT_EQ(StoreGet("TypeLib\\{ABCDEF01-2222-3333-4444-5555AAAA5555}\\1.0", &value), S_OK);
    EXPECT_EQ(value, "New");
}

TEST_F(ComStore, ALibraryThatOthersCouldChangeIsNotLoaded) {
    const std::string bytes = ReadFile(COM_TEST_SERVER);
    ASSERT_FALSE(bytes.empty());
    struct Case {
        const char* what;
        mode_t folderMode, fileMode;
        bool link;  // the store names a link to the library
        HRESULT hr;
    };
    const Case cases[] = {
        {"the group may write the folder", 0775, 0755, false, E_ACCESSDENIED},
        {"anyone may write the folder", 0777, 0755, false, E_ACCESSDENIED},
        {"the sticky shared folder", 01777, 0755, false, E_ACCESSDENIED},
        {"the group may write the file", 0755, 0775, false, E_ACCESSDENIED},
        {"anyone may write the file", 0755, 0757, false, E_ACCESSDENIED},
        {"a link in the library's place", 0755, 0755, true, E_ACCESSDENIED},
        {"a kept file in a kept folder", 0755, 0755, false, S_OK},
    };
    int n = 0;
    for (const Case& c : cases) {
        const std::string folder = m_dir + "/lib" + std::to_string(n++);
        ASSERT_EQ(mkdir(folder.c_str(), 0700), 0);
        const std::string library = folder + "/server.so";
        WriteFile(library, bytes, c.fileMode);
        std::string named = library;
        if (c.link) {
            named = folder + "/link.so";
            ASSERT_EQ(symlink(library.c_str(), named.c_str()), 0);
        }
        ASSERT_EQ(chmod(folder.c_str(), c.folderMode), 0);
        ASSERT_EQ(StoreSet(kClassKey, named), S_OK);
        EXPECT_EQ(CreateTestObject(), c.hr) << c.what;
        EXPECT_FALSE(Loaded(library)) << c.what;  // refused, or unloaded again once unused
    }
}

TEST_F(ComStore, ARootStoreLoadsNoCodeThatAnotherAccountPlaced) {
    if (geteuid() != 0) GTEST_SKIP() << "needs root to act as another account";
    ASSERT_EQ(chmod(m_dir.c_str(), 0711), 0);  // the other account may pass through
    const std::string bytes = ReadFile(COM_TEST_SERVER);
    // A folder that an installation left writable: the other account puts
    // its own library in the place that the store names.
    const std::string open = m_dir + "/open";
    ASSERT_EQ(mkdir(open.c_str(), 0700), 0);
    ASSERT_EQ(chmod(open.c_str(), 0777), 0);
    // The other account's own folder, named by the store.
    const std::string theirs = m_dir + "/theirs";
    ASSERT_EQ(mkdir(theirs.c_str(), 0755), 0);
    ASSERT_EQ(chown(theirs.c_str(), 65534, 65534), 0);
    struct Case {
        std::string library;
        const char* what;
    };
    const Case cases[] = {
        {open + "/server.so", "a library planted in a writable folder"},
        {theirs + "/server.so", "a library in another account's folder"},
    };
    ASSERT_TRUE(AsAnotherAccount([&] {
        for (const Case& c : cases) {
            std::ofstream(c.library, std::ios::binary) << bytes;
            if (chmod(c.library.c_str(), 0755) != 0) return false;
        }
        return true;
    }));
    // Its file in a folder of root's: the file is the other account's.
    const std::string kept = m_dir + "/kept";
    ASSERT_EQ(mkdir(kept.c_str(), 0700), 0);
    ASSERT_EQ(chmod(kept.c_str(), 0777), 0);
    ASSERT_TRUE(AsAnotherAccount([&] {
        std::ofstream(kept + "/server.so", std::ios::binary) << bytes;
        return chmod((kept + "/server.so").c_str(), 0755) == 0;
    }));
    ASSERT_EQ(chmod(kept.c_str(), 0755), 0);
    for (const Case& c : {cases[0], cases[1], Case{kept + "/server.so", "another account's file"}}) {
        ASSERT_EQ(StoreSet(kClassKey, c.library), S_OK);
        EXPECT_EQ(CreateTestObject(), E_ACCESSDENIED) << c.what;
        EXPECT_FALSE(Loaded(c.library)) << c.what;
    }
}

TEST_F(ComStore, TheTypeLibrarySectionIsFoundByItsWholeName) {
    const std::string text =
        "library L {11111111-2222-3333-4444-555555555555} 1.0 1033 \"L\"\n"
        "interface I {11111111-2222-3333-4444-777777777777} dual \"I\"\n";
    struct Case {
        std::string name;  // the section's name bytes, last in the name table
        HRESULT hr;
    };
    const Case cases[] = {
        {std::string(".comtypelib", 12), S_OK},          // with its final zero
        {".comtypelib", TYPE_E_CANTLOADLIBRARY},           // cut off before the zero
        {".c", TYPE_E_CANTLOADLIBRARY},                    // a prefix of the name
        {"", TYPE_E_CANTLOADLIBRARY},
        {std::string(".comtypelibX", 13), TYPE_E_CANTLOADLIBRARY},
        {std::string(".comtype", 9), TYPE_E_CANTLOADLIBRARY},
    };
    int n = 0;
    for (const Case& c : cases) {
        const std::string path = m_dir + "/module" + std::to_string(n++);
        WriteFile(path, ElfWithSection(c.name, text), 0644);
        ComPtr<ITypeInfo> info;
        EXPECT_EQ(LoadTypeInfoFromModule(path, kTestInterface, info.Out()), c.hr) << n;
    }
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
