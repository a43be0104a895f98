// Stand-in for the host's float-channel library: the channel whose value is
// one float, the base of plug-in channels and the "Value" child kind.
#pragma once

#include "hostsdk/Vorlane.h"

#define ULV_API __attribute__((visibility("default")))

ULV_API extern const GUID kUlvFloatChannelGuid;  // {BE69CCC4-CFC1-4362-AC81-767D199BBFC3}

class ULV_API Ulv_FloatChannel : public Orb_Channel {
public:
    Ulv_FloatChannel();
    Ulv_FloatChannel(const Ulv_FloatChannel& other);
    Ulv_FloatChannel& operator=(const Ulv_FloatChannel& other);
    ~Ulv_FloatChannel() override;

    // In this order behind the channel base's operations.
    virtual float GetFloat();
    virtual float GetOldFloat();
    virtual void SetFloat(float value);
    virtual float GetDefaultFloat();
    virtual void SetDefaultFloat(float value);
    virtual bool GetDefaultFloatSetting();
    virtual void SetDefaultFloatSetting(bool on);

private:
    float value_ = 0.0f;
    float oldValue_ = 0.0f;
    float default_ = 0.0f;
    bool defaultSetting_ = false;
};

// The float child of a channel, or null for a child of another kind.
ULV_API Ulv_FloatChannel* Ulv_AsFloat(Orb_Channel* channel) noexcept;
