/*
 * Turns the records of one parsed script into engine commands and hands each to Execute as soon as
 * it is filled in. InstallScript looks up the serial of the sending source, then drives an
 * Installer through retractions, experiences, devices and media, in that order. The Installer
 * works from the outside in, section, fragment, content, and passes down a target reference and an
 * importance class. Records are popped as they are used, so an install empties the lists of its
 * command and cannot be run twice on them. A Fresh holder owns each command until it is executed.
 */
#include "engine/core/ScriptInstaller.h"

#include "engine/core/internal/Commands.h"
#include "engine/core/internal/EngineState.h"
#include "engine/core/internal/Source.h"
#include "engine/runtime/Factory.h"
#include "engine/script/Parser.h"

namespace Sorn_Engine_ns {

// Levels take even numbers and exclusive adds one, so an exclusive section ranks above its own
// level but below the next one: low and exclusive gives 5, still under normal at 6. A token that
// is none of the four named here counts as normal.
std::uint32_t ImportanceClass(std::uint32_t levelToken, bool exclusive) {
    std::uint32_t c;
    switch (levelToken) {
        case WORD_BACKGROUND: c = 2; break;
        case WORD_LOW: c = 4; break;
        case WORD_HIGH: c = 8; break;
        case WORD_URGENT: c = 10; break;
        default: c = 6; break;
    }
    return c + (exclusive ? 1 : 0);
}

namespace {

// What one pair of place and height adds to a priority: key for each pair, the others on top when
// the place or the height is the matching wildcard word.
struct Weights {
    std::uint32_t key, everywhere, everyHeight, anyHeight;
};
// A plain place without a height counts as any_height, so it adds 2 + 4 = 6 for an object and 2 +
// 8 = 10 for a capability.
constexpr Weights kObjectWeights{2, 8, 4, 4};
constexpr Weights kCapabilityWeights{2, 4, 4, 8};

// Gives the same kinds of reference that the sections are installed under, so that the target of a
// retraction is built like the target of what it takes away.
std::uint32_t RetractKind(std::uint32_t token) {
    switch (token) {
        case OPEN_EXPERIENCE: return kRefExperience;
        case OPEN_DEVICE: return kRefDevice;
        case OPEN_MEDIA: return kRefMedia;
        default: return 0xFFFFFFFF;
    }
}

// A command of kind C that is destroyed unless it is executed.
template <class C>
class Fresh {
public:
    // Create can give null, so callers test the holder before they fill in the command.
    Fresh() : c_(Factory<C>::Create()) {}
    ~Fresh() {
        if (c_) c_->Destroy();
    }
    // Two holders of one command would both destroy it.
    Fresh(const Fresh&) = delete;
    Fresh& operator=(const Fresh&) = delete;
    explicit operator bool() const { return c_ != nullptr; }
    C* operator->() const { return c_; }
    C& operator*() const { return *c_; }
    void Execute(EngineState& engine, const ScriptTime& time) {
        // The holder lets go before the call, so its destructor leaves the command alone even when
        // Execute throws. After this the holder is empty and must not be dereferenced.
        C* c = c_;
        c_ = nullptr;
        c->Execute(engine, time);
    }

private:
    C* c_;
};

// Keeps what the commands of one install share: the engine, the space, the serial of the source
// and the script time, which is also the base for relative times.
class Installer {
public:
    Installer(EngineState& engine, std::uint16_t spaceId, std::uint32_t sourceId, const ScriptTime& time)
        : engine_(engine), spaceId_(spaceId), sourceId_(sourceId), time_(time) {}

    // Without an item the reference names a whole section or device; with one it names a single
    // fragment in it.
    Ref Target(std::uint32_t kind, const NameHandle& name, const NameHandle& item = NameHandle()) const {
        return Ref(spaceId_, sourceId_, kind, name, item);
    }

