// Seeded random runs: applications and devices come and go, send random
// scripts and retractions, freeze, suspend, set their time and speed. When
// every application has gone nothing of theirs may be left, and every device
// must last have heard that it renders nothing; when the devices have gone
// too, every registry and every location is empty.
//
// A short run of seeds goes with every test run; SORN_RANDOM_RUN_SEEDS=N
// runs N seeds. A seed that once failed becomes a case of kFixedSeeds.
#include "engine/core/internal/EngineState.h"
#include "engine/core/internal/Source.h"
#include "engine/core/internal/Space.h"
#include "engine/core/testing/CommandDecoder.h"
#include "engine/core/testing/Harness.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <map>
#include <random>
#include <set>
#include <sstream>
#include <string>
#include <vector>

namespace Sorn_Engine_ns {
namespace {

constexpr std::uint32_t kShortRunSeeds = 300;
// Part of what a seed stands for: another number here also changes the runs of kFixedSeeds.
constexpr int kOperations = 60;

class Rng {
public:
    explicit Rng(std::uint32_t seed) : gen_(seed) {}
    // 0 to n - 1 (mt19937 is the same everywhere; the modulo keeps it so).
    int Below(int n) { return static_cast<int>(gen_() % static_cast<std::uint32_t>(n)); }
    // True once in n on average. It costs one draw, so adding or removing a call shifts all later
    // draws of the run. n must be above zero, as Below divides by it.
    bool OneIn(int n) { return Below(n) == 0; }
    // Takes the array by reference, so its length comes from the type and cannot disagree with the
    // table.
    template <class T, std::size_t N>
    const T& Pick(const T (&items)[N]) {
        return items[Below(static_cast<int>(N))];
    }

private:
    std::mt19937 gen_;
};

// These pools are small on purpose of the checks: scripts made independently must often meet on
// the same state, place, type or event, or nothing would be rendered.
const char* const kStates[] = {"red", "blue", "green"};
const char* const kPlaces[] = {"n", "s", "anywhere", "everywhere"};
const char* const kTypes[] = {"light", "fan"};
const char* const kEvents[] = {"v0", "v1"};

std::string Tag(const std::string& tag, const std::string& text) { return "<" + tag + ">" + text + "</" + tag + ">"; }
// Works in hundredths of a second, so the last digit is dropped: 290 gives "00:00:00.29". Callers
// pass multiples of 10.
std::string Ms(int ms) {  // a relative time of up to 9.99 s
    char b[32];
    std::snprintf(b, sizeof b, "00:00:%02d.%02d", ms / 1000, (ms % 1000) / 10);
    return b;
}

// Scripts of an application: experiences and media.
class ScriptMaker {
public:
    explicit ScriptMaker(Rng& rng) : r_(rng) {}

