// The one concrete script parser: the lexer, the handler stack and the four
// result lists. Element handlers talk to it directly.
#pragma once

#include "engine/runtime/NameHandle.h"
#include "engine/runtime/ScriptTime.h"
#include "engine/script/Lexer.h"
#include "engine/script/Parser.h"
#include "engine/script/ScriptRecords.h"
#include "engine/script/internal/ElementHandler.h"

#include <array>
#include <cstdint>
#include <ctime>
#include <memory>
#include <utility>

namespace Sorn_Engine_ns {

class ScriptParserImpl final : public ScriptParser, private TokenSink {
public:
    using Completion = void (*)(ScriptParser*);
    // Handlers the stack holds at most; the grammar never opens more than
    // eight, so only hostile input reaches the limit.
    static constexpr int kMaxDepth = 20;

    ScriptParserImpl(int mode, Completion completion) noexcept;
    ~ScriptParserImpl() override;

    void Release() override;
    bool IsBegun() const override { return began_; }
    bool Begin(const std::uint16_t* spaceId, const ScriptTime* time, Source* const* source) override;
    void Parse(const char* text, std::uint32_t length) override;
    ScriptInstallCommand* TakeInstallCommand() override;
    void SetNotes(Notes notes) override { notes_ = std::move(notes); }

    // --- for the element handlers ---

    // Puts `handler` on top of the stack. A full stack refuses it: the handler
    // is destroyed without Finish and false returned, and the element's
    // content then reaches the handler below.
    bool PushHandler(std::unique_ptr<ElementHandler> handler);
    // Builds and pushes a handler; a refused push also undoes a switch of the
    // lexer to raw text made by the handler's constructor.
    template <class Handler, class... Args>
    bool Push(Args&&... args) {
        LexState before = lexer_.State();
        bool pushed = PushHandler(std::make_unique<Handler>(*this, std::forward<Args>(args)...));
        if (!pushed) lexer_.SetState(before);
        return pushed;
    }
    // Finishes and destroys the top handler; nothing at depth 0. A handler
    // that pops itself must not touch its members afterwards.
    void PopHandler();

    // Switches the lexer to raw text: the text up to the next "<" arrives as
    // one kind-2 text. Called from the constructor of a handler that is being
    // created on its opening tag.
    void SwitchToRawText() noexcept { lexer_.SetState(LS_RAW_TEXT); }
    LexState LexerState() const noexcept { return lexer_.State(); }
    // The folded text of the token being delivered.
    const char* TokenText() const noexcept { return lexer_.FoldedToken(); }

    // "<_auto_" kind, the begin time in the C library's 24-character date
    // form with its line feed, "-", and a process-wide counter.
    NameHandle AutoName(const char* kind);

    std::uint32_t Dialect() const noexcept { return dialect_; }
    void SetDialect(std::uint32_t dialect) noexcept { dialect_ = dialect; }
    void SetLanguageVersion(std::int32_t major, std::int32_t minor, std::int32_t revision) noexcept {
        version_ = {major, minor, revision};
    }
    const std::array<std::int32_t, 3>& LanguageVersion() const noexcept { return version_; }

    RetractList& Retracts() noexcept { return retracts_; }
    ExperienceList& Experiences() noexcept { return experiences_; }
    MediaList& MediaSections() noexcept { return media_; }
    DeviceList& Devices() noexcept { return devices_; }

    // What the parse drops, for the notes (see ScriptParser::SetNotes).
    bool Noting() const noexcept { return static_cast<bool>(notes_); }
    void Note(unsigned line, const std::string& what) const {
        if (notes_) notes_(line, what);
    }
    unsigned Line() const noexcept { return line_; }

    int Depth() const noexcept { return depth_; }
    // Deepest stack seen since Begin (for tests of hostile input).
    int MaxDepthSeen() const noexcept { return maxDepthSeen_; }

private:
    void DeliverToken(std::uint32_t token) override;
    void DeliverText(const char* text, int kind) override;
    void DeliverNumber(std::uint16_t value) override;
    void DeliverTime(const ScriptTime& time) override;
    void DeliverTriple(const VersionTriple& triple) override;
    void SkipTag(const char* text) override;
    // Offers one delivery to the top handler; each refusal pops it and offers
    // the same delivery to the next.
    template <class Offer>
    void Deliver(Offer offer);

    void Reset() noexcept;
    void DropHandlers() noexcept;

    std::uint32_t dialect_;
    std::array<std::int32_t, 3> version_;
    bool began_ = false;
    std::time_t beginTime_ = 0;
    Source* source_ = nullptr;
    ScriptTime scriptTime_;
    std::uint16_t spaceId_ = 0;
    RetractList retracts_;
    ExperienceList experiences_;
    MediaList media_;
    DeviceList devices_;
    Lexer lexer_;
    ElementHandler* current_ = nullptr;
    std::array<std::unique_ptr<ElementHandler>, kMaxDepth> stack_;
    int depth_ = 0;
    int maxDepthSeen_ = 0;
    Completion completion_;
    Notes notes_;
    unsigned line_ = 1;  // counted only while notes listen
};

}  // namespace Sorn_Engine_ns
