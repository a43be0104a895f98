#include "tools/common/InputFile.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace tools {

bool ReadInputFile(const std::string& path, std::string& text, std::string& why) {
    // The checks are made on the file that is read, not on a name that may
    // change in between. It is opened without waiting, so that a device or
    // a pipe with no writer yet is never waited for before it is looked at;
    // a pipe (a shell's <(...)) is then read to its end.
    const int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
    if (fd < 0) {
        why = std::strerror(errno);
        return false;
    }
    struct stat st{};
    bool ok = false;
    if (fstat(fd, &st) != 0) {
        why = std::strerror(errno);
    } else if (!S_ISREG(st.st_mode) && !S_ISFIFO(st.st_mode)) {
        why = "not a regular file";
    } else if (static_cast<std::uint64_t>(st.st_size) > kMaxInputBytes) {
        why = "larger than 64 MiB";
    } else if (S_ISFIFO(st.st_mode) && fcntl(fd, F_SETFL, fcntl(fd, F_GETFL) & ~O_NONBLOCK) != 0) {
        why = std::strerror(errno);
    } else {
        text.clear();
        char buffer[65536];
        ok = true;
        for (;;) {
            const ssize_t n = read(fd, buffer, sizeof buffer);
            if (n == 0) break;
            if (n < 0 && errno == EINTR) continue;
            if (n < 0 || text.size() + static_cast<std::size_t>(n) > kMaxInputBytes) {
                why = n < 0 ? std::strerror(errno) : "larger than 64 MiB";
                ok = false;
                break;
            }
            text.append(buffer, static_cast<std::size_t>(n));
        }
    }
    close(fd);
    return ok;
}

}  // namespace tools
