#include "service/SornConfig.h"

#include "platform/DebugOut.h"
#include "platform/SysUtil.h"

#include <fcntl.h>
#include <strings.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdarg>
#include <cstdio>
#include <cstring>

namespace {

std::string Format(const char* fmt, ...) __attribute__((format(printf, 1, 2)));
std::string Format(const char* fmt, ...) {
    char line[1024];
    va_list args;
    va_start(args, fmt);
    std::vsnprintf(line, sizeof line, fmt, args);
    va_end(args);
    return line;
}

std::string ErrorText(int error) { return std::strerror(error); }

bool IsLineEnd(char c) { return c == '\r' || c == '\n'; }
// Control bytes, the space and every byte from 128 up (read as signed).
bool IsBlank(char c) { return static_cast<signed char>(c) <= 32 && !IsLineEnd(c); }

bool SameText(const std::string& a, const char* b) { return strcasecmp(a.c_str(), b) == 0; }

// Why a file or folder that names what the service runs may not be used;
// empty when it may. Root or we own it, and neither its group nor others
// can write it.
std::string Untrusted(const struct stat& st) {
    if (st.st_uid != 0 && st.st_uid != geteuid())
        return "is owned by another account (" + std::to_string(st.st_uid) + ")";
    if (st.st_mode & S_IWOTH) return "is writable by others";
    if (st.st_mode & S_IWGRP) return "is writable by its group";
    return {};
}

}  // namespace

SornConfig::SornConfig() = default;

SornConfig::SornConfig(Seams seams) : m_seams(std::move(seams)) {}

SornConfig::~SornConfig() {
    if (m_fd >= 0) close(m_fd);
}

void SornConfig::Log(const std::string& line) const {
    if (m_seams.log) m_seams.log(line);
    // The line is passed as an argument, so a percent sign in a path is not read as a format.
    Sorn_Sys::DebugOut().Report("%s", line.c_str());
}

std::string SornConfig::DefaultPath(int& result) const {
    std::string dir = m_seams.directory;
    if (dir.empty()) {
        char buffer[kMaxPath + 1];
        if (!Sorn_Sys::GetModuleDirectory(buffer, sizeof buffer)) {
            result = kNoDirectory;
            return {};
        }
        dir = buffer;
    }
    std::string path = dir + "/" + kFileName;
    // The limit counts the file name too: a directory of 250 characters gives 250 + 1 + 8 = 259
    // and passes, one of 251 does not.
    if (path.size() > kMaxPath) {
        result = kPathTooLong;
        return {};
    }
    result = kOpened;
    return path;
}

bool SornConfig::OpenFile(const char* path, bool closeAfter) {
    CloseFile();
    int result = kOpened;
    std::string where = path != nullptr ? std::string(path) : DefaultPath(result);
    if (result == kOpened && where.size() > kMaxPath) result = kPathTooLong;
    int error = 0;
    if (result == kOpened) {
        // A symbolic link is refused: the rewrite would replace the link.
        const int mode = closeAfter ? O_RDONLY : O_RDWR;
        int fd = open(where.c_str(), mode | O_CLOEXEC | O_NOFOLLOW);
        if (fd < 0 && errno == ENOENT) {
            // Only a file that does not exist gets the default text.
            int created = open(where.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0644);
            if (created >= 0) {
                const std::size_t size = sizeof kDefaultText - 1;
                bool written = write(created, kDefaultText, size) == static_cast<ssize_t>(size);
                int saved = errno;
                close(created);
                if (!written) {
                    unlink(where.c_str());
                    errno = saved != 0 ? saved : ENOSPC;
                } else {
                    if (m_seams.warning) m_seams.warning(Format("No configuration was found; the default one was written to %s", where.c_str()));
                    fd = open(where.c_str(), mode | O_CLOEXEC | O_NOFOLLOW);
                }
            }
        }
        if (fd < 0) {
            error = errno;
            result = error == EACCES || error == EPERM ? kAccessDenied : kOpenFailed;
        } else if (std::string why = Refusal(fd, where); !why.empty()) {
            close(fd);
            result = kOpenFailed;
            m_lastOpen = result;
            Problem(Format("%s: %s", where.c_str(), why.c_str()));
            return false;
        } else {
            m_fd = fd;
            m_path = where;
        }
    }
    m_lastOpen = result;
    switch (result) {
    case kOpened:
        Log(Format("Opened successfully: %s", where.c_str()));
        ReadAll();
        if (closeAfter) CloseFile();
        return true;
    case kAccessDenied:
        Problem(Format("Could not open %s for writing: %s", where.c_str(), ErrorText(error).c_str()));
        break;
    case kPathTooLong: Problem("File path too long"); break;
    case kNoDirectory: Problem("Error retrieving current directory"); break;
    case kOpenFailed: Problem(Format("%s: %s", where.c_str(), ErrorText(error).c_str())); break;
    default: Problem("Unknown error in SornConfig::OpenFile()"); break;
    }
    return false;
}

void SornConfig::Problem(const std::string& line) const {
    Log(line);
    if (m_seams.error) m_seams.error("The configuration cannot be read: " + line);
}

