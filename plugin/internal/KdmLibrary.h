// The effect library's classes behind its C tables: location sets, the
// devices and their script texts, the manager and movies.
#pragma once

#include "plugin/EngineLink.h"
#include "plugin/Kdm.h"
#include "plugin/internal/KdmHeap.h"

#include <cstddef>
#include <cstdint>
#include <memory>

namespace Sorn_Plugin {

// ---- numbers in the fixed-width fields (formed in float, the fields' type)

// "000".."100": the value x 100, truncated; clamped to [0, 1], NaN as 0.
void WriteThreeDigits(char* at, float value);
// "+HH:MM:SS.cc" (12 characters); clamped to [0, 99:59:59.99], NaN as 0.
void WriteFadeTime(char* at, float seconds);
// "SS.cc" (5 characters): whole seconds and hundredths; clamped to [0, 99.99].
void WritePeriod(char* at, float seconds);

// ---- location sets

class kdm_LocationSet {
public:
    static constexpr unsigned kEverywhere = 9;
    explicit kdm_LocationSet(const char* text);

    std::uint32_t Mask() const { return mask_; }
    const char* UnderscoreText() const { return underscore_; }
    const char* SpaceText() const { return space_; }
    // The underscore text with its zero into `buffer`: 1 when it does not fit,
    // else 0 with *length = its length + 1.
    int CopyUnderscoreText(std::uint32_t capacity, char* buffer, std::uint32_t* length) const;

private:
    std::uint32_t mask_ = 0;
    char underscore_[128] = {};
    char space_[128] = {};
};

// Index of a location word: 0..8 the compass names, 9 "Everywhere", 10 any other.
unsigned LocationIndex(const char* word, std::size_t length);

// ---- devices

class kdm_Manager;

enum DeviceState : int { kActive = 0, kDisabled = 1, kEnabling = 2, kDisabling = 3 };

class kdm_Device {
public:
    kdm_Device(kdm_Manager& manager, const char* location);
    virtual ~kdm_Device();
    kdm_Device(const kdm_Device&) = delete;
    kdm_Device& operator=(const kdm_Device&) = delete;

    // Builds the texts; false when out of memory.
    virtual bool Init() = 0;
    virtual void Sample(std::uint64_t nowMs) = 0;
    // The fragment names to retract, each with its trailing blank.
    virtual void WriteRetracts(KdmText& out) = 0;
    // The fragments to send.
    virtual void WriteFragments(KdmText& out) = 0;
    virtual bool HasChanges() const = 0;
    // The engine took the flush: what was written counts as sent
    // (enabling -> active, disabling -> disabled, flags cleared).
    virtual void Commit() = 0;
    // Sends the retract scripts (destruction).
    virtual void SendRetracts() = 0;

    const char* Location() const { return location_; }
    const kdm_LocationSet* LocationSet() const { return locationSet_; }
    const KdmText& StateNames() const { return stateNames_; }
    int State() const { return state_; }
    bool IsEnabled() const { return state_ == kActive || state_ == kEnabling; }
    int Enable();
    // The location name with its zero: 1 when it does not fit, else 0 with
    // *length = its length + 1.
    int GetLocation(std::uint32_t capacity, char* buffer, std::uint32_t* length) const;

protected:
    bool InitBase();
    // Pieces of the texts: M, L and the retract script of one fragment.
    KdmText& AddRetractScript(KdmText& out, const char* fragmentSuffix) const;

    kdm_Manager& manager_;
    int state_ = kEnabling;
    char* location_ = nullptr;
    std::uint32_t locationLength_ = 0;
    kdm_LocationSet* locationSet_ = nullptr;
    KdmText stateNames_;
};

// A text with a field that is overwritten in place.
struct FieldText {
    explicit FieldText(const KdmHeap& heap) : text(heap) {}
    KdmText text;
    std::size_t field = 0;
};

class kdm_Light final : public kdm_Device {
public:
    kdm_Light(kdm_Manager& manager, const char* location);
    ~kdm_Light() override;
    bool Init() override;
    void Sample(std::uint64_t nowMs) override;
    void WriteRetracts(KdmText& out) override;
    void WriteFragments(KdmText& out) override;
    bool HasChanges() const override;
    void Commit() override;
    void SendRetracts() override;

