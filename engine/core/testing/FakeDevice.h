// Recording fakes of a device's and an application's connection, for the
// engine core's tests, sorn-play and the benchmark.
#pragma once

#include "engine/core/Connections.h"

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

namespace Sorn_Engine_ns {

class FakeDevice final : public DeviceConnection {
public:
    using Bytes = std::vector<std::uint8_t>;

    explicit FakeDevice(std::string name = "device");
    FakeDevice(const FakeDevice&) = delete;
    FakeDevice& operator=(const FakeDevice&) = delete;
    ~FakeDevice();

    int BeginCommand(DeviceCommandStream** stream, std::uint32_t waitMs) override;
    int Write(DeviceCommandStream* stream, const void* data, std::uint32_t length, std::uint32_t* written,
              std::uint32_t timeoutMs) override;
    void ClearCallbacks() override { ++callbacksCleared; }
    void Release() override { ++released; }

    const std::string& Name() const { return name_; }
    // Messages that were sent, in order.
    std::vector<Bytes> sent;
    // Every call as a line: "BeginCommand", "Write 6", "Send", "Cancel", "Release".
    std::vector<std::string> calls;
    int released = 0;
    int callbacksCleared = 0;
    // Faults to inject: a status for the next BeginCommands, a short write.
    int beginStatus = kStatusOk;
    bool shortWrite = false;
    std::uint32_t lastWaitMs = 0;
    // Called with the bytes of each Write (sorn-play prints them).
    std::function<void(const Bytes&)> onWrite;

    // The sent messages since the last call.
    std::vector<Bytes> TakeSent();

private:
    class Stream;
    friend class Stream;
    std::string name_;
    std::vector<std::unique_ptr<Stream>> streams_;
};

class FakeApplication final : public ApplicationConnection {
public:
    void ClearCallbacks() override { ++callbacksCleared; }
    void Release() override { ++released; }
    int released = 0;
    int callbacksCleared = 0;
};

class FakeCounter final : public ConnectionCounter {
public:
    void ConnectionRemoved() override { ++removed; }
    int removed = 0;
};

// "00 00 02 00 01 00": upper-case pairs separated by single blanks.
std::string Hex(const std::vector<std::uint8_t>& bytes);

}  // namespace Sorn_Engine_ns
