/*
 * Feeds script text to the lexer and compares what comes back, either with a list of expected
 * deliveries or with limits on the values. Each sink owns the lexer that reports to it, so a test
 * needs just one object: text goes in through the lexer and the calls land in the sink around it.
 * RecordingSink turns deliveries into strings for exact comparison, while CheckingSink counts them
 * and tests their ranges under random input. The table tests give each input a new sink, because a
 * lexer carries its state and any open token from one call to the next. The last tests query the
 * token and level tables directly, with no lexer involved.
 */
#include "engine/script/Lexer.h"

#include "engine/script/Tokens.h"

#include <gtest/gtest.h>

#include <cctype>
#include <cstring>
#include <iterator>
#include <random>
#include <set>
#include <string>
#include <vector>

namespace Sorn_Engine_ns {
namespace {

using namespace std::string_literals;

// Records every delivery as one short line: "T <name>" (token, by its text),
// "W abc" (word), "R text" (raw text), "N 5", "A 1050" / "P 1020" (plain /
// relative time in ms), "F 1000" (forever), "V 1.2.3" (triple). Tokens listed
// in rawAfter switch the lexer to raw text, as a comment handler does.
class RecordingSink : public TokenSink {
public:
    // The lexer holds a reference to this very object, so a sink must stay where it was built.
    // Lexer's deleted copy constructor makes the sink uncopyable too, and the compiler enforces
    // the rule.
    Lexer lexer{*this};
    std::vector<std::string> got;
    std::set<std::uint32_t> rawAfter;
    // Filled for tokens and texts but not for numbers, times or triples, so its indexes match
    // those of `got` only while the input has none of those.
    std::vector<std::string> foldedDuringDelivery;

    void DeliverToken(std::uint32_t token) override {
        // Must come before TextOf, which returns null for kTokenCount, and a null pointer may not
        // be appended to a string. ASSERT_LT returns from this method only; the lexer then goes on
        // with the next byte.
        ASSERT_LT(token, kTokenCount);
        // Copied into a string at once, since the pointer leads into the lexer's own buffer, which
        // the next token reuses.
        foldedDuringDelivery.push_back(lexer.FoldedToken());
        got.push_back("T "s + TokenTable::TextOf(token));
        // Has to happen inside the delivery: the byte right after the tag's ">" is then already
        // raw text, which is why the blank in "<comment> Mixed" is kept.
        if (rawAfter.count(token)) lexer.SetState(LS_RAW_TEXT);
    }
    void DeliverText(const char* text, int kind) override {
        foldedDuringDelivery.push_back(lexer.FoldedToken());
        got.push_back((kind == Lexer::kWordText ? "W "s : "R "s) + text);
    }
    void DeliverNumber(std::uint16_t value) override { got.push_back("N " + std::to_string(value)); }
    void DeliverTime(const ScriptTime& t) override {
        // A time that is neither relative nor absolute is written with "? ", which no expected
        // list contains, so it shows up as a mismatch.
        const char* kind = t.IsRelative() ? "P " : t.IsAbsolute() ? "A " : "? ";
        got.push_back(kind + std::to_string(t.Value()));
    }
    void DeliverTriple(const VersionTriple& v) override { got.push_back("V " + v.ToText()); }