    // A retraction without fragments becomes one command for the whole section; one that lists
    // fragments becomes a command for each. Retracting device lamp with fragment f therefore
    // targets only f within lamp.
    void InstallRetracts(RetractList& retracts) {
        while (!retracts.empty()) {
            RetractRecord& r = retracts.front();
            std::uint32_t kind = RetractKind(r.kind);
            auto one = [&](const NameHandle& item) {
                Fresh<RetractCommand> c;
                if (!c) return;
                c->target = Target(kind, r.name, item);
                c->what = c->target;
                c.Execute(engine_, time_);
            };
            if (r.fragments.empty()) {
                one(NameHandle());
            } else {
                while (!r.fragments.empty()) {
                    // Copied before the pop, because one() takes its argument by reference and the
                    // list entry is gone by then.
                    NameHandle item = r.fragments.front();
                    r.fragments.pop_front();
                    one(item);
                }
            }
            retracts.pop_front();
        }
    }

    // Serves experiences and media alike, which differ only in their command types and reference
    // kind. The section command goes before its fragments, and each fragment before its content,
    // so that what encloses a thing is executed ahead of it.
    template <class SectionCmd, class FragmentCmd, class List>
    void InstallSections(List& sections, std::uint32_t kind) {
        while (!sections.empty()) {
            auto& s = *sections.front();
            // The defaults must be in place before the class is computed and before the values are
            // handed to the fragments.
            if (s.levelNotGiven) s.level = WORD_NORMAL;
            if (s.exclusiveNotGiven) s.exclusive = false;
            const std::uint32_t cls = ImportanceClass(s.level, s.exclusive);
            {
                Fresh<SectionCmd> c;
                if (c) {
                    c->name = s.name;
                    c->importanceClass = cls;
                    c->target = Target(kind, s.name);
                    c.Execute(engine_, time_);
                }
            }
            while (!s.fragments.empty()) {
                FragmentRecord& f = *s.fragments.front();
                // InstallFragmentContent computes its class from these two fields, so they have to
                // be set before it is called.
                f.exclusive = s.exclusive;
                f.level = s.level;
                Ref fragmentTarget = Target(kind, s.name, f.name);
                {
                    Fresh<FragmentCmd> c;
                    if (c) {
                        c->name = f.name;
                        c->importanceClass = cls;
                        c->target = fragmentTarget;
                        c.Execute(engine_, time_);
                    }
                }
                InstallFragmentContent(f, fragmentTarget);
                s.fragments.pop_front();
            }
            sections.pop_front();
        }
    }

    // The class comes out equal to that of the enclosing section, whose level and exclusive flag
    // were stored in the fragment. Each loop pops a record after its install method returns, also
    // when that method skipped it.
    void InstallFragmentContent(FragmentRecord& f, const Ref& target) {
        const std::uint32_t cls = ImportanceClass(f.level, f.exclusive);
        for (; !f.objects.empty(); f.objects.pop_front()) InstallObject(*f.objects.front(), target, cls);
        for (; !f.assets.empty(); f.assets.pop_front()) InstallAsset(*f.assets.front(), target, cls);
        for (; !f.effects.empty(); f.effects.pop_front()) InstallEffect(*f.effects.front(), target, cls);
        for (; !f.eventRefs.empty(); f.eventRefs.pop_front()) InstallEventRef(*f.eventRefs.front(), target, cls);
    }

