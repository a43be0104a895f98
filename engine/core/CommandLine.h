// The engine's three command-line switches and the tuning they ask for.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace Sorn_Engine_ns {

// Priority classes of the process, in the order of the switch's digits.
enum class PriorityClass { Idle, BelowNormal, Normal, AboveNormal, High, Realtime };

struct EngineSettings {
    bool classGiven = false;                            // a ProcessClass switch applied
    PriorityClass processClass = PriorityClass::AboveNormal;
    std::uint32_t calcSpinFree = 0;                     // ms pause of the scheduling loop per round
    std::uint32_t scriptSpinFree = 0;                   // ms pause of the parse worker per round
};

// The tokens of a command line: separators are bytes that, read as signed
// 8-bit numbers, are at most 0x20; a token that starts with a double quote
// runs to the next one (quotes dropped).
std::vector<std::string> SplitCommandLine(const std::string& line);
// The process's arguments as one line (program path first), each argument that
// holds a separator or is empty enclosed in double quotes.
std::string JoinCommandLine(int argc, const char* const* argv);
// Applies "ProcessClass", "CalcSpinFree" and "ScriptSpinFree" (any case),
// each followed by one token that is used only when it is one digit.
void ParseSwitches(const std::string& line, EngineSettings* settings);

// The nice value that stands for a priority class (a real-time class is
// never used: the highest class is only the strongest nice value).
int NiceOf(PriorityClass cls);
// Sets the calling thread's nice value for the class plus `threadLevels`
// levels above it (each level two nice steps), as far as the process may:
// raising a priority needs privileges and is skipped without them.
void ApplyPriority(PriorityClass cls, int threadLevels);

// The pause of the loops: 0 returns at once.
void SpinFree(std::uint32_t ms);

// Process-wide switches, written by the engine thread before it starts the
// engine and read by the loops afterwards.
EngineSettings& Settings();

}  // namespace Sorn_Engine_ns