    Ikdm_Light* Table() { return &holder_.table; }
    static kdm_Light* From(Ikdm_Light* table);

    float requested[3] = {0, 0, 0};
    float sent[3] = {0, 0, 0};
    float requestedFade = 0;
    float sentFade = 0;

    const FieldText& ColourFragment() const { return colFragment_; }
    const KdmText& ColourName() const { return colName_; }
    const KdmText& ColourRetract() const { return colRetract_; }
    const FieldText& FadeFragment() const { return fdFragment_; }
    const KdmText& FadeName() const { return fdName_; }
    const KdmText& FadeRetract() const { return fdRetract_; }

private:
    static constexpr float kColourThreshold = 0.02f;
    struct Holder {
        Ikdm_Light table;
        kdm_Light* self;
    } holder_;
    bool colourChanged_ = false;
    bool fadeChanged_ = false;
    FieldText colFragment_, fdFragment_;
    KdmText colName_, colRetract_, fdName_, fdRetract_;
};

class kdm_Fan final : public kdm_Device {
public:
    kdm_Fan(kdm_Manager& manager, const char* location);
    ~kdm_Fan() override;
    bool Init() override;
    void Sample(std::uint64_t nowMs) override;
    void WriteRetracts(KdmText& out) override;
    void WriteFragments(KdmText& out) override;
    bool HasChanges() const override;
    void Commit() override;
    void SendRetracts() override;

    Ikdm_Fan* Table() { return &holder_.table; }
    static kdm_Fan* From(Ikdm_Fan* table);

    float requested = 0;
    float sent = 0;

    const FieldText& Fragment() const { return fragment_; }
    const KdmText& Name() const { return name_; }
    const KdmText& Retract() const { return retract_; }

private:
    static constexpr float kThreshold = 0.04f;
    struct Holder {
        Ikdm_Fan table;
        kdm_Fan* self;
    } holder_;
    bool changed_ = false;
    FieldText fragment_;
    KdmText name_, retract_;
};

class kdm_Rumbler final : public kdm_Device {
public:
    static constexpr std::size_t kEffectWidth = 20;
    // No operation of the library sets it: the fan's intensity threshold.
    static constexpr float kInitialIntensityThreshold = 0.04f;

    kdm_Rumbler(kdm_Manager& manager, const char* location);
    ~kdm_Rumbler() override;
    bool Init() override;
    void Sample(std::uint64_t nowMs) override;
    void WriteRetracts(KdmText& out) override;
    void WriteFragments(KdmText& out) override;
    bool HasChanges() const override;
    void Commit() override;
    void SendRetracts() override;

    void SetEffect(const char* name);
    int GetEffect(std::uint32_t capacity, char* buffer) const;
    void SetPeriod(float seconds);
    void SetIntensity(float intensity);

    Ikdm_Rumbler* Table() { return &holder_.table; }
    static kdm_Rumbler* From(Ikdm_Rumbler* table);

    float period = 1.0f;
    float intensity = 1.0f;
    char effect[kEffectWidth] = {};  // blanks: no effect
    std::uint64_t lastSampleMs = 0;
    float threshold = kInitialIntensityThreshold;

