// Type libraries kept inside a component's own file: a short text in an ELF
// section named ".comtypelib", read back from the file on demand.
//
// One statement per line:
//   library   <name> <libid> <major>.<minor> <lcid> "<help>"
//   coclass   <name> <clsid> "<help>" default <interface>
//   interface <name> <iid> <dual|custom> "<help>"
//   method    <interface> <dispid> <name> "<help>" <parameter names...>
#pragma once

#include "comruntime/Com.h"

#include <string>

// Places the type library text in the module's ".comtypelib" section.
#define COM_TYPELIB(text)                                                              \
    extern "C" __attribute__((section(".comtypelib"), used, visibility("hidden")))     \
    const char comTypeLibraryText[] = text

namespace Com {

// Type description of `guid` (a coclass or an interface) from the type library
// in the file at `modulePath`. TYPE_E_CANTLOADLIBRARY when the file has no
// readable type library, TYPE_E_ELEMENTNOTFOUND when it describes no such type.
COMRUNTIME_API HRESULT LoadTypeInfoFromModule(const std::string& modulePath, REFIID guid, ITypeInfo** info);
// Registers the module's type library in the store:
// TypeLib\{libid}\<major>.<minor> = help, ...\0\linux64 = path, ...\FLAGS = 0.
COMRUNTIME_API HRESULT RegisterTypeLibFromModule(const std::string& modulePath);
COMRUNTIME_API HRESULT UnRegisterTypeLibFromModule(const std::string& modulePath);

}  // namespace Com
