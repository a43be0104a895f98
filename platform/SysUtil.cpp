#include "platform/SysUtil.h"

#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>

namespace Sorn_Sys {

void* Alloc(unsigned bytes) { return std::malloc(bytes == 0 ? 1 : bytes); }

void Free(void* p) { std::free(p); }

void MemoryFree(std::uint64_t& out) { out = 0xDEADBEEF; }

bool GetModuleDirectory(char* buffer, unsigned short size) {
    if (buffer == nullptr || size == 0) return false;
    char path[4096];
    const ssize_t n = readlink("/proc/self/exe", path, sizeof path);
    if (n <= 0 || static_cast<std::size_t>(n) >= sizeof path) return false;
    // Only the directory part is wanted: everything before the last '/'.
    std::size_t cut = 0;
    for (std::size_t i = 0; i < static_cast<std::size_t>(n); ++i)
        if (path[i] == '/') cut = i;
    if (cut + 1 > size) return false;
    std::memcpy(buffer, path, cut);
    buffer[cut] = '\0';
    return true;
}

std::string Sorn_GetLastErrorString() {
    const int err = errno;
    if (err == 0) return {};
    char text[256];
    // The GNU form returns the text, which may or may not be `text`.
    return std::string(strerror_r(err, text, sizeof text));
}

void InitConsole(std::string title) {
    if (!isatty(STDOUT_FILENO)) return;
    // The terminal cannot be asked for its title; the program's name stands
    // for it.
    std::string joined = std::string(program_invocation_short_name) + " / " + title;
    if (joined.size() <= 4) return;
    // Control characters would end the title sequence early or start another one.
    std::string sequence = "\033]0;";
    for (char c : joined)
        if (static_cast<unsigned char>(c) >= 0x20 && c != 0x7f) sequence += c;
    sequence += '\a';
    (void)!write(STDOUT_FILENO, sequence.data(), sequence.size());
}

}  // namespace Sorn_Sys
