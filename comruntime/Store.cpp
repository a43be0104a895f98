// The registration store: "key<TAB>value" lines in one file.
#include "comruntime/ComRuntime.h"
#include "comruntime/internal/Trust.h"

#include "platform/PathSetting.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <map>
#include <string>

namespace Com {

namespace {

using Entries = std::map<std::string, std::string>;

// Owns one descriptor and closes it on every way out. Copying is disabled, as two owners would
// close the same number twice. A negative value, from a failed open, is held but not closed.
class Fd {
public:
    explicit Fd(int fd) : m_fd(fd) {}
    ~Fd() { if (m_fd >= 0) close(m_fd); }
    Fd(const Fd&) = delete;
    Fd& operator=(const Fd&) = delete;
    int Get() const { return m_fd; }
private:
    int m_fd;
};

// A tab inside a key would move the split between key and value, and a line break would start a
// new entry.
bool Clean(const std::string& text) { return text.find_first_of("\t\n\r") == std::string::npos; }

// Keys compare without regard to ASCII case, as registry paths do.
std::string KeyOf(const std::string& key) {
    std::string k = key;
    for (char& c : k)
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c + 32);
    return k;
}

// Reads the store; a missing store is empty (REGDB_E_CLASSNOTREG when
// `missingIsError`). A store that someone else owns, that is not a regular
// file or that others could write is never read.
HRESULT ReadStore(const std::string& path, Entries* entries, bool missingIsError) {
    entries->clear();
    Fd fd(open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW));
    if (fd.Get() < 0) {
        if (errno == ENOENT) return missingIsError ? REGDB_E_CLASSNOTREG : S_OK;
        return errno == ELOOP ? E_ACCESSDENIED : REGDB_E_READREGDB;
    }
    struct stat st{};
    if (fstat(fd.Get(), &st) != 0) return REGDB_E_READREGDB;
    if (!S_ISREG(st.st_mode)) return E_ACCESSDENIED;
    if (!OwnedAndKept(st)) return E_ACCESSDENIED;
    if (st.st_size > (1 << 20)) return REGDB_E_READREGDB;
    std::string text(static_cast<size_t>(st.st_size), '\0');
    size_t got = 0;
    while (got < text.size()) {
        ssize_t n = read(fd.Get(), text.data() + got, text.size() - got);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) break;
        got += static_cast<size_t>(n);
    }
    text.resize(got);
    size_t at = 0;
    while (at < text.size()) {
        size_t end = text.find('\n', at);
        if (end == std::string::npos) end = text.size();
        const std::string line = text.substr(at, end - at);
        at = end + 1;
        const size_t tab = line.find('\t');
        if (tab == std::string::npos || tab == 0) continue;  // not ours: skipped
        // Folded as the looked-up key is: a store written by hand (an identity
        // in capitals, as its text is usually spelled) is found all the same.
        (*entries)[KeyOf(line.substr(0, tab))] = line.substr(tab + 1);
    }
    return S_OK;
}

HRESULT WriteStore(const std::string& path, const Entries& entries) {
    std::string text;
    for (const auto& [key, value] : entries) text += key + "\t" + value + "\n";
    // One fixed name is enough because Update lets a single writer in at a time.
    const std::string temp = path + ".new";
    {
        Fd fd(open(temp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOFOLLOW, 0644));
        if (fd.Get() < 0) return REGDB_E_WRITEREGDB;
        // The mode given to open is reduced by the umask, and an existing file keeps its old one,
        // so it is set here.
        if (fchmod(fd.Get(), 0644) != 0) return REGDB_E_WRITEREGDB;
        size_t put = 0;
        while (put < text.size()) {
            ssize_t n = write(fd.Get(), text.data() + put, text.size() - put);
            if (n < 0 && errno == EINTR) continue;
            if (n <= 0) {
                unlink(temp.c_str());
                return REGDB_E_WRITEREGDB;
            }
            put += static_cast<size_t>(n);
        }
        // The data must reach the disk before the rename, or a crash could leave the store's name
        // on an incomplete file.
        if (fsync(fd.Get()) != 0) {
            unlink(temp.c_str());
            return REGDB_E_WRITEREGDB;
        }
    }
    // The rename swaps the file in one step, so readers, which take no lock, see either the old
    // store or the new one.
    if (rename(temp.c_str(), path.c_str()) != 0) {
        unlink(temp.c_str());
        return REGDB_E_WRITEREGDB;
    }
    return S_OK;
}

// Read, change, write back, all under the writers' lock file.
template <class Change>
HRESULT Update(Change change) {
    const std::string path = StorePath();
    if (path.empty()) return E_INVALIDARG;
    Fd lock(open((path + ".lock").c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600));
    if (lock.Get() < 0) return REGDB_E_WRITEREGDB;
    while (flock(lock.Get(), LOCK_EX) != 0)
        if (errno != EINTR) return REGDB_E_WRITEREGDB;
    Entries entries;
    HRESULT hr = ReadStore(path, &entries, false);
    if (FAILED(hr)) return hr;
    if (!change(entries)) return S_OK;
    return WriteStore(path, entries);
}

}  // namespace

bool OwnedAndKept(const struct stat& st) {
    return (st.st_uid == 0 || st.st_uid == geteuid()) && (st.st_mode & (S_IWGRP | S_IWOTH)) == 0;
}

std::string StorePath(std::string* problem) {
    Sorn_Sys::PathSetting setting = Sorn_Sys::ReadPathSetting(kStorePathSetting, kDefaultStorePath);
    if (problem) *problem = setting.error;
    return setting.path;
}

HRESULT StoreGet(const std::string& key, std::string* value) {
    if (!value) return E_POINTER;
    value->clear();
    const std::string path = StorePath();
    if (path.empty()) return E_INVALIDARG;
    Entries entries;
    HRESULT hr = ReadStore(path, &entries, true);
    if (FAILED(hr)) return hr;
    auto it = entries.find(KeyOf(key));
    if (it == entries.end()) return REGDB_E_CLASSNOTREG;
    *value = it->second;
    return S_OK;
}

HRESULT StoreSet(const std::string& key, const std::string& value) {
    if (key.empty() || !Clean(key) || !Clean(value)) return E_INVALIDARG;
    return Update([&](Entries& entries) {
        entries[KeyOf(key)] = value;
        return true;
    });
}

HRESULT StoreDeleteTree(const std::string& key) {
    if (key.empty() || !Clean(key)) return E_INVALIDARG;
    const std::string k = KeyOf(key);
    return Update([&](Entries& entries) {
        bool changed = false;
        for (auto it = entries.begin(); it != entries.end();) {
            // Matches the key itself or anything that continues it with a backslash. For a\b the
            // first four characters are compared, so a\b\c goes and a\bc stays.
            if (it->first == k || it->first.compare(0, k.size() + 1, k + "\\") == 0) {
                it = entries.erase(it);
                changed = true;
            } else {
                ++it;
            }
        }
        return changed;
    });
}

}  // namespace Com
