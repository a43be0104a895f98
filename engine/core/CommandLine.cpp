/*
 * Turns the process's arguments into tuning values and applies them. The arguments are joined into
 * one line, split again into tokens and searched for three switches, whose values land in a
 * settings object. The remaining functions act on such values: one maps a priority class to a nice
 * value, one sets it for the calling thread and one pauses a loop. Joining quotes what splitting
 * would otherwise break apart.
 */
#include "engine/core/CommandLine.h"

#include "platform/Jobs.h"

#include <sys/resource.h>
#include <unistd.h>

#include <strings.h>

namespace Sorn_Engine_ns {

namespace {

// The signed cast makes bytes from 0x80 up negative, so they separate too: 0xA0 reads as -96.
// Without it the result would depend on whether plain char is signed.
bool IsSeparator(char c) { return static_cast<signed char>(c) <= 0x20; }

bool SameNoCase(const std::string& token, const char* name) { return strcasecmp(token.c_str(), name) == 0; }

}  // namespace

std::vector<std::string> SplitCommandLine(const std::string& line) {
    std::vector<std::string> tokens;
    size_t at = 0;
    const size_t n = line.size();
    while (at < n) {
        while (at < n && IsSeparator(line[at])) ++at;
        if (at >= n) break;
        if (line[at] == '"') {
            // Steps past the opening quote, so an empty pair still yields an empty token. Without
            // a closing quote the token runs to the end of the line.
            const size_t start = ++at;
            while (at < n && line[at] != '"') ++at;
            tokens.push_back(line.substr(start, at - start));
            if (at < n) ++at;  // its closing quote
        } else {
            const size_t start = at;
            while (at < n && !IsSeparator(line[at])) ++at;
            tokens.push_back(line.substr(start, at - start));
        }
    }
    return tokens;
}

std::string JoinCommandLine(int argc, const char* const* argv) {
    std::string line;
    for (int i = 0; i < argc; ++i) {
        const std::string arg = argv[i] ? argv[i] : "";
        // An empty argument needs quotes, or it would vanish when the line is split.
        bool quote = arg.empty();
        for (char c : arg) quote = quote || IsSeparator(c);
        if (i > 0) line += ' ';
        line += quote ? "\"" + arg + "\"" : arg;
    }
    return line;
}

void ParseSwitches(const std::string& line, EngineSettings* settings) {
    const std::vector<std::string> tokens = SplitCommandLine(line);
    for (size_t i = 0; i < tokens.size(); ++i) {
        const std::string& t = tokens[i];
        const bool cls = SameNoCase(t, "ProcessClass");
        const bool calc = SameNoCase(t, "CalcSpinFree");
        const bool script = SameNoCase(t, "ScriptSpinFree");
        if (!cls && !calc && !script) continue;
        if (i + 1 >= tokens.size()) break;  // a switch without a value sets nothing
        // The value token is consumed even when it is unusable. In "CalcSpinFree ScriptSpinFree 4"
        // the second name is taken as a value, and the 4 then matches no switch.
        const std::string& value = tokens[++i];
        // A rejected value leaves the setting as it was. The check also keeps the digit within the
        // ten entries of the class table.
        if (value.size() != 1 || value[0] < '0' || value[0] > '9') continue;
        const unsigned digit = static_cast<unsigned>(value[0] - '0');
        if (cls) {
            static constexpr PriorityClass kByDigit[] = {
                PriorityClass::Idle,        PriorityClass::Idle,        PriorityClass::BelowNormal,
                PriorityClass::BelowNormal, PriorityClass::Normal,      PriorityClass::Normal,
                PriorityClass::AboveNormal, PriorityClass::AboveNormal, PriorityClass::High,
                PriorityClass::Realtime,
            };
            settings->processClass = kByDigit[digit];
            settings->classGiven = true;
        } else if (calc) {
            settings->calcSpinFree = digit;
        } else {
            settings->scriptSpinFree = digit;
        }
    }
}

int NiceOf(PriorityClass cls) {
    switch (cls) {
        case PriorityClass::Idle: return 19;
        case PriorityClass::BelowNormal: return 10;
        case PriorityClass::Normal: return 0;
        case PriorityClass::AboveNormal: return -5;
        case PriorityClass::High: return -10;
        case PriorityClass::Realtime: return -15;
    }
    return 0;
}

void ApplyPriority(PriorityClass cls, int threadLevels) {
    // A lower nice value is a stronger priority, so levels subtract: High with 2 levels gives -10
    // - 4 = -14, and Realtime with 3 gives -21, clamped to -20.
    int nice = NiceOf(cls) - 2 * threadLevels;
    if (nice < -20) nice = -20;
    if (nice > 19) nice = 19;
    // On Linux the nice value belongs to the calling thread alone.
    (void)setpriority(PRIO_PROCESS, static_cast<id_t>(gettid()), nice);  // best effort
}

void SpinFree(std::uint32_t ms) {
    if (ms > 0) Sorn_Sys::Wait(ms);
}

// Created on first use and handed out without a lock, so writes must be finished before other
// threads read it.
EngineSettings& Settings() {
    static EngineSettings settings;
    return settings;
}

}  // namespace Sorn_Engine_ns