    std::string ApplicationScript() {
        std::string s;
        const int sections = 1 + r_.Below(2);
        for (int i = 0; i < sections; ++i) s += r_.OneIn(2) ? ExperienceSection() : MediaSection();
        return "<sorn>" + s + "</sorn>";
    }
    // The first section bears the source's own name and a second one adds "b", so source D0 can
    // register both D0 and D0b.
    std::string DeviceScript(const std::string& device) {
        std::string s;
        const int sections = 1 + r_.Below(2);
        for (int i = 0; i < sections; ++i) s += DeviceSection(i == 0 ? device : device + "b");
        return "<sorn>" + s + "</sorn>";
    }
    // Draws from the same names as the sections, e0, e1, m0 and m1, without looking at what was
    // sent. The target may therefore not exist.
    std::string ApplicationRetraction() {
        const bool experience = r_.OneIn(2);
        return Retraction(experience ? "experience" : "media", (experience ? "e" : "m") + std::to_string(r_.Below(2)));
    }
    std::string DeviceRetraction(const std::string& device) {
        return Retraction("device", r_.OneIn(3) ? device + "b" : device);
    }

private:
    std::string Retraction(const std::string& kind, const std::string& name) {
        std::string body = name;
        // Half the time only one fragment is withdrawn, as in "e1" followed by a fragment element
        // holding "f0"; otherwise the whole section goes.
        if (r_.OneIn(2)) body += Tag("fragment", "f" + std::to_string(r_.Below(2)));
        return "<sorn><retract>" + Tag(kind, body) + "</retract></sorn>";
    }
    // Two of the five draws add nothing, so sections with a default priority mix with raised,
    // lowered and exclusive ones.
    std::string Head() {
        switch (r_.Below(5)) {
            case 0: return "<level>high</level>";
            case 1: return "<level>low</level>";
            case 2: return "<exclusive>yes</exclusive>";
            default: return "";
        }
    }
    std::string Event() {
        // Lasts for ever one time in three, otherwise 10 to 300 ms in steps of 10.
        return "<event>" + Tag("name", r_.Pick(kEvents)) +
               Tag("duration", r_.OneIn(3) ? std::string("forever") : Ms(10 * (1 + r_.Below(30)))) + "</event>";
    }
    std::string Action() {
        // Kind and name are drawn separately, so this can ask for an experience "m1", a name that
        // the sections below give only to media. Such a retraction finds no target.
        if (r_.OneIn(3))
            return "<retract>" + Tag(r_.OneIn(2) ? "experience" : "media",
                                     (r_.OneIn(2) ? "e" : "m") + std::to_string(r_.Below(2))) +
                   "</retract>";
        return Event();
    }
    std::string Object(int index) {
        std::string o = Tag("name", "o" + std::to_string(index)) + Tag("state", r_.Pick(kStates));
        // The second state may equal the first, which tests a state named twice.
        if (r_.OneIn(3)) o += Tag("state", r_.Pick(kStates));
        o += Tag("location", r_.Pick(kPlaces));
        // One in four starts now, one in four at a time of day from 10:00:00 to 10:00:02, and the
        // rest 0 to 290 ms ahead.
        switch (r_.Below(4)) {
            case 0: o += Tag("start_time", "now"); break;
            case 1: o += Tag("start_time", "10:00:0" + std::to_string(r_.Below(3))); break;
            default: o += Tag("start_time", "+" + Ms(10 * r_.Below(30))); break;
        }
        switch (r_.Below(4)) {
            // Leaves the duration out altogether, which is a case of its own beside "forever" and
            // a length of 10 to 400 ms.
            case 0: break;
            case 1: o += Tag("duration", "forever"); break;
            default: o += Tag("duration", Ms(10 * (1 + r_.Below(40)))); break;
        }
        if (r_.OneIn(3)) {
            // A count of 0 repeats without limit, and the gap runs from 0 to 90 ms, so an
            // unlimited repeat without a pause can come up. The at_gap action belongs inside the
            // count element, while until follows it inside repeat.
            std::string count = std::to_string(r_.Below(4)) + Tag("gap", Ms(10 * r_.Below(10)));
            if (r_.OneIn(2)) count += Tag("at_gap", Action());
            std::string repeat = Tag("count", count);
            if (r_.OneIn(3)) repeat += Tag("until", r_.Pick(kEvents));
            o += Tag("repeat", repeat);
        }
        if (r_.OneIn(3)) o += Tag("at_end", Action());
        if (r_.OneIn(3)) {
            // Either an event adds a state or a time adds a location, so both kinds of condition
            // and both kinds of addition are used.
            o += r_.OneIn(2) ? Tag("when", std::string(r_.Pick(kEvents)) + " " + Tag("state", r_.Pick(kStates)))
                             : Tag("when", "after +" + Ms(10 * r_.Below(20)) + " " + Tag("location", r_.Pick(kPlaces)));
        }
        return Tag("object", o);
    }
    std::string ExperienceSection() {
        std::string fragments;
        const int n = 1 + r_.Below(2);
        for (int f = 0; f < n; ++f) {
            // Names are drawn, not numbered, so two fragments of one section may both be "f0". The
            // objects inside can share a name in the same way.
            std::string content = Tag("name", "f" + std::to_string(r_.Below(2)));
            // May be zero, which leaves a fragment with no object and perhaps just an event
            // reference.
            const int objects = r_.Below(3);
            for (int i = 0; i < objects; ++i) content += Object(r_.Below(3));
            if (r_.OneIn(3))
                content += "<event>" + std::string(r_.Pick(kEvents)) + " " +
                           (r_.OneIn(3) ? std::string("forever") : Ms(10 * (1 + r_.Below(30)))) + "</event>";
            fragments += Tag("fragment", content);
        }
        return Tag("experience", Tag("name", "e" + std::to_string(r_.Below(2))) + Head() + fragments);
    }
    std::string MediaSection() {
        std::string fragments;
        const int n = 1 + r_.Below(2);
        for (int f = 0; f < n; ++f) {
            std::string content = Tag("name", "f" + std::to_string(r_.Below(2)));
            // Unlike an experience's fragment, a media fragment has at least one leaf: an effect
            // one time in three, otherwise an asset.
            const int leaves = 1 + r_.Below(3);
            for (int i = 0; i < leaves; ++i) {
                if (r_.OneIn(3))
                    content += Tag("effect", Tag("name", "x" + std::to_string(r_.Below(2))) +
                                                 Tag("state", r_.Pick(kStates)) + Tag("type", r_.Pick(kTypes)) +
                                                 Tag("value", r_.OneIn(2) ? "strobe" : "pulse") +
                                                 Tag("parameter", "rate=" + std::to_string(r_.Below(9))));
                else
                    content += Tag("asset", Tag("name", "a" + std::to_string(r_.Below(3))) +
                                                Tag("state", r_.Pick(kStates)) + Tag("type", r_.Pick(kTypes)) +
                                                Tag("value", "RGB " + std::to_string(r_.Below(256)) + " 0 0"));
            }
            fragments += Tag("fragment", content);
        }
        return Tag("media", Tag("name", "m" + std::to_string(r_.Below(2))) + Head() + fragments);
    }
    std::string DeviceSection(const std::string& name) {
        std::string fragments;
        const int n = 1 + r_.Below(2);
        for (int f = 0; f < n; ++f) {
            std::string content = Tag("name", "f" + std::to_string(r_.Below(2)));
            // Types and places come from the same tables as the media and objects, so capabilities
            // can be given jobs. The only effect offered is "strobe", while media also ask for
            // "pulse", so some effects find no capability that names them.
            const int capabilities = 1 + r_.Below(2);
            for (int i = 0; i < capabilities; ++i)
                content += Tag("capability", Tag("name", "c" + std::to_string(r_.Below(2))) +
                                                 Tag("type", r_.Pick(kTypes)) + Tag("location", r_.Pick(kPlaces)) +
                                                 (r_.OneIn(2) ? Tag("effect", "strobe") : ""));
            fragments += Tag("fragment", content);
        }
        return Tag("device", Tag("name", name) + Head() + fragments);
    }

