#include "platform/DebugOut.h"

#include <syslog.h>

#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace Sorn_Sys {

template <>
SORN_PLATFORM_API RefCountedPtr<DebugOut> Static<DebugOut>::v_pThis{};

namespace {

// Holds the instance from load to unload of the library.
struct LibraryUse {
    LibraryUse() { Static<DebugOut>::v_pThis.Acquire(); }
    ~LibraryUse() { Static<DebugOut>::v_pThis.Release(); }
};
// Defined after v_pThis, so its destructor releases a holder that still exists.
LibraryUse g_libraryUse;

// Where the lines go: nowhere unless SORN_DEBUG_OUTPUT asks for stderr or
// for syslog (at debug level); our stand-in for a debugger that listens.
enum class Target { Off, Stderr, Syslog };

Target TargetFromEnvironment() {
    const char* v = std::getenv("SORN_DEBUG_OUTPUT");
    if (v == nullptr || *v == '\0' || std::strcmp(v, "off") == 0) return Target::Off;
    if (std::strcmp(v, "stderr") == 0) return Target::Stderr;
    if (std::strcmp(v, "syslog") == 0) return Target::Syslog;
    std::fprintf(stderr, "SORN_DEBUG_OUTPUT=%s is not stderr, syslog or off; the debug output stays off\n", v);
    std::fflush(stderr);
    return Target::Off;
}

Target OutputTarget() {
    static const Target target = TargetFromEnvironment();
    return target;
}

}  // namespace

bool DebugOut::Listening() { return OutputTarget() != Target::Off; }

void DebugOut::Report(const char* fmt, ...) {
    if (fmt == nullptr) return;
    const Target target = OutputTarget();
    if (target == Target::Off) return;
    char line[1024];
    va_list args;
    va_start(args, fmt);
    std::vsnprintf(line, sizeof line, fmt, args);
    va_end(args);
    std::size_t n = std::strlen(line);
    while (n > 0 && (line[n - 1] == '\n' || line[n - 1] == '\r')) line[--n] = '\0';
    if (target == Target::Stderr) {
        std::fprintf(stderr, "debug: %s\n", line);
    } else {
        syslog(LOG_DAEMON | LOG_DEBUG, "%s", line);
    }
}

DebugOut& DebugOut::operator<<(const char*) { return *this; }

void DebugOut::TimeStamp() {}

}  // namespace Sorn_Sys
