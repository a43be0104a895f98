// The device command stream: exact bytes of its records, the block chain, and
// records cut into continuation records so that no byte lands outside the
// record that declares it.
#include "engine/core/internal/CommandStream.h"
#include "engine/core/internal/Source.h"
#include "engine/core/testing/CommandDecoder.h"
#include "engine/core/testing/Harness.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

namespace Sorn_Engine_ns {
namespace {

using Bytes = FakeDevice::Bytes;

struct Stream : ::testing::Test {
    Harness h;
    Source* dev = nullptr;
    void SetUp() override {
        h.App("app");
        dev = h.Device("d");
    }
    // Flushes and takes what the fake device received. One flush must arrive as one message,
    // however many records and blocks it holds.
    Bytes Sent(CommandStream& s) {
        EXPECT_TRUE(s.Flush());
        auto sent = h.DeviceOf("d").TakeSent();
        EXPECT_EQ(sent.size(), 1u);
        return sent.empty() ? Bytes() : sent[0];
    }
    static NameHandle Text(std::size_t n, char c) {
        std::string s(n, c);
        return NameHandle(s.c_str(), static_cast<unsigned>(n));
    }
};

// One stream serves three messages, so this also shows that a flush leaves nothing behind for the
// next.
TEST_F(Stream, RecordsHaveTheirExactBytes) {
    CommandStream s(dev);
    s.WriteOff();
    EXPECT_EQ(Sent(s), (Bytes{0, 0, 2, 0, 0, 0}));
    s.WriteOn();
    // An empty capability still writes its zero count, so the payload is 2 + 2 + 2 + 0 = 6 bytes.
    s.WriteTarget(NameHandle("ab"), NameHandle());
    s.WriteTiming(0x01020304, 5);
    EXPECT_EQ(Sent(s), (Bytes{0, 0, 2, 0, 1, 0, 1, 0, 6, 0, 2, 0, 'a', 'b', 0, 0, 2, 0, 8, 0, 4, 3, 2, 1, 5, 0, 0, 0}));
    PDeque<NameHandle> values{NameHandle("x")};
    s.WriteAsset(values, 7, 9);
    s.WriteEffect(values, 8, NameHandle("e"));
    EXPECT_EQ(Sent(s), (Bytes{3, 0, 13, 0, 7, 0, 0, 0, 9, 0, 0, 0, 1, 0, 1, 0, 'x',  //
                              4, 0, 16, 0, 8, 0, 0, 0, 0, 0, 0, 0, 1, 0, 1, 0, 'e', 1, 0, 'x'}));
}

TEST_F(Stream, NothingWrittenSendsNothing) {
    CommandStream s(dev);
    EXPECT_FALSE(s.Flush());
    // An empty stream must not reach the device even as a message of zero bytes.
    EXPECT_TRUE(h.DeviceOf("d").TakeSent().empty());
}

TEST_F(Stream, AMessageGrowsBlockByBlock) {
    for (std::uint32_t n : {1024u, 1025u, 5000u}) {
        CommandStream s(dev);
        Bytes bytes(n);
        // The pattern i * 7 repeats only after 256 bytes, so a byte lost or doubled where blocks
        // meet shows in the comparison.
        for (std::uint32_t i = 0; i < n; ++i) bytes[i] = static_cast<std::uint8_t>(i * 7);
        s.WriteBytes(bytes.data(), n);
        EXPECT_EQ(s.Length(), n);
        EXPECT_EQ(Sent(s), bytes);
    }
}

// 10 + 64 x 1002 + 698 + 698 = 65,534: the next string's count is cut after
// its first byte.
TEST_F(Stream, ACountThatCrossesTheCutIsCutToo) {
    PDeque<NameHandle> values;
    for (int i = 0; i < 64; ++i) values.push_back(Text(1000, 'a'));
    values.push_back(Text(696, 'b'));
    values.push_back(Text(696, 'c'));
    // The whole payload is 65,534 + 302 = 65,836 bytes, which leaves 301 for the continuation: the
    // high byte of this string's count and its 300 letters.
    values.push_back(Text(300, 'd'));
    CommandStream s(dev);
    s.WriteAsset(values, 1, 2);
    Bytes m = Sent(s);
    ASSERT_EQ(m.size(), 4u + 65535 + 4 + (10 + 64 * 1002 + 2 * 698 + 302 - 65535));
    EXPECT_EQ(m[2] | m[3] << 8, 65535);
    EXPECT_EQ(m[4 + 65534], 300 & 0xFF);  // the count's low byte ends the first record
    EXPECT_EQ(m[4 + 65535], 3);           // a continuation of type 3
    EXPECT_EQ(m[4 + 65535 + 2] | m[4 + 65535 + 3] << 8, 301);
    EXPECT_EQ(m[4 + 65535 + 4], 300 >> 8);  // then the count's high byte
    // The decoder must read both records as one command, with the split count and the last text
    // intact.
    std::vector<std::string> lines = DecodeDeviceCommand(m);
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_THAT(lines[0], ::testing::HasSubstr("\"" + std::string(300, 'd') + "\"]"));
    EXPECT_THAT(lines[0], ::testing::EndsWith("(2 records)"));
}

TEST_F(Stream, ARecordOfExactly65535BytesNeedsNoContinuation) {
    // The fixed 10 bytes and the text's own count take 12, so this text fills the record to the
    // last byte.
    PDeque<NameHandle> values{Text(65535 - 12, 'a')};
    CommandStream s(dev);
    s.WriteAsset(values, 1, 2);
    Bytes m = Sent(s);
    EXPECT_EQ(m.size(), 4u + 65535);
}

TEST_F(Stream, AnEffectNameLongerThanARecordIsCutLikeTheRest) {
    PDeque<NameHandle> parameters{NameHandle("p")};
    CommandStream s(dev);
    // The first record takes the 12 leading bytes and 65,523 letters of the name. The continuation
    // holds the last 12 letters and the 3 bytes of the parameter, 15 in all.
    s.WriteEffect(parameters, 3, Text(70000, 'e'));
    Bytes m = Sent(s);
    // A text longer than a u16 count can tell is cut to 65,535 bytes.
    EXPECT_EQ(m.size(), 4u + 65535 + 4 + (12 + 65535 + 3 - 65535));
    std::vector<std::string> lines = DecodeDeviceCommand(m);
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_THAT(lines[0], ::testing::EndsWith("params=[\"p\"] (2 records)"));
}

TEST_F(Stream, ATargetRecordNeverDeclaresMoreThanItsLengthCanSay) {
    CommandStream s(dev);
    // Either text fits a u16 count alone, but both with their counts would need 80,004 bytes.
    s.WriteTarget(Text(40000, 'a'), Text(40000, 'b'));
    Bytes m = Sent(s);
    std::uint32_t declared = m[2] | m[3] << 8;
    EXPECT_EQ(declared, 65535u);
    EXPECT_EQ(m.size(), 4u + declared);
    EXPECT_EQ(DecodeDeviceCommand(m).size(), 1u);
}

TEST_F(Stream, AListLongerThanItsCountCanSayIsCut) {
    // Narrowing 70,000 to 16 bits would give 4,464 and leave strings that no count declares, so
    // the list itself has to be cut before the count is written.
    PDeque<NameHandle> values(70000, NameHandle("v"));
    CommandStream s(dev);
    s.WriteAsset(values, 1, 2);
    Bytes m = Sent(s);
    std::vector<std::string> lines = DecodeDeviceCommand(m);
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_THAT(lines[0], ::testing::Not(::testing::HasSubstr("error")));
}

TEST_F(Stream, WithoutATargetNothingIsSent) {
    CommandStream s(nullptr);
    s.WriteOff();
    EXPECT_FALSE(s.Flush());
    // The bytes are dropped, not kept until a target is set.
    EXPECT_EQ(s.Length(), 0u);
}

}  // namespace
}  // namespace Sorn_Engine_ns
