#include "ipcserver/IPCMessage.h"

#include "ipcclient/fake/FakeIPCNetwork.h"
#include "platform/Clock.h"

#include <gtest/gtest.h>

#include <cstring>
#include <vector>

namespace {

using Bytes = std::vector<std::uint8_t>;

// The announced payload size is taken as given and not compared with the bytes in rest, so a test
// can announce 10 bytes and send 6. Whatever follows the payload in rest is extra data; the header
// has no length for it.
Bytes Wire(std::uint16_t src, std::uint16_t dst, std::uint32_t type, std::uint16_t payloadSize,
           const Bytes& rest) {
    IPCMessageHeader h;
    h.Src = src;
    h.Dst = dst;
    h.MsgType = type;
    h.PayloadSize = payloadSize;
    Bytes b(IPCMessageHeader::kWireSize);
    h.Encode(b.data());
    b.insert(b.end(), rest.begin(), rest.end());
    return b;
}

// The order of the members matters: both clients are created from net, so it must be constructed
// before them, and it is destroyed after them.
struct Endpoints {
    FakeIPCNetwork net;
    IPCommsPtr a{net.CreateClient()};
    IPCommsPtr b{net.CreateClient()};

    // Reads the next message offered to b.
    StatusCode ReadAtB(IPCMessage& into) {
        // The zero wait means the message must already have been written or injected. No stream is
        // reported as TimeOut, leaving the record untouched.
        IIPCStream* s = b->WaitForReader(b->GetModuleId(), 0);
        if (!s) return StatusCode(StatusCode::TimeOut);
        return into.Read(s);
    }
};

TEST(IPCMessageTest, HeaderAndEngineRequestAreLittleEndianOnTheWire) {
    IPCMessage m = IPCMessage::EngineRequest(3, 258);
    ASSERT_EQ(m.PayloadSize(), 10);
    EXPECT_EQ(m.Header.MsgType, MT_EngineRequest);
    EXPECT_EQ(m.Header.PayloadSize, 10);
    // The first two bytes are 3, the next two are 258 (0x0102, so 02 comes before 01), and the
    // remaining six are zero.
    const Bytes expected{0x03, 0x00, 0x02, 0x01, 0, 0, 0, 0, 0, 0};
    EXPECT_EQ(Bytes(m.Payload(), m.Payload() + 10), expected);

    m.Header.Src = 0x0201;
    m.Header.Dst = 1;
    std::uint8_t raw[12];
    m.Header.Encode(raw);
    // Two bytes each for source and destination, four for the type, two for the payload size (10
    // is 0A 00), and two zero bytes to finish the 12.
    const Bytes header{0x01, 0x02, 0x01, 0x00, 0x01, 0x00, 0x01, 0x00, 0x0A, 0x00, 0x00, 0x00};
    EXPECT_EQ(Bytes(raw, raw + 12), header);
    const IPCMessageHeader back = IPCMessageHeader::Decode(raw);
    EXPECT_EQ(back.Src, 0x0201);
    EXPECT_EQ(back.MsgType, MT_EngineRequest);
    EXPECT_EQ(back.PayloadSize, 10);

    EXPECT_EQ(IPCMessage::EngineAvailable(7).PayloadSize(), 2);
    EXPECT_EQ(IPCMessage::EngineAvailable(7).FirstU16(), 7);
    EXPECT_EQ(IPCMessage::EngineReady().PayloadSize(), 1);
}

TEST(IPCMessageTest, SizingKeepsTheBufferDownToHalfItsCapacity) {
    IPCMessage m;
    m.SetPayloadSize(100);
    for (int i = 0; i < 100; ++i) m.Payload()[i] = static_cast<std::uint8_t>(i);
    const std::uint8_t* before = m.Payload();
    // 60 is still at least half of 100, so the same buffer stays and only the size in use changes.
    // Pointers into the payload survive this step.
    m.SetPayloadSize(60);
    EXPECT_EQ(m.Payload(), before);
    EXPECT_EQ(m.PayloadCapacity(), 100);
    EXPECT_EQ(m.Header.PayloadSize, 60);
    // 40 is below half of 100, so the capacity drops to exactly 40. The bytes that still fit must
    // be carried over, and earlier payload pointers may no longer be used.
    m.SetPayloadSize(40);
    EXPECT_EQ(m.PayloadCapacity(), 40);
    for (int i = 0; i < 40; ++i) ASSERT_EQ(m.Payload()[i], i);
    m.SetPayloadSize(0);
    EXPECT_EQ(m.Payload(), nullptr);
    EXPECT_EQ(m.Header.PayloadSize, 0);
}

TEST(IPCMessageTest, CopyTakesContentButKeepsTheTargetsStatus) {
    IPCMessage a = IPCMessage::EngineAvailable(5);
    a.SetExtraSize(3);
    std::memcpy(a.Extra(), "xyz", 3);
    IPCMessage b;
    // Set before the assignment so that a status copied from the source would show.
    b.Status = StatusCode::IncompatibleVersion;
    b = a;
    EXPECT_EQ(b.Status, StatusCode::IncompatibleVersion);
    EXPECT_EQ(b.FirstU16(), 5);
    ASSERT_EQ(b.ExtraSize(), 3u);
    EXPECT_EQ(std::memcmp(b.Extra(), "xyz", 3), 0);
    // Each record needs its own buffer, otherwise changing or destroying one would affect the
    // other.
    EXPECT_NE(b.Extra(), a.Extra());

    // Converting in place keeps the first payload number and drops the extra data. A caller that
    // wants another number there has to write it afterwards, as AnswerUnavailable in the server
    // does.
    b.MakeEngineUnavailable(0);
    EXPECT_EQ(b.Header.MsgType, MT_EngineUnavailable);
    EXPECT_EQ(b.FirstU16(), 5);
    EXPECT_EQ(b.ExtraSize(), 0u);
}

TEST(IPCMessageTest, WrittenMessagesReadBackWhole) {
    struct Case {
        const char* name;
        std::uint16_t payload;
        std::uint32_t extra;
        FakeIPCNetwork::StreamShape shape;
    };
    // The end of the stream is what tells the reader how much extra data there is, so it is tried
    // both together with the last bytes and only after them.
    const Case cases[] = {
        {"header only", 0, 0, {}},
        {"header only, end reported late", 0, 0, {0, true, false}},
        {"payload and 2048 extra, end with the last bytes", 4, 2048, {}},
        {"payload and 2048 extra, end reported late", 4, 2048, {0, true, false}},
        {"odd extra in small chunks", 9, 1500, {100, false, false}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Endpoints e;
        IPCMessage out(e.a.get());
        out.Header.Src = e.a->GetModuleId();
        out.Header.Dst = e.b->GetModuleId();
        out.Header.MsgType = MT_Script;
        out.SetPayloadSize(c.payload);
        for (int i = 0; i < c.payload; ++i) out.Payload()[i] = static_cast<std::uint8_t>(0xA0 + i);
        out.SetExtraSize(c.extra);
        // Multiplying by 7 repeats only every 256 bytes, so a 100-byte piece that is lost, doubled
        // or swapped changes the comparison.
        for (std::uint32_t i = 0; i < c.extra; ++i) out.Extra()[i] = static_cast<std::uint8_t>(i * 7);
        ASSERT_EQ(IPCWrite(out, 100), StatusCode::Ok);

        // Re-offer the written bytes in the shape under test.
        const Bytes wire = e.net.DeliveredTo(e.b->GetModuleId()).back();
        // The stream just written is still waiting at b. It is taken and closed here so that
        // ReadAtB gets the injected one.
        IIPCStream* plain = e.b->WaitForReader(e.b->GetModuleId(), 0);
        ASSERT_NE(plain, nullptr);
        plain->Close(false);
        e.net.Inject(e.a->GetModuleId(), e.b->GetModuleId(), wire, c.shape);

        IPCMessage in;
        ASSERT_EQ(e.ReadAtB(in), StatusCode::Ok);
        EXPECT_EQ(in.Header.MsgType, MT_Script);
        EXPECT_EQ(in.Header.Src, e.a->GetModuleId());
        ASSERT_EQ(in.PayloadSize(), c.payload);
        // An empty payload has a null pointer, which must not be passed to memcmp even with length
        // 0.
        EXPECT_EQ(0, c.payload ? std::memcmp(in.Payload(), out.Payload(), c.payload) : 0);
        ASSERT_EQ(in.ExtraSize(), c.extra);
        EXPECT_EQ(0, c.extra ? std::memcmp(in.Extra(), out.Extra(), c.extra) : 0);
    }
}

TEST(IPCMessageTest, MalformedStreamsLeaveAnEmptyRecord) {
    struct Case {
        const char* name;
        Bytes wire;
        std::uint32_t maxExtra;
        StatusCode expected;
    };
    // The status depends on where the stream breaks off: within the header, right after it, or
    // partway through the payload. In the last case one byte is payload, leaving 5000 bytes of
    // extra data against a cap of 4096.
    const Case cases[] = {
        {"header of 8 bytes", Bytes{1, 0, 2, 0, 4, 0, 2, 0}, 0xFFFFFFFFu, StatusCode::DataFault},
        {"payload announced, stream ends after the header", Wire(2, 3, MT_Script, 4, {}), 0xFFFFFFFFu,
         StatusCode::InternalError},
        {"10 payload bytes announced, 6 sent", Wire(2, 3, MT_EngineRequest, 10, Bytes(6, 1)), 0xFFFFFFFFu,
         StatusCode::IncompatibleVersion},
        {"extra data above the cap", Wire(2, 3, MT_Script, 1, Bytes(1 + 5000, 2)), 4096, StatusCode::DataFault},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Endpoints e;
        e.net.Inject(2, e.b->GetModuleId(), c.wire);
        IPCMessage in;
        IIPCStream* s = e.b->WaitForReader(e.b->GetModuleId(), 0);
        ASSERT_NE(s, nullptr);
        EXPECT_EQ(in.Read(s, c.maxExtra), c.expected);
        EXPECT_EQ(in.Status, c.expected);
        EXPECT_EQ(in.PayloadSize(), 0);
        EXPECT_EQ(in.ExtraSize(), 0u);
        // The header has to be cleared too. The server's dispatch loop reuses one record for its
        // reads, and a failed one must not leave a sender or type behind.
        EXPECT_EQ(in.Header.MsgType, 0u);
        EXPECT_EQ(in.Header.Src, 0);
    }
}

TEST(IPCMessageTest, ExtraDataExactlyAtTheCapIsAccepted) {
    Endpoints e;
    // With the end reported late, the reader has 4096 bytes and does not yet know that no more
    // follow. Reaching the cap must not count as exceeding it.
    e.net.Inject(2, e.b->GetModuleId(), Wire(2, 3, MT_Script, 0, Bytes(4096, 9)), {0, true, false});
    IPCMessage in;
    IIPCStream* s = e.b->WaitForReader(e.b->GetModuleId(), 0);
    ASSERT_EQ(in.Read(s, 4096), StatusCode::Ok);
    EXPECT_EQ(in.ExtraSize(), 4096u);
}

TEST(IPCMessageTest, ATricklingPeerCannotHoldAReadPastItsDeadline) {
    Sorn_Sys::ManualClock clock(1000);
    Endpoints e;
    int transfers = 0;
    e.net.SetTransferHook([&](bool) {
        ++transfers;
        clock.Advance(300);
    });
    e.net.Inject(2, e.b->GetModuleId(), Wire(2, 3, MT_Script, 0, {}), {0, false, true});
    IPCMessage in;
    IIPCStream* s = e.b->WaitForReader(e.b->GetModuleId(), 0);
    EXPECT_EQ(in.Read(s, 0xFFFFFFFFu, 2000), StatusCode::TimeOut);
    EXPECT_EQ(in.ExtraSize(), 0u);
    // Each transfer costs 300 ms: six make 1800, and the seventh reaches 2100, past the limit of
    // 2000. The bound of 8 leaves room for one more.
    EXPECT_LE(transfers, 8);
}

TEST(IPCMessageTest, WriteRefusesRecordsThatCannotBeSent) {
    Endpoints e;
    IPCMessage noConnection = IPCMessage::EngineReady();
    EXPECT_EQ(IPCWrite(noConnection, 100), StatusCode::InternalError);

    IPCMessage sizes = IPCMessage::EngineReady();
    sizes.Connection = e.a.get();
    sizes.Header.Dst = e.b->GetModuleId();
    // The header now claims 5 bytes while the record holds 1. Sending it would make the receiver
    // misjudge where the payload ends, so nothing may reach the network.
    sizes.Header.PayloadSize = 5;
    EXPECT_EQ(IPCWrite(sizes, 100), StatusCode::InternalError);
    EXPECT_EQ(e.net.DeliveredStreams(), 0u);

    struct Case {
        FakeIPCNetwork::OpenRule rule;
        StatusCode expected;
    };
    for (const Case c : {Case{FakeIPCNetwork::OpenRule::TimeOut, StatusCode::TimeOut},
                         Case{FakeIPCNetwork::OpenRule::NotConnected, StatusCode::NotConnected}}) {
        e.net.SetOpenRule(e.b->GetModuleId(), c.rule);
        IPCMessage m = IPCMessage::EngineReady();
        m.Connection = e.a.get();
        m.Header.Dst = e.b->GetModuleId();
        EXPECT_EQ(IPCWrite(m, 100), c.expected);
        // The result is stored in the record as well as returned, and the two must agree.
        EXPECT_EQ(m.Status, c.expected);
    }
}

TEST(IPCMessageTest, AFailedTransferAbandonsTheStream) {
    Endpoints e;
    e.net.FailTransfersTo(e.b->GetModuleId(), StatusCode(StatusCode::TimeOut), 14);
    IPCMessage m = IPCMessage::EngineRequest(2, 9);
    m.Connection = e.a.get();
    m.Header.Dst = e.b->GetModuleId();
    EXPECT_EQ(IPCWrite(m, 100), StatusCode::TimeOut);
    EXPECT_EQ(e.net.AbandonedStreams(), 1u);
    // The receiver must not be offered the part that was already transferred.
    EXPECT_EQ(e.net.Queued(e.b->GetModuleId()), 0u);
}

TEST(IPCMessageTest, OneWriteHasOneDeadlineForAllItsTransfers) {
    Sorn_Sys::ManualClock clock(1000);
    Endpoints e;
    IPCMessage m = IPCMessage::EngineRequest(2, 9);
    m.Connection = e.a.get();
    m.Header.Dst = e.b->GetModuleId();
    m.SetExtraSize(1000);  // too large for one transfer
    // Header and payload take 120 ms in all: no time is left for the extra data.
    e.net.SetTransferHook([&](bool writer) {
        if (writer) clock.Advance(60);
    });
    EXPECT_EQ(IPCWrite(m, 100), StatusCode::TimeOut);
    EXPECT_EQ(e.net.AbandonedStreams(), 1u);
    EXPECT_EQ(e.net.DeliveredStreams(), 0u);
}

// A short message goes as one transfer (each costs the reader a signal and
// the writer a liveness test); a long one as header, payload and extra data.
// The reader gets the same record either way.
TEST(IPCMessageTest, AShortMessageIsOneTransferALongOneThree) {
    struct Case {
        std::uint32_t extra;
        unsigned transfers;
    };
    const Case cases[] = {{0, 1}, {10, 1}, {234, 1}, {235, 3}, {5000, 3}};
    for (const Case& c : cases) {
        SCOPED_TRACE("extra " + std::to_string(c.extra));
        Endpoints e;
        IPCMessage m = IPCMessage::EngineRequest(2, 9);  // 12-byte header, 10-byte payload
        m.Connection = e.a.get();
        m.Header.Dst = e.b->GetModuleId();
        m.SetExtraSize(c.extra);
        for (std::uint32_t i = 0; i < c.extra; ++i) m.Extra()[i] = static_cast<std::uint8_t>(i * 13 + 1);
        unsigned transfers = 0;
        e.net.SetTransferHook([&](bool writer) { transfers += writer; });
        ASSERT_EQ(IPCWrite(m, 1000), StatusCode::Ok);
        EXPECT_EQ(transfers, c.transfers);
        e.net.SetTransferHook(nullptr);
        IIPCStream* s = e.b->WaitForReader(e.b->GetModuleId(), 1000);
        ASSERT_NE(s, nullptr);
        IPCMessage got;
        ASSERT_EQ(got.Read(s), StatusCode::Ok);
        EXPECT_EQ(got.Header.MsgType, m.Header.MsgType);
        ASSERT_EQ(got.PayloadSize(), 10u);
        EXPECT_EQ(std::memcmp(got.Payload(), m.Payload(), 10), 0);
        ASSERT_EQ(got.ExtraSize(), c.extra);
        if (c.extra) EXPECT_EQ(std::memcmp(got.Extra(), m.Extra(), c.extra), 0);
    }
}

TEST(IPCMessageTest, ConnectionTypesGiveTheirRoles) {
    struct Case {
        std::uint8_t type;
        ModuleRole role;
    };
    // The last five entries include gaps in the numbering and the largest byte value; these must
    // give MR_None rather than a neighbouring role.
    const Case cases[] = {{1, MR_Engine},           {2, MR_DeviceList},        {3, MR_Application},
                          {4, MR_DebugServer},      {5, MR_DebugClientList},   {10, MR_ControlHostList},
                          {11, MR_ControlHostServer}, {13, MR_ServiceControl}, {0, MR_None},
                          {6, MR_None},             {12, MR_None},             {255, MR_None}};
    // The cast makes a failure print the type as a number, since a std::uint8_t would be printed
    // as a character.
    for (const Case& c : cases) EXPECT_EQ(RoleOfConnectionType(c.type), c.role) << int(c.type);
}

}  // namespace
