// The parser of the effect markup language.
//
// One ScriptParser turns one script into model records: Begin it with the
// script's space, time and source, feed the text to Parse in pieces of any
// size as it arrives, then TakeInstallCommand hands the collected records over
// and Release frees the parser. The language is lenient: nothing here reports
// a fault in the script; the caller sees only false from Begin, a null install
// command, and allocation failures thrown out of Parse or TakeInstallCommand.
#pragma once

#include "engine/runtime/ScriptTime.h"
#include "engine/script/ScriptRecords.h"

#include <cstdint>
#include <functional>
#include <string>

namespace Sorn_Engine_ns {

class Source;
class ScriptParser;

// The parse result of one script: the four record lists of its parser.
// The lists stay the parser's; the command only refers to them, so the parser
// must outlive it (release the command first). Installing the records into
// the engine is added with the installer; until then the command is the
// holder through which the worker reaches the lists.
class ScriptInstallCommand {
public:
    ScriptInstallCommand(std::uint16_t spaceId, const ScriptTime& scriptTime, Source* source,
                         RetractList& retracts, ExperienceList& experiences, MediaList& media,
                         DeviceList& devices, ScriptParser* parser) noexcept;
    ScriptInstallCommand(const ScriptInstallCommand&) = delete;
    ScriptInstallCommand& operator=(const ScriptInstallCommand&) = delete;

    // Deletes the command (nothing for a null one). The parser and its lists
    // are not touched.
    virtual void Release();

    std::uint16_t SpaceId() const noexcept { return spaceId_; }
    const ScriptTime& GetScriptTime() const noexcept { return scriptTime_; }
    Source* GetSource() const noexcept { return source_; }
    RetractList& Retracts() const noexcept { return *retracts_; }
    ExperienceList& Experiences() const noexcept { return *experiences_; }
    MediaList& Media() const noexcept { return *media_; }
    DeviceList& Devices() const noexcept { return *devices_; }
    ScriptParser* Parser() const noexcept { return parser_; }

protected:
    virtual ~ScriptInstallCommand();

private:
    std::uint16_t spaceId_;
    ScriptTime scriptTime_;
    Source* source_;
    RetractList* retracts_;
    ExperienceList* experiences_;
    MediaList* media_;
    DeviceList* devices_;
    ScriptParser* parser_;
};

class ScriptParser {
public:
    // Mode 0 starts in the older dialect (language 0.0.0); 1 and 2 in the
    // current one (1.0.0); the engine uses 2. Any other mode, or no memory:
    // null. The parser deletes itself on Release.
    static ScriptParser* Create(int mode);

    // Drops everything collected (open elements build nothing) and frees the
    // parser through its completion callback. Do not use it afterwards.
    virtual void Release() = 0;
    virtual bool IsBegun() const = 0;
    // Starts (or restarts) a parse. False, and nothing begun, when a pointer
    // is null, the source is null, or the root handler cannot be made.
    virtual bool Begin(const std::uint16_t* spaceId, const ScriptTime* time, Source* const* source) = 0;
    // Feeds `length` bytes (NUL bytes included). Ignored while not begun.
    virtual void Parse(const char* text, std::uint32_t length) = 0;
    // Closes every open element (each builds its record) and hands the lists
    // over; null when not begun or when nothing was collected. The caller
    // releases the command before the parser.
    virtual ScriptInstallCommand* TakeInstallCommand() = 0;

    // Tells `notes` what the parse drops (a tag the language does not know,
    // an element that builds nothing, and why), with the line where it
    // began, counted from 1. For the tools that check scripts: the parse
    // keeps and drops exactly the same with or without notes, and the engine
    // sets none. Set it before the first Parse; it stays until replaced.
    using Notes = std::function<void(unsigned line, const std::string& what)>;
    virtual void SetNotes(Notes notes) = 0;

protected:
    ScriptParser() = default;
    virtual ~ScriptParser() = default;
    ScriptParser(const ScriptParser&) = delete;
    ScriptParser& operator=(const ScriptParser&) = delete;
};

}  // namespace Sorn_Engine_ns
