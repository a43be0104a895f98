// The objects that the core table's Open entries make. Each object type of
// the library registers its opener once, in its own .cpp:
//
//   SORN_REGISTER_OPENER(OpenKind::EngineList, (&OpenObject<EngineList, Sorn_IEngineList1_1>));
//
// An Open entry whose opener is not registered answers 2006.
#pragma once

#include "general/TimeOutManager.h"
#include "interfaces/InterfaceObject.h"

#include <new>

namespace Sorn_Interfaces {

enum class OpenKind {
    EngineList,
    DebugServer,
    DeviceList,
    DebugClientList,
    EngineServer,
    ControlHostList,
    ControlHostServer,
    ServiceControl,
    Count
};

// Makes the object (name and version never null) and stores its table in
// *table. Returns the object's status; on failure the object is closed and
// *table stays null.
using Opener = StatusCode (*)(const char* name, const char* version, General::TimeOutManager& timeout,
                              void** table);

void RegisterOpener(OpenKind kind, Opener opener);
Opener FindOpener(OpenKind kind);

// The common opener: T(name, version, timeout) connects in its constructor,
// ends with EndConstruction and offers Table().
template <class T, class Table>
StatusCode OpenObject(const char* name, const char* version, General::TimeOutManager& timeout, void** table) {
    T* object = new T(name, version, timeout);  // std::bad_alloc and StatusCode reach the thunk
    const StatusCode st = object->GetStatus();
    if (st != StatusCode::Ok) {
        object->Close();  // the connection manager deletes it
        return st;
    }
    *table = static_cast<Table*>(object->Table());
    return st;
}

struct OpenerRegistration {
    OpenerRegistration(OpenKind kind, Opener opener) { RegisterOpener(kind, opener); }
};

#define SORN_OPENER_CAT2(a, b) a##b
#define SORN_OPENER_CAT(a, b) SORN_OPENER_CAT2(a, b)
#define SORN_REGISTER_OPENER(kind, opener) \
    static ::Sorn_Interfaces::OpenerRegistration SORN_OPENER_CAT(sornOpener, __LINE__)(kind, opener)

}  // namespace Sorn_Interfaces
