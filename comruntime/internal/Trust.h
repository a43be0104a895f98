// The one rule for files whose contents decide what runs in the process (the
// registration store, and the libraries it names with their folders).
#pragma once

#include <sys/stat.h>

namespace Com {

// Owned by root or the running user, and writable by nobody else.
bool OwnedAndKept(const struct stat& st);

}  // namespace Com
