#include "engine/script/RecordDump.h"

#include <gtest/gtest.h>

#include <cctype>
#include <fstream>
#include <random>
#include <sstream>
#include <string>

namespace Sorn_Engine_ns {
namespace {

std::string ReadFile(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    EXPECT_TRUE(in) << "cannot read " << path;
    std::ostringstream text;
    text << in.rdbuf();
    return text.str();
}

std::string TestData(const std::string& name) { return ReadFile(std::string(SORN_SCRIPT_TESTDATA) + "/" + name); }

// Parses `text` handed over in pieces whose sizes `next` picks.
template <class Next>
std::string DumpInPieces(const std::string& text, Next next) {
    ScriptDumper dumper;
    for (std::size_t at = 0; at < text.size();) {
        std::size_t n = std::min(next(), text.size() - at);
        dumper.Feed(text.data() + at, n);
        at += n;
    }
    return dumper.Finish();
}

// Upper-cases the names of all tags ("<fragment>" -> "<FRAGMENT>",
// "</name>" -> "</NAME>"), leaving the text between tags alone.
std::string UpperCaseTags(std::string text) {
    for (std::size_t i = 0; i < text.size(); ++i) {
        if (text[i] != '<') continue;
        std::size_t j = i + 1;
        if (j < text.size() && text[j] == '/') ++j;
        for (; j < text.size() && (std::isalpha(static_cast<unsigned char>(text[j])) || text[j] == '_'); ++j) {
            text[j] = static_cast<char>(std::toupper(static_cast<unsigned char>(text[j])));
        }
    }
    return text;
}

// The expected dumps were written by hand from the language's rules; the
// parser must give them however the text is cut and whatever the case of
// its tags.
TEST(GoldenScripts, SameDumpWholeInBytesInRandomPiecesAndUpperCased) {
    for (const char* name : {"experience", "media_device", "keep_discard", "lenient", "more_rules"}) {
        SCOPED_TRACE(name);
        std::string script = TestData(std::string(name) + ".sorn");
        std::string expected = TestData(std::string(name) + ".dump");
        ASSERT_FALSE(script.empty());

        EXPECT_EQ(DumpScript(script), expected) << "whole";
        EXPECT_EQ(DumpInPieces(script, [] { return std::size_t{1}; }), expected) << "1-byte pieces";
        std::mt19937 random(7);
        for (int round = 0; round < 20; ++round) {
            EXPECT_EQ(DumpInPieces(script, [&] { return std::size_t{1} + random() % 97; }), expected)
                << "random pieces, round " << round;
        }
        std::string upper = UpperCaseTags(script);
        ASSERT_NE(upper, script);
        EXPECT_EQ(DumpScript(upper), expected) << "upper-cased tags";
    }
}

TEST(GoldenScripts, TheExampleScriptsParse) {
    const std::string examples = std::string(SORN_SCRIPT_TESTDATA) + "/../examples/";
    std::string dump = DumpScript(ReadFile(examples + "example.sorn"));
    EXPECT_NE(dump, "(nothing)\n");
    EXPECT_NE(dump.find("experience "), std::string::npos) << dump;
    EXPECT_NE(dump.find("media "), std::string::npos) << dump;
    // The fire's state has a light asset (its colour) and an effect whose
    // value is the lamp's effect, so the lamp lights.
    EXPECT_NE(dump.find("type \"light\"\n      shareable yes\n      state \"flicker\"\n      value \"orange\""),
              std::string::npos)
        << dump;
    EXPECT_NE(dump.find("type \"light\"\n      value \"flicker\"\n      state \"flicker\""), std::string::npos) << dump;
    for (const char* device : {"lamps.sorn", "speaker.sorn"}) {
        std::string d = DumpScript(ReadFile(examples + device));
        EXPECT_EQ(d.rfind("device ", 0), 0u) << device << "\n" << d;
    }
}

TEST(RecordDump, QuotesEscapesAndGeneratedNames) {
    struct Case {
        const char* name;
        std::string script;
        std::string expected;
    } cases[] = {
        {"raw text escapes",
         "<media>m<fragment>f<asset>a<state>on</state><type>t</type>"
         "<value>Tab\there \"quoted\" back\\slash\r\nnext \x01\xC3\xA9</value></asset></fragment></media>",
         "media \"m\"\n  level not-given\n  exclusive not-given\n  fragment \"f\"\n    asset \"a\"\n"
         "      type \"t\"\n      shareable yes\n      state \"on\"\n"
         "      value \"Tab\\there \\\"quoted\\\" back\\\\slash\\r\\nnext \\x01\\xC3\\xA9\"\n"},
        {"generated names print their kind only",
         "<device><fragment><capability><type>fan</type><location>n</location></capability></fragment></device>",
         "device auto:device\n  level not-given\n  exclusive not-given\n  vendor \"\"\n  device-id \"\"\n"
         "  command-version INVALID: 0.0.0\n  fragment auto:fragment\n    capability auto:capability\n"
         "      type \"fan\"\n      quality 50331648\n      location\n        place \"n\"\n"},
        {"nothing usable", "<sorn>just words</sorn>", "(nothing)\n"},
    };
    for (const Case& c : cases) EXPECT_EQ(DumpScript(c.script), c.expected) << c.name;
    EXPECT_EQ(DumpRecords(nullptr), "(nothing)\n");
}

}  // namespace
}  // namespace Sorn_Engine_ns
