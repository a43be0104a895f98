// The one interface of the bridge to the client interface library, as its
// callers see it: a dual interface whose own method follows the three
// IUnknown and the four IDispatch methods (vtable slot 7).
#pragma once

#include "comruntime/Com.h"

#include <cstdint>

namespace SornCOM {

// CSornCOM, the bridge's class.
constexpr Com::CLSID CLSID_CSornCOM = {0x8C779023, 0xBD0E, 0x43A0, {0xA8, 0x76, 0xC4, 0xA5, 0x4E, 0x0A, 0x7D, 0x5C}};
// ISornCOM.
constexpr Com::IID IID_ISornCOM = {0x2FEBF6A6, 0x9B56, 0x488B, {0x8D, 0x2A, 0x35, 0x84, 0x8D, 0xD4, 0xAC, 0x92}};
// The type library "InterfacesCOM", version 1.0.
constexpr Com::GUID LIBID_InterfacesCOM = {0x315BA3E6, 0x4FE2, 0x4D54, {0xAE, 0x31, 0x13, 0x60, 0xB8, 0x8D, 0x01, 0x91}};

constexpr Com::DISPID DISPID_Sorn_EntryPoint = 1;

class ISornCOM : public Com::IDispatch {
public:
    // Forwards the four arguments unchanged to Sorn_EntryPoint: S_OK when it
    // returned true, S_FALSE when it returned false. The outcome proper is in
    // the out record at pvOutData.
    virtual Com::HRESULT Sorn_EntryPoint(Com::ULONG uVersion, Com::ULONG* puActualVersion, std::uint8_t* pvInData,
                                         std::uint8_t* pvOutData) = 0;
protected:
    ~ISornCOM() = default;
};

}  // namespace SornCOM
