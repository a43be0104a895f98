/*
 * Keeps device traffic in memory. BeginCommand hands out a stream, Write appends bytes to it, and
 * Send copies them to sent as one message, while calls logs each step in order. The device owns
 * its streams and callers hold plain pointers to them.
 */
#include "engine/core/testing/FakeDevice.h"

#include <cstdio>

namespace Sorn_Engine_ns {

// Send works once: a second Send, or one after Cancel, returns 2005 and records nothing. Release
// only sets a flag, so the object lives on until a later successful BeginCommand erases it or the
// device is destroyed.
class FakeDevice::Stream final : public DeviceCommandStream {
public:
    explicit Stream(FakeDevice& device) : device_(device) {}
    int Send(std::uint32_t) override {
        device_.calls.push_back("Send");
        if (done_) return 2005;
        done_ = true;
        device_.sent.push_back(bytes_);
        return kStatusOk;
    }
    int Cancel(std::uint32_t) override {
        device_.calls.push_back("Cancel");
        done_ = true;
        return kStatusOk;
    }
    void Release() override {
        device_.calls.push_back("Release");
        released_ = true;
    }
    FakeDevice::Bytes bytes_;
    bool done_ = false;
    bool released_ = false;

private:
    FakeDevice& device_;
};

FakeDevice::FakeDevice(std::string name) : name_(std::move(name)) {}
// Defaulted here because destroying streams_ needs the complete Stream type, which the header only
// declares.
FakeDevice::~FakeDevice() = default;

int FakeDevice::BeginCommand(DeviceCommandStream** stream, std::uint32_t waitMs) {
    calls.push_back("BeginCommand");
    lastWaitMs = waitMs;
    *stream = nullptr;
    if (beginStatus != kStatusOk) return beginStatus;
    // Finished streams are dropped, so a long run keeps only open ones.
    std::erase_if(streams_, [](const std::unique_ptr<Stream>& s) { return s->released_; });
    streams_.push_back(std::make_unique<Stream>(*this));
    *stream = streams_.back().get();
    return kStatusOk;
}

int FakeDevice::Write(DeviceCommandStream* stream, const void* data, std::uint32_t length, std::uint32_t* written,
                      std::uint32_t) {
    calls.push_back("Write " + std::to_string(length));
    auto* s = static_cast<Stream*>(stream);
    // A short write drops the last byte, so 6 becomes 5, and still returns kStatusOk: the caller
    // can tell only from written. A length of 0 stays 0 instead of wrapping.
    std::uint32_t n = shortWrite && length ? length - 1 : length;
    const auto* p = static_cast<const std::uint8_t*>(data);
    s->bytes_.insert(s->bytes_.end(), p, p + n);
    if (written) *written = n;
    if (onWrite) onWrite(Bytes(p, p + length));
    return kStatusOk;
}

std::vector<FakeDevice::Bytes> FakeDevice::TakeSent() {
    std::vector<Bytes> out;
    out.swap(sent);
    return out;
}

std::string Hex(const std::vector<std::uint8_t>& bytes) {
    std::string out;
    char b[4];
    for (std::size_t i = 0; i < bytes.size(); ++i) {
        // The buffer holds exactly a blank, two digits and the terminator.
        std::snprintf(b, sizeof b, i ? " %02X" : "%02X", bytes[i]);
        out += b;
    }
    return out;
}

}  // namespace Sorn_Engine_ns
