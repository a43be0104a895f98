/*
 * Gives callers a table of functions through which they open the library's other objects. The
 * constructor fills and publishes either the 1.0 or the 1.1 table, whose entries are thunks into
 * this class. Open requests meet in Open, which finds the function registered for that kind, runs
 * it under a time limit and turns its status into a public number. The registrations are shared by
 * all cores and must be made before the kind is opened; otherwise it is reported as not supported.
 */
#include "interfaces/CoreObject.h"

#include "general/TimeOutManager.h"
#include "interfaces/Thunk.h"

#include <array>
#include <atomic>

namespace Sorn_Interfaces {

namespace {
// Created on first use, so registering works even during static initialisation, and never
// destroyed, so lookups stay valid while the program shuts down. Entries start as null.
std::array<std::atomic<Opener>, static_cast<std::size_t>(OpenKind::Count)>& Openers() {
    static auto* openers = new std::array<std::atomic<Opener>, static_cast<std::size_t>(OpenKind::Count)>{};
    return *openers;
}
}  // namespace

// A second registration for a kind replaces the first. The kind is used as an index without a
// check and must be below Count.
void RegisterOpener(OpenKind kind, Opener opener) { Openers()[static_cast<std::size_t>(kind)] = opener; }

Opener FindOpener(OpenKind kind) { return Openers()[static_cast<std::size_t>(kind)].load(); }

CoreObject* CoreObject::Create(bool v11) {
    auto* core = new CoreObject(v11);
    return core;
}

// A template because the two versions have separate table types; the type also goes into each
// thunk, which is called with a pointer to that table.
template <class Tbl>
void CoreObject::FillCommon(Tbl& t) {
    t.Release = Thunk<&CoreObject::Release, Tbl>;
    t.GetVersionString = Thunk<&CoreObject::GetVersionString, Tbl>;
    t.GetStatusText = Thunk<&CoreObject::GetStatusText, Tbl>;
    t.Reserved3 = Thunk<&CoreObject::Reserved3, Tbl>;
    t.Reserved4 = Thunk<&CoreObject::Reserved4, Tbl>;
    t.OpenEngineList = Thunk<&CoreObject::OpenAs<OpenKind::EngineList, Sorn_IEngineList1_1>, Tbl>;
    t.OpenDeviceList = Thunk<&CoreObject::OpenAs<OpenKind::DeviceList, Sorn_IDeviceList1_1>, Tbl>;
}

CoreObject::CoreObject(bool v11) : InterfaceObject(v11 ? StatusForm::V1_1 : StatusForm::V1_0), m_v11(v11) {
    // Each branch publishes its table only after its entries are set, so that a caller who finds
    // it meets no empty slot.
    if (v11) {
        Sorn_ICore1_1& t = m_table11;
        FillCommon(t);
        t.OpenDebugServer = Thunk<&CoreObject::OpenAs<OpenKind::DebugServer, Sorn_IDebugServer1_1>, Sorn_ICore1_1>;
        t.OpenDebugClientList =
            Thunk<&CoreObject::OpenAs<OpenKind::DebugClientList, Sorn_IDebugClientList1_1>, Sorn_ICore1_1>;
        t.OpenEngineServer =
            Thunk<&CoreObject::OpenAs<OpenKind::EngineServer, Sorn_IEngineServer1_1>, Sorn_ICore1_1>;
        t.OpenControlHostList =
            Thunk<&CoreObject::OpenAs<OpenKind::ControlHostList, Sorn_IControlHostList1_1>, Sorn_ICore1_1>;
        t.OpenControlHostServer =
            Thunk<&CoreObject::OpenAs<OpenKind::ControlHostServer, Sorn_IControlHostServer1_1>, Sorn_ICore1_1>;
        t.OpenServiceControl =
            Thunk<&CoreObject::OpenAs<OpenKind::ServiceControl, Sorn_IServiceControl1_1>, Sorn_ICore1_1>;
        PublishTable(&m_table11);
    } else {
        Sorn_ICore1_0& t = m_table10;
        FillCommon(t);
        // Version 1.0 keeps these slots but does not offer the objects, so each gets a function
        // that can be called rather than a null pointer.
        t.OpenDebugServer = Thunk<&CoreObject::NotOffered<Sorn_IDebugServer1_1>, Sorn_ICore1_0>;
        t.OpenDebugClientList = Thunk<&CoreObject::NotOffered<Sorn_IDebugClientList1_1>, Sorn_ICore1_0>;
        t.OpenEngineServer = Thunk<&CoreObject::NotOffered<Sorn_IEngineServer1_1>, Sorn_ICore1_0>;
        t.OpenControlHostList = Thunk<&CoreObject::NotOffered<Sorn_IControlHostList1_1>, Sorn_ICore1_0>;
        PublishTable(&m_table10);
    }
    EndConstruction();
}

void* CoreObject::Table() { return m_v11 ? static_cast<void*>(&m_table11) : static_cast<void*>(&m_table10); }

void CoreObject::Release() { Close(); }

const char* CoreObject::GetVersionString() { return SORN_INTERFACES_VERSION_TEXT; }

const char* CoreObject::GetStatusText(Sorn_TStatus1 status) { return StatusCode::PublicText(status, Form()); }

Sorn_TStatus1 CoreObject::Reserved3() { return Sorn_Status_FunctionNotSupported; }

void CoreObject::Reserved4() {}

Sorn_TStatus1 CoreObject::Open(OpenKind kind, void** out, const char* name, const char* version,
                               std::uint32_t timeoutMs) {
    // Cleared before anything can fail, so each error return leaves the caller with null.
    if (out) *out = nullptr;
    // The router-side objects take a use on the core; the control-host
    // objects and service control do not.
    const bool takesUse = kind == OpenKind::EngineList || kind == OpenKind::DebugServer ||
                          kind == OpenKind::DeviceList || kind == OpenKind::DebugClientList ||
                          kind == OpenKind::EngineServer;
    bool held = false;
    if (takesUse) {
        held = AddUse();
        // The use cannot be taken, so the call stops before the opener is even looked up.
        if (!held) return Sorn_Status_NotAvailable;
    }
    // Gives the use back on each way out, including an exception that is not caught below.
    struct Drop {
        CoreObject* self;
        bool held;
        ~Drop() {
            if (held) self->ReleaseUse();
        }
    } drop{this, held};
    // Made before the opener runs and passed to it, so the steps of one open share a single time
    // limit.
    General::TimeOutManager timeout(timeoutMs);
    if (!out) return Sorn_Status_InvalidParameters;
    const Opener opener = FindOpener(kind);
    if (!opener) return Sorn_Status_FunctionNotSupported;
    void* table = nullptr;
    StatusCode st(StatusCode::InternalError);
    try {
        // Openers receive an empty string instead of null for a missing name or version.
        st = opener(name ? name : "", version ? version : "", timeout, &table);
    } catch (const std::bad_alloc&) {
        return Sorn_Status_InsufficientMemory;
    }
    if (st != StatusCode::Ok) {
        // Version 1.1 says why nothing answered: the system is installed
        // but its service does not run.
        const Sorn_TStatus1 number = ToPublic(st);
        // A 1.0 core passes NotConnected on unchanged; other statuses are the same for both
        // versions.
        if (m_v11 && number == Sorn_Status_NotConnected) return Sorn_Status_InstalledButNotRunning;
        return number;
    }
    *out = table;
    return Sorn_Status_OK;
}

}  // namespace Sorn_Interfaces
