// A stand-in for the COM bridge, for tests of the plug-in in a host: the
// class CSornCOM registered in a test store, whose entry point hands out a
// core, an engine list and engine clients that record what they are asked.
// Settings (environment, read when the entry point is called):
//   SORN_RECORDING_BRIDGE_LOG    file that gets one line per call, appended:
//                                "t=<ms> abs=<0|1> time=<ms> <text>" per SendScript,
//                                "t=<ms> call <what>" for the others
//   SORN_RECORDING_BRIDGE_FAIL   sends (counted from 1 in this process,
//                                comma-separated) that fail with 2005
//   SORN_RECORDING_BRIDGE_HOLD   a file made once the entry point is entered,
//                                which then never returns (the lock holder
//                                that a test kills)
// <ms> is the host's tick count in milliseconds.
#include "com/ISornCOM.h"
#include "comruntime/ComRuntime.h"
#include "hostsdk/Vorlane.h"
#include "interfaces/Sorn_Interfaces.h"

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <set>
#include <sstream>
#include <string>
#include <unistd.h>

using namespace Com;

// Answers a plug-in's calls with recording objects and writes a log line for what it is asked.
// DllGetClassObject hands out the one Factory, which makes a RecordingBridge; its Sorn_EntryPoint
// gives a core table, from which lists and then clients are opened. Each of these tables is the
// first member of a heap object that its own Release deletes. g_logMutex guards both the log file
// and the send counter, and g_moduleLocks decides whether the module may be unloaded.
#define BRIDGE_EXPORT extern "C" __attribute__((visibility("default")))

