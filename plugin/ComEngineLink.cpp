// The plug-in's link to the client interface library through the COM bridge:
// a worker thread of ours creates the bridge's object and keeps it alive;
// the opening thread calls its one method for the core table. Opening is
// serialised across all plug-in instances of the user by the link lock. The
// link is never closed, so the worker runs until the process ends (the
// library is linked -z nodelete so that an unload cannot unmap it).
#include "plugin/EngineLink.h"
#include "plugin/internal/LinkLock.h"

#include "com/ISornCOM.h"
#include "comruntime/ComRuntime.h"
#include "interfaces/Sorn_Interfaces.h"

#include <condition_variable>
#include <mutex>
#include <new>
#include <thread>

namespace Sorn_Plugin {

namespace {

constexpr std::uint32_t kVersion = 0x01010100;

// ---- the tables of the client interface library behind the seam

class TableClient final : public EngineClient {
public:
    // Takes over the caller's reference: no reference is added here, and the destructor gives back
    // exactly one. The pointer must not be null, since every method and the destructor call
    // through it unchecked.
    explicit TableClient(Sorn_IEngineClient1_1* t) : t_(t) {}
    ~TableClient() override { t_->Release(t_); }
    int SendScript(const char* text, std::uint32_t length, std::uint64_t timeMs, bool absolute,
                   std::uint32_t timeoutMs) override {
        return static_cast<int>(t_->SendScript(t_, text, length, timeMs, absolute ? 1 : 0, timeoutMs));
    }
    int SetTime(std::uint64_t timeMs, std::uint32_t timeoutMs) override {
        return static_cast<int>(t_->SetTime(t_, timeMs, timeoutMs));
    }
    int GetTime(std::uint64_t* timeMs, std::uint32_t timeoutMs) override {
        return static_cast<int>(t_->GetTime(t_, timeMs, timeoutMs));
    }
    int Freeze(std::uint32_t timeoutMs) override { return static_cast<int>(t_->Freeze(t_, timeoutMs)); }
    int Unfreeze(std::uint32_t timeoutMs) override { return static_cast<int>(t_->Unfreeze(t_, timeoutMs)); }
    int Suspend(std::uint32_t timeoutMs) override { return static_cast<int>(t_->Suspend(t_, timeoutMs)); }
    int Resume(std::uint32_t timeoutMs) override { return static_cast<int>(t_->Resume(t_, timeoutMs)); }

private:
    Sorn_IEngineClient1_1* t_;
};

class TableList final : public EngineList {
public:
    explicit TableList(Sorn_IEngineList1_1* t) : t_(t) {}
    ~TableList() override { t_->Release(t_); }
    int ConnectEngine(std::uint16_t space, std::uint64_t epoch, std::unique_ptr<EngineClient>* client,
                      std::uint32_t timeoutMs) override {
        Sorn_IEngineClient1_1* table = nullptr;
        const auto status = t_->ConnectEngine(t_, space, epoch, &table, timeoutMs);
        // The table decides whether a wrapper is made, not the status, so a table that arrives
        // with an error status still gets an owner and is released in the end.
        if (table) {
            try {
                *client = std::make_unique<TableClient>(table);
            } catch (...) {
                // No wrapper exists yet when make_unique throws, so the reference must be given
                // back here. Catching also keeps the exception from crossing an interface that
                // reports by status number.
                table->Release(table);
                return kStatusSystemError;
            }
        }
        return static_cast<int>(status);
    }

private:
    Sorn_IEngineList1_1* t_;
};

class TableCore final : public Core {
public:
    explicit TableCore(Sorn_ICore1_1* t) : t_(t) {}
    ~TableCore() override { t_->Release(t_); }
    int OpenEngineList(std::unique_ptr<EngineList>* list, const char* name, const char* version,
                       std::uint32_t timeoutMs) override {
        Sorn_IEngineList1_1* table = nullptr;
        const auto status = t_->OpenEngineList(t_, &table, name, version, timeoutMs);
        if (table) {
            try {
                *list = std::make_unique<TableList>(table);
            } catch (...) {
                // As in ConnectEngine, the table has no owner at this point and would leak without
                // this call.
                table->Release(table);
                return kStatusSystemError;
            }
        }
        return static_cast<int>(status);
    }

private:
    Sorn_ICore1_1* t_;
};

// ---- the link

int MapCreationResult(Com::HRESULT hr) {
    // The signed result is compared as unsigned because the labels lie above the range of int. For
    // example, 0x80040154 gives 2011 and 0x8007000E gives 2003, while a code not listed gives
    // 2014.
    switch (static_cast<std::uint32_t>(hr)) {
        case 0x80040110: case 0x80040154: case 0x80070005: case 0x8007007E: case 0x80004001: case 0x80004002:
        case 0x8000401F: case 0x80004020: case 0x80004021: case 0x80004022:
            return 2011;
        case 0x8007000E: case 0x8000400C: case 0x80004006: case 0x80004007: case 0x80004008: case 0x80004009:
            return 2003;
        case 0x80004027:
            return 2015;
        default:
            return 2014;
    }
}

class ComLink final : public EngineLink {
public:

