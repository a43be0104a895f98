// The effect library's script texts against golden texts written by hand,
// the location sets and the fixed-width numbers.
#include "plugin/FakeEngine.h"
#include "plugin/TestGolden.h"
#include "plugin/internal/KdmLibrary.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <limits>
#include <string>
#include <vector>

namespace Sorn_Plugin {
namespace {

using test::ExpectParsedWhole;
using test::InMedia;

// These names also form the keys of the golden files, so the order and spelling here decide which
// golden text each device is compared with.
const char* kLights[] = {"N", "NE", "E", "SE", "S", "SW", "W", "NW", "C"};
const char* kFans[] = {"N", "NE", "E", "SE", "S", "SW", "W", "NW"};
const char* kRumblers[] = {"Everywhere"};

kdm_Config QuaysideConfig() {
    return kdm_Config{9, 8, 1, kLights, kFans, kRumblers, "Quayside_Tour", nullptr};
}

// ---- location sets

TEST(KdmLocationSet, WordsBecomeLocationsInIndexOrder) {
    // Each location owns three bits of the mask, at three times its index: N is 07, NE is 070, E
    // is 0700, C sits at bit 24 and Everywhere at bit 27. The texts follow the index order and not
    // the order of the words, so NE N reads as N NE. A byte that is not a letter, such as a tab or
    // 0x80, separates words.
    struct Case {
        const char* text;
        std::uint32_t mask;
        const char* underscore;
        const char* space;
    } cases[] = {
        {"N", 07u, "N", "N"},
        {"N NE", 077u, "N_NE", "N NE"},
        {"NE N", 077u, "N_NE", "N NE"},
        {"N\tE", 0707u, "N_E", "N E"},
        {"N Everywhere", (7u << 27) | 7u, "Everywhere", "Everywhere"},
        {"Everywhere", 7u << 27, "Everywhere", "Everywhere"},
        {"n", 3u << 30, "", ""},              // lower case is no location; index 10 keeps two bits
        {"N north", (3u << 30) | 7u, "N", "N"},
        {"  C\x80NW ", (7u << 24) | (7u << 21), "NW_C", "NW C"},
        {"", 0u, "", ""},
    };
    for (const Case& c : cases) {
        kdm_LocationSet set(c.text);
        // Mask and text are checked separately because they can differ: Everywhere replaces the
        // other names in the texts while their bits stay, and an unknown word sets bits without
        // adding text.
        EXPECT_EQ(set.Mask(), c.mask) << c.text;
        EXPECT_STREQ(set.UnderscoreText(), c.underscore) << c.text;
        EXPECT_STREQ(set.SpaceText(), c.space) << c.text;
    }
}

TEST(KdmLocationSet, CopyingTheTextNeedsRoomForItsZero) {
    kdm_LocationSet set("N NE");
    char buffer[8] = {};
    std::uint32_t length = 0;
    // N_NE has four characters, so a buffer of 4 is refused with 1 and a buffer of 5 is filled.
    // The length reported includes the zero.
    EXPECT_EQ(set.CopyUnderscoreText(4, buffer, &length), 1);
    EXPECT_EQ(set.CopyUnderscoreText(5, buffer, &length), 0);
    EXPECT_STREQ(buffer, "N_NE");
    EXPECT_EQ(length, 5u);
}

// ---- numbers

std::string Three(float v) {
    // One byte more than the field, zeroed beforehand, so the result reads as a string of exactly
    // the digits written. The two helpers below do the same for fields of 12 and 5 characters.
    char at[4] = {};
    WriteThreeDigits(at, v);
    return at;
}
std::string Fade(float v) {
    char at[13] = {};
    WriteFadeTime(at, v);
    return at;
}
std::string Period(float v) {
    char at[6] = {};
    WritePeriod(at, v);
    return at;
}

TEST(KdmNumbers, FieldsAreFormedInFloatAndClampedToTheirWidth) {
    const float nan = std::numeric_limits<float>::quiet_NaN();
    // Digits are cut off, not rounded: 0.999 gives 099. The case 0.29 depends on float arithmetic:
    // 0.29f times 100 rounds to 29 in float, but in double it stays just under 29 and would give
    // 028.
    struct {
        float v;
        const char* three;
    } threes[] = {{0.0f, "000"}, {0.29f, "029"}, {0.5f, "050"}, {1.0f, "100"},
                  {10.0f, "100"}, {-0.5f, "000"}, {nan, "000"}, {0.999f, "099"}};
    for (auto c : threes) {
        EXPECT_EQ(Three(c.v), c.three) << c.v;
    }

    // 3723.5 seconds are 1 hour, 2 minutes and 3.5 seconds. 360000 seconds are 100 hours, one more
    // than two digits can hold, so the field stays at its largest value; negative and NaN times
    // become zero.
    struct {
        float v;
        const char* fade;
    } fades[] = {{0.0f, "+00:00:00.00"},  {3723.5f, "+01:02:03.50"}, {59.25f, "+00:00:59.25"},
                 {-3.0f, "+00:00:00.00"}, {nan, "+00:00:00.00"},     {360000.0f, "+99:59:59.99"},
                 {1e30f, "+99:59:59.99"}};
    for (auto c : fades) {
        EXPECT_EQ(Fade(c.v), c.fade) << c.v;
    }

    // Cut to hundredths as well: 2.456 gives 02.45, and the third value is 1 / 2.1, about 0.476,
    // which gives 00.47.
    struct {
        float v;
        const char* period;
    } periods[] = {{2.456f, "02.45"}, {0.1f, "00.10"}, {1.0f / (10.0f * 0.2f + 0.1f), "00.47"},
                   {10.0f, "10.00"},  {1.0f, "01.00"}};
    for (auto c : periods) {
        EXPECT_EQ(Period(c.v), c.period) << c.v;
    }
}

// ---- golden texts

class KdmTexts : public ::testing::Test {
protected:
    // The record is not cleared after creation, since one test checks the scripts that
    // construction sends. Tests about later scripts have to call Sent first.
    void SetUp() override {
        config_ = QuaysideConfig();
        ASSERT_EQ(kdm_Create(&kdm_, &config_, nullptr), KDM_OK);
        manager_ = kdm_Manager::From(kdm_);
    }
    void TearDown() override {
        // The pointer is null when a test has released the manager itself to look at the final
        // scripts.
        if (kdm_) kdm_->Release(kdm_);
    }
    // Returns the object behind the table, because the texts are compared through methods that the
    // public table is not used for here.
    kdm_Light* Light(const char* at) {
        Ikdm_Light* t = nullptr;
        EXPECT_EQ(kdm_->GetLight(kdm_, at, &t), KDM_OK);
        return kdm_Light::From(t);
    }
    kdm_Fan* Fan(const char* at) {
        Ikdm_Fan* t = nullptr;
        EXPECT_EQ(kdm_->GetFan(kdm_, at, &t), KDM_OK);
        return kdm_Fan::From(t);
    }
    Ikdm_Rumbler* Rumbler() {
        Ikdm_Rumbler* t = nullptr;
        EXPECT_EQ(kdm_->GetRumbler(kdm_, "Everywhere", &t), KDM_OK);
        return t;
    }
    // The scripts sent since the last call.
    std::vector<std::string> Sent() {
        // The texts are taken out before the record is cleared, so engine_.scripts is empty after
        // this call.
        auto texts = engine_.ScriptTexts();
        engine_.Clear();
        return texts;
    }
    // Sets every device to the values of the all-changed golden flush.
    void ChangeEverything() {
        // The values are tied to the golden flush: 0.29, 0.5 and 1.0 become 029, 050 and 100, the
        // fade time becomes +01:02:03.50 and the period 02.45. Changing one here means changing
        // the golden text too.
        for (const char* at : kLights) {
            Ikdm_Light* t = Light(at)->Table();
            t->SetColor(t, 0.29f, 0.5f, 1.0f);
            t->SetFadeTime(t, 3723.5f);
        }
        for (const char* at : kFans) {
            Ikdm_Fan* t = Fan(at)->Table();
            t->SetIntensity(t, 0.8f);
        }
        Ikdm_Rumbler* r = Rumbler();
        r->SetEffect(r, "Sorn_hit");
        r->SetIntensity(r, 0.5f);
        r->SetPeriod(r, 2.456f);
    }

