// The core object: the root table that Sorn_EntryPoint hands out, in version
// 1.1 (Sorn_ICore1_1) or 1.0 (Sorn_ICore1_0). It has no IPC client.
#pragma once

#include "interfaces/InterfaceObject.h"
#include "interfaces/Openers.h"
#include "interfaces/Sorn_Interfaces.h"

namespace Sorn_Interfaces {

class CoreObject : public InterfaceObject {
public:
    // Version 1.1 when v11, else 1.0. Throws StatusCode when no connection
    // manager can be made, std::bad_alloc when out of memory.
    static CoreObject* Create(bool v11);

    void* Table();

    // Entries of both tables.
    void Release();
    const char* GetVersionString();
    const char* GetStatusText(Sorn_TStatus1 status);
    Sorn_TStatus1 Reserved3();
    void Reserved4();
    Sorn_TStatus1 Open(OpenKind kind, void** out, const char* name, const char* version, std::uint32_t timeoutMs);
    // One typed entry per Open slot.
    template <OpenKind Kind, class T>
    Sorn_TStatus1 OpenAs(T** out, const char* name, const char* version, std::uint32_t timeoutMs) {
        return Open(Kind, reinterpret_cast<void**>(out), name, version, timeoutMs);
    }
    // The Open slots that version 1.0 does not offer.
    template <class T>
    Sorn_TStatus1 NotOffered(T** out, const char*, const char*, std::uint32_t) {
        if (out) *out = nullptr;
        return Sorn_Status_FunctionNotSupported;
    }

private:
    explicit CoreObject(bool v11);
    template <class Tbl>
    void FillCommon(Tbl& t);

    bool m_v11;
    Sorn_ICore1_1 m_table11{};
    Sorn_ICore1_0 m_table10{};
};

}  // namespace Sorn_Interfaces
