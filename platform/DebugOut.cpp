/*
 * Defines the process's DebugOut holder, keeps it acquired while the library is loaded, and drops
 * the output it is given.
 */
#include "platform/DebugOut.h"

#include <cstdarg>
#include <cstdio>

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

}  // namespace

void DebugOut::Report(const char* fmt, ...) {
    if (fmt == nullptr) return;
    char line[1024];
    va_list args;
    va_start(args, fmt);
    // Lines over 1023 characters are cut to fit.
    std::vsnprintf(line, sizeof line, fmt, args);
    va_end(args);
}

DebugOut& DebugOut::operator<<(const char*) { return *this; }

void DebugOut::TimeStamp() {}

}  // namespace Sorn_Sys
