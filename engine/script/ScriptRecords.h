// The script model: the records the element handlers build from a script and
// the script installation consumes.
//
// There is no syntax tree. Each element handler's Finish turns what it
// collected into one record and hands it to its parent; the top-level sections
// end in the parser's four lists (retractions, experiences, media, devices).
// Every record owns everything it holds, and each record has exactly one owner
// at a time. Lists keep insertion order; records move between lists by
// splicing, never by copying, so every list that owns records holds them by
// unique_ptr and cannot be copied by accident.
//
// Level words come in two forms: sections keep a level keyword token
// (WORD_BACKGROUND, WORD_LOW, WORD_NORMAL, WORD_HIGH, WORD_URGENT), objects
// and capabilities keep a level value from LevelTable (Tokens.h).
#pragma once

#include "engine/runtime/NameHandle.h"
#include "engine/runtime/ScriptTime.h"
#include "engine/script/Tokens.h"

#include <cstdint>
#include <list>
#include <memory>
#include <string>

namespace Sorn_Engine_ns {

struct RetractRecord;
struct ExperienceRecord;
struct MediaRecord;
struct DeviceRecord;
struct FragmentRecord;
struct ObjectRecord;
struct LocationRecord;
struct WhenClause;
struct TimingRecord;
struct RepeatRecord;
struct ActionRecord;
struct EventRefEntry;
struct AssetEntry;
struct EffectEntry;
struct CapabilityRecord;

template <class Record>
using OwnedList = std::list<std::unique_ptr<Record>>;

using NameList = std::list<NameHandle>;
using TimeList = std::list<ScriptTime>;
using RetractList = std::list<RetractRecord>;
using ExperienceList = OwnedList<ExperienceRecord>;
using MediaList = OwnedList<MediaRecord>;
using DeviceList = OwnedList<DeviceRecord>;
using FragmentList = OwnedList<FragmentRecord>;
using ObjectList = OwnedList<ObjectRecord>;
using LocationList = OwnedList<LocationRecord>;
using WhenList = OwnedList<WhenClause>;
using TimingList = OwnedList<TimingRecord>;
using EventRefList = OwnedList<EventRefEntry>;
using AssetList = OwnedList<AssetEntry>;
using EffectList = OwnedList<EffectEntry>;
using CapabilityList = OwnedList<CapabilityRecord>;

// Base of the records that own other records: deleted through its virtual
// destructor by whichever list or pointer holds it, and never copied (a copy
// would own the same records twice).
struct OwningRecord {
    OwningRecord() = default;
    OwningRecord(const OwningRecord&) = delete;
    OwningRecord& operator=(const OwningRecord&) = delete;
    virtual ~OwningRecord() = default;
};

// Three numbers of a dotted literal (1.2.3), and a device's command version.
class VersionTriple {
public:
    // Not valid, 0.0.0.
    VersionTriple() = default;
    // Valid when all three numbers are 0 or more.
    VersionTriple(std::int32_t majorNumber, std::int32_t minorNumber, std::int32_t revisionNumber) noexcept;
    VersionTriple(const VersionTriple&) = default;
    VersionTriple& operator=(const VersionTriple&) = default;
    virtual ~VersionTriple() = default;

    // Equal when the valid flags and all three numbers are equal.
    friend bool operator==(const VersionTriple& a, const VersionTriple& b) noexcept {
        return a.valid == b.valid && a.major == b.major && a.minor == b.minor && a.revision == b.revision;
    }

    // "1.0.2"; an invalid triple reads "INVALID: 1.0.2".
    std::string ToText() const;

    bool valid = false;
    std::int32_t major = 0;
    std::int32_t minor = 0;
    std::int32_t revision = 0;
};

// A <retract>: a section (and optionally only some of its fragments) that
// earlier scripts of the same source installed.
struct RetractRecord {
    RetractRecord() = default;
    RetractRecord(const RetractRecord&) = default;
    RetractRecord(RetractRecord&&) = default;
    RetractRecord& operator=(const RetractRecord&) = default;
    RetractRecord& operator=(RetractRecord&&) = default;
    virtual ~RetractRecord() = default;