namespace {

// Counts living bridges, references to the factory and LockServer calls together.
std::atomic<long> g_moduleLocks{0};
std::mutex g_logMutex;
unsigned g_sends = 0;

// An unset variable and an empty one give the same result, so either switches the setting off.
std::string Setting(const char* name) {
    const char* v = std::getenv(name);
    return v ? v : "";
}

// Opens, appends and closes for each line, so lines already written survive when the process is
// killed. It takes g_logMutex itself, so a caller must not hold it. A tick of 5,250,000,000 ns is
// written as t=5250.
void Log(const std::string& line) {
    const std::string path = Setting("SORN_RECORDING_BRIDGE_LOG");
    if (path.empty()) return;
    std::lock_guard<std::mutex> hold(g_logMutex);
    if (FILE* f = std::fopen(path.c_str(), "a")) {
        std::fprintf(f, "t=%llu %s\n", static_cast<unsigned long long>(Orb_MonotonicNs() / 1'000'000u),
                     line.c_str());
        std::fclose(f);
    }
}

// With "2,5" the second and fifth sends fail. Text that is not a number reads as 0, which matches
// nothing because the ordinals start at 1.
bool SendFails(unsigned ordinal) {
    std::stringstream list(Setting("SORN_RECORDING_BRIDGE_FAIL"));
    std::string item;
    while (std::getline(list, item, ',')) {
        if (!item.empty() && std::strtoul(item.c_str(), nullptr, 10) == ordinal) return true;
    }
    return false;
}

// ---- the recording tables

struct Client {
    // Must stay the first member: ClientOf turns a pointer to the table back into a pointer to the
    // Client, which works only while both have the same address.
    Sorn_IEngineClient1_1 table;
    int id;
};

Client* ClientOf(Sorn_IEngineClient1_1* t) { return reinterpret_cast<Client*>(t); }

Sorn_TStatus1 Called(Sorn_IEngineClient1_1* t, const char* what) {
    Log("call " + std::string(what) + " client " + std::to_string(ClientOf(t)->id));
    return Sorn_Status_OK;
}

Sorn_IEngineClient1_1 MakeClientTable() {
    Sorn_IEngineClient1_1 t{};
    t.Release = [](Sorn_IEngineClient1_1* self) {
        // Logged before the delete, because Called reads the id from the client.
        Called(self, "release");
        delete ClientOf(self);
    };
    t.SendScript = [](Sorn_IEngineClient1_1*, const char* text, uint32_t length, uint64_t timeMs,
                      Sorn_TBool absolute, uint32_t) -> Sorn_TStatus1 {
        unsigned ordinal;
        {
            // Held only for the count. Log below locks the same mutex, and taking it twice on one
            // thread would deadlock.
            std::lock_guard<std::mutex> hold(g_logMutex);
            ordinal = ++g_sends;
        }
        // An empty script has already used up an ordinal but is neither logged nor made to fail.
        // If the first send is empty, a setting of "1" therefore hits nothing.
        if (length == 0) return Sorn_Status_OK;
        Log("abs=" + std::string(absolute ? "1" : "0") + " time=" + std::to_string(timeMs) + " " +
            std::string(text, length));
        // Decided after logging, so a send that is made to fail still shows in the log.
        return SendFails(ordinal) ? Sorn_Status_NotConnected : Sorn_Status_OK;
    };
    t.SetTime = [](Sorn_IEngineClient1_1* self, uint64_t ms, uint32_t) {
        return Called(self, ("settime " + std::to_string(ms)).c_str());
    };
    t.GetTime = [](Sorn_IEngineClient1_1* self, uint64_t* ms, uint32_t) {
        if (ms) *ms = 0;
        return Called(self, "gettime");
    };
    t.Freeze = [](Sorn_IEngineClient1_1* self, uint32_t) { return Called(self, "freeze"); };
    t.Unfreeze = [](Sorn_IEngineClient1_1* self, uint32_t) { return Called(self, "unfreeze"); };
    t.Suspend = [](Sorn_IEngineClient1_1* self, uint32_t) { return Called(self, "suspend"); };
    t.Resume = [](Sorn_IEngineClient1_1* self, uint32_t) { return Called(self, "resume"); };
    return t;
}

int g_clients = 0;

// Like Client, keeps the table first, so the pointer passed to Release can be cast back to the
// object to delete.
struct List {
    Sorn_IEngineList1_1 table;
};

Sorn_IEngineList1_1 MakeListTable() {
    Sorn_IEngineList1_1 t{};
    t.Release = [](Sorn_IEngineList1_1* self) {
        Log("call release list");
        delete reinterpret_cast<List*>(self);
    };
    t.ConnectEngine = [](Sorn_IEngineList1_1*, uint16_t space, uint64_t epoch, Sorn_IEngineClient1_1** out,
                         uint32_t) -> Sorn_TStatus1 {
        Log("call connect " + std::to_string(space) + " " + std::to_string(epoch));
        *out = &(new Client{MakeClientTable(), ++g_clients})->table;
        return Sorn_Status_OK;
    };
    return t;
}

struct CoreTable {
    Sorn_ICore1_1 table;
};

Sorn_ICore1_1 MakeCoreTable() {
    Sorn_ICore1_1 t{};
    t.Release = [](Sorn_ICore1_1* self) {
        Log("call release core");
        delete reinterpret_cast<CoreTable*>(self);
    };
    t.OpenEngineList = [](Sorn_ICore1_1*, Sorn_IEngineList1_1** out, const char* name, const char*,
                          uint32_t) -> Sorn_TStatus1 {
        Log(std::string("call open-list ") + (name ? name : ""));
        *out = &(new List{MakeListTable()})->table;
        return Sorn_Status_OK;
    };
    return t;
}

void ReleaseLibrary() { Log("call release library"); }

// ---- the class

class RecordingBridge final : public SornCOM::ISornCOM {
public:
    HRESULT QueryInterface(REFIID iid, void** object) override {
        if (!object) return E_POINTER;
        if (iid != IID_IUnknown && iid != IID_IDispatch && iid != SornCOM::IID_ISornCOM) {
            *object = nullptr;
            return E_NOINTERFACE;
        }
        *object = static_cast<SornCOM::ISornCOM*>(this);
        AddRef();
        return S_OK;
    }
    ULONG AddRef() override { return static_cast<ULONG>(++refs_); }
    // The new count is kept in a local because refs_ is gone after the delete. The module lock
    // falls only after that, so the module counts as in use while the destructor runs.
    ULONG Release() override {
        const long left = --refs_;
        if (left == 0) {
            delete this;
            --g_moduleLocks;
        }
        return static_cast<ULONG>(left);
    }
    HRESULT GetTypeInfoCount(std::uint32_t* count) override {
        if (count) *count = 0;
        return S_OK;
    }
    HRESULT GetTypeInfo(std::uint32_t, LCID, ITypeInfo**) override { return E_NOTIMPL; }
    HRESULT GetIDsOfNames(REFIID, OLECHAR**, std::uint32_t, LCID, DISPID*) override { return E_NOTIMPL; }
    HRESULT Invoke(DISPID, REFIID, LCID, std::uint16_t, DISPPARAMS*, VARIANT*, EXCEPINFO*, std::uint32_t*) override {
        return E_NOTIMPL;
    }
    HRESULT Sorn_EntryPoint(ULONG version, ULONG* actual, std::uint8_t*, std::uint8_t* out) override {
        const std::string hold = Setting("SORN_RECORDING_BRIDGE_HOLD");
        if (!hold.empty()) {
            // The file's appearance tells a test that the call has been entered.
            if (FILE* f = std::fopen(hold.c_str(), "w")) std::fclose(f);
            // pause returns after a handled signal, so the loop is needed to stay here.
            for (;;) ::pause();
        }
        if (actual) *actual = 0x01010100;
        Log("call entry " + std::to_string(version));
        Sorn_TEntryPointOut1 record{};
        record.uStatus = Sorn_Status_OK;
        record.pvInterface = &(new CoreTable{MakeCoreTable()})->table;
        record.pfnRelease = &ReleaseLibrary;
        // Copied as bytes, since out is a plain byte pointer with no promise of alignment for the
        // record.
        std::memcpy(out, &record, sizeof record);
        return S_OK;
    }

private:
    // Starts with the creator's own reference, which CreateInstance gives up.
    std::atomic<long> refs_{1};
};

// A single static object that is never deleted. Its references are counted only in g_moduleLocks,
// and AddRef and Release return fixed numbers that are not real counts.
class Factory final : public IClassFactory {
public:
    HRESULT QueryInterface(REFIID iid, void** object) override {
        if (!object) return E_POINTER;
        if (iid != IID_IUnknown && iid != IID_IClassFactory) {
            *object = nullptr;
            return E_NOINTERFACE;
        }
        *object = static_cast<IClassFactory*>(this);
        AddRef();
        return S_OK;
    }
    ULONG AddRef() override {
        ++g_moduleLocks;
        return 2;
    }
    ULONG Release() override {
        --g_moduleLocks;
        return 1;
    }
    HRESULT CreateInstance(IUnknown* outer, REFIID iid, void** object) override {
        if (!object) return E_POINTER;
        *object = nullptr;
        if (outer) return CLASS_E_NOAGGREGATION;
        // Matched by the decrement in RecordingBridge::Release when the last reference goes.
        ++g_moduleLocks;
        auto* bridge = new RecordingBridge;
        const HRESULT hr = bridge->QueryInterface(iid, object);
        // Drops the creator's reference. After a successful query the count goes from 2 to 1 and
        // the caller owns the bridge; after a refused interface it goes from 1 to 0, and the
        // bridge and its module lock are gone.
        bridge->Release();
        return hr;
    }
    HRESULT LockServer(std::int32_t lock) override {
        g_moduleLocks += lock ? 1 : -1;
        return S_OK;
    }
};

Factory g_factory;

}  // namespace

BRIDGE_EXPORT HRESULT DllGetClassObject(REFCLSID clsid, REFIID iid, void** object) {
    if (!object) return E_POINTER;
    *object = nullptr;
    if (clsid != SornCOM::CLSID_CSornCOM) return CLASS_E_CLASSNOTAVAILABLE;
    return g_factory.QueryInterface(iid, object);
}

BRIDGE_EXPORT HRESULT DllCanUnloadNow() { return g_moduleLocks == 0 ? S_OK : S_FALSE; }

BRIDGE_EXPORT HRESULT DllRegisterServer() {
    // The address of a function in this module is enough to find the file it was loaded from.
    const std::string path = ModulePathOf(reinterpret_cast<const void*>(&DllCanUnloadNow));
    // A relative path would depend on the working directory of whichever process reads the store,
    // so only an absolute one is registered.
    if (path.empty() || path[0] != '/') return E_FAIL;
    return StoreSet("CLSID\\" + GuidToString(SornCOM::CLSID_CSornCOM) + "\\InprocServer32", path);
}