    const KdmText& Fragment() const { return fragment_.text; }
    const KdmText& Name() const { return name_; }
    const KdmText& Retract() const { return retract_; }

private:
    bool EffectIsBlank() const;
    struct Holder {
        Ikdm_Rumbler table;
        kdm_Rumbler* self;
    } holder_;
    bool changed_ = false;
    bool retractPending_ = false;
    bool sendPending_ = false;
    FieldText fragment_;  // field: the effect name; the intensity and period follow it
    KdmText name_, retract_;
};

// ---- the manager

struct LocationRecord {
    explicit LocationRecord(const KdmHeap& heap) : script(heap), name(heap), states(heap), retract(heap) {}
    KdmText script, name, states, retract;
};

class kdm_Manager {
public:
    static constexpr std::uint32_t kTimeoutMs = 5000;
    static constexpr std::uint64_t kLightRateMs = 200;
    static constexpr std::uint64_t kFanRateMs = 250;
    static constexpr std::uint64_t kRumblerRateMs = 250;
    static constexpr std::uint64_t kAnyRateMs = 200;

    explicit kdm_Manager(const KdmHeap& heap);
    ~kdm_Manager();
    kdm_Manager(const kdm_Manager&) = delete;
    kdm_Manager& operator=(const kdm_Manager&) = delete;

    // Opens the link and connects; false only when out of memory.
    bool Construct(const kdm_Config& config);

    Ikdm* Table() { return &holder_.table; }
    static kdm_Manager* From(Ikdm* table);

    int Status() const;
    int GetLight(const char* location, Ikdm_Light** out);
    int GetFan(const char* location, Ikdm_Fan** out);
    int GetRumbler(const char* location, Ikdm_Rumbler** out);
    int Update(std::uint64_t nowMs);
    int Flush();
    int RunScript(const char* text, std::uint32_t length, std::uint32_t timeoutMs);
    int CreateMovie(const void* start, std::uint32_t startLength, const void* end, std::uint32_t endLength,
                    Ikdm_Movie** out);
    int GetInfo(std::uint32_t* a, std::uint32_t* b, std::uint32_t* c, std::uint32_t* d) const;

    // What the devices' texts are built from.
    const KdmHeap& Heap() const { return heap_; }
    const KdmText& ManagerName() const { return managerName_; }
    const KdmText& MediaName() const { return mediaName_; }
    // A script of the library: time 0, not absolute, 5000 ms, result ignored.
    void Send(const KdmText& script);
    EngineList* Engines() { return engineList_.get(); }

    const LocationRecord* Locations() const { return locations_; }
    std::uint32_t LocationCount() const { return locationCount_; }

private:
    template <class T>
    bool MakeDevices(T*& array, std::uint32_t& made, std::uint32_t count, const char** locations);
    template <class T>
    void DestroyDevices(T*& array, std::uint32_t count);
    bool MakeLocations();
    void ReleaseLibrary();

    struct Holder {
        Ikdm table;
        kdm_Manager* self;
    } holder_;
    KdmHeap heap_;
    bool coreOpened_ = false;
    bool engineConnected_ = false;
    std::unique_ptr<Core> core_;
    std::unique_ptr<EngineList> engineList_;
    std::unique_ptr<EngineClient> engineClient_;
    std::uint32_t version_ = 0;
    kdm_Light* lights_ = nullptr;
    kdm_Fan* fans_ = nullptr;
    kdm_Rumbler* rumblers_ = nullptr;
    kdm_Device** devices_ = nullptr;
    std::uint32_t lightCount_ = 0, fanCount_ = 0, rumblerCount_ = 0, deviceCount_ = 0;
    // Sample times in milliseconds of the caller's clock.
    std::uint64_t lastLight_ = 0, lastFan_ = 0, lastRumbler_ = 0, lastAny_ = 0;
    // A flush the engine did not take is sent again only after the next sample.
    bool flushHeld_ = false;
    // The location scripts went out: the end retracts them and the devices.
    bool announced_ = false;
    std::uint32_t timeoutMs_ = kTimeoutMs;
    KdmText managerName_, mediaName_, flushBuffer_;
    std::size_t flushHeaderLength_ = 0;
    LocationRecord* locations_ = nullptr;
    std::uint32_t locationCount_ = 0;
};

}  // namespace Sorn_Plugin
