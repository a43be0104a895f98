/*
 * Walks a tool's argument words from left to right and ends the program itself on help, version
 * and usage errors, so a caller deals with accepted words alone. Next() loads one word; the
 * questions asked after it test that word, and those that take a value may consume the following
 * one too. Once a bare double dash has passed, words match no option and count as operands. Number
 * parsing and error printing also work without a CommandLine.
 */
#include "tools/common/CommandLine.h"

#include <cerrno>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#ifndef SORN_TOOLS_VERSION
#error "the tools' version must be given"
#endif

namespace tools {

namespace {

[[noreturn]] void Leave(int code) {
    std::fflush(stdout);
    std::fflush(stderr);
    std::exit(code);
}

}  // namespace

CommandLine::CommandLine(const Tool& tool, int argc, char** argv, int first)
    : tool_(tool), argc_(argc), argv_(argv), next_(first) {}

bool CommandLine::Next() {
    if (next_ >= argc_) return false;
    word_ = argv_[next_++];
    if (operandsOnly_) return true;
    if (word_ == "--") {
        operandsOnly_ = true;
        // The "--" itself is swallowed: the call yields the word behind it, or false when it was
        // the last. It goes one level deep, because operandsOnly_ now returns first.
        return Next();
    }
    if (word_ == "--help" || word_ == "-h") {
        std::fputs(tool_.manual, stdout);
        Leave(0);
    }
    if (word_ == "--version" && !versionIsOwn_) {
        std::printf("%s %s\n", tool_.name, Version());
        Leave(0);
    }
    if (word_.rfind("--help=", 0) == 0 || (word_.rfind("--version=", 0) == 0 && !versionIsOwn_))
        Fail(word_.substr(0, word_.find('=')) + " takes no value");
    return true;
}

bool CommandLine::Named(const char* name, bool& inlineValue, std::string& value) const {
    if (operandsOnly_) return false;
    const std::size_t n = std::strlen(name);
    // A word shorter than the name compares unequal, so word_[n] below exists whenever it is read.
    // For "--size", the word "--sizes" passes here but has 's' at index 6 and is turned down
    // there.
    if (word_.compare(0, n, name) != 0) return false;
    if (word_.size() == n) {
        inlineValue = false;
        return true;
    }
    if (word_[n] != '=') return false;
    inlineValue = true;
    value = word_.substr(n + 1);
    return true;
}

bool CommandLine::Flag(const char* name) {
    bool inlineValue = false;
    std::string value;
    if (!Named(name, inlineValue, value)) return false;
    if (inlineValue) Fail(std::string(name) + " takes no value");
    return true;
}

bool CommandLine::Value(const char* name, std::string& out) {
    bool inlineValue = false;
    if (!Named(name, inlineValue, out)) return false;
    if (!inlineValue) MoreValue(name, out);
    return true;
}

void CommandLine::MoreValue(const char* name, std::string& out) {
    if (next_ >= argc_) Fail(std::string(name) + " needs a value");
    // The word is taken whatever it looks like and without going through Next(), so in "--name
    // --help" the second word is a plain value.
    out = argv_[next_++];
}

bool CommandLine::Number(const char* name, std::uint64_t min, std::uint64_t max, std::uint64_t& out) {
    std::string text;
    if (!Value(name, text)) return false;
    if (!ParseNumber(text, min, max, out))
        Fail(std::string(name) + " takes a number from " + std::to_string(min) + " to " + std::to_string(max) +
             ", not \"" + text + "\"");
    return true;
}

bool CommandLine::Operand(std::string& out) {
    if (!operandsOnly_ && word_.size() > 1 && word_[0] == '-') return false;
    out = word_;
    return true;
}

void CommandLine::Unknown() const {
    if (!operandsOnly_ && word_.size() > 1 && word_[0] == '-') Fail("unknown option " + word_);
    Fail("unexpected argument \"" + word_ + "\"");
}

void CommandLine::Fail(const std::string& why) const {
    std::fprintf(stderr, "%s: %s\n(%s --help for the usage)\n", tool_.name, why.c_str(), tool_.name);
    Leave(kExitUsage);
}

bool ParseNumber(const std::string& text, std::uint64_t min, std::uint64_t max, std::uint64_t& out) {
    // strtoull skips leading blanks and accepts a sign, turning "-1" into a huge number, so the
    // first character has to be a digit.
    if (text.empty() || text[0] < '0' || text[0] > '9') return false;
    // strtoull leaves errno alone on success, so an older value would make a good number fail.
    errno = 0;
    char* end = nullptr;
    const unsigned long long v = std::strtoull(text.c_str(), &end, 10);
    if (errno != 0 || *end != '\0' || v < min || v > max) return false;
    out = v;
    return true;
}

void Error(const char* tool, const char* format, ...) {
    std::fflush(stdout);  // what the tool printed so far comes first
    std::fprintf(stderr, "%s: ", tool);
    va_list args;
    va_start(args, format);
    std::vfprintf(stderr, format, args);
    va_end(args);
    std::fputc('\n', stderr);
}

const char* Version() { return SORN_TOOLS_VERSION; }

}  // namespace tools
