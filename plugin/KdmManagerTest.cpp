// The effect library's manager: creation and its statuses, lookups,
// sampling rates, flushes the engine did not take, direct scripts, movies.
#include "hostsdk/Vorlane.h"
#include "plugin/FakeEngine.h"
#include "plugin/internal/KdmLibrary.h"

#include <gtest/gtest.h>

#include <cstring>
#include <limits>
#include <string>
#include <vector>

namespace Sorn_Plugin {
namespace {

// Drives the effect library through its tables of function pointers against a FakeEngine that
// records calls and scripts, so a test can compare both the status returned and what reached the
// engine. Setters store a value on a device, Update picks it up at a sample on the caller's
// millisecond clock, and Flush sends what the samples found, so the tests go in that order. The
// fixture makes a connected manager and then clears the record. Movie tests also swap the tick
// source for a hand-moved clock, on which a movie measures drift.
const char* kLights[] = {"N", "NE", "E", "SE", "S", "SW", "W", "NW", "C"};
const char* kFans[] = {"N", "NE", "E", "SE", "S", "SW", "W", "NW"};
const char* kRumblers[] = {"Everywhere"};

// The three counts must match the lengths of the arrays above, 9, 8 and 1. The text comes back in
// the "list" call and as the prefix of fragment names.
kdm_Config Config() { return kdm_Config{9, 8, 1, kLights, kFans, kRumblers, "Quayside_Tour", nullptr}; }

// A failed connection still yields an object, which must be released like a working one. The cases
// stop one stage later each time, and the expected calls show that what was acquired is given back
// in reverse order.
TEST(KdmCreate, StatusesOfAManagerThatCouldNotConnect) {
    struct Case {
        const char* what;
        int open;
        std::uint32_t version;
        int list;
        int connect;
        int expected;
        std::vector<std::string> calls;
    } cases[] = {
        {"bridge not registered", 2011, 0, 1000, 1000, KDM_NO_LIBRARY, {"open"}},
        {"version refused", 2009, 0x01010100, 1000, 1000, KDM_LIBRARY_REFUSED, {"open"}},
        {"no engine list", 1000, 0x01010100, 2005, 1000, KDM_NO_ENGINE,
         {"open", "list Quayside_Tour (none) 5000", "release core"}},
        {"no engine", 1000, 0x01010100, 1000, 2001, KDM_NO_ENGINE,
         {"open", "list Quayside_Tour (none) 5000", "connect 0 0 5000", "release list", "release core"}},
    };
    for (const Case& c : cases) {
        FakeEngine engine;
        engine.openStatus = c.open;
        engine.reportedVersion = c.version;
        engine.listStatus = c.list;
        engine.connectStatus = c.connect;
        kdm_Config config = Config();
        Ikdm* kdm = nullptr;
        EXPECT_EQ(kdm_Create(&kdm, &config, nullptr), c.expected) << c.what;
        ASSERT_NE(kdm, nullptr) << c.what;
        EXPECT_EQ(engine.calls, c.calls) << c.what;
        // Checked while the manager still exists: the engine objects go during the failed
        // creation, not at Release.
        EXPECT_EQ(engine.liveObjects, 0) << c.what;

        // Every call answers with the status and does nothing else.
        Ikdm_Light* light = reinterpret_cast<Ikdm_Light*>(1);
        // The pointer starts as 1, so the null check below proves that the failing call wrote to
        // it.
        EXPECT_EQ(kdm->GetLight(kdm, "N", &light), c.expected);
        EXPECT_EQ(light, nullptr);
        EXPECT_EQ(kdm->Update(kdm, 1000), c.expected);
        EXPECT_EQ(kdm->Flush(kdm), c.expected);
        EXPECT_EQ(kdm->RunScript(kdm, "x", 1, 5000), c.expected);
        Ikdm_Movie* movie = nullptr;
        EXPECT_EQ(kdm->CreateMovie(kdm, "a", 1, "b", 1, &movie), c.expected);
        EXPECT_EQ(kdm->GetStatus(kdm), c.expected);
        std::uint32_t a = 9, b = 9, cc = 9, d = 9;
        EXPECT_EQ(kdm->GetInfo(kdm, &a, &b, &cc, &d), c.expected);
        // The low byte of the reported version is 0 in all four cases, so a changes from 9 to 0.
        // The third number is 1 even where the reported version is 0, so it does not come from the
        // engine.
        EXPECT_EQ(a, c.version & 0xFF);
        EXPECT_EQ(cc, 1u);
        EXPECT_TRUE(engine.scripts.empty());
        kdm->Release(kdm);
    }
}

TEST(KdmCreate, ArgumentsAndTheAllocatorPair) {
    FakeEngine engine;
    kdm_Config config = Config();
    Ikdm* kdm = nullptr;
    EXPECT_EQ(kdm_Create(nullptr, &config, nullptr), KDM_BAD_ARGUMENT);
    EXPECT_EQ(kdm_Create(&kdm, nullptr, nullptr), KDM_BAD_ARGUMENT);

    // These are static because a lambda that serves as a plain function pointer cannot capture
    // locals. One counts blocks still held, the other blocks ever handed out.
    static int live = 0;
    static int made = 0;
    kdm_Allocator pair{[](std::uint32_t n) {
                           ++live;
                           ++made;
                           return std::malloc(n);
                       },
                       [](void* p) {
                           --live;
                           std::free(p);
                       }};
    ASSERT_EQ(kdm_Create(&kdm, &config, &pair), KDM_OK);
    EXPECT_GT(made, 20);  // the manager, its texts, the devices and theirs
    kdm->Release(kdm);
    EXPECT_EQ(live, 0);

    // Half a pair is no pair: the heap is used.
    made = 0;
    // A block from this allocate could not go back through the pair, so the function must not be
    // called even once.
    kdm_Allocator half{pair.allocate, nullptr};
    ASSERT_EQ(kdm_Create(&kdm, &config, &half), KDM_OK);
    EXPECT_EQ(made, 0);
    kdm->Release(kdm);

    // Out of memory part way through the construction: status 5, nothing kept.
    static int budget = 0;
    // With a limit of 5 the first five requests succeed and all later ones get null, since the
    // budget only goes further down. Refused requests do not count as live.
    kdm_Allocator scarce{[](std::uint32_t n) { return budget-- > 0 ? (++live, std::malloc(n)) : nullptr; },
                         [](void* p) {
                             // Counts down on each call, so passing a null pointer to the pair
                             // would also put the balance off.
                             --live;
                             std::free(p);
                         }};
    // Each limit has to stay below the number of blocks a full creation takes, or creation
    // succeeds and the test fails. A much smaller configuration would need smaller limits.
    for (int limit : {0, 1, 5, 40, 120}) {
        budget = limit;
        // Unlike a failed connection, running out of memory leaves no object, so the preset 1 must
        // turn into null and there is nothing to release.
        kdm = reinterpret_cast<Ikdm*>(1);
        EXPECT_EQ(kdm_Create(&kdm, &config, &scarce), KDM_NO_MEMORY) << limit;
        EXPECT_EQ(kdm, nullptr);
        EXPECT_EQ(live, 0) << limit;
    }
}

class KdmManagerTest : public ::testing::Test {
protected:
    void SetUp() override {
        config_ = Config();
        ASSERT_EQ(kdm_Create(&kdm_, &config_, nullptr), KDM_OK);
        // Drops the recorded calls and scripts but not the numbering of clients, which is why the
        // first movie of a test is client 2.
        engine_.Clear();
    }
    void TearDown() override { kdm_->Release(kdm_); }

