/*
 * Turns the child values of a host channel into requests to one effect library that the Sorn
 * channels share. CallChannel is the entry: it creates the library on first use, picks a branch by
 * the current mode, reads the children by number and passes the values on. The light, fan and
 * rumble methods only set values on the devices; a channel in Update mode has the library sample
 * and flush them. The library pointer, its flag and the channel count are static, so the last
 * channel destroyed releases the library, and g_initOnce prevents a second creation.
 */
#include "plugin/Sorn.h"

#include "plugin/internal/SornInternal.h"

#include <cmath>
#include <cstring>
#include <new>
#include <vector>

// True only while pIkdm holds a library that started. The effect methods use pIkdm unchecked and
// rely on CallChannel testing this flag first.
bool Sorn::sornInit = false;
Ikdm* Sorn::pIkdm = nullptr;
int Sorn::refCount = 0;

namespace {

constexpr const char* kModes[] = {"undef", "Light", "Fan", "Rumble", "Script", "Update"};

const char* kLightLocations[] = {"N", "NE", "E", "SE", "S", "SW", "W", "NW", "C"};
const char* kFanLocations[] = {"N", "NE", "E", "SE", "S", "SW", "W", "NW"};
const char* kRumblerLocations[] = {"Everywhere"};
constexpr unsigned kLightCount = 9;
constexpr unsigned kFanCount = 8;
constexpr unsigned kRumblerCount = 1;
// In the order of the light names; the fans use the first eight. The ninth entry gives the centre
// light angle 0, so it behaves like N.
constexpr float kCompassAngles[kLightCount] = {0, 45, 90, 135, 180, 225, 270, 315, 0};

constexpr const char* kRumbleEffects[11] = {"Sorn_boing", "Sorn_crash", "Sorn_engine", "Sorn_explosion",
                                            "Sorn_hit",   "Sorn_quake", "Sorn_rattle", "Sorn_road",
                                            "Sorn_shot",  "Sorn_thud",  "Sorn_thunder"};
// One past the last index of kRumbleEffects; DoRumbleEffect turns it into a null name.
constexpr int kNoRumbleEffect = 11;

constexpr std::uint32_t kScriptTimeoutMs = 5000;

// The library may be created once per process.
bool g_initOnce = true;
// Script texts are copied here before they are sent; it only grows.
std::vector<char> g_scriptBuffer;

}  // namespace

namespace Sorn_Plugin {

// Call it with no channel alive: it zeroes the count, and a later destructor would take it below
// zero.
void ResetSornForTesting() {
    if (Sorn::pIkdm) Sorn::pIkdm->Release(Sorn::pIkdm);
    Sorn::pIkdm = nullptr;
    Sorn::sornInit = false;
    Sorn::refCount = 0;
    g_initOnce = true;
}

int RumbleModeFromChild(float value) {
    // Clamped in float first: the int conversion of NaN or a huge value is
    // undefined. -1 and 12 already mean the first effect and no effect.
    if (std::isnan(value)) return kNoRumbleEffect;
    if (value < -1.0f) value = -1.0f;
    if (value > 12.0f) value = 12.0f;
    // Drops the fraction: 2.9 gives 2, and -0.5 gives 0.
    return static_cast<int>(value);
}

}  // namespace Sorn_Plugin

const ChannelType* GetType() {
    static ChannelType type;
    std::memset(type.name, 0, sizeof type.name);
    std::strncpy(type.name, "Sorn", sizeof type.name - 1);
    type.typeGuid = GUID{0x4F140B56, 0x1A7E, 0x4309, {0x8B, 0xC5, 0xB1, 0x8C, 0x9C, 0x1B, 0x92, 0x7E}};
    type.baseGuid = kUlvFloatChannelGuid;
    type.word120 = 1;
    type.word128 = 0;
    return &type;
}

Sorn* InitDLL() {
    // Null when memory is exhausted: no exception crosses into the host.
    try {
        return new Sorn();
    } catch (...) {
        return nullptr;
    }
}

Sorn::Sorn() {
    ++refCount;
    SetChannelName("Sorn");
    CCI_SetPrefix("SORN_");
    // CCI_CreateChildLinks and CallChannel compare against these same names, so a new mode needs
    // its branches there.
    for (const char* mode : kModes) CCI_AddMode(mode, mode);
}

Sorn::Sorn(const Sorn& other) : CommandChannelInterface(other) { ++refCount; }

// The count stays as it is: both objects were counted when they were constructed.
Sorn& Sorn::operator=(const Sorn& other) {
    CommandChannelInterface::operator=(other);
    return *this;
}

Sorn::~Sorn() {
    --refCount;
    // The flag matters too: if no channel was ever called, or the library failed to start, pIkdm
    // is null here.
    if (refCount == 0 && sornInit) {
        pIkdm->Release(pIkdm);
        pIkdm = nullptr;
        sornInit = false;
    }
}

