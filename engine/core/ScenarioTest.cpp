// Scenarios from scripts: what a device receives as applications and devices
// come and go, on the fake clock. Times in the lines are ms after the start.
#include "engine/core/testing/CommandDecoder.h"
#include "engine/core/testing/Harness.h"
#include "engine/core/testing/Scripts.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

namespace Sorn_Engine_ns {
namespace {

using namespace scripts;
using Lines = std::vector<std::string>;

const std::string kTarget = "target device=\"lamp\" capability=\"c\"";
const std::string kOff = "off; " + kTarget;

std::string Looks(const std::string& redValue = "RGB 255 0 0") {
    return Media("looks", Asset("red", "red", "light", "<value>" + redValue + "</value>") +
                              Asset("blue", "blue", "light", "<value>RGB 0 0 255</value>"));
}

// An application "app" and a device "lamp" whose capability "c" renders
// light at place n; the lamp has registered and been told it renders nothing.
struct Room : ::testing::Test {
    Harness h;
    void SetUp() override {
        h.App("app");
        h.Device("lamp");
        ASSERT_EQ(h.Script("lamp", Sorn(Device("lamp", "c:light:n"))), "");
        ASSERT_EQ(h.Play(10), Lines{"t=10 lamp " + kOff});
    }
    std::string On(int object, int elapsed, int age, const std::string& value) {
        return "t=" + std::to_string(h.Now() - h.Start() + 10) + " lamp on; " + kTarget + "; timing object=" +
               std::to_string(object) + " elapsed=" + std::to_string(elapsed) + "; asset object=" +
               std::to_string(object) + " age=" + std::to_string(age) + " values=[\"" + value + "\"]";
    }
};

TEST_F(Room, LightSwitchesOnChangesRepeatsNothingAndSwitchesOffAtItsEnd) {
    const std::string light =
        Sorn(Experience("room", Object("glow", "red", "n", "<duration>00:00:00.50</duration>")) + Looks());
    ASSERT_EQ(h.Script("app", light), "");
    EXPECT_EQ(h.Play(20), Lines{On(1, 10, 0, "RGB 255 0 0")});

    // A change: the media is withdrawn and sent again with another value.
    ASSERT_EQ(h.Script("app", Sorn("<retract><media>looks</media></retract>" + Looks("RGB 200 0 0"))), "");
    EXPECT_EQ(h.Play(30), Lines{"t=30 lamp on; " + kTarget +
                                "; timing object=1 elapsed=20; asset object=1 age=10 values=[\"RGB 200 0 0\"]"});

    // The same script again changes nothing the device renders.
    ASSERT_EQ(h.Script("app", light), "");
    EXPECT_EQ(h.Play(200), Lines{});

    // The object ends 500 ms after it started (at 10).
    EXPECT_EQ(h.Play(600), Lines{"t=510 lamp " + kOff});
}

// The scheduling loop runs a round as soon as an install is done, often in
// the millisecond of the round before it: that round must show the object.
TEST_F(Room, AnObjectInstalledInTheMillisecondOfARoundIsShownByThatRound) {
    const std::string light = Sorn(Experience("room", Object("glow", "red", "n")) + Looks());
    ASSERT_EQ(h.Script("app", light), "");
    h.RoundAt(h.Now());
    EXPECT_EQ(h.DeviceOf("lamp").TakeSent().size(), 1u);
    // Once shown, a round in the same millisecond has nothing new to send.
    h.RoundAt(h.Now());
    EXPECT_TRUE(h.DeviceOf("lamp").TakeSent().empty());
}

TEST_F(Room, ARetractionInTheMillisecondItsExperienceBeganTakesEffect) {
    const std::string light = Sorn(Experience("room", Object("glow", "red", "n")) + Looks());
    ASSERT_EQ(h.Script("app", light), "");
    ASSERT_EQ(h.Script("app", Sorn("<retract><experience>room</experience></retract>")), "");
    EXPECT_EQ(h.Play(40), Lines{});

    // The same for a retraction sent ahead, carried out when the time comes.
    ASSERT_EQ(h.Script("app", light, 50), "");
    ASSERT_EQ(h.Script("app", Sorn("<retract><experience>room</experience></retract>"), 50), "");
    EXPECT_EQ(h.Play(120), Lines{});

    // What a script installs for the time of a retraction sent before it
    // stays: the old experience goes, the new one comes in force.
    ASSERT_EQ(h.Script("app", light), "");
    Lines on = h.Play(130);
    ASSERT_EQ(on.size(), 1u);
    ASSERT_EQ(h.Script("app", Sorn("<retract><experience>room</experience></retract>" +
                                   Experience("room", Object("glow", "blue", "n"))),
                       50),
              "");
    Lines blue = h.Play(200);
    ASSERT_EQ(blue.size(), 1u);
    EXPECT_THAT(blue[0], ::testing::HasSubstr("t=180 lamp on"));
    EXPECT_THAT(blue[0], ::testing::HasSubstr("RGB 0 0 255"));
}

TEST_F(Room, AScriptThatMatchesNoDeviceSendsNothing) {
    // A state without an asset of the device's type, and an object elsewhere.
    ASSERT_EQ(h.Script("app", Sorn(Experience("room", Object("a", "green", "n") + Object("b", "red", "s")) +
                                   Looks())),
              "");
    EXPECT_EQ(h.Play(100), Lines{});
}

TEST_F(Room, ARepeatSwitchesOnAndOffOnSchedule) {
    ASSERT_EQ(h.Script("app", Sorn(Experience("room", Object("blink", "red", "n",
                                                              "<duration>00:00:00.10</duration>"
                                                              "<repeat><count>3<gap>00:00:00.10</gap></count></repeat>")) +
                                   Looks())),
              "");
    Lines lines = h.Play(700);
    Lines times;
    for (const std::string& l : lines) times.push_back(l.substr(0, l.find(';')));
    EXPECT_EQ(times, (Lines{"t=20 lamp on", "t=110 lamp off", "t=210 lamp on", "t=310 lamp off", "t=410 lamp on",
                            "t=510 lamp off"}));
}

struct Hiding {
    const char* name;
    const char* head;   // the second application's experience head
    const char* place;  // where its object stands
    const char* shown;  // what the lamp then renders
};

class HigherSource : public Room, public ::testing::WithParamInterface<Hiding> {};

TEST_P(HigherSource, HidesTheLowerOneAndGivesItBackWhenItEnds) {
    ASSERT_EQ(h.Script("app", Sorn(Experience("room", Object("glow", "red", "n")) + Looks())), "");
    EXPECT_EQ(h.Play(20), Lines{On(1, 10, 0, "RGB 255 0 0")});
    h.App("game");
    ASSERT_EQ(h.Script("game", Sorn(Experience("alarm", Object("flash", "blue", GetParam().place), GetParam().head) +
                                    Looks())),
              "");
    Lines lines = h.Play(30);
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_EQ(lines[0], std::string("t=30 lamp ") + GetParam().shown);
    h.Disconnect("game");
    lines = h.Play(40);
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_THAT(lines[0], ::testing::EndsWith("timing object=1 elapsed=30; asset object=1 age=20 values=[\"RGB 255 0 0\"]"));
}

INSTANTIATE_TEST_SUITE_P(
    Sources, HigherSource,
    ::testing::Values(
        Hiding{"HigherLevelTakesTheCapability", "<level>high</level>", "n",
               "on; target device=\"lamp\" capability=\"c\"; timing object=2 elapsed=10; asset object=2 age=0 "
               "values=[\"RGB 0 0 255\"]"},
        Hiding{"ExclusiveHigherLevelHidesEverywhere", "<level>high</level><exclusive>yes</exclusive>", "s",
               "off; target device=\"lamp\" capability=\"c\""}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(Room, AnExclusiveSourceHidesNothingAsImportantOrMore) {
    ASSERT_EQ(h.Script("app", Sorn(Experience("room", Object("glow", "red", "n")) + Looks())), "");
    EXPECT_EQ(h.Play(20).size(), 1u);
    int n = 0;
    for (const char* head : {"<level>low</level><exclusive>yes</exclusive>", "<exclusive>yes</exclusive>"}) {
        std::string name = "other" + std::to_string(n++);
        h.App(name);
        ASSERT_EQ(h.Script(name, Sorn(Experience("bg", Object("hum", "blue", "s"), head) + Looks())), "");
        EXPECT_EQ(h.Play(h.Now() - h.Start() + 100), Lines{}) << head;
        h.Disconnect(name);
    }
}

TEST_F(Room, ADeviceWhoseConnectionIsLostIsReleasedWithoutAMessage) {
    FakeDevice& lamp = h.DeviceOf("lamp");
    lamp.calls.clear();
    h.Disconnect("lamp");
    // The off message finds no stream to go through.
    EXPECT_TRUE(lamp.TakeSent().empty());
    EXPECT_EQ(lamp.calls, Lines{"BeginCommand"});
    EXPECT_EQ(lamp.released, 1);
    EXPECT_EQ(lamp.callbacksCleared, 1);
}

TEST(Connections, ARefusedDeviceIsSentItsOffMessageBeforeItsConnectionIsReleased) {
    Harness h;
    std::vector<FakeDevice::Bytes> written;
    EXPECT_EQ(h.Device("lamp9", 7, [&](const FakeDevice::Bytes& b) { written.push_back(b); }), nullptr);
    FakeDevice& lamp = h.DeviceOf("lamp9");
    const std::vector<FakeDevice::Bytes> off{FakeDevice::Bytes({0, 0, 2, 0, 0, 0})};
    EXPECT_EQ(lamp.TakeSent(), off);
    EXPECT_EQ(written, off);
    EXPECT_EQ(lamp.calls, (Lines{"BeginCommand", "Write 6", "Send", "Release"}));
    EXPECT_EQ(lamp.released, 1);
}

TEST_F(Room, ASuspendedSourceIsOffUntilItResumes) {
    ASSERT_EQ(h.Script("app", Sorn(Experience("room", Object("glow", "red", "n")) + Looks())), "");
    EXPECT_EQ(h.Play(20).size(), 1u);
    h.Core().Suspend(h.Find("app"), true);
    EXPECT_EQ(h.Play(30), Lines{"t=30 lamp " + kOff});
    EXPECT_EQ(h.Play(100), Lines{});
    h.Core().Suspend(h.Find("app"), false);
    Lines lines = h.Play(110);
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_THAT(lines[0], ::testing::StartsWith("t=110 lamp on;"));
}

struct Withdrawal {
    const char* name;
    const char* retract;  // the lamp's retraction
};

class WithdrawnCapability : public Room, public ::testing::WithParamInterface<Withdrawal> {};

// Whether its fragment goes or its whole section, the device is told once
// that it renders nothing, and hears nothing more when the object goes.
TEST_P(WithdrawnCapability, TellsTheDeviceOnceItRendersNothing) {
    ASSERT_EQ(h.Script("app", Sorn(Experience("room", Object("glow", "red", "n")) + Looks())), "");
    EXPECT_EQ(h.Play(20).size(), 1u);
    ASSERT_EQ(h.Script("lamp", Sorn(GetParam().retract)), "");
    EXPECT_EQ(h.Play(100), Lines{"t=30 lamp off"});
    h.Disconnect("app");
    EXPECT_EQ(h.Play(200), Lines{});
}

INSTANTIATE_TEST_SUITE_P(
    Retractions, WithdrawnCapability,
    ::testing::Values(Withdrawal{"Fragment", "<retract><device>lamp<fragment>f</fragment></device></retract>"},
                      Withdrawal{"WholeSection", "<retract><device>lamp</device></retract>"}),
    [](const auto& info) { return std::string(info.param.name); });

// A speed change (here: backwards) in the millisecond of a set-time, or
// between rounds after it, changes the source-to-wall mapping at once: an
// object that now stands before its issue goes idle in that very round.
struct ClockChange {
    const char* name;
    std::uint64_t at;    // ms after the start, when set-time and speed come
    std::uint64_t time;  // the time set
    const char* off;     // the line that must follow
};

class ChangedClock : public Room, public ::testing::WithParamInterface<ClockChange> {};

TEST_P(ChangedClock, IsReadByTheNextRound) {
    ASSERT_EQ(h.Script("app", Sorn(Experience("room", Object("glow", "red", "n", "<duration>00:00:02</duration>",
                                                              "+00:00:01")) +
                                   Looks())),
              "");
    Lines on = h.Play(1490);
    ASSERT_EQ(on.size(), 1u);
    EXPECT_THAT(on[0], ::testing::StartsWith("t=1010 lamp on;"));
    h.SetNow(h.Start() + GetParam().at);
    Source* app = h.Find("app");
    h.Core().SetTime(app, GetParam().time);
    ASSERT_TRUE(h.Core().SetSpeed(app, 65535, 1));
    h.RoundAt(h.Start() + (GetParam().at + 9) / 10 * 10);  // the next round on the grid
    Lines off = h.Play(1600);
    ASSERT_FALSE(off.empty());
    EXPECT_EQ(off[0], GetParam().off);
}

INSTANTIATE_TEST_SUITE_P(
    Backwards, ChangedClock,
    ::testing::Values(ClockChange{"InTheMillisecondOfARound", 1500, 1500,
                                  "t=1500 lamp off; target device=\"lamp\" capability=\"c\""},
                      // The next round steps the source to the very time its
                      // object was last evaluated at.
                      ClockChange{"BetweenRoundsToTheTimeLastEvaluated", 1505, 1495,
                                  "t=1510 lamp off; target device=\"lamp\" capability=\"c\""}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(Devices, OfTwoCapabilitiesWithEqualJobsTheOneSentStays) {
    Harness h;
    h.App("app");
    h.Device("lamp");
    ASSERT_EQ(h.Script("lamp", Sorn(Device("lamp", "a:light:n,b:light:n"))), "");
    ASSERT_EQ(h.Script("app", Sorn(Experience("room", Object("glow", "red", "n")) + Looks())), "");
    Lines first = h.Play(10);
    ASSERT_EQ(first.size(), 1u);
    const bool wasA = first[0].find("capability=\"a\"") != std::string::npos;
    // The object leaves and comes back: both capabilities get it again with
    // equal scores, and the device stays with the capability it had.
    ASSERT_EQ(h.Script("app", Sorn("<retract><experience>room</experience></retract>"), 0), "");
    h.Play(20);
    ASSERT_EQ(h.Script("app", Sorn(Experience("room", Object("glow", "red", "n")))), "");
    Lines again = h.Play(30);
    ASSERT_EQ(again.size(), 1u);
    EXPECT_NE(again[0].find(wasA ? "capability=\"a\"" : "capability=\"b\""), std::string::npos) << again[0];
}

TEST(Connections, ADeviceJoinsOnlyASpaceThatAnApplicationMade) {
    Harness h;
    EXPECT_EQ(h.Device("lamp", 7), nullptr);
    EXPECT_EQ(h.DeviceOf("lamp").released, 1);
    h.App("app", 7);
    EXPECT_NE(h.Device("lamp2", 7), nullptr);
}

TEST(Connections, AnApplicationSourceThatGoesIsCountedAndReleased) {
    Harness h;
    h.App("app");
    h.Disconnect("app");
    EXPECT_EQ(h.Counter().removed, 1);
    EXPECT_EQ(h.AppOf("app").released, 1);
    EXPECT_EQ(h.AppOf("app").callbacksCleared, 1);
}

TEST_F(Room, ADeviceThatCannotTakeAMessageIsRetriedAndNeverSentAPart) {
    FakeDevice& lamp = h.DeviceOf("lamp");
    ASSERT_EQ(h.Script("app", Sorn(Experience("room", Object("glow", "red", "n")) + Looks())), "");

    lamp.shortWrite = true;
    lamp.calls.clear();
    EXPECT_EQ(h.Play(20), Lines{});
    EXPECT_EQ(lamp.calls, (Lines{"BeginCommand", "Write 58", "Cancel", "Release"}));
    EXPECT_EQ(lamp.lastWaitMs, 20u);

    // Left alone for 100 ms, then tried again; the stream cannot be opened.
    lamp.shortWrite = false;
    lamp.beginStatus = 2001;
    lamp.calls.clear();
    EXPECT_EQ(h.Play(110), Lines{});
    EXPECT_EQ(lamp.calls, Lines{});
    EXPECT_EQ(h.Play(120), Lines{});
    EXPECT_EQ(lamp.calls, Lines{"BeginCommand"});
    // Then 200 ms, and the device takes it.
    lamp.beginStatus = kStatusOk;
    EXPECT_EQ(h.Play(310), Lines{});
    Lines lines = h.Play(320);
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_THAT(lines[0], ::testing::StartsWith("t=320 lamp on;"));
}

TEST_F(Room, ARecordAbove65535BytesGoesOnInContinuationRecords) {
    std::string values;
    for (int i = 0; i < 70; ++i) values += "<value>" + std::string(1000, static_cast<char>('a' + i % 26)) + "</value>";
    ASSERT_EQ(h.Script("app", Sorn(Experience("room", Object("glow", "big", "n")) +
                                   Media("looks", Asset("big", "big", "light", values)))),
              "");
    h.RoundAt(h.Now() + 10);
    std::vector<FakeDevice::Bytes> sent = h.DeviceOf("lamp").TakeSent();
    ASSERT_EQ(sent.size(), 1u);
    Lines lines = DecodeDeviceCommand(sent[0]);
    ASSERT_EQ(lines.size(), 4u);
    EXPECT_THAT(lines[3], ::testing::EndsWith("(2 records)"));
    EXPECT_THAT(lines[3], ::testing::HasSubstr("\"" + std::string(1000, 'r') + "\""));
    // 10 + 70 x 1002 = 70,150 payload bytes: 65,535, then 4,615.
    std::size_t record3 = 6 + 13 + 12;
    EXPECT_EQ(sent[0][record3], 3);
    EXPECT_EQ(sent[0][record3 + 2] | sent[0][record3 + 3] << 8, 65535);
    std::size_t next = record3 + 4 + 65535;
    EXPECT_EQ(sent[0][next], 3);
    EXPECT_EQ(sent[0][next + 2] | sent[0][next + 3] << 8, 4615);
    EXPECT_EQ(sent[0].size(), next + 4 + 4615);
}

}  // namespace
}  // namespace Sorn_Engine_ns
