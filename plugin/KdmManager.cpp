// The effect library's manager: connects to the engine of space 0 under the
// application's name, keeps the devices and their location objects in the
// engine, samples at fixed rates and sends what changed in one script.
#include "plugin/internal/KdmLibrary.h"

#include <cstring>

namespace Sorn_Plugin {

namespace {

constexpr const char* kHeader = "<sorn><version>1.0.0</version>";
constexpr std::size_t kFlushBufferSize = 8192;

int SendStatus(int status) {
    if (status == kStatusOk) return KDM_OK;
    if (status == kStatusTimeOut) return KDM_TIMED_OUT;
    return KDM_SEND_FAILED;
}

// The first test keeps the unsigned difference from wrapping when the clock steps back; then
// nothing is due until the time has passed last again. Reaching the rate is not enough: with last
// 1000 and rate 50, 1050 is not due and 1051 is.
bool Due(std::uint64_t now, std::uint64_t last, std::uint64_t rate) { return now > last && now - last > rate; }

}  // namespace

kdm_Manager::kdm_Manager(const KdmHeap& heap)
    : heap_(heap), managerName_(heap_), mediaName_(heap_), flushBuffer_(heap_) {
    holder_.self = this;
    Ikdm& t = holder_.table;
    t.Release = [](Ikdm* table) {
        kdm_Manager* self = From(table);
        // Copied first because heap_ goes away with the manager while Destroy() still needs a heap
        // to free it.
        const KdmHeap heap = self->heap_;
        heap.Destroy(self);
    };
    t.GetLight = [](Ikdm* table, const char* location, Ikdm_Light** out) {
        return From(table)->GetLight(location, out);
    };
    t.GetFan = [](Ikdm* table, const char* location, Ikdm_Fan** out) { return From(table)->GetFan(location, out); };
    t.GetRumbler = [](Ikdm* table, const char* location, Ikdm_Rumbler** out) {
        return From(table)->GetRumbler(location, out);
    };
    t.Update = [](Ikdm* table, std::uint64_t nowMs) { return From(table)->Update(nowMs); };
    t.Flush = [](Ikdm* table) { return From(table)->Flush(); };
    t.RunScript = [](Ikdm* table, const char* text, std::uint32_t length, std::uint32_t timeoutMs) {
        return From(table)->RunScript(text, length, timeoutMs);
    };
    t.CreateMovie = [](Ikdm* table, const void* start, std::uint32_t startLength, const void* end,
                       std::uint32_t endLength, Ikdm_Movie** out) {
        return From(table)->CreateMovie(start, startLength, end, endLength, out);
    };
    t.GetInfo = [](Ikdm* table, std::uint32_t* a, std::uint32_t* b, std::uint32_t* c, std::uint32_t* d) {
        return From(table)->GetInfo(a, b, c, d);
    };
    t.GetStatus = [](Ikdm* table) { return From(table)->Status(); };
}

kdm_Manager* kdm_Manager::From(Ikdm* table) { return reinterpret_cast<Holder*>(table)->self; }

// False means the manager is unusable and kdm_Create() destroys it. A library or engine that is
// not there is no failure: the result is true and Status() tells which one.
bool kdm_Manager::Construct(const kdm_Config& config) {
    const char* app = config.applicationName ? config.applicationName : "";
    managerName_.Add(app).Add("_RT_");
    if (managerName_.Failed()) return false;

    std::unique_ptr<Core> core;
    // version_ is kept even when opening fails, since Status() uses it to tell a refused library
    // from none.
    const int opened = ActiveEngineLink().Open(&core, &version_);
    coreOpened_ = opened == kStatusOk && core;
    if (!coreOpened_) return true;
    core_ = std::move(core);

    mediaName_.Add(managerName_).Add("M");
    if (!flushBuffer_.Reserve(kFlushBufferSize)) return false;
    flushBuffer_.Add(kHeader);
    // Flush() cuts the buffer back to this length, so the header is written once.
    flushHeaderLength_ = flushBuffer_.Length();
    if (mediaName_.Failed() || flushBuffer_.Failed()) return false;

    std::unique_ptr<EngineList> list;
    std::unique_ptr<EngineClient> client;
    if (core_->OpenEngineList(&list, app, config.versionText, kTimeoutMs) == kStatusOk && list) {
        engineList_ = std::move(list);
        engineConnected_ = engineList_->ConnectEngine(0, 0, &client, kTimeoutMs) == kStatusOk && client;
        if (engineConnected_) engineClient_ = std::move(client);
    }
    if (!engineConnected_) {
        // Without an engine the library is let go at once, but the manager lives on and its
        // Status() is KDM_NO_ENGINE.
        ReleaseLibrary();
        return true;
    }

    if (!MakeDevices(lights_, lightCount_, config.lightCount, config.lightLocations) ||
        !MakeDevices(fans_, fanCount_, config.fanCount, config.fanLocations) ||
        !MakeDevices(rumblers_, rumblerCount_, config.rumblerCount, config.rumblerLocations))
        return false;
    deviceCount_ = lightCount_ + fanCount_ + rumblerCount_;
    if (deviceCount_) {
        // A flat list over all three arrays in the order lights, fans, rumblers. It only points
        // into them; the arrays own the devices.
        devices_ = static_cast<kdm_Device**>(heap_.Allocate(sizeof(kdm_Device*) * deviceCount_));
        if (!devices_) return false;
        std::uint32_t n = 0;
        for (std::uint32_t i = 0; i < lightCount_; ++i) devices_[n++] = &lights_[i];
        for (std::uint32_t i = 0; i < fanCount_; ++i) devices_[n++] = &fans_[i];
        for (std::uint32_t i = 0; i < rumblerCount_; ++i) devices_[n++] = &rumblers_[i];
    }
    return MakeLocations();
}

// Takes raw memory and builds the devices in place one after the other, as each needs its own
// location. made counts what was constructed, which is the number DestroyDevices() is given.
template <class T>
bool kdm_Manager::MakeDevices(T*& array, std::uint32_t& made, std::uint32_t count, const char** locations) {
    if (count == 0) return true;
    if (!locations) return false;
    array = static_cast<T*>(heap_.Allocate(sizeof(T) * count));
    if (!array) return false;
    made = 0;
    while (made < count) {
        T* device = new (&array[made]) T(*this, locations[made]);
        // Counted before Init(), so that a device whose Init() fails is still destroyed.
        ++made;
        if (!device->Init()) return false;
    }
    return true;
}

template <class T>
void kdm_Manager::DestroyDevices(T*& array, std::uint32_t count) {
    if (!array) return;
    for (std::uint32_t i = 0; i < count; ++i) {
        // Retracts go out only if the locations were announced, and they need the engine client,
        // so this runs before ReleaseLibrary().
        if (announced_) array[i].SendRetracts();
        array[i].~T();
    }
    heap_.Free(array);
    array = nullptr;
}

bool kdm_Manager::MakeLocations() {
    if (deviceCount_ == 0) {
        announced_ = true;
        return true;
    }
    // Distinct locations in device order, compared by the set's space text.
    const char** names = static_cast<const char**>(heap_.Allocate(sizeof(const char*) * deviceCount_));
    if (!names) return false;
    std::uint32_t count = 0;
    for (std::uint32_t i = 0; i < deviceCount_; ++i) {
        const char* spaceText = devices_[i]->LocationSet()->SpaceText();
        bool seen = false;
        for (std::uint32_t j = 0; j < count && !seen; ++j) seen = std::strcmp(names[j], spaceText) == 0;
        // Keeps the spelling of the first device at this place. The pointer is borrowed from that
        // device, so only the array is freed later.
        if (!seen) names[count++] = devices_[i]->Location();
    }
    locations_ = static_cast<LocationRecord*>(heap_.Allocate(sizeof(LocationRecord) * count));
    if (!locations_) {
        heap_.Free(names);
        return false;
    }
    bool ok = true;
    const KdmText& m = managerName_;
    for (std::uint32_t i = 0; i < count; ++i) {
        LocationRecord& r = *new (&locations_[i]) LocationRecord(heap_);
        // Raised as soon as the record exists, so the destructor cleans up exactly what was built
        // of an unfinished list.
        locationCount_ = i + 1;
        const char* p = names[i];
        r.name.Add(p);
        for (std::uint32_t d = 0; d < deviceCount_; ++d) {
            if (std::strcmp(devices_[d]->Location(), p) == 0) r.states.Add(devices_[d]->StateNames()).Add(" ");
        }
        // One script first retracts an experience of the same name and then sets it up again, so
        // one left in the engine is replaced. The names follow the pattern Demo_RT_E and
        // Demo_RT_E_N_Fg for the location N.
        r.script.Add("<sorn><version>1.0.0</version><retract><experience>").Add(m).Add("E<fragment>").Add(m);
        r.script.Add("E_").Add(p).Add("_Fg</fragment></experience></retract><experience>").Add(m);
        r.script.Add("E<exclusive>no</exclusive><fragment>").Add(m).Add("E_").Add(p).Add("_Fg<object>").Add(m);
        r.script.Add(p).Add("_Obj<location>").Add(p);
        r.script.Add("</location><importance>very_low</importance><start_time>now</start_time>");
        r.script.Add("<duration>forever</duration><state>").Add(r.states).Add("</state>");
        r.script.Add("</object></fragment></experience></sorn>");
        // Built now so that the destructor needs no memory for it.
        r.retract.Add("<sorn><version>1.0.0</version><retract><experience>").Add(m).Add("E<fragment>").Add(m);
        r.retract.Add("E_").Add(p).Add("_Fg</fragment></experience></retract></sorn>");
        if (r.name.Failed() || r.states.Failed() || r.script.Failed() || r.retract.Failed()) {
            // Leaves the loop instead of returning because names still has to be freed.
            ok = false;
            break;
        }
    }
    heap_.Free(names);
    if (!ok) return false;
    // Set only once every record is complete. If building fails, nothing was sent and the
    // destructor sends no retracts.
    announced_ = true;
    for (std::uint32_t i = 0; i < locationCount_; ++i) Send(locations_[i].script);
    return true;
}

// Lets go in the reverse order of opening: client, list, core.
void kdm_Manager::ReleaseLibrary() {
    engineClient_.reset();
    engineList_.reset();
    core_.reset();
}

kdm_Manager::~kdm_Manager() {
    // Without an opened core nothing beyond managerName_ was built. Otherwise the order matters:
    // the retracts of locations and devices go through engineClient_, so the library is released
    // last.
    if (coreOpened_) {
        for (std::uint32_t i = 0; i < locationCount_; ++i) {
            if (announced_) Send(locations_[i].retract);
            locations_[i].~LocationRecord();
        }
        heap_.Free(locations_);
        DestroyDevices(lights_, lightCount_);
        DestroyDevices(fans_, fanCount_);
        DestroyDevices(rumblers_, rumblerCount_);
        heap_.Free(devices_);
        ReleaseLibrary();
    }
}

int kdm_Manager::Status() const {
    if (!coreOpened_) return version_ ? KDM_LIBRARY_REFUSED : KDM_NO_LIBRARY;
    if (!engineConnected_) return KDM_NO_ENGINE;
    return KDM_OK;
}

// For announcements and retracts, whose result is not used: without a client it does nothing, and
// the send status is dropped.
void kdm_Manager::Send(const KdmText& script) {
    if (engineClient_)
        engineClient_->SendScript(script.Data(), static_cast<std::uint32_t>(script.Length()), 0, false, timeoutMs_);
}

namespace {

template <class T, class Table>
int Find(int status, T* devices, std::uint32_t count, const char* location, Table** out) {
    // Cleared before the other tests, so a failed lookup leaves null.
    if (out) *out = nullptr;
    if (status != KDM_OK) return status;
    if (!location || !out) return KDM_BAD_ARGUMENT;
    for (std::uint32_t i = 0; i < count; ++i) {
        // Compares the text the device was made with, not the normalised set: E N does not find a
        // device made as N E.
        if (std::strcmp(devices[i].Location(), location) == 0) {
            *out = devices[i].Table();
            return KDM_OK;
        }
    }
    return KDM_NO_DEVICE;
}

}  // namespace

int kdm_Manager::GetLight(const char* location, Ikdm_Light** out) {
    return Find(Status(), lights_, lightCount_, location, out);
}
int kdm_Manager::GetFan(const char* location, Ikdm_Fan** out) {
    return Find(Status(), fans_, fanCount_, location, out);
}
int kdm_Manager::GetRumbler(const char* location, Ikdm_Rumbler** out) {
    return Find(Status(), rumblers_, rumblerCount_, location, out);
}

int kdm_Manager::Update(std::uint64_t nowMs) {
    const int status = Status();
    if (status != KDM_OK) return status;
    // kAnyRateMs holds back all kinds together, then each kind has its own rate on top.
    const bool any = Due(nowMs, lastAny_, kAnyRateMs);
    const bool lights = any && Due(nowMs, lastLight_, kLightRateMs);
    const bool fans = any && Due(nowMs, lastFan_, kFanRateMs);
    const bool rumblers = any && Due(nowMs, lastRumbler_, kRumblerRateMs);
    if (lights) {
        for (std::uint32_t i = 0; i < lightCount_; ++i) lights_[i].Sample(nowMs);
        lastLight_ = nowMs;
    }
    if (fans) {
        for (std::uint32_t i = 0; i < fanCount_; ++i) fans_[i].Sample(nowMs);
        lastFan_ = nowMs;
    }
    if (rumblers) {
        for (std::uint32_t i = 0; i < rumblerCount_; ++i) rumblers_[i].Sample(nowMs);
        lastRumbler_ = nowMs;
    }
    // Fresh samples lift the hold that a failed flush has set. If nothing was due, lastAny_ stays,
    // so the common wait is not restarted.
    if (lights || fans || rumblers) {
        lastAny_ = nowMs;
        flushHeld_ = false;
    }
    return KDM_OK;
}

int kdm_Manager::Flush() {
    const int status = Status();
    if (status != KDM_OK) return status;
    bool changes = false;
    for (std::uint32_t i = 0; i < deviceCount_ && !changes; ++i) changes = devices_[i]->HasChanges();
    if (!changes || flushHeld_) return KDM_OK;

    KdmText& b = flushBuffer_;
    b.Truncate(flushHeaderLength_);
    b.Add("<retract><media>").Add(mediaName_).Add("<fragment>");
    // Remembers where the names start. If no device adds one, the empty retract element is cut
    // away again below.
    const std::size_t names = b.Length();
    for (std::uint32_t i = 0; i < deviceCount_; ++i) devices_[i]->WriteRetracts(b);
    if (b.Length() == names)
        b.Truncate(flushHeaderLength_);
    else
        b.Add("</fragment></media></retract>");
    // Comes after the retracts, because a changed fragment is sent again under the name just
    // retracted.
    b.Add("<media>").Add(mediaName_);
    for (std::uint32_t i = 0; i < deviceCount_; ++i) devices_[i]->WriteFragments(b);
    b.Add("</media></sorn>");
    // Returns before any Commit(), so the changes stay pending.
    if (b.Failed()) return KDM_NO_MEMORY;

    // The devices count what they wrote as sent only once the engine took
    // it; a failed send is tried again after the next sample, not on every
    // call (a send to a lost engine blocks for its whole time-out).
    const int sent = engineClient_->SendScript(b.Data(), static_cast<std::uint32_t>(b.Length()), 0, false, timeoutMs_);
    if (sent == kStatusOk) {
        for (std::uint32_t i = 0; i < deviceCount_; ++i) devices_[i]->Commit();
    } else {
        flushHeld_ = true;
    }
    return KDM_OK;
}

int kdm_Manager::RunScript(const char* text, std::uint32_t length, std::uint32_t timeoutMs) {
    const int status = Status();
    if (status != KDM_OK) return status;
    // The caller's text goes out unchanged with its own time-out, past the flush buffer and the
    // hold.
    return SendStatus(engineClient_->SendScript(text, length, 0, false, timeoutMs));
}

int kdm_Manager::GetInfo(std::uint32_t* a, std::uint32_t* b, std::uint32_t* c, std::uint32_t* d) const {
    // Filled even when the status is not KDM_OK.
    if (a) *a = version_ & 0xFF;
    if (b) *b = version_ & 0xFF;
    if (c) *c = 1;
    if (d) *d = 1;
    return Status();
}

}  // namespace Sorn_Plugin

// Without a library or engine the caller still gets a manager along with the error code and has to
// release it. Only a bad argument or a failed construction hands out none.
extern "C" int kdm_Create(Ikdm** out, const kdm_Config* config, const kdm_Allocator* allocator) {
    using namespace Sorn_Plugin;
    if (!out || !config) return KDM_BAD_ARGUMENT;
    *out = nullptr;
    const KdmHeap heap(allocator);
    kdm_Manager* manager = heap.Make<kdm_Manager>(heap);
    if (!manager) return KDM_NO_MEMORY;
    if (!manager->Construct(*config)) {
        // The destructor copes with a half-built manager: counts and flags tell it what exists.
        heap.Destroy(manager);
        return KDM_NO_MEMORY;
    }
    *out = manager->Table();
    return manager->Status();
}