bool Sorn::SaveChannel(OrbFileSaver& saver) {
    // The base part goes first, then the interface's; LoadChannel has to read in the same order.
    if (!Orb_Channel::SaveChannel(saver)) return false;
    return CommandChannelInterface::SaveChannel(saver);
}

bool Sorn::LoadChannel(OrbFileLoader& loader, Orb_ChannelGroup* group) {
    if (!Orb_Channel::LoadChannel(loader, group)) return false;
    return CommandChannelInterface::LoadChannel(loader, group);
}

void Sorn::DoDependencyInit(Orb_List*) {}

void Sorn::CCI_CreateChildLinks() {
    // Drops the previous mode's count. The order of creation below fixes the child numbers
    // CallChannel reads: in Light mode Color is 0 and the floats are 1 to 5.
    SetChildCreationCount(0);
    ChildCreation record{};
    unsigned index = 0;
    if (IsCurrMode("Light")) {
        CCI_CreateVectorChildLink(index, &record, "Color", 1, 1, 0);
        for (const char* name : {"Intensity", "FadeTime", "Direction Angle", "Spread Angle1", "Spread Angle2"})
            CCI_CreateFloatChildLink(index, &record, name, 1, 1, 0);
    } else if (IsCurrMode("Fan")) {
        for (const char* name : {"Intensity", "Direction Angle", "Spread Angle1", "Spread Angle2"})
            CCI_CreateFloatChildLink(index, &record, name, 1, 1, 0);
    } else if (IsCurrMode("Rumble")) {
        for (const char* name : {"Mode", "Intensity", "Speed"}) CCI_CreateFloatChildLink(index, &record, name, 1, 1, 0);
    } else if (IsCurrMode("Script")) {
        CCI_CreateStringChildLink(index, &record, "Script", 1, 1, 0);
    }
}

namespace {

// The float children first..first+count-1, or false when one is missing.
bool ReadFloats(Orb_Channel& channel, unsigned first, unsigned count, float* out) {
    // Eight is the upper limit for count; the largest request here is Light's five.
    Ulv_FloatChannel* children[8] = {};
    for (unsigned i = 0; i < count; ++i) {
        children[i] = Ulv_AsFloat(channel.GetChild(first + i));
        if (!children[i]) return false;
    }
    // Values are fetched only once every child is known to exist, so an incomplete set evaluates
    // none. They are fetched from the last child to the first.
    for (unsigned i = count; i-- > 0;) out[i] = children[i]->GetFloat();
    return true;
}

}  // namespace

void Sorn::CallChannel() {
    // Creation waits for the first call, whatever the mode. After a failed start, later calls end
    // at the second test.
    if (!sornInit) InitSorn();
    if (!sornInit) return;

    if (std::strcmp(GetCurrModeName(), "Light") == 0) {
        Orb_VectorChannel* color = Orb_AsVector(GetChild(0));
        float v[5];
        if (!color || !ReadFloats(*this, 1, 5, v)) return;
        const D3DXVECTOR3 c = color->GetVector();
        DoLightEffect(c, v[0], v[1], v[2], v[3], v[4]);
    } else if (IsCurrMode("Fan")) {
        float v[4];
        if (!ReadFloats(*this, 0, 4, v)) return;
        DoFanEffect(v[0], v[1], v[2], v[3]);
    } else if (IsCurrMode("Rumble")) {
        float v[3];
        if (!ReadFloats(*this, 0, 3, v)) return;
        DoRumbleEffect(Sorn_Plugin::RumbleModeFromChild(v[0]), v[1], v[2]);
    } else if (IsCurrMode("Script")) {
        Orb_TextChannel* child = Orb_AsText(GetChild(0));
        const char* text = child ? child->GetText() : nullptr;
        if (!text) return;
        const std::size_t length = std::strlen(text);
        try {
            // One byte more for the zero. After a longer text the old tail stays behind that zero,
            // where SendScript's strlen does not reach.
            if (g_scriptBuffer.size() < length + 1) g_scriptBuffer.resize(length + 1);
        } catch (const std::bad_alloc&) {
            return;  // no room for the copy: nothing is sent
        }
        std::memcpy(g_scriptBuffer.data(), text, length + 1);
        SendScript(g_scriptBuffer.data());
    } else if (IsCurrMode("Update")) {
        Update();
    }
}

void Sorn::InitSorn() {
    if (!g_initOnce) return;
    // Cleared before the attempt, so neither a failure nor the last channel's release leads to
    // another kdm_Create.
    g_initOnce = false;
    kdm_Config config{};
    config.lightCount = kLightCount;
    config.fanCount = kFanCount;
    config.rumblerCount = kRumblerCount;
    config.lightLocations = kLightLocations;
    config.fanLocations = kFanLocations;
    config.rumblerLocations = kRumblerLocations;
    config.applicationName = "Quayside_Tour";
    config.versionText = nullptr;
    const int status = kdm_Create(&pIkdm, &config, nullptr);
    if (status == KDM_OK) {
        // Effect 7 is Sorn_road, at intensity 0 and period 1 / (10 * 0.2 + 0.1), about 0.476. This
        // runs before sornInit is set and needs only pIkdm.
        DoRumbleEffect(7, 0.0f, 0.2f);
        sornInit = true;
    } else if (pIkdm) {
        // An inert manager would never be released: the plug-in stays
        // inactive for the life of the process all the same.
        pIkdm->Release(pIkdm);
        pIkdm = nullptr;
    }
}