    // The run's own generator, not a copy, so operations and script contents come out of one
    // sequence.
    Rng& r_;
};

// One seed's run: the operations as they happened, and what went wrong.
class RandomRun {
public:
    explicit RandomRun(std::uint32_t seed) : rng_(seed), make_(rng_) {}

    std::vector<std::string> Play() {
        Connect();
        for (int i = 0; i < kOperations; ++i) Operate();
        // Every application goes; the devices are told what that leaves them.
        for (const char* app : kApps)
            if (h_.Find(app)) Do(std::string("disconnect ") + app, [&] { h_.Disconnect(app); });
        // Rounds are needed before the check, as the devices learn only through them that nothing
        // is left to render.
        Rounds(3);
        CheckApplicationsGone();
        for (const char* device : kDevices)
            if (h_.Find(device)) Do(std::string("disconnect ") + device, [&] { h_.Disconnect(device); });
        // The devices go only after the first check, which needs them connected to see what they
        // still hold.
        Rounds(1);
        CheckEverythingGone();
        return problems_;
    }
    const std::vector<std::string>& Log() const { return log_; }

private:
    static constexpr const char* kApps[] = {"A0", "A1", "A2"};
    static constexpr const char* kDevices[] = {"D0", "D1", "D2"};

    template <class F>
    void Do(const std::string& what, F f) {
        // Written before the operation runs, so that lines added from inside it, such as a
        // device's registration, come after it.
        log_.push_back("t=" + std::to_string(h_.Now() - h_.Start()) + " " + what);
        f();
    }

