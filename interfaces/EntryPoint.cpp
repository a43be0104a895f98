// The library's one export and its lifetime: a use count over every
// successful Sorn_EntryPoint call; the last ReleaseLibrary ends the
// connection manager, which closes every object still alive.
#include "interfaces/EntryPoint.h"

#include "interfaces/ConnectionManager.h"
#include "interfaces/CoreObject.h"

#include <cstring>
#include <mutex>
#include <new>

namespace Sorn_Interfaces {

namespace {

struct Library {
    std::mutex countMutex;  // guards uses
    // Serialises a new root against a last release, so that a new root is
    // never made on a manager that is being taken away.
    std::mutex lifeMutex;
    std::int32_t uses = 0;
};
Library& L() {
    static Library* l = new Library;  // left for the process end
    return *l;
}

}  // namespace

std::int32_t LibraryUses() {
    std::lock_guard<std::mutex> lock(L().countMutex);
    return L().uses;
}

void ReleaseLibrary() {
    std::shared_ptr<ConnectionManager> manager;
    {
        std::lock_guard<std::mutex> life(L().lifeMutex);
        {
            std::lock_guard<std::mutex> lock(L().countMutex);
            // More releases than uses: nothing to end, and nothing ends twice.
            if (L().uses <= 0) return;
            if (--L().uses != 0) return;
        }
        manager = ConnectionManager::Take();
    }
    // Wound down outside both mutexes: a callback that calls Sorn_EntryPoint
    // meanwhile gets a manager of its own.
    ConnectionManager::Finish(std::move(manager));
}

bool EntryPoint(std::uint32_t version, std::uint32_t* actualVersion, std::uint8_t* outData) {
    if (actualVersion) *actualVersion = SORN_INTERFACES_VERSION;
    const std::uint32_t major = version >> 16;
    if (major != 0x0100 && major != 0x0101) return false;
    // The record is the only channel of the outcome: without one nothing is
    // made and no use is added.
    if (!outData) return false;
    const bool v11 = major == 0x0101;
    Sorn_TEntryPointOut1 out{};
    const std::uint32_t required = v11 ? 0x100u : 0x300u;
    if ((version & required) != required) {
        out.uStatus = Sorn_Status_IncompatibleVersion;
    } else {
        std::lock_guard<std::mutex> life(L().lifeMutex);
        try {
            CoreObject* core = CoreObject::Create(v11);
            {
                std::lock_guard<std::mutex> lock(L().countMutex);
                ++L().uses;
            }
            out.uStatus = Sorn_Status_OK;
            out.pvInterface = core->Table();
            out.pfnRelease = &ReleaseLibrary;
        } catch (const std::bad_alloc&) {
            out.uStatus = Sorn_Status_InsufficientMemory;
        } catch (const StatusCode& s) {
            out.uStatus = s.ToPublic(v11 ? StatusForm::V1_1 : StatusForm::V1_0);
        } catch (...) {
            out.uStatus = Sorn_Status_InternalError;
        }
    }
    std::memcpy(outData, &out, sizeof out);  // the caller's buffer need not be aligned
    return true;
}

}  // namespace Sorn_Interfaces

extern "C" SORN_INTERFACES_EXPORT Sorn_TBool Sorn_EntryPoint(uint32_t uVersion, uint32_t* puActualVersion,
                                                             uint8_t* /*pvInData: never read*/,
                                                             uint8_t* pvOutData) {
    try {
        return Sorn_Interfaces::EntryPoint(uVersion, puActualVersion, pvOutData) ? 1u : 0u;
    } catch (...) {
        return 0;
    }
}
