// Type libraries read from a module's ".comtypelib" section.
#include "comruntime/TypeLib.h"

#include "comruntime/ComRuntime.h"

#include <elf.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cstring>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

namespace Com {

namespace {

// The position of a name in `params` is the id that GetIDsOfNames hands out for that parameter.
struct Method {
    DISPID id = 0;
    std::string name, help;
    std::vector<std::string> params;
};

struct TypeDesc {
    TYPEKIND kind = TKIND_INTERFACE;
    // Set for coclasses only and kept as a plain name; GetDefaultInterface looks it up among the
    // library's types when asked.
    std::string name, help, defaultInterface;
    GUID guid{};
    std::vector<Method> methods;
};

struct Library {
    std::string name, help;
    GUID libid{};
    unsigned major = 0, minor = 0;
    LCID lcid = 0;
    std::vector<TypeDesc> types;
};

// pread may return fewer bytes than asked, so the loop goes on until `size` bytes have arrived.
// End of file or an error gives false, and *out may then be partly filled.
bool ReadAt(int fd, std::uint64_t offset, void* out, size_t size) {
    size_t got = 0;
    while (got < size) {
        ssize_t n = pread(fd, static_cast<char*>(out) + got, size - got, static_cast<off_t>(offset + got));
        if (n <= 0) return false;
        got += static_cast<size_t>(n);
    }
    return true;
}

// The bytes of the section ".comtypelib" of a 64-bit ELF file.
bool ReadSection(const std::string& path, std::string* text) {
    int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return false;
    struct Closer { int fd; ~Closer() { close(fd); } } closer{fd};
    struct stat st{};
    if (fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) return false;
    const auto fileSize = static_cast<std::uint64_t>(st.st_size);
    Elf64_Ehdr eh{};
    if (!ReadAt(fd, 0, &eh, sizeof eh) || std::memcmp(eh.e_ident, ELFMAG, SELFMAG) != 0 ||
        eh.e_ident[EI_CLASS] != ELFCLASS64 || eh.e_shentsize != sizeof(Elf64_Shdr) || eh.e_shstrndx >= eh.e_shnum)
        return false;
    if (eh.e_shoff > fileSize || eh.e_shnum > (fileSize - eh.e_shoff) / sizeof(Elf64_Shdr)) return false;
    std::vector<Elf64_Shdr> sections(eh.e_shnum);
    if (!ReadAt(fd, eh.e_shoff, sections.data(), sections.size() * sizeof(Elf64_Shdr))) return false;
    const Elf64_Shdr& names = sections[eh.e_shstrndx];
    if (names.sh_offset > fileSize || names.sh_size > fileSize - names.sh_offset) return false;
    std::string nameTable(names.sh_size, '\0');
    if (!ReadAt(fd, names.sh_offset, nameTable.data(), nameTable.size())) return false;
    // The whole name with its final zero: a shorter name that the table's end
    // cuts off (".c" as its last bytes) is another section.
    static constexpr char kName[] = ".comtypelib";
    for (const Elf64_Shdr& s : sections) {
        if (s.sh_name >= nameTable.size() || nameTable.size() - s.sh_name < sizeof kName) continue;
        if (std::memcmp(nameTable.data() + s.sh_name, kName, sizeof kName) != 0) continue;
        if (s.sh_type == SHT_NOBITS || s.sh_offset > fileSize || s.sh_size > fileSize - s.sh_offset ||
            s.sh_size > (1u << 20))
            return false;
        text->assign(s.sh_size, '\0');
        if (!ReadAt(fd, s.sh_offset, text->data(), text->size())) return false;
        text->resize(std::strlen(text->c_str()));
        return true;
    }
    return false;
}

// Words of one line; a word in double quotes may hold blanks.
std::vector<std::string> Words(const std::string& line) {
    std::vector<std::string> words;
    size_t at = 0;
    while (at < line.size()) {
        while (at < line.size() && (line[at] == ' ' || line[at] == '\t')) ++at;
        if (at >= line.size()) break;
        if (line[at] == '"') {
            size_t end = line.find('"', at + 1);
            if (end == std::string::npos) end = line.size();
            words.push_back(line.substr(at + 1, end - at - 1));
            // Steps over the closing quote; after an unclosed one this lies past the end and stops
            // the loop.
            at = end + 1;
        } else {
            size_t end = line.find_first_of(" \t", at);
            if (end == std::string::npos) end = line.size();
            words.push_back(line.substr(at, end - at));
            at = end;
        }
    }
    return words;
}

// Picks each statement by its first word and its word count, quoted help counting as one word.
// Blank lines and lines starting with # are skipped. A line that fits no statement fails the whole
// text, and *lib may then be half filled.
bool Parse(const std::string& text, Library* lib) {
    std::istringstream in(text);
    std::string line;
    bool haveLibrary = false;
    while (std::getline(in, line)) {
        const std::vector<std::string> w = Words(line);
        if (w.empty() || w[0][0] == '#') continue;
        if (w[0] == "library" && w.size() == 6) {
            lib->name = w[1];
            if (!GuidFromString(w[2], &lib->libid)) return false;
            // Both numbers are required: "1.2" gives major 1 and minor 2, while "1" alone is
            // refused.
            if (std::sscanf(w[3].c_str(), "%u.%u", &lib->major, &lib->minor) != 2) return false;
            lib->lcid = static_cast<LCID>(std::strtoul(w[4].c_str(), nullptr, 10));
            lib->help = w[5];
            haveLibrary = true;
        } else if (w[0] == "coclass" && w.size() == 6 && w[4] == "default") {
            TypeDesc t;
            t.kind = TKIND_COCLASS;
            t.name = w[1];
            if (!GuidFromString(w[2], &t.guid)) return false;
            t.help = w[3];
            t.defaultInterface = w[5];
            lib->types.push_back(t);
        } else if (w[0] == "interface" && w.size() == 5) {
            TypeDesc t;
            // Any word other than "dual" makes a plain interface.
            t.kind = w[3] == "dual" ? TKIND_DISPATCH : TKIND_INTERFACE;
            t.name = w[1];
            if (!GuidFromString(w[2], &t.guid)) return false;
            t.help = w[4];
            lib->types.push_back(t);
        } else if (w[0] == "method" && w.size() >= 5) {
            // A method must come after the interface it names, since only types read so far are
            // searched. If two interfaces share the name, the later one gets the method.
            TypeDesc* owner = nullptr;
            for (TypeDesc& t : lib->types)
                if (t.kind != TKIND_COCLASS && t.name == w[1]) owner = &t;
            if (!owner) return false;
            Method m;
            m.id = static_cast<DISPID>(std::strtol(w[2].c_str(), nullptr, 10));
            m.name = w[3];
            m.help = w[4];
            // At least five words are present, so begin() + 5 is at most end(); with exactly five
            // the method has no parameters.
            m.params.assign(w.begin() + 5, w.end());
            owner->methods.push_back(m);
        } else {
            return false;
        }
    }
    // A text without a library statement is refused even if its other lines are well formed.
    return haveLibrary;
}

// Library names are UTF-8 and callers' names UTF-16, so `a` is widened for the comparison. A null
// conversion result is compared as an empty name.
bool SameNameNoCase(const std::string& a, const OLECHAR* b) {
    Bstr wide(BstrFromUtf8(a));
    return OleNamesEqualNoCase(wide.Get() ? wide.Get() : u"", b);
}

// Describes one type of a parsed library. Every TypeInfo made from the same load shares the
// Library, which therefore lives until the last of them is released. The Library is const here, so
// m_index stays valid.
class TypeInfo final : public ITypeInfo {
public:
    TypeInfo(std::shared_ptr<const Library> lib, size_t index) : m_lib(std::move(lib)), m_index(index) {}

