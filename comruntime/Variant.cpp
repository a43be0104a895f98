// Automation values: initialising, clearing and converting the integer kinds
// that dispatch callers send.
#include "comruntime/Com.h"

#include <cmath>
#include <cstring>
#include <limits>
#include <string>

namespace Com {

// Overwrites without releasing anything, so it suits fresh memory. A VARIANT that already owns a
// string or an interface must go through VariantClear.
void VariantInit(VARIANT* v) {
    if (!v) return;
    std::memset(v, 0, sizeof *v);
    v->vt = VT_EMPTY;
}

HRESULT VariantClear(VARIANT* v) {
    if (!v) return E_INVALIDARG;
    // A by-reference value only borrows what it points to, so nothing is released for it.
    if (!(v->vt & VT_BYREF)) {
        switch (v->vt) {
            case VT_BSTR: SysFreeString(v->bstrVal); break;
            case VT_UNKNOWN: if (v->punkVal) v->punkVal->Release(); break;
            case VT_DISPATCH: if (v->pdispVal) v->pdispVal->Release(); break;
            default: break;
        }
    }
    // The reset drops the pointer just released, so clearing the same VARIANT twice does not
    // release it twice.
    VariantInit(v);
    return S_OK;
}

namespace {

// The value of `v` (by value, one level of reference followed) as a wide
// integer; false when it is not a number.
HRESULT ReadNumber(const VARIANT* v, long double* out) {
    VARTYPE vt = v->vt;
    if (vt & VT_ARRAY) return DISP_E_TYPEMISMATCH;
    if (vt == (VT_BYREF | VT_VARIANT)) {
        if (!v->pvarVal || (v->pvarVal->vt & VT_BYREF)) return DISP_E_TYPEMISMATCH;
        return ReadNumber(v->pvarVal, out);
    }
    const bool ref = (vt & VT_BYREF) != 0;
    vt = static_cast<VARTYPE>(vt & VT_TYPEMASK);
    if (ref && !v->byref) return DISP_E_TYPEMISMATCH;
    switch (vt) {
        case VT_I1: *out = ref ? *v->pcVal : v->cVal; return S_OK;
        case VT_UI1: *out = ref ? *v->pbVal : v->bVal; return S_OK;
        case VT_I2: *out = ref ? *v->piVal : v->iVal; return S_OK;
        case VT_UI2: *out = ref ? *v->puiVal : v->uiVal; return S_OK;
        case VT_I4: case VT_INT: *out = ref ? *v->plVal : v->lVal; return S_OK;
        case VT_UI4: case VT_UINT: *out = ref ? *v->pulVal : v->ulVal; return S_OK;
        case VT_I8: *out = static_cast<long double>(ref ? *v->pllVal : v->llVal); return S_OK;
        case VT_UI8: *out = static_cast<long double>(ref ? *v->pullVal : v->ullVal); return S_OK;
        case VT_BOOL: *out = (ref ? *v->pboolVal : v->boolVal) ? -1 : 0; return S_OK;
        case VT_R4: case VT_R8: {
            const double d = vt == VT_R4 ? (ref ? *v->pfltVal : v->fltVal) : (ref ? *v->pdblVal : v->dblVal);
            if (!std::isfinite(d)) return DISP_E_OVERFLOW;
            *out = std::nearbyint(static_cast<long double>(d));  // round half to even
            return S_OK;
        }
        case VT_BSTR: {
            const std::string text = Utf8FromOle(ref ? (v->pbstrVal ? *v->pbstrVal : nullptr) : v->bstrVal);
            size_t at = 0;
            while (at < text.size() && text[at] == ' ') ++at;
            bool negative = false;
            if (at < text.size() && (text[at] == '-' || text[at] == '+')) negative = text[at++] == '-';
            if (at >= text.size()) return DISP_E_TYPEMISMATCH;
            if (text[at] < '0' || text[at] > '9') return DISP_E_TYPEMISMATCH;  // a sign alone is no number
            long double value = 0;
            for (; at < text.size() && text[at] != ' '; ++at) {
                if (text[at] < '0' || text[at] > '9') return DISP_E_TYPEMISMATCH;
                value = value * 10 + (text[at] - '0');
                if (value > 1e20L) return DISP_E_OVERFLOW;
            }
            while (at < text.size() && text[at] == ' ') ++at;
            if (at != text.size()) return DISP_E_TYPEMISMATCH;
            *out = negative ? -value : value;
            return S_OK;
        }
        default: return DISP_E_TYPEMISMATCH;
    }
}

// Both limits are included: for std::uint8_t 255 fits, while 256 and -1 do not. The test must come
// before the cast, because converting an out-of-range floating value to an integer is undefined in
// C++.
template <class T>
bool Fits(long double value) {
    return value >= static_cast<long double>(std::numeric_limits<T>::min()) &&
           value <= static_cast<long double>(std::numeric_limits<T>::max());
}

}  // namespace

// Builds the result in a local and touches *dest only at the end, so a failed conversion leaves it
// unchanged. *dest must be initialised, since its old content is released. Integer kinds and
// VT_BOOL are the possible targets.
HRESULT VariantChangeType(VARIANT* dest, const VARIANT* source, std::uint16_t, VARTYPE type) {
    if (!dest || !source) return E_INVALIDARG;
    if (type & (VT_BYREF | VT_ARRAY)) return DISP_E_BADVARTYPE;
    long double value = 0;
    const HRESULT hr = ReadNumber(source, &value);
    if (FAILED(hr)) return hr;
    VARIANT out;
    VariantInit(&out);
    out.vt = type;
    switch (type) {
        case VT_I1: if (!Fits<std::int8_t>(value)) return DISP_E_OVERFLOW; out.cVal = static_cast<std::int8_t>(value); break;
        case VT_UI1: if (!Fits<std::uint8_t>(value)) return DISP_E_OVERFLOW; out.bVal = static_cast<std::uint8_t>(value); break;
        case VT_I2: if (!Fits<std::int16_t>(value)) return DISP_E_OVERFLOW; out.iVal = static_cast<std::int16_t>(value); break;
        case VT_UI2: if (!Fits<std::uint16_t>(value)) return DISP_E_OVERFLOW; out.uiVal = static_cast<std::uint16_t>(value); break;
        case VT_I4: case VT_INT: if (!Fits<std::int32_t>(value)) return DISP_E_OVERFLOW; out.lVal = static_cast<std::int32_t>(value); break;
        case VT_UI4: case VT_UINT: if (!Fits<std::uint32_t>(value)) return DISP_E_OVERFLOW; out.ulVal = static_cast<std::uint32_t>(value); break;
        case VT_I8: if (!Fits<std::int64_t>(value)) return DISP_E_OVERFLOW; out.llVal = static_cast<std::int64_t>(value); break;
        case VT_UI8: if (!Fits<std::uint64_t>(value)) return DISP_E_OVERFLOW; out.ullVal = static_cast<std::uint64_t>(value); break;
        // Needs no range check: zero gives false and everything else gives true.
        case VT_BOOL: out.boolVal = value != 0 ? -1 : 0; break;
        default: return DISP_E_TYPEMISMATCH;
    }
    VariantClear(dest);  // also when dest is source: its value has been read
    *dest = out;
    return S_OK;
}

}  // namespace Com
