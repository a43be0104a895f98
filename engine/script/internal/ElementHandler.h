// Base of the element handlers: one object per open element of a script.
//
// The lexer hands every finished token to the handler on top of the parser's
// stack. A handler takes it (returns true), possibly opening a child element
// by pushing the child's handler or closing its own element by popping
// itself, or refuses it (false): the parser then pops the handler, whose
// Finish turns what it collected into a record for its parent, and offers the
// same token to the parent. The grammar lives entirely in these classes.
#pragma once

#include "engine/runtime/NameHandle.h"
#include "engine/runtime/ScriptTime.h"
#include "engine/script/ScriptRecords.h"

#include <cstdint>
#include <string>

namespace Sorn_Engine_ns {

class ScriptParserImpl;

// Text kinds handed to OnText.
enum TextKind : int {
    kWordText = 1,  // a bare word that is no keyword, folded to lower case
    kRawText = 2,   // raw text with its case, blanks and punctuation
};

// Names (of elements, states, types, ...) are cut to this many characters.
inline constexpr unsigned kMaxNameLength = 128;

// The value of a u32 token field that no element has set.
inline constexpr std::uint32_t kTokenNotGiven = 0xFFFFFFFFu;

class ElementHandler {
public:
    explicit ElementHandler(ScriptParserImpl& parser) noexcept : parser_(parser) {}
    virtual ~ElementHandler() = default;
    ElementHandler(const ElementHandler&) = delete;
    ElementHandler& operator=(const ElementHandler&) = delete;

    // Builds the element's record from what was collected and hands it to the
    // destination the parent gave. Runs once, just before the handler is
    // destroyed, unless the parse is dropped.
    virtual void Finish() = 0;
    virtual bool OnText(const char* text, int kind) = 0;
    virtual bool HandleToken(std::uint32_t token) = 0;
    virtual bool OnTime(const ScriptTime&) { return true; }
    virtual bool OnTriple(const VersionTriple&) { return true; }
    virtual bool OnNumber(std::uint16_t) { return true; }

    // The line of the script on which the element began (set by the parser).
    void SetLine(unsigned line) noexcept { line_ = line; }
    unsigned Line() const noexcept { return line_; }

protected:
    // Tells the parser's notes, if any, that the element builds nothing and why.
    void Dropped(const char* kind, bool named, const NameHandle& name, const char* why) const;
    // Why an asset or effect is incomplete: a name taken, or no state, type or value.
    static const char* WhyIncomplete(bool duplicate, bool noState, bool noType) noexcept {
        return duplicate ? "one of that name comes earlier in the fragment"
               : noState ? "it has no <state>"
               : noType  ? "it has no <type>"
                         : "it has no <value>";
    }
    // Whether the parser's notes listen (so that no text is built for nobody).
    bool Noting() const noexcept;

    ScriptParserImpl& parser_;

private:
    unsigned line_ = 0;
};

// A name cut to kMaxNameLength characters.
NameHandle CutName(const char* text);

// Adds `name` to `list` unless it is empty or already there.
void AddUniqueName(NameList& list, NameHandle name);

bool ContainsName(const NameList& list, const NameHandle& name);

}  // namespace Sorn_Engine_ns
