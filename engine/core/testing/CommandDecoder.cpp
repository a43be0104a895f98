/*
 * Walks a message as a run of records, each a 16-bit type and a 16-bit length, low byte first,
 * then the payload. DecodeDeviceCommand reads a header, Payload gathers the bytes and folds
 * continuations in, and a Reader takes the fields out in order. Wrong bytes inside a payload spoil
 * just that record's line, while a header or length that doesn't fit ends the walk, since the next
 * record can't be found.
 */
#include "engine/core/testing/CommandDecoder.h"

#include <cstdio>

namespace Sorn_Engine_ns {

namespace {

// Cursor over one payload whose failure flag stays set: after a read that doesn't fit, later reads
// return 0 or an empty string and leave pos alone. Callers can therefore read a whole record and
// check ok once. pos never exceeds end, so the subtraction in Need can't wrap.
struct Reader {
    const std::vector<std::uint8_t>& b;
    std::size_t pos = 0;
    std::size_t end;
    bool ok = true;
    bool Need(std::size_t n) {
        if (end - pos < n) ok = false;
        return ok;
    }
    std::uint32_t U16() {
        if (!Need(2)) return 0;
        std::uint32_t v = b[pos] | (b[pos + 1] << 8);
        pos += 2;
        return v;
    }
    std::uint32_t U32() {
        if (!Need(4)) return 0;
        // The top byte is widened before the shift, because as an int it could reach the sign bit.
        // The bytes FA 00 00 00 give 250.
        std::uint32_t v = b[pos] | (b[pos + 1] << 8) | (b[pos + 2] << 16) | (std::uint32_t(b[pos + 3]) << 24);
        pos += 4;
        return v;
    }
    std::string Str() {
        std::uint32_t n = U16();
        if (!Need(n)) return {};
        std::string s(b.begin() + static_cast<std::ptrdiff_t>(pos), b.begin() + static_cast<std::ptrdiff_t>(pos + n));
        pos += n;
        return s;
    }
};

std::string Quoted(const std::string& s) { return "\"" + s + "\""; }

std::string List(Reader& r, std::uint32_t n) {
    std::string out = "[";
    for (std::uint32_t i = 0; i < n && r.ok; ++i) out += (i ? "," : "") + Quoted(r.Str());
    return out + "]";
}

// Payload of one record, joined with its continuations; false when a
// record header or payload runs past the message.
bool Payload(const std::vector<std::uint8_t>& m, std::size_t& pos, std::uint32_t type, std::uint32_t length,
             std::vector<std::uint8_t>& out, bool (*complete)(const std::vector<std::uint8_t>&), int& records) {
    records = 1;
    if (m.size() - pos < length) return false;
    out.assign(m.begin() + static_cast<std::ptrdiff_t>(pos), m.begin() + static_cast<std::ptrdiff_t>(pos + length));
    pos += length;
    // A record of 65535 bytes may be finished or may go on in the next one; complete settles
    // which, so a following record of the same type isn't swallowed. A payload of 70000 bytes
    // arrives as 65535 and 4465: the shorter length ends the loop and records is 2.
    while (length == 65535 && !complete(out) && m.size() - pos >= 4) {
        std::uint32_t t = m[pos] | (m[pos + 1] << 8);
        std::uint32_t l = m[pos + 2] | (m[pos + 3] << 8);
        if (t != type) break;
        pos += 4;
        if (m.size() - pos < l) return false;
        out.insert(out.end(), m.begin() + static_cast<std::ptrdiff_t>(pos),
                   m.begin() + static_cast<std::ptrdiff_t>(pos + l));
        pos += l;
        length = l;
        ++records;
    }
    return true;
}

// Parses the joined payload on trial: the counted strings plus extraStrings must end exactly at
// its last byte. An asset with the values red.png and x needs 10 + 9 + 3 = 22 bytes.
bool ListComplete(const std::vector<std::uint8_t>& p, std::size_t fixed, std::size_t countAt, int extraStrings) {
    if (p.size() < fixed) return false;
    Reader r{p, 0, p.size()};
    r.pos = countAt;
    std::uint32_t n = r.U16() + static_cast<std::uint32_t>(extraStrings);
    r.pos = fixed;
    for (std::uint32_t i = 0; i < n && r.ok; ++i) r.Str();
    return r.ok && r.pos == p.size();
}
bool AssetComplete(const std::vector<std::uint8_t>& p) { return ListComplete(p, 10, 8, 0); }
bool EffectComplete(const std::vector<std::uint8_t>& p) { return ListComplete(p, 10, 8, 1); }

}  // namespace

std::vector<std::string> DecodeDeviceCommand(const std::vector<std::uint8_t>& m) {
    std::vector<std::string> lines;
    std::size_t pos = 0;
    while (pos < m.size()) {
        if (m.size() - pos < 4) {
            lines.push_back("error: truncated record header");
            break;
        }
        std::uint32_t type = m[pos] | (m[pos + 1] << 8);
        std::uint32_t length = m[pos + 2] | (m[pos + 3] << 8);
        pos += 4;
        std::vector<std::uint8_t> p;
        int records = 1;
        bool (*complete)(const std::vector<std::uint8_t>&) =
            type == 3 ? AssetComplete : type == 4 ? EffectComplete : nullptr;
        // Payload calls the pointer without a null check, so types other than 3 and 4 pass
        // AssetComplete; it is consulted only after a record of 65535 bytes.
        if (!Payload(m, pos, type, length, p, complete ? complete : AssetComplete, records)) {
            lines.push_back("error: record of type " + std::to_string(type) + " runs past the message");
            break;
        }
        Reader r{p, 0, p.size()};
        std::string line;
        char num[64];
        switch (type) {
            case 0:
                line = r.U16() ? "on" : "off";
                break;
            case 1: {
                std::string a = r.Str();
                std::string b = r.Str();
                line = "target device=" + Quoted(a) + " capability=" + Quoted(b);
                break;
            }
            case 2: {
                std::uint32_t id = r.U32(), ms = r.U32();
                std::snprintf(num, sizeof num, "timing object=%u elapsed=%u", id, ms);
                line = num;
                break;
            }
            case 3: {
                std::uint32_t id = r.U32(), age = r.U32(), n = r.U16();
                std::snprintf(num, sizeof num, "asset object=%u age=%u values=", id, age);
                line = num + List(r, n);
                break;
            }
            case 4: {
                std::uint32_t id = r.U32();
                // Not shown in the line, but it must be consumed to reach the count at offset 8.
                r.U32();
                std::uint32_t n = r.U16();
                std::string name = r.Str();
                std::snprintf(num, sizeof num, "effect id=%u name=", id);
                line = num + Quoted(name) + " params=" + List(r, n);
                break;
            }
            default:
                line = "record type=" + std::to_string(type) + " length=" + std::to_string(length);
                // Marks an unknown payload as read, so the check for leftover bytes below accepts
                // it.
                r.pos = r.end;
        }
        if (!r.ok || r.pos != r.end) line = "error: bad payload in record of type " + std::to_string(type);
        if (records > 1) line += " (" + std::to_string(records) + " records)";
        lines.push_back(line);
    }
    return lines;
}

std::string DecodeLine(const std::vector<std::uint8_t>& message) {
    std::string out;
    for (const std::string& l : DecodeDeviceCommand(message)) out += (out.empty() ? "" : "; ") + l;
    return out;
}

}  // namespace Sorn_Engine_ns