    // Returns only the deliveries of this call. The lexer is not reset and foldedDuringDelivery is
    // not cleared, so a token left open by one call is continued by the next.
    std::vector<std::string> Lex(const std::string& text) {
        got.clear();
        lexer.Feed(text.data(), text.size());
        return got;
    }
};

using Deliveries = std::vector<std::string>;

// The input is a std::string so that it can hold NUL bytes. Such cases need the s suffix on the
// literal; without it the text would stop at the first NUL.
struct Case {
    const char* name;
    std::string input;
    Deliveries expected;
};

// Runs each case on a new sink, because several inputs end inside an open token that would
// otherwise run into the next case. <comment> is the one tag that switches to raw text here.
// EXPECT_EQ lets the remaining cases run after a mismatch.
void RunCases(const std::vector<Case>& cases) {
    for (const Case& c : cases) {
        RecordingSink sink;
        sink.rawAfter = {OPEN_COMMENT};
        EXPECT_EQ(sink.Lex(c.input), c.expected) << c.name << ": input \"" << c.input << "\"";
    }
}

// A tag is delivered at its ">" and not when its name ends. In "<name id=5>" the digit breaks off
// the tag and starts a number, so the ">" ends the 5 and <name> is never reported. A slash
// straight after the name also abandons the tag.
TEST(Lexer, TagsInAnyCaseWithBlanksAndAttributes) {
    RunCases({
        {"upper case", "<NAME>", {"T <name>"}},
        {"blank before >", "<name >", {"T <name>"}},
        {"blank after <", "< name>", {"T <name>"}},
        {"attribute dropped", "<name x=a>", {"T <name>"}},
        {"digit in attribute starts a number", "<name id=5>", {"N 5"}},
        {"closing tag", "</Name>", {"T </name>"}},
        {"blank after </", "</ name >", {"T </name>"}},
        {"underscore in name", "<start_time>", {"T <start_time>"}},
        {"longest tag", "<device_command_version>", {"T <device_command_version>"}},
        {"double <", "<<name>", {"T <name>"}},
        {"empty closing tag", "</>", {}},
        {"name followed by slash", "<name/>", {}},
        {"unknown tag", "<bogus>", {}},
        {"unknown tag, text between still delivered", "<bogus>word <name>", {"W word", "T <name>"}},
        {"digit in tag name", "<ab1>", {"N 1"}},
        {"root tags", "<sorn><KIV></sorn></kiv>", {"T <sorn>", "T <kiv>", "T </sorn>", "T </kiv>"}},
        {"unterminated tag at end", "<name>x </sorn", {"T <name>", "W x"}},
    });
}

// Bytes of class CC_OTHER do not all act alike inside a word: "-" and bytes from 0x80 up continue
// it, while "!" and NUL end it. After "abc!" the lexer is still in a word, now an empty one, so a
// following blank delivers "W " and a following letter starts the next word. A "+" that ends a
// word also counts as the sign of the next number, as "abc+5 " shows.
TEST(Lexer, WordsAndKeywords) {
    RunCases({
        {"keyword in capitals", "MEDIUM ", {"T medium"}},
        {"keyword", "medium ", {"T medium"}},
        {"shortest keyword", "in ", {"T in"}},
        {"longest keyword", "Normal_Random ", {"T normal_random"}},
        {"13 letters, no keyword", "abcdefghijklm ", {"W abcdefghijklm"}},
        {"14 letters", "normal_randomx ", {"W normal_randomx"}},
        {"word folded", "MiXeD ", {"W mixed"}},
        {"word ends at <", "abc<name>", {"W abc", "T <name>"}},
        {"word ends at +", "abc+5 ", {"W abc", "P 5000"}},
        {"punctuation inside words", "a1_-.:/>b ", {"W a1_-.:/>b"}},
        {"other ends a word and is dropped", "abc!def ", {"W abc", "W def"}},
        {"other before blank gives an empty word", "abc! ", {"W abc", "W "}},
        {"stray > / . outside tags", " > / . : _ x ", {"W x"}},
        {"<> keeps its < for the next word", "<>abc ", {"W <abc"}},
        {"<> keeps its < for the next tag too", "<> <name>x ", {"W x"}},
        {"high bytes start and continue words", "\xC3\xA9t\xC3\xA9 ", {"W \xC3\xA9t\xC3\xA9"}},
        {"NUL ends a word", "ab\0cd "s, {"W ab", "W cd"}},
        {"word at end of text is lost", "abc", {}},
        {"keywords are not tags", "<when> when", {"T <when>"}},
    });
}

// The separators decide the type. No separator and no sign gives a number, two or more dots
// without a sign give a triple, and a colon, a single dot or a "+" gives a time. A separator that
// no longer fits ends the literal, and the digits behind it start a new one: "1.2:3 " gives 1 s 20
// ms and then the number 3.
TEST(Lexer, NumbersTriplesAndTimes) {
    // The digits after the dot count hundredths and are not a decimal fraction: "1.5" is 1 s plus
    // 5 hundredths, 1050 ms, while "1.50" is 1500 ms. Fields behind the first one wrap: in
    // "1:75:75.150" 75 minutes become 15, 75 seconds become 15 and 150 hundredths become 50, so
    // 3600000 + 900000 + 15000 + 500 = 4515500. The leading field wraps in absolute times (2000
    // minutes - 1440 = 560) but is capped in relative ones (200 hours become 99).
    RunCases({
        {"plain number", "42 ", {"N 42"}},
        {"number above 32767 saturates", "99999 ", {"N 32767"}},
        {"triple", "1.2.3 ", {"V 1.2.3"}},
        {"fourth field ignored", "1.2.3.4 ", {"V 1.2.3"}},
        {"fifth field ends the triple", "1.2.3.4.5 ", {"V 1.2.3", "N 5"}},
        {"second dot ends a relative literal", "+1.2.3 ", {"P 1020", "N 3"}},
        {"seconds and hundredths", "1.5 ", {"A 1050"}},
        {"two-digit hundredths", "1.50 ", {"A 1500"}},
        {"minutes and seconds", "7:30 ", {"A 450000"}},
        {"hours minutes seconds", "1:2:3 ", {"A 3723000"}},
        {"h:m:s.cc", "1:02:03.45 ", {"A 3723450"}},
        {"m:s.cc", "2:03.5 ", {"A 123050"}},
        {"absolute hours wrap at 24", "25:00:00 ", {"A 3600000"}},
        {"absolute hours wrap at 24 (30)", "30:00:00 ", {"A 21600000"}},
        {"relative hours kept", "+25:00:00 ", {"P 90000000"}},
        {"relative hours kept (30)", "+30:00:00 ", {"P 108000000"}},
        {"relative hours capped at 99", "+200:00:00 ", {"P 356400000"}},
        {"absolute minutes wrap at 1440", "2000:00 ", {"A 33600000"}},
        {"relative minutes capped at 5999", "+9000:00 ", {"P 359940000"}},
        {"seconds and minutes fields wrap", "1:75:75.150 ", {"A 4515500"}},
        {"leading seconds not limited", "+90 ", {"P 90000"}},
        {"relative seconds", "+5 ", {"P 5000"}},
        {"several pluses", "++5 ", {"P 5000"}},
        {"plus alone", "+ ", {}},
        {"plus then dot", "+.5 ", {"P 50"}},
        {"third colon ends the literal", "1:2:3:4 ", {"A 3723000", "N 4"}},
        {"colon after dot ends the literal", "1.2:3 ", {"A 1020", "N 3"}},
        {"number ends at a letter", "5abc ", {"N 5", "W abc"}},
        {"number ends at <", "5<name>", {"N 5", "T <name>"}},
        {"number ends at >", "5>6 ", {"N 5", "N 6"}},
        {"number at end of text is lost", "5", {}},
        // A digit after "<>" starts a new literal: it must not continue the
        // fields of the literal before it.
        {"digit after <> starts afresh", "1.2.3 <>4 ", {"V 1.2.3", "N 4"}},
        {"digit after <> starts afresh (time)", "+1:2 <>5 ", {"P 62000", "N 5"}},
    });
}

// Raw text is handed over as a C string, so a NUL in it hides the rest: "ab\0cd" arrives as "ab".
// An element with nothing in it still delivers one empty text. The "<" that ends the text already
// opens the next tag, so in "a<b" the b is part of a tag that never closes.
TEST(Lexer, RawTextKeepsCaseBlanksAndPunctuation) {
    RunCases({
        {"raw text after a raw-text tag", "<comment> Mixed Case.wav, ok!</comment>",
         {"T <comment>", "R  Mixed Case.wav, ok!", "T </comment>"}},
        {"empty raw text", "<comment></comment>", {"T <comment>", "R ", "T </comment>"}},
        {"raw text ends at any <", "<comment>a<b", {"T <comment>", "R a"}},
        {"raw text cut at its NUL", "<comment>ab\0cd<name>"s, {"T <comment>", "R ab", "T <name>"}},
        {"words only after a raw-text tag", "<name> Mixed ", {"T <name>", "W mixed"}},
    });
}

// For a tag the folded token runs from "<" to ">" without the attribute text, so "<NAME x>" reads
// "<name>".
TEST(Lexer, FoldedTokenHoldsTheDeliveredText) {
    RecordingSink sink;
    sink.Lex("<NAME x> HIGH Word ");
    EXPECT_EQ(sink.foldedDuringDelivery, (std::vector<std::string>{"<name>", "high", "word"}));
}

// Without Begin the second part would complete "<na" to "<name>". After it, "me" starts a word,
// and since ">" does not end a word, the blank delivers "me>".
TEST(Lexer, BeginDropsAnOpenTokenAndState) {
    RecordingSink sink;
    sink.Lex("<comment>");
    sink.Lex("<na");
    sink.lexer.Begin();
    EXPECT_EQ(sink.lexer.State(), LS_BETWEEN);
    EXPECT_EQ(sink.lexer.TokenLength(), 0);
    EXPECT_EQ(sink.Lex("me> "), (Deliveries{"W me>"}));
}

// Splitting the text anywhere gives the same deliveries: the lexer keeps all
// of its state between bytes.
TEST(Lexer, ChunkingDoesNotChangeDeliveries) {
    const std::string text =
        "<sorn><experience><name>Fire</name><object> <start_time>+1:02.5</start_time>"
        "<comment> Raw Text </comment> 1.2.3 99999 HIGH</object></experience></sorn>";
    RecordingSink whole;
    const Deliveries expected = whole.Lex(text);
    // Keeps the comparison below from passing on two empty or nearly empty lists.
    ASSERT_GT(expected.size(), 10u);
    for (std::size_t chunk : {1u, 2u, 3u, 7u, 64u}) {
        RecordingSink sink;
        sink.rawAfter = whole.rawAfter;
        for (std::size_t i = 0; i < text.size(); i += chunk)
            sink.lexer.Feed(text.data() + i, std::min(chunk, text.size() - i));
        EXPECT_EQ(sink.got, expected) << "chunk " << chunk;
    }
}

// Every token is cut at kMaxToken characters; the rest is dropped without
// writing past the buffers (AddressSanitizer watches the writes).
TEST(Lexer, OverLongTokensAreCutOrDropped) {
    const std::string letters5000(5000, 'q');
    const std::string digits2000(2000, '7');
    struct LongCase {
        const char* name;
        std::string input;
        Deliveries expected;
    };
    const std::string cut(Lexer::kMaxToken, 'q');
    // Numbers saturate where words are cut: 2000 sevens become 32767. As a seconds field after a
    // colon that wraps to 32767 - 546 * 60 = 7, so "1:" with those digits and ".99" is 60000 +
    // 7000 + 990 = 67990 ms. Attribute text does not count towards the limit, so <name> survives
    // 5000 letters of it.
    const LongCase cases[] = {
        {"5000-letter word", letters5000 + " ", {"W " + cut}},
        {"word of letters then dashes", "q" + std::string(5000, '-') + " ", {"W q" + std::string(1023, '-')}},
        {"word of high bytes", "\x80" + std::string(5000, '\xE9') + " ",
         {"W \x80" + std::string(1023, '\xE9')}},
        {"word running into a tag", letters5000 + "<name>", {"W " + cut, "T <name>"}},
        {"2000 digits", digits2000 + " ", {"N 32767"}},
        {"2000 digits relative", "+" + digits2000 + " ", {"P 32767000"}},
        {"2000 digits in a field", "1:" + digits2000 + ".99 ", {"A 67990"}},
        {"long tag dropped, next tag fine", "<" + letters5000 + "><name>", {"T <name>"}},
        {"long closing tag dropped", "</" + letters5000 + "><name>", {"T <name>"}},
        {"long attribute text", "<name " + letters5000 + ">", {"T <name>"}},
        {"raw text cut", "<comment>" + std::string(3000, 'Z') + "<name>",
         {"T <comment>", "R " + std::string(Lexer::kMaxToken, 'Z'), "T <name>"}},
    };
    for (const LongCase& c : cases) {
        RecordingSink sink;
        sink.rawAfter = {OPEN_COMMENT};
        EXPECT_EQ(sink.Lex(c.input), c.expected) << c.name;
    }
}

// Bytes 0x80-0xFF and NUL anywhere, in every state: classified by unsigned
// byte, never out of the tables.
TEST(Lexer, EveryByteInEveryState) {
    // One prefix for each lexer state, in the order of LexState. A new state needs its own prefix
    // here.
    const char* prefixes[] = {"", "<", "<na", "</", "<name ", "<name x", ">", "12", "+", "abc", "<comment>"};
    for (const char* prefix : prefixes) {
        for (int b = 0; b < 256; ++b) {
            RecordingSink sink;
            sink.rawAfter = {OPEN_COMMENT};
            std::string text = prefix;
            text += static_cast<char>(b);
            // Brings the lexer back from any state to a tag it must recognise. The z is needed
            // after "<" plus ">": the "<" left over from "<>" would spoil the next tag, and the
            // word z uses it up first.
            text += " z <name> ";
            sink.Lex(text);
            // Stops the test here, since back() on an empty vector is undefined.
            ASSERT_FALSE(sink.got.empty()) << "prefix " << prefix << " byte " << b;
            EXPECT_EQ(sink.got.back(), "T <name>") << "prefix " << prefix << " byte " << b;
            const int state = sink.lexer.State();
            EXPECT_TRUE(state == LS_BETWEEN || state == LS_RAW_TEXT) << prefix << " " << b;
        }
    }
}

// Seeded random bytes and tag soup: the lexer must stay within its bounds and
// deliver only well-formed values, whatever the input.
class CheckingSink : public TokenSink {
public:
    Lexer lexer{*this};
    std::size_t deliveries = 0;
    // Null means never switching to raw text. The test passes its own generator, so each delivered
    // token also draws a number, and a change in what the lexer delivers changes the texts of all
    // later rounds.
    std::mt19937* rng = nullptr;