    // Drops the status and returns null for an unknown name, so pass only locations that Config
    // lists.
    Ikdm_Light* Light(const char* at) {
        Ikdm_Light* t = nullptr;
        kdm_->GetLight(kdm_, at, &t);
        return t;
    }
    Ikdm_Fan* Fan(const char* at) {
        Ikdm_Fan* t = nullptr;
        kdm_->GetFan(kdm_, at, &t);
        return t;
    }
    Ikdm_Rumbler* Rumbler() {
        Ikdm_Rumbler* t = nullptr;
        kdm_->GetRumbler(kdm_, "Everywhere", &t);
        return t;
    }
    // Flushes and tells whether a script went out, and clears the record.
    bool FlushSends() {
        // Compares counts because Flush answers KDM_OK even when the engine refuses the script;
        // the record alone tells whether one was handed over.
        const std::size_t before = engine_.scripts.size();
        EXPECT_EQ(kdm_->Flush(kdm_), KDM_OK);
        const bool sent = engine_.scripts.size() > before;
        engine_.Clear();
        return sent;
    }
    // An empty text stands for no script, so a search in it finds nothing and reads as not sent.
    std::string LastScript() const { return engine_.scripts.empty() ? "" : engine_.scripts.back().text; }

    FakeEngine engine_;
    kdm_Config config_{};
    Ikdm* kdm_ = nullptr;
};

TEST_F(KdmManagerTest, LookupsMatchTheLocationNameExactly) {
    Ikdm_Light* light = nullptr;
    EXPECT_EQ(kdm_->GetLight(kdm_, "NE", &light), KDM_OK);
    char name[8] = {};
    std::uint32_t length = 0;
    EXPECT_EQ(light->GetLocation(light, 2, name, &length), 1);  // "NE" and its zero need 3
    EXPECT_EQ(light->GetLocation(light, 3, name, &length), 0);
    EXPECT_STREQ(name, "NE");
    EXPECT_EQ(length, 3u);
    // The case matters: "N" exists but "n" does not. The failed lookup also replaces the earlier
    // pointer with null.
    EXPECT_EQ(kdm_->GetLight(kdm_, "n", &light), KDM_NO_DEVICE);
    EXPECT_EQ(light, nullptr);
    Ikdm_Fan* fan = nullptr;
    // "C" is a light but not a fan, so each kind is looked up in its own list.
    EXPECT_EQ(kdm_->GetFan(kdm_, "C", &fan), KDM_NO_DEVICE);
    EXPECT_EQ(kdm_->GetFan(kdm_, nullptr, &fan), KDM_BAD_ARGUMENT);
    EXPECT_EQ(kdm_->GetRumbler(kdm_, "Everywhere", nullptr), KDM_BAD_ARGUMENT);
    EXPECT_TRUE(light == nullptr && fan == nullptr);
}

TEST_F(KdmManagerTest, SamplingKeepsItsRatesOnTheCallersClock) {
    // Without this flush the first script of the steps would carry all the devices and hide which
    // one was due.
    ASSERT_TRUE(FlushSends());  // the first flush: everything, then all active
    Ikdm_Light* light = Light("N");
    Ikdm_Fan* fan = Fan("N");
    // At 310 the fan has waited longer than its 250 ms, yet nothing goes out because a sampling
    // took place only 100 ms before, at 210. At 1100 the colour is compared with the 0.5 last
    // taken, not with the 0.52 passed over at 830, so small steps add up until they count.
    struct Step {
        std::uint64_t nowMs;
        float colour, fan;
        bool lightSent, fanSent;
    } steps[] = {
        {100, 0.5f, 0.5f, false, false},  // 0.1 s after the start: nothing is due
        {210, 0.5f, 0.5f, true, false},   // lights (0.2 s) but not fans (0.25 s)
        {310, 0.5f, 0.5f, false, false},  // 0.1 s after the last sample: nothing
        {520, 0.5f, 0.5f, false, true},   // fans now; the light has nothing new
        {830, 0.52f, 0.47f, false, false},  // 0.02 and 0.03 are within the thresholds
        {1100, 0.521f, 0.0f, true, true},   // 0.021 is past it; a fan going to 0 is sent
    };
    for (const Step& s : steps) {
        light->SetColor(light, s.colour, 0, 0);
        fan->SetIntensity(fan, s.fan);
        ASSERT_EQ(kdm_->Update(kdm_, s.nowMs), KDM_OK);
        ASSERT_EQ(kdm_->Flush(kdm_), KDM_OK);
        const std::string sent = LastScript();
        EXPECT_EQ(sent.find("_N_RGB_Fg_Col<asset>") != std::string::npos, s.lightSent) << s.nowMs;
        EXPECT_EQ(sent.find("_N_Fan_Fg<asset>") != std::string::npos, s.fanSent) << s.nowMs;
        engine_.Clear();
    }
}

TEST_F(KdmManagerTest, TheSameFadeTimeIsNotSentAgain) {
    ASSERT_TRUE(FlushSends());
    Ikdm_Light* light = Light("E");
    light->SetFadeTime(light, 1.5f);
    kdm_->Update(kdm_, 300);
    EXPECT_TRUE(FlushSends());
    light->SetFadeTime(light, 1.5f);
    // 300 ms after the last sample the light is due again, so the silence comes from the equal
    // value and not from the rate.
    kdm_->Update(kdm_, 600);
    EXPECT_FALSE(FlushSends());
}

TEST_F(KdmManagerTest, AFlushTheEngineDidNotTakeIsSentAgainAtTheNextSampleOnly) {
    Ikdm_Fan* fan = Fan("S");
    engine_.sendStatus = 2005;
    EXPECT_TRUE(FlushSends());   // the first flush fails
    EXPECT_FALSE(FlushSends());  // not again on the next call: the engine may be gone
    EXPECT_FALSE(FlushSends());
    fan->SetIntensity(fan, 0.6f);
    // The fan is due at 300 ms, and this sample is what allows the refused flush to go out again.
    kdm_->Update(kdm_, 300);
    engine_.sendStatus = 1000;
    ASSERT_EQ(kdm_->Flush(kdm_), KDM_OK);
    // Still the enabling flush (everything, no retracts), now with the fan's value.
    ASSERT_EQ(engine_.scripts.size(), 1u);
    // The engine has accepted nothing yet, so there is nothing to take back.
    EXPECT_EQ(engine_.scripts[0].text.find("<retract>"), std::string::npos);
    // The value is a percentage in three digits: 0.6 becomes 060, and 0.2 further down becomes
    // 020.
    EXPECT_NE(engine_.scripts[0].text.find("_S_Stt_Fan</state><type> Sorn_fan </type><value>060 "), std::string::npos);
    engine_.Clear();
    EXPECT_FALSE(FlushSends());  // taken: nothing left

    // A failed change flush keeps its retracts and fragments for the retry.
    fan->SetIntensity(fan, 0.2f);
    kdm_->Update(kdm_, 600);
    engine_.sendStatus = 2001;
    // True although the send fails, because the fake records a script before its status matters to
    // the manager.
    EXPECT_TRUE(FlushSends());
    kdm_->Update(kdm_, 700);  // nothing due: still held
    EXPECT_FALSE(FlushSends());
    engine_.sendStatus = 1000;
    // 300 ms after the sample at 600, so one is due and the held change goes out.
    kdm_->Update(kdm_, 900);
    ASSERT_EQ(kdm_->Flush(kdm_), KDM_OK);
    ASSERT_EQ(engine_.scripts.size(), 1u);
    EXPECT_NE(engine_.scripts[0].text.find("<fragment>Quayside_Tour_RT_M_S_Fan_Fg </fragment>"), std::string::npos);
    EXPECT_NE(engine_.scripts[0].text.find("<value>020 "), std::string::npos);
}

TEST_F(KdmManagerTest, TheRumblerTakesOnlyRealChanges) {
    ASSERT_TRUE(FlushSends());
    Ikdm_Rumbler* r = Rumbler();
    // Reaches the object behind the table, so the test can read its fields directly.
    kdm_Rumbler* rumbler = kdm_Rumbler::From(r);
    r->SetEffect(r, "Sorn_hit");
    kdm_->Update(kdm_, 300);
    EXPECT_TRUE(FlushSends());

    r->SetEffect(r, "Sorn_hit");                 // the same name
    r->SetEffect(r, "Sorn_effect_name_of_21");   // 21 characters: refused
    // Both periods are refused without a status, so the 1.0 checked below stays in place.
    r->SetPeriod(r, 0.05f);
    r->SetPeriod(r, 11.0f);
    r->SetIntensity(r, 1.02f);                  // outside [0, 1]
    r->SetIntensity(r, 0.98f);                  // within the threshold of 1.0
    kdm_->Update(kdm_, 600);
    EXPECT_FALSE(FlushSends());
    char effect[21] = {};
    EXPECT_EQ(r->GetEffect(r, 20, effect), 0);
    EXPECT_STREQ(effect, "Sorn_hit");
    EXPECT_FLOAT_EQ(rumbler->period, 1.0f);
    EXPECT_FLOAT_EQ(rumbler->intensity, 1.0f);
    // The Update at 600 found no change and left the sample time at 300.
    EXPECT_EQ(rumbler->lastSampleMs, 300u);

    r->SetIntensity(r, 0.0f);
    kdm_->Update(kdm_, 900);
    EXPECT_TRUE(FlushSends());
    EXPECT_FLOAT_EQ(rumbler->intensity, 0.0f);
}

TEST_F(KdmManagerTest, RunScriptReportsTheSend) {
    // Only 2001 is told apart as a time-out; the two other failures share one status. All four
    // scripts are recorded, failed or not.
    struct {
        int send;
        int expected;
    } cases[] = {{1000, KDM_OK}, {2001, KDM_TIMED_OUT}, {2005, KDM_SEND_FAILED}, {2002, KDM_SEND_FAILED}};
    for (auto c : cases) {
        engine_.sendStatus = c.send;
        // The length is 13 characters, without the closing zero.
        EXPECT_EQ(kdm_->RunScript(kdm_, "<sorn></sorn>", 13, 1234), c.expected);
    }
    ASSERT_EQ(engine_.scripts.size(), 4u);
    EXPECT_EQ(engine_.scripts[0].text, "<sorn></sorn>");
    EXPECT_EQ(engine_.scripts[0].timeoutMs, 1234u);
    EXPECT_FALSE(engine_.scripts[0].absolute);
}

// ---- movies

std::uint64_t g_nowNs = 0;
// The tick source is a plain function, so its time has to live in a global that the tests move by
// hand.
std::uint64_t FakeNs() { return g_nowNs; }

class KdmMovieTest : public KdmManagerTest {
protected:
    void SetUp() override {
        // Set before the manager is made and restored after it is released, so both run entirely
        // on the fake clock.
        previous_ = Orb_SetTickSource(FakeNs);
        g_nowNs = 1'000'000'000;
        KdmManagerTest::SetUp();
    }
    void TearDown() override {
        KdmManagerTest::TearDown();
        Orb_SetTickSource(previous_);
    }
    Orb_TickSource previous_ = nullptr;
};

TEST_F(KdmMovieTest, AMovieStartsSuspendedAtZeroAndEndsWithItsEndScript) {
    Ikdm_Movie* movie = nullptr;
    ASSERT_EQ(kdm_->CreateMovie(kdm_, "START", 5, "END", 3, &movie), KDM_OK);
    char flag = 0;
    movie->IsSuspended(movie, &flag);
    EXPECT_EQ(flag, 1);
    movie->Release(movie);
    // Client 2 is the movie's own connection. It is suspended and set to zero before the start
    // script goes out, and the end script goes before the client is released.
    EXPECT_EQ(engine_.calls, (std::vector<std::string>{"connect 0 0 5000", "suspend 2", "settime 2 0 100", "send 2",
                                                       "send 2", "release client 2"}));
    ASSERT_EQ(engine_.scripts.size(), 2u);
    EXPECT_EQ(engine_.scripts[0].text, "START");
    EXPECT_TRUE(engine_.scripts[0].absolute);
    EXPECT_EQ(engine_.scripts[0].timeoutMs, 10000u);
    EXPECT_EQ(engine_.scripts[1].text, "END");
    EXPECT_FALSE(engine_.scripts[1].absolute);

    Ikdm_Movie* none = reinterpret_cast<Ikdm_Movie*>(1);
    // Bad arguments return before the out pointer is written. It is the failed connection further
    // down that turns the preset 1 into null.
    EXPECT_EQ(kdm_->CreateMovie(kdm_, nullptr, 5, "END", 3, &none), KDM_BAD_ARGUMENT);
    EXPECT_EQ(kdm_->CreateMovie(kdm_, "S", 1, "E", 0, &none), KDM_BAD_ARGUMENT);
    // The manager is already connected, so this touches only the connection a new movie asks for.
    engine_.connectStatus = 2001;
    EXPECT_EQ(kdm_->CreateMovie(kdm_, "S", 1, "E", 1, &none), KDM_SEND_FAILED);
    EXPECT_EQ(none, nullptr);
}

int g_liveBlocks = 0;

TEST_F(KdmMovieTest, AMovieReleasedAfterItsManagerStillEndsAndFreesItsCopies) {
    kdm_Allocator counted{[](std::uint32_t n) {
                              ++g_liveBlocks;
                              return std::malloc(n);
                          },
                          [](void* p) {
                              --g_liveBlocks;
                              std::free(p);
                          }};
    struct Case {
        const char* what;
        const kdm_Allocator* allocator;
    };
    const Case cases[] = {{"the process heap", nullptr}, {"the caller's pair", &counted}};
    for (const Case& c : cases) {
        g_liveBlocks = 0;
        Ikdm* kdm = nullptr;
        ASSERT_EQ(kdm_Create(&kdm, &config_, c.allocator), KDM_OK) << c.what;
        Ikdm_Movie* movie = nullptr;
        ASSERT_EQ(kdm->CreateMovie(kdm, "S", 1, "END", 3, &movie), KDM_OK) << c.what;
        // Read from the engine because this manager takes a client number too, beside the
        // fixture's: the movie is client 3 in the first case and 5 in the second.
        const std::string client = std::to_string(engine_.clientsMade);
        kdm->Release(kdm);  // the wrong order: the manager goes first
        // Removes what the manager's release recorded, so the list below holds the movie's calls
        // alone.
        engine_.Clear();
        movie->Release(movie);
        EXPECT_EQ(engine_.calls, (std::vector<std::string>{"send " + client, "release client " + client})) << c.what;
        ASSERT_EQ(engine_.scripts.size(), 1u) << c.what;
        EXPECT_EQ(engine_.scripts[0].text, "END") << c.what;
        // This tells something only in the second case, as the process heap does not touch the
        // counter.
        EXPECT_EQ(g_liveBlocks, 0) << c.what;  // every copy went back to the pair
    }
}

TEST_F(KdmMovieTest, TheEngineClockFollowsThePlaybackWhenItDrifts) {
    Ikdm_Movie* movie = nullptr;
    ASSERT_EQ(kdm_->CreateMovie(kdm_, "S", 1, "E", 1, &movie), KDM_OK);
    engine_.Clear();
    const float nan = std::numeric_limits<float>::quiet_NaN();
    // The jump to 7.0 moves the reference there, so 8.0 one second later is in step. At 12.0 the
    // clock has gone 2 s and the playback 5 s, but the engine at 11900 is within 200 ms of 12000,
    // so it is asked and not set.
    struct Step {
        std::uint64_t advanceMs;
        float now;
        std::uint64_t engineMs;
        std::vector<std::string> calls;
    } steps[] = {
        {1000, 1.1f, 1000, {}},                                      // 0.1 s ahead: in step
        {1000, 7.0f, 2000, {"gettime 2 25", "settime 2 7000 100"}},  // a 5 s jump
        {1000, 8.0f, 7000, {}},                                      // in step since the setting
        {1000, 12.0f, 11900, {"gettime 2 25"}},                      // the engine is near enough
        {0, -5.0f, 11900, {"gettime 2 25", "settime 2 0 100"}},      // negative: 0
        {0, nan, 500, {}},                                           // NaN: 0 as well, in step
        {0, 1e30f, 0, {"gettime 2 25", "settime 2 4611686018427387903 100"}},
    };
    for (const Step& s : steps) {
        g_nowNs += s.advanceMs * 1'000'000;
        // The fake's time does not run by itself; each step says what the engine would answer.
        engine_.engineTimeMs = s.engineMs;
        movie->Update(movie, s.now);
        EXPECT_EQ(engine_.calls, s.calls) << s.now;
        engine_.Clear();
    }
    // When the engine's time cannot be read, no time is set, however large the drift.
    engine_.getTimeStatus = 2001;
    g_nowNs += 1000 * 1'000'000;
    movie->Update(movie, 100.0f);
    EXPECT_EQ(engine_.calls, std::vector<std::string>{"gettime 2 25"});
    movie->Release(movie);
}

TEST_F(KdmMovieTest, FreezeAndSuspendAreSentOnlyOnChange) {
    Ikdm_Movie* movie = nullptr;
    ASSERT_EQ(kdm_->CreateMovie(kdm_, "S", 1, "E", 1, &movie), KDM_OK);
    engine_.Clear();
    movie->SetFrozen(movie, true);
    movie->SetFrozen(movie, true);
    movie->SetFrozen(movie, false);
    // No call is expected here, since creation has already suspended the movie.
    movie->SetSuspended(movie, true);  // it starts suspended
    movie->SetSuspended(movie, false);
    // Preset to 1, so the zeros below show that the getters wrote to them.
    char frozen = 1, suspended = 1;
    movie->IsFrozen(movie, &frozen);
    movie->IsSuspended(movie, &suspended);
    EXPECT_EQ(frozen, 0);
    EXPECT_EQ(suspended, 0);
    EXPECT_EQ(engine_.calls, (std::vector<std::string>{"freeze 2", "unfreeze 2", "resume 2"}));
    movie->Release(movie);
}

}  // namespace
}  // namespace Sorn_Plugin