std::string SornConfig::Refusal(int fd, const std::string& path) const {
    struct stat st{};
    if (fstat(fd, &st) != 0) return ErrorText(errno);
    if (!S_ISREG(st.st_mode)) return "refused: the file is not a regular file";
    if (std::string why = Untrusted(st); !why.empty()) return "refused: the file " + why;
    if (st.st_size > kMaxFileBytes)
        return "refused: the file is larger than " + std::to_string(kMaxFileBytes) + " bytes";
    // The folder too: whoever may write it may put another file in its place.
    const std::string dir = path.find('/') == std::string::npos ? "." : path.substr(0, path.rfind('/') + 1);
    struct stat folder{};
    if (stat(dir.c_str(), &folder) != 0) return ErrorText(errno);
    if (std::string why = Untrusted(folder); !why.empty()) return "refused: its folder " + dir + " " + why;
    return {};
}

// m_path and m_sections stay as they are: Rewrite still needs the path for its rename after
// calling this.
void SornConfig::CloseFile() {
    if (m_fd < 0) return;
    // Linux releases the descriptor even when close reports an error, so
    // the handle is not kept for a second try.
    if (close(m_fd) != 0) Log(Format("The file was not closed: %s", ErrorText(errno).c_str()));
    m_fd = -1;
}

void SornConfig::ReadAll() {
    m_sections.clear();
    m_cursorSection.clear();
    m_cursor = 0;
    off_t size = lseek(m_fd, 0, SEEK_END);
    if (size < 0 || lseek(m_fd, 0, SEEK_SET) != 0) {
        Log(Format("Failed to fseek file: %s", ErrorText(errno).c_str()));
        return;
    }
    if (size == 0) return;
    std::string bytes(static_cast<std::size_t>(size), '\0');
    std::size_t got = 0;
    // read may deliver less than asked for, and the file may have shrunk since its size was taken;
    // the resize below then drops the zero bytes that were not filled.
    while (got < bytes.size()) {
        ssize_t n = read(m_fd, bytes.data() + got, bytes.size() - got);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) break;
        got += static_cast<std::size_t>(n);
    }
    if (got == 0) {
        Log(Format("Failed to read file: %s", ErrorText(errno).c_str()));
        return;
    }
    bytes.resize(got);
    m_sections = Parse(bytes);
}

// One pass with two pieces of state: current is the section being filled, null outside the two
// known ones, and pendingValue says that a = was just seen. A token becomes a value only when both
// are set; keys are read and dropped. In a=1=2 the token a is dropped, while 1 and 2 each follow a
// =, so both are stored.
std::map<std::string, std::vector<std::string>, std::greater<>> SornConfig::Parse(const std::string& bytes) {
    std::map<std::string, std::vector<std::string>, std::greater<>> sections;
    std::vector<std::string>* current = nullptr;
    bool pendingValue = false;
    std::size_t pos = 0;
    const std::size_t n = bytes.size();
    while (pos < n) {
        const char c = bytes[pos];
        if (IsLineEnd(c)) {
            while (pos < n && IsLineEnd(bytes[pos])) ++pos;
            pendingValue = false;
            continue;
        }
        if (IsBlank(c)) {
            ++pos;
            continue;
        }
        if (c == '=') {
            pendingValue = current != nullptr;
            ++pos;
            continue;
        }
        // A token: a comment runs to the line end, any other to the line
        // end, '#' or '='; trailing blanks are not part of it.
        const std::size_t start = pos;
        if (c == '#') {
            while (pos < n && !IsLineEnd(bytes[pos])) ++pos;
        } else {
            while (pos < n && !IsLineEnd(bytes[pos]) && bytes[pos] != '#' && bytes[pos] != '=') ++pos;
        }
        std::size_t end = pos;
        while (end > start && IsBlank(bytes[end - 1])) --end;
        std::string token = bytes.substr(start, end - start);

        // Checked before pendingValue, so k=[Engine] starts a section instead of giving a value.
        if (token.size() >= 2 && token.front() == '[' && token.back() == ']') {
            std::string name = token.substr(1, token.size() - 2);
            current = nullptr;
            for (const char* known : {kEngine, kDeviceDriver}) {
                if (SameText(name, known)) {
                    // Stored under the constant's spelling, whatever the file's: [ENGINE] becomes
                    // Engine, which the exact lookups in the other methods need. The entry exists
                    // even without values.
                    current = &sections[known];
                    current->clear();  // a repeated header drops what came before
                }
            }
            pendingValue = false;
            continue;
        }
        // Right after a = the # belongs to the value: k=#hash value stores "#hash value".
        if (c == '#' && !pendingValue) continue;  // a comment
        if (pendingValue && current != nullptr) current->push_back(token);
        pendingValue = false;
    }
    return sections;
}

bool SornConfig::GetFirstValue(const char* section, char* buffer, std::size_t size) {
    m_cursorSection = section != nullptr ? section : "";
    m_cursor = 0;
    return GetNextValue(buffer, size);
}

