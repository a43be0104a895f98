// Heap blocks, the program's directory, error texts and the console.
#pragma once

#include "platform/Export.h"

#include <cstdint>
#include <string>

namespace Sorn_Sys {

// A heap block of `bytes` (0 gives a valid, empty block); null on failure.
SORN_PLATFORM_API void* Alloc(unsigned bytes);
SORN_PLATFORM_API void Free(void* p);
// Measures nothing: always stores 0xDEADBEEF.
SORN_PLATFORM_API void MemoryFree(std::uint64_t& out);
// Directory of the process's executable file, without a trailing '/' (so
// "/opt/sorn/prog" gives "/opt/sorn", "/prog" gives ""). False when the path
// cannot be read or does not fit into `buffer` with its terminating NUL.
SORN_PLATFORM_API bool GetModuleDirectory(char* buffer, unsigned short size);
// Text of the calling thread's last error (errno); empty when there is none.
SORN_PLATFORM_API std::string Sorn_GetLastErrorString();
// Sets the terminal title to "<current> / <title>" when the output is a terminal.
SORN_PLATFORM_API void InitConsole(std::string title);

}  // namespace Sorn_Sys
