/*
 * Runs scripts through ScriptDumper and compares the dump, or the notes on dropped elements, with
 * expected values. Golden and example scripts are read from below SORN_SCRIPT_TESTDATA, while the
 * smaller cases carry their script inline. Many checks repeat a parse with the text cut
 * differently, because the result must not depend on where a piece ends. One helper takes piece
 * sizes from a callable; another cuts at a fixed size and collects the notes.
 */
#include "engine/script/RecordDump.h"

#include <gtest/gtest.h>

#include <cctype>
#include <fstream>
#include <random>
#include <sstream>
#include <string>
#include <vector>

namespace Sorn_Engine_ns {
namespace {

// Binary mode keeps line ends as stored, since dumps are compared byte for byte. The check is an
// EXPECT because gtest's ASSERT macros need a function returning void; an unreadable file
// therefore records a failure and yields an empty string.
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
        // Clips the last piece: 10 bytes with sizes of 4 go in as 4, 4 and 2. `next` must return
        // exactly std::size_t for std::min to compile, and never 0, or the loop would not advance.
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
        // Stops at the first character that is neither a letter nor an underscore, so "<at_gap>"
        // becomes "<AT_GAP>". The casts are needed because isalpha and toupper are undefined for
        // negative char values.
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
    // Each name stands for a pair of files, the script and its expected dump.
    for (const char* name : {"experience", "media_device", "keep_discard", "lenient", "more_rules"}) {
        SCOPED_TRACE(name);
        std::string script = TestData(std::string(name) + ".sorn");
        std::string expected = TestData(std::string(name) + ".dump");
        // Ends the whole test at the first empty script, so the names after it are not run.
        ASSERT_FALSE(script.empty());

        EXPECT_EQ(DumpScript(script), expected) << "whole";
        // Puts a cut at every possible place, inside tags, words and numbers alike.
        EXPECT_EQ(DumpInPieces(script, [] { return std::size_t{1}; }), expected) << "1-byte pieces";
        // Seeded with a constant and made anew for each script, so a failing round has the same
        // cuts on the next run. The sizes are 1 + (0 to 96), that is 1 to 97 bytes and never 0.
        std::mt19937 random(7);
        for (int round = 0; round < 20; ++round) {
            EXPECT_EQ(DumpInPieces(script, [&] { return std::size_t{1} + random() % 97; }), expected)
                << "random pieces, round " << round;
        }
        std::string upper = UpperCaseTags(script);
        // Makes sure the helper changed something; otherwise the next check would merely repeat
        // the first one.
        ASSERT_NE(upper, script);
        EXPECT_EQ(DumpScript(upper), expected) << "upper-cased tags";
    }
}

// Looks for fragments of the dump instead of comparing all of it, so the example scripts can
// change elsewhere without breaking this test.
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
    // Only an effect prints its value right after its type; an asset has the shareable line there
    // and a capability the quality. Six blanks are depth 3: section, fragment, effect, field.
    EXPECT_NE(dump.find("type \"light\"\n      value \"flicker\"\n      state \"flicker\""), std::string::npos) << dump;
    for (const char* device : {"lamps.sorn", "speaker.sorn"}) {
        std::string d = DumpScript(ReadFile(examples + device));
        // rfind with position 0 can match only at the very start. As retractions, experiences and
        // media are dumped before devices, this also shows that the script yields none of those.
        EXPECT_EQ(d.rfind("device ", 0), 0u) << device << "\n" << d;
    }
}

