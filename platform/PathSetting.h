// Paths that come from the environment (SORN_CONFIG_DIR, SORN_RUN_DIR,
// SORN_COM_STORE and the like). A relative path would be taken from whatever
// the current directory happens to be, so it is refused with a message that
// names the setting, instead of being replaced by the default without a word.
// Header only: the component runtime, which links nothing of ours, reads one.
#pragma once

#include <cstdlib>
#include <string>

namespace Sorn_Sys {

struct PathSetting {
    std::string path;   // the path to use (empty when refused)
    std::string error;  // why the setting is refused; empty when it is not
    bool Ok() const { return error.empty(); }
};

// Unset or empty: `fallback`. An absolute path: the setting. Anything else:
// refused, e.g. "SORN_RUN_DIR must be an absolute path, not \"run\"".
inline PathSetting ReadPathSetting(const char* name, const std::string& fallback) {
    const char* value = std::getenv(name);
    if (value == nullptr || value[0] == '\0') return {fallback, {}};
    if (value[0] == '/') return {value, {}};
    return {{}, std::string(name) + " must be an absolute path, not \"" + value + "\""};
}

}  // namespace Sorn_Sys
