/*
 * Runs the command-line reader over word lists and compares what a small tool would make of them.
 * Accepted words go through Parse(), which records them in order; words that end the program are
 * run as gtest death tests, which check the exit code and stderr of a child process. The version
 * option of a subcommand and the number parser are driven directly.
 */
#include "tools/common/CommandLine.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

const tools::Tool kTool{"sorn-test", "usage: sorn-test [--size N] [--name TEXT] [--quiet] FILE\n"};

// What a small tool made of the words: its options as "key=value" and its
// operands, in order.
std::vector<std::string> Parse(std::vector<std::string> words) {
    // argv points into the strings of `words`, so that vector must not grow or shrink while args
    // is in use. No null pointer ends the list; the reader goes by argc.
    std::vector<char*> argv{const_cast<char*>("sorn-test")};
    for (std::string& w : words) argv.push_back(w.data());
    tools::CommandLine args(kTool, static_cast<int>(argv.size()), argv.data());
    std::vector<std::string> seen;
    std::uint16_t size = 0;
    std::string text;
    while (args.Next()) {
        // The 16-bit type of `size` sets the upper limit through the template's default: 65535 is
        // accepted and 65536 is a usage error.
        if (args.Number("--size", size)) seen.push_back("size=" + std::to_string(size));
        else if (args.Value("--name", text)) seen.push_back("name=" + text);
        else if (args.Flag("--quiet")) seen.push_back("quiet");
        else if (args.Operand(text)) seen.push_back("operand " + text);
        else args.Unknown();
    }
    return seen;
}

TEST(CommandLine, OptionsTakeTheirValueInTheNextWordOrAfterAnEqualsSign) {
    struct Case {
        std::vector<std::string> words;
        std::vector<std::string> seen;
    } cases[] = {
        {{"--size", "12", "f"}, {"size=12", "operand f"}},
        {{"--size=12", "f"}, {"size=12", "operand f"}},
        {{"--name=a=b"}, {"name=a=b"}},
        {{"--name", "--quiet"}, {"name=--quiet"}},  // a value may look like an option
        {{"--name="}, {"name="}},
        {{"-", "--quiet"}, {"operand -", "quiet"}},
        {{"--", "--quiet", "-x"}, {"operand --quiet", "operand -x"}},
        {{"--size", "65535"}, {"size=65535"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.words.empty() ? "" : c.words[0]);
        EXPECT_EQ(Parse(c.words), c.seen);
    }
}

TEST(CommandLine, UsageErrorsGoToStderrWithTheReasonAndExitTwo) {
    struct Case {
        std::vector<std::string> words;
        const char* reason;
    } cases[] = {
        {{"--bogus"}, "sorn-test: unknown option --bogus"},
        {{"--size"}, "sorn-test: --size needs a value"},
        {{"--size", "x"}, "sorn-test: --size takes a number from 0 to 65535, not \"x\""},
        {{"--size=65536"}, "sorn-test: --size takes a number from 0 to 65535, not \"65536\""},
        {{"--size=-1"}, "takes a number"},
        {{"--quiet=yes"}, "sorn-test: --quiet takes no value"},
        {{"--sizes", "1"}, "unknown option --sizes"},
        {{"--help=x"}, "--help takes no value"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.words[0]);
        // Parse() exits the process here, so it runs in a child. The reason is a pattern searched
        // for within stderr, which is why a fragment such as "takes a number" is enough.
        EXPECT_EXIT(Parse(c.words), ::testing::ExitedWithCode(2), c.reason);
    }
}

TEST(CommandLine, HelpAndVersionAnswerOnStdoutAndExitZero) {
    for (const char* word : {"--help", "-h", "--version"}) {
        SCOPED_TRACE(word);
        // The child prints the manual or the version on stdout; capturing keeps that text out of
        // the test's own output.
        testing::internal::CaptureStdout();
        EXPECT_EXIT(
            {
                Parse({"--size", "1", word, "--bogus"});
                std::exit(9);
            },
            ::testing::ExitedWithCode(0), "");
        testing::internal::GetCapturedStdout();
    }
}

TEST(CommandLine, AToolMayOwnTheVersionOptionOfASubcommand) {
    std::vector<std::string> words = {"serve", "--version", "2.5"};
    std::vector<char*> argv{const_cast<char*>("sorn-test")};
    for (std::string& w : words) argv.push_back(w.data());
    tools::CommandLine args(kTool, static_cast<int>(argv.size()), argv.data());
    std::string command, version;
    ASSERT_TRUE(args.Next());
    ASSERT_TRUE(args.Operand(command));
    // This must come before the Next() that reaches "--version", since Next() would otherwise
    // print the tool's version and exit.
    args.OwnVersionOption();
    ASSERT_TRUE(args.Next());
    ASSERT_TRUE(args.Value("--version", version));
    EXPECT_EQ(version, "2.5");
    EXPECT_FALSE(args.Next());
}

TEST(CommandLine, NumbersAreDecimalWithoutSignOrBlanks) {
    struct Case {
        const char* text;
        bool ok;
    } cases[] = {{"0", true}, {"18446744073709551615", true}, {"18446744073709551616", false}, {"+1", false},
                 {" 1", false}, {"1 ", false}, {"0x10", false}, {"", false}};
    for (const Case& c : cases) {
        std::uint64_t v = 0;
        // The largest accepted text is 2^64 - 1; one more overflows. "0x10" fails because decimal
        // parsing stops at the 'x'.
        EXPECT_EQ(tools::ParseNumber(c.text, 0, ~0ull, v), c.ok) << c.text;
    }
}

}  // namespace