    void InstallDevices(DeviceList& devices) {
        for (; !devices.empty(); devices.pop_front()) {
            DeviceRecord& d = *devices.front();
            if (d.levelNotGiven) d.level = WORD_NORMAL;
            if (d.exclusiveNotGiven) d.exclusive = false;
            const std::uint32_t cls = ImportanceClass(d.level, d.exclusive);
            {
                Fresh<AddDeviceCommand> c;
                // The loop step still pops the record, so the walk goes on with the next device.
                if (!c) continue;  // the device is skipped with everything in it
                c->name = d.name;
                c->importanceClass = cls;
                c->target = Target(kRefDevice, d.name);
                c.Execute(engine_, time_);
            }
            for (; !d.fragments.empty(); d.fragments.pop_front()) {
                FragmentRecord& f = *d.fragments.front();
                Ref target = Target(kRefDevice, d.name, f.name);
                {
                    Fresh<AddDeviceFragmentCommand> c;
                    if (c) {
                        c->name = f.name;
                        c->importanceClass = cls;
                        c->target = target;
                        c.Execute(engine_, time_);
                    }
                }
                for (; !f.capabilities.empty(); f.capabilities.pop_front()) {
                    CapabilityRecord& r = *f.capabilities.front();
                    Fresh<AddCapabilityCommand> c;
                    if (!c) throw "out of memory!";
                    c->importanceClass = cls;
                    c->name = r.name;
                    c->types.push_back(r.type);
                    c->target = target;
                    // The priority starts from the quality and is then raised through a reference
                    // by AddLocationKeys. With quality 1 and the single place n without a height
                    // it ends at 1 + 2 + 8 = 11.
                    c->priority = r.quality;
                    CopyNames(r.effects, c->effects);
                    for (; !r.locations.empty(); r.locations.pop_front())
                        AddLocationKeys(*r.locations.front(), c->locations, c->priority, kCapabilityWeights);
                    c.Execute(engine_, time_);
                }
            }
        }
    }

private:
    template <class Deque>
    static void CopyNames(NameList& names, Deque& into) {
        for (; !names.empty(); names.pop_front()) into.push_back(names.front());
    }

    // Adds a key for every pairing of place and height and raises the priority for each. With the
    // object weights, places n and s at every_height and any_height give four keys and 4 x 2 + 2 x
    // 4 + 2 x 4 = 24.
    void AddLocationKeys(LocationRecord& r, PDeque<LocationKey>& keys, std::uint32_t& priority, const Weights& w) {
        static const NameHandle kEverywhere("everywhere"), kEveryHeight("every_height"), kAnyHeight("any_height");
        // A location without heights is treated as if any_height had been written, including its
        // weight.
        NameList anyHeight{kAnyHeight};
        const NameList& heights = r.heights.empty() ? anyHeight : r.heights;
        for (const NameHandle& place : r.words) {
            for (const NameHandle& height : heights) {
                priority += w.key;
                if (place == kEverywhere) priority += w.everywhere;
                if (height == kEveryHeight) priority += w.everyHeight;
                if (height == kAnyHeight) priority += w.anyHeight;
                keys.push_back({height, place});
            }
        }
    }

    // Each record becomes one condition. Relative times bound the elapsed time and absolute ones
    // the day fields; a bound the record does not give keeps the default of the condition.
    static void InstallConditions(TimingList& records, PVector<TimingCondition>& out) {
        for (; !records.empty(); records.pop_front()) {
            TimingRecord& r = *records.front();
            TimingCondition& c = out.emplace_back();
            if (r.afterRelative.IsRelative()) c.minElapsed = r.afterRelative.Value();
            if (r.beforeRelative.IsRelative()) c.maxElapsed = r.beforeRelative.Value();
            if (r.afterAbsolute.IsAbsolute()) c.dayFrom = r.afterAbsolute.Value();
            if (r.beforeAbsolute.IsAbsolute()) c.dayTo = r.beforeAbsolute.Value();
            // "before forever" bounds nothing; "after forever" is never reached.
            if (r.afterAbsolute.IsForever()) c.never = true;
            CopyNames(r.names, c.eventsOn);
            CopyNames(r.notNames, c.eventsOff);
        }
    }

    // Only stores events and retraction targets in the block; nothing is executed here. The
    // targets are completed now because the space and the source serial are at hand in the
    // Installer. As in InstallRetracts, listed fragments give one target each.
    void InstallActions(ActionRecord& record, ActionBlock& block) {
        if (record.retracts.empty() && record.eventRefs.empty()) return;
        for (; !record.eventRefs.empty(); record.eventRefs.pop_front()) {
            EventRefEntry& e = *record.eventRefs.front();
            ActionEvent& a = block.events.emplace_back();
            a.name = e.name;
            // An undefined or endless offset leaves the duration at its default.
            if (e.offset.IsDefined() && !e.offset.IsForever()) a.duration = e.offset.Value();
        }
        for (; !record.retracts.empty(); record.retracts.pop_front()) {
            RetractRecord& r = record.retracts.front();
            std::uint32_t kind = RetractKind(r.kind);
            if (r.fragments.empty()) {
                block.retracts.push_back(Target(kind, r.name));
            } else {
                for (const NameHandle& item : r.fragments) block.retracts.push_back(Target(kind, r.name, item));
            }
        }
    }

