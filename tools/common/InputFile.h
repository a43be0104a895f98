// Reading a whole input file for a tool: a script, a scenario. A folder or a
// device given where a file belongs is refused with the reason, so that no
// tool takes it for an empty file and reports what it did not read; a pipe
// (a shell's <(...)) is read to its end.
#pragma once

#include <cstdint>
#include <string>

namespace tools {

// The largest input a tool reads whole.
inline constexpr std::uint64_t kMaxInputBytes = 64ull << 20;

// Reads the regular file or pipe `path` into `text`. False with `why` (the
// system's reason, "not a regular file" or "larger than 64 MiB") when it
// cannot.
bool ReadInputFile(const std::string& path, std::string& text, std::string& why);

}  // namespace tools
