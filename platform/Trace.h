// Trace lines: appended to a file, one whole line per call, or sent to the
// debugger output (standard error here).
#pragma once

#include "platform/Export.h"

namespace Sorn_Sys {

// Appends `message` and "\r\n" to `fileName` (created with mode 0640 when
// absent; a symbolic link is refused). Without a file name, or when the file
// cannot be opened or another writer holds it, the message goes to the
// debugger output, in the latter case after the line
// "Trace file open fails - message was:\n".
SORN_PLATFORM_API void Sorn_Trace(const char* message, const char* fileName);
// Formats the message and discards it. Outside text belongs in the arguments,
// never in `fmt`.
SORN_PLATFORM_API void Sorn_Format_Trace(const char* fmt, ...) __attribute__((format(printf, 1, 2)));

// What the debugger output stand-in writes to: one write per text.
SORN_PLATFORM_API void DebuggerOutput(const char* text);

}  // namespace Sorn_Sys