    HRESULT QueryInterface(REFIID iid, void** object) override {
        if (!object) return E_POINTER;
        if (iid == IID_IUnknown || iid == IID_ITypeInfo) {
            *object = static_cast<ITypeInfo*>(this);
            AddRef();
            return S_OK;
        }
        *object = nullptr;
        // The result is set to null on refusal, so a caller that ignores the code holds no stale
        // pointer.
        return E_NOINTERFACE;
    }
    ULONG AddRef() override { return ++m_refs; }
    ULONG Release() override {
        // The count is kept in a local because m_refs no longer exists once the object has deleted
        // itself.
        const ULONG left = --m_refs;
        if (left == 0) delete this;  // the object owns itself, as every component does
        return left;
    }
    HRESULT GetGuid(GUID* guid) override {
        if (!guid) return E_POINTER;
        *guid = Desc().guid;
        return S_OK;
    }
    HRESULT GetTypeKind(TYPEKIND* kind) override {
        if (!kind) return E_POINTER;
        *kind = Desc().kind;
        return S_OK;
    }
    // DISPID_UNKNOWN asks about the type itself, any other id about one of its methods. Either
    // output may be null if it is not wanted; the strings returned belong to the caller.
    HRESULT GetDocumentation(DISPID memid, BSTR* name, BSTR* doc) override {
        const std::string* n = nullptr;
        const std::string* h = nullptr;
        if (memid == DISPID_UNKNOWN) {
            n = &Desc().name;
            h = &Desc().help;
        } else {
            for (const Method& m : Desc().methods)
                if (m.id == memid) { n = &m.name; h = &m.help; }
            if (!n) return TYPE_E_ELEMENTNOTFOUND;
        }
        if (name) *name = BstrFromUtf8(*n);
        if (doc) *doc = BstrFromUtf8(*h);
        return S_OK;
    }
    // The first name is a member, the others its parameters (ids by position).
    HRESULT GetIDsOfNames(OLECHAR** names, ULONG count, DISPID* ids) override {
        if (!names || !ids || count == 0) return E_INVALIDARG;
        // All ids start as unknown, so the caller gets defined values even when the member is not
        // found.
        for (ULONG i = 0; i < count; ++i) ids[i] = DISPID_UNKNOWN;
        const Method* found = nullptr;
        for (const Method& m : Desc().methods)
            if (SameNameNoCase(m.name, names[0])) found = &m;
        if (!found) return DISP_E_UNKNOWNNAME;
        ids[0] = found->id;
        HRESULT hr = S_OK;
        // For a method with parameters "left" and "right", the name "RIGHT" gets id 1. An unknown
        // parameter does not end the loop: the others still get their ids, and the call returns
        // DISP_E_UNKNOWNNAME.
        for (ULONG i = 1; i < count; ++i) {
            for (size_t p = 0; p < found->params.size(); ++p)
                if (SameNameNoCase(found->params[p], names[i])) ids[i] = static_cast<DISPID>(p);
            if (ids[i] == DISPID_UNKNOWN) hr = DISP_E_UNKNOWNNAME;
        }
        return hr;
    }
    // Only a coclass has a default interface. Its name is matched exactly, case included, and the
    // new object shares this one's library, so the file is not read again.
    HRESULT GetDefaultInterface(ITypeInfo** info) override {
        if (!info) return E_POINTER;
        *info = nullptr;
        if (Desc().kind != TKIND_COCLASS) return TYPE_E_ELEMENTNOTFOUND;
        for (size_t i = 0; i < m_lib->types.size(); ++i) {
            if (m_lib->types[i].kind != TKIND_COCLASS && m_lib->types[i].name == Desc().defaultInterface) {
                auto* t = new (std::nothrow) TypeInfo(m_lib, i);
                if (!t) return E_OUTOFMEMORY;
                *info = t;
                return S_OK;
            }
        }
        return TYPE_E_ELEMENTNOTFOUND;
    }

private:
    // Private, so the object can end only through Release and cannot be placed on the stack.
    ~TypeInfo() = default;
    const TypeDesc& Desc() const { return m_lib->types[m_index]; }

