// Result values in words, for tools and logs that would otherwise print a
// bare number.
#include "comruntime/Com.h"

namespace Com {

const char* ResultText(HRESULT hr) {
    struct Entry {
        HRESULT hr;
        const char* text;
    };
    static const Entry table[] = {
        {S_OK, "success"},
        {S_FALSE, "success (false)"},
        {E_NOTIMPL, "not implemented"},
        {E_NOINTERFACE, "the object has no such interface"},
        {E_POINTER, "a null pointer was given"},
        {E_FAIL, "unspecified failure"},
        {E_UNEXPECTED, "unexpected failure"},
        {E_ACCESSDENIED,
         "access denied (the registration store, or the library it names, is owned by another account, "
         "writable by others or a link)"},
        {E_OUTOFMEMORY, "out of memory"},
        {E_INVALIDARG, "an argument or setting is not valid"},
        {HRESULT_MOD_NOT_FOUND, "the library could not be loaded"},
        {CLASS_E_NOAGGREGATION, "the class cannot be aggregated"},
        {CLASS_E_CLASSNOTAVAILABLE, "the library does not offer the class"},
        {REGDB_E_CLASSNOTREG, "the class is not registered (no registration store, or no entry in it)"},
        {REGDB_E_WRITEREGDB, "the registration store could not be written"},
        {REGDB_E_READREGDB, "the registration store could not be read"},
        {CO_E_NOTINITIALIZED, "the component runtime is not initialised on this thread"},
        {CO_E_DLLNOTFOUND, "the library was not found"},
        {CO_E_ERRORINDLL, "the library is not a component server (no DllGetClassObject)"},
        {DISP_E_UNKNOWNINTERFACE, "unknown interface"},
        {DISP_E_MEMBERNOTFOUND, "no such member"},
        {DISP_E_PARAMNOTFOUND, "no such parameter"},
        {DISP_E_TYPEMISMATCH, "an argument has the wrong type"},
        {DISP_E_UNKNOWNNAME, "unknown name"},
        {DISP_E_BADVARTYPE, "an argument has an invalid type"},
        {DISP_E_OVERFLOW, "a value does not fit its type"},
        {DISP_E_BADINDEX, "index out of range"},
        {DISP_E_BADPARAMCOUNT, "wrong number of arguments"},
        {TYPE_E_ELEMENTNOTFOUND, "the type library has no such element"},
        {TYPE_E_CANTLOADLIBRARY, "the type library could not be loaded from the module"},
    };
    for (const Entry& e : table)
        if (e.hr == hr) return e.text;
    return "an unknown result";
}

}  // namespace Com
