// The three kinds of section: "<experience>", "<media>" and "<device>".
// Each collects its fragments and, when it closes, appends its record to the
// parser's list of its kind, or merges its fragments into an earlier section
// of the same name in the same script.
#pragma once

#include "engine/script/internal/ElementHandler.h"

namespace Sorn_Engine_ns {

// What the three section handlers share.
template <class Record>
class SectionHandler : public ElementHandler {
public:
    using Destination = OwnedList<Record>;

    SectionHandler(ScriptParserImpl& parser, Destination& destination, std::uint32_t openToken,
                   std::uint32_t closeToken, const char* kind)
        : ElementHandler(parser), destination_(destination), open_(openToken), close_(closeToken), kind_(kind) {}

    void Finish() override;
    bool OnText(const char* text, int kind) override;
    bool HandleToken(std::uint32_t token) override;

protected:
    // Fills the record's fields beyond the common ones (the device's).
    virtual void FillExtra(Record&) {}

    NameHandle name_;
    bool named_ = false;
    std::uint32_t level_ = kTokenNotGiven;
    std::uint32_t exclusive_ = kTokenNotGiven;
    std::uint32_t scratch_ = kTokenNotGiven;  // later <level> / <exclusive> elements
    FragmentList fragments_;
    Destination& destination_;
    std::uint32_t open_;
    std::uint32_t close_;
    const char* kind_;
};

class ExperienceHandler final : public SectionHandler<ExperienceRecord> {
public:
    ExperienceHandler(ScriptParserImpl& parser, ExperienceList& destination);
};

class MediaHandler final : public SectionHandler<MediaRecord> {
public:
    MediaHandler(ScriptParserImpl& parser, MediaList& destination);
};

class DeviceHandler final : public SectionHandler<DeviceRecord> {
public:
    DeviceHandler(ScriptParserImpl& parser, DeviceList& destination);

    bool OnText(const char* text, int kind) override;
    bool HandleToken(std::uint32_t token) override;
    bool OnTriple(const VersionTriple& v) override;

private:
    void FillExtra(DeviceRecord& record) override;

    NameList descriptions_;
    NameList vendors_;
    NameList deviceIds_;
    VersionTriple commandVersion_;
    bool expectingVersion_ = false;
};

// Merges the fragments of a repeated section into the earlier record's list:
// a fragment with a namesake there gives it those of its children whose names
// are new (the others are dropped); any other fragment is appended.
void MergeFragments(FragmentList& into, FragmentList&& from);

}  // namespace Sorn_Engine_ns
