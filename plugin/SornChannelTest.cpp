// The channel class the host sees: its type record, modes and children,
// the effects it derives from child values, and the library's lifetime.
#include "plugin/FakeEngine.h"
#include "plugin/Sorn.h"
#include "plugin/internal/KdmLibrary.h"
#include "plugin/internal/SornInternal.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <limits>
#include <memory>
#include <string>
#include <vector>

namespace Sorn_Plugin {
namespace {

const float kNaN = std::numeric_limits<float>::quiet_NaN();

// Reads the record as raw bytes at fixed offsets, so a change in the struct's layout fails here
// even when the members still hold the right values.
TEST(SornType, TheTypeRecordBytes) {
    const ChannelType* type = GetType();
    ASSERT_EQ(type, GetType());
    const auto* bytes = reinterpret_cast<const std::uint8_t*>(type);
    EXPECT_STREQ(reinterpret_cast<const char*>(bytes), "Sorn");
    // The name and its zero fill bytes 0 to 4; the rest of the 80-byte field must have been
    // cleared.
    for (int i = 5; i < 80; ++i) EXPECT_EQ(bytes[i], 0) << i;
    // Little-endian memory order: GetType's first field 0x4F140B56 lies here as 56 0B 14 4F, while
    // the last eight bytes keep their order.
    const std::uint8_t typeGuid[16] = {0x56, 0x0B, 0x14, 0x4F, 0x7E, 0x1A, 0x09, 0x43,
                                       0x8B, 0xC5, 0xB1, 0x8C, 0x9C, 0x1B, 0x92, 0x7E};
    const std::uint8_t floatGuid[16] = {0xC4, 0xCC, 0x69, 0xBE, 0xC1, 0xCF, 0x62, 0x43,
                                        0xAC, 0x81, 0x76, 0x7D, 0x19, 0x9B, 0xBF, 0xC3};
    EXPECT_EQ(std::memcmp(bytes + 80, typeGuid, 16), 0);
    EXPECT_EQ(std::memcmp(bytes + 96, floatGuid, 16), 0);
    // Each word starts with a value other than the expected one, so the copies below must really
    // deliver it.
    std::uint32_t w120 = 0, w128 = 7;
    std::memcpy(&w120, bytes + 120, 4);
    std::memcpy(&w128, bytes + 128, 4);
    EXPECT_EQ(w120, 1u);
    EXPECT_EQ(w128, 0u);
}

// CompassFalloff is static and touches no library, so this needs no fixture. The NE row, for
// example, is 45 degrees off with spreads 0 and 90: 1 - 45 / 90 = 0.5.
TEST(SornFalloff, DirectionalFalloffTable) {
    struct Case {
        unsigned index;
        float angle, s1, s2, expected;
    } cases[] = {
        {0, 0, 0, 90, 1.0f},      // N
        {1, 0, 0, 90, 0.5f},      // NE
        {2, 0, 0, 90, 0.0f},      // E
        {8, 0, 0, 90, 1.0f},      // C stands at 0
        {5, 0, 0, 90, 0.0f},      // SW folds to 135
        {7, 350, 0, 70, 0.5f},    // NW against 350: 35 of 70
        {1, 45, 10, 10, 1.0f},    // equal spreads: 1 or 0
        {2, 45, 10, 10, 0.0f},
        {0, 500, 0, 180, 1.0f - 140.0f / 180.0f},  // 500 is 140 from N, not -140
        {0, -30, 0, 60, 0.5f},
        {0, kNaN, 0, 90, 0.0f},
        {0, 720, 0, 90, 1.0f},
    };
    for (const Case& c : cases) {
        EXPECT_NEAR(Sorn::CompassFalloff(c.index, c.angle, c.s1, c.s2), c.expected, 1e-5f)
            << c.index << " " << c.angle;
    }
}

// The results -1 and 12 lie outside the effect range on purpose: DoRumbleEffect clamps them to 0
// and 11 afterwards.
TEST(SornRumbleMode, ChildValuesBecomeEffectIndices) {
    struct {
        float value;
        int mode;
    } cases[] = {{12.0f, 12}, {-3.0f, -1}, {2.9f, 2}, {1e10f, 12}, {-1e10f, -1}, {kNaN, 11}, {7.0f, 7}};
    for (auto c : cases) {
        EXPECT_EQ(RumbleModeFromChild(c.value), c.mode) << c.value;
    }
}

// A host's view: channels made through InitDLL, the library on a fake
// engine, the tick source on a fake clock.
std::uint64_t g_nowNs = 0;
// The tick source takes no argument, so the time sits in a global that tests advance by hand.
std::uint64_t FakeNs() { return g_nowNs; }

// The library pointer, flag, count and creation latch are process-wide and outlive a test, so the
// fixture resets them on both sides of each one.
class SornChannel : public ::testing::Test {
protected:
    void SetUp() override {
        ResetSornForTesting();
        previous_ = Orb_SetTickSource(FakeNs);
        // 5000 ms, well past the library's 200 and 250 ms sample rates counted from 0, so the
        // first Update finds the devices due.
        g_nowNs = 5'000'000'000;
    }
    void TearDown() override {
        // Channels go before the reset, so that their destructors count down from the true number
        // and the last one releases the library itself.
        channels_.clear();
        ResetSornForTesting();
        Orb_SetTickSource(previous_);
    }
    // The fixture owns the channel. The reference stays valid when the vector grows, because only
    // the pointers move. A null mode leaves the channel as constructed.
    Sorn& Make(const char* mode) {
        channels_.emplace_back(InitDLL());
        Sorn& s = *channels_.back();
        if (mode) {
            EXPECT_EQ(s.CCI_SetMode(mode), 0);
        }
        return s;
    }
    // Set a mode first that has a float child at this number.
    static void SetFloat(Sorn& s, unsigned child, float v) { Ulv_AsFloat(s.GetChild(child))->SetFloat(v); }
    // Needs a library, so some channel must have been called before. It returns the object behind
    // the C table, which lets tests read requested values without a sample or a flush.
    kdm_Light* Light(const char* at) {
        Ikdm_Light* t = nullptr;
        Sorn::pIkdm->GetLight(Sorn::pIkdm, at, &t);
        return t ? kdm_Light::From(t) : nullptr;
    }
    kdm_Fan* Fan(const char* at) {
        Ikdm_Fan* t = nullptr;
        Sorn::pIkdm->GetFan(Sorn::pIkdm, at, &t);
        return kdm_Fan::From(t);
    }
    kdm_Rumbler* Rumbler() {
        Ikdm_Rumbler* t = nullptr;
        Sorn::pIkdm->GetRumbler(Sorn::pIkdm, "Everywhere", &t);
        return kdm_Rumbler::From(t);
    }

