// Script installation: classes, priority words, anchored times and location
// keys of the commands that a script becomes.
#include "engine/core/ScriptInstaller.h"
#include "engine/core/internal/EngineState.h"
#include "engine/core/internal/Source.h"
#include "engine/core/testing/Harness.h"
#include "engine/core/testing/Scripts.h"
#include "engine/script/Parser.h"
#include "engine/script/Tokens.h"

#include <gtest/gtest.h>

namespace Sorn_Engine_ns {
namespace {

using namespace scripts;

// The exclusive class of a level is its plain class plus one, so exclusiveness ranks below a step
// to the next level: low is 4 or 5 and normal starts at 6. Normal and medium are two words for the
// same pair, 6 and 7.
TEST(Installer, ImportanceClassesOfTheLevelWords) {
    struct {
        std::uint32_t token;
        std::uint32_t plain, exclusive;
    } cases[] = {{WORD_BACKGROUND, 2, 3}, {WORD_LOW, 4, 5}, {WORD_NORMAL, 6, 7}, {WORD_HIGH, 8, 9},
                 {WORD_URGENT, 10, 11},   {WORD_MEDIUM, 6, 7}};
    for (const auto& c : cases) {
        EXPECT_EQ(ImportanceClass(c.token, false), c.plain) << c.token;
        EXPECT_EQ(ImportanceClass(c.token, true), c.exclusive) << c.token;
    }
}

// A harness with one connected source, whose pointer the tests use to look inside the engine
// instead of at what devices receive.
struct Installed : ::testing::Test {
    Harness h;
    Source* app = nullptr;
    void SetUp() override { app = h.App("app"); }
    // Looks in the first fragment of experience "e", so a script must have installed that
    // experience with at least one fragment before the call. A name that is not there gives null
    // rather than a new entry.
    AddObjectCommand* Object(const char* name = "o") {
        auto& f = app->FindExperience(NameHandle("e"))->fragments.begin()->second;
        auto it = f.objects.find(NameHandle(name));
        return it == f.objects.end() ? nullptr : it->second.Command();
    }
};

// The low part of the word grows with what the object asks for: two states add 8, the single
// location key 2 and its open height 4, which makes 14.
TEST_F(Installed, AnObjectsPriorityWordCountsItsImportanceStatesAndLocations) {
    ASSERT_EQ(h.Script(app, Sorn(Experience("e", "<object><name>o</name><state>a</state><state>b</state>"
                                                 "<location>n</location><start_time>now</start_time>"
                                                 "<duration>forever</duration><importance>max</importance></object>"))),
              "");
    // 0 + 2 x 4 + 2 (a key) + 4 (any height), with the class of a normal experience.
    EXPECT_EQ(Object()->priority, 0x40000000u | 14u);
    EXPECT_EQ(Object()->locations.size(), 1u);
    // The script gave no height, so the key must have been completed with the wildcard height.
    EXPECT_EQ(Object()->locations[0].height, NameHandle("any_height"));
}

// Here the class sits in the word itself: 6, the plain normal class, shifted to bit 24 and joined
// with 0x40000000 gives 0x46000000. The small parts 2, 4 and 8 add 14, so the whole word is
// 0x4600000E.
TEST_F(Installed, ACapabilitysPriorityWordCarriesItsQualityAndLocations) {
    ASSERT_EQ(h.Script(app, Sorn("<device><name>d</name><fragment><name>f</name><capability><name>c</name>"
                                 "<type>light</type><quality>min</quality><location>everywhere<height>any_height"
                                 "</height></location></capability></fragment></device>")),
              "");
    auto& caps = app->FindDevice(NameHandle("d"))->fragments.begin()->second.capabilities;
    ASSERT_EQ(caps.size(), 1u);
    EXPECT_EQ(caps.begin()->second.Command()->priority, (0x40000000u | (6u << 24)) + 2 + 4 + 8);
}

// A start with a plus sign counts from the script time: 60000 + 5000 = 65000, and a duration of 10
// s ends it at 75000. A clock time is kept as milliseconds of the day instead, 10 x 3'600'000 =
// 36'000'000 for ten o'clock. The pair that does not apply stays kNever, as does an end that is
// forever. An end earlier in the day than its start belongs to the next day, so 01:00 after 23:00
// becomes 3'600'000 + 86'400'000 = 90'000'000.
TEST_F(Installed, RelativeTimesAreAnchoredAtTheScriptTime) {
    const struct {
        const char* timing;
        std::uint64_t absoluteStart, absoluteEnd, dayStart, dayEnd;
    } cases[] = {
        {"<start_time>+00:00:05</start_time><duration>forever</duration>", 65000, kNever, kNever, kNever},
        {"<start_time>+00:00:05</start_time><duration>00:00:10</duration>", 65000, 75000, kNever, kNever},
        {"<start_time>10:00:00</start_time><duration>00:00:10</duration>", kNever, kNever, 36'000'000, 36'010'000},
        {"<start_time>23:00:00</start_time><end_time>01:00:00</end_time>", kNever, kNever, 82'800'000,
         3'600'000 + 86'400'000},
    };
    // The source at 60 s, so each object is in force as soon as it is installed.
    h.Core().SetTime(app, 59999);
    h.RoundAt(h.Now() + 1);
    int n = 0;
    for (const auto& c : cases) {
        // A name of its own for each case keeps the objects apart, since they all go into the same
        // experience and the lookup is by name.
        std::string name = "o" + std::to_string(n++);
        ASSERT_EQ(h.Script(app,
                           Sorn(Experience("e", "<object><name>" + name + "</name><state>a</state><location>n"
                                                "</location>" + c.timing + "</object>")),
                           60000, true),
                  "");
        AddObjectCommand* o = Object(name.c_str());
        ASSERT_NE(o, nullptr) << c.timing;
        EXPECT_EQ(o->absoluteStart, c.absoluteStart) << c.timing;
        EXPECT_EQ(o->absoluteEnd, c.absoluteEnd) << c.timing;
        EXPECT_EQ(o->dayStart, c.dayStart) << c.timing;
        EXPECT_EQ(o->dayEnd, c.dayEnd) << c.timing;
        // The issue time is the script time passed in above, not the moment of parsing.
        EXPECT_EQ(o->issueTime, 60000u);
    }
}

// One retract element that names two fragments is split into one pending retraction for each. The
// media comes from two declarations with the same name, which are merged into one track with
// fragments f and g.
TEST_F(Installed, RetractingTwoFragmentsMakesTwoRetractions) {
    ASSERT_EQ(h.Script(app, Sorn(Media("m", Asset("a", "on", "light", "<value>v</value>")) +
                                 "<media><name>m</name><fragment><name>g</name>" +
                                 Asset("b", "on", "light", "<value>v</value>") + "</fragment></media>")),
              "");
    ASSERT_EQ(app->FindMedia(NameHandle("m"))->fragments.size(), 2u);
    ASSERT_EQ(h.Script(app, Sorn("<retract><media>m<fragment>f</fragment><fragment>g</fragment></media></retract>"),
                       10),
              "");
    // The script is stamped 10 ms ahead, so both retractions are still waiting here. They are
    // carried out by the round below, and with its last fragment gone the media itself disappears.
    EXPECT_EQ(app->pendingRetracts.size(), 2u);
    h.RoundAt(h.Now() + 20);
    EXPECT_EQ(app->FindMedia(NameHandle("m")), nullptr);
}

// The asset without a value is left out while its neighbour in the same fragment is still
// installed, so one incomplete asset does not reject the script.
TEST_F(Installed, AnAssetWithoutAValueInstallsNothing) {
    ASSERT_EQ(h.Script(app, Sorn("<media><name>m</name><fragment><name>f</name><asset><name>a</name><state>on</state>"
                                 "<type>light</type></asset><asset><name>b</name><state>on</state><type>light</type>"
                                 "<value>v</value></asset></fragment></media>")),
              "");
    auto& assets = app->FindMedia(NameHandle("m"))->fragments.begin()->second.assets;
    ASSERT_EQ(assets.size(), 1u);
    EXPECT_EQ(assets.begin()->first, NameHandle("b"));
}

// The script is parsed while its source is connected and installed after the source has left. This
// drives the parser by hand because the order matters: the command must be taken before the
// disconnect.
TEST_F(Installed, AScriptOfASourceThatHasGoneInstallsNothing) {
    ScriptParser* parser = ScriptParser::Create(2);
    std::uint16_t space = 1;
    ScriptTime time(0);
    Source* gone = app;
    ASSERT_TRUE(parser->Begin(&space, &time, &gone));
    std::string text = Sorn(Experience("e", "<event>x 00:01</event>"));
    parser->Parse(text.data(), static_cast<std::uint32_t>(text.size()));
    ScriptInstallCommand* command = parser->TakeInstallCommand();
    ASSERT_NE(command, nullptr);
    h.Disconnect("app");
    h.Core().Install(*command);
    // Installing must leave no experience in the command, although the text declared one.
    EXPECT_TRUE(command->Experiences().empty());
    // The command was taken out of the parser, so the test gives up its own reference to it as
    // well as the one to the parser.
    command->Release();
    parser->Release();
}

}  // namespace
}  // namespace Sorn_Engine_ns