float Sorn::CompassFalloff(unsigned index, float angle, float spread1, float spread2) {
    if (index >= kLightCount) return 0.0f;
    // Reduced modulo 360 first: a folded angle of 500 would give d < 0.
    float d = std::fmod(std::fabs(angle - kCompassAngles[index]), 360.0f);
    // Takes the shorter way round: SW at 225 against direction 0 gives 135.
    if (d > 180.0f) d = 360.0f - d;
    if (d <= spread1) return 1.0f;
    // Linear from 1 at spread1 to 0 at spread2: d = 45 with spreads 0 and 90 gives 0.5. Equal
    // spreads cannot divide by zero, as no d passes the first test and then meets this one.
    if (d <= spread2) return 1.0f - (d - spread1) / (spread2 - spread1);
    return 0.0f;  // also for NaN
}

void Sorn::DoLightEffect(const D3DXVECTOR3& color, float intensity, float fadeTime, float direction, float spread1,
                         float spread2) {
    if (spread1 > spread2) return;
    for (unsigned i = 0; i < kLightCount; ++i) {
        float f = CompassFalloff(i, direction, spread1, spread2) * intensity;
        if (!(f > 0.0f)) continue;  // NaN too
        // A blend beyond 1 would overshoot the target colour.
        if (f > 1.0f) f = 1.0f;
        Ikdm_Light* light = nullptr;
        pIkdm->GetLight(pIkdm, kLightLocations[i], &light);
        if (!light) continue;
        float r = 0, g = 0, b = 0;
        light->GetColor(light, &r, &g, &b);
        // Blends from the colour the light reported: red 0 toward 1 with f = 0.5 asks for 0.5.
        light->SetColor(light, (1 - f) * r + f * color.x, (1 - f) * g + f * color.y, (1 - f) * b + f * color.z);
        light->SetFadeTime(light, fadeTime);
    }
}

void Sorn::DoFanEffect(float intensity, float direction, float spread1, float spread2) {
    if (spread1 > spread2) return;
    for (unsigned i = 0; i < kFanCount; ++i) {
        float x = intensity * CompassFalloff(i, direction, spread1, spread2);
        // Weak results and NaN become 0: 0.15 * 0.5 = 0.075 is cut. The zero is still written, so
        // a fan outside the spread is turned off, while such a light keeps its colour.
        if (!(x >= 0.1f)) x = 0.0f;
        Ikdm_Fan* fan = nullptr;
        pIkdm->GetFan(pIkdm, kFanLocations[i], &fan);
        if (fan) fan->SetIntensity(fan, x);
    }
}

void Sorn::DoRumbleEffect(int mode, float intensity, float speed) {
    // -1 becomes 0 and 12 becomes 11, so the name table is indexed only from 0 to 10.
    const int effect = mode < 0 ? 0 : mode > kNoRumbleEffect ? kNoRumbleEffect : mode;
    const char* name = effect < kNoRumbleEffect ? kRumbleEffects[effect] : nullptr;
    if (!(speed > 0.0f)) speed = 0.0f;
    if (speed > 1.0f) speed = 1.0f;
    // Speed 0 gives 10 and speed 0.5 about 0.196; speed 1 gives about 0.099, which the next line
    // raises to 0.1.
    float period = 1.0f / (10.0f * speed + 0.1f);
    if (period < 0.1f) period = 0.1f;
    for (unsigned i = 0; i < kRumblerCount; ++i) {
        Ikdm_Rumbler* rumbler = nullptr;
        pIkdm->GetRumbler(pIkdm, kRumblerLocations[i], &rumbler);
        if (!rumbler) continue;
        rumbler->SetEffect(rumbler, name);
        rumbler->SetIntensity(rumbler, intensity);
        rumbler->SetPeriod(rumbler, period);
    }
}

void Sorn::SendScript(char* text) {
    pIkdm->RunScript(pIkdm, text, static_cast<std::uint32_t>(std::strlen(text)), kScriptTimeoutMs);
}

void Sorn::Update() {
    // The host's tick count (milliseconds of its monotonic clock), in 64 bits
    // so that it never wraps. The library's sample times start at 0, so the
    // first Update finds every kind due and samples it before the first flush.
    const std::uint64_t nowMs = Orb_MonotonicNs() / 1'000'000u;
    // Sampling comes first, so that values set since the last call can go out with this flush.
    pIkdm->Update(pIkdm, nowMs);
    pIkdm->Flush(pIkdm);
}
