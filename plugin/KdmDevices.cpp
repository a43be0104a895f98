// Lights, fans and rumblers: what the caller asked for, what was sampled to
// be sent, and the script texts they contribute to a flush. Every text is
// built once; the values are overwritten in place.
#include "plugin/internal/KdmLibrary.h"

#include <cmath>
#include <cstring>

namespace Sorn_Plugin {

namespace {

constexpr const char* kRetractHead = "<sorn><version>1.0.0</version><retract><media>";
constexpr const char* kRetractTail = "</fragment></media></retract></sorn>";
constexpr const char* kShareable = "<shareable>yes</shareable><state>";

}  // namespace

// ---- base

kdm_Device::kdm_Device(kdm_Manager& manager, const char* location)
    : manager_(manager), stateNames_(manager.Heap()) {
    // A null location counts as an empty one. The copy can fail here without notice; InitBase()
    // turns that into a failed Init().
    const std::size_t length = location ? std::strlen(location) : 0;
    location_ = manager.Heap().CopyText(location ? location : "", length);
    locationLength_ = static_cast<std::uint32_t>(length);
}

kdm_Device::~kdm_Device() {
    manager_.Heap().Destroy(locationSet_);
    manager_.Heap().Free(location_);
}

// Second half of the construction, which can report failure. Each Init() calls it first because
// the script texts are built from locationSet_.
bool kdm_Device::InitBase() {
    if (!location_) return false;
    locationSet_ = manager_.Heap().Make<kdm_LocationSet>(location_);
    return locationSet_ != nullptr;
}

int kdm_Device::Enable() {
    const int previous = state_;
    // A device that is still disabling goes straight back to enabling: its retract is not written
    // and the next flush sends its fragments in full.
    if (state_ == kDisabled || state_ == kDisabling) state_ = kEnabling;
    return previous;
}

// With the manager name Demo_RT_, the location N and the suffix _Fan_Fg this names the media
// Demo_RT_M and the fragment Demo_RT_M_N_Fan_Fg. The suffix must match the one in the fragment
// text.
KdmText& kdm_Device::AddRetractScript(KdmText& out, const char* fragmentSuffix) const {
    const KdmText& m = manager_.ManagerName();
    const char* l = locationSet_->UnderscoreText();
    return out.Add(kRetractHead).Add(m).Add("M<fragment>").Add(m).Add("M_").Add(l).Add(fragmentSuffix).Add(kRetractTail);
}

int kdm_Device::GetLocation(std::uint32_t capacity, char* buffer, std::uint32_t* length) const {
    // The length handed back counts the terminator, so NE needs a capacity of 3 and reports 3. On
    // failure neither buffer nor length is touched.
    if (!buffer || locationLength_ + 1 > capacity) return 1;
    std::memcpy(buffer, location_, locationLength_ + 1);
    if (length) *length = locationLength_ + 1;
    return 0;
}

namespace {

// The slots every device table has.
template <class Device, class Table>
void FillCommonSlots(Table& t) {
    t.GetLocation = [](Table* table, std::uint32_t capacity, char* buffer, std::uint32_t* length) {
        return Device::From(table)->GetLocation(capacity, buffer, length);
    };
    t.IsEnabled = [](Table* table) { return Device::From(table)->IsEnabled(); };
    t.Enable = [](Table* table, int) { return Device::From(table)->Enable(); };
}

}  // namespace

// ---- light

kdm_Light::kdm_Light(kdm_Manager& manager, const char* location)
    : kdm_Device(manager, location), colFragment_(manager.Heap()), fdFragment_(manager.Heap()),
      colName_(manager.Heap()), colRetract_(manager.Heap()), fdName_(manager.Heap()), fdRetract_(manager.Heap()) {
    // From() turns a table pointer back into its Holder by a cast, so table has to stay at the
    // very start of Holder. self points at this object, which therefore must not be copied or
    // moved once its table is in use.
    holder_.self = this;
    // Only notes the wish. Nothing is clamped or compared here: Sample() decides whether it counts
    // as a change and WriteThreeDigits() limits the range.
    holder_.table.SetColor = [](Ikdm_Light* t, float r, float g, float b) {
        kdm_Light* self = From(t);
        self->requested[0] = r;
        self->requested[1] = g;
        self->requested[2] = b;
    };
    holder_.table.GetColor = [](Ikdm_Light* t, float* r, float* g, float* b) {
        kdm_Light* self = From(t);
        if (r) *r = self->requested[0];
        if (g) *g = self->requested[1];
        if (b) *b = self->requested[2];
    };
    holder_.table.SetFadeTime = [](Ikdm_Light* t, float seconds) { From(t)->requestedFade = seconds; };
    holder_.table.GetFadeTime = [](Ikdm_Light* t, float* seconds) {
        if (seconds) *seconds = From(t)->requestedFade;
    };
    FillCommonSlots<kdm_Light>(holder_.table);
}

kdm_Light::~kdm_Light() = default;

kdm_Light* kdm_Light::From(Ikdm_Light* table) { return reinterpret_cast<Holder*>(table)->self; }

// Builds all texts the light will ever send. The Adds are not checked one by one; Failed() is
// asked of each text at the end, so a new text must join that list.
bool kdm_Light::Init() {
    if (!InitBase()) return false;
    const KdmText& m = manager_.ManagerName();
    const char* l = locationSet_->UnderscoreText();

    // Ends in a blank because the names of several devices follow each other in one retract list.
    colName_.Add(m).Add("M_").Add(l).Add("_RGB_Fg_Col ");
    KdmText& col = colFragment_.text;
    col.Add("<fragment>").Add(m).Add("M_").Add(l).Add("_RGB_Fg_Col<asset>").Add(m).Add("M_").Add(l).Add("_Ast_Col");
    col.Add(kShareable).Add(m).Add(l).Add("_Stt_Col</state><type> Sorn_rgb_light </type><value>");
    // The offset must be taken exactly between the fixed part and the placeholder.
    // WriteFragments() overwrites from here, so the placeholder needs the full width of the value:
    // three groups of three digits, each followed by a blank.
    colFragment_.field = col.Length();
    col.Add("000 000 000 </value></asset></fragment>");
    AddRetractScript(colRetract_, "_RGB_Fg_Col");

    fdName_.Add(m).Add("M_").Add(l).Add("_RGB_Fg_Fd ");
    KdmText& fd = fdFragment_.text;
    fd.Add("<fragment>").Add(m).Add("M_").Add(l).Add("_RGB_Fg_Fd<effect>").Add(m).Add("M_").Add(l).Add("_Eft_Fd<state>");
    fd.Add(m).Add(l).Add("_Stt_Fd</state><type>Sorn_rgb_light</type><value>Sorn_fade</value><parameter>");
    fdFragment_.field = fd.Length();
    fd.Add("+00:00:00.00</parameter></effect></fragment>");
    AddRetractScript(fdRetract_, "_RGB_Fg_Fd");

    // These must be the same state names as inside the two fragments: the location script built by
    // the manager refers to them.
    stateNames_.Add(m).Add(l).Add("_Stt_Fd ").Add(m).Add(l).Add("_Stt_Col");
    return !(colName_.Failed() || col.Failed() || colRetract_.Failed() || fdName_.Failed() || fd.Failed() ||
             fdRetract_.Failed() || stateNames_.Failed());
}

void kdm_Light::Sample(std::uint64_t) {
    if (state_ == kDisabled || state_ == kDisabling) return;
    // The fade time is compared exactly, while colours need a step above the threshold. Enabling
    // forces both, so that the fragments then carry current values.
    if (requestedFade != sentFade || state_ == kEnabling) {
        fadeChanged_ = true;
        sentFade = requestedFade;
    }
    bool colour = state_ == kEnabling;
    // Measured against the last sampled colour and not the last request, so a slow drift adds up
    // until it passes the threshold. One channel is enough to take over all three.
    for (int i = 0; i < 3; ++i) colour = colour || std::fabs(requested[i] - sent[i]) > kColourThreshold;
    if (colour) {
        colourChanged_ = true;
        for (int i = 0; i < 3; ++i) sent[i] = requested[i];
    }
}

// Disabling takes back both fragments whether or not they changed; an active light takes back only
// those it is about to replace in WriteFragments().
void kdm_Light::WriteRetracts(KdmText& out) {
    if (state_ == kDisabling || (state_ == kActive && fadeChanged_)) out.Add(fdName_);
    if (state_ == kDisabling || (state_ == kActive && colourChanged_)) out.Add(colName_);
}

void kdm_Light::WriteFragments(KdmText& out) {
    if (state_ == kEnabling || (state_ == kActive && fadeChanged_)) {
        WriteFadeTime(fdFragment_.text.MutableData() + fdFragment_.field, sentFade);
        out.Add(fdFragment_.text);
    }
    if (state_ == kEnabling || (state_ == kActive && colourChanged_)) {
        char* at = colFragment_.text.MutableData() + colFragment_.field;
        // Each group takes three digits and a blank, hence the step of 4: the colour 1, 0.5, 0
        // becomes 100 050 000.
        for (int i = 0; i < 3; ++i) WriteThreeDigits(at + 4 * i, sent[i]);
        out.Add(colFragment_.text);
    }
}

// Has to agree with the conditions in WriteRetracts() and WriteFragments(), since Flush() sends
// nothing when no device reports a change.
bool kdm_Light::HasChanges() const {
    return state_ == kEnabling || state_ == kDisabling || (state_ == kActive && (fadeChanged_ || colourChanged_));
}

// Flush() calls this only after the engine took the script. The flags of a disabling light are
// left alone, as they no longer count once it is disabled.
void kdm_Light::Commit() {
    if (state_ == kEnabling || state_ == kActive) fadeChanged_ = colourChanged_ = false;
    if (state_ == kEnabling) state_ = kActive;
    if (state_ == kDisabling) state_ = kDisabled;
}

void kdm_Light::SendRetracts() {
    manager_.Send(fdRetract_);
    manager_.Send(colRetract_);
}

// ---- fan

kdm_Fan::kdm_Fan(kdm_Manager& manager, const char* location)
    : kdm_Device(manager, location), fragment_(manager.Heap()), name_(manager.Heap()), retract_(manager.Heap()) {
    holder_.self = this;
    holder_.table.SetIntensity = [](Ikdm_Fan* t, float x) { From(t)->requested = x; };
    holder_.table.GetIntensity = [](Ikdm_Fan* t, float* x) {
        if (x) *x = From(t)->requested;
    };
    FillCommonSlots<kdm_Fan>(holder_.table);
}

kdm_Fan::~kdm_Fan() = default;

kdm_Fan* kdm_Fan::From(Ikdm_Fan* table) { return reinterpret_cast<Holder*>(table)->self; }

bool kdm_Fan::Init() {
    if (!InitBase()) return false;
    const KdmText& m = manager_.ManagerName();
    const char* l = locationSet_->UnderscoreText();
    name_.Add(m).Add("M_").Add(l).Add("_Fan_Fg ");
    KdmText& f = fragment_.text;
    f.Add("<fragment>").Add(m).Add("M_").Add(l).Add("_Fan_Fg<asset>").Add(m).Add("M_").Add(l).Add("_Ast_Fan");
    f.Add(kShareable).Add(m).Add(l).Add("_Stt_Fan</state><type> Sorn_fan </type><value>");
    fragment_.field = f.Length();
    f.Add("000 </value></asset></fragment>");
    AddRetractScript(retract_, "_Fan_Fg");
    stateNames_.Add(m).Add(l).Add("_Stt_Fan");
    return !(name_.Failed() || f.Failed() || retract_.Failed() || stateNames_.Failed());
}

void kdm_Fan::Sample(std::uint64_t) {
    // A request of exactly zero is taken over however small the step, because a fan running at
    // less than the threshold would otherwise never be told to stop.
    if (std::fabs(requested - sent) > kThreshold || (sent != 0.0f && requested == 0.0f)) {
        changed_ = true;
        sent = requested;
    }
}

void kdm_Fan::WriteRetracts(KdmText& out) {
    if (state_ == kDisabling || (state_ == kActive && changed_)) out.Add(name_);
}

void kdm_Fan::WriteFragments(KdmText& out) {
    if (state_ == kEnabling || (state_ == kActive && changed_)) {
        WriteThreeDigits(fragment_.text.MutableData() + fragment_.field, sent);
        out.Add(fragment_.text);
    }
}

bool kdm_Fan::HasChanges() const {
    return state_ == kEnabling || state_ == kDisabling || (state_ == kActive && changed_);
}

void kdm_Fan::Commit() {
    if (state_ == kEnabling || state_ == kActive) changed_ = false;
    if (state_ == kEnabling) state_ = kActive;
    if (state_ == kDisabling) state_ = kDisabled;
}

void kdm_Fan::SendRetracts() { manager_.Send(retract_); }

// ---- rumbler

kdm_Rumbler::kdm_Rumbler(kdm_Manager& manager, const char* location)
    : kdm_Device(manager, location), fragment_(manager.Heap()), name_(manager.Heap()), retract_(manager.Heap()) {
    // The name is kept at fixed width, padded with blanks and without a terminator. All blanks
    // means no effect.
    std::memset(effect, ' ', sizeof effect);
    holder_.self = this;
    holder_.table.SetEffect = [](Ikdm_Rumbler* t, const char* name) { From(t)->SetEffect(name); };
    holder_.table.GetEffect = [](Ikdm_Rumbler* t, std::uint32_t capacity, char* buffer) {
        return From(t)->GetEffect(capacity, buffer);
    };
    holder_.table.SetPeriod = [](Ikdm_Rumbler* t, float seconds) { From(t)->SetPeriod(seconds); };
    holder_.table.GetPeriod = [](Ikdm_Rumbler* t, float* seconds) {
        if (seconds) *seconds = From(t)->period;
    };
    holder_.table.SetIntensity = [](Ikdm_Rumbler* t, float x) { From(t)->SetIntensity(x); };
    holder_.table.Reserved5 = [](Ikdm_Rumbler*) {};
    FillCommonSlots<kdm_Rumbler>(holder_.table);
}

kdm_Rumbler::~kdm_Rumbler() = default;

kdm_Rumbler* kdm_Rumbler::From(Ikdm_Rumbler* table) { return reinterpret_cast<Holder*>(table)->self; }

bool kdm_Rumbler::Init() {
    if (!InitBase()) return false;
    const KdmText& m = manager_.ManagerName();
    const char* l = locationSet_->UnderscoreText();
    name_.Add(m).Add("M_").Add(l).Add("_Rm_Fg ");
    KdmText& f = fragment_.text;
    f.Add("<fragment>").Add(m).Add("M_").Add(l).Add("_Rm_Fg<asset>").Add(m).Add("M_").Add(location_).Add("_Rm_Ast");
    f.Add(kShareable).Add(m).Add(l).Add("_Stt_Rm</state><type> Sorn_rumbler </type><value>");
    fragment_.field = f.Length();
    // The blanks hold the effect name and its separator, then come intensity, period and a fixed
    // 1. Sample() relies on exactly these positions.
    f.Add("                     ").Add("100 ").Add("01.00 1").Add("</value></asset></fragment>");
    AddRetractScript(retract_, "_Rm_Fg");
    stateNames_.Add(m).Add(l).Add("_Stt_Rm");
    return !(name_.Failed() || f.Failed() || retract_.Failed() || stateNames_.Failed());
}

bool kdm_Rumbler::EffectIsBlank() const {
    for (char c : effect) {
        if (c != ' ') return false;
    }
    return true;
}

void kdm_Rumbler::SetEffect(const char* name) {
    if (!name) {
        if (!EffectIsBlank()) {
            std::memset(effect, ' ', sizeof effect);
            changed_ = true;
        }
        return;
    }
    const std::size_t length = std::strlen(name);
    if (length > kEffectWidth) return;
    // The stored name has no length of its own; it is found by dropping the padding. Setting the
    // same effect again then marks no change.
    std::size_t current = kEffectWidth;
    while (current > 0 && effect[current - 1] == ' ') --current;
    if (current == length && std::memcmp(effect, name, length) == 0) return;
    std::memset(effect, ' ', sizeof effect);
    std::memcpy(effect, name, length);
    changed_ = true;
}

int kdm_Rumbler::GetEffect(std::uint32_t capacity, char* buffer) const {
    if (!buffer) return KDM_BAD_ARGUMENT;
    for (std::uint32_t i = 0; i < capacity && i < kEffectWidth && effect[i] != ' '; ++i) buffer[i] = effect[i];
    return KDM_OK;
}

void kdm_Rumbler::SetPeriod(float seconds) {
    // Values outside 0.1 to 10 seconds are dropped, not clamped, and so is NaN, because its
    // comparisons are false.
    if (seconds >= 0.1f && seconds <= 10.0f && seconds != period) {
        period = seconds;
        changed_ = true;
    }
}

void kdm_Rumbler::SetIntensity(float x) {
    if (!(x >= 0.0f && x <= 1.0f)) return;
    // Three ways to count as a change: a step above the threshold, any drop to zero, or any call
    // while the stored intensity is above zero but below twice the threshold. The last one lets
    // small steps near zero through and accepts even an unchanged value.
    if (std::fabs(intensity - x) > threshold || (intensity != 0.0f && x == 0.0f) ||
        (intensity != 0.0f && intensity < 2.0f * threshold)) {
        intensity = x;
        changed_ = true;
    }
}

void kdm_Rumbler::Sample(std::uint64_t nowMs) {
    // The setters have already decided what is a change, so unlike the light and the fan nothing
    // is compared here. The mark moves from changed_ to the pending flags, which last until
    // Commit().
    if (!changed_) return;
    lastSampleMs = nowMs;
    changed_ = false;
    retractPending_ = true;
    if (EffectIsBlank()) return;
    // The value: effect name (20), blank, intensity (3), blank, period (5), " 1".
    char* at = fragment_.text.MutableData() + fragment_.field;
    std::memcpy(at, effect, kEffectWidth);
    // With the name 20 wide, intensity starts at 21 and period at 25: 0.5 and 2.5 seconds give 050
    // and 02.50.
    WriteThreeDigits(at + kEffectWidth + 1, intensity);
    WritePeriod(at + kEffectWidth + 5, period);
    sendPending_ = true;
}

void kdm_Rumbler::WriteRetracts(KdmText& out) {
    if (state_ == kDisabling || (state_ == kActive && retractPending_)) out.Add(name_);
}

void kdm_Rumbler::WriteFragments(KdmText& out) {
    if (state_ == kEnabling || (state_ == kActive && sendPending_)) out.Add(fragment_.text);
}

bool kdm_Rumbler::HasChanges() const {
    return state_ == kEnabling || state_ == kDisabling || (state_ == kActive && (retractPending_ || sendPending_));
}

// A fragment sent while enabling already carries the latest sample, so its
// pending retract is done with too.
void kdm_Rumbler::Commit() {
    if (state_ == kEnabling || state_ == kActive) retractPending_ = sendPending_ = false;
    if (state_ == kEnabling) state_ = kActive;
    if (state_ == kDisabling) state_ = kDisabled;
}

void kdm_Rumbler::SendRetracts() { manager_.Send(retract_); }

}  // namespace Sorn_Plugin