    void Connect() {
        // A0 is always there at the start and each device two times in three. The other
        // applications appear only through Operate.
        ConnectApp(0);
        for (int d = 0; d < 3; ++d)
            if (!rng_.OneIn(3)) ConnectDevice(d);
    }
    // Puts A2 in space 2, where ConnectDevice also puts D2; the others share space 1. Both spaces
    // can thus hold an application with a device.
    std::uint16_t SpaceOfApp(int a) { return a == 2 ? 2 : 1; }
    void ConnectApp(int a) {
        Do(std::string("connect ") + kApps[a], [&] { h_.App(kApps[a], SpaceOfApp(a)); });
    }
    void ConnectDevice(int d) {
        const std::string name = kDevices[d];
        const std::uint16_t space = d == 2 ? 2 : 1;
        Do("connect " + name + " to space " + std::to_string(space), [&] {
            // Forgets what an earlier connection of the same name heard, so the final check judges
            // only the present one.
            last_.erase(name);
            // The callback keeps its own copy of the name, because it is called long after this
            // function has returned.
            if (!h_.Device(name, space, [this, name](const FakeDevice::Bytes& b) { last_[name] = b; })) return;
            const std::string script = make_.DeviceScript(name);
            log_.push_back("  " + name + " registers " + script);
            h_.Script(name, script);
        });
    }
    void Rounds(int n) {
        for (int i = 0; i < n; ++i) {
            // Three rounds in four take 10 ms, the grid of the scripts' times. The others take 1
            // to 9 and push later rounds off that grid.
            const std::uint64_t step = rng_.OneIn(4) ? 1 + rng_.Below(9) : 10;
            h_.RoundAt(h_.Now() + step);
        }
    }

    void Operate() {
        // Both are drawn whatever the operation, so this part of the sequence does not depend on
        // what is connected.
        const int app = rng_.Below(3);
        const int device = rng_.Below(3);
        Source* a = h_.Find(kApps[app]);
        Source* d = h_.Find(kDevices[device]);
        // Three of the twelve draws send an application script and two let time pass. When the
        // source is missing, a script draw connects it instead, while the other application draws
        // do nothing, so a run may have fewer than 60 effective operations.
        switch (rng_.Below(12)) {
            case 0:
            case 1:
            case 2:
                if (!a) return ConnectApp(app);
                return Script(kApps[app], make_.ApplicationScript());
            case 3:
                if (!a) return;
                return Script(kApps[app], make_.ApplicationRetraction());
            case 4:
                if (!d) return ConnectDevice(device);
                return Script(kDevices[device], rng_.OneIn(2) ? make_.DeviceRetraction(kDevices[device])
                                                              : make_.DeviceScript(kDevices[device]));
            case 5:
                if (!a) return;
                // Switches on two times in three and off otherwise, without regard to the present
                // state, so repeated and needless switches occur. Suspend below does the same.
                return Do(std::string(kApps[app]) + " freeze", [&] { h_.Core().Freeze(a, !rng_.OneIn(3)); });
            case 6:
                if (!a) return;
                return Do(std::string(kApps[app]) + " suspend", [&] { h_.Core().Suspend(a, !rng_.OneIn(3)); });
            case 7:
                if (!a) return;
                return SetTime(a, app);
            case 8: {
                if (!a) return;
                // 65535 is -1 as a signed 16-bit number, which is how the log prints it, so that
                // source runs backwards. 0 over 1 makes it stand still.
                static const std::uint16_t kSpeeds[][2] = {{1, 1}, {2, 1}, {1, 2}, {65535, 1}, {0, 1}, {3, 2}};
                const auto& speed = rng_.Pick(kSpeeds);
                return Do(std::string(kApps[app]) + " speed " + std::to_string(static_cast<std::int16_t>(speed[0])) +
                              "/" + std::to_string(speed[1]),
                          [&] { h_.Core().SetSpeed(a, speed[0], speed[1]); });
            }
            case 9:
                // A connected application goes half the time. Otherwise the drawn device goes if
                // it is there, and is connected if it is not.
                if (a && rng_.OneIn(2)) return Do(std::string("disconnect ") + kApps[app], [&] { h_.Disconnect(kApps[app]); });
                if (d) return Do(std::string("disconnect ") + kDevices[device], [&] { h_.Disconnect(kDevices[device]); });
                return ConnectDevice(device);
            default:
                return Do("rounds", [&] { Rounds(1 + rng_.Below(8)); });
        }
    }
    void Script(const std::string& source, const std::string& text) {
        // Half the scripts are sent with no offset; the rest get 0 to 90 ms, so that some take
        // force later.
        const std::uint64_t rel = rng_.OneIn(2) ? 0 : 10 * rng_.Below(10);
        Do(source + " script +" + std::to_string(rel) + " " + text, [&] { h_.Script(source, text, rel); });
    }
    void SetTime(Source* a, int app) {
        // From 0 to 2992 ms, which may lie behind or ahead of the source's time. The last draw
        // moves it up to 2 ms off the 10 ms grid.
        const std::uint64_t t = 10 * rng_.Below(300) + rng_.Below(3);
        Do(std::string(kApps[app]) + " settime " + std::to_string(t), [&] { h_.Core().SetTime(a, t); });
    }

