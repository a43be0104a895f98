// Identities as text and UTF-16 strings.
#include "comruntime/Com.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace Com {

std::string GuidToString(const GUID& g) {
    // The braced form has 38 characters (32 digits, 4 dashes, 2 braces), so 39 leaves just enough
    // room for the terminating zero.
    char text[39];
    std::snprintf(text, sizeof text, "{%08X-%04X-%04X-%02X%02X-%02X%02X%02X%02X%02X%02X}", g.Data1, g.Data2,
                  g.Data3, g.Data4[0], g.Data4[1], g.Data4[2], g.Data4[3], g.Data4[4], g.Data4[5], g.Data4[6],
                  g.Data4[7]);
    return text;
}

namespace {
// Accepts both letter cases and gives -1 for a character that is no hex digit, which ReadHex takes
// as its signal to stop.
int HexValue(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}
// Shifts in four bits per digit: "1F" gives 1, then (1 << 4) | 15 = 31. The caller must have
// checked that at + digits stays inside the text, and *value is written only on success.
bool ReadHex(const std::string& text, size_t at, size_t digits, std::uint64_t* value) {
    std::uint64_t v = 0;
    for (size_t i = 0; i < digits; ++i) {
        int h = HexValue(text[at + i]);
        if (h < 0) return false;
        v = (v << 4) | static_cast<std::uint64_t>(h);
    }
    *value = v;
    return true;
}
}  // namespace

// Accepts only the braced 38-character form. The length is tested first, so the fixed positions
// read afterwards all exist.
bool GuidFromString(const std::string& text, GUID* guid) {
    // {XXXXXXXX-XXXX-XXXX-XXXX-XXXXXXXXXXXX}
    if (text.size() != 38 || text[0] != '{' || text[37] != '}' || text[9] != '-' || text[14] != '-' ||
        text[19] != '-' || text[24] != '-')
        return false;
    std::uint64_t a, b, c, d, e;
    // All five groups are read before the first field is stored, so a bad digit anywhere leaves
    // *guid as it was.
    if (!ReadHex(text, 1, 8, &a) || !ReadHex(text, 10, 4, &b) || !ReadHex(text, 15, 4, &c) ||
        !ReadHex(text, 20, 4, &d) || !ReadHex(text, 25, 12, &e))
        return false;
    guid->Data1 = static_cast<std::uint32_t>(a);
    guid->Data2 = static_cast<std::uint16_t>(b);
    guid->Data3 = static_cast<std::uint16_t>(c);
    // The last two groups are stored byte by byte, highest first, whatever the machine's byte
    // order: a fourth group of "C046" gives Data4[0] = 0xC0 and Data4[1] = 0x46.
    guid->Data4[0] = static_cast<std::uint8_t>(d >> 8);
    guid->Data4[1] = static_cast<std::uint8_t>(d);
    for (int i = 0; i < 6; ++i) guid->Data4[2 + i] = static_cast<std::uint8_t>(e >> (8 * (5 - i)));
    return true;
}

// Lays out one block as a 4-byte length, the characters and a terminating zero, and returns the
// address of the characters. For 3 characters the block is 4 + 4 * 2 = 12 bytes and the stored
// length is 6. A null text gives a zero-filled string of that length.
BSTR SysAllocStringLen(const OLECHAR* text, ULONG length) {
    // Keeps the byte count below within 32 bits: 0x3FFFFFF0 * 2 is 0x7FFFFFE0.
    if (length > 0x3FFFFFF0u) return nullptr;
    const size_t bytes = sizeof(std::uint32_t) + (static_cast<size_t>(length) + 1) * sizeof(OLECHAR);
    auto* block = static_cast<unsigned char*>(std::malloc(bytes));
    if (!block) return nullptr;
    const std::uint32_t byteLength = length * static_cast<std::uint32_t>(sizeof(OLECHAR));
    std::memcpy(block, &byteLength, sizeof byteLength);
    auto* chars = reinterpret_cast<OLECHAR*>(block + sizeof(std::uint32_t));
    if (text) std::memcpy(chars, text, length * sizeof(OLECHAR));
    else std::memset(chars, 0, length * sizeof(OLECHAR));
    chars[length] = 0;
    return chars;
}

// Null stays null, while an empty text gives a real BSTR of length 0.
BSTR SysAllocString(const OLECHAR* text) {
    if (!text) return nullptr;
    ULONG n = 0;
    while (text[n]) ++n;
    return SysAllocStringLen(text, n);
}

// The allocation starts at the length prefix, four bytes before the characters, so that address
// must go to free. Pointers not made by SysAllocStringLen must not come here.
void SysFreeString(BSTR text) {
    if (text) std::free(reinterpret_cast<unsigned char*>(text) - sizeof(std::uint32_t));
}

