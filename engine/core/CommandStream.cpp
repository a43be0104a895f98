/*
 * Builds device records in memory and sends them as one message. A record is a little-endian type,
 * a payload length and the payload, appended at current_ in a chain of blocks. Texts and lists
 * that may outgrow one record go through RecordWriter, which needs the full payload size before
 * the first byte. Flush measures the chain, copies it into one pool buffer, sends that and empties
 * the blocks, which stay linked for the next message.
 */
#include "engine/core/internal/CommandStream.h"

#include "engine/core/internal/Source.h"
#include "engine/runtime/Factory.h"

#include <algorithm>
#include <cstring>

namespace Sorn_Engine_ns {

std::uint32_t CommandStreamBlock::Length() const {
    std::uint32_t n = 0;
    for (const CommandStreamBlock* b = this; b; b = b->next) n += b->used;
    return n;
}

void CommandStreamBlock::Reset() {
    for (CommandStreamBlock* b = this; b; b = b->next) b->used = 0;
}

// Fills this block first, then moves down the chain, reusing emptied blocks and creating one only
// at the end. With 3 bytes of room and 5 to write, 3 land here and 2 in the next block. Returns
// the block that took the last byte, so the caller can go on from there without walking the full
// ones.
CommandStreamBlock* CommandStreamBlock::Append(const void* bytes, std::uint32_t n) {
    const auto* p = static_cast<const std::uint8_t*>(bytes);
    CommandStreamBlock* b = this;
    for (;;) {
        std::uint32_t room = kBytes - b->used;
        std::uint32_t k = std::min(room, n);
        if (k) std::memcpy(b->data + b->used, p, k);
        b->used += k;
        p += k;
        n -= k;
        if (n == 0) return b;
        if (!b->next) {
            b->next = Factory<CommandStreamBlock>::Create();
            if (!b->next) throw "Factory Allocation Error";
        }
        b = b->next;
    }
}

bool CommandStreamBlock::CopyOut(void* dest, std::uint32_t n) const {
    if (!dest) return false;
    auto* out = static_cast<std::uint8_t*>(dest);
    std::uint32_t copied = 0;
    for (const CommandStreamBlock* b = this; b; b = b->next) {
        // Checked before the copy, so a chain longer than n never writes past dest. A shorter
        // chain is caught by the last comparison.
        if (copied + b->used > n) return false;
        std::memcpy(out + copied, b->data, b->used);
        copied += b->used;
    }
    return copied == n;
}

CommandStream::CommandStream() = default;
CommandStream::CommandStream(Source* target) : target_(target) {}

CommandStream::~CommandStream() {
    // Created blocks go back last first.
    PVector<CommandStreamBlock*> blocks;
    // first_ is a member and was not made by the factory, so the walk starts behind it.
    for (CommandStreamBlock* b = first_.next; b; b = b->next) blocks.push_back(b);
    for (auto it = blocks.rbegin(); it != blocks.rend(); ++it) Factory<CommandStreamBlock>::Destroy(*it);
    first_.next = nullptr;
}

void CommandStream::Reset(Source* target) {
    target_ = target;
    first_.Reset();
    current_ = &first_;
}

void CommandStream::WriteBytes(const void* bytes, std::uint32_t n) {
    if (n) current_ = current_->Append(bytes, n);
}
void CommandStream::WriteU16(std::uint16_t v) {
    const std::uint8_t b[2] = {static_cast<std::uint8_t>(v), static_cast<std::uint8_t>(v >> 8)};
    WriteBytes(b, 2);
}
void CommandStream::WriteU32(std::uint32_t v) {
    const std::uint8_t b[4] = {static_cast<std::uint8_t>(v), static_cast<std::uint8_t>(v >> 8),
                               static_cast<std::uint8_t>(v >> 16), static_cast<std::uint8_t>(v >> 24)};
    WriteBytes(b, 4);
}

namespace {
// Pooled texts are cut to what a u16 count can tell.
std::uint32_t TextLength(const NameHandle& name) { return std::min<std::uint32_t>(name.Length(), 0xFFFF); }
}  // namespace

void CommandStream::WriteString(const NameHandle& name) {
    std::uint32_t len = TextLength(name);
    WriteU16(static_cast<std::uint16_t>(len));
    WriteBytes(name.Text(), len);
}

void CommandStream::WriteOn() {
    static const std::uint8_t kOn[6] = {0, 0, 2, 0, 1, 0};
    WriteBytes(kOn, 6);
}
void CommandStream::WriteOff() {
    static const std::uint8_t kOff[6] = {0, 0, 2, 0, 0, 0};
    WriteBytes(kOff, 6);
}

void CommandStream::WriteTarget(const NameHandle& device, const NameHandle& capability) {
    // Each text has a two-byte count inside the payload, hence the 4. The device text takes its
    // share first and the capability gets the rest: 40,000 and 40,000 become 40,000 and 25,531,
    // which with the counts is 65,535. This record has no continuation, so it must fit.
    std::uint32_t a = std::min<std::uint32_t>(TextLength(device), kMaxRecord - 4);
    std::uint32_t b = std::min<std::uint32_t>(TextLength(capability), kMaxRecord - 4 - a);
    WriteU16(1);
    WriteU16(static_cast<std::uint16_t>(a + b + 4));
    WriteU16(static_cast<std::uint16_t>(a));
    WriteBytes(device.Text(), a);
    WriteU16(static_cast<std::uint16_t>(b));
    WriteBytes(capability.Text(), b);
}

void CommandStream::WriteTiming(std::uint32_t objectId, std::uint32_t elapsedMs) {
    WriteU16(2);
    WriteU16(8);
    WriteU32(objectId);
    WriteU32(elapsedMs);
}

// Lays a record's payload into records of at most 65,535 payload bytes: after
// every 65,535 payload bytes, when more follow, a continuation header
// {type, min(remaining, 65,535)}.
class CommandStream::RecordWriter {
public:
    // The header goes out before any payload, so total must equal the bytes written afterwards. If
    // it were smaller, left_ would reach 0, Header would grant no room and the loop in Bytes would
    // not advance.
    RecordWriter(CommandStream& s, std::uint16_t type, std::uint64_t total) : s_(s), type_(type), left_(total) {
        Header();
    }
    void Bytes(const void* bytes, std::uint64_t n) {
        const auto* p = static_cast<const std::uint8_t*>(bytes);
        while (n) {
            // A new header is written only when bytes are still waiting, so a payload of exactly
            // 65,535 bytes is not followed by an empty record.
            if (room_ == 0) Header();
            std::uint32_t k = static_cast<std::uint32_t>(std::min<std::uint64_t>(n, room_));
            s_.WriteBytes(p, k);
            p += k;
            n -= k;
            room_ -= k;
            left_ -= k;
        }
    }
    void U16(std::uint16_t v) {
        const std::uint8_t b[2] = {static_cast<std::uint8_t>(v), static_cast<std::uint8_t>(v >> 8)};
        // Goes through Bytes rather than the stream's WriteU16, because a cut may fall between the
        // two bytes.
        Bytes(b, 2);
    }
    void U32(std::uint32_t v) {
        const std::uint8_t b[4] = {static_cast<std::uint8_t>(v), static_cast<std::uint8_t>(v >> 8),
                                   static_cast<std::uint8_t>(v >> 16), static_cast<std::uint8_t>(v >> 24)};
        Bytes(b, 4);
    }
    void String(const NameHandle& name) {
        std::uint32_t len = TextLength(name);
        U16(static_cast<std::uint16_t>(len));
        Bytes(name.Text(), len);
    }

private:
    void Header() {
        room_ = static_cast<std::uint32_t>(std::min<std::uint64_t>(left_, kMaxRecord));
        s_.WriteU16(type_);
        s_.WriteU16(static_cast<std::uint16_t>(room_));
    }
    CommandStream& s_;
    std::uint16_t type_;
    std::uint64_t left_;
    std::uint32_t room_ = 0;
};

namespace {
std::uint64_t ListBytes(const PDeque<NameHandle>& names, std::uint32_t count) {
    std::uint64_t n = 0;
    // Must mirror String, two count bytes plus the cut text, or the declared total would differ
    // from what is written.
    for (std::uint32_t i = 0; i < count; ++i) n += 2 + TextLength(names[i]);
    return n;
}
}  // namespace

void CommandStream::WriteAsset(const PDeque<NameHandle>& values, std::uint32_t objectId, std::uint32_t ageMs) {
    const std::uint32_t count = static_cast<std::uint32_t>(std::min<std::size_t>(values.size(), kMaxStrings));
    // The 10 covers two u32 values and the u16 count, so a single one-letter value gives 13.
    RecordWriter w(*this, 3, 10 + ListBytes(values, count));
    w.U32(objectId);
    w.U32(ageMs);
    w.U16(static_cast<std::uint16_t>(count));
    for (std::uint32_t i = 0; i < count; ++i) w.String(values[i]);
}

void CommandStream::WriteEffect(const PDeque<NameHandle>& parameters, std::uint32_t effectId,
                                const NameHandle& effectName) {
    const std::uint32_t count = static_cast<std::uint32_t>(std::min<std::size_t>(parameters.size(), kMaxStrings));
    // The 12 is two u32 values, the parameter count and the count in front of effectName.
    RecordWriter w(*this, 4, 12 + TextLength(effectName) + ListBytes(parameters, count));
    w.U32(effectId);
    w.U32(0);
    w.U16(static_cast<std::uint16_t>(count));
    w.String(effectName);
    for (std::uint32_t i = 0; i < count; ++i) w.String(parameters[i]);
}

bool CommandStream::Flush() {
    current_ = &first_;
    const std::uint32_t total = first_.Length();
    if (total == 0) return false;
    if (!target_) {
        first_.Reset();
        return false;
    }
    MemServer* pool = GetMemServer();
    void* buffer = pool ? pool->Allocate(total) : nullptr;
    if (!buffer) {
        first_.Reset();
        return false;
    }
    bool copied = first_.CopyOut(buffer, total);
    // Emptied before the send, so a failed send drops the message instead of leaving it for the
    // next Flush.
    first_.Reset();
    bool sent = copied && DeviceSend(target_, buffer, total);
    pool->Release(buffer);
    return sent;
}

}  // namespace Sorn_Engine_ns
