// The device command stream: a chain of 1024-byte blocks in which one device
// command message is built, then flattened and sent to a source's device.
//
// Message: records {u16 type, u16 length, payload}; strings are u16 count +
// bytes. A type 3 or 4 record whose payload passes 65,535 bytes goes on in
// continuation records of the same type: the payload is cut every 65,535
// bytes wherever the cut falls (inside a string's bytes or its count), so
// every byte lies inside the record that declares it and a reader that joins
// the payloads of a record and its continuations gets the whole payload back.
#pragma once

#include "engine/core/internal/Pooled.h"
#include "engine/runtime/NameHandle.h"

#include <cstdint>

namespace Sorn_Engine_ns {

class Source;

struct CommandStreamBlock {
    static constexpr std::uint32_t kBytes = 1024;
    CommandStreamBlock* next = nullptr;
    std::uint32_t used = 0;
    std::uint8_t data[kBytes] = {};

    std::uint32_t Length() const;
    void Reset();
    CommandStreamBlock* Append(const void* bytes, std::uint32_t n);
    bool CopyOut(void* dest, std::uint32_t n) const;
};

class CommandStream {
public:
    static constexpr std::uint32_t kMaxRecord = 65535;
    // A list of more strings than a u16 count can tell is cut to this many.
    static constexpr std::uint32_t kMaxStrings = 65535;

    CommandStream();
    explicit CommandStream(Source* target);
    virtual ~CommandStream();
    CommandStream(const CommandStream&) = delete;
    CommandStream& operator=(const CommandStream&) = delete;

    void Reset(Source* target);
    void WriteBytes(const void* bytes, std::uint32_t n);
    void WriteU16(std::uint16_t v);
    void WriteU32(std::uint32_t v);
    void WriteString(const NameHandle& name);

    void WriteOn();
    void WriteOff();
    // Names too long for one record are cut so that it declares at most 65,535.
    void WriteTarget(const NameHandle& device, const NameHandle& capability);
    void WriteTiming(std::uint32_t objectId, std::uint32_t elapsedMs);
    void WriteAsset(const PDeque<NameHandle>& values, std::uint32_t objectId, std::uint32_t ageMs);
    void WriteEffect(const PDeque<NameHandle>& parameters, std::uint32_t effectId, const NameHandle& effectName);

    std::uint32_t Length() const { return first_.Length(); }
    bool CopyOut(void* dest, std::uint32_t n) const { return first_.CopyOut(dest, n); }
    // Sends what was written to the target's device and empties the chain;
    // false when nothing was sent (nothing written, no target, no memory, the
    // device refused).
    bool Flush();

private:
    // Writes a type 3 or 4 record of `total` payload bytes, cutting it.
    class RecordWriter;

    Source* target_ = nullptr;
    CommandStreamBlock first_;
    CommandStreamBlock* current_ = &first_;
};

}  // namespace Sorn_Engine_ns
