/*
 * Checks the decoder's text against messages built byte by byte. The helpers U16, U32 and Str
 * append fields in the wire layout, and Decode passes the finished buffer to DecodeCommand.
 * Payload lengths are written out by hand as sums, so changing a string in a test means changing
 * its length as well.
 */
#include "tools/sorn-console-device/CommandDecoder.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

using Bytes = std::vector<std::uint8_t>;

void U16(Bytes& b, std::uint32_t v) {
    b.push_back(static_cast<std::uint8_t>(v & 0xFF));
    b.push_back(static_cast<std::uint8_t>((v >> 8) & 0xFF));
}
void U32(Bytes& b, std::uint32_t v) {
    U16(b, v & 0xFFFF);
    U16(b, v >> 16);
}
void Str(Bytes& b, const std::string& s) {
    U16(b, static_cast<std::uint32_t>(s.size()));
    b.insert(b.end(), s.begin(), s.end());
}

std::string Decode(const Bytes& b) { return ConsoleDevice::DecodeCommand(b.data(), b.size()); }

TEST(CommandDecoder, RecordsFieldByField) {
    Bytes on = {0, 0, 2, 0, 1, 0};
    Bytes target;
    U16(target, 1);
    // Two 2-byte string lengths, then 7 bytes of "Console" and 5 of "light": 16.
    U16(target, 4 + 7 + 5);
    Str(target, "Console");
    Str(target, "light");
    Bytes timing = {2, 0, 8, 0};
    U32(timing, 0x1234);
    U32(timing, 250);
    Bytes asset;
    U16(asset, 3);
    // 10 bytes for the two 32-bit values and the count, 5 for "dim" with its length, and 2 for the
    // empty string, which is a length alone: 17.
    U16(asset, 10 + 2 + 3 + 2 + 0);
    U32(asset, 0xAB);
    U32(asset, 5);
    U16(asset, 2);
    Str(asset, "dim");
    Str(asset, "");
    Bytes effect;
    U16(effect, 4);
    // The 12 also covers the length in front of "flicker"; with 7 for the name and 2 + 6 for
    // "rate=4" the payload is 27 bytes.
    U16(effect, 12 + 7 + 2 + 6);
    U32(effect, 0xCD);
    U32(effect, 0);
    U16(effect, 1);
    Str(effect, "flicker");
    Str(effect, "rate=4");

    struct Case {
        Bytes bytes;
        std::string expected;
    };
    // One message of five records, which also proves that each record ends exactly where the next
    // begins.
    Bytes all = on;
    for (const Bytes* b : {&target, &timing, &asset, &effect}) all.insert(all.end(), b->begin(), b->end());
    const Case cases[] = {
        {{0, 0, 2, 0, 0, 0}, "off"},
        {on, "on"},
        {all, "on; target device=\"Console\" capability=\"light\"; timing object=00001234 age=250ms; "
              "asset object=000000AB age=5ms description=[\"dim\", \"\"]; "
              "effect id=000000CD name=\"flicker\" parameters=[\"rate=4\"]"},
        {{}, "empty command"},
        {{0, 0, 2}, "malformed record"},
        {{0, 0, 9, 0, 1, 0}, "malformed record"},           // length beyond the message
        {{1, 0, 4, 0, 9, 0, 0, 0}, "malformed record"},     // a string longer than its record
        {{9, 0, 1, 0, 7}, "record type 9 (1 bytes)"},
    };
    for (const Case& c : cases) EXPECT_EQ(Decode(c.bytes), c.expected);
}

TEST(CommandDecoder, UnprintableBytesAreEscaped) {
    Bytes target;
    U16(target, 1);
    U16(target, 4 + 3 + 1);
    // The escape ends at '[' because that is no hex digit, so the string is three bytes: a, 1B and
    // [.
    Str(target, std::string("a\x1b[", 3));
    Str(target, "\"");
    EXPECT_EQ(Decode(target), "target device=\"a\\x1B[\" capability=\"\\\"\"");
}

TEST(CommandDecoder, LongAssetContinuesInRecordsOfItsType) {
    // Two description strings of 40,000 bytes: the record is cut after
    // 65,535 payload bytes, inside the second string.
    const std::string a(40000, 'a'), b(40000, 'b');
    Bytes payload;
    U32(payload, 1);
    U32(payload, 0);
    U16(payload, 2);
    Str(payload, a);
    Str(payload, b);
    Bytes msg;
    U16(msg, 3);
    U16(msg, 65535);
    // The second string's text starts at payload byte 40,014, so the cut falls after 25,521 of its
    // bytes.
    msg.insert(msg.end(), payload.begin(), payload.begin() + 65535);
    U16(msg, 3);
    // The remaining 14,479 bytes are fewer than 65,535, which tells the decoder that no further
    // piece follows.
    U16(msg, static_cast<std::uint32_t>(payload.size() - 65535));
    msg.insert(msg.end(), payload.begin() + 65535, payload.end());
    const std::string decoded = Decode(msg);
    const std::string expected = "asset object=00000001 age=0ms description=[\"" + a + "\", \"" + b + "\"]";
    EXPECT_TRUE(decoded == expected) << decoded.substr(0, 80);  // never print 80 KB
}

}  // namespace