    FakeEngine engine_;
    kdm_Config config_{};
    Ikdm* kdm_ = nullptr;
    kdm_Manager* manager_ = nullptr;
    // Looking up a missing key with brackets yields an empty text and adds the key, so a
    // misspelled key shows as a mismatch and not as a lookup error.
    std::map<std::string, std::string> golden_ = test::LoadGolden("quayside_tour.texts");
    std::map<std::string, std::string> flushes_ = test::LoadGolden("quayside_tour.flushes");
};

TEST_F(KdmTexts, EveryDeviceBuildsTheGoldenTextsOfItsLocation) {
    // 119 is 9 lights with 7 texts, 8 fans with 4, the rumbler with 4 and 10 locations with 2: 63
    // + 32 + 4 + 20. It is checked before the lookups below because these could add keys.
    ASSERT_EQ(golden_.size(), 119u);
    for (const char* at : kLights) {
        const std::string k = std::string("light.") + at;
        kdm_Light* l = Light(at);
        EXPECT_EQ(l->ColourName().Data(), golden_[k + ".col.name"]);
        EXPECT_EQ(l->ColourFragment().text.Data(), golden_[k + ".col.fragment"]);
        EXPECT_EQ(l->ColourRetract().Data(), golden_[k + ".col.retract"]);
        EXPECT_EQ(l->FadeName().Data(), golden_[k + ".fd.name"]);
        EXPECT_EQ(l->FadeFragment().text.Data(), golden_[k + ".fd.fragment"]);
        EXPECT_EQ(l->FadeRetract().Data(), golden_[k + ".fd.retract"]);
        EXPECT_EQ(l->StateNames().Data(), golden_[k + ".states"]);
    }
    for (const char* at : kFans) {
        const std::string k = std::string("fan.") + at;
        kdm_Fan* f = Fan(at);
        EXPECT_EQ(f->Name().Data(), golden_[k + ".name"]);
        EXPECT_EQ(f->Fragment().text.Data(), golden_[k + ".fragment"]);
        EXPECT_EQ(f->Retract().Data(), golden_[k + ".retract"]);
        EXPECT_EQ(f->StateNames().Data(), golden_[k + ".states"]);
    }
    kdm_Rumbler* r = kdm_Rumbler::From(Rumbler());
    EXPECT_EQ(r->Name().Data(), golden_["rumbler.Everywhere.name"]);
    EXPECT_EQ(r->Fragment().Data(), golden_["rumbler.Everywhere.fragment"]);
    EXPECT_EQ(r->Retract().Data(), golden_["rumbler.Everywhere.retract"]);
    EXPECT_EQ(r->StateNames().Data(), golden_["rumbler.Everywhere.states"]);
}

TEST_F(KdmTexts, ConstructionSendsTheTenLocationObjectsAndTheEndRetractsInOrder) {
    // The nine light locations in configured order, then the rumbler's Everywhere. The fans add
    // none, since each of their names is already among the lights.
    const char* places[] = {"N", "NE", "E", "SE", "S", "SW", "W", "NW", "C", "Everywhere"};
    std::vector<std::string> expected;
    for (const char* p : places) expected.push_back(golden_[std::string("location.") + p + ".script"]);
    EXPECT_EQ(Sent(), expected);
    ASSERT_EQ(manager_->LocationCount(), 10u);
    for (const auto& s : engine_.scripts) EXPECT_FALSE(s.absolute);

    // The end: location retracts, then each device's in device order (fade
    // before colour), then the engine client, the list and the core.
    kdm_->Release(kdm_);
    // Keeps TearDown from releasing the manager a second time.
    kdm_ = nullptr;
    expected.clear();
    for (const char* p : places) expected.push_back(golden_[std::string("location.") + p + ".retract"]);
    for (const char* at : kLights) {
        expected.push_back(golden_[std::string("light.") + at + ".fd.retract"]);
        expected.push_back(golden_[std::string("light.") + at + ".col.retract"]);
    }
    for (const char* at : kFans) expected.push_back(golden_[std::string("fan.") + at + ".retract"]);
    expected.push_back(golden_["rumbler.Everywhere.retract"]);
    // The whole list is compared, so a script that is extra, lacking or out of place fails the
    // test.
    EXPECT_EQ(engine_.ScriptTexts(), expected);
    // Read from the calls rather than the scripts because releases send no text. Client, list and
    // core go in the reverse of the order in which they were obtained.
    const std::vector<std::string> tail(engine_.calls.end() - 3, engine_.calls.end());
    EXPECT_EQ(tail, (std::vector<std::string>{"release client 1", "release list", "release core"}));
    EXPECT_EQ(engine_.liveObjects, 0);
}

TEST_F(KdmTexts, FlushesSendTheGoldenScripts) {
    // Drops the location scripts of the construction so that the next call returns just the flush.
    Sent();
    // Right after construction: every fragment, no retract part.
    ASSERT_EQ(kdm_->Flush(kdm_), KDM_OK);
    EXPECT_EQ(Sent(), std::vector<std::string>{flushes_["flush.first"]});
    // The fixed size guards the golden text itself: an empty or changed entry is noticed even if
    // the library's output changed in the same way.
    EXPECT_EQ(flushes_["flush.first"].size(), 5913u);

    // No change: nothing is sent.
    ASSERT_EQ(kdm_->Update(kdm_, 300), KDM_OK);
    // The updates in this test are 300 ms apart, long enough for the devices to be due. An empty
    // result here therefore means that no value changed.
    ASSERT_EQ(kdm_->Flush(kdm_), KDM_OK);
    EXPECT_TRUE(Sent().empty());

    // Everything changed: every fragment retracted and sent again.
    ChangeEverything();
    ASSERT_EQ(kdm_->Update(kdm_, 600), KDM_OK);
    ASSERT_EQ(kdm_->Flush(kdm_), KDM_OK);
    EXPECT_EQ(Sent(), std::vector<std::string>{flushes_["flush.all_changed"]});
    EXPECT_EQ(flushes_["flush.all_changed"].size(), 6825u);

    // A rumbler whose effect is replaced: retracted and sent in one flush.
    Ikdm_Rumbler* r = Rumbler();
    // Only the effect differs from the previous flush, so lights and fans must be absent from this
    // one although they were sampled too.
    r->SetEffect(r, "Sorn_crash");
    ASSERT_EQ(kdm_->Update(kdm_, 900), KDM_OK);
    ASSERT_EQ(kdm_->Flush(kdm_), KDM_OK);
    EXPECT_EQ(Sent(), std::vector<std::string>{flushes_["flush.rumbler_replaced"]});

    // Set to no effect: only retracted.
    r->SetEffect(r, nullptr);
    // With no effect there is nothing to put in place of the old fragment, so the flush consists
    // of the retract alone.
    ASSERT_EQ(kdm_->Update(kdm_, 1200), KDM_OK);
    ASSERT_EQ(kdm_->Flush(kdm_), KDM_OK);
    EXPECT_EQ(Sent(), std::vector<std::string>{flushes_["flush.rumbler_none"]});
    for (const auto& s : engine_.scripts) EXPECT_EQ(s.timeoutMs, 5000u);
}

// ---- the golden texts in the engine's parser

TEST(KdmGoldenParse, EveryGoldenTextPassesTheParserWithNothingDropped) {
    // Does not use the library's manager at all: it checks that the handwritten texts are valid
    // for the engine, which the comparisons in the other tests take for granted.
    const auto pieces = test::LoadGolden("quayside_tour.texts");
    const auto flushes = test::LoadGolden("quayside_tour.flushes");
    const auto dumps = test::LoadDumps("quayside_tour.dumps");
    ASSERT_EQ(dumps.size(), 7u);
    std::size_t scripts = 0;
    for (const auto& [key, text] : pieces) {
        // The ending is 9 characters long. The size is tested first because key.size() - 9 would
        // wrap round for a shorter key.
        const bool fragment = key.size() > 9 && key.compare(key.size() - 9, 9, ".fragment") == 0;
        const bool script = text.rfind("<sorn>", 0) == 0;
        if (!fragment && !script) continue;  // names and state lists are pieces of scripts
        // A fragment is not a script by itself, so it is put into a media element before parsing;
        // texts that already start with the root tag are parsed as they are.
        const std::string whole = fragment ? InMedia(text) : text;
        ExpectParsedWhole(whole, key);
        ++scripts;
        auto dump = dumps.find(key);
        // Dumps exist for a few keys only. Those scripts are compared in their parsed form as
        // well; the others are just parsed.
        if (dump != dumps.end()) {
            EXPECT_EQ(Sorn_Engine_ns::DumpScript(whole), dump->second) << key;
        }
    }
    // Each light gives two fragments and two retracts, each fan one of both, the rumbler one of
    // both, and the ten locations a script and a retract: 36 + 16 + 2 + 20 = 74. A text skipped by
    // mistake in the loop would lower the count.
    EXPECT_EQ(scripts, 9u * 4 + 8u * 2 + 2u + 20u);
    for (const auto& [key, text] : flushes) ExpectParsedWhole(text, key);
}

}  // namespace
}  // namespace Sorn_Plugin

