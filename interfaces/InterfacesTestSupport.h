// Test support: the library's clients come from an in-memory fake network,
// and a few small object types exercise the base the way real ones do.
#pragma once

#include "interfaces/ConnectionManager.h"
#include "interfaces/Framing.h"
#include "interfaces/InfoObject.h"
#include "interfaces/InterfaceObject.h"
#include "interfaces/Thunk.h"
#include "ipcclient/fake/FakeIPCNetwork.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <thread>
#include <vector>

namespace Sorn_Interfaces {

// Waits (real time, bounded) for a condition that another thread makes true.
template <class F>
bool Eventually(F f, int ms = 10000) {
    const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
    while (!f()) {
        if (std::chrono::steady_clock::now() > end) return false;
        std::this_thread::yield();
    }
    return true;
}

// The bytes of one message: header (PayloadSize as declared, default the
// payload's length) and payload.
inline std::vector<std::uint8_t> Message(std::uint16_t src, std::uint16_t dst, std::uint32_t type,
                                         std::vector<std::uint8_t> payload, int declared = -1) {
    IPCMessageHeader h;
    h.Src = src;
    h.Dst = dst;
    h.MsgType = type;
    h.PayloadSize = static_cast<std::uint16_t>(declared < 0 ? payload.size() : declared);
    std::vector<std::uint8_t> bytes(12);
    EncodeHeader(h, bytes.data());
    bytes.insert(bytes.end(), payload.begin(), payload.end());
    return bytes;
}

// Each test gets a fresh fake machine; the connection manager is ended after
// the test so that nothing leaks into the next one.
class FakeNetTest : public ::testing::Test {
protected:
    void SetUp() override {
        SetClientFactory([this] { return net.CreateClient(); });
    }
    void TearDown() override {
        ConnectionManager::Shutdown();
        SetClientFactory({});
    }
    FakeIPCNetwork net;
};

// A table of our own, to reach test objects through thunks.
struct TestTable {
    Sorn_TStatus1 (*Call)(TestTable* self, uint32_t arg);
    void (*Release)(TestTable* self);
};

// An object with a client and a table; `onCall` runs inside Call.
class ProbeObject : public InterfaceObject {
public:
    inline static std::atomic<int> destroyed{0};

    explicit ProbeObject(bool attach = true) : InterfaceObject(StatusForm::V1_1) {
        m_table.Call = Thunk<&ProbeObject::Call, TestTable>;
        m_table.Release = Thunk<&ProbeObject::Release, TestTable>;
        PublishTable(&m_table);
        if (attach) AttachClient();
        EndConstruction();
    }
    ~ProbeObject() override { ++destroyed; }

    TestTable* Table() { return &m_table; }

    Sorn_TStatus1 Call(uint32_t arg) {
        UseGuard use(*this);
        if (!use) return Sorn_Status_NotAvailable;
        if (onCall) onCall(arg);
        return Sorn_Status_OK;
    }
    void Release() { Close(); }

    // Handshake hooks for tests.
    void OnConnected() override {
        connected = true;
        InterfaceObject::OnConnected();
    }
    void OnConnectFailed(StatusCode s) override {
        failed = s.GetCode();
        InterfaceObject::OnConnectFailed(s);
    }

    std::function<void(uint32_t)> onCall;
    std::atomic<bool> connected{false};
    std::atomic<int> failed{-1};

private:
    TestTable m_table{};
};

}  // namespace Sorn_Interfaces
