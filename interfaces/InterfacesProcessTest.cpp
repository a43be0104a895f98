// The object base and the framing between real processes over the real IPC
// client library, with the real router running: a request of more than one
// ring crosses whole, and a peer killed with SIGKILL is reported lost.
#include "interfaces/ConnectionManager.h"
#include "interfaces/internal/EchoPeer.h"
#include "interfaces/internal/HelperProcess.h"
#include "ipcserver/internal/NamespaceCleanup.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <string>
#include <thread>

#ifndef SORN_INTERFACES_HELPER
#error "SORN_INTERFACES_HELPER must name the helper program"
#endif
#ifndef SORN_ROUTER_HELPER
#error "SORN_ROUTER_HELPER must name the router's helper program"
#endif

namespace {

using interfaces_internal::EchoClient;
using interfaces_internal::Fnv1a;
using interfaces_internal::HelperProcess;
using interfaces_internal::Pattern;

constexpr int kPatienceMs = HelperProcess::kPatienceMs;

// One router run for the whole suite: a process that has reached one run of
// the communication system cannot reach a later one.
class InterfacesProcessTest : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        ns = new std::string("if" + std::to_string(getpid()));
        setenv("SORN_IPC_NAMESPACE", ns->c_str(), 1);
        router = new HelperProcess(SORN_ROUTER_HELPER, std::vector<std::string>{"router"});
    }
    static void TearDownTestSuite() {
        Sorn_Interfaces::ConnectionManager::Shutdown();
        router->Kill(SIGTERM);
        EXPECT_NE(router->Reap(kPatienceMs), -1);
        delete router;
        router = nullptr;
        ipcserver_internal::RemoveNamespaceObjects(*ns);
        delete ns;
    }
    void SetUp() override {
        ASSERT_TRUE(router->Started());
        ASSERT_FALSE(router->WaitFor("ready").empty());
        peer = std::make_unique<HelperProcess>(SORN_INTERFACES_HELPER, std::vector<std::string>{});
        ASSERT_TRUE(peer->Started());
        const std::string line = peer->WaitFor("endpoint ");
        ASSERT_FALSE(line.empty());
        endpoint = static_cast<std::uint16_t>(std::stoul(line.substr(9)));
    }
    void TearDown() override { peer.reset(); }

    static std::string* ns;
    static HelperProcess* router;
    std::unique_ptr<HelperProcess> peer;
    std::uint16_t endpoint = 0;
};
std::string* InterfacesProcessTest::ns = nullptr;
HelperProcess* InterfacesProcessTest::router = nullptr;

TEST_F(InterfacesProcessTest, RequestsAndScriptsAboveOneRingCrossWhole) {
    auto* client = new EchoClient(endpoint, 10000);
    ASSERT_EQ(client->GetStatus(), StatusCode::Ok);
    EXPECT_STREQ(client->Info()->GetName(), "EchoPeer");
    std::uint64_t value = 0;
    EXPECT_EQ(client->GetTime(value, 10000), StatusCode::Ok);
    EXPECT_EQ(value, 42u);
    for (std::size_t bytes : {std::size_t{1}, std::size_t{4095}, std::size_t{4096}, std::size_t{70000}}) {
        const std::vector<std::uint8_t> text = Pattern(bytes, static_cast<std::uint32_t>(bytes));
        std::uint64_t answer = 0;
        ASSERT_EQ(client->SendScript(text, answer, 10000), StatusCode::Ok) << bytes;
        EXPECT_EQ(answer & 0xFFFFFFFFu, bytes);
        EXPECT_EQ(answer >> 32, Fnv1a(text)) << bytes;
    }
    client->Close();
}

void OnLost(std::uint32_t, void* context) { ++*static_cast<std::atomic<int>*>(context); }

TEST_F(InterfacesProcessTest, APeerKilledIsReportedLostWithinTheManagersPeriod) {
    auto* client = new EchoClient(endpoint, 10000);
    ASSERT_EQ(client->GetStatus(), StatusCode::Ok);
    std::atomic<int> lost{0};
    Sorn_IInfo1_1* info = client->Info()->Table();
    info->SetConnectionLostCallback(info, &OnLost, &lost);
    peer->Kill(SIGKILL);
    EXPECT_NE(peer->Reap(kPatienceMs), -1);
    const auto killed = std::chrono::steady_clock::now();
    // The receive thread looks at its connections every 100 ms, also while
    // its wait for streams (5000 ms) still runs: the loss is seen within a
    // fraction of that wait, not at its end.
    const auto until = killed + std::chrono::seconds(30);
    while (lost == 0 && std::chrono::steady_clock::now() < until)
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    EXPECT_EQ(lost, 1);
    EXPECT_LT(std::chrono::steady_clock::now() - killed, std::chrono::milliseconds(2500));
    std::uint64_t value = 0;
    EXPECT_NE(client->GetTime(value, 500), StatusCode::Ok);  // nobody answers any more
    EXPECT_EQ(lost, 1);
    client->Close();
}

}  // namespace