    // Section tag token: OPEN_EXPERIENCE, OPEN_DEVICE or OPEN_MEDIA.
    std::uint32_t kind = 0;
    NameHandle name;
    // Empty: the whole section.
    NameList fragments;
};

// An <experience> section.
struct ExperienceRecord : OwningRecord {
    bool exclusive = false;
    bool exclusiveNotGiven = true;
    std::uint32_t level = WORD_NORMAL;  // meaningless while levelNotGiven
    bool levelNotGiven = true;
    NameHandle name;
    FragmentList fragments;
};

// A <media> section.
struct MediaRecord : OwningRecord {
    NameHandle name;
    bool exclusive = false;
    bool exclusiveNotGiven = true;
    std::uint32_t level = WORD_NORMAL;  // meaningless while levelNotGiven
    bool levelNotGiven = true;
    FragmentList fragments;
};

// A <device> section.
struct DeviceRecord : OwningRecord {
    NameHandle name;
    bool exclusive = false;
    bool exclusiveNotGiven = true;
    std::uint32_t level = WORD_NORMAL;  // meaningless while levelNotGiven
    bool levelNotGiven = true;
    FragmentList fragments;
    NameHandle vendor;                   // the first <vendor> text, or empty
    NameHandle deviceId;                 // the first <device_id> text, or empty
    VersionTriple deviceCommandVersion;  // the first triple given; invalid when none
};

// A <fragment> of any section. Which lists are used depends on the section:
// objects and event references (experience), assets and effects (media),
// capabilities (device).
struct FragmentRecord : OwningRecord {
    NameHandle name;
    // Copied from the owning experience or media section by the installer.
    bool exclusive = false;
    std::uint32_t level = WORD_NORMAL;
    ObjectList objects;
    AssetList assets;
    EffectList effects;
    EventRefList eventRefs;
    CapabilityList capabilities;
};

// One <location>: where an object is, or where a device renders.
struct LocationRecord {
    NameList words;    // places, no duplicates
    NameList heights;  // no duplicates; empty = any height
};

// One alternative of a <when> or an <until>: all of its parts must hold.
struct TimingRecord {
    ScriptTime beforeAbsolute;  // smallest "before" a plain time or forever
    ScriptTime afterAbsolute;   // largest "after" a plain time or forever
    ScriptTime beforeRelative;  // smallest "before" a relative time
    ScriptTime afterRelative;   // largest "after" a relative time
    NameList names;             // events that must be on
    NameList notNames;          // events that must be off
};

// An <event> reference: raise the named event for a while.
struct EventRefEntry {
    NameHandle name;
    // Always of kind relative.
    ScriptTime offset;
};

// The actions of an <at_end>, or of the <at_gap> of a repeat.
struct ActionRecord : OwningRecord {
    RetractList retracts;
    EventRefList eventRefs;
};

// One <when> of an object: while any alternative holds, the object takes the
// clause's states and locations.
struct WhenClause : OwningRecord {
    TimingList alternatives;
    NameList states;
    LocationList locations;
};

// A <repeat> of an object.
struct RepeatRecord : OwningRecord {
    std::uint32_t count = 0;  // 0: no limit
    TimeList gaps;            // relative (a plain gap made so by the object's handler) or forever
    ActionRecord atGap;
    TimingList until;
};

// An <object> of an experience fragment.
struct ObjectRecord : OwningRecord {
    NameHandle name;
    NameList states;
    LocationList locations;
    ScriptTime start;
    ScriptTime end;
    // Relative when given (a plain duration becomes relative with the same
    // milliseconds), or forever.
    ScriptTime duration;
    WhenList when;
    std::unique_ptr<RepeatRecord> repeat;
    std::unique_ptr<ActionRecord> atEnd;
    std::uint32_t importance = kMediumLevel;  // a LevelTable value
};

// An <asset> of a media fragment.
struct AssetEntry {
    NameHandle name;
    NameList states;  // at least one
    NameHandle type;  // the first <type>
    NameList values;  // raw texts, at least one
    bool shareable = true;  // false only when <shareable> said "no"
};

// An <effect> of a media fragment.
struct EffectEntry {
    NameHandle name;
    NameList states;
    NameHandle type;        // the first <type>
    NameHandle value;       // the first <value>
    NameList parameters;    // raw texts
};

// A <capability> of a device fragment.
struct CapabilityRecord : OwningRecord {
    NameHandle name;
    NameHandle type;       // the first <type>
    NameList effects;      // effect names it can render
    std::uint32_t quality = kMediumLevel;  // a LevelTable value
    LocationList locations;  // at least one
};

}  // namespace Sorn_Engine_ns
