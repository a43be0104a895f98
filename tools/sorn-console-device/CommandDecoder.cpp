/*
 * Turns a binary message of back-to-back records, each a 16-bit type, a 16-bit payload length and
 * the payload, into one line of text. DecodeCommand walks the message with one Reader, joins asset
 * and effect payloads that were split over several records, and hands each joined payload to
 * Record, which parses it with a Reader of its own. A read that would pass the end returns false,
 * and that failure travels up until it becomes the text "malformed record".
 */
#include "tools/sorn-console-device/CommandDecoder.h"

#include <cstdio>
#include <vector>

namespace ConsoleDevice {

namespace {

constexpr std::uint16_t kMaxDeclared = 65535;

// m_pos never passes m_size, so m_size - m_pos cannot wrap; every read checks that difference
// before it moves. A failed String may already have consumed its length, so a Reader is given up
// after a failure, or the attempt is made on a copy.
class Reader {
public:
    Reader(const std::uint8_t* data, std::size_t size) : m_data(data), m_size(size) {}
    bool U16(std::uint16_t& v) {
        if (m_size - m_pos < 2) return false;
        // Low byte first, whatever the host's byte order or the data's alignment: 34 12 gives
        // 0x1234.
        v = static_cast<std::uint16_t>(m_data[m_pos] | (m_data[m_pos + 1] << 8));
        m_pos += 2;
        return true;
    }
    bool U32(std::uint32_t& v) {
        std::uint16_t lo, hi;
        if (m_size - m_pos < 4 || !U16(lo) || !U16(hi)) return false;
        v = lo | (static_cast<std::uint32_t>(hi) << 16);
        return true;
    }
    bool Bytes(std::size_t n, const std::uint8_t*& out) {
        if (m_size - m_pos < n) return false;
        out = m_data + m_pos;
        m_pos += n;
        return true;
    }
    bool String(std::string& out) {
        std::uint16_t n;
        const std::uint8_t* p;
        if (!U16(n) || !Bytes(n, p)) return false;
        out = Quote(p, n);
        return true;
    }
    bool AtEnd() const { return m_pos == m_size; }

    static std::string Quote(const std::uint8_t* p, std::size_t n) {
        std::string s = "\"";
        for (std::size_t i = 0; i < n; ++i) {
            const unsigned char c = p[i];
            // The backslash is escaped too, so that the four characters \x1B in the data cannot be
            // mistaken for an escaped byte 1B.
            if (c == '"' || c == '\\') {
                s += '\\';
                s += static_cast<char>(c);
            } else if (c < 0x20 || c >= 0x7F) {
                char esc[8];
                std::snprintf(esc, sizeof esc, "\\x%02X", c);
                s += esc;
            } else {
                s += static_cast<char>(c);
            }
        }
        return s + "\"";
    }

private:
    const std::uint8_t* m_data;
    std::size_t m_size;
    std::size_t m_pos = 0;
};

std::string Hex(std::uint32_t v) {
    char b[16];
    std::snprintf(b, sizeof b, "%08X", v);
    return b;
}

bool Strings(Reader& r, std::uint16_t n, std::string& out) {
    out = "[";
    for (std::uint16_t i = 0; i < n; ++i) {
        std::string s;
        // A count larger than the payload can hold ends here at the first string that does not
        // fit; a count of 0 gives "[]".
        if (!r.String(s)) return false;
        out += (i ? ", " : "") + s;
    }
    out += "]";
    return true;
}

// One record's text from its payload; false when the payload does not hold
// what its type says.
bool Record(std::uint16_t type, const std::vector<std::uint8_t>& payload, std::string& out) {
    Reader r(payload.data(), payload.size());
    switch (type) {
    case 0: {
        std::uint16_t on;
        if (!r.U16(on)) return false;
        out = on ? "on" : "off";
        break;
    }
    case 1: {
        std::string device, capability;
        if (!r.String(device) || !r.String(capability)) return false;
        out = "target device=" + device + " capability=" + capability;
        break;
    }
    case 2: {
        std::uint32_t id, ms;
        if (!r.U32(id) || !r.U32(ms)) return false;
        out = "timing object=" + Hex(id) + " age=" + std::to_string(ms) + "ms";
        break;
    }
    case 3: {
        std::uint32_t id, ms;
        std::uint16_t n;
        std::string names;
        if (!r.U32(id) || !r.U32(ms) || !r.U16(n) || !Strings(r, n, names)) return false;
        out = "asset object=" + Hex(id) + " age=" + std::to_string(ms) + "ms description=" + names;
        break;
    }
    case 4: {
        std::uint32_t id, zero;
        std::uint16_t n;
        std::string name, params;
        // The parameter count comes before the name, although the text shows the name first. The
        // second 32-bit value is only read past, not checked.
        if (!r.U32(id) || !r.U32(zero) || !r.U16(n) || !r.String(name) || !Strings(r, n, params)) return false;
        out = "effect id=" + Hex(id) + " name=" + name + " parameters=" + params;
        break;
    }
    default:
        out = "record type " + std::to_string(type) + " (" + std::to_string(payload.size()) + " bytes)";
        return true;
    }
    // Bytes left over after the last field make the record malformed as well; the default case
    // returned earlier because it reads no fields.
    return r.AtEnd();
}

}  // namespace

std::string DecodeCommand(const std::uint8_t* data, std::size_t size) {
    Reader r(data, size);
    std::string line;
    if (size == 0) return "empty command";
    while (!r.AtEnd()) {
        std::uint16_t type, length;
        const std::uint8_t* p;
        if (!r.U16(type) || !r.U16(length) || !r.Bytes(length, p)) {
            // Without a valid length the start of the next record is unknown, so decoding ends
            // here. A bad payload inside a valid length, below, costs only that record's text.
            line += line.empty() ? "malformed record" : "; malformed record";
            return line;
        }
        std::vector<std::uint8_t> payload(p, p + length);
        // A long asset or effect goes on in continuation records of its type.
        while ((type == 3 || type == 4) && length == kMaxDeclared && !r.AtEnd()) {
            std::uint16_t nextType, nextLength;
            // Tried on a copy: if the next record is no continuation, r still stands at its header
            // and the outer loop reads it as a record of its own.
            Reader peek = r;
            if (!peek.U16(nextType) || nextType != type || !peek.U16(nextLength) || !peek.Bytes(nextLength, p)) break;
            r = peek;
            payload.insert(payload.end(), p, p + nextLength);
            // The last piece's length decides whether another follows: 80,014 bytes arrive as
            // 65,535 and 14,479, and the second, being shorter, ends the loop.
            length = nextLength;
        }
        std::string text;
        if (!Record(type, payload, text)) text = "malformed record";
        line += (line.empty() ? "" : "; ") + text;
    }
    return line;
}

}  // namespace ConsoleDevice
