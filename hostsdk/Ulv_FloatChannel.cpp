/*
 * Implements the float channel and registers its maker with the host during static initialisation,
 * so that loading this library is enough for float children to be created by type.
 */
#include "hostsdk/Ulv_FloatChannel.h"

#include <memory>

const GUID kUlvFloatChannelGuid = {0xBE69CCC4, 0xCFC1, 0x4362, {0xAC, 0x81, 0x76, 0x7D, 0x19, 0x9B, 0xBF, 0xC3}};

Ulv_FloatChannel::Ulv_FloatChannel() : Orb_Channel(Orb_ValueKind::Float) {}
Ulv_FloatChannel::Ulv_FloatChannel(const Ulv_FloatChannel& other) = default;
Ulv_FloatChannel& Ulv_FloatChannel::operator=(const Ulv_FloatChannel& other) = default;
Ulv_FloatChannel::~Ulv_FloatChannel() = default;

float Ulv_FloatChannel::GetFloat() { return value_; }
float Ulv_FloatChannel::GetOldFloat() { return oldValue_; }
// The order matters: after setting 0.5 and then 0.8, the old value is 0.5.
void Ulv_FloatChannel::SetFloat(float value) {
    oldValue_ = value_;
    value_ = value;
}
float Ulv_FloatChannel::GetDefaultFloat() { return default_; }
void Ulv_FloatChannel::SetDefaultFloat(float value) { default_ = value; }
bool Ulv_FloatChannel::GetDefaultFloatSetting() { return defaultSetting_; }
void Ulv_FloatChannel::SetDefaultFloatSetting(bool on) { defaultSetting_ = on; }

// The kind given at construction decides the cast, so a class that reports Float must derive from
// Ulv_FloatChannel.
Ulv_FloatChannel* Ulv_AsFloat(Orb_Channel* channel) noexcept {
    return channel && channel->ValueKind() == Orb_ValueKind::Float ? static_cast<Ulv_FloatChannel*>(channel)
                                                                   : nullptr;
}

namespace {

// The host makes "Value" children of this library's kind once it is loaded.
const bool g_registered = [] {
    // Works at this early point because the host's table is a function-local static, built on
    // first use.
    Orb_RegisterChannelType(kUlvFloatChannelGuid,
                            [] { return std::unique_ptr<Orb_Channel>(std::make_unique<Ulv_FloatChannel>()); });
    return true;
}();

}  // namespace
