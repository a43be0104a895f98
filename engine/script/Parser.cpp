/*
 * Drives a stack of element handlers that turns the lexer's tokens into model records. Parse feeds
 * bytes to the lexer, which calls back into the Deliver methods; these offer each token to
 * current_, the top of the stack, and pop handlers until one accepts it. Popping runs a handler's
 * Finish, where it can add its record to its destination. TakeInstallCommand pops whatever is
 * still open and wraps the four lists, which remain members of the parser. Begin has to succeed
 * first, as both calls do nothing without it.
 */
#include "engine/script/Parser.h"

#include "engine/script/internal/RootHandler.h"
#include "engine/script/internal/ScriptParserImpl.h"

#include <atomic>
#include <cstring>
#include <new>
#include <string>

namespace Sorn_Engine_ns {

// ---------------------------------------------------------------------------
// ScriptInstallCommand

ScriptInstallCommand::ScriptInstallCommand(std::uint16_t spaceId, const ScriptTime& scriptTime, Source* source,
                                           RetractList& retracts, ExperienceList& experiences, MediaList& media,
                                           DeviceList& devices, ScriptParser* parser) noexcept
    : spaceId_(spaceId),
      scriptTime_(scriptTime),
      source_(source),
      retracts_(&retracts),
      experiences_(&experiences),
      media_(&media),
      devices_(&devices),
      parser_(parser) {}

ScriptInstallCommand::~ScriptInstallCommand() = default;

// The destructor is protected, so outside code frees a command through this call, and the command
// must have been made with new, as TakeInstallCommand does.
void ScriptInstallCommand::Release() { delete this; }

// ---------------------------------------------------------------------------
// ScriptParser

namespace {

// ScriptParser's destructor is protected, so the delete has to go through the implementation type;
// Create passes this callback only to a ScriptParserImpl.
void DeleteParser(ScriptParser* parser) { delete static_cast<ScriptParserImpl*>(parser); }

// Generated names never repeat within one run of the program.
std::atomic<unsigned long> autoNameCounter{1};

}  // namespace

ScriptParser* ScriptParser::Create(int mode) {
    if (mode < 0 || mode > 2) return nullptr;
    return new (std::nothrow) ScriptParserImpl(mode, &DeleteParser);
}

ScriptParserImpl::ScriptParserImpl(int mode, Completion completion) noexcept
    : dialect_(mode == 0 ? 0 : 1),
      version_(mode == 0 ? std::array<std::int32_t, 3>{0, 0, 0} : std::array<std::int32_t, 3>{1, 0, 0}),
      lexer_(*this),
      completion_(completion) {}

ScriptParserImpl::~ScriptParserImpl() { Reset(); }

void ScriptParserImpl::DropHandlers() noexcept {
    // Top down, without Finish: nothing of an unfinished script is kept.
    while (depth_ > 0) {
        --depth_;
        // The top goes first because a child may hold pointers into the handler below it, as a
        // ValueHandler does into a location's record.
        stack_[static_cast<std::size_t>(depth_)].reset();
    }
    current_ = nullptr;
}

// Handlers go before the lists are cleared, since they hold references to their destinations. An
// install command refers to these same lists, so a reset empties what it shows as well. The notes
// callback is kept.
void ScriptParserImpl::Reset() noexcept {
    source_ = nullptr;
    began_ = false;
    DropHandlers();
    retracts_.clear();
    experiences_.clear();
    media_.clear();
    devices_.clear();
}

void ScriptParserImpl::Release() {
    Reset();
    if (completion_) {
        // The callback may free this object, as DeleteParser does, so no member is used after it.
        completion_(this);
    } else {
        delete this;
    }
}

bool ScriptParserImpl::Begin(const std::uint16_t* spaceId, const ScriptTime* time, Source* const* source) {
    // The old parse is discarded before the arguments are checked, so a restart with a null
    // pointer still loses what was collected.
    if (began_) Reset();
    if (!spaceId || !time || !source || !*source) return false;
    began_ = true;
    beginTime_ = std::time(nullptr);
    spaceId_ = *spaceId;
    scriptTime_ = *time;
    source_ = *source;
    maxDepthSeen_ = 0;
    line_ = 1;
    lexer_.Begin();
    try {
        // A refused push is turned into an exception so that it shares the cleanup below with a
        // real allocation failure; Reset also takes back began_.
        if (!Push<RootHandler>()) throw std::bad_alloc();
    } catch (...) {
        Reset();
        return false;
    }
    return true;
}

void ScriptParserImpl::Parse(const char* text, std::uint32_t length) {
    if (!began_ || !text) return;
    if (!notes_) {
        lexer_.Feed(text, length);
        return;
    }
    // With notes, line by line, so that every delivery knows its line; the
    // lexer takes pieces of any size, so the parse itself is the same.
    while (length > 0) {
        const void* end = std::memchr(text, '\n', length);
        // The piece includes its newline: for "ab\ncd" the first piece is 3 bytes, then line_ goes
        // up by one, and the last piece is the remaining 2 bytes.
        const std::uint32_t piece =
            end ? static_cast<std::uint32_t>(static_cast<const char*>(end) - text) + 1 : length;
        lexer_.Feed(text, piece);
        // Counted only after feeding, so a token that the newline itself ends is still noted on
        // its own line.
        if (end) ++line_;
        text += piece;
        length -= piece;
    }
}

// Elements are popped from the top down, so a child hands its result over before its parent's
// Finish looks at it. Afterwards the stack is empty, and tokens from further Parse calls reach no
// handler until the next Begin.
ScriptInstallCommand* ScriptParserImpl::TakeInstallCommand() {
    if (!began_) return nullptr;
    if (notes_) {
        // The root stays open for ever; any other element still open is
        // finished as it stands, which a script author may not have meant.
        for (int i = depth_ - 1; i >= 1; --i)
            Note(stack_[static_cast<std::size_t>(i)]->Line(),
                 "an element opened here is still open at the end of the script; it is closed there");
        if (lexer_.TokenLength() > 0)
            Note(line_, "the script ends inside a word, number or tag, which is lost (end it with a blank or newline)");
    }
    while (depth_ > 0) PopHandler();
    if (retracts_.empty() && experiences_.empty() && media_.empty() && devices_.empty()) return nullptr;
    return new (std::nothrow)
        ScriptInstallCommand(spaceId_, scriptTime_, source_, retracts_, experiences_, media_, devices_, this);
}

bool ScriptParserImpl::PushHandler(std::unique_ptr<ElementHandler> handler) {
    if (!handler) return false;
    if (depth_ >= kMaxDepth) return false;  // `handler` is destroyed here
    // The raw pointer stays valid after the move below, because only ownership passes to the
    // stack. Together with PopHandler this keeps current_ equal to the top entry, or null when the
    // stack is empty.
    current_ = handler.get();
    handler->SetLine(line_);
    stack_[static_cast<std::size_t>(depth_)] = std::move(handler);
    ++depth_;
    if (depth_ > maxDepthSeen_) maxDepthSeen_ = depth_;
    return true;
}

void ScriptParserImpl::PopHandler() {
    if (depth_ <= 0) return;
    --depth_;
    // Off the stack before Finish, so that a throwing Finish leaves the stack
    // sound; the handler is destroyed on the way out either way.
    std::unique_ptr<ElementHandler> top = std::move(stack_[static_cast<std::size_t>(depth_)]);
    current_ = depth_ > 0 ? stack_[static_cast<std::size_t>(depth_ - 1)].get() : nullptr;
    top->Finish();
}

// A refusal closes an element implicitly. With three handlers open and a token that the top two
// refuse, both are finished in turn and the third gets the token. current_ is read again on each
// round because PopHandler changes it; if every handler refuses, the token is dropped and the
// stack ends empty.
template <class Offer>
void ScriptParserImpl::Deliver(Offer offer) {
    while (current_ && !offer(*current_)) PopHandler();
}

void ScriptParserImpl::DeliverToken(std::uint32_t token) {
    Deliver([token](ElementHandler& h) { return h.HandleToken(token); });
}

void ScriptParserImpl::DeliverText(const char* text, int kind) {
    Deliver([text, kind](ElementHandler& h) { return h.OnText(text, kind); });
}

void ScriptParserImpl::DeliverNumber(std::uint16_t value) {
    Deliver([value](ElementHandler& h) { return h.OnNumber(value); });
}

void ScriptParserImpl::DeliverTime(const ScriptTime& time) {
    Deliver([&time](ElementHandler& h) { return h.OnTime(time); });
}

void ScriptParserImpl::DeliverTriple(const VersionTriple& triple) {
    Deliver([&triple](ElementHandler& h) { return h.OnTriple(triple); });
}

void ScriptParserImpl::SkipTag(const char* text) {
    if (notes_) Note(line_, std::string(text) + " is no tag of the language; ignored");
}

NameHandle ScriptParserImpl::AutoName(const char* kind) {
    // The reentrant forms: the worker thread must not share the C library's
    // static date buffer with anyone.
    char date[64] = "";
    std::tm local{};
    // asctime_r writes 26 bytes, newline and NUL included, which fits the buffer. The fallback
    // keeps just the newline, so the name has the same shape without a date.
    if (!localtime_r(&beginTime_, &local) || !asctime_r(&local, date)) std::strcpy(date, "\n");
    std::string name = "<_auto_";
    name += kind;
    name += date;
    name += '-';
    // Relaxed order is enough: the atomic increment alone gives each caller a different number,
    // and no other data depends on it. For kind "object" and counter 7 the name is
    // "<_auto_object", the date with its newline, then "-7".
    name += std::to_string(autoNameCounter.fetch_add(1, std::memory_order_relaxed));
    return NameHandle(name.c_str());
}

// ---------------------------------------------------------------------------
// Helpers shared by the handlers

bool ElementHandler::Noting() const noexcept { return parser_.Noting(); }

// The line is the one PushHandler stored when the element was opened, not where the parser is now.
// A named object gives, for example: object "lamp" is dropped: it has no <start_time>.
void ElementHandler::Dropped(const char* kind, bool named, const NameHandle& name, const char* why) const {
    if (!parser_.Noting()) return;
    std::string what = kind;
    if (named) {
        what += " \"";
        what += name.View();
        what += '"';
    }
    parser_.Note(line_, what + " is dropped: " + why);
}

NameHandle CutName(const char* text) { return NameHandle(text, kMaxNameLength); }

bool ContainsName(const NameList& list, const NameHandle& name) {
    for (const NameHandle& n : list) {
        if (n == name) return true;
    }
    return false;
}

// Empty and repeated names leave the list as it is, so the first occurrence sets the order: attic,
// hall, attic is kept as attic, hall.
void AddUniqueName(NameList& list, NameHandle name) {
    if (name.Empty() || ContainsName(list, name)) return;
    list.push_back(std::move(name));
}

}  // namespace Sorn_Engine_ns
