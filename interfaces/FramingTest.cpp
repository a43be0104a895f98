/*
 * Tests how single messages are laid out and checked, and the handshake by which two objects bind
 * to each other and swap identities. A test injects raw messages, or lets an initiator and an
 * Endpoint talk, then looks at statuses, texts and counters. Objects made with new are not deleted
 * here, because the connection manager deletes them. Delivery runs on another thread, so a result
 * is awaited before it is checked.
 */
#include "interfaces/InterfacesTestSupport.h"

#include <chrono>
#include <cstring>
#include <string>
#include <thread>

namespace Sorn_Interfaces {
namespace {

using FramingTest = FakeNetTest;



// Fields are little-endian and packed, so Src 0x0102 becomes 02 01 and the size 10 fills the last
// four of 12 bytes. Literal bytes catch a layout change that an encode and decode round trip would
// hide.
TEST_F(FramingTest, HeaderAndEngineRequestBytes) {
    IPCMessageHeader h;
    h.Src = 0x0102;
    h.Dst = 1;
    h.MsgType = MT_EngineRequest;
    h.PayloadSize = 10;
    std::uint8_t raw[12];
    EncodeHeader(h, raw);
    const std::uint8_t expected[12] = {0x02, 0x01, 1, 0, 0x01, 0x00, 0x01, 0x00, 10, 0, 0, 0};
    EXPECT_EQ(std::memcmp(raw, expected, 12), 0);
    std::uint8_t payload[10];
    PutU16(payload, 3);
    PutU64(payload + 2, 258);
    const std::uint8_t bytes[10] = {3, 0, 2, 1, 0, 0, 0, 0, 0, 0};
    EXPECT_EQ(std::memcmp(payload, bytes, 10), 0);
    EXPECT_EQ(GetU64(payload + 2), 258u);
}

// A wrong type or declared size is refused as InvalidParameters before the payload is touched. A
// correct header followed by too few bytes is a different failure, IncompatibleVersion.
TEST_F(FramingTest, ReaderChecksTypeAndSizeFirst) {
    IPCommsPtr reader(net.CreateClient()), writer(net.CreateClient());
    const std::uint16_t r = reader->GetModuleId(), w = writer->GetModuleId();
    struct Case {
        const char* what;
        std::uint32_t type;      // in the header
        std::uint32_t expected;  // what the reader asks for
        int declared;
        std::size_t bytes;
        std::int32_t status;
    } cases[] = {
        {"exact script", MT_Script, MT_Script, 9, 9, StatusCode::Ok},
        {"script of 8", MT_Script, MT_Script, 8, 8, StatusCode::InvalidParameters},
        {"other type", MT_GetTime, MT_Time, 8, 8, StatusCode::InvalidParameters},
        {"info cut at 700", MT_Info, MT_Info, 768, 700, StatusCode::IncompatibleVersion},
        {"info whole", MT_Info, MT_Info, 768, 768, StatusCode::Ok},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        // The payload is filled with 7 and the target with 0, so a target byte still at 0 shows
        // that nothing was copied.
        net.Inject(w, r, Message(w, r, c.type, std::vector<std::uint8_t>(c.bytes, 7), c.declared));
        std::uint32_t index = 1;
        Module_ID_Entry e;
        e.ModuleId = r;
        IIPCStream* s = reader->WaitForReader(&e, index, 1000);
        ASSERT_NE(s, nullptr);
        std::uint8_t raw[12];
        std::uint32_t n = 12;
        s->Transfer(raw, n, 100);
        std::vector<std::uint8_t> into(800, 0);
        EXPECT_EQ(ReadPayload(DecodeHeader(raw), s, c.expected, PayloadSizeOf(c.expected), into.data()).GetCode(),
                  c.status);
        if (c.status == StatusCode::InvalidParameters) {
            EXPECT_EQ(into[0], 0);  // nothing read
        }
        s->Close(false);
    }
}

TEST_F(FramingTest, WaiterChecksTheReplySizeAndClosesLateReplies) {
    auto* object = new ProbeObject;
    object->EnableDispatch();
    const std::uint16_t id = object->Client()->GetModuleId();
    IPCommsPtr peer(net.CreateClient());
    const std::uint16_t p = peer->GetModuleId();
    struct Case {
        const char* what;
        int declared;
        std::size_t bytes;
        std::int32_t status;
    } cases[] = {
        {"exact", 8, 8, StatusCode::Ok},
        {"oversized", 12, 12, StatusCode::InvalidParameters},
        {"undersized", 4, 4, StatusCode::InvalidParameters},
        {"truncated", 8, 5, StatusCode::IncompatibleVersion},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        General::TimeOutManager timeout(5000);
        // The waiter must exist before the reply is injected: dispatch is already on, so a message
        // that finds no handler is closed and the wait would time out.
        Waiter reply(*object, {MT_Time}, 8, timeout);
        std::vector<std::uint8_t> payload(c.bytes);
        // Bytes 1 to 8 read as little-endian give 0x0807060504030201, so a swapped or shifted byte
        // would show.
        for (std::size_t i = 0; i < c.bytes; ++i) payload[i] = static_cast<std::uint8_t>(i + 1);
        net.Inject(p, id, Message(p, id, MT_Time, payload, c.declared));
        EXPECT_EQ(reply.Wait().GetCode(), c.status);
        if (c.status == StatusCode::Ok) {
            EXPECT_EQ(GetU64(reply.Payload()), 0x0807060504030201u);
        }
    }
    {
        General::TimeOutManager timeout(64);
        Waiter reply(*object, {MT_Time}, 8, timeout);
        EXPECT_EQ(reply.Wait(), StatusCode::TimeOut);  // nothing came
    }
    // A reply after the waiter gave up finds no handler and is closed unread.
    net.Inject(p, id, Message(p, id, MT_Time, std::vector<std::uint8_t>(8, 1)));
    EXPECT_TRUE(Eventually([&] { return net.Queued(id) == 0; }));
    ASSERT_TRUE(net.WaitUntilBlocked(id));
    // Closing the owner ends a wait at once.
    {
        // Once closed, the object may be deleted as soon as no use is left. This use keeps it
        // alive and, being declared first, is released last, after the waiter's destructor.
        UseGuard use(*object);  // as the request that builds a waiter holds
        General::TimeOutManager timeout(0xFFFFFFFF);
        Waiter reply(*object, {MT_Time}, 8, timeout);
        // Close sets the status to NotConnected, and SetStatus aborts the registered waiters with
        // it.
        std::thread closer([&] { object->Close(); });
        EXPECT_EQ(reply.Wait(), StatusCode::NotConnected);
        closer.join();
    }
}

// The engine-side endpoint in miniature: answers each MT_Connect of kind 8
// with an accepting peer object.
class Endpoint : public ProbeObject {
public:
    // The handler goes in before dispatch is enabled, since enabling drains the queue at once and
    // a connect without a handler would be closed.
    Endpoint() {
        RegisterHandler(MT_Connect, &Endpoint::OnConnect, this);
        EnableDispatch();
    }
    static void OnConnect(const IPCMessageHeader* h, IIPCStream* s, void* c) {
        std::uint8_t payload[3];
        const StatusCode st = ReadPayload(*h, s, MT_Connect, payload);
        s->Close(false);
        if (st != StatusCode::Ok || payload[0] != CK_EngineClient) return;
        auto* self = static_cast<Endpoint*>(c);
        auto* acceptor = new ProbeObject(false);
        // AttachClient creates the info object, so it comes before the identity is set. The
        // identity must be in place before ConnectAccepting, which starts dispatch and so may lead
        // to its being sent.
        acceptor->AttachClient();
        acceptor->Info()->SetOwnIdentity("ApplicationClient", "Sorn Engine", "1.1.2.8");
        acceptor->ConnectAccepting(CK_Client, GetU16(payload + 1));
        // Atomic because the test thread polls it. Being set does not mean the handshake is done,
        // so tests also wait for connected.
        self->acceptor = acceptor;
    }
    std::atomic<ProbeObject*> acceptor{nullptr};
};

class HandshakeTest : public FakeNetTest {
protected:
    // Connects an initiator to a fresh endpoint; returns the initiator.
    ProbeObject* Connect(Endpoint*& endpoint) {
        endpoint = new Endpoint;
        auto* initiator = new ProbeObject;
        initiator->Info()->SetOwnIdentity("EngineClient", "app", "2.0");
        initiator->ConnectInitiating(CK_EngineClient, CK_Client, endpoint->Client()->GetModuleId(), 2000);
        // A finished handshake has turned dispatch off, so later messages stay queued until this
        // call and an owner can register its handlers first.
        if (initiator->WaitConnected(5000) == StatusCode::Ok) initiator->EnableDispatch();  // as its owner would
        return initiator;
    }
};

// The order is connect, connect back, accept, the acceptor's identity, then the initiator's. The
// initiator can be done while the acceptor is still reading, so the acceptor is polled. Each info
// object ends up with the other side's texts.
TEST_F(HandshakeTest, BothSidesLearnTheOthersIdentity) {
    Endpoint* endpoint;
    ProbeObject* initiator = Connect(endpoint);
    EXPECT_EQ(initiator->GetStatus(), StatusCode::Ok);
    EXPECT_TRUE(initiator->connected);
    ASSERT_TRUE(Eventually([&] { return endpoint->acceptor.load() && endpoint->acceptor.load()->connected; }));
    EXPECT_STREQ(initiator->Info()->GetName(), "ApplicationClient");
    EXPECT_STREQ(initiator->Info()->GetDescription(), "Sorn Engine");
    EXPECT_STREQ(endpoint->acceptor.load()->Info()->GetName(), "EngineClient");
    EXPECT_STREQ(endpoint->acceptor.load()->Info()->GetVersion(), "2.0");
    EXPECT_TRUE(initiator->IsPeerBound());
}

TEST_F(HandshakeTest, ForgedConnectAndForeignMessagesAreDropped) {
    net.SetManualTimeOuts(true);
    Endpoint* endpoint = new Endpoint;
    auto* initiator = new ProbeObject;
    const std::uint16_t me = initiator->Client()->GetModuleId();
    IPCommsPtr stranger(net.CreateClient());
    const std::uint16_t x = stranger->GetModuleId();
    // Before the real answer: a connect of the wrong kind, and one that names
    // a module other than its writer.
    std::vector<std::uint8_t> wrongKind{CK_Device, 0, 0}, forged{CK_Client, 0, 0};
    // The first message names its true writer but has the wrong kind; the second has the right
    // kind but names the endpoint although x wrote it. OnConnectMessage drops both and keeps its
    // handler, so the real answer still completes the handshake.
    PutU16(wrongKind.data() + 1, x);
    PutU16(forged.data() + 1, endpoint->Client()->GetModuleId());
    std::atomic<int> delivered{0};
    // Dispatch is still off, so both messages are held back until ConnectInitiating has registered
    // its handler and enabled it.
    net.Inject(x, me, Message(x, me, MT_Connect, wrongKind));
    net.Inject(x, me, Message(x, me, MT_Connect, forged));
    initiator->ConnectInitiating(CK_EngineClient, CK_Client, endpoint->Client()->GetModuleId(), 2000);
    ASSERT_EQ(initiator->WaitConnected(5000), StatusCode::Ok);
    ASSERT_TRUE(Eventually([&] { return endpoint->acceptor.load() && endpoint->acceptor.load()->connected; }));
    const std::uint16_t peer = endpoint->acceptor.load()->Client()->GetModuleId();
    initiator->RegisterHandler(MT_Time, [](const IPCMessageHeader*, IIPCStream* s, void* c) {
        s->Close(false);
        ++*static_cast<std::atomic<int>*>(c);
    }, &delivered);
    initiator->EnableDispatch();
    const std::uint16_t manager = me;  // the receive thread waits for this module among others
    // A bound object requires both the header's Src and the stream's writer to be the peer. The
    // first message fails on both, the second only on the writer.
    net.Inject(x, me, Message(x, me, MT_Time, std::vector<std::uint8_t>(8)));     // not the peer
    net.Inject(x, me, Message(peer, me, MT_Time, std::vector<std::uint8_t>(8)));  // claims to be
    ASSERT_TRUE(net.WaitUntilBlocked(manager));
    // Checked once the receive thread is blocked again, since an earlier zero could just mean that
    // the messages had not been looked at.
    EXPECT_EQ(delivered, 0);
    net.Inject(peer, me, Message(peer, me, MT_Time, std::vector<std::uint8_t>(8)));
    ASSERT_TRUE(net.WaitUntilBlocked(manager));
    EXPECT_TRUE(Eventually([&] { return delivered == 1; }));
}

TEST_F(HandshakeTest, AShortIdentityFailsTheHandshake) {
    auto* initiator = new ProbeObject;
    IPCommsPtr fakePeer(net.CreateClient());
    const std::uint16_t me = initiator->Client()->GetModuleId(), p = fakePeer->GetModuleId();
    initiator->ConnectInitiating(CK_EngineClient, CK_Client, p, 2000);
    // The peer answers the connect properly, then sends 700 of 768 bytes.
    ASSERT_EQ(fakePeer->Connect(CK_Client, me, 100), StatusCode::Ok);
    // The header declares the full record, three fields of 256 bytes, but the stream ends early.
    // The handshake fails with the status from ReadPayload, which WaitConnected then returns
    // instead of TimeOut.
    net.Inject(p, me, Message(p, me, MT_Info, std::vector<std::uint8_t>(700, 'a'), 768));
    EXPECT_EQ(initiator->WaitConnected(5000), StatusCode::IncompatibleVersion);
    EXPECT_EQ(initiator->failed, StatusCode::IncompatibleVersion);
}

TEST_F(HandshakeTest, APeersTextsAreCutWithinTheirFields) {
    auto* initiator = new ProbeObject;
    IPCommsPtr fakePeer(net.CreateClient());
    const std::uint16_t me = initiator->Client()->GetModuleId(), p = fakePeer->GetModuleId();
    initiator->ConnectInitiating(CK_EngineClient, CK_Client, p, 2000);
    ASSERT_EQ(fakePeer->Connect(CK_Client, me, 100), StatusCode::Ok);
    std::vector<std::uint8_t> record(768, 'a');  // no terminator anywhere
    record[256] = 'b';
    net.Inject(p, me, Message(p, me, MT_Info, record));
    ASSERT_EQ(initiator->WaitConnected(5000), StatusCode::Ok);
    // The last of a field's 256 bytes is kept for the terminator, leaving 255 characters. The b at
    // offset 256 shows that the description starts at its own offset.
    EXPECT_EQ(std::string(initiator->Info()->GetName()), std::string(255, 'a'));
    EXPECT_EQ(std::string(initiator->Info()->GetDescription()), "b" + std::string(254, 'a'));
    EXPECT_EQ(std::string(initiator->Info()->GetVersion()).size(), 255u);
}

void OnLost(std::uint32_t, void* context) { ++*static_cast<std::atomic<int>*>(context); }

TEST_F(HandshakeTest, ALostPeerIsReportedOnceAlsoWhenTheCallbackComesLate) {
    net.SetManualTimeOuts(true);
    Endpoint* endpoint;
    ProbeObject* early = Connect(endpoint);
    ASSERT_TRUE(early->connected);
    ASSERT_TRUE(Eventually([&] { return endpoint->acceptor.load() && endpoint->acceptor.load()->connected; }));
    std::atomic<int> lostEarly{0}, lostLate{0};
    Sorn_IInfo1_1* info = early->Info()->Table();
    info->SetConnectionLostCallback(info, &OnLost, &lostEarly);
    // The engine side dies without a word; the manager's next period finds it.
    const std::uint16_t manager = endpoint->Client()->GetModuleId();  // listed by the receive thread
    net.KillModule(endpoint->acceptor.load()->Client()->GetModuleId());
    ASSERT_TRUE(net.ExpireWait(manager));
    EXPECT_TRUE(Eventually([&] { return lostEarly == 1; }));
    // Set again after the loss (and again): still reported once in all.
    info->SetConnectionLostCallback(info, &OnLost, &lostEarly);
    // m_notified stays set after the first report, so neither the new registration nor another
    // period posts a second one.
    ASSERT_TRUE(net.ExpireWait(manager));
    // A callback registered only after the loss on another object is reported.
    Endpoint* endpoint2;
    ProbeObject* late = Connect(endpoint2);
    ASSERT_TRUE(late->connected);
    ASSERT_TRUE(Eventually([&] { return endpoint2->acceptor.load() && endpoint2->acceptor.load()->connected; }));
    net.KillModule(endpoint2->acceptor.load()->Client()->GetModuleId());
    Sorn_IInfo1_1* info2 = late->Info()->Table();
    // The peer is already dead, so registering makes Check ask the owner's IsPeerLost, and the
    // report needs no further period of the manager.
    info2->SetConnectionLostCallback(info2, &OnLost, &lostLate);
    EXPECT_TRUE(Eventually([&] { return lostLate == 1; }));
    ASSERT_TRUE(net.ExpireWait(manager));
    EXPECT_EQ(lostEarly, 1);
    EXPECT_EQ(lostLate, 1);
}

}  // namespace
}  // namespace Sorn_Interfaces
