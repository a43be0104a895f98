/*
 * Tests the parser from the outside through Begin, Parse and TakeInstallCommand, and from the
 * inside through its handler stack, depth and generated names. Shared helpers make a begun parser,
 * feed it and turn the collected records into text for comparison; the pointer type calls Release
 * at the end of a test. Handlers that count their own end tell closing with Finish from mere
 * destruction. The last group feeds nested, cut-off and random input, where the checks are on
 * depth and on what survives.
 */
#include "engine/script/Parser.h"

#include "engine/script/RecordDump.h"
#include "engine/script/internal/CommentHandler.h"
#include "engine/script/internal/ParseCases.h"
#include "engine/script/internal/ScriptParserImpl.h"

#include <gtest/gtest.h>

#include <cstring>
#include <random>
#include <string>

namespace Sorn_Engine_ns {
namespace {

// Stands for a Source without making one: the tests need a non-null address to compare and do not
// read through it.
alignas(16) unsigned char sourceStandIn[16];
Source* const kSource = reinterpret_cast<Source*>(sourceStandIn);
const std::uint16_t kSpace = 7;
const ScriptTime kTime(1234, ScriptTime::kAbsolute);

struct ParserDeleter {
    void operator()(ScriptParser* p) const {
        if (p) p->Release();
    }
};
using ParserPtr = std::unique_ptr<ScriptParser, ParserDeleter>;

ParserPtr BegunParser(int mode = 2) {
    ParserPtr p(ScriptParser::Create(mode));
    EXPECT_TRUE(p);
    Source* source = kSource;
    EXPECT_TRUE(p->Begin(&kSpace, &kTime, &source));
    return p;
}

ScriptParserImpl& Impl(const ParserPtr& p) { return static_cast<ScriptParserImpl&>(*p); }

void Feed(const ParserPtr& p, const std::string& text) {
    p->Parse(text.data(), static_cast<std::uint32_t>(text.size()));
}

// Dump of what the parser holds after TakeInstallCommand.
std::string Take(const ParserPtr& p) {
    // The dump reads the lists through the command, so it is made before Release. A null command
    // is passed on too and stands for a script that collected nothing.
    ScriptInstallCommand* command = p->TakeInstallCommand();
    std::string dump = DumpRecords(command);
    if (command) command->Release();
    return dump;
}

const std::string kOneObject = InObject("<start_time>+00:00:01</start_time><duration>2</duration>");

// Counts how a handler ends: finished (and then destroyed) or only destroyed.
struct Counts {
    int finished = 0;
    int destroyed = 0;
};

// Takes text and tokens so that neither makes the parser pop it. The Counts must outlive the
// parser, since the destructor writes to it; the tests therefore declare it first.
class CountingHandler final : public ElementHandler {
public:
    CountingHandler(ScriptParserImpl& parser, Counts& counts) : ElementHandler(parser), counts_(counts) {}
    ~CountingHandler() override { ++counts_.destroyed; }
    void Finish() override { ++counts_.finished; }
    bool OnText(const char*, int) override { return true; }
    bool HandleToken(std::uint32_t) override { return true; }

private:
    Counts& counts_;
};

TEST(ScriptParser, CreateAcceptsModesZeroToTwoOnly) {
    struct Case {
        int mode;
        bool made;
        std::uint32_t dialect;
        std::int32_t major;
    } cases[] = {{0, true, 0, 0}, {1, true, 1, 1}, {2, true, 1, 1}, {3, false, 0, 0}, {-1, false, 0, 0}};
    // The dialect and version columns matter only for modes that yield a parser; here they are
    // read before Begin, so they show what the constructor set.
    for (const Case& c : cases) {
        ParserPtr p(ScriptParser::Create(c.mode));
        ASSERT_EQ(p != nullptr, c.made) << "mode " << c.mode;
        if (!p) continue;
        EXPECT_FALSE(p->IsBegun());
        EXPECT_EQ(Impl(p).Dialect(), c.dialect) << "mode " << c.mode;
        EXPECT_EQ(Impl(p).LanguageVersion(), (std::array<std::int32_t, 3>{c.major, 0, 0})) << "mode " << c.mode;
    }
}

TEST(ScriptParser, BeginRefusesNullPointersAndANullSource) {
    Source* source = kSource;
    Source* none = nullptr;
    struct Case {
        const char* name;
        const std::uint16_t* space;
        const ScriptTime* time;
        Source* const* source;
    } cases[] = {
        {"no space", nullptr, &kTime, &source},
        {"no time", &kSpace, nullptr, &source},
        {"no source pointer", &kSpace, &kTime, nullptr},
        {"null source", &kSpace, &kTime, &none},
    };
    for (const Case& c : cases) {
        ParserPtr p(ScriptParser::Create(2));
        EXPECT_FALSE(p->Begin(c.space, c.time, c.source)) << c.name;
        EXPECT_FALSE(p->IsBegun()) << c.name;
        // Parsing a parser that is not begun changes nothing.
        Feed(p, kOneObject);
        EXPECT_EQ(p->TakeInstallCommand(), nullptr) << c.name;
    }
}

TEST(ScriptParser, InstallCommandCarriesTheScriptAndTheLists) {
    ParserPtr p = BegunParser();
    EXPECT_TRUE(p->IsBegun());
    Feed(p, kOneObject + "<retract><media>m</media></retract>");
    ScriptInstallCommand* command = p->TakeInstallCommand();
    ASSERT_NE(command, nullptr);
    EXPECT_EQ(command->SpaceId(), kSpace);
    EXPECT_EQ(command->GetScriptTime().Word(), kTime.Word());
    EXPECT_EQ(command->GetSource(), kSource);
    EXPECT_EQ(command->Parser(), p.get());
    // Addresses are compared, not contents: the command must refer to the parser's own list and
    // not to a copy.
    EXPECT_EQ(&command->Experiences(), &Impl(p).Experiences());
    EXPECT_EQ(command->Experiences().size(), 1u);
    EXPECT_EQ(command->Retracts().size(), 1u);
    EXPECT_TRUE(command->Media().empty());
    EXPECT_TRUE(command->Devices().empty());
    command->Release();
    // The lists stay the parser's until it is released.
    EXPECT_EQ(Impl(p).Experiences().size(), 1u);
}

TEST(ScriptParser, NothingCollectedGivesNoInstallCommand) {
    // None of these completes a record. An experience with a name but no fragment is not kept, and
    // loose words and numbers belong to no element.
    const char* scripts[] = {
        "",
        "<sorn></sorn>",
        "<sorn><comment>only a comment</comment></sorn>",
        "<sorn><version>1.0.0</version><experience>e</experience></sorn>",
        "plain words and 12 numbers ",
    };
    for (const char* s : scripts) {
        ParserPtr p = BegunParser();
        Feed(p, s);
        EXPECT_EQ(p->TakeInstallCommand(), nullptr) << s;
    }
}

// TakeInstallCommand pops from the top: the duration writes into the object, the object goes into
// its fragment, the fragment into its experience. Another order would close a parent before its
// child had delivered. The blank after 2 ends the number, so the lexer hands it on.
TEST(ScriptParser, OpenElementsAtTheEndStillBuildTheirRecords) {
    ParserPtr p = BegunParser();
    // No closing tag at all; the last token ends with a blank.
    Feed(p, "<sorn><experience>e<fragment>f<object>o<state>on</state><location>n</location>"
            "<start_time>+00:00:01</start_time><duration>2 ");
    EXPECT_EQ(Take(p), ObjectHead("      start relative 1000\n      end undefined 0\n"
                                  "      duration relative 2000\n"));
}

TEST(ScriptParser, ReleaseDropsOpenElementsWithoutFinishingThem) {
    Counts counts;
    ParserPtr p = BegunParser();
    Feed(p, "<sorn><experience>e<fragment>f");
    ASSERT_TRUE(Impl(p).Push<CountingHandler>(counts));
    p.reset();  // Release
    EXPECT_EQ(counts.finished, 0);
    EXPECT_EQ(counts.destroyed, 1);
}

TEST(ScriptParser, ReleaseHandsTheEmptiedParserToTheCompletion) {
    // Static so that the lambda can reach them without captures; they are set again below in case
    // the test runs more than once.
    static int calls;
    static bool emptyAtCompletion;
    calls = 0;
    auto completion = [](ScriptParser* parser) {
        auto* impl = static_cast<ScriptParserImpl*>(parser);
        ++calls;
        emptyAtCompletion = impl->Depth() == 0 && impl->Experiences().empty() && !impl->IsBegun();
    };
    // Lives on the stack, so the completion must not delete it. Its destructor runs Reset a second
    // time, on lists that are already empty.
    ScriptParserImpl parser(2, completion);
    Source* source = kSource;
    ASSERT_TRUE(parser.Begin(&kSpace, &kTime, &source));
    parser.Parse(kOneObject.data(), static_cast<std::uint32_t>(kOneObject.size()));
    parser.Release();
    EXPECT_EQ(calls, 1);
    EXPECT_TRUE(emptyAtCompletion);
}

TEST(ScriptParser, APushBeyondTwentyIsRefusedAndTheParserStaysUsable) {
    Counts counts;
    ParserPtr p = BegunParser();
    ScriptParserImpl& impl = Impl(p);
    ASSERT_EQ(impl.Depth(), 1);  // the root
    // The root holds the first place, so kMaxDepth - 1 pushes fill the stack; with a limit of 20
    // that is 19.
    for (int i = 1; i < ScriptParserImpl::kMaxDepth; ++i) ASSERT_TRUE(impl.Push<CountingHandler>(counts));
    EXPECT_EQ(impl.Depth(), ScriptParserImpl::kMaxDepth);
    // The refused handler is destroyed at once and never finished; a raw-text
    // switch made by its constructor is undone.
    EXPECT_FALSE(impl.Push<CommentHandler>());
    EXPECT_EQ(impl.LexerState(), LS_BETWEEN);
    EXPECT_FALSE(impl.Push<CountingHandler>(counts));
    EXPECT_EQ(counts.destroyed, 1);
    EXPECT_EQ(impl.Depth(), ScriptParserImpl::kMaxDepth);
    // Deliveries still reach the top handler, and the end finishes every one.
    Feed(p, "<experience>words 12 +00:00:01 1.2.3 ");
    // The counting handler on top swallows the experience tag, so no element opens and there is
    // nothing to hand over.
    EXPECT_EQ(p->TakeInstallCommand(), nullptr);
    // For a limit of 20, the 19 stacked handlers finish and are destroyed, and the refused one
    // brings the destroyed count to 20.
    EXPECT_EQ(counts.finished, ScriptParserImpl::kMaxDepth - 1);
    EXPECT_EQ(counts.destroyed, ScriptParserImpl::kMaxDepth);
    EXPECT_EQ(impl.Depth(), 0);
}

// Taking the command empties the stack but leaves the parser begun, so Parse still feeds the
// lexer; Deliver then finds no current handler. The one experience stays as it was.
TEST(ScriptParser, PopAndDeliveryWithNoHandlerAreHarmless) {
    ParserPtr p = BegunParser();
    Feed(p, kOneObject);
    ASSERT_NE(Take(p), "(nothing)\n");
    ScriptParserImpl& impl = Impl(p);
    ASSERT_EQ(impl.Depth(), 0);
    impl.PopHandler();
    impl.PopHandler();
    EXPECT_EQ(impl.Depth(), 0);
    // Text after TakeInstallCommand finds no handler and is dropped.
    Feed(p, kOneObject);
    EXPECT_EQ(impl.Experiences().size(), 1u);
}

// The first script leaves a media element open with an effect inside. Begin drops its handlers
// without finishing them, so no trace of it shows in the dump.
TEST(ScriptParser, ASecondBeginStartsAfresh) {
    ParserPtr p = BegunParser();
    Feed(p, "<sorn><media>m<fragment>f<effect>x<state>on</state><type>t</type><value>v</value></effect>");
    Source* source = kSource;
    ASSERT_TRUE(p->Begin(&kSpace, &kTime, &source));
    Feed(p, kOneObject);
    EXPECT_EQ(Take(p), ObjectHead("      start relative 1000\n      end undefined 0\n"
                                  "      duration relative 2000\n"));
}

TEST(ScriptParser, GeneratedNamesCarryKindDateAndAGrowingCounter) {
    ParserPtr p = BegunParser();
    ScriptParserImpl& impl = Impl(p);
    std::string first = impl.AutoName("fragment").Text();
    std::string second = impl.AutoName("fragment").Text();
    ParserPtr other = BegunParser();
    std::string third = Impl(other).AutoName("object").Text();

    const std::string prefix = "<_auto_fragment";
    ASSERT_EQ(first.compare(0, prefix.size(), prefix), 0) << first;
    // The C library's 24-character date, its line feed, "-", the counter.
    ASSERT_GT(first.size(), prefix.size() + 26);
    EXPECT_EQ(first[prefix.size() + 24], '\n') << first;
    EXPECT_EQ(first[prefix.size() + 25], '-') << first;
    auto counter = [](const std::string& name) { return std::stoul(name.substr(name.rfind('-') + 1)); };
    EXPECT_EQ(counter(second), counter(first) + 1);
    // The counter is shared by the parsers of the program, so the second parser continues where
    // the first stopped: 5 and 6 are followed by 7.
    EXPECT_EQ(counter(third), counter(first) + 2);
    EXPECT_EQ(third.compare(0, 13, "<_auto_object"), 0) << third;
}

// Both names carry the same start time, so the counter alone tells them apart. Equal names would
// let the second fragment replace the first, and the size would be 1.
TEST(ScriptParser, TwoUnnamedFragmentsGetDifferentNames) {
    ParserPtr p = BegunParser();
    Feed(p, "<experience>e<fragment><event>a 00:01</event></fragment><fragment><event>b 00:01</event></fragment>"
            "</experience>");
    ScriptInstallCommand* command = p->TakeInstallCommand();
    ASSERT_NE(command, nullptr);
    const FragmentList& fragments = command->Experiences().front()->fragments;
    ASSERT_EQ(fragments.size(), 2u);
    EXPECT_NE(fragments.front()->name, fragments.back()->name);
    command->Release();
}

// The root tag sets the dialect over the mode given to Create. A version is taken once per root
// and only as 1.0.x; closing the root makes room for another. No command is taken, since both
// values change as the tokens arrive.
TEST(RootHandler, DialectAndLanguageVersion) {
    using Version = std::array<std::int32_t, 3>;
    struct Case {
        const char* name;
        int mode;
        const char* script;
        std::uint32_t dialect;
        Version version;
    } cases[] = {
        {"sorn root", 0, "<sorn>", 1, {1, 0, 0}},
        {"kiv root", 2, "<kiv>", 0, {0, 0, 0}},
        {"version in sorn", 2, "<sorn><version>1.0.7</version>", 1, {1, 0, 7}},
        {"version before any root acts as sorn", 0, "<version>1.0.4</version>", 1, {1, 0, 4}},
        {"no version under kiv", 2, "<kiv><version>1.0.4</version>", 0, {0, 0, 0}},
        {"only 1.0.x is taken", 2, "<sorn><version>2.0.1</version><version>1.1.0</version>", 1, {1, 0, 0}},
        {"the first version stands", 2, "<sorn><version>1.0.2</version><version>1.0.3</version>", 1, {1, 0, 2}},
        {"a closing root allows another", 2, "<sorn><version>1.0.2</version></sorn><sorn><version>1.0.3</version>", 1,
         {1, 0, 3}},
        {"a root inside the root is ignored", 2, "<sorn><kiv>", 1, {1, 0, 0}},
        {"mode 0 takes no version without a root", 0, "1.0.5 ", 0, {0, 0, 0}},
    };
    for (const Case& c : cases) {
        ParserPtr p = BegunParser(c.mode);
        Feed(p, c.script);
        EXPECT_EQ(Impl(p).Dialect(), c.dialect) << c.name;
        EXPECT_EQ(Impl(p).LanguageVersion(), c.version) << c.name;
    }
}

// --- hostile input -------------------------------------------------------

// Parses `text` whole, checks the stack never went deeper than the grammar
// allows, and returns the dump.
std::string ParseHostile(const std::string& text, int* maxDepth = nullptr) {
    ParserPtr p = BegunParser();
    Feed(p, text);
    // Pops do not lower the recorded maximum and Begin resets it, so this is the deepest point of
    // the whole text.
    int depth = Impl(p).MaxDepthSeen();
    if (maxDepth) *maxDepth = depth;
    EXPECT_LE(depth, 8) << "handler stack deeper than the grammar allows";
    return Take(p);
}

// A tag that the open element does not take pops handlers until one accepts it, so 2000 rounds of
// a chain start over instead of piling up.
TEST(ScriptParserHostile, DeepNestingStaysWithinTheGrammarsDepth) {
    const std::string chains[] = {
        "<experience><fragment><object><repeat><count><at_gap><event><duration><comment>",
        "<experience><fragment><object><when><location><height><comment>",
        "<experience><fragment><object><repeat><count><at_gap><retract><experience><fragment><comment>",
        "<sorn><kiv><retract><media><fragment><comment><experience><fragment><object><at_end><event>",
        "<media><fragment><asset><value><comment><device><fragment><capability><location><height>",
    };
    for (const std::string& chain : chains) {
        std::string text;
        for (int i = 0; i < 2000; ++i) text += chain;
        int depth = 0;
        ParseHostile(text, &depth);
        EXPECT_GE(depth, 6) << chain;  // the chain did open its elements
    }
}

TEST(ScriptParserHostile, LongTokensAndOddBytes) {
    std::string longWord(5000, 'w');
    std::string digits(2000, '9');
    std::string name128(128, 'w');
    // A 5000-letter name is cut to 128; 2000 digits saturate at 32767, so
    // the time is 32767 mod 1440 minutes and 32767 mod 60 seconds; odd bytes
    // and NUL are dropped or kept inside words, never crash.
    std::string script = "<experience>" + longWord + "<fragment>f<event>" + longWord + " " + digits + ":" + digits +
                         " </event></fragment></experience>";
    // 32767 mod 1440 is 1087 minutes, or 65220 seconds; with 7 seconds more that is 65227 seconds,
    // shown as 65227000 milliseconds.
    std::string expected = "experience \"" + name128 + "\"\n  level not-given\n  exclusive not-given\n"
                           "  fragment \"f\"\n    event \"" + name128 + "\" relative 65227000\n";
    EXPECT_EQ(ParseHostile(script), expected);

    std::string odd = "<experience>e\x80\xff<fragment>";
    // The length is given because a string built from the literal alone would end at its first
    // NUL; the 11 bytes include three of them.
    odd += std::string("\0\0<\0object>", 11);
    odd += "\xc3\xa9t\xc3\xa9 <event>\x01\x7f x 00:01</event>";
    std::string dump = ParseHostile(odd);
    EXPECT_NE(dump.find("event \"x\" relative 1000"), std::string::npos) << dump;
}

// Every tail follows a finished object, so the same dump is expected throughout: the cut-off piece
// adds no record and takes none away.
TEST(ScriptParserHostile, UnterminatedTagsLoseOnlyTheirOwnToken) {
    struct Case {
        const char* name;
        std::string script;
    } cases[] = {
        {"open tag at the end", kOneObject + "<experience"},
        {"closing tag at the end", kOneObject + "</sorn"},
        {"open comment", kOneObject + "<comment>never closed"},
        {"attribute never closed", kOneObject + "<media name=\"x"},
        {"lone <", kOneObject + "<"},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(ParseHostile(c.script), ObjectHead("      start relative 1000\n      end undefined 0\n"
                                                     "      duration relative 2000\n"))
            << c.name;
    }
}

TEST(ScriptParserHostile, SeededRandomBytesAndTagSoup) {
    // A fixed seed gives the same input on every run, so a failure can be repeated. The returned
    // dump is not compared here; the depth check inside ParseHostile and reaching the end are the
    // test.
    std::mt19937 random(20261221);
    // Random bytes, NUL and 0x80-0xFF included.
    for (int round = 0; round < 200; ++round) {
        std::string text(static_cast<std::size_t>(random() % 4000), '\0');
        for (char& c : text) c = static_cast<char>(random() & 0xFF);
        ParseHostile(text);
    }
    // Keywords, words, numbers and times shuffled: every handler meets every
    // token in every state.
    std::vector<std::string> pieces;
    for (std::uint32_t t = 0; t < kTokenCount; ++t) pieces.emplace_back(TokenTable::TextOf(t));
    for (const char* extra : {"name", "on", "n", "12", "+00:00:01", "1.2.3", "00:30", "<", ">", "</", "x=1",
                              "random", "normal_random", "now", "forever", "1 1", "now now"}) {
        pieces.emplace_back(extra);
    }
    for (int round = 0; round < 300; ++round) {
        std::string text;
        int count = static_cast<int>(random() % 400);
        for (int i = 0; i < count; ++i) {
            text += pieces[random() % pieces.size()];
            // About two thirds of the pieces are glued to the next, so tokens also meet without a
            // blank between them.
            if (random() % 3 == 0) text += ' ';
        }
        // Ends a last word or number, which would otherwise stay unfinished in the lexer.
        text += ' ';
        ParseHostile(text);
    }
}

}  // namespace
}  // namespace Sorn_Engine_ns