    // Builds the whole object, with its rules, repeat and end actions, before the single Execute
    // at the end. A failure in the basic part drops the object; a failure in a later part does
    // not.
    void InstallObject(ObjectRecord& o, const Ref& target, std::uint32_t cls) {
        Fresh<AddObjectCommand> c;
        if (!c) return;
        try {
            c->importanceClass = cls;
            c->name = o.name;
            c->target = target;
            // States and locations add to the importance given in the script. An object of
            // importance 0 with one state at one plain place gets 0 + 4 + 6 = 10.
            c->priority = o.importance + 4u * static_cast<std::uint32_t>(o.states.size());
            ScriptTime start = o.start, end = o.end;
            // Relative times count from the script time: at script time 1000 a start of 200
            // becomes 1200. The value changes but the kind has to stay relative, since the tests
            // below choose the field to fill by it.
            if (start.IsRelative()) start.SetValue(time_.Value() + start.Value());
            if (end.IsRelative()) end.SetValue(time_.Value() + end.Value());
            if (start.IsRelative()) c->absoluteStart = start.Value();
            if (start.IsAbsolute()) c->dayStart = start.Value();
            // A finite duration wins over a given end, which is then not looked at. It is added to
            // whichever start was set, so a start of 1200 with a duration of 500 ends at 1700.
            if (o.duration.IsDefined() && !o.duration.IsForever()) {
                if (start.IsAbsolute())
                    c->dayEnd = SatAdd(c->dayStart, o.duration.Value());
                else if (Defined(c->absoluteStart))
                    c->absoluteEnd = SatAdd(c->absoluteStart, o.duration.Value());
            } else {
                if (end.IsAbsolute()) c->dayEnd = end.Value();
                if (end.IsRelative()) c->absoluteEnd = end.Value();
            }
            for (; !o.locations.empty(); o.locations.pop_front())
                AddLocationKeys(*o.locations.front(), c->locations, c->priority, kObjectWeights);
            CopyNames(o.states, c->states);
        } catch (...) {
            return;  // the object is skipped
        }
        // Rules, repeat and end actions each have their own try block, so a failure in one leaves
        // the others and the object itself to be installed.
        try {
            for (; !o.when.empty(); o.when.pop_front()) {
                WhenClause& w = *o.when.front();
                WhenRule& rule = c->whenRules.emplace_back();
                // A rule is weighted as the object is: one state at everywhere without a height
                // gives 4 + 2 + 8 + 4 = 18.
                rule.priorityAdjust = 4u * static_cast<std::uint32_t>(w.states.size());
                for (; !w.locations.empty(); w.locations.pop_front())
                    AddLocationKeys(*w.locations.front(), rule.locations, rule.priorityAdjust, kObjectWeights);
                CopyNames(w.states, rule.states);
                InstallConditions(w.alternatives, rule.conditions);
            }
        } catch (...) {
        }
        if (o.repeat) {
            try {
                RepeatRecord& r = *o.repeat;
                c->repeatCount = r.count;
                // An endless gap is stored as kNever, since its numeric value is not used as a
                // length of time.
                for (const ScriptTime& g : r.gaps) c->gaps.push_back(g.IsForever() ? kNever : g.Value());
                InstallActions(r.atGap, c->atGap);
                InstallConditions(r.until, c->untilConditions);
            } catch (...) {
            }
            o.repeat.reset();
        }
        if (o.atEnd) {
            try {
                InstallActions(*o.atEnd, c->atEnd);
            } catch (...) {
            }
            o.atEnd.reset();
        }
        c.Execute(engine_, time_);
    }

