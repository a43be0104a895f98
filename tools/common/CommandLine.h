// The command-line convention every tool follows, in one place:
//
//   --opt VALUE and --opt=VALUE      both forms for every option with a value
//   --help (or -h)                   the tool's manual on stdout, exit 0
//   --version                        "<tool> <version>" on stdout, exit 0
//   a usage error                    "<tool>: <reason>" and a pointer to --help
//                                    on stderr, exit 2
//   "--"                             every word after it is an operand
//
// A tool walks its words with Next() and asks of each what it is:
//
//   tools::CommandLine args({"sorn-dump", kManual}, argc, argv);
//   while (args.Next()) {
//       if (args.Flag("--warnings")) warnings = true;
//       else if (args.Operand(path)) ...;
//       else args.Unknown();
//   }
//
// Every error the tool reports later goes through Error(), so that it reaches
// stderr with the tool's name in front.
#pragma once

#include <cstdint>
#include <limits>
#include <string>

namespace tools {

struct Tool {
    const char* name;    // as in messages: "sorn-dump"
    const char* manual;  // what --help prints: synopsis, options, output, exit codes, an example
};

// The exit code of every usage error.
inline constexpr int kExitUsage = 2;

class CommandLine {
public:
    // The words from argv[first] on.
    CommandLine(const Tool& tool, int argc, char** argv, int first = 1);

    // Steps to the next word; false when none is left. --help and --version
    // are answered here and end the program.
    bool Next();
    // The word Next() stepped to, as it stands.
    const std::string& Word() const { return word_; }

    // The word is the option `name` without a value ("--name=x" is a usage error).
    bool Flag(const char* name);
    // The word is the option `name` with its value (--name VALUE or --name=VALUE).
    bool Value(const char* name, std::string& out);
    // The next word as a further value of the option just taken (for an
    // option of two values, such as "--retract KIND NAME").
    void MoreValue(const char* name, std::string& out);
    // Like Value, for a decimal number from `min` to `max`.
    bool Number(const char* name, std::uint64_t min, std::uint64_t max, std::uint64_t& out);
    template <typename T>
    bool Number(const char* name, T& out, std::uint64_t min = 0, std::uint64_t max = std::numeric_limits<T>::max()) {
        std::uint64_t v = 0;
        if (!Number(name, min, max, v)) return false;
        out = static_cast<T>(v);
        return true;
    }
    // The word is an operand: no option, "-" (standard input), or any word after "--".
    bool Operand(std::string& out);

    // From here on --version is an option of the tool's own (a subcommand's
    // "--version V"), no longer the request for the tool's version.
    void OwnVersionOption() { versionIsOwn_ = true; }

    // The word fits nothing the tool knows: a usage error.
    [[noreturn]] void Unknown() const;
    // A usage error with its reason.
    [[noreturn]] void Fail(const std::string& why) const;

    const char* ToolName() const { return tool_.name; }

private:
    bool Named(const char* name, bool& inlineValue, std::string& value) const;

    Tool tool_;
    int argc_;
    char** argv_;
    int next_;
    std::string word_;
    bool operandsOnly_ = false;
    bool versionIsOwn_ = false;
};

// Parses a decimal number from `min` to `max` (no sign, no blanks).
bool ParseNumber(const std::string& text, std::uint64_t min, std::uint64_t max, std::uint64_t& out);

// "<tool>: <message>" on stderr, for every error that is not a usage error.
void Error(const char* tool, const char* format, ...) __attribute__((format(printf, 2, 3)));

// The version every tool prints for --version.
const char* Version();

}  // namespace tools
