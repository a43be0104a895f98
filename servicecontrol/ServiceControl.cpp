/*
 * Checks service names and parses descriptor text, without touching the file system.
 */
#include "servicecontrol/ServiceControl.h"

#include <cerrno>
#include <sstream>

namespace ServiceControl {

bool ValidServiceName(const std::string& name) {
    if (name.empty() || name.size() > kMaxNameBytes) return false;
    if (name.find('/') != std::string::npos || name.find("..") != std::string::npos) return false;
    // Unsigned, so that bytes from 0x80 up, as in UTF-8, pass instead of comparing as negative.
    for (unsigned char c : name)
        if (c < 0x20 || c == 0x7F) return false;
    return true;
}

int ParseDescriptor(const std::string& text, Descriptor& out) {
    out = Descriptor{};
    std::istringstream lines(text);
    bool haveExec = false;
    for (std::string line; std::getline(lines, line);) {
        if (!line.empty() && line.back() == '\r') line.pop_back();
        if (line.empty() || line[0] == '#') continue;
        std::size_t eq = line.find('=');
        if (eq == std::string::npos) return EINVAL;
        // Splits at the first '=', so "arg=--a=b" yields the value "--a=b".
        std::string key = line.substr(0, eq), value = line.substr(eq + 1);
        // A second "exec" falls through to EINVAL, while a repeated "account" replaces the earlier
        // one.
        if (key == "exec" && !haveExec) {
            out.executable = value;
            haveExec = true;
        } else if (key == "arg") {
            out.arguments.push_back(value);
        } else if (key == "account") {
            out.account = value;
        } else {
            return EINVAL;
        }
    }
    if (!haveExec || out.executable.empty() || out.executable[0] != '/') return EINVAL;
    return 0;
}

}  // namespace ServiceControl
