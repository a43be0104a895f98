#include "platform/Trace.h"

#include "platform/EnQueue.h"
#include "platform/Jobs.h"

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <cerrno>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <string>

namespace Sorn_Sys {
namespace {

// Writes all of `text` in as few calls as the kernel allows (one for any
// line of sensible length).
bool WriteAll(int fd, const char* text, std::size_t size) {
    while (size > 0) {
        const ssize_t n = write(fd, text, size);
        if (n < 0) {
            if (errno == EINTR) continue;
            return false;
        }
        // After a short write, say 4 of 10 bytes, the next call starts at byte 4 with 6 left.
        text += n;
        size -= static_cast<std::size_t>(n);
    }
    return true;
}

// Owns one descriptor, or the negative number of a failed open. Closing it also drops the file
// lock.
class FileDescriptor {
public:
    explicit FileDescriptor(int fd) : m_fd(fd) {}
    ~FileDescriptor() {
        if (m_fd >= 0) close(m_fd);
    }
    FileDescriptor(const FileDescriptor&) = delete;
    FileDescriptor& operator=(const FileDescriptor&) = delete;
    int get() const { return m_fd; }

private:
    int m_fd;
};

// Takes the file's lock, trying again for a few milliseconds: this process's
// own lines are already in order under the named lock, so a conflict is
// either another writer (which keeps it) or a lock that a file system lets go
// of only a little after our last close.
bool LockBriefly(int fd) {
    for (int attempt = 0;; ++attempt) {
        if (flock(fd, LOCK_EX | LOCK_NB) == 0) return true;
        if ((errno != EWOULDBLOCK && errno != EINTR) || attempt == 4) return false;
        Wait(1);
    }
}

}  // namespace

void DebuggerOutput(const char* text) {
    if (text != nullptr) (void)WriteAll(STDERR_FILENO, text, std::strlen(text));
}

void Sorn_Trace(const char* message, const char* fileName) {
    if (message == nullptr) message = "";
    EnQueue hold("Sorn_Sys::Sorn_TraceSorn_Trace");
    if (fileName == nullptr) {
        DebuggerOutput(message);
        return;
    }
    FileDescriptor fd(open(fileName, O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0640));
    // Another writer holding the file stands for a file that cannot be shared.
    if (fd.get() < 0 || !LockBriefly(fd.get())) {
        DebuggerOutput((std::string("Trace file open fails - message was:\n") + message).c_str());
        return;
    }
    const std::string line = std::string(message) + "\r\n";
    (void)WriteAll(fd.get(), line.data(), line.size());
    // Let the lock go before the close: on a file system that ends a file's
    // last use in the background (network and user-space file systems), the
    // close alone can leave the lock held for a while, and this process's own
    // next line would then find the file "held by another writer".
    (void)flock(fd.get(), LOCK_UN);
}

void Sorn_Format_Trace(const char* fmt, ...) {
    if (fmt == nullptr) return;
    char buffer[1024];
    va_list args;
    va_start(args, fmt);
    std::vsnprintf(buffer, sizeof buffer, fmt, args);
    va_end(args);
}

}  // namespace Sorn_Sys
