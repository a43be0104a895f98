#include "engine/script/Lexer.h"

#include "engine/script/Tokens.h"

#include <algorithm>
#include <array>

namespace Sorn_Engine_ns {
namespace {

// Classes by unsigned byte, so that bytes 0x80-0xFF index the table like any
// other (as signed chars they would index before its start).
constexpr std::array<CharClass, 256> MakeClasses() {
    std::array<CharClass, 256> classes{};
    for (int b = 0; b < 256; ++b) {
        // Bytes not matched below stay CC_OTHER, among them 0, "-" and 0x80 to 0xFF. StartHigh and
        // WordOther tell these apart by the byte itself.
        CharClass cc = CC_OTHER;
        if (b == '<') cc = CC_LT;
        else if (b >= '0' && b <= '9') cc = CC_DIGIT;
        else if (b == '+') cc = CC_PLUS;
        else if (b >= 1 && b <= 32) cc = CC_BLANK;
        else if (b >= 'a' && b <= 'z') cc = CC_LETTER;
        else if (b == '>') cc = CC_GT;
        else if (b == '/') cc = CC_SLASH;
        else if (b == '.') cc = CC_DOT;
        else if (b == ':') cc = CC_COLON;
        else if (b == '_') cc = CC_UNDERSCORE;
        classes[static_cast<std::size_t>(b)] = cc;
    }
    return classes;
}

constexpr std::array<CharClass, 256> kClasses = MakeClasses();

static_assert(kClasses['A'] == CC_OTHER, "upper-case letters are folded before classification");
static_assert(kClasses[0] == CC_OTHER && kClasses[0x80] == CC_OTHER && kClasses[0xFF] == CC_OTHER);
static_assert(kClasses['-'] == CC_OTHER && kClasses[' '] == CC_BLANK && kClasses['\t'] == CC_BLANK);

constexpr unsigned char Byte(char c) noexcept { return static_cast<unsigned char>(c); }

}  // namespace

// Cell = {next state, action}. Restart and the ...Restart actions take their
// state from row 0; the column of CC_NONE receives no byte.
#define CELL(action, next) Lexer::LexEntry{next, &Lexer::action}
#define NONE CELL(Skip, LS_BETWEEN)
// Rows follow the order of LexState and columns that of CharClass, because both values are used
// directly as indexes. The state in a cell is a proposal: Restart, WordOther and others return a
// different one. For an opening state tag the bracket and the letters are kept, then TagEnd adds
// the closing bracket and looks the tag up. Attribute text after a blank is skipped, so the lookup
// sees the bare tag, but a digit, a plus sign or a new opening bracket there abandons the tag.
const Lexer::LexEntry Lexer::kTable[kLexStateCount][kCharClassCount] = {
    // "<"  digit  "+"  none  blank  letter  ">"  "/"  "."  ":"  "_"  other
    /* LS_BETWEEN */
    {CELL(Keep, LS_TAG_OPEN), CELL(NumDigit, LS_NUMBER), CELL(NumSign, LS_SIGN), NONE,
     CELL(Skip, LS_BETWEEN), CELL(Keep, LS_WORD), CELL(Drop, LS_JUNK), CELL(Drop, LS_JUNK),
     CELL(Drop, LS_JUNK), CELL(Drop, LS_JUNK), CELL(Drop, LS_JUNK), CELL(StartHigh, LS_JUNK)},
    /* LS_TAG_OPEN */
    {CELL(Skip, LS_TAG_OPEN), CELL(Restart, LS_BETWEEN), CELL(Restart, LS_BETWEEN), NONE,
     CELL(Skip, LS_TAG_OPEN), CELL(Keep, LS_TAG_NAME), CELL(Skip, LS_JUNK), CELL(Keep, LS_CLOSE_TAG),
     CELL(Drop, LS_JUNK), CELL(Drop, LS_JUNK), CELL(Drop, LS_JUNK), CELL(Drop, LS_JUNK)},
    /* LS_TAG_NAME */
    {CELL(Restart, LS_BETWEEN), CELL(Restart, LS_BETWEEN), CELL(Restart, LS_BETWEEN), NONE,
     CELL(Skip, LS_TAG_BLANK), CELL(Keep, LS_TAG_NAME), CELL(TagEnd, LS_BETWEEN), CELL(Drop, LS_JUNK),
     CELL(Drop, LS_JUNK), CELL(Drop, LS_JUNK), CELL(Keep, LS_TAG_NAME), CELL(Drop, LS_JUNK)},
    /* LS_CLOSE_TAG */
    {CELL(Restart, LS_BETWEEN), CELL(Restart, LS_BETWEEN), CELL(Restart, LS_BETWEEN), NONE,
     CELL(Skip, LS_CLOSE_TAG), CELL(Keep, LS_TAG_NAME), CELL(Drop, LS_BETWEEN), CELL(Drop, LS_JUNK),
     CELL(Drop, LS_JUNK), CELL(Drop, LS_JUNK), CELL(Drop, LS_JUNK), CELL(Drop, LS_JUNK)},
    /* LS_TAG_BLANK */
    {CELL(Restart, LS_BETWEEN), CELL(Restart, LS_BETWEEN), CELL(Restart, LS_BETWEEN), NONE,
     CELL(Skip, LS_TAG_BLANK), CELL(Skip, LS_TAG_SKIP), CELL(TagEnd, LS_BETWEEN), CELL(Skip, LS_TAG_SKIP),
     CELL(Skip, LS_TAG_SKIP), CELL(Skip, LS_TAG_SKIP), CELL(Skip, LS_TAG_SKIP), CELL(Skip, LS_TAG_SKIP)},
    /* LS_TAG_SKIP */
    {CELL(Restart, LS_BETWEEN), CELL(Restart, LS_BETWEEN), CELL(Restart, LS_BETWEEN), NONE,
     CELL(Skip, LS_TAG_SKIP), CELL(Skip, LS_TAG_SKIP), CELL(TagEnd, LS_BETWEEN), CELL(Skip, LS_TAG_SKIP),
     CELL(Skip, LS_TAG_SKIP), CELL(Skip, LS_TAG_SKIP), CELL(Skip, LS_TAG_SKIP), CELL(Skip, LS_TAG_SKIP)},
    /* LS_JUNK */
    {CELL(Keep, LS_TAG_OPEN), CELL(NumDigit, LS_NUMBER), CELL(NumSign, LS_SIGN), NONE,
     CELL(Skip, LS_JUNK), CELL(Keep, LS_WORD), CELL(Skip, LS_JUNK), CELL(Skip, LS_JUNK),
     CELL(Skip, LS_JUNK), CELL(Skip, LS_JUNK), CELL(Skip, LS_JUNK), CELL(Skip, LS_JUNK)},
    /* LS_NUMBER */
    {CELL(NumEndRestart, LS_BETWEEN), CELL(NumDigit, LS_NUMBER), CELL(NumEndRestart, LS_BETWEEN), NONE,
     CELL(NumEnd, LS_BETWEEN), CELL(NumEndRestart, LS_BETWEEN), CELL(NumEnd, LS_JUNK), CELL(NumEnd, LS_JUNK),
     CELL(NumDot, LS_NUMBER), CELL(NumColon, LS_NUMBER), CELL(NumEnd, LS_JUNK), CELL(NumEnd, LS_JUNK)},
    /* LS_SIGN */
    {CELL(Restart, LS_BETWEEN), CELL(NumDigit, LS_NUMBER), CELL(Skip, LS_SIGN), NONE,
     CELL(Drop, LS_JUNK), CELL(Restart, LS_BETWEEN), CELL(Drop, LS_JUNK), CELL(Drop, LS_JUNK),
     CELL(NumDot, LS_NUMBER), CELL(Drop, LS_JUNK), CELL(Drop, LS_JUNK), CELL(Drop, LS_JUNK)},
    /* LS_WORD */
    {CELL(WordEndRestart, LS_BETWEEN), CELL(Keep, LS_WORD), CELL(WordEndRestart, LS_BETWEEN), NONE,
     CELL(WordEnd, LS_BETWEEN), CELL(Keep, LS_WORD), CELL(Keep, LS_WORD), CELL(Keep, LS_WORD),
     CELL(Keep, LS_WORD), CELL(Keep, LS_WORD), CELL(Keep, LS_WORD), CELL(WordOther, LS_WORD)},
    /* LS_RAW_TEXT */
    {CELL(TextEndRestart, LS_BETWEEN), CELL(Keep, LS_RAW_TEXT), CELL(Keep, LS_RAW_TEXT), NONE,
     CELL(Keep, LS_RAW_TEXT), CELL(Keep, LS_RAW_TEXT), CELL(Keep, LS_RAW_TEXT), CELL(Keep, LS_RAW_TEXT),
     CELL(Keep, LS_RAW_TEXT), CELL(Keep, LS_RAW_TEXT), CELL(Keep, LS_RAW_TEXT), CELL(Keep, LS_RAW_TEXT)},
};
#undef NONE
#undef CELL

Lexer::Lexer(TokenSink& sink) noexcept : sink_(sink) { Begin(); }

// Drops a half-read token or literal from the previous script, so nothing of it can join the first
// bytes of the next.
void Lexer::Begin() noexcept {
    state_ = LS_BETWEEN;
    ClearToken();
    // A literal must never continue from fields of an earlier script.
    ClearNumber();
    relative_ = false;
    currentFolded_ = 0;
    currentVerbatim_ = 0;
}

// Expects a folded byte: an upper-case letter passed here unfolded would come back as CC_OTHER.
CharClass Lexer::Classify(unsigned char folded) noexcept { return kClasses[folded]; }

void Lexer::Step(char c) {
    currentVerbatim_ = c;
    currentFolded_ = (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c;
    const LexEntry& cell = kTable[state_][kClasses[Byte(currentFolded_)]];
    // The action runs while state_ still holds the old state, which NumDigit and EndTag rely on.
    // Its result then overwrites state_, including a value that the sink set during the call,
    // unless the action returns that value, as EndTag does.
    state_ = cell.action(*this, cell);
}

namespace {

// For each state, the bytes whose cell stays in that state doing nothing but
// keep (words, tag names, raw text) or skip (blanks, attribute text). Feed
// runs through such bytes without a call per byte; the result is the same as
// stepping them one by one.
enum Stay : unsigned char { kLeaves = 0, kKeeps = 1, kSkips = 2 };

}  // namespace

// Lookup tables for Feed: how each byte behaves in each state, and its folded form.
struct Lexer::Runs {
    Stay stay[kLexStateCount][256];
    char folded[256];
};

// Derived from kTable on first use and then shared, so a change to the table carries over by
// itself.
const Lexer::Runs& Lexer::StayRuns() {
    static const Runs runs = [] {
        Runs r{};
        for (int b = 0; b < 256; ++b) {
            const char c = static_cast<char>(b);
            r.folded[b] = (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c;
            for (int st = 0; st < kLexStateCount; ++st) {
                const LexEntry& cell = kTable[st][kClasses[Byte(r.folded[b])]];
                Stay stay = kLeaves;
                // Both the target state and the action must match. WordOther also returns LS_WORD,
                // but it may deliver a word, so a "-" inside a word counts as leaving and goes
                // through Step.
                if (cell.next == st && cell.action == &Lexer::Keep) stay = kKeeps;
                else if (cell.next == st && cell.action == &Lexer::Skip) stay = kSkips;
                r.stay[st][b] = stay;
            }
        }
        return r;
    }();
    return runs;
}

void Lexer::Feed(const char* text, std::size_t length) {
    const Runs& runs = StayRuns();
    std::size_t i = 0;
    while (i < length) {
        // The row is fetched again on every pass because Step may have changed the state. Within a
        // run the state cannot change.
        const Stay* stay = runs.stay[state_];
        const Stay first = stay[Byte(text[i])];
        if (first == kLeaves) {
            Step(text[i++]);
            continue;
        }
        if (first == kSkips) {
            do ++i;
            while (i < length && stay[Byte(text[i])] == kSkips);
        } else {
            do {
                const unsigned char b = Byte(text[i]);
                // Same limit as in Append: bytes past kMaxToken are dropped and overflow_ stays
                // set until the token is cleared.
                if (length_ < kMaxToken && !overflow_) {
                    folded_[length_] = runs.folded[b];
                    verbatim_[length_] = static_cast<char>(b);
                    ++length_;
                } else {
                    overflow_ = true;
                }
                ++i;
            } while (i < length && stay[Byte(text[i])] == kKeeps);
        }
        // Leaves the current byte as stepping through the run would have left it.
        currentVerbatim_ = text[i - 1];
        currentFolded_ = runs.folded[Byte(currentVerbatim_)];
    }
}


// Once the limit is hit the token keeps its first kMaxToken bytes. EndWord and EndRawText still
// deliver that beginning, while EndTag drops the token.
void Lexer::Append() noexcept {
    if (overflow_ || length_ >= kMaxToken) {
        overflow_ = true;
        return;
    }
    folded_[length_] = currentFolded_;
    verbatim_[length_] = currentVerbatim_;
    ++length_;
}

void Lexer::ClearToken() noexcept {
    length_ = 0;
    overflow_ = false;
    folded_[0] = '\0';
    verbatim_[0] = '\0';
}

// Leaves relative_ alone; whoever starts a literal sets it.
void Lexer::ClearNumber() noexcept {
    std::fill(std::begin(fields_), std::end(fields_), std::int16_t{0});
    fieldIndex_ = 0;
    colons_ = 0;
    dots_ = 0;
    numberOverflow_ = false;
}

// Append and Feed keep length_ at kMaxToken or below, so that is the highest index written here.
void Lexer::Terminate() noexcept {
    folded_[length_] = '\0';
    verbatim_[length_] = '\0';
}

// Handles the current byte a second time, as if it were the first after a finished token. In
// "high" followed directly by a tag, the opening bracket first ends the word and then starts the
// tag. Callers clear the old token first, so that the byte does not join it.
LexState Lexer::RunBetween() {
    const LexEntry& cell = kTable[LS_BETWEEN][kClasses[Byte(currentFolded_)]];
    return cell.action(*this, cell);
}

LexState Lexer::Skip(Lexer&, const LexEntry& e) { return e.next; }

LexState Lexer::Keep(Lexer& lx, const LexEntry& e) {
    lx.Append();
    return e.next;
}

// Forgets the token together with the current byte, whereas Restart forgets the token but gives
// the byte another chance.
LexState Lexer::Drop(Lexer& lx, const LexEntry& e) {
    lx.ClearToken();
    return e.next;
}

LexState Lexer::Restart(Lexer& lx, const LexEntry&) {
    lx.ClearToken();
    return lx.RunBetween();
}

LexState Lexer::NumDigit(Lexer& lx, const LexEntry& e) {
    const int digit = lx.currentFolded_ - '0';
    // A literal goes on only in the number states. Elsewhere (after a stray
    // "<>", whose "<" stays in the token) the digit starts a new literal,
    // never continuing the fields of an earlier one.
    if (lx.length_ == 0 || (lx.state_ != LS_NUMBER && lx.state_ != LS_SIGN)) {
        lx.ClearToken();
        lx.ClearNumber();
        lx.relative_ = false;
        lx.fields_[0] = static_cast<std::int16_t>(digit);
        lx.Append();
        return e.next;
    }
    // A literal that is too long stops growing but is still delivered from the fields read so far.
    if (lx.overflow_ || lx.length_ >= kMaxToken) {
        lx.overflow_ = true;
        return e.next;
    }
    if (lx.numberOverflow_) return e.next;
    std::int16_t& field = lx.fields_[std::min(lx.fieldIndex_, 3)];
    // Computed in 32 bits, since a 16-bit field times ten may not fit its own type.
    const std::int32_t value = std::int32_t{field} * 10 + digit;
    // The field sticks at kMaxField and its remaining digits are ignored. The next separator
    // clears the flag, so the following field is read normally.
    if (value > kMaxField) {
        field = static_cast<std::int16_t>(kMaxField);
        lx.numberOverflow_ = true;
        return e.next;
    }
    field = static_cast<std::int16_t>(value);
    lx.Append();
    return e.next;
}

// The sign is what makes a time relative. A second plus is skipped, so "++5" reads like "+5", but
// after "+ 5" the blank drops the sign and 5 is a plain number.
LexState Lexer::NumSign(Lexer& lx, const LexEntry& e) {
    lx.ClearToken();
    lx.ClearNumber();
    lx.relative_ = true;
    lx.Append();
    return e.next;
}

LexState Lexer::NumDot(Lexer& lx, const LexEntry& e) {
    // The first dot is taken in any literal. More dots are for versions only, so they need a
    // literal without sign or colon: "1.0.2" is one literal, while "+1.2.3" ends as "+1.2" and
    // leaves 3 as a new number.
    return lx.Separator(e, lx.dots_, lx.dots_ == 0 || (lx.colons_ == 0 && !lx.relative_ && lx.dots_ <= 2));
}

LexState Lexer::NumColon(Lexer& lx, const LexEntry& e) {
    // At most two colons, and none after a dot, so "1:02:03.04" fits and fills all four fields.
    return lx.Separator(e, lx.colons_, lx.dots_ == 0 && lx.colons_ <= 1);
}

// A "." or ":" inside a literal: taken (a new field begins) when the shape
// allows it, else the literal ends before it and the separator is dropped.
LexState Lexer::Separator(const LexEntry& e, std::int32_t& count, bool allowed) {
    if (overflow_ || length_ >= kMaxToken) {
        overflow_ = true;
        return e.next;
    }
    numberOverflow_ = false;
    if (!allowed) {
        EndNumber();
        ClearToken();
        return LS_JUNK;
    }
    Append();
    ++count;
    ++fieldIndex_;
    return e.next;
}

LexState Lexer::NumEnd(Lexer& lx, const LexEntry& e) {
    lx.EndNumber();
    lx.ClearToken();
    return e.next;
}

// In "3pm" the letter ends the number 3 and then begins the word "pm".
LexState Lexer::NumEndRestart(Lexer& lx, const LexEntry&) {
    lx.EndNumber();
    lx.ClearToken();
    return lx.RunBetween();
}

LexState Lexer::WordEnd(Lexer& lx, const LexEntry& e) {
    lx.EndWord();
    lx.ClearToken();
    return e.next;
}

LexState Lexer::WordEndRestart(Lexer& lx, const LexEntry&) {
    lx.EndWord();
    lx.ClearToken();
    return lx.RunBetween();
}

LexState Lexer::WordOther(Lexer& lx, const LexEntry&) {
    const unsigned char c = Byte(lx.currentFolded_);
    // A hyphen or a byte from 0x80 up belongs to the word, so hyphenated and UTF-8 names stay
    // whole. Other bytes split it: "a!b" gives "a" and then "b".
    if (c >= 0x80 || c == '-') {
        lx.Append();
    } else {
        lx.EndWord();
        lx.ClearToken();
    }
    return LS_WORD;
}

LexState Lexer::TagEnd(Lexer& lx, const LexEntry& e) { return lx.EndTag(e); }

LexState Lexer::StartHigh(Lexer& lx, const LexEntry& e) {
    if (lx.overflow_ || lx.length_ >= kMaxToken) {
        lx.overflow_ = true;
        return e.next;
    }
    // A byte from 0x80 up may begin a word, so LS_WORD is returned in place of the cell's LS_JUNK.
    // Anything else in this class is dropped.
    if (Byte(lx.currentFolded_) >= 0x80) {
        lx.Append();
        return LS_WORD;
    }
    lx.ClearToken();
    return e.next;
}

// Raw text ends at the next opening bracket, even if no known tag follows. An element without
// content still delivers an empty string.
LexState Lexer::TextEndRestart(Lexer& lx, const LexEntry&) {
    lx.EndRawText();
    lx.ClearToken();
    return lx.RunBetween();
}

// The shape decides the kind: "1.0.2" is a version, "90" a plain number, and "+90", "1:30" or
// "1.50" a time. A fourth version field is read but not delivered.
void Lexer::EndNumber() {
    Terminate();
    if (dots_ >= 2) {
        sink_.DeliverTriple(VersionTriple(fields_[0], fields_[1], fields_[2]));
    } else if (dots_ == 0 && colons_ == 0 && !relative_) {
        sink_.DeliverNumber(static_cast<std::uint16_t>(fields_[0]));
    } else {
        sink_.DeliverTime(TimeLiteral());
    }
}

ScriptTime Lexer::TimeLiteral() noexcept {
    const bool absolute = !relative_;
    // A clock time wraps and a relative one is capped: 25 hours become 1 without a sign, but stay
    // 25 with one, and a signed 100 becomes 99.
    const auto minutes = [absolute](std::int32_t f) { return absolute ? f % 1440 : std::min(f, 5999); };
    const auto hours = [absolute](std::int32_t f) { return absolute ? f % 24 : std::min(f, 99); };
    // Fields in the order written, each reduced to its range; they replace the
    // literal's fields.
    std::int32_t h = 0, m = 0, s = 0, cc = 0;
    // Points each written field at its unit. With two fields the separator decides: "2:30" is
    // minutes and seconds, "2.30" starts with seconds.
    std::int32_t* order[4] = {};
    const int n = std::min(fieldIndex_, 3);
    if (n == 0) {
        order[0] = &s;
    } else if (n == 1 && dots_ == 1) {
        order[0] = &s, order[1] = &cc;
    } else if (n == 1) {
        order[0] = &m, order[1] = &s;
    } else if (n == 2 && colons_ == 1) {
        order[0] = &m, order[1] = &s, order[2] = &cc;
    } else if (n == 2) {
        order[0] = &h, order[1] = &m, order[2] = &s;
    } else {
        order[0] = &h, order[1] = &m, order[2] = &s, order[3] = &cc;
    }
    for (int i = 0; i <= n; ++i) *order[i] = fields_[i];
    h = hours(h);
    // Only the leading field gets the wide range; minutes behind hours wrap at 60. So "+2:75"
    // becomes 2 minutes and 15 seconds, with nothing carried over.
    if (order[0] == &m) m = minutes(m);
    else m %= 60;
    if (order[0] != &s) s %= 60;  // leading seconds are not limited
    cc %= 100;
    for (int i = 0; i <= n; ++i) fields_[i] = static_cast<std::int16_t>(*order[i]);

    ScriptTime time(0, relative_ ? ScriptTime::kRelative : ScriptTime::kAbsolute);
    time.FromClock(static_cast<std::uint32_t>(h), static_cast<std::uint32_t>(m), static_cast<std::uint32_t>(s),
                   static_cast<std::uint32_t>(cc));
    return time;
}

// Known words go out as tokens and the rest as folded text, so names arrive in lower case. The
// text points into the token buffer, which the callers clear right afterwards, so a sink has to
// copy what it keeps.
void Lexer::EndWord() {
    Terminate();
    const int token = TokenTable::FindWord(folded_, length_);
    if (token >= 0) sink_.DeliverToken(static_cast<std::uint32_t>(token));
    else sink_.DeliverText(folded_, kWordText);
}

LexState Lexer::EndTag(const LexEntry& e) {
    Append();
    if (overflow_) {
        ClearToken();
        return LS_BETWEEN;
    }
    Terminate();
    const int token = TokenTable::FindTag(folded_, length_);
    if (token < 0) {
        sink_.SkipTag(verbatim_);
        ClearToken();
        return e.next;
    }
    const LexState before = state_;
    sink_.DeliverToken(static_cast<std::uint32_t>(token));
    const LexState after = state_;
    ClearToken();
    // A handler opened on this tag may have asked for raw text.
    return after != before ? after : e.next;
}

void Lexer::EndRawText() {
    Terminate();
    // Sends the verbatim bytes, so capitals and blanks survive: " Mixed Case.wav" arrives
    // unchanged.
    sink_.DeliverText(verbatim_, kRawText);
}

}  // namespace Sorn_Engine_ns