    void Problem(const std::string& what) { problems_.push_back(what); }

    // The source must be listed in this very space, so a capability whose device belongs to
    // another space is reported as well.
    bool IsLiveDevice(const Space& space, const Source* owner) const {
        if (!owner || !owner->device) return false;
        for (const auto& [serial, source] : space.sources)
            if (source == owner) return true;
        return false;
    }

    // Nothing of any application is left; devices keep only what their own
    // scripts registered, and each last heard that it renders nothing.
    void CheckApplicationsGone() {
        for (auto& [id, space] : h_.Core().State().spaces) {
            const std::string in = "space " + std::to_string(id) + ": ";
            for (const auto& [serial, source] : space.sources)
                if (source->application) Problem(in + "an application source is left");
            if (!space.priorities[kExperiencePriorities].empty()) Problem(in + "experience priorities are left");
            if (!space.priorities[kMediaPriorities].empty()) Problem(in + "media priorities are left");
            // The device registry holds exactly what the device tracks in force registered.
            std::map<std::uint32_t, std::uint32_t> expected;
            for (const auto& [serial, source] : space.sources) {
                if (!source->activeObjects.empty()) Problem(in + "a device source has active objects");
                for (const auto& [name, device] : source->devices) {
                    const EngineCommand* c = device.Current();
                    // Counts the tracks by the top four bits of their priority. Tracks without a
                    // command in force, switched off, or with the lowest bit clear must not appear
                    // in the registry.
                    if (c && !device.IsOff() && (c->priority & 1u)) ++expected[c->priority & 0xF0000000u];
                }
            }
            std::map<std::uint32_t, std::uint32_t> actual;
            // The registry stores how many there are beyond the first: one entry in a class is
            // kept as 0 and three as 2. Adding one makes it comparable with the count above.
            for (const auto& [cls, more] : space.priorities[kDevicePriorities]) actual[cls] = more + 1;
            if (actual != expected) Problem(in + "the device priorities differ from what the devices registered");
            for (const auto& [key, location] : space.locations) {
                const std::string at = in + "location " + std::string(key.height.View()) + "/" +
                                       std::string(key.place.View()) + ": ";
                if (!location.objects.empty()) Problem(at + "objects are left");
                for (const CapabilityTrack* c : location.capabilities) {
                    if (!IsLiveDevice(space, c->Owner())) Problem(at + "a capability of no live device");
                    // A connected device keeps its capabilities, but with no objects left none of
                    // them may still have work.
                    if (c->jobObject) Problem(at + "a capability still has a job");
                }
            }
            for (const auto& [name, state] : space.eventStates)
                if (state.Holders() != 0) Problem(in + "event " + std::string(name.View()) + " still has holders");
            CheckMediaRegistry(space, in, false);
        }
        for (const char* device : kDevices) {
            if (!h_.Find(device)) continue;
            auto it = last_.find(device);
            // A device that has heard nothing since it connected passes: it was never told to
            // render, so it needs no "off".
            if (it == last_.end()) continue;
            const FakeDevice::Bytes& b = it->second;
            // The length is tested first, so the bytes read after it exist. Bytes 2 and 3 are left
            // out of the comparison, since they may differ in an "off" message.
            if (b.size() < 6 || b[0] != 0 || b[1] != 0 || b[4] != 0 || b[5] != 0)
                Problem(std::string(device) + "'s last message is not \"off\": " + DecodeLine(b));
        }
    }

