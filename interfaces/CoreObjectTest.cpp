/*
 * Drives the core object through the function tables that EntryPoint hands out, in version 1.1 and
 * 1.0 form, and checks status texts, failed opens and lifetimes. The fixture puts a small probe
 * behind the EngineList kind, so opening one runs the real Open path against the fake network.
 * Each test releases its core tables first and calls the pfnRelease it got from EntryPoint last.
 */
#include "interfaces/CoreObject.h"
#include "interfaces/EntryPoint.h"
#include "interfaces/InterfacesTestSupport.h"
#include "interfaces/Openers.h"

#include <cstring>
#include <string>

namespace Sorn_Interfaces {
namespace {

// A router-side object as the Open entries make them: connects to the
// router in its constructor.
class RouterProbe : public InterfaceObject {
public:
    // The entry is filled in before the table is published, and the router is contacted only if
    // attaching the client left the status at Ok. EndConstruction runs on both paths.
    RouterProbe(const char*, const char*, General::TimeOutManager& timeout) : InterfaceObject(StatusForm::V1_1) {
        m_table.Call = Thunk<&RouterProbe::Call, TestTable>;
        PublishTable(&m_table);
        AttachClient();
        if (GetStatus() == StatusCode::Ok) ConnectToRouter(CT_EngineList, timeout);
        EndConstruction();
    }
    Sorn_TStatus1 Call(uint32_t) { return Sorn_Status_OK; }
    TestTable* Table() { return &m_table; }

private:
    TestTable m_table{};
};

class CoreObjectTest : public FakeNetTest {
protected:
    void SetUp() override {
        FakeNetTest::SetUp();
        // Openers are registered outside the fixture, so the earlier one is kept and put back in
        // TearDown; otherwise the probe would leak into later tests.
        saved = FindOpener(OpenKind::EngineList);
        RegisterOpener(OpenKind::EngineList, &OpenObject<RouterProbe, TestTable>);
    }
    void TearDown() override {
        RegisterOpener(OpenKind::EngineList, saved);
        FakeNetTest::TearDown();
    }
    // The cast is unchecked, so T must match the version asked for: 0x01010100 goes with
    // Sorn_ICore1_1 and 0x01000300 with Sorn_ICore1_0.
    template <class T>
    T* Open(std::uint32_t version, Sorn_TEntryPointOut1& out) {
        EXPECT_TRUE(EntryPoint(version, nullptr, reinterpret_cast<std::uint8_t*>(&out)));
        EXPECT_EQ(out.uStatus, 1000u);
        return static_cast<T*>(out.pvInterface);
    }
    Opener saved = nullptr;
};

TEST_F(CoreObjectTest, StatusTextsInBothForms) {
    Sorn_TEntryPointOut1 o11{}, o10{};
    auto* c11 = Open<Sorn_ICore1_1>(0x01010100, o11);
    auto* c10 = Open<Sorn_ICore1_0>(0x01000300, o10);
    // Status 2015 has its own text only in the 1.1 form. The numbers 0 and 3000 show the fallback
    // text that both forms give for a number without one.
    struct Case {
        std::uint32_t number;
        const char* v11;
        const char* v10;
    } cases[] = {
        {1000, "OK", "OK"},
        {2015, "Sorn System is installed but not running", "Function not supported"},
        {2009, "Incompatible version", "Incompatible version"},
        {0, "Function not supported", "Function not supported"},
        {3000, "Function not supported", "Function not supported"},
    };
    for (const Case& c : cases) {
        EXPECT_STREQ(c11->GetStatusText(c11, c.number), c.v11) << c.number;
        EXPECT_STREQ(c10->GetStatusText(c10, c.number), c.v10) << c.number;
    }
    EXPECT_STREQ(c11->GetVersionString(c11), "1.1.2.8 Final (2007-10-10) Retail");
    EXPECT_EQ(c11->Reserved3(c11), 2006u);
    c11->Release(c11);
    c10->Release(c10);
    o11.pfnRelease();
    o10.pfnRelease();
}

TEST_F(CoreObjectTest, OpenWhileTheRouterIsNotRunning) {
    Sorn_TEntryPointOut1 o11{}, o10{};
    auto* c11 = Open<Sorn_ICore1_1>(0x01010100, o11);
    auto* c10 = Open<Sorn_ICore1_0>(0x01000300, o10);
    // A non-null start value, not a real list, so that the null check below proves that the failed
    // open cleared it.
    Sorn_IEngineList1_1* list = reinterpret_cast<Sorn_IEngineList1_1*>(&o11);
    EXPECT_EQ(c11->OpenEngineList(c11, &list, "app", "1", 200), 2015u);
    EXPECT_EQ(list, nullptr);
    list = reinterpret_cast<Sorn_IEngineList1_1*>(&o11);
    // The same missing router is 2015 in version 1.1 but 2005 in version 1.0.
    EXPECT_EQ(c10->OpenEngineList(c10, &list, "app", "1", 200), 2005u);
    EXPECT_EQ(list, nullptr);
    EXPECT_EQ(c11->OpenEngineList(c11, nullptr, "app", "1", 200), 2002u);
    // Not built in this library yet: 2006, out cleared.
    Sorn_IServiceControl1_1* sc = reinterpret_cast<Sorn_IServiceControl1_1*>(&o11);
    if (!FindOpener(OpenKind::ServiceControl)) {
        EXPECT_EQ(c11->OpenServiceControl(c11, &sc, "tool", "1", 200), 2006u);
        EXPECT_EQ(sc, nullptr);
    }
    c11->Release(c11);
    c10->Release(c10);
    o11.pfnRelease();
    o10.pfnRelease();
}

TEST_F(CoreObjectTest, OpenWithARouterAndOnAClosedCore) {
    // The router must exist before the open, because the probe connects in its constructor.
    IPCommsPtr router(net.CreateServer());
    Sorn_TEntryPointOut1 out{};
    auto* core = Open<Sorn_ICore1_1>(0x01010100, out);
    Sorn_IEngineList1_1* list = nullptr;
    ASSERT_EQ(core->OpenEngineList(core, &list, nullptr, nullptr, 200), 1000u);
    ASSERT_NE(list, nullptr);
    auto* probe = reinterpret_cast<TestTable*>(list);
    EXPECT_EQ(probe->Call(probe, 0), 1000u);
    const auto open = core->OpenEngineList;  // entries kept by the caller: the tables go
    const auto call = probe->Call;
    core->Release(core);
    // The core is stale once released; what it opened stays open.
    const Sorn_TStatus1 again = open(core, &list, "a", "b", 200);
    EXPECT_TRUE(again == 2010u || again == 2002u) << again;  // closed, or already deleted
    EXPECT_EQ(call(probe, 0), 1000u);
    out.pfnRelease();  // the last use: the list is closed and deleted with the manager
    EXPECT_EQ(call(probe, 0), 2002u);
}

}  // namespace
}  // namespace Sorn_Interfaces
