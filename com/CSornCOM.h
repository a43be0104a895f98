// The bridge's one class: ISornCOM and IProvideClassInfo over a reference
// count, no other state. Objects and factory references count as uses of the
// module, which DllCanUnloadNow reports.
#pragma once

#include "com/ISornCOM.h"

#include <atomic>

namespace SornCOM {

class CSornCOM final : public ISornCOM, public Com::IProvideClassInfo {
public:
    // Makes an object with one reference, or null without memory.
    static CSornCOM* Create();

    // IUnknown (ISornCOM's; IProvideClassInfo's forward here).
    Com::HRESULT QueryInterface(Com::REFIID iid, void** object) override;
    Com::ULONG AddRef() override;
    Com::ULONG Release() override;

    // IDispatch
    Com::HRESULT GetTypeInfoCount(std::uint32_t* count) override;
    Com::HRESULT GetTypeInfo(std::uint32_t index, Com::LCID lcid, Com::ITypeInfo** info) override;
    Com::HRESULT GetIDsOfNames(Com::REFIID iid, Com::OLECHAR** names, std::uint32_t count, Com::LCID lcid,
                               Com::DISPID* ids) override;
    Com::HRESULT Invoke(Com::DISPID member, Com::REFIID iid, Com::LCID lcid, std::uint16_t flags,
                        Com::DISPPARAMS* params, Com::VARIANT* result, Com::EXCEPINFO* excepInfo,
                        std::uint32_t* argErr) override;

    // ISornCOM
    Com::HRESULT Sorn_EntryPoint(Com::ULONG uVersion, Com::ULONG* puActualVersion, std::uint8_t* pvInData,
                                 std::uint8_t* pvOutData) override;

    // IProvideClassInfo
    Com::HRESULT GetClassInfo(Com::ITypeInfo** info) override;

private:
    CSornCOM();
    ~CSornCOM();

    std::atomic<Com::ULONG> m_refs{1};
};

// Uses of the module: live objects, factory references, server locks.
void ModuleLock();
void ModuleUnlock();
long ModuleLockCount();

}  // namespace SornCOM