    std::shared_ptr<const Library> m_lib;
    size_t m_index;
    // Starts at 1: that first reference belongs to whoever receives the new object, so the
    // creating code does not call AddRef.
    std::atomic<ULONG> m_refs{1};
};

// Reads and parses the file afresh on each call. *out is set only after a full parse, so callers
// never see a half-filled library.
HRESULT LoadLibraryText(const std::string& modulePath, std::shared_ptr<Library>* out) {
    std::string text;
    if (!ReadSection(modulePath, &text)) return TYPE_E_CANTLOADLIBRARY;
    auto lib = std::make_shared<Library>();
    if (!Parse(text, lib.get())) return TYPE_E_CANTLOADLIBRARY;
    *out = std::move(lib);
    return S_OK;
}

// Gives TypeLib\{libid}\1.0 for major 1 and minor 0, with both numbers in decimal.
std::string TypeLibKey(const Library& lib) {
    return "TypeLib\\" + GuidToString(lib.libid) + "\\" + std::to_string(lib.major) + "." + std::to_string(lib.minor);
}

}  // namespace

// Searches coclasses and interfaces alike and returns the first type with this id. The TypeInfo
// holds its own share of the library, so the local pointer may go out of scope here.
HRESULT LoadTypeInfoFromModule(const std::string& modulePath, REFIID guid, ITypeInfo** info) {
    if (!info) return E_POINTER;
    *info = nullptr;
    std::shared_ptr<Library> lib;
    HRESULT hr = LoadLibraryText(modulePath, &lib);
    if (FAILED(hr)) return hr;
    for (size_t i = 0; i < lib->types.size(); ++i) {
        if (lib->types[i].guid == guid) {
            auto* t = new (std::nothrow) TypeInfo(lib, i);
            if (!t) return E_OUTOFMEMORY;
            *info = t;
            return S_OK;
        }
    }
    return TYPE_E_ELEMENTNOTFOUND;
}

HRESULT RegisterTypeLibFromModule(const std::string& modulePath) {
    // The path is stored for later use by other processes, where a relative one would depend on
    // the current directory.
    if (modulePath.empty() || modulePath[0] != '/') return E_INVALIDARG;
    std::shared_ptr<Library> lib;
    HRESULT hr = LoadLibraryText(modulePath, &lib);
    if (FAILED(hr)) return hr;
    const std::string key = TypeLibKey(*lib);
    // Writing stops at the first failure and returns its code; entries already written are not
    // taken back here.
    if (FAILED(hr = StoreSet(key, lib->help))) return hr;
    if (FAILED(hr = StoreSet(key + "\\" + std::to_string(lib->lcid) + "\\linux64", modulePath))) return hr;
    if (FAILED(hr = StoreSet(key + "\\FLAGS", "0"))) return hr;
    for (const TypeDesc& t : lib->types) {
        // Coclasses get no entry here; only interfaces are linked to their type library.
        if (t.kind == TKIND_COCLASS) continue;
        const std::string ikey = "Interface\\" + GuidToString(t.guid);
        if (FAILED(hr = StoreSet(ikey, t.name))) return hr;
        if (FAILED(hr = StoreSet(ikey + "\\TypeLib", GuidToString(lib->libid)))) return hr;
    }
    return S_OK;
}

// The ids to remove are read from the module, so its file must still be present and readable when
// this is called.
HRESULT UnRegisterTypeLibFromModule(const std::string& modulePath) {
    std::shared_ptr<Library> lib;
    HRESULT hr = LoadLibraryText(modulePath, &lib);
    if (FAILED(hr)) return hr;
    for (const TypeDesc& t : lib->types)
        if (t.kind != TKIND_COCLASS) StoreDeleteTree("Interface\\" + GuidToString(t.guid));
    // The key carries no version, so it addresses everything stored below this libid. Only this
    // call's result is returned.
    return StoreDeleteTree("TypeLib\\" + GuidToString(lib->libid));
}

}  // namespace Com