    int Open(std::unique_ptr<Core>* core, std::uint32_t* version) override {
        if (!core) return kStatusInvalidParameters;
        // The outputs are cleared before anything can fail, so an early return never leaves an old
        // core or version behind. A core the caller still held is released here.
        core->reset();
        if (version) *version = 0;
        // Taken before the in-process mutex and, being declared first, let go after it. Both are
        // held until Open returns, including while the worker starts or stops.
        LinkLock lock;
        if (!lock.Held()) return kStatusSystemError;
        std::lock_guard<std::mutex> serial(open_);  // threads of one process
        // Zero means that no Open has succeeded yet and no worker is running. After the first
        // success the count never falls, so later calls reuse the same object.
        if (uses_ == 0) {
            const int started = StartWorker();
            if (started != kStatusOk) return started;
        }
        Sorn_TEntryPointOut1 record{};
        // object_ is read without state_. The worker published it under that mutex before
        // StartWorker returned, and it clears the pointer only after quit_, which is set only from
        // within Open under open_.
        const Com::HRESULT hr = object_->Sorn_EntryPoint(kVersion, version, nullptr,
                                                         reinterpret_cast<std::uint8_t*>(&record));
        // Stands when the call itself does not return S_OK; the status in the record is looked at
        // only when it does.
        int result = 2012;
        if (hr == Com::S_OK) {
            result = static_cast<int>(record.uStatus);
            if (result == kStatusOk) {
                auto* table = static_cast<Sorn_ICore1_1*>(record.pvInterface);
                try {
                    *core = std::make_unique<TableCore>(table);
                    // Recorded only after make_unique, the step that can throw, so a failed wrap
                    // leaves the count unchanged.
                    release_ = record.pfnRelease;
                    ++uses_;
                } catch (...) {
                    // Undoes the entry by hand: first the table's reference, then the release
                    // function the record supplied, if there is one.
                    table->Release(table);
                    if (record.pfnRelease) record.pfnRelease();
                    result = kStatusSystemError;
                }
            }
        }
        // A failed first Open must end its worker, because the next Open starts a new one, and
        // assigning to a std::thread that is still joinable terminates the process. Once an Open
        // has succeeded, a later failure leaves the worker running.
        if (result != kStatusOk && uses_ == 0) StopWorker();
        return result;
    }

private:
    int StartWorker() {
        {
            std::lock_guard<std::mutex> hold(state_);
            // An earlier worker leaves ended_ set, and perhaps ready_ and quit_. Without this
            // reset the wait below would return at once, or the new worker would quit immediately.
            ready_ = ended_ = quit_ = false;
            object_ = nullptr;
            creation_ = Com::S_OK;
        }
        try {
            worker_ = std::thread([this] { Worker(); });
        } catch (...) {
            return kStatusSystemError;
        }
        Com::HRESULT result;
        {
            std::unique_lock<std::mutex> hold(state_);
            // The predicate covers a worker that reports before this wait begins, as well as
            // spurious wake-ups.
            changed_.wait(hold, [&] { return ready_ || ended_; });
            if (ready_) return kStatusOk;
            result = creation_;
        }
        // The worker has ended without an object. Joining makes worker_ assignable again for the
        // next attempt.
        worker_.join();
        return MapCreationResult(result);
    }

    void StopWorker() {
        if (!worker_.joinable()) return;
        {
            std::lock_guard<std::mutex> hold(state_);
            // Set under state_ so that the worker cannot test the flag, miss the notification and
            // then sleep for good.
            quit_ = true;
            changed_.notify_all();
        }
        // Must come after the block above: the worker needs state_ to wake and finish, so joining
        // with it held would deadlock.
        worker_.join();
    }

    // Creates the bridge's object in an apartment of its own and keeps it
    // until told to quit.
    void Worker() {
        Com::HRESULT hr = Com::CoInitialize(nullptr);
        if (Com::SUCCEEDED(hr)) {
            SornCOM::ISornCOM* object = nullptr;
            hr = Com::CoCreateInstance(SornCOM::CLSID_CSornCOM, nullptr, Com::CLSCTX_INPROC_SERVER,
                                       SornCOM::IID_ISornCOM, reinterpret_cast<void**>(&object));
            if (Com::SUCCEEDED(hr) && object) {
                std::unique_lock<std::mutex> hold(state_);
                object_ = object;
                ready_ = true;
                changed_.notify_all();
                // Waiting releases state_, which lets StartWorker see ready_. The thread then
                // stays here, with its apartment alive, until StopWorker.
                changed_.wait(hold, [&] { return quit_; });
                object_ = nullptr;
                hold.unlock();
                // Released outside the lock but on the creating thread, and before CoUninitialize
                // closes the apartment.
                object->Release();
            } else if (Com::SUCCEEDED(hr)) {
                // Success without an object is turned into a failure, so that creation_ does not
                // hold a success code when StartWorker maps it.
                hr = Com::E_UNEXPECTED;
            }
            Com::CoUninitialize();
        }
        std::lock_guard<std::mutex> hold(state_);
        // After a ready object there is no creation failure to report, so the result is stored
        // only when ready_ was never set.
        if (!ready_) creation_ = hr;
        ended_ = true;
        changed_.notify_all();
    }

    // Guards uses_ and release_, and keeps StartWorker and StopWorker from overlapping.
    std::mutex open_;
    std::uint32_t uses_ = 0;
    Sorn_TReleaseLibrary1 release_ = nullptr;  // kept: the link is never closed

    // Guards the flags, creation_ and the handover of object_ between the worker and the opening
    // thread.
    std::mutex state_;
    std::condition_variable changed_;
    std::thread worker_;
    bool ready_ = false, ended_ = false, quit_ = false;
    Com::HRESULT creation_ = Com::S_OK;
    SornCOM::ISornCOM* object_ = nullptr;
};

}  // namespace

// The link lives as long as the process: it is never destroyed, since its
// worker still waits on its condition when static objects are destroyed.
EngineLink& ComEngineLink() {
    // Raw storage means that no destructor is registered for exit. Destroying a ComLink whose
    // worker is still joinable would terminate the process.
    alignas(ComLink) static unsigned char storage[sizeof(ComLink)];
    static ComLink* link = new (storage) ComLink();
    return *link;
}

}  // namespace Sorn_Plugin
