/*
 * Checks the in-memory network through its public endpoints: which stream a list wait picks, whom
 * a cancel reaches, and the exact bytes the router gets on connect and disconnect. Streams are
 * injected or sent first and then read with a zero time-out, so only the cancel test needs a
 * second thread.
 */
#include "ipcclient/fake/FakeIPCNetwork.h"

#include <gtest/gtest.h>

#include <thread>

namespace {

// Reads a whole stream; returns its bytes.
std::vector<std::uint8_t> Drain(IIPCStream* s) {
    std::vector<std::uint8_t> out;
    std::uint8_t buf[64];
    for (;;) {
        // Transfer overwrites n with the number of bytes read, so it is set again on each pass.
        std::uint32_t n = sizeof buf;
        const StatusCode st = s->Transfer(buf, n, 100);
        // Appended before the status is looked at, because the last bytes can arrive together with
        // Ok.
        out.insert(out.end(), buf, buf + n);
        if (st != StatusCode::MoreDataAvailable) break;
    }
    s->Close(false);
    return out;
}

TEST(FakeIPCNetworkTest, ListWaitServesTheOldestStreamAndItsIndex) {
    FakeIPCNetwork net;
    IPCommsPtr a(net.CreateClient()), b(net.CreateClient()), c(net.CreateClient());
    // Offered first but listed last below, so index 2 shows that age decides and not list order.
    net.Inject(a->GetModuleId(), c->GetModuleId(), {1});
    net.Inject(a->GetModuleId(), b->GetModuleId(), {2});
    Module_ID_Entry list[3];
    list[0].ModuleId = 1;
    list[1].ModuleId = b->GetModuleId();
    list[2].ModuleId = c->GetModuleId();
    std::uint32_t count = 3;
    IIPCStream* s = a->WaitForReader(list, count, 0);
    ASSERT_NE(s, nullptr);
    EXPECT_EQ(count, 2u);
    EXPECT_EQ(s->GetWriterModule(), a->GetModuleId());
    EXPECT_EQ(Drain(s), std::vector<std::uint8_t>{1});
    // The first wait left the index 2 here, which would now be taken as the list length.
    count = 3;
    s = a->WaitForReader(list, count, 0);
    ASSERT_NE(s, nullptr);
    EXPECT_EQ(count, 1u);
    EXPECT_EQ(Drain(s), std::vector<std::uint8_t>{2});
}

TEST(FakeIPCNetworkTest, EachClientHasItsOwnCancel) {
    FakeIPCNetwork net;
    IPCommsPtr a(net.CreateClient()), b(net.CreateClient());
    std::thread waiter([&] { EXPECT_EQ(b->WaitForReader(b->GetModuleId(), 0xFFFFFFFFu), nullptr); });
    a->CancelWait();  // not b's: b goes on waiting
    // Returns once b's reader is blocked, which it could not be if a's cancel had ended its wait.
    ASSERT_TRUE(net.WaitUntilBlocked(b->GetModuleId()));
    b->CancelWait();
    waiter.join();
}

TEST(FakeIPCNetworkTest, ConnectAndDisconnectTellTheRouter) {
    FakeIPCNetwork net;
    IPCommsPtr router(net.CreateServer());
    ASSERT_TRUE(router);
    EXPECT_EQ(net.CreateServer(), nullptr);
    IPCommsPtr a(net.CreateClient());
    const std::uint16_t id = a->GetModuleId();
    EXPECT_EQ(a->GetStatus(), StatusCode::NotConnected);
    ASSERT_EQ(a->Connect(3, 1, 100), StatusCode::Ok);
    EXPECT_EQ(a->GetStatus(), StatusCode::Ok);
    a->Disconnect();
    EXPECT_EQ(a->GetStatus(), StatusCode::NotConnected);
    EXPECT_FALSE(net.IsModuleLive(id));

    const std::uint8_t lo = id & 0xFF, hi = id >> 8;
    const std::vector<std::uint8_t> connect{lo, hi, 1, 0, 0x04, 0x00, 0x02, 0x00, 3, 0, 0, 0, 3, lo, hi};
    const std::vector<std::uint8_t> gone{lo, hi, 1, 0, 0x02, 0x00, 0x02, 0x00, 0, 0, 0, 0};
    // Both notices are still queued although a's module has gone: releasing it drops only streams
    // addressed to it.
    EXPECT_EQ(Drain(router->WaitForReader(1, 0)), connect);
    EXPECT_EQ(Drain(router->WaitForReader(1, 0)), gone);
    // The router still lives; it is a's own released id that makes the open fail.
    EXPECT_TRUE(IsIPCWriterNotConnected(a->OpenWriter(1, 100)));
}

}  // namespace