    // Declared before channels_ and therefore destroyed after them, so the engine outlives the
    // channels.
    FakeEngine engine_;
    std::vector<std::unique_ptr<Sorn>> channels_;
    Orb_TickSource previous_ = nullptr;
};

TEST_F(SornChannel, ModesAndTheirChildren) {
    Sorn& s = Make(nullptr);
    EXPECT_STREQ(s.GetPrefix(), "SORN_");
    // The constructor adds six names, but "undef" does not count as a mode.
    EXPECT_EQ(s.CCI_GetModes(), 5u);
    struct {
        const char* mode;
        std::vector<std::string> children;
        std::vector<Orb_ValueKind> kinds;
    } cases[] = {
        {"Light",
         {"Color", "Intensity", "FadeTime", "Direction Angle", "Spread Angle1", "Spread Angle2"},
         {Orb_ValueKind::Vector, Orb_ValueKind::Float, Orb_ValueKind::Float, Orb_ValueKind::Float,
          Orb_ValueKind::Float, Orb_ValueKind::Float}},
        {"Fan", {"Intensity", "Direction Angle", "Spread Angle1", "Spread Angle2"}, std::vector(4, Orb_ValueKind::Float)},
        {"Rumble", {"Mode", "Intensity", "Speed"}, std::vector(3, Orb_ValueKind::Float)},
        {"Script", {"Script"}, {Orb_ValueKind::Text}},
        {"Update", {}, {}},
    };
    // One channel runs through the modes in turn, so children left over from the previous mode
    // would show up in the count.
    for (const auto& c : cases) {
        ASSERT_EQ(s.CCI_SetMode(c.mode), 0) << c.mode;
        EXPECT_EQ(std::string(s.GetChannelName()), std::string("SORN_") + c.mode);
        ASSERT_EQ(s.GetChildCreationCount(), c.children.size()) << c.mode;
        for (unsigned i = 0; i < c.children.size(); ++i) {
            // Checked by position, because CallChannel reads children by number and not by name.
            EXPECT_EQ(s.GetChildInfo(i)->name, c.children[i]) << c.mode;
            EXPECT_EQ(s.GetChild(i)->ValueKind(), c.kinds[i]) << c.mode;
        }
    }
    EXPECT_EQ(s.CCI_SetMode("undef"), 1);  // the placeholder
    s.DoDependencyInit(nullptr);
    EXPECT_EQ(s.DependencyCount(), 0u);
}

TEST_F(SornChannel, ALightAtDirectionZeroBlendsByItsFalloff) {
    Sorn& s = Make("Light");
    Orb_AsVector(s.GetChild(0))->SetVector({1.0f, 0.5f, 0.0f});
    SetFloat(s, 1, 1.0f);   // intensity
    SetFloat(s, 2, 2.0f);   // fade time
    SetFloat(s, 3, 0.0f);   // direction
    SetFloat(s, 4, 0.0f);   // spread 1
    SetFloat(s, 5, 90.0f);  // spread 2
    s.CallChannel();
    ASSERT_TRUE(Sorn::sornInit);
    // N has factor 1 and takes the colour whole; NE and NW are 45 degrees off, so they get 0.5 of
    // it on top of black. E is at 90, where the factor reaches 0.
    EXPECT_FLOAT_EQ(Light("N")->requested[0], 1.0f);
    EXPECT_FLOAT_EQ(Light("N")->requested[1], 0.5f);
    EXPECT_FLOAT_EQ(Light("N")->requestedFade, 2.0f);
    EXPECT_FLOAT_EQ(Light("NE")->requested[0], 0.5f);
    EXPECT_FLOAT_EQ(Light("NW")->requested[0], 0.5f);
    EXPECT_FLOAT_EQ(Light("C")->requested[0], 1.0f);
    EXPECT_FLOAT_EQ(Light("E")->requested[0], 0.0f);
    EXPECT_FLOAT_EQ(Light("E")->requestedFade, 0.0f);  // left alone
    EXPECT_FLOAT_EQ(Light("SW")->requested[0], 0.0f);

    // Intensity 2 would blend by 2 and swing the colour: clamped to 1.
    SetFloat(s, 1, 2.0f);
    Orb_AsVector(s.GetChild(0))->SetVector({0.0f, 0.0f, 1.0f});
    // Without the clamp, N would be asked for red (1 - 2) * 1 + 2 * 0 = -1. The second call shows
    // that the colour stays on the target once reached.
    s.CallChannel();
    s.CallChannel();
    EXPECT_FLOAT_EQ(Light("N")->requested[0], 0.0f);
    EXPECT_FLOAT_EQ(Light("N")->requested[2], 1.0f);
    EXPECT_FLOAT_EQ(Light("NE")->requested[2], 1.0f);

    // NaN intensity and spread1 > spread2 leave every light alone.
    SetFloat(s, 1, kNaN);
    Orb_AsVector(s.GetChild(0))->SetVector({1.0f, 1.0f, 1.0f});
    s.CallChannel();
    SetFloat(s, 1, 1.0f);
    SetFloat(s, 4, 100.0f);
    s.CallChannel();
    // Either call would have raised red toward 1 had it written; the 0 from the blue target is
    // still there.
    EXPECT_FLOAT_EQ(Light("N")->requested[0], 0.0f);
}

TEST_F(SornChannel, FansOutsideTheSpreadAreSetToZero) {
    Sorn& s = Make("Fan");
    SetFloat(s, 0, 0.8f);
    SetFloat(s, 1, 90.0f);
    SetFloat(s, 2, 0.0f);
    SetFloat(s, 3, 90.0f);
    s.CallChannel();
    // Direction 90 points at E, which gets the full 0.8. NE is 45 of 90 degrees away and gets
    // half; N, at 90, gets nothing.
    EXPECT_FLOAT_EQ(Fan("E")->requested, 0.8f);
    EXPECT_FLOAT_EQ(Fan("NE")->requested, 0.4f);
    EXPECT_FLOAT_EQ(Fan("N")->requested, 0.0f);
    SetFloat(s, 0, 0.15f);  // NE: 0.075 is below 0.1
    s.CallChannel();
    // The first call left 0.4 here, so the 0 proves that the fan was written and not skipped.
    EXPECT_FLOAT_EQ(Fan("NE")->requested, 0.0f);
    EXPECT_FLOAT_EQ(Fan("E")->requested, 0.15f);
}

TEST_F(SornChannel, RumbleModesSpeedsAndTheInitialRoadEffect) {
    Make("Script").CallChannel();  // creates the library: "Sorn_road" at intensity 0, speed 0.2
    Sorn& s = Make("Rumble");
    // One byte more than the 20 GetEffect may fill, so the text always ends in a zero.
    char effect[21] = {};
    Ikdm_Rumbler* t = Rumbler()->Table();
    t->GetEffect(t, 20, effect);
    EXPECT_STREQ(effect, "Sorn_road");
    EXPECT_NEAR(Rumbler()->period, 1.0f / 2.1f, 1e-6f);

    struct {
        float mode, speed;
        const char* effect;
        float period;
    } cases[] = {{12.0f, 1.0f, "", 0.1f},        {-3.0f, 0.0f, "Sorn_boing", 10.0f},
                 {2.9f, 0.5f, "Sorn_engine", 1.0f / 5.1f}, {1e10f, 2.0f, "", 0.1f},
                 {kNaN, kNaN, "", 10.0f},        {10.0f, 1.0f, "Sorn_thunder", 0.1f}};
    // Speeds 1 and 2 both end at the shortest period 0.1; 0 and NaN both give 1 / 0.1 = 10. Mode
    // 10 is the last named effect, while 12, 1e10 and NaN select none.
    for (auto c : cases) {
        SetFloat(s, 0, c.mode);
        SetFloat(s, 1, 0.5f);
        SetFloat(s, 2, c.speed);
        s.CallChannel();
        // Cleared for each row, so a name from the row before cannot pass for this one's result.
        std::memset(effect, 0, sizeof effect);
        t->GetEffect(t, 20, effect);
        EXPECT_STREQ(effect, c.effect) << c.mode;
        EXPECT_NEAR(Rumbler()->period, c.period, 1e-5f) << c.mode;
    }
}

TEST_F(SornChannel, ScriptAndUpdateModesSendThroughTheLibrary) {
    Sorn& script = Make("Script");
    Sorn& update = Make("Update");
    script.CallChannel();  // no text yet: nothing
    ASSERT_TRUE(Sorn::sornInit);
    // Forgets what creating the library sent, so the counts below cover only the channels' own
    // scripts.
    engine_.Clear();
    script.CallChannel();
    EXPECT_TRUE(engine_.scripts.empty());
    Orb_AsText(script.GetChild(0))->SetText("<sorn></sorn>");
    script.CallChannel();
    // The shared buffer still holds the longer text; only the zero copied to its front makes this
    // one empty.
    Orb_AsText(script.GetChild(0))->SetText("");
    script.CallChannel();  // length 0 goes to the client, which sends nothing
    ASSERT_EQ(engine_.scripts.size(), 2u);
    EXPECT_EQ(engine_.scripts[0].text, "<sorn></sorn>");
    EXPECT_EQ(engine_.scripts[1].text, "");
    engine_.Clear();

    // Update: the host's tick count is far past the library's first sample
    // times, so the first flush already carries what every kind sampled
    // (the rumbler's road effect, not its construction template).
    update.CallChannel();
    ASSERT_EQ(engine_.scripts.size(), 1u);
    // The fields are the effect name padded to 20, the intensity 0 as 000 and the period 1 / 2.1 =
    // 0.476, truncated to 00.47.
    EXPECT_NE(engine_.scripts[0].text.find("Sorn_road            000 00.47 1"), std::string::npos);
    // These are the values a rumbler is constructed with, intensity 1 and period 1; seeing them
    // would mean the flush went out before sampling.
    EXPECT_EQ(engine_.scripts[0].text.find("100 01.00 1"), std::string::npos);
    engine_.Clear();
    // 100 ms is below the shortest sample rate of 200 ms.
    g_nowNs += 100'000'000;  // 0.1 s: nothing is due
    update.CallChannel();
    EXPECT_TRUE(engine_.scripts.empty());
}

TEST_F(SornChannel, ChannelsShareOneLibraryThatTheLastReleases) {
    Sorn& a = Make("Update");
    a.CallChannel();
    Ikdm* library = Sorn::pIkdm;
    ASSERT_NE(library, nullptr);
    Sorn& b = Make("Update");
    b.CallChannel();
    EXPECT_EQ(Sorn::pIkdm, library);
    EXPECT_EQ(Sorn::refCount, 2);
    {
        // The copy counts as a channel of its own and counts down again at the end of the block.
        Sorn copy(a);
        EXPECT_EQ(Sorn::refCount, 3);
        EXPECT_STREQ(copy.GetCurrModeName(), "Update");
    }
    // Destroys b only; a still holds the library.
    channels_.pop_back();
    EXPECT_EQ(Sorn::pIkdm, library);
    channels_.clear();
    EXPECT_EQ(Sorn::pIkdm, nullptr);
    EXPECT_FALSE(Sorn::sornInit);
    EXPECT_EQ(engine_.liveObjects, 0);

    // Created at most once per process: a new channel stays inert.
    const std::size_t opens = engine_.calls.size();
    Sorn& c = Make("Update");
    c.CallChannel();
    EXPECT_FALSE(Sorn::sornInit);
    // An unchanged count shows that the call returned before it reached the engine.
    EXPECT_EQ(engine_.calls.size(), opens);
}

TEST_F(SornChannel, ALibraryThatCouldNotConnectIsReleasedAndTheChannelsStayInert) {
    engine_.connectStatus = 2001;
    Sorn& s = Make("Update");
    s.CallChannel();
    EXPECT_FALSE(Sorn::sornInit);
    EXPECT_EQ(Sorn::pIkdm, nullptr);
    EXPECT_EQ(engine_.liveObjects, 0);
    // Changed before the second call to show that InitSorn does not try again, whatever the engine
    // would now answer.
    engine_.connectStatus = 1000;
    s.CallChannel();
    EXPECT_EQ(std::count(engine_.calls.begin(), engine_.calls.end(), "open"), 1);
}

TEST_F(SornChannel, SavedFilesHoldTheBaseTwiceThenTheMode) {
    Sorn& s = Make("Fan");
    OrbFileSaver saver;
    ASSERT_TRUE(s.SaveChannel(saver));
    std::vector<std::uint8_t> bytes;
    ASSERT_TRUE(saver.Bytes(bytes));
    OrbFileLoader loader;
    ASSERT_TRUE(loader.Open(bytes));
    Orb_Channel probe;
    // A plain base channel reads its part twice, since Sorn::SaveChannel writes it once directly
    // and once more through the interface.
    EXPECT_TRUE(probe.LoadChannel(loader, nullptr));
    EXPECT_TRUE(probe.LoadChannel(loader, nullptr));
    ASSERT_TRUE(loader.GetInfoIfTag("MODE"));
    // The mode is stored as the three letters of "Fan", without a zero.
    EXPECT_EQ(loader.GetTagDataSize(), 3u);

    Sorn& t = Make(nullptr);
    // Opened again to start from the beginning, as the probe has already read part of it.
    ASSERT_TRUE(loader.Open(bytes));
    ASSERT_TRUE(t.LoadChannel(loader, nullptr));
    EXPECT_STREQ(t.GetCurrModeName(), "Fan");
    // Loading the mode also creates its children: the intensity, the direction and two spreads.
    EXPECT_EQ(t.GetChildCreationCount(), 4u);
}

}  // namespace
}  // namespace Sorn_Plugin
