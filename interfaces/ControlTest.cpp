// Unit tests of the control-host objects and the service-control object over
// the in-memory fake transport, reached through the public tables. Service
// control talks to a bare module 1 that the test plays, so that every answer
// byte (and none) can be given; control hosts run through the real router.
#include "interfaces/ConnectionManager.h"
#include "interfaces/Framing.h"
#include "interfaces/InterfaceObject.h"
#include "interfaces/Sorn_Interfaces.h"
#include "interfaces/internal/Sleep.h"
#include "ipcclient/fake/FakeIPCNetwork.h"
#include "ipcserver/IPCMessage.h"
#include "ipcserver/IPCServer.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <future>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace {

using namespace Sorn_Interfaces;

constexpr int kPatienceMs = 20000;  // generous: loaded CI under sanitizers

#define SLOT(table, entry, index) \
    static_assert(offsetof(table, entry) == (index) * sizeof(void*), #table "." #entry " is slot " #index)

TEST(ControlTables, EverySlotSitsWhereCallersLookForIt) {
    SLOT(Sorn_IControlHostServer1_1, Release, 0);
    SLOT(Sorn_IControlHostServer1_1, Info, 1);
    SLOT(Sorn_IControlHostServer1_1, SetHostCallback, 2);
    SLOT(Sorn_IControlHostServer1_1, Start, 3);
    static_assert(sizeof(Sorn_IControlHostServer1_1) == 4 * sizeof(void*));
    SLOT(Sorn_IControlHostList1_1, Release, 0);
    SLOT(Sorn_IControlHostList1_1, Info, 1);
    SLOT(Sorn_IControlHostList1_1, SetHostCallback, 2);
    SLOT(Sorn_IControlHostList1_1, QueryControlHosts, 3);
    static_assert(sizeof(Sorn_IControlHostList1_1) == 4 * sizeof(void*));
    SLOT(Sorn_IControlHost1_1, Release, 0);
    SLOT(Sorn_IControlHost1_1, SetDataCallback, 1);
    SLOT(Sorn_IControlHost1_1, Info, 2);
    SLOT(Sorn_IControlHost1_1, Start, 3);
    SLOT(Sorn_IControlHost1_1, Send, 4);
    SLOT(Sorn_IControlHost1_1, Read, 5);
    static_assert(sizeof(Sorn_IControlHost1_1) == 6 * sizeof(void*));
    SLOT(Sorn_IServiceControl1_1, Release, 0);
    SLOT(Sorn_IServiceControl1_1, AddDeviceDriver, 1);
    SLOT(Sorn_IServiceControl1_1, RemoveDeviceDriver, 2);
    static_assert(sizeof(Sorn_IServiceControl1_1) == 3 * sizeof(void*));
}

template <class Table>
std::uint16_t ModuleOf(Table* table) {
    InterfaceObject* o = InterfaceObject::PinByTable(table);
    if (!o) return 0;
    const std::uint16_t id = o->Client() ? o->Client()->GetModuleId() : 0;
    o->ReleaseUse();
    return id;
}

std::vector<std::uint8_t> Message(std::uint16_t src, std::uint16_t dst, std::uint32_t type,
                                  std::vector<std::uint8_t> payload, const std::vector<std::uint8_t>& extra = {}) {
    IPCMessageHeader h;
    h.Src = src;
    h.Dst = dst;
    h.MsgType = type;
    h.PayloadSize = static_cast<std::uint16_t>(payload.size());
    std::vector<std::uint8_t> b(IPCMessageHeader::kWireSize);
    h.Encode(b.data());
    b.insert(b.end(), payload.begin(), payload.end());
    b.insert(b.end(), extra.begin(), extra.end());
    return b;
}

// Opens the library's core over the fake network.
class LibraryFixture : public ::testing::Test {
protected:
    void OpenCore() {
        SetClientFactory([this] { return net.CreateClient(); });
        Sorn_TEntryPointOut1 out{};
        ASSERT_TRUE(Sorn_EntryPoint(SORN_INTERFACES_REQUEST_1_1, nullptr, nullptr,
                                    reinterpret_cast<std::uint8_t*>(&out)));
        ASSERT_EQ(out.uStatus, Sorn_Status_OK);
        core = static_cast<Sorn_ICore1_1*>(out.pvInterface);
        releaseLibrary = out.pfnRelease;
    }
    void CloseCore() {
        if (core) core->Release(core);
        core = nullptr;
        if (releaseLibrary) releaseLibrary();  // closes and deletes every object still open
        releaseLibrary = nullptr;
        SetClientFactory({});
    }

    FakeIPCNetwork net;
    Sorn_ICore1_1* core = nullptr;
    Sorn_TReleaseLibrary1 releaseLibrary = nullptr;
};

// --- service control -------------------------------------------------------------

class ServiceControlObjectTest : public LibraryFixture {
protected:
    void SetUp() override {
        router.reset(net.CreateServer());  // module 1, played by the test
        ASSERT_TRUE(router);
        OpenCore();
        ASSERT_EQ(core->OpenServiceControl(core, &control, "Installer", "2.0", 3000), Sorn_Status_OK);
        module = ModuleOf(control);
        ASSERT_NE(module, 0);
    }
    void TearDown() override {
        net.ReleaseWaits();
        CloseCore();
        router.reset();
    }

    // The requests of `type` that reached module 1 so far (their payloads).
    std::vector<std::vector<std::uint8_t>> Requests(std::uint32_t type) {
        std::vector<std::vector<std::uint8_t>> out;
        for (const auto& b : net.DeliveredTo(kRouterModuleId)) {
            if (b.size() < IPCMessageHeader::kWireSize) continue;
            const IPCMessageHeader h = DecodeHeader(b.data());
            if (h.MsgType == type && h.Src == module)
                out.emplace_back(b.begin() + IPCMessageHeader::kWireSize, b.end());
        }
        return out;
    }
    bool WaitForRequests(std::uint32_t type, std::size_t n) {
        for (int i = 0; i < kPatienceMs; ++i) {
            if (Requests(type).size() >= n) return true;
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
        return false;
    }
    void Answer(std::uint32_t type, std::uint8_t byte, std::uint16_t from = kRouterModuleId) {
        net.Inject(from, module, Message(from, module, type, {byte}));
    }
    // One request answered with `byte`.
    Sorn_TStatus1 Ask(std::uint32_t type, std::uint8_t byte) {
        const std::size_t before = Requests(type).size();
        auto call = std::async(std::launch::async, [&] {
            return type == MT_AddService ? control->AddDeviceDriver(control, "Lamp", 10000)
                                         : control->RemoveDeviceDriver(control, "Lamp", 10000);
        });
        EXPECT_TRUE(WaitForRequests(type, before + 1));
        Answer(type, byte);
        return call.get();
    }

    IPCommsPtr router;
    Sorn_IServiceControl1_1* control = nullptr;
    std::uint16_t module = 0;
};

TEST_F(ServiceControlObjectTest, AnswerBytesMapToTheirResults) {
    struct Case {
        std::uint8_t byte;
        Sorn_TStatus1 add, remove;
    };
    const Case cases[] = {
        {0, Sorn_Status_OK, Sorn_Status_OK},
        {1, Sorn_Status_NotInstalled, Sorn_Status_NotInstalled},
        {2, Sorn_Status_InvalidParameters, Sorn_Status_InvalidParameters},
        {3, Sorn_Status_OK, Sorn_Status_NotInstalled},  // "already there"
        {255, Sorn_Status_NotInstalled, Sorn_Status_NotInstalled},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(int(c.byte));
        EXPECT_EQ(Ask(MT_AddService, c.byte), c.add);
        EXPECT_EQ(Ask(MT_RemoveService, c.byte), c.remove);
    }
}

TEST_F(ServiceControlObjectTest, NamesAreSentAs256ZeroPaddedBytesAndLongerOnesRefused) {
    const std::string n255(255, 'x');
    const std::string n256(256, 'x');
    auto add = std::async(std::launch::async, [&] { return control->AddDeviceDriver(control, n255.c_str(), 10000); });
    ASSERT_TRUE(WaitForRequests(MT_AddService, 1));
    Answer(MT_AddService, 0);
    EXPECT_EQ(add.get(), Sorn_Status_OK);
    std::vector<std::uint8_t> want(n255.begin(), n255.end());
    want.push_back(0);
    EXPECT_EQ(Requests(MT_AddService).at(0), want);

    EXPECT_EQ(control->AddDeviceDriver(control, n256.c_str(), 1000), Sorn_Status_InvalidParameters);
    EXPECT_EQ(control->RemoveDeviceDriver(control, nullptr, 1000), Sorn_Status_InvalidParameters);

    auto empty = std::async(std::launch::async, [&] { return control->RemoveDeviceDriver(control, "", 10000); });
    ASSERT_TRUE(WaitForRequests(MT_RemoveService, 1));
    Answer(MT_RemoveService, 2);
    EXPECT_EQ(empty.get(), Sorn_Status_InvalidParameters);
    EXPECT_EQ(Requests(MT_RemoveService).at(0), std::vector<std::uint8_t>(256, 0));
    EXPECT_EQ(Requests(MT_AddService).size(), 1u);  // the long one was never sent
}

TEST_F(ServiceControlObjectTest, NoAnswerTimesOutAndTheLateAnswerIsNotTakenByTheNextRequest) {
    EXPECT_EQ(control->AddDeviceDriver(control, "Lamp", 100), Sorn_Status_TimeOut);
    EXPECT_EQ(control->RemoveDeviceDriver(control, "Lamp", 100), Sorn_Status_TimeOut);
    // The late answers (failed) come while the next requests wait: each
    // request gets its own answer (done).
    auto add = std::async(std::launch::async, [&] { return control->AddDeviceDriver(control, "Fan", 10000); });
    ASSERT_TRUE(WaitForRequests(MT_AddService, 2));
    Answer(MT_AddService, 1);  // the answer of the request that gave up
    Answer(MT_AddService, 0);
    EXPECT_EQ(add.get(), Sorn_Status_OK);
    Answer(MT_RemoveService, 1);  // late, between requests: still counted off
    EXPECT_EQ(Ask(MT_RemoveService, 0), Sorn_Status_OK);
}

TEST_F(ServiceControlObjectTest, AnswersFromAnotherModuleAreIgnored) {
    IPCommsPtr rogue(net.CreateClient());
    const std::uint16_t r = rogue->GetModuleId();
    auto add = std::async(std::launch::async, [&] { return control->AddDeviceDriver(control, "Lamp", 10000); });
    ASSERT_TRUE(WaitForRequests(MT_AddService, 1));
    Answer(MT_AddService, 0, r);
    Answer(MT_AddService, 2);
    EXPECT_EQ(add.get(), Sorn_Status_InvalidParameters);
    rogue.reset();
}

TEST_F(ServiceControlObjectTest, TwoThreadsAtOnceEachGetTheirOwnAnswer) {
    auto first = std::async(std::launch::async, [&] { return control->AddDeviceDriver(control, "One", 10000); });
    auto second = std::async(std::launch::async, [&] { return control->AddDeviceDriver(control, "Two", 10000); });
    ASSERT_TRUE(WaitForRequests(MT_AddService, 1));
    // Requests are made one after the other: the second is sent only once
    // the first has its answer.
    const auto name = [](const std::vector<std::uint8_t>& p) { return std::string(reinterpret_cast<const char*>(p.data())); };
    const std::string firstName = name(Requests(MT_AddService).at(0));
    Answer(MT_AddService, firstName == "One" ? 0 : 2);
    ASSERT_TRUE(WaitForRequests(MT_AddService, 2));
    EXPECT_EQ(Requests(MT_AddService).size(), 2u);
    Answer(MT_AddService, firstName == "One" ? 2 : 0);
    EXPECT_EQ(first.get(), Sorn_Status_OK);
    EXPECT_EQ(second.get(), Sorn_Status_InvalidParameters);
}

TEST_F(ServiceControlObjectTest, AClosedOrStaleObjectAnswersWithoutSending) {
    Sorn_IServiceControl1_1* gone = control;
    control->Release(control);
    control = nullptr;
    // Closed (2010) until the connection manager has deleted it, stale (2002) after.
    const Sorn_TStatus1 st = gone->AddDeviceDriver(gone, "Lamp", 100);
    EXPECT_TRUE(st == Sorn_Status_NotAvailable || st == Sorn_Status_InvalidParameters) << st;
    EXPECT_TRUE(Requests(MT_AddService).empty());
}

TEST(ServiceControlRole, AnAccountThatCannotProveTheRoleIsRefused) {
    FakeIPCNetwork net;
    IPCommsPtr router(net.CreateServer());
    SetClientFactory([&] {
        IIPComms* c = net.CreateClient();
        net.RefuseProofs(c->GetModuleId());
        return c;
    });
    Sorn_TEntryPointOut1 out{};
    ASSERT_TRUE(Sorn_EntryPoint(SORN_INTERFACES_REQUEST_1_1, nullptr, nullptr, reinterpret_cast<std::uint8_t*>(&out)));
    auto* core = static_cast<Sorn_ICore1_1*>(out.pvInterface);
    Sorn_IServiceControl1_1* control = nullptr;
    EXPECT_EQ(core->OpenServiceControl(core, &control, "Installer", "2.0", 1000), Sorn_Status_NotAvailable);
    EXPECT_EQ(control, nullptr);
    core->Release(core);
    out.pfnRelease();
    SetClientFactory({});
}

}  // namespace