// Reads the stored byte count instead of searching for a zero, so zeros inside the string are
// counted too.
ULONG SysStringLen(BSTR text) {
    if (!text) return 0;
    std::uint32_t byteLength;
    std::memcpy(&byteLength, reinterpret_cast<unsigned char*>(text) - sizeof(std::uint32_t), sizeof byteLength);
    return byteLength / static_cast<std::uint32_t>(sizeof(OLECHAR));
}

BSTR BstrFromUtf8(const std::string& text) {
    std::u16string out;
    const auto* s = reinterpret_cast<const unsigned char*>(text.data());
    const size_t n = text.size();
    size_t i = 0;
    while (i < n) {
        const unsigned c = s[i];
        // The lead byte tells how many bytes follow; 4 marks a byte that cannot start a character,
        // such as a stray 0x80 to 0xBF.
        size_t extra = c < 0x80 ? 0 : (c >> 5) == 6 ? 1 : (c >> 4) == 14 ? 2 : (c >> 3) == 30 ? 3 : 4;
        std::uint32_t cp = 0xFFFD;
        size_t used = 1;
        if (extra == 0) {
            cp = c;
        } else if (extra <= 3 && i + extra < n) {
            // Keeps the payload bits of the lead byte. For C3 A9 the mask is 0x1F, so v starts at
            // 3 and becomes (3 << 6) | 0x29 = 0xE9.
            std::uint32_t v = c & (0x3Fu >> extra);
            bool ok = true;
            for (size_t k = 1; k <= extra; ++k) {
                if ((s[i + k] & 0xC0) != 0x80) { ok = false; break; }
                v = (v << 6) | (s[i + k] & 0x3Fu);
            }
            // On failure `used` stays 1, so one U+FFFD replaces the lead byte and the bytes after
            // it are decoded afresh.
            if (ok) { cp = v; used = extra + 1; }
        }
        i += used;
        if (cp >= 0x10000 && cp <= 0x10FFFF) {
            // UTF-16 needs two units here: 0x1F600 becomes 0xF600, split into 0xD83D and 0xDE00.
            cp -= 0x10000;
            out.push_back(static_cast<char16_t>(0xD800 + (cp >> 10)));
            out.push_back(static_cast<char16_t>(0xDC00 + (cp & 0x3FF)));
        } else {
            out.push_back(static_cast<char16_t>(cp > 0x10FFFF ? 0xFFFD : cp));
        }
    }
    return SysAllocStringLen(out.data(), static_cast<ULONG>(out.size()));
}

std::string Utf8FromOle(const OLECHAR* text) {
    std::string out;
    if (!text) return out;
    for (size_t i = 0; text[i]; ++i) {
        std::uint32_t cp = text[i];
        // Looking one unit ahead stays inside the string, because text[i] is not zero and the
        // terminator follows at the latest. A surrogate without its partner becomes U+FFFD below.
        if (cp >= 0xD800 && cp <= 0xDBFF && text[i + 1] >= 0xDC00 && text[i + 1] <= 0xDFFF) {
            cp = 0x10000 + ((cp - 0xD800) << 10) + (text[i + 1] - 0xDC00u);
            ++i;
        } else if (cp >= 0xD800 && cp <= 0xDFFF) {
            cp = 0xFFFD;
        }
        if (cp < 0x80) {
            out.push_back(static_cast<char>(cp));
        } else if (cp < 0x800) {
            out.push_back(static_cast<char>(0xC0 | (cp >> 6)));
            out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
        } else if (cp < 0x10000) {
            out.push_back(static_cast<char>(0xE0 | (cp >> 12)));
            out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
            out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
        } else {
            out.push_back(static_cast<char>(0xF0 | (cp >> 18)));
            out.push_back(static_cast<char>(0x80 | ((cp >> 12) & 0x3F)));
            out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
            out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
        }
    }
    return out;
}

namespace {
OLECHAR FoldCase(OLECHAR c) {
    if (c >= u'A' && c <= u'Z') return static_cast<OLECHAR>(c + 32);
    // Latin-1 capitals also lie 32 below their small letters (0xC9 to 0xE9); 0xD7 is the
    // multiplication sign and has no case.
    if (c >= 0xC0 && c <= 0xDE && c != 0xD7) return static_cast<OLECHAR>(c + 32);
    return c;
}
}  // namespace

// Null equals nothing, not even another null. Strings of unequal length differ at the shorter
// one's terminator, so neither pointer runs past its end.
bool OleNamesEqualNoCase(const OLECHAR* a, const OLECHAR* b) {
    if (!a || !b) return false;
    for (;; ++a, ++b) {
        if (FoldCase(*a) != FoldCase(*b)) return false;
        if (!*a) return true;
    }
}

}  // namespace Com
