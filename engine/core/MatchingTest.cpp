// Matching objects to capabilities, the media state registry and what a
// device is sent.
#include "engine/core/internal/EngineState.h"
#include "engine/core/internal/Source.h"
#include "engine/core/testing/CommandDecoder.h"
#include "engine/core/testing/Harness.h"
#include "engine/core/testing/Scripts.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

namespace Sorn_Engine_ns {
namespace {

using namespace scripts;
using ::testing::HasSubstr;
using Lines = std::vector<std::string>;

// One lamp at "n" for the type "light" with the effect "strobe", and a media with assets for "red"
// and "blue" and an effect, but no asset, for "fast". The tests then mostly install objects and
// look at what the lamp is sent.
struct Matching : ::testing::Test {
    Harness h;
    void SetUp() override {
        h.App("app");
        h.Device("lamp");
        ASSERT_EQ(h.Script("lamp", Sorn(scripts::Device("lamp", "c:light:n:strobe"))), "");
        ASSERT_EQ(h.Play(10).size(), 1u);
        ASSERT_EQ(h.Script("app", Sorn(Media("looks", Asset("red", "red", "light", "<value>R</value>") +
                                                          Asset("blue", "blue", "light", "<value>B</value>") +
                                                          Effect("flash", "fast", "light", "strobe",
                                                                 "<parameter>4 Hz</parameter>")))),
                  "");
    }
    // Plays on to the given time, counted from the start of the harness, and returns the last line
    // or an empty string if nothing was sent. The fixture has already played to 10, so tests pass
    // rising times from there.
    std::string Last(std::uint64_t until) {
        Lines l = h.Play(until);
        return l.empty() ? "" : l.back();
    }
};

// Both objects have an asset for their state, so the adjustments in Match are equal and the 2 for
// the second location key decides. Once red is served it leads by 0x10000, a lead that the
// importance of "better" still outweighs.
TEST_F(Matching, OfTwoObjectsTheSmallerWordWinsUntilTheOtherIsServed) {
    // "near" has one location key less than "far": a word smaller by 2.
    ASSERT_EQ(h.Script("app", Sorn(Experience("e", Object("far", "blue", "n s") + Object("near", "red", "n")))), "");
    EXPECT_THAT(Last(20), HasSubstr("values=[\"R\"]"));
    // Served, the incumbent keeps the capability against a better newcomer.
    ASSERT_EQ(h.Script("app", Sorn(Experience("e2", Object("better", "blue", "n", "<duration>forever</duration>"
                                                                                  "<importance>max</importance>")))),
              "");
    EXPECT_THAT(Last(30), HasSubstr("values=[\"B\"]"));  // but not against a whole level better
}

// Match knows the object served last by its serial. Were it known by address, "first" could
// inherit the lead of 0x10000, far more than the 2 by which its second location key puts it
// behind.
TEST_F(Matching, AGoneObjectGivesNoAdvantageToANewOneInItsPlace) {
    ASSERT_EQ(h.Script("app", Sorn(Experience("old", Object("o", "red", "n")))), "");
    EXPECT_THAT(Last(20), HasSubstr("object=1"));
    ASSERT_EQ(h.Script("app", Sorn("<retract><experience>old</experience></retract>")), "");
    EXPECT_THAT(Last(30), HasSubstr("off"));
    // The first new object may take the gone one's memory; it still loses to
    // the second, whose word is smaller.
    ASSERT_EQ(h.Script("app", Sorn(Experience("new", Object("first", "red", "n s") + Object("second", "blue", "n")))),
              "");
    EXPECT_THAT(Last(40), HasSubstr("values=[\"B\"]"));
}

// The asset comes from "red" and the effect from "fast", so the two states of one object are
// rendered together. "fast" has no asset, which costs the object a little rank but does not shut
// it out.
TEST_F(Matching, AStateWithAnEffectOnlyAddsItsEffectRecord) {
    ASSERT_EQ(h.Script("app", Sorn(Experience("e", "<object><name>o</name><state>red</state><state>fast</state>"
                                                   "<location>n</location><start_time>now</start_time>"
                                                   "<duration>forever</duration></object>"))),
              "");
    h.RoundAt(h.Now() + 10);
    // Takes the raw messages instead of the harness's summary lines, because the order of the
    // decoded records is checked: the asset record comes before the effect.
    auto sent = h.DeviceOf("lamp").TakeSent();
    ASSERT_EQ(sent.size(), 1u);
    Lines lines = DecodeDeviceCommand(sent[0]);
    ASSERT_EQ(lines.size(), 5u);
    EXPECT_THAT(lines[3], HasSubstr("asset object=1"));
    EXPECT_EQ(lines[4], "effect id=1 name=\"strobe\" params=[\"4 Hz\"]");
}

// "fast" has just an effect in the media. Match wants an asset for at least one state, so no job
// is given and the lamp is sent nothing up to 50.
TEST_F(Matching, AnObjectWithoutAnAssetForTheFirstTypeNeverMatches) {
    ASSERT_EQ(h.Script("app", Sorn(Experience("e", Object("o", "fast", "n")))), "");
    EXPECT_EQ(h.Play(50), Lines{});
}

// The object never asks for "night", so the new media offers it nothing. It still raises the bar:
// BestAsset returns an asset only if its word ranks before the top media priority, and "red" no
// longer passes. When the movie leaves, the old asset counts again.
TEST_F(Matching, AnExclusiveMediaHidesLessImportantAssets) {
    ASSERT_EQ(h.Script("app", Sorn(Experience("e", Object("o", "red", "n")))), "");
    EXPECT_THAT(Last(20), HasSubstr("values=[\"R\"]"));
    h.App("movie");
    ASSERT_EQ(h.Script("movie", Sorn(Media("dark", Asset("x", "night", "light", "<value>N</value>"),
                                           "<level>high</level><exclusive>yes</exclusive>"))),
              "");
    EXPECT_THAT(Last(30), HasSubstr("off"));
    h.Disconnect("movie");
    EXPECT_THAT(Last(40), HasSubstr("values=[\"R\"]"));
}

// Both assets for "red" have the same word, and an equal word is placed behind those already in
// the list, so R from the fixture's media stays in front. Retracting that media makes R2 the best
// one without any change to the object.
TEST_F(Matching, OfTwoEquallyImportantAssetsTheFirstOnIsBest) {
    ASSERT_EQ(h.Script("app", Sorn("<media><name>more</name><fragment><name>f</name>" +
                                   Asset("red2", "red", "light", "<value>R2</value>") + "</fragment></media>")),
              "");
    ASSERT_EQ(h.Script("app", Sorn(Experience("e", Object("o", "red", "n")))), "");
    EXPECT_THAT(Last(20), HasSubstr("values=[\"R\"]"));
    ASSERT_EQ(h.Script("app", Sorn("<retract><media>looks</media></retract>")), "");
    EXPECT_THAT(Last(30), HasSubstr("values=[\"R2\"]"));
}

// The object starts at 10, where the fixture stopped playing, and lasts 50 ms, so the lamp goes
// off at 60.
TEST_F(Matching, AnObjectThatLosesItsLastStateReleasesTheCapability) {
    ASSERT_EQ(h.Script("app", Sorn(Experience("e", Object("o", "red", "n", "<duration>00:00:00.05</duration>")))), "");
    EXPECT_THAT(Last(20), HasSubstr("on;"));
    Space* space = h.Core().State().FindSpace(1);
    EXPECT_EQ(Last(100), "t=60 lamp off; target device=\"lamp\" capability=\"c\"");
    // The lamp going off is not enough: the object must also have left the object set of each
    // location, or later matching would still meet it.
    for (auto& [key, location] : space->locations) EXPECT_TRUE(location.objects.empty());
}

// "red" stands first in the script, yet B is sent because "blue" sorts before it. The order of
// declaration has no say.
TEST_F(Matching, OfSeveralStatesWithAnAssetTheFirstByTextIsSent) {
    ASSERT_EQ(h.Script("app", Sorn(Experience("e", "<object><name>o</name><state>red</state><state>blue</state>"
                                                   "<location>n</location><start_time>now</start_time>"
                                                   "<duration>forever</duration></object>"))),
              "");
    EXPECT_THAT(Last(20), HasSubstr("values=[\"B\"]"));
}

// The object's own state has no asset, so whatever the lamp shows must come from a rule. B proves
// that the "before" rule holds at once, and silence up to 100 that neither rule changes
// afterwards.
TEST_F(Matching, AConditionAfterForeverNeverHolds) {
    ASSERT_EQ(h.Script("app", Sorn(Experience("e", "<object><name>o</name><state>fast</state><location>n</location>"
                                                   "<start_time>now</start_time><duration>forever</duration>"
                                                   "<when>after forever <state>red</state></when>"
                                                   "<when>before forever <state>blue</state></when></object>"))),
              "");
    EXPECT_THAT(Last(20), HasSubstr("values=[\"B\"]"));
    EXPECT_THAT(Last(100), ::testing::IsEmpty());
}

// The capability stands at one exact place and height, and each case changes the object's
// location. A wildcard in the place, the height or both still meets it; another real height or
// another real place does not.
TEST(Locations, ACapabilityIsFoundFromItsPlaceAndTheWildcardsButNotAnotherHeight) {
    Harness h;
    h.App("app");
    h.Device("lamp");
    ASSERT_EQ(h.Script("lamp", Sorn("<device><name>lamp</name><fragment><name>f</name><capability><name>c</name>"
                                    "<type>light</type><location>n<height>h1</height></location></capability>"
                                    "</fragment></device>")),
              "");
    ASSERT_EQ(h.Script("app", Sorn(Media("m", Asset("a", "on", "light", "<value>v</value>")))), "");
    // Takes the lamp's first messages out of the way, so that the loop sees just those its own
    // objects cause.
    h.Play(10);
    const struct {
        const char* location;
        bool found;
    } cases[] = {{"n<height>h1</height>", true},           {"n<height>any_height</height>", true},
                 {"anywhere<height>h1</height>", true},    {"everywhere<height>h1</height>", true},
                 {"n<height>every_height</height>", true}, {"everywhere<height>every_height</height>", true},
                 {"n<height>h2</height>", false},          {"s<height>h1</height>", false}};
    int n = 0;
    for (const auto& c : cases) {
        // Numbered experiences let each round retract exactly what it installed, so no earlier
        // object can light the lamp in a later case.
        std::string e = "e" + std::to_string(n++);
        ASSERT_EQ(h.Script("app", Sorn(Experience(e, "<object><name>o</name><state>on</state><location>" +
                                                         std::string(c.location) + "</location><start_time>now"
                                                         "</start_time><duration>forever</duration></object>"))),
                  "");
        // Play takes a time counted from the start, so this means 10 ms further from now.
        Lines l = h.Play(h.Now() - h.Start() + 10);
        // An object that is not found may leave no line at all, hence the check for empty before
        // the last line is read.
        EXPECT_EQ(!l.empty() && l.back().find(" on;") != std::string::npos, c.found) << c.location;
        ASSERT_EQ(h.Script("app", Sorn("<retract><experience>" + e + "</experience></retract>")), "");
        // Lets the retraction take effect and swallows the lamp's answer to it, which would
        // otherwise turn up in the next case.
        h.Play(h.Now() - h.Start() + 10);
    }
}

}  // namespace
}  // namespace Sorn_Engine_ns
