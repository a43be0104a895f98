// For the router's multi-process tests and benchmark: removes the shared
// objects that runs of the communication system left in one IPC namespace
// (SORN_IPC_NAMESPACE), so that repeated runs do not fill /dev/shm.
#pragma once

#include <dirent.h>
#include <sys/mman.h>

#include <cstring>
#include <string>
#include <vector>

namespace ipcserver_internal {

inline void RemoveNamespaceObjects(const std::string& ns) {
    std::vector<std::string> names;
    if (DIR* d = opendir("/dev/shm")) {
        const std::string prefix = ns + ".";
        while (dirent* e = readdir(d))
            if (std::strncmp(e->d_name, prefix.c_str(), prefix.size()) == 0) names.emplace_back(e->d_name);
        closedir(d);
    }
    for (const std::string& n : names) shm_unlink(("/" + n).c_str());
}

}  // namespace ipcserver_internal