namespace Sorn_Plugin {
namespace {

// Configured names that are sets of locations: the texts use the set's
// underscore text, except the rumbler's asset, which takes the name as
// configured; a location is collected once per space text, and its state
// list holds only the devices configured with exactly that name.
TEST(KdmTextsOfSets, TheRumblerAssetTakesTheConfiguredNameAndLocationsCollectBySet) {
    FakeEngine engine;
    // Three names for two places: the fan's N NE and the rumbler's NE N name the same set in a
    // different word order, which separates what follows the set from what follows the configured
    // name.
    const char* lights[] = {"N"};
    const char* fans[] = {"N NE"};
    const char* rumblers[] = {"NE N"};
    kdm_Config config{1, 1, 1, lights, fans, rumblers, "Quayside_Tour", nullptr};
    Ikdm* kdm = nullptr;
    ASSERT_EQ(kdm_Create(&kdm, &config, nullptr), KDM_OK);
    Ikdm_Rumbler* r = nullptr;
    ASSERT_EQ(kdm->GetRumbler(kdm, "NE N", &r), KDM_OK);
    // Fragment and state carry N_NE, while the asset carries NE N. The value part shows a new
    // rumbler: no effect name, intensity 100 and period 01.00.
    EXPECT_EQ(std::string(kdm_Rumbler::From(r)->Fragment().Data()),
              "<fragment>Quayside_Tour_RT_M_N_NE_Rm_Fg<asset>Quayside_Tour_RT_M_NE N_Rm_Ast<shareable>yes</shareable>"
              "<state>Quayside_Tour_RT_N_NE_Stt_Rm</state><type> Sorn_rumbler </type><value>                     "
              "100 01.00 1</value></asset></fragment>");
    // One script for N and one for N NE; the fan and the rumbler share the second because their
    // space texts are equal.
    ASSERT_EQ(engine.scripts.size(), 2u);
    // The state list names the fan's state but not the rumbler's, whose configured name NE N
    // differs from N NE as a string. The script retracts its own fragment first, then sends it.
    EXPECT_EQ(engine.scripts[1].text,
              "<sorn><version>1.0.0</version><retract><experience>Quayside_Tour_RT_E<fragment>Quayside_Tour_RT_E_N NE_Fg"
              "</fragment></experience></retract><experience>Quayside_Tour_RT_E<exclusive>no</exclusive><fragment>"
              "Quayside_Tour_RT_E_N NE_Fg<object>Quayside_Tour_RT_N NE_Obj<location>N NE</location><importance>very_low"
              "</importance><start_time>now</start_time><duration>forever</duration><state>Quayside_Tour_RT_N_NE_Stt_Fan "
              "</state></object></fragment></experience></sorn>");
    kdm->Release(kdm);
}

TEST(KdmTextsOfSets, AFlushPastTheFirstBufferGrowsAndIsSentWhole) {
    FakeEngine engine;
    // The application name is part of nearly every name in the scripts, so 60 characters in place
    // of the usual 13 make the same devices produce a much longer flush.
    const std::string app(60, 'a');
    kdm_Config config{9, 8, 1, kLights, kFans, kRumblers, app.c_str(), nullptr};
    Ikdm* kdm = nullptr;
    ASSERT_EQ(kdm_Create(&kdm, &config, nullptr), KDM_OK);
    // Once this first flush is out, the next one has to carry retracts as well as fragments, which
    // makes it the longer kind.
    ASSERT_EQ(kdm->Flush(kdm), KDM_OK);
    // Every fan and light is changed, in both colour and fade time for the lights, so that nearly
    // the full set of fragments is in a single flush.
    for (const char* at : kFans) {
        Ikdm_Fan* f = nullptr;
        kdm->GetFan(kdm, at, &f);
        f->SetIntensity(f, 0.5f);
    }
    for (const char* at : kLights) {
        Ikdm_Light* l = nullptr;
        kdm->GetLight(kdm, at, &l);
        l->SetColor(l, 1, 1, 1);
        l->SetFadeTime(l, 1);
    }
    engine.Clear();
    ASSERT_EQ(kdm->Update(kdm, 300), KDM_OK);
    ASSERT_EQ(kdm->Flush(kdm), KDM_OK);
    ASSERT_EQ(engine.scripts.size(), 1u);
    const std::string& flush = engine.scripts[0].text;
    // Shows that the text really passed 8192 characters; if the script became shorter, the test
    // would no longer reach the growth it is meant for.
    EXPECT_GT(flush.size(), 8192u);
    // The last 15 characters are the two closing tags, so a text cut off at the old buffer size
    // would fail here. The parse below checks the part in between.
    EXPECT_EQ(flush.substr(flush.size() - 15), "</media></sorn>");
    test::ExpectParsedWhole(flush, "long flush");
    kdm->Release(kdm);
}

}  // namespace
}  // namespace Sorn_Plugin