bool SornConfig::GetNextValue(char* buffer, std::size_t size) {
    if (buffer == nullptr || size == 0) return false;
    std::memset(buffer, 0, size);
    auto it = m_sections.find(m_cursorSection);
    if (it == m_sections.end() || m_cursor >= it->second.size()) return false;
    const std::string& value = it->second[m_cursor];
    // The cursor stays put, so a further GetNextValue with this size fails here too; false can
    // mean the end or a value that is too long.
    if (value.size() >= size) return false;
    std::memcpy(buffer, value.data(), value.size());
    ++m_cursor;
    return true;
}

// Reads the file again first, so edits made since the last open are kept. The section name must
// match exactly and its header must be in the file already; the value is compared without regard
// to case, and one that is present counts as success without a rewrite.
bool SornConfig::AddItem(const char* section, const char* value) {
    if (section == nullptr || value == nullptr) return false;
    if (!OpenFile(nullptr, false)) return false;
    auto it = m_sections.find(section);
    if (it == m_sections.end()) {
        CloseFile();
        return false;
    }
    for (const std::string& v : it->second) {
        if (SameText(v, value)) {
            Log(Format("Item \"%s\" already exist in %s", value, section));
            CloseFile();
            return true;
        }
    }
    it->second.push_back(value);
    return Rewrite() == kRewritten;
}

// Results differ by what is found: a missing or empty section gives false, while a section with
// other values but not this one gives true and leaves the file untouched.
bool SornConfig::RemoveItem(const char* section, const char* value) {
    if (section == nullptr || value == nullptr) return false;
    if (!OpenFile(nullptr, false)) return false;
    auto it = m_sections.find(section);
    if (it == m_sections.end() || it->second.empty()) {
        CloseFile();
        return false;
    }
    for (auto v = it->second.begin(); v != it->second.end(); ++v) {
        if (SameText(*v, value)) {
            Log(Format("Removed item \"%s\" from %s", value, section));
            it->second.erase(v);
            return Rewrite() == kRewritten;
        }
    }
    CloseFile();
    return true;
}

int SornConfig::Rewrite() {
    if (m_fd < 0 || m_path.empty()) return kRewriteFailed;
    std::string text = "#Version1.0\n";
    // Whatever Parse did not store is dropped here: comments, the original keys and other
    // sections.
    for (const auto& [name, values] : m_sections) {
        text += "\n[" + name + "]\n";
        for (std::size_t i = 0; i < values.size(); ++i) {
            text += "svc";
            // A single character: i = 0 gives 1, i = 8 gives 9, and i = 9 gives the colon that
            // follows 9 in ASCII. The reader ignores keys, so svc:= reads back like the others.
            text += static_cast<char>('0' + static_cast<int>(i + 1));
            text += "=" + values[i] + "\n";
        }
    }

    // The new file goes beside the old one and replaces it in one rename,
    // so a failure at any step leaves the old file as it was.
    struct stat old{};
    if (fstat(m_fd, &old) != 0) return kRewriteFailed;
    std::string dir = m_path.substr(0, m_path.rfind('/') + 1);
    std::string temp = dir + "tmp.ini.XXXXXX";
    int fd = m_seams.createTemp ? m_seams.createTemp(temp.data()) : mkostemp(temp.data(), O_CLOEXEC);
    if (fd < 0) {
        CloseFile();
        return kRewriteFailed;
    }
    auto writeFn = m_seams.write ? m_seams.write : [](int f, const void* d, size_t s) { return ::write(f, d, s); };
    auto fsyncFn = m_seams.fsync ? m_seams.fsync : [](int f) { return ::fsync(f); };
    // mkostemp creates the file with mode 0600, so the old file's permission bits are copied over.
    bool ok = fchmod(fd, old.st_mode & 0777) == 0;
    std::size_t done = 0;
    while (ok && done < text.size()) {
        ssize_t n = writeFn(fd, text.data() + done, text.size() - done);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) {
            // A write that returns 0 sets no errno, and the log line below needs one.
            if (n == 0) errno = ENOSPC;
            ok = false;
            break;
        }
        done += static_cast<std::size_t>(n);
    }
    // Must come before the rename: after a crash the name could otherwise point to a file whose
    // data never reached the disk.
    if (ok && fsyncFn(fd) != 0) ok = false;
    if (!ok) {
        Log(Format("Failed to write to %s: %s", m_path.c_str(), ErrorText(errno).c_str()));
        close(fd);
        unlink(temp.c_str());
        CloseFile();
        return kRewriteFailed;
    }
    close(fd);
    CloseFile();
    if (rename(temp.c_str(), m_path.c_str()) != 0) {
        Log(Format("Error replacing %s: %s", m_path.c_str(), ErrorText(errno).c_str()));
        unlink(temp.c_str());
        return kRewriteFailed;
    }
    // The rename itself reaches the disk with the directory.
    int dirFd = open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    // A failure here is not reported: the new file has already taken the old one's place.
    if (dirFd >= 0) {
        (void)fsyncFn(dirFd);
        close(dirFd);
    }
    return kRewritten;
}
