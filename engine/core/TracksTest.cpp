// Timed tracks: which command is in force as entries come and go, and
// registrations that are withdrawn exactly once.
#include "engine/core/internal/EngineState.h"
#include "engine/core/internal/Source.h"
#include "engine/core/testing/Harness.h"
#include "engine/core/testing/Scripts.h"
#include "engine/runtime/Factory.h"

#include <gtest/gtest.h>

namespace Sorn_Engine_ns {
namespace {

using namespace scripts;

// Device tracks of one source, fed with commands directly.
struct Tracks : ::testing::Test {
    Harness h;
    Source* app = nullptr;
    void SetUp() override { app = h.App("app"); }
    DeviceTrack* Device() { return app->FindDevice(NameHandle("d")); }
    // Executes the command at once for script time t. The default class 6 has priority 0x40000000,
    // whose clear bit 0 keeps it out of the registry. The returned pointer is dead if the time was
    // already taken.
    AddDeviceCommand* Give(std::uint64_t t, std::uint32_t cls = 6) {
        AddDeviceCommand* c = Factory<AddDeviceCommand>::Create();
        c->name = "d";
        c->importanceClass = cls;
        c->target = Ref(1, app->Serial(), kRefDevice, NameHandle("d"), NameHandle());
        c->Execute(h.Core().State(), ScriptTime(t));
        return c;
    }
    // Steps the source to exactly `sourceTime` (> 0).
    void StepTo(std::uint64_t sourceTime) {
        // Set one short and then moved one on by the round, so the time is reached by an ordinary
        // step.
        h.Core().SetTime(app, sourceTime - 1);
        h.RoundAt(h.Now() + 1);
        ASSERT_EQ(app->currentTime, sourceTime);
    }
};

TEST_F(Tracks, AFutureEntryComesInForceWhenItsTimeIsReached) {
    AddDeviceCommand* c = Give(100);
    EXPECT_EQ(Device()->Current(), nullptr);
    StepTo(99);
    EXPECT_EQ(Device()->Current(), nullptr);
    StepTo(100);
    EXPECT_EQ(Device()->Current(), c);
    StepTo(50);  // time back before it: out of force, still an entry
    EXPECT_EQ(Device()->Current(), nullptr);
    EXPECT_EQ(Device()->FirstTime(), 100u);
}

// At 40 both entries are reached, yet only the first is in force; 30 has its turn when 10 is
// dropped.
TEST_F(Tracks, ALaterEntryWaitsUntilTheEarlierOnesAreDropped) {
    StepTo(40);
    AddDeviceCommand* c10 = Give(10);
    AddDeviceCommand* c30 = Give(30);
    EXPECT_EQ(Device()->Current(), c10);
    EXPECT_FALSE(Device()->UpdateTo(10));  // equal to the first key: nothing changes
    EXPECT_EQ(Device()->Current(), c10);
    // 10 lies before 20 and goes; 30 is already reached, so it takes over inside the call, with no
    // step between.
    EXPECT_FALSE(Device()->UpdateTo(20));
    EXPECT_EQ(Device()->Current(), c30);
    EXPECT_EQ(Device()->FirstTime(), 30u);
}

// 20 becomes the first key, so Insert applies it at once. c30 is out of force but must not be
// destroyed, as its entry still owns it.
TEST_F(Tracks, AnEarlierEntryAtAReachedTimeTakesOverAndTheFormerStaysAnEntry) {
    StepTo(40);
    AddDeviceCommand* c30 = Give(30);
    AddDeviceCommand* c20 = Give(20);
    EXPECT_EQ(Device()->Current(), c20);
    EXPECT_TRUE(c30->isEntry);
}

TEST_F(Tracks, ASecondCommandAtATakenTimeIsDestroyedAndTheFirstStays) {
    StepTo(40);
    AddDeviceCommand* first = Give(10);
    // Counted after the first, so an equal count shows that the second command was made and
    // destroyed again.
    std::uint32_t before = Factory<AddDeviceCommand>::UseCount();
    Give(10);
    EXPECT_EQ(Device()->Current(), first);
    EXPECT_EQ(Factory<AddDeviceCommand>::UseCount(), before);
}

// Freezes nest: two need two thaws, and Insert applies nothing in between although 10 is long
// past.
TEST_F(Tracks, WhileFrozenAnEntryWaitsForTheThaw) {
    StepTo(40);
    h.Core().Freeze(app, true);
    h.Core().Freeze(app, true);
    AddDeviceCommand* c = Give(10);
    EXPECT_EQ(Device()->Current(), nullptr);
    h.Core().Freeze(app, false);
    EXPECT_EQ(Device()->Current(), nullptr);
    h.Core().Freeze(app, false);
    EXPECT_EQ(Device()->Current(), c);
}

TEST_F(Tracks, SuspendTurnsOffAndResumeOnUnderAFreeze) {
    StepTo(40);
    Give(10);
    h.Core().Suspend(app, true);
    EXPECT_TRUE(Device()->IsOff());
    h.Core().Freeze(app, true);
    // Resume turns the track on even under the freeze, which holds back only ApplyFirst.
    h.Core().Suspend(app, false);
    EXPECT_FALSE(Device()->IsOff());
    h.Core().Suspend(app, false);  // resume with a zero count: nothing
    h.Core().Freeze(app, false);
    EXPECT_FALSE(Device()->IsOff());
}

// An exclusive section's class is registered once by each track in force;
// turning off twice (suspend, then destroy) withdraws it once, so another
// source's registration of the same class stays.
TEST_F(Tracks, ARegistrationIsWithdrawnOnceWhateverTurnsItOff) {
    Source* other = h.App("other");
    StepTo(40);
    // Class 9 has priority 0x30000001. Bit 0 is set, so the section registers class 0x30000000,
    // which reads back as 0x3FFFFFFF.
    Give(10, 9);
    ASSERT_EQ(h.Script(other, Sorn(scripts::Device("d2", "c:light:n", "<level>high</level><exclusive>yes</exclusive>"))), "");
    h.RoundAt(h.Now() + 10);
    Space* space = h.Core().State().FindSpace(1);
    ASSERT_EQ(space->TopPriority(kDevicePriorities), 0x3FFFFFFFu);
    h.Core().Suspend(app, true);
    EXPECT_EQ(space->TopPriority(kDevicePriorities), 0x3FFFFFFFu);
    // The suspended track is off already. Were its class released again on destruction, the count
    // of the other source would go and the top would read 0x7FFFFFFF.
    h.Disconnect("app");
    EXPECT_EQ(space->TopPriority(kDevicePriorities), 0x3FFFFFFFu);
    h.Disconnect("other");
    EXPECT_EQ(space->TopPriority(kDevicePriorities), 0x7FFFFFFFu);
}

TEST_F(Tracks, AnEventHeldByTwoSourcesStaysOnWhenOneIsSuspendedAndGoes) {
    Source* other = h.App("other");
    for (Source* s : {app, other}) ASSERT_EQ(h.Script(s, Sorn(Experience("e", "<event><name>x</name><duration>forever</duration></event>"))), "");
    h.RoundAt(h.Now() + 10);
    EventState* x = h.Core().State().FindSpace(1)->FindEventState(NameHandle("x"));
    ASSERT_NE(x, nullptr);
    EXPECT_EQ(x->Holders(), 2u);
    h.Core().Suspend(app, true);
    EXPECT_EQ(x->Holders(), 1u);
    // Destroying the suspended source must not remove a second holder, or the event of the other
    // source would go off.
    h.Disconnect("app");
    EXPECT_EQ(x->Holders(), 1u);
    EXPECT_TRUE(x->IsOn());
}

TEST_F(Tracks, AnEventReferenceEndsAndComesBackWhenTimeGoesBack) {
    ASSERT_EQ(h.Script(app, Sorn(Experience("e", "<event>x 00:00:00.10</event>"))), "");
    EventState* x = h.Core().State().FindSpace(1)->FindEventState(NameHandle("x"));
    h.RoundAt(h.Now() + 50);
    EXPECT_EQ(x->Holders(), 1u);
    // 50 and 60 make 110, past the end. The reference is off but keeps its command and its place
    // in the end index, so going back to 50 can turn it on.
    h.RoundAt(h.Now() + 60);
    EXPECT_EQ(x->Holders(), 0u);
    StepTo(50);
    EXPECT_EQ(x->Holders(), 1u);
}

// A freeze holds which entry is in force, not the source's time: an event
// reference of a frozen source still ends at its end time (and another
// source's conditions see it off). A suspended source's stays off.
TEST_F(Tracks, AFrozenSourcesEventReferenceEndsAtItsEndTime) {
    ASSERT_EQ(h.Script(app, Sorn(Experience("e", "<event>x +00:00:00.05</event>"))), "");
    EventState* x = h.Core().State().FindSpace(1)->FindEventState(NameHandle("x"));
    ASSERT_NE(x, nullptr);
    h.RoundAt(h.Now() + 20);
    EXPECT_EQ(x->Holders(), 1u);
    h.Core().Freeze(app, true);
    h.RoundAt(h.Now() + 20);
    EXPECT_EQ(x->Holders(), 1u);
    h.RoundAt(h.Now() + 20);
    EXPECT_EQ(x->Holders(), 0u);
    EXPECT_FALSE(x->IsOn());
    // Time set back before the end while still frozen: on again.
    h.Core().SetTime(app, 30);
    h.RoundAt(h.Now() + 1);
    EXPECT_EQ(x->Holders(), 1u);
    h.Core().Suspend(app, true);
    EXPECT_EQ(x->Holders(), 0u);
    h.Core().SetTime(app, 10);
    h.RoundAt(h.Now() + 1);
    EXPECT_EQ(x->Holders(), 0u);
}

TEST_F(Tracks, RetractingTheLastFragmentRemovesAMediaButKeepsADevice) {
    ASSERT_EQ(h.Script(app, Sorn(Media("m", Asset("a", "on", "light", "<value>v</value>")) + scripts::Device("d", "c:light:n"))),
              "");
    // Both sections lose their only fragment at the same time; Retract drops the emptied media and
    // keeps the device.
    ASSERT_EQ(h.Script(app, Sorn("<retract><media>m<fragment>f</fragment></media><device>d<fragment>f</fragment>"
                                 "</device></retract>"),
                       10),
              "");
    h.RoundAt(h.Now() + 20);
    EXPECT_EQ(app->FindMedia(NameHandle("m")), nullptr);
    ASSERT_NE(app->FindDevice(NameHandle("d")), nullptr);
    EXPECT_TRUE(app->FindDevice(NameHandle("d"))->fragments.empty());
}

TEST_F(Tracks, ARetractionAndAReplacementAtOneTimeLeaveTheReplacement) {
    ASSERT_EQ(h.Script(app, Sorn(Experience("e", "<event><name>x</name><duration>forever</duration></event>"))), "");
    h.RoundAt(h.Now() + 10);
    // The script retracts and installs for the same time. The retraction's cut is taken first, so
    // the old entries count as earlier and the new ones do not.
    ASSERT_EQ(h.Script(app, Sorn("<retract><experience>e</experience></retract>" + Experience("e", "<event><name>y</name><duration>forever</duration></event>"))),
              "");
    h.RoundAt(h.Now() + 10);
    ExperienceTrack* e = app->FindExperience(NameHandle("e"));
    ASSERT_NE(e, nullptr);
    ASSERT_EQ(e->fragments.size(), 1u);
    const auto& refs = e->fragments.begin()->second.eventRefs;
    ASSERT_EQ(refs.size(), 1u);
    EXPECT_EQ(refs.begin()->first, NameHandle("y"));
}

TEST_F(Tracks, ACommandWhoseParentIsMissingLeavesNothing) {
    ASSERT_EQ(h.Script(app, Sorn("<experience><name>e</name><fragment><name>f</name><event><name>x</name><duration>forever</duration></event></fragment>"
                                 "</experience>")),
              "");
    // A fragment of an experience that is not installed.
    AddExperienceFragmentCommand* c = Factory<AddExperienceFragmentCommand>::Create();
    c->name = "g";
    c->target = Ref(1, app->Serial(), kRefExperience, NameHandle("nope"), NameHandle("g"));
    c->Execute(h.Core().State(), ScriptTime(0));
    EXPECT_EQ(app->FindExperience(NameHandle("nope")), nullptr);
    EXPECT_EQ(app->experiences.size(), 1u);
}

// While the owner is held, dropping the entries before a time leaves the
// command in force in force, owned by its track; once the hold ends the next
// entry takes over.
TEST_F(Tracks, ACommandInForceOutlivesItsEntryWhileHeldAndGoesAfter) {
    StepTo(40);
    AddDeviceCommand* c10 = Give(10);
    AddDeviceCommand* c30 = Give(30);
    h.Core().Freeze(app, true);
    // False because 30 remains. c10 leaves the entries and belongs to the track alone, as its
    // current command.
    EXPECT_FALSE(Device()->UpdateTo(20));
    EXPECT_EQ(Device()->Current(), c10);
    EXPECT_FALSE(c10->isEntry);
    EXPECT_EQ(Device()->FirstTime(), 30u);
    // The thaw lets ApplyFirst switch to c30, and c10, owned by no entry, is destroyed with the
    // switch.
    h.Core().Freeze(app, false);
    EXPECT_EQ(Device()->Current(), c30);
    // Held again, everything dropped: the track is finished and its command
    // in force goes with it.
    h.Core().Freeze(app, true);
    EXPECT_TRUE(Device()->UpdateTo(100));
    EXPECT_EQ(Device()->Current(), c30);
    // With no entries the track is out of the index, so this thaw does not touch it; c30 goes when
    // the track is cleared.
    h.Core().Freeze(app, false);
}

TEST(Ref, DescribesItselfWithItsKind) {
    // Kind 7 prints as UNKNOWN. The source is padded to eight hex digits, and an empty item name
    // leaves the closing separator.
    EXPECT_STREQ(Ref(1, 0xAB, 7, NameHandle("n"), NameHandle()).Describe().Text(), "Ref::000000AB::UNKNOWN::n::");
    EXPECT_STREQ(Ref(1, 1, kRefMedia, NameHandle("m"), NameHandle("f")).Describe().Text(), "Ref::00000001::MEDIA::m::f");
}

TEST(EventStates, AnEndAtTheCurrentTimeStillHoldsAndThenGoes) {
    Harness h;
    h.App("app");
    Space* space = h.Core().State().FindSpace(1);
    EventState* e = space->GetEventState(NameHandle("x"));
    // A duration of 0 ends at the current time, and only ends strictly before now are dropped.
    e->AddEnd(0);
    EXPECT_TRUE(e->IsOn());
    // Moved by hand: no step runs, so it is IsOn itself that drops the end.
    space->currentTime += 1;
    EXPECT_FALSE(e->IsOn());
}

TEST(PriorityRegistry, CountsHoldersAndInvalidatesOnlyForAMoreImportantClass) {
    Harness h;
    h.App("app");
    Space* space = h.Core().State().FindSpace(1);
    auto dirty = [&] {
        std::size_t n = 0;
        for (auto& [key, location] : space->locations) n += location.dirty;
        return n;
    };
    auto clean = [&] {
        for (auto& [key, location] : space->locations) location.dirty = 0;
    };
    clean();
    space->AddPriority(kMediaPriorities, 0x40000000);  // bit 0 clear: not registered
    EXPECT_EQ(space->TopPriority(kMediaPriorities), 0x7FFFFFFFu);
    space->AddPriority(kMediaPriorities, 0x40000001);
    EXPECT_EQ(dirty(), space->locations.size());
    clean();
    space->AddPriority(kMediaPriorities, 0x50000001);  // less important
    space->AddPriority(kMediaPriorities, 0x40000001);  // a second holder
    EXPECT_EQ(dirty(), 0u);
    // One of two holders goes and the class stays; with the last one, 0x50000000 comes first and
    // all locations turn dirty.
    space->ReleasePriority(kMediaPriorities, 0x40000001);
    EXPECT_EQ(space->TopPriority(kMediaPriorities), 0x4FFFFFFFu);
    space->ReleasePriority(kMediaPriorities, 0x40000001);
    EXPECT_EQ(space->TopPriority(kMediaPriorities), 0x5FFFFFFFu);
    EXPECT_EQ(dirty(), space->locations.size());
}

TEST(CommandPriority, TheTableHoldsForEveryClass) {
    // Pairs share a class and the odd one sets bit 0, which registers it. The top bits fall from 7
    // to 1 over 0 to 13, and 14 and 15 repeat 6 and 7.
    const std::uint32_t expected[16] = {0x70000000, 0x70000001, 0x60000000, 0x60000001, 0x50000000, 0x50000001,
                                        0x40000000, 0x40000001, 0x30000000, 0x30000001, 0x20000000, 0x20000001,
                                        0x10000000, 0x10000001, 0x40000000, 0x40000001};
    for (std::uint32_t c = 0; c < 16; ++c) EXPECT_EQ(CommandPriority(c), expected[c]) << c;
    // 16 + 8 is 24, and 24 & 15 is 8, so both give 0x30000000.
    EXPECT_EQ(CommandPriority(16 + 8), CommandPriority(8));  // masked to four bits
}

}  // namespace
}  // namespace Sorn_Engine_ns