TEST(RecordDump, QuotesEscapesAndGeneratedNames) {
    // The second case also pins what a device prints when its script says little: empty vendor and
    // id, version 0.0.0 marked INVALID, and quality 50331648, which is 3 x 2^24. In the third the
    // text holds no section, so there is nothing to dump.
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

// The notes of a parse: "LINE: what", one per drop.
std::vector<std::string> Notes(const std::string& text, std::string* dump = nullptr, std::size_t piece = 0) {
    std::vector<std::string> notes;
    // Declared after the vector its callback writes to, so it is destroyed first and the captured
    // reference stays valid for its whole life.
    ScriptDumper dumper;
    dumper.SetNotes([&](unsigned line, const std::string& what) { notes.push_back(std::to_string(line) + ": " + what); });
    // A piece of 0 means the whole text. One more than the size makes the loop run once and keeps
    // its step from ever being 0.
    if (piece == 0) piece = text.size() + 1;
    for (std::size_t at = 0; at < text.size(); at += piece) dumper.Feed(text.data() + at, std::min(piece, text.size() - at));
    // Needed even when the caller wants no dump: that an element is still open at the end can only
    // be noted once the parse is closed.
    std::string d = dumper.Finish();
    if (dump) *dump = d;
    return notes;
}

TEST(ScriptNotes, TellWhatTheParserDropsAndOnWhichLine) {
    // Has neither start nor duration; each case adds the times it needs, and the newlines before
    // it set the line expected in the note.
    const std::string object = "<object><name>o</name><state>on</state><location>n</location>";
    // Whether notes for the parents follow depends on what else is kept. With an end of +2 before
    // a start of +5 the object goes, but the event beside it keeps the fragment, so there is a
    // single note. The last case expects none at all.
    struct Case {
        const char* name;
        std::string script;
        std::vector<std::string> notes;
    } cases[] = {
        {"a misspelt tag", "<sorn>\n<experiance>x</experiance>\n</sorn>\n",
         {"2: <experiance> is no tag of the language; ignored", "2: </experiance> is no tag of the language; ignored"}},
        {"no duration", "<experience>e<fragment>f\n" + object + "<start_time>+0</start_time></object>\n</fragment></experience>",
         {"2: object \"o\" is dropped: it has no <duration> and no <end_time> (there is no default)",
          "1: fragment \"f\" is dropped: nothing in it is kept",
          "1: experience \"e\" is dropped: it has no fragment that is kept"}},
        {"an end before the start",
         "<experience>e<fragment>f<event>k +1</event>\n\n" + object +
             "<start_time>+5</start_time><end_time>+2</end_time></object></fragment></experience>",
         {"3: object \"o\" is dropped: its end comes before its start"}},
        {"a child of another section", "<media>m<fragment>f<asset>a<state>s</state><type>t</type><value>v</value></asset>\n"
                                       "<object>o</object></fragment></media>",
         {"2: <object> does not belong in a media section; it is read and dropped",
          "2: object \"o\" is dropped: it has no <start_time>"}},
        {"an asset without a state", "<media>m<fragment>f\n<asset>a<type>t</type><value>v</value></asset></fragment></media>",
         {"2: asset \"a\" is dropped: it has no <state>", "1: fragment \"f\" is dropped: nothing in it is kept",
          "1: media \"m\" is dropped: it has no fragment that is kept"}},
        {"a capability with heights only",
         "<device>d<fragment>f<capability>c<type>t</type><location>n</location></capability>\n"
         "<capability>k<type>t</type><location><height>h</height></location></capability></fragment></device>",
         {"2: location is dropped: it has heights but no place",
          "2: capability \"k\" is dropped: it has no <location> with a place"}},
        {"a rule out of order and an unclosed repeat",
         "<experience>e<fragment>f\n" + object + "<start_time>+0</start_time><duration>1</duration>\n"
             "<when>and then <state>x</state></when>\n<repeat><count>2</repeat></object></fragment></experience>",
         {"3: <when> is dropped: an operator or time stands where it cannot (and, or, not, two times in a row)",
          "4: <repeat> is dropped: its <count> or <until> is not closed"}},
        {"an unclosed end", "<experience>e<fragment>f<event>k +1</event>\n<object>o",
         {"2: an element opened here is still open at the end of the script; it is closed there",
          "1: an element opened here is still open at the end of the script; it is closed there",
          "1: an element opened here is still open at the end of the script; it is closed there",
          "2: the script ends inside a word, number or tag, which is lost (end it with a blank or newline)",
          "2: object is dropped: it has no <start_time>"}},
        {"a kept script", "<experience>e<fragment>f\n" + object + "<start_time>+0</start_time><duration>1</duration>"
                          "</object></fragment></experience>\n",
         {}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(Notes(c.script), c.notes);
        // Pieces of 3 bytes split the tags, so line counts and names in the messages must carry
        // over from one Feed to the next.
        EXPECT_EQ(Notes(c.script, nullptr, 3), c.notes) << "in pieces of 3 bytes";
    }
}

// Notes only listen: every golden script and the examples give the same
// records with and without them, however the text is cut.
TEST(ScriptNotes, ChangeNothingOfWhatIsKept) {
    std::vector<std::string> scripts;
    for (const char* name : {"experience", "media_device", "keep_discard", "lenient", "more_rules"})
        scripts.push_back(TestData(std::string(name) + ".sorn"));
    for (const char* name : {"example.sorn", "lamps.sorn", "speaker.sorn"})
        scripts.push_back(ReadFile(std::string(SORN_SCRIPT_TESTDATA) + "/../examples/" + name));
    for (const std::string& script : scripts) {
        // Parsed without a callback, as the baseline for the runs with one.
        const std::string expected = DumpScript(script);
        // 0 is the whole text, 1 cuts everywhere, and 97 is the largest piece of the golden test's
        // random cuts.
        for (std::size_t piece : {std::size_t{0}, std::size_t{1}, std::size_t{97}}) {
            std::string dump;
            Notes(script, &dump, piece);
            EXPECT_EQ(dump, expected) << "pieces of " << piece;
        }
    }
}

}  // namespace
}  // namespace Sorn_Engine_ns