    void InstallAsset(AssetEntry& a, const Ref& target, std::uint32_t cls) {
        // An asset without a type, a state or a value is passed over silently; the rest of the
        // fragment is still installed.
        if (a.type.Empty() || a.states.empty() || a.values.empty()) return;
        Fresh<AddAssetCommand> c;
        if (!c) return;
        try {
            c->importanceClass = cls;
            CopyNames(a.states, c->states);
            for (const NameHandle& v : a.values) c->values.push_back(v);
            c->types.push_back(a.type);
            // The command holds the opposite of the script's flag.
            c->notShareable = a.shareable ? 0 : 1;
            c->name = a.name;
            c->target = target;
        } catch (...) {
            return;
        }
        c.Execute(engine_, time_);
    }

    void InstallEffect(EffectEntry& e, const Ref& target, std::uint32_t cls) {
        // As with assets, an incomplete effect is ignored, and this comes before a command is
        // created for it.
        if (e.states.empty() || e.value.Empty() || e.type.Empty()) return;
        Fresh<AddEffectCommand> c;
        if (!c) return;
        try {
            c->importanceClass = cls;
            CopyNames(e.states, c->states);
            for (const NameHandle& p : e.parameters) c->parameters.push_back(p);
            c->name = e.name;
            c->types.push_back(e.type);
            c->value.push_back(e.value);
            // Identifiers count in the order of the effect commands.
            c->SetSerial(&engine_.effectSerials);
            c->target = target;
        } catch (...) {
            return;
        }
        c.Execute(engine_, time_);
    }

    void InstallEventRef(EventRefEntry& e, const Ref& target, std::uint32_t cls) {
        Fresh<AddEventRefCommand> c;
        if (!c) return;
        c->importanceClass = cls;
        c->target = target;
        // The reference starts at the script time; its offset is used as a duration, and only when
        // it is finite.
        c->start = time_.Value();
        c->name = e.name;
        if (e.offset.IsDefined() && !e.offset.IsForever()) c->duration = e.offset.Value();
        c.Execute(engine_, time_);
    }

    EngineState& engine_;
    std::uint16_t spaceId_;
    std::uint32_t sourceId_;
    ScriptTime time_;
};

// The source's serial, found without touching a source that has gone.
bool SourceSerial(EngineState& engine, std::uint16_t spaceId, const Source* source, std::uint32_t& serial) {
    // The pointer is only compared with those the space still holds, never followed. The map is
    // keyed by serial, so a search by address has to walk it. The serial is left unchanged when
    // nothing matches.
    Space* space = engine.FindSpace(spaceId);
    if (!space) return false;
    for (const auto& [id, s] : space->sources) {
        if (s == source) {
            serial = id;
            return true;
        }
    }
    return false;
}

}  // namespace

// Returns quietly when the space or the source no longer exists. Otherwise the commands refer to
// the source by its serial and not by its address.
void InstallScript(ScriptInstallCommand& command, EngineState& engine) {
    std::uint32_t serial = 0;
    if (!SourceSerial(engine, command.SpaceId(), command.GetSource(), serial)) {
        // Nothing can be installed for a source that is gone; the records
        // still go, as after an install.
        command.Retracts().clear();
        command.Experiences().clear();
        command.Devices().clear();
        command.Media().clear();
        return;
    }
    // What the install put in force at a time already reached is evaluated by
    // the next round even when that round falls in the same millisecond.
    engine.installedSinceStep = true;
    Installer installer(engine, command.SpaceId(), serial, command.GetScriptTime());
    // Retractions go first so that one script can replace a section under the same name:
    // retracting room and installing a new room leaves the new one. In the other order the
    // retraction would be aimed at what had just been installed.
    installer.InstallRetracts(command.Retracts());
    installer.InstallSections<AddExperienceCommand, AddExperienceFragmentCommand>(command.Experiences(),
                                                                                   kRefExperience);
    installer.InstallDevices(command.Devices());
    installer.InstallSections<AddMediaCommand, AddMediaFragmentCommand>(command.Media(), kRefMedia);
}

}  // namespace Sorn_Engine_ns
