// Event timing: in which phase an object stands at each time, for the modes,
// repeats, gaps, conditions and source speeds; and the loops that must end.
#include "engine/core/internal/EngineState.h"
#include "engine/core/internal/Source.h"
#include "engine/core/testing/Harness.h"
#include "engine/core/testing/Scripts.h"
#include "engine/runtime/MemServer.h"

#include <gtest/gtest.h>

namespace Sorn_Engine_ns {
namespace {

using namespace scripts;

// Follows experience "e" and fragment "f" down to the named object and returns null when one of
// them is missing. The pointer leads into the source's own maps, so look it up again after a
// retraction.
ObjectTrack* FindObject(Source* s, const char* name = "o") {
    auto e = s->experiences.find(NameHandle("e"));
    if (e == s->experiences.end()) return nullptr;
    auto f = e->second.fragments.find(NameHandle("f"));
    if (f == e->second.fragments.end()) return nullptr;
    auto o = f->second.objects.find(NameHandle(name));
    return o == f->second.objects.end() ? nullptr : &o->second;
}

struct Sample {
    std::uint64_t at;  // ms after the start (wall)
    // As the tables below use it: 0 before the start and between daily runs, 1 during an
    // occurrence, 2 in a gap, 3 finished.
    std::uint32_t phase;
};

struct TimingCase {
    const char* name;
    std::string object;  // the object's elements after its name
    // The speed is num over den. At 1 over 3, a start of +100 ms comes after 300 ms of wall time
    // and a duration of 200 ms lasts 600, so the object finishes at 900.
    std::int16_t num = 1;
    std::uint16_t den = 1;
    std::vector<Sample> samples;
    // The time of day at which the run begins. The midnight case uses 86,398,000, which is
    // 23:59:58: its window opens at sample time 1000 and closes at 3000, two seconds later on the
    // next day.
    std::uint64_t startMs = 36'000'000;  // 10:00:00
};

// Builds what follows the object's name. The location is fixed to "n", and `rest` comes last, so
// it can add a duration, a repeat, rules or further locations.
std::string O(const std::string& start, const std::string& rest, const std::string& state = "on") {
    return "<state>" + state + "</state><location>n</location><start_time>" + start + "</start_time>" + rest;
}

class EventTiming : public ::testing::TestWithParam<TimingCase> {};

TEST_P(EventTiming, PhasesAtTheirTimes) {
    const TimingCase& c = GetParam();
    Harness h(c.startMs);
    Source* app = h.App("app");
    // The speed is set before the script is sent, so the whole timeline runs at it. Cases at 1
    // over 1 leave the source's own default in place.
    if (c.num != 1 || c.den != 1) {
        ASSERT_TRUE(h.Core().SetSpeed(app, static_cast<std::uint16_t>(c.num), c.den));
    }
    ASSERT_EQ(h.Script(app, Sorn(Experience("e", "<object><name>o</name>" + c.object + "</object>"))), "");
    ObjectTrack* o = FindObject(app);
    ASSERT_NE(o, nullptr);
    for (const Sample& s : c.samples) {
        // Samples count from the start, not from the sample before, and are listed in rising
        // order.
        h.RoundAt(h.Start() + s.at);
        EXPECT_EQ(o->phase, s.phase) << "at " << s.at;
    }
}

constexpr std::uint64_t kDayMs = 86'400'000;

// With a duration of 100 and gaps of 50 and 100 ms, a cycle lasts 350 ms: it runs to 100, pauses
// to 150, runs to 250 and pauses to 350. At 10,000 the cycle stands at 200, so the phase is 1; at
// 10,060 it stands at 260, a gap. An until that falls inside an occurrence lets it finish: with
// the limit at 250 the second one still runs from 200 to 300. An end given as a time of day
// follows the wall clock, so it comes at 3000 at twice the speed too.
INSTANTIATE_TEST_SUITE_P(
    Modes, EventTiming,
    ::testing::Values(
        TimingCase{"NoRepeat", O("+00:00:00.10", "<duration>00:00:00.20</duration>"), 1, 1,
                   {{50, 0}, {100, 1}, {290, 1}, {300, 3}, {1000, 3}}},
        TimingCase{"NoRepeatAtTwiceTheSpeed", O("+00:00:00.10", "<duration>00:00:00.20</duration>"), 2, 1,
                   {{40, 0}, {50, 1}, {140, 1}, {150, 3}}},
        TimingCase{"NoRepeatAtAThirdOfTheSpeed", O("+00:00:00.10", "<duration>00:00:00.20</duration>"), 1, 3,
                   {{290, 0}, {300, 1}, {890, 1}, {900, 3}}},
        TimingCase{"AStoppedClockNeverStarts", O("+00:00:00.10", "<duration>00:00:00.20</duration>"), 0, 1,
                   {{50, 0}, {5000, 0}}},
        TimingCase{"UnlimitedRepeatTakesTheGapsInTurn",
                   O("now", "<duration>00:00:00.10</duration><repeat><count>0<gap>00:00:00.05 00:00:00.10</gap>"
                            "</count></repeat>"),
                   1, 1, {{90, 1}, {100, 2}, {150, 1}, {260, 2}, {350, 1}, {460, 2}, {500, 1}, {10'000, 1}, {10'060, 2}}},
        TimingCase{"RepeatOnceIsOneOccurrence",
                   O("now", "<duration>00:00:00.10</duration><repeat><count>1</count></repeat>"), 1, 1,
                   {{50, 1}, {100, 3}, {400, 3}}},
        TimingCase{"BackToBackOccurrencesStayRunning",
                   O("now", "<duration>00:00:00.10</duration><repeat><count>3</count></repeat>"), 1, 1,
                   {{50, 1}, {150, 1}, {250, 1}, {300, 3}}},
        TimingCase{"AnUntilEndsTheRepeatAtAnOccurrence",
                   O("now", "<duration>00:00:00.10</duration><repeat><count>0<gap>00:00:00.10</gap></count>"
                            "<until>after +00:00:00.25</until></repeat>"),
                   1, 1, {{50, 1}, {100, 2}, {200, 1}, {300, 3}, {500, 3}}},
        TimingCase{"ZeroLengthUnlimitedRepeatWithoutGapsFinishes",
                   O("now", "<duration>0</duration><repeat><count>0</count></repeat>"), 1, 1, {{10, 3}, {1000, 3}}},
        TimingCase{"ZeroLengthUnlimitedRepeatAtTwoThirds",
                   O("now", "<duration>0</duration><repeat><count>0<gap>0</gap></count></repeat>"), 2, 3,
                   {{10, 3}, {1000, 3}}},
        TimingCase{"AForeverGapWaitsForEver",
                   O("now", "<duration>00:00:00.10</duration><repeat><count>0<gap>forever</gap></count></repeat>"), 1,
                   1, {{50, 1}, {100, 2}, {100'000, 2}}},
        TimingCase{"TimeOfDayRunsEveryDay", O("10:00:01", "<duration>00:00:01</duration>"), 1, 1,
                   {{500, 0}, {1000, 1}, {2000, 0}, {kDayMs + 1500, 1}, {kDayMs + 2500, 0}}},
        TimingCase{"AWindowPastMidnightComesBackTheNextDay", O("23:59:59", "<end_time>00:00:01</end_time>"), 1, 1,
                   {{500, 0}, {1000, 1}, {2900, 1}, {3000, 0}, {kDayMs + 500, 0}, {kDayMs + 1500, 1}},
                   86'398'000},
        TimingCase{"ASourceStartWithAnEndOfTheDay", O("+00:00:01", "<end_time>10:00:03</end_time>"), 1, 1,
                   {{500, 0}, {1000, 1}, {2900, 1}, {3000, 3}}},
        TimingCase{"ASourceStartWithAnEndOfTheDayAtTwiceTheSpeed", O("+00:00:01", "<end_time>10:00:03</end_time>"),
                   2, 1, {{400, 0}, {500, 1}, {2900, 1}, {3000, 3}}},
        TimingCase{"NoStartTimeOfDayRepeatedOnceEnds",
                   O("10:00:01", "<duration>00:00:01</duration><repeat><count>1</count></repeat>"), 1, 1,
                   {{1500, 1}, {2500, 3}, {kDayMs + 1500, 3}}}),
    [](const auto& info) { return std::string(info.param.name); });

// Three gaps of 0 make a cycle of three occurrences of 10 ms, which is the 30 ms period used
// below.
TEST(EventTimingFaults, ARepeatCountThatWouldWrapStaysFinished) {
    Harness h;
    Source* app = h.App("app");
    ASSERT_EQ(h.Script(app, Sorn(Experience("e", "<object><name>o</name>" +
                                                     O("now", "<duration>00:00:00.01</duration><repeat><count>5<gap>0 0 0"
                                                              "</gap></count></repeat>") +
                                                     "</object>"))),
              "");
    ObjectTrack* o = FindObject(app);
    h.RoundAt(h.Now() + 10);
    // 1,431,655,766 periods of 30 ms: 3 x that many occurrences is 2^32 + 2.
    h.Core().SetTime(app, 1'431'655'766ull * 30 + 5);
    // Cut to 32 bits, the count of occurrences would be 2, below the limit of 5, and the object
    // would seem to be running again.
    h.RoundAt(h.Now() + 10);
    EXPECT_EQ(o->phase, 3u);
}

TEST(EventTimingFaults, ANewCommandAtTheSameTimeIsEvaluated) {
    Harness h;
    Source* app = h.App("app");
    ASSERT_EQ(h.Script(app, Sorn(Experience("e", "<object><name>o</name>" +
                                                     O("now", "<duration>00:00:00.05</duration>") + "</object>"))),
              "");
    ObjectTrack* o = FindObject(app);
    h.RoundAt(h.Now() + 100);
    ASSERT_EQ(o->phase, 3u);
    // Withdrawn and sent again while the source stands still.
    h.Core().Freeze(app, true);
    ASSERT_EQ(h.Script(app, Sorn("<retract><experience>e</experience></retract>" +
                                 Experience("e", "<object><name>o</name>" + O("now", "<duration>forever</duration>") +
                                                     "</object>"))),
              "");
    // Sets the time the source already has, so a new phase below cannot be put down to time having
    // moved.
    h.Core().SetTime(app, h.Core().CurrentTime(app));
    h.Core().Freeze(app, false);
    // The retraction may have removed the old track, so the earlier pointer must not be used here.
    o = FindObject(app);
    ASSERT_NE(o, nullptr);
    o->SetCurrent(o->Current());  // the same command again, as a new one in force
    // Advancing to the current time must still evaluate the object, because the command is new.
    // Skipping the step as no move would leave the old phase.
    o->AdvanceTo(app->currentTime);
    EXPECT_EQ(o->phase, 1u);
}

// When-rules: a window of the day holds on every day; a state that both the
// object and a rule name stays when the rule lets go.
TEST(EventTimingFaults, ADailyWindowHoldsOnEveryDay) {
    Harness h(64'799'000);  // 17:59:59
    Source* app = h.App("app");
    ASSERT_EQ(h.Script(app, Sorn(Experience("e", "<object><name>o</name>" +
                                                     O("now", "<duration>forever</duration><when>after 18:00:00 "
                                                              "<state>evening</state></when>") +
                                                     "</object>"))),
              "");
    ObjectTrack* o = FindObject(app);
    // The run begins at 17:59:59, so 1500 is half a second past 18:00 and the rule adds "evening"
    // to "on", making two states. Six hours and one second after the start is midnight, where the
    // window closes. The last two samples repeat the first two a day later.
    struct {
        std::uint64_t at;
        std::size_t states;
    } samples[] = {{500, 1}, {1500, 2}, {6 * 3'600'000 + 1000, 1}, {kDayMs + 500, 1}, {kDayMs + 1500, 2}};
    for (const auto& s : samples) {
        h.RoundAt(h.Start() + s.at);
        EXPECT_EQ(o->states.size(), s.states) << "at " << s.at;
    }
}

TEST(EventTimingFaults, DroppingARuleKeepsAStateTheObjectNamesItself) {
    Harness h;
    Source* app = h.App("app");
    // The rule names state "on" and location "s", and the object names both itself. Its other
    // location, "n", comes from O, hence the two locations expected throughout.
    ASSERT_EQ(h.Script(app, Sorn(Experience("e", "<object><name>o</name>" +
                                                     O("now", "<duration>forever</duration><when>before +00:00:00.10 "
                                                              "<state>on</state><location>s</location></when>") +
                                                     "<location>s</location></object>"))),
              "");
    ObjectTrack* o = FindObject(app);
    h.RoundAt(h.Now() + 50);
    EXPECT_EQ(o->states.size(), 1u);
    EXPECT_EQ(o->locations.size(), 2u);
    // Now 150 ms in, past the rule's limit of 100. The empty activeRules shows that the rule has
    // really gone, so the unchanged counts are not just those of a rule still in force.
    h.RoundAt(h.Now() + 100);
    EXPECT_EQ(o->states.size(), 1u);
    EXPECT_EQ(o->locations.size(), 2u);
    EXPECT_TRUE(o->activeRules.empty());
}

TEST(EventTimingFaults, AnActionEventWithoutEndStaysOn) {
    Harness h;
    Source* app = h.App("app");
    ASSERT_EQ(h.Script(app, Sorn(Experience("e", "<object><name>o</name>" +
                                                     O("now", "<duration>00:00:00.05</duration><at_end><event>"
                                                              "<name>x</name><duration>forever</duration></event>"
                                                              "</at_end>") +
                                                     "</object>"))),
              "");
    h.RoundAt(h.Now() + 100);
    EventState* x = h.Core().State().FindSpace(1)->FindEventState(NameHandle("x"));
    ASSERT_NE(x, nullptr);
    // 10,000 seconds, nearly three hours, after the object's 50 ms have ended.
    h.RoundAt(h.Now() + 10'000'000);
    EXPECT_TRUE(x->IsOn());
}

// An action that raises an event over and over keeps one end time for it:
// whether the event is on depends only on the latest.
TEST(EventTimingFaults, AnEventRaisedAtEveryGapDoesNotGrowThePool) {
    Harness h;
    Source* app = h.App("app");
    ASSERT_EQ(h.Script(app, Sorn(Experience("e", "<object><name>o</name>" +
                                                     O("now", "<duration>00:00:00.01</duration><repeat><count>0<gap>"
                                                              "00:00:00.01</gap><at_gap><event><name>x</name><duration>"
                                                              "forever</duration></event></at_gap>"
                                                              "</count></repeat>") +
                                                     "</object>"))),
              "");
    auto used = [] {
        MemFigures f = GetMemServer()->GetFigures();
        return f.total - f.free;
    };
    // A cycle is 10 ms of running and a 10 ms gap, so these rounds cover 50 cycles and let the
    // pool settle before it is measured.
    for (int i = 0; i < 100; ++i) h.RoundAt(h.Now() + 10);
    EventState* x = h.Core().State().FindSpace(1)->FindEventState(NameHandle("x"));
    ASSERT_NE(x, nullptr);
    EXPECT_TRUE(x->IsOn());
    const std::uint64_t before = used();
    // 2000 rounds are 1000 whole cycles, so both measurements fall at the same point of a cycle.
    // The figures must match exactly: even one block kept per raise would show.
    for (int i = 0; i < 2000; ++i) h.RoundAt(h.Now() + 10);
    EXPECT_EQ(used(), before);
    EXPECT_TRUE(x->IsOn());
}

// Every stepping loop ends, at any speed, forwards and with time set back,
// with events (future scripts, event references, retractions) at odd times.
struct Speed {
    // Signed, so that time can run backwards. SetSpeed takes it as 16 unsigned bits, and -1 goes
    // in as 65535.
    std::int16_t num;
    std::uint16_t den;
};

class SteppingEnds : public ::testing::TestWithParam<Speed> {};

// Getting to the end is most of the test: a stepping loop that did not finish would hang it here.
TEST_P(SteppingEnds, ThroughEventsForwardsAndBack) {
    Harness h;
    Source* app = h.App("app");
    Source* other = h.App("other");
    ASSERT_TRUE(h.Core().SetSpeed(app, static_cast<std::uint16_t>(GetParam().num), GetParam().den));
    const std::string events = "<event>a +00:00:00.07</event><event>b +00:00:00.13</event>";
    // None of these offsets is a multiple of the 7 ms round step, nor is the 33 of the retraction,
    // which comes after e25 and before e37.
    for (int at : {15, 25, 37, 41, 59})
        ASSERT_EQ(h.Script(app, Sorn(Experience("e" + std::to_string(at), "<object><name>o</name>" +
                                                                              O("now", "<duration>00:00:00.03</duration>") +
                                                                              "</object>" + events)),
                           static_cast<std::uint64_t>(at)),
                  "");
    ASSERT_EQ(h.Script(app, Sorn("<retract><experience>e25</experience></retract>"), 33), "");
    // Holds the same two events from a second source, so their states are shared between sources
    // with different speeds.
    ASSERT_EQ(h.Script(other, Sorn(Experience("x", events)), 3), "");
    for (int i = 0; i < 30; ++i) h.RoundAt(h.Now() + 7);
    // Goes back to before the first script at 15, later ahead past the last one at 59, and then to
    // 0. The jumps cross the events in both directions.
    h.Core().SetTime(app, 5);
    for (int i = 0; i < 30; ++i) h.RoundAt(h.Now() + 7);
    h.Core().SetTime(app, 200);
    h.RoundAt(h.Now() + 1);
    h.Core().SetTime(app, 0);
    h.RoundAt(h.Now() + 1);
    // Back at 0, before every script: the event references are out of force.
    EventState* a = h.Core().State().FindSpace(1)->FindEventState(NameHandle("a"));
    ASSERT_NE(a, nullptr);
    // The other source adds no holder either: its time was not set back, and 60 rounds of 7 ms
    // have taken it well past the 70 ms of its reference to "a".
    EXPECT_EQ(a->Holders(), 0u);
    EXPECT_TRUE(app->activeObjects.empty());
}

INSTANTIATE_TEST_SUITE_P(Speeds, SteppingEnds,
                         ::testing::Values(Speed{1, 1}, Speed{2, 1}, Speed{2, 3}, Speed{1, 3}, Speed{-1, 2}),
                         [](const auto& info) {
                             // Test names may not contain a minus sign, so -1 over 2 becomes
                             // "0BackwardsOver2".
                             return std::to_string(info.param.num < 0 ? 0 : info.param.num) +
                                    (info.param.num < 0 ? "Backwards" : "") + "Over" + std::to_string(info.param.den);
                         });

}  // namespace
}  // namespace Sorn_Engine_ns