    // Assets and effects come from application media, so they must be gone in both checks.
    // Capabilities may stay in the first check if their device is live; with devicesGone set, each
    // one left is a problem.
    void CheckMediaRegistry(Space& space, const std::string& in, bool devicesGone) {
        for (const auto& [type, entry] : space.namedEntries) {
            for (const auto& [state, e] : entry.states) {
                const std::string at = in + "registry " + std::string(type.View()) + "/" + std::string(state.View()) + ": ";
                if (!e.assets.empty()) Problem(at + "assets are left");
                // The entry for an effect's name may remain as long as its list of tracks is
                // empty.
                for (const auto& [effect, tracks] : e.effects)
                    if (!tracks.tracks.empty()) Problem(at + "effects are left");
                for (const CapabilityTrack* c : e.capabilities)
                    if (devicesGone || !IsLiveDevice(space, c->Owner())) Problem(at + "a capability is left");
            }
        }
    }

    void CheckEverythingGone() {
        for (auto& [id, space] : h_.Core().State().spaces) {
            const std::string in = "space " + std::to_string(id) + " without sources: ";
            if (!space.sources.empty()) Problem(in + "sources are left");
            for (const auto& registry : space.priorities)
                if (!registry.empty()) Problem(in + "priorities are left");
            // Locations may remain in the map, but without content. Sources and priorities, by
            // contrast, must be gone entirely.
            for (const auto& [key, location] : space.locations)
                if (!location.objects.empty() || !location.capabilities.empty())
                    Problem(in + "location " + std::string(key.height.View()) + "/" + std::string(key.place.View()) +
                            " is not empty");
            for (const auto& [name, state] : space.eventStates)
                if (state.Holders() != 0) Problem(in + "event " + std::string(name.View()) + " still has holders");
            CheckMediaRegistry(space, in, true);
        }
    }

    // Must stay ahead of make_: members are initialised in the order they are declared, and make_
    // draws from this one.
    Rng rng_;
    ScriptMaker make_;
    Harness h_;
    std::map<std::string, FakeDevice::Bytes> last_;  // each device's last message
    std::vector<std::string> log_;
    std::vector<std::string> problems_;
};

// Call after Play, which fills the log. The operations are listed in the order they happened, so a
// failing run can be followed step by step.
std::string Report(std::uint32_t seed, const std::vector<std::string>& problems, const RandomRun& run) {
    std::ostringstream out;
    out << "seed " << seed << ":\n";
    for (const std::string& p : problems) out << "  " << p << "\n";
    out << "after:\n";
    for (const std::string& l : run.Log()) out << "  " << l << "\n";
    return out.str();
}

// Seeds that once found a fault, kept whatever the run's length. A seed
// names a run only while the script maker and the operations stay as they
// are: whoever changes them finds the fault's seeds again (undo the mend,
// run a long run) and puts them here.
struct FixedSeed {
    const char* fault;
    std::uint32_t seed;
};
const FixedSeed kFixedSeeds[] = {
    // A device section retracted whole while it rendered was never told off.
    {"RetractedDeviceSection", 261},
    {"RetractedDeviceSection", 324},
    {"RetractedDeviceSection", 644},
};

class RandomRunFixed : public ::testing::TestWithParam<FixedSeed> {};

TEST_P(RandomRunFixed, LeavesNothingOfTheApplicationsAndEveryDeviceOff) {
    RandomRun run(GetParam().seed);
    const std::vector<std::string> problems = run.Play();
    EXPECT_TRUE(problems.empty()) << Report(GetParam().seed, problems, run);
}

INSTANTIATE_TEST_SUITE_P(Seeds, RandomRunFixed, ::testing::ValuesIn(kFixedSeeds),
                         [](const auto& info) { return std::string(info.param.fault) + std::to_string(info.param.seed); });

TEST(RandomRuns, LeavesNothingOfTheApplicationsAndEveryDeviceOff) {
    std::uint32_t seeds = kShortRunSeeds;
    // The variable replaces the usual 300, so it can shorten the run as well as lengthen it.
    if (const char* n = std::getenv("SORN_RANDOM_RUN_SEEDS")) seeds = static_cast<std::uint32_t>(std::strtoul(n, nullptr, 10));
    std::uint32_t failed = 0;
    // Stops after the third failing seed, as each one adds its whole log to the output. Every seed
    // gets a fresh run with its own harness, so a failure can be repeated with its seed alone.
    for (std::uint32_t seed = 1; seed <= seeds && failed < 3; ++seed) {
        RandomRun run(seed);
        const std::vector<std::string> problems = run.Play();
        if (problems.empty()) continue;
        ++failed;
        ADD_FAILURE() << Report(seed, problems, run);
    }
}

}  // namespace
}  // namespace Sorn_Engine_ns