    void DeliverToken(std::uint32_t token) override {
        ++deliveries;
        EXPECT_LT(token, kTokenCount);
        // Like a handler opening a raw-text element now and then.
        if (rng && (*rng)() % 8 == 0) lexer.SetState(LS_RAW_TEXT);
    }
    void DeliverText(const char* text, int kind) override {
        ++deliveries;
        EXPECT_LE(std::strlen(text), static_cast<std::size_t>(Lexer::kMaxToken));
        EXPECT_TRUE(kind == Lexer::kWordText || kind == Lexer::kRawText);
    }
    void DeliverNumber(std::uint16_t value) override {
        ++deliveries;
        EXPECT_LE(value, 32767);
    }
    // The bound is 99 h + 59 min + 59 s + 990 ms = 359999990 ms. Relative minutes capped at 5999
    // reach the same value with "+5999:59.99".
    void DeliverTime(const ScriptTime& t) override {
        ++deliveries;
        EXPECT_TRUE(t.IsAbsolute() || t.IsRelative());
        // At most 99:59:59.99 relative, or 32767 s of bare seconds.
        EXPECT_LE(t.Value(), 359999990u);
    }
    void DeliverTriple(const VersionTriple& v) override {
        ++deliveries;
        EXPECT_TRUE(v.valid);
    }
};

TEST(Lexer, SeededRandomBytesAndTagSoup) {
    std::mt19937 rng(20261221);
    const char* pieces[] = {"<", ">", "</", "/", "+", ".", ":", " ", "\n", "_", "-", "!", "\0", "\xFF", "1", "99999",
                            "a", "Z", "<comment>", "</comment>", "<name>", "<sorn>", "<>", "forever", "1.2.3"};
    std::size_t total = 0;
    for (int round = 0; round < 300; ++round) {
        CheckingSink sink;
        sink.rng = &rng;
        std::string text;
        // Odd rounds join whole pieces, which reach the number, tag and raw text states far more
        // often than the even rounds of plain random bytes.
        const bool soup = round % 2 == 1;
        const std::size_t size = 1 + rng() % 8192;
        while (text.size() < size) {
            if (soup) {
                const char* piece = pieces[rng() % std::size(pieces)];
                // Read as a C string, the NUL piece has length zero and would add nothing, so that
                // byte is appended explicitly.
                text += *piece ? std::string(piece) : std::string(1, '\0');
            } else {
                text += static_cast<char>(rng() & 0xFF);
            }
        }
        sink.lexer.Feed(text.data(), text.size());
        const int state = sink.lexer.State();
        ASSERT_GE(state, 0);
        ASSERT_LT(state, kLexStateCount);
        ASSERT_LE(sink.lexer.TokenLength(), Lexer::kMaxToken);
        total += sink.deliveries;
    }
    // Shows that the sinks were really called; otherwise their checks would pass without having
    // run.
    EXPECT_GT(total, 1000u);
}

// Feed copies runs of kept bytes in bulk; it must deliver exactly what
// stepping byte by byte delivers, also across the 1024-character limit.
TEST(Lexer, FeedMatchesStepByStep) {
    std::mt19937 rng(7);
    const char* pieces[] = {"<comment>", "</comment>", "<name>", "<Type >", "<state  a b=c  d>", "    ",
                            "Word", "WORD-\xE9", " ", "\t", "<",
                            ">", "+1:2.3", "42", "!", "" /* the long piece */};
    // Two of these in a row make 1400 characters, so the limit of 1024 falls inside a run and not
    // at its edge.
    const std::string longPiece(700, 'x');
    for (int round = 0; round < 100; ++round) {
        std::string text;
        while (text.size() < 6000) {
            // With 16 pieces k runs from 0 to 16: 16 adds one random byte, 15 the long piece, and
            // the rest index the array. The long piece must therefore stay the last entry.
            const std::size_t k = rng() % (std::size(pieces) + 1);
            if (k == std::size(pieces)) text += static_cast<char>(rng() & 0xFF);
            else if (k == std::size(pieces) - 1) text += longPiece;
            else text += pieces[k];
        }
        RecordingSink fed, stepped;
        fed.rawAfter = stepped.rawAfter = {OPEN_COMMENT};
        fed.Lex(text);
        for (char c : text) stepped.lexer.Step(c);
        ASSERT_EQ(fed.got, stepped.got) << "round " << round;
        // An open token at the end of the text is not delivered, so a difference in it would show
        // only in the state and the length.
        EXPECT_EQ(fed.lexer.State(), stepped.lexer.State());
        EXPECT_EQ(fed.lexer.TokenLength(), stepped.lexer.TokenLength());
    }
}

TEST(TokenTable, EveryKeywordFoundByItsTextAndOnlyExactly) {
    const KeywordLimits& limits = TokenTable::Limits();
    EXPECT_EQ(limits.firstOpenTag, 41);
    EXPECT_EQ(limits.firstWord, 82);
    for (std::uint32_t token = 0; token < kTokenCount; ++token) {
        const char* text = TokenTable::TextOf(token);
        ASSERT_NE(text, nullptr);
        const int length = static_cast<int>(std::strlen(text));
        const int found = text[0] == '<' ? TokenTable::FindTag(text, length) : TokenTable::FindWord(text, length);
        EXPECT_EQ(found, static_cast<int>(token)) << text;
        // The lookups are exact and an upper-case copy must miss: folding is the lexer's task and
        // has to happen before a lookup.
        std::string upper = text;
        for (char& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
        const int foundUpper =
            text[0] == '<' ? TokenTable::FindTag(upper.c_str(), length) : TokenTable::FindWord(upper.c_str(), length);
        EXPECT_EQ(foundUpper, -1) << upper;
    }
    EXPECT_EQ(TokenTable::TextOf(kTokenCount), nullptr);
    // A word is not a tag and a tag is not a word.
    EXPECT_EQ(TokenTable::FindWord("<name>", 6), -1);
    EXPECT_EQ(TokenTable::FindTag("<when>", 6), OPEN_WHEN);
    EXPECT_EQ(TokenTable::FindWord("when", 4), WORD_WHEN);
    EXPECT_EQ(TokenTable::FindTag("<whe>", 5), -1);
}

// Pins numbers that other code may rely on. A closing tag is not always its opening tag plus 41:
// that holds for <sorn> (0 and 41) and <comment> (40 and 81), but <level> is 5 and </level> is 47,
// while 46 is </exclusive>.
TEST(TokenTable, TokenNumbersAreTheFixedOnes) {
    struct Fixed {
        std::uint32_t token;
        const char* text;
    };
    const Fixed fixed[] = {{0, "<sorn>"},       {1, "<kiv>"},        {5, "<level>"},  {6, "<exclusive>"},
                           {40, "<comment>"},   {41, "</sorn>"},     {46, "</exclusive>"},
                           {47, "</level>"},    {81, "</comment>"},  {82, "after"},   {99, "normal_random"},
                           {113, "yes"}};
    for (const Fixed& f : fixed) EXPECT_STREQ(TokenTable::TextOf(f.token), f.text);
}

// The level sits in the top byte and falls as the word gets stronger, from 6 for min to 0 for max.
// Tokens that are no level word, even out-of-range ones such as 500, also give 0, so a caller
// cannot tell them from max or urgent by the result.
TEST(LevelTable, LevelWordsMapToTheirValues) {
    const std::pair<std::uint32_t, std::uint32_t> levels[] = {
        {WORD_MIN, 6u << 24},  {WORD_VERY_LOW, 5u << 24},  {WORD_LOW, 4u << 24}, {WORD_MEDIUM, 3u << 24},
        {WORD_HIGH, 2u << 24}, {WORD_VERY_HIGH, 1u << 24}, {WORD_MAX, 0},        {WORD_URGENT, 0},
        {OPEN_SORN, 0},        {500, 0}};
    for (const auto& [token, value] : levels) EXPECT_EQ(LevelTable::Lookup(token), value) << token;
    EXPECT_EQ(kMediumLevel, 3u << 24);
}

}  // namespace
}  // namespace Sorn_Engine_ns
