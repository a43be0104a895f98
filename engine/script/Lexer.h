// The table-driven lexer of the effect markup language.
//
// One Lexer lives inside every script parser. It takes the script one byte at
// a time: folds A-Z to a-z, classifies the byte into one of 12 classes and runs
// the action of one cell of an 11 x 12 state table. A finished token goes to
// the TokenSink (the parser), which offers it to its element handlers:
//   - a known tag or keyword word as a token number (Tokens.h),
//   - any other word in lower case (kind 1), raw text with its case (kind 2),
//   - a plain number, a time literal, or a dotted number (VersionTriple).
//
// The lexer never fails: unknown tags, attributes, stray characters and
// over-long tokens are dropped silently. A token is at most kMaxToken
// characters; the rest of a longer one is dropped (a long tag is dropped
// whole). A token still open when the text ends is never delivered, so a
// script ends with a delimiter after its last token.
#pragma once

#include "engine/runtime/ScriptTime.h"
#include "engine/script/ScriptRecords.h"

#include <cstddef>
#include <cstdint>

namespace Sorn_Engine_ns {

// Lexer states. The numbers are part of the handlers' interface: a handler
// that wants the verbatim text of its element stores LS_RAW_TEXT.
enum LexState : std::int32_t {
    LS_BETWEEN = 0,    // between tokens
    LS_TAG_OPEN = 1,   // "<" seen
    LS_TAG_NAME = 2,
    LS_CLOSE_TAG = 3,  // "</" seen
    LS_TAG_BLANK = 4,  // blank after a tag name
    LS_TAG_SKIP = 5,   // attribute text up to ">"
    LS_JUNK = 6,       // stray characters
    LS_NUMBER = 7,
    LS_SIGN = 8,       // "+" seen
    LS_WORD = 9,
    LS_RAW_TEXT = 10,  // raw text up to the next "<"
};
inline constexpr int kLexStateCount = 11;

// Character classes of the folded byte.
enum CharClass : std::uint8_t {
    CC_LT = 0,          // "<"
    CC_DIGIT = 1,       // 0-9
    CC_PLUS = 2,        // "+"
    CC_NONE = 3,        // no byte maps here
    CC_BLANK = 4,       // codes 1 to 32
    CC_LETTER = 5,      // a-z (A-Z arrive folded)
    CC_GT = 6,          // ">"
    CC_SLASH = 7,       // "/"
    CC_DOT = 8,         // "."
    CC_COLON = 9,       // ":"
    CC_UNDERSCORE = 10, // "_"
    CC_OTHER = 11,      // NUL, 0x80-0xFF, every other punctuation including "-"
};
inline constexpr int kCharClassCount = 12;

// Receives the lexer's finished tokens; the script parser implements it and
// offers each delivery to its element handlers. During every call the lexer's
// folded token (Lexer::FoldedToken) still holds the text of the token being
// delivered; texts passed in are valid only during the call. Exceptions thrown
// here pass out of Lexer::Step.
class TokenSink {
public:
    // A known opening or closing tag, or a keyword word.
    virtual void DeliverToken(std::uint32_t token) = 0;
    // kind 1: a bare word that is no keyword, lower case; kind 2: raw text.
    virtual void DeliverText(const char* text, int kind) = 0;
    // A plain decimal number (no sign, no separator), at most 32767.
    virtual void DeliverNumber(std::uint16_t value) = 0;
    // A time literal: kind absolute (plain), or relative after a "+".
    virtual void DeliverTime(const ScriptTime& time) = 0;
    // A number with two or more dots.
    virtual void DeliverTriple(const VersionTriple& triple) = 0;
    // A tag the language does not know, dropped (its text as written).
    virtual void SkipTag(const char*) {}

protected:
    TokenSink() = default;
    ~TokenSink() = default;
    TokenSink(const TokenSink&) = default;
    TokenSink& operator=(const TokenSink&) = default;
};

class Lexer {
public:
    static constexpr int kMaxToken = 1024;
    static constexpr int kWordText = 1;
    static constexpr int kRawText = 2;
    static constexpr std::int32_t kMaxField = 32767;

    // One cell of the state table: the state to go to and the action that
    // decides the state actually taken.
    struct LexEntry;
    using Action = LexState (*)(Lexer&, const LexEntry&);
    struct LexEntry {
        LexState next;
        Action action;
    };

    explicit Lexer(TokenSink& sink) noexcept;
    Lexer(const Lexer&) = delete;
    Lexer& operator=(const Lexer&) = delete;

    // Back to LS_BETWEEN with an empty token and every number field cleared.
    void Begin() noexcept;

    // Processes one byte.
    void Step(char c);
    // Processes `length` bytes in order (NUL bytes included).
    void Feed(const char* text, std::size_t length);

    LexState State() const noexcept { return state_; }
    // Handlers switch to LS_RAW_TEXT from their opening tag's delivery.
    void SetState(LexState state) noexcept { state_ = state; }

    // The token so far, folded / as received, NUL-terminated during a
    // delivery (a tag's text begins with "<").
    const char* FoldedToken() const noexcept { return folded_; }
    const char* VerbatimToken() const noexcept { return verbatim_; }
    int TokenLength() const noexcept { return length_; }

    static CharClass Classify(unsigned char folded) noexcept;

private:
    // Per state, the bytes that stay in it only keeping or skipping (Feed).
    struct Runs;
    static const Runs& StayRuns();

    // Appends the current character to both buffers, or sets overflow when
    // kMaxToken are held (or overflow is already set). The only append.
    void Append() noexcept;
    void ClearToken() noexcept;
    void ClearNumber() noexcept;
    void Terminate() noexcept;
    LexState RunBetween();

    LexState Separator(const LexEntry& e, std::int32_t& count, bool allowed);
    void EndNumber();
    ScriptTime TimeLiteral() noexcept;
    void EndWord();
    LexState EndTag(const LexEntry& entry);
    void EndRawText();

    static LexState Skip(Lexer&, const LexEntry&);
    static LexState Keep(Lexer&, const LexEntry&);
    static LexState Drop(Lexer&, const LexEntry&);
    static LexState Restart(Lexer&, const LexEntry&);
    static LexState NumDigit(Lexer&, const LexEntry&);
    static LexState NumSign(Lexer&, const LexEntry&);
    static LexState NumDot(Lexer&, const LexEntry&);
    static LexState NumColon(Lexer&, const LexEntry&);
    static LexState NumEnd(Lexer&, const LexEntry&);
    static LexState NumEndRestart(Lexer&, const LexEntry&);
    static LexState WordEnd(Lexer&, const LexEntry&);
    static LexState WordEndRestart(Lexer&, const LexEntry&);
    static LexState WordOther(Lexer&, const LexEntry&);
    static LexState TagEnd(Lexer&, const LexEntry&);
    static LexState StartHigh(Lexer&, const LexEntry&);
    static LexState TextEndRestart(Lexer&, const LexEntry&);

    static const LexEntry kTable[kLexStateCount][kCharClassCount];

    TokenSink& sink_;

    LexState state_ = LS_BETWEEN;
    char folded_[kMaxToken + 1] = {};
    char verbatim_[kMaxToken + 1] = {};
    std::int32_t length_ = 0;
    bool overflow_ = false;
    char currentFolded_ = 0;
    char currentVerbatim_ = 0;
    std::int16_t fields_[4] = {};
    bool relative_ = false;
    bool numberOverflow_ = false;
    std::int32_t fieldIndex_ = 0;
    std::int32_t colons_ = 0;
    std::int32_t dots_ = 0;
};

}  // namespace Sorn_Engine_ns
