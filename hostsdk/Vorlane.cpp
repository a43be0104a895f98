/*
 * Holds the host side of channels: a table of makers by type, the channel base with its children
 * and its saved data, and the monotonic clock. A child creation record leads through
 * SetChildCreateType to the maker table, and the resulting child is kept in a slot that
 * GetChildInfo and GetChild read. The creation count decides which slots are visible, separately
 * from which slots hold a child. The maker table is shared and guarded by a mutex; the tick source
 * is a single atomic pointer.
 */
#include "hostsdk/Vorlane.h"

#include <atomic>
#include <cstring>
#include <ctime>
#include <mutex>
#include <utility>

// Compares raw bytes, which is right as long as the struct has no padding: 4 + 2 + 2 + 8 = 16.
bool operator==(const GUID& a, const GUID& b) noexcept {
    return std::memcmp(&a, &b, sizeof(GUID)) == 0;
}

const GUID kOrbVectorChannelGuid = {0x9D045960, 0xEAC2, 0x4C40, {0x9B, 0xBF, 0x10, 0xF3, 0x2F, 0x7F, 0xA3, 0x05}};
const GUID kOrbTextChannelGuid = {0x6E6FB247, 0x4627, 0x4FBE, {0x89, 0x73, 0x48, 0x34, 0x4F, 0x23, 0x88, 0x1E}};
const GUID kOrbMatrixChannelGuid = {0x2F605354, 0x314D, 0x4775, {0x86, 0xE4, 0x1F, 0x73, 0x35, 0x50, 0xB2, 0x27}};

namespace {

struct MakerEntry {
    GUID type;
    Orb_ChannelMaker maker;
};

// Function-local statics here and in Makers let other libraries register types during their own
// static initialisation, whatever the order.
std::mutex& MakersMutex() {
    static std::mutex m;
    return m;
}

std::vector<MakerEntry>& Makers() {
    static std::vector<MakerEntry> makers{
        {kOrbVectorChannelGuid, [] { return std::unique_ptr<Orb_Channel>(std::make_unique<Orb_VectorChannel>()); }},
        {kOrbTextChannelGuid, [] { return std::unique_ptr<Orb_Channel>(std::make_unique<Orb_TextChannel>()); }},
        {kOrbMatrixChannelGuid, [] { return std::unique_ptr<Orb_Channel>(std::make_unique<Orb_MatrixChannel>()); }},
    };
    return makers;
}

// The base data every channel saves: its name and time stamp.
constexpr const char* kBaseTag = "ORBC";

}  // namespace

// Registering a type again replaces its maker, so the table holds one entry per type.
void Orb_RegisterChannelType(const GUID& type, Orb_ChannelMaker maker) {
    std::lock_guard lock(MakersMutex());
    for (auto& e : Makers()) {
        if (e.type == type) {
            e.maker = maker;
            return;
        }
    }
    Makers().push_back({type, maker});
}

std::unique_ptr<Orb_Channel> Orb_MakeChannel(const GUID& type) {
    Orb_ChannelMaker maker = nullptr;
    {
        // The lock covers the lookup alone. The maker runs after its release, so a maker that
        // registers a type or makes another channel does not deadlock.
        std::lock_guard lock(MakersMutex());
        for (const auto& e : Makers()) {
            if (e.type == type) maker = e.maker;
        }
    }
    return maker ? maker() : nullptr;
}

DllInterface::~DllInterface() = default;

Orb_Channel::Orb_Channel() = default;
// The kind is what the Orb_As functions trust for their casts, so it must match the class being
// built.
Orb_Channel::Orb_Channel(Orb_ValueKind kind) : kind_(kind) {}

// A copy is a channel of its own: it takes the name and time stamp, not the
// original's children (the host links children to one channel only).
Orb_Channel::Orb_Channel(const Orb_Channel& other)
    : DllInterface(other), kind_(other.kind_), name_(other.name_), timeStamp_(other.timeStamp_) {}

// The kind is left alone because it belongs to the object's class; copying it could make a later
// cast wrong. The target also keeps its own children.
Orb_Channel& Orb_Channel::operator=(const Orb_Channel& other) {
    if (this != &other) {
        name_ = other.name_;
        timeStamp_ = other.timeStamp_;
    }
    return *this;
}

Orb_Channel::~Orb_Channel() = default;

void Orb_Channel::CallChannel() {}
void Orb_Channel::OneTimeInitialize() {}
void Orb_Channel::DoEvent(int, unsigned long) {}
const ChannelType* Orb_Channel::GetChannelType() { return nullptr; }

// The block is the time stamp, low byte first, then the name without a terminator. The name
// "first" gives a size of 8 + 5 = 13. The chain stops at the first failed step.
bool Orb_Channel::SaveChannel(OrbFileSaver& saver) {
    const std::uint32_t nameLength = static_cast<std::uint32_t>(name_.size());
    std::uint8_t stamp[8];
    for (int i = 0; i < 8; ++i) stamp[i] = static_cast<std::uint8_t>(timeStamp_ >> (8 * i));
    return saver.SaveTag(kBaseTag) && saver.SaveBlockSize(8 + nameLength) && saver.SaveDataToFile(stamp, 8) &&
           saver.SaveDataToFile(name_.data(), nameLength);
}

// The base block must be the next one in the file. The stamp and name change only after the checks
// have passed, so a failed load leaves both as they were.
bool Orb_Channel::LoadChannel(OrbFileLoader& loader, Orb_ChannelGroup*) {
    if (!loader.GetInfoIfTag(kBaseTag)) return false;
    const std::uint32_t size = loader.GetTagDataSize();
    // 8 bytes are the stamp alone, which means an empty name; fewer cannot be a base block.
    if (size < 8) return false;
    std::vector<std::uint8_t> data(size);
    if (loader.CopyTagDataToPointer(data.data(), size) != static_cast<long>(size)) return false;
    std::uint64_t stamp = 0;
    for (int i = 0; i < 8; ++i) stamp |= std::uint64_t{data[i]} << (8 * i);
    timeStamp_ = stamp;
    name_.assign(reinterpret_cast<const char*>(data.data()) + 8, size - 8);
    return true;
}

void Orb_Channel::SetChannelInterfaceType(int) {}
Orb_Channel* Orb_Channel::GetChannelFromChannel(Orb_Channel* channel, ChildInfo*) { return channel; }
std::uint64_t Orb_Channel::GetTimeStamp() { return timeStamp_; }
// A change counter, not a time: each call adds one.
void Orb_Channel::SetTimeStamp() { ++timeStamp_; }
void Orb_Channel::DoDependencyInit(Orb_List*) {}
void Orb_Channel::CheckIndexNrRemoval(int) {}
Orb_Channel* Orb_Channel::GetInternalChild(int index) {
    // A negative index would turn into a huge unsigned one, so it is answered here.
    return index < 0 ? nullptr : GetChild(static_cast<unsigned>(index));
}
void Orb_Channel::CheckPublicChannelInstanceRemoval(Orb_Channel*, int) {}
void Orb_Channel::AddMetaData(const char*) {}
void Orb_Channel::SetChannelGroup(Orb_ChannelGroup*) {}

// Puts a child into a slot, reusing one where possible so that its value survives. The order is:
// the child named by the record, then a child of the same type already in the slot, then a new
// one.
void Orb_Channel::SetChildCreateType(const ChildCreation* record, unsigned index) {
    if (!record) return;
    // -1 means append: with a count of 2 the child goes to slot 2.
    if (record->index == -1) index = creationCount_;
    if (index >= kMaxChildren) return;
    // Slots skipped by this growth stay empty and read as null children.
    if (children_.size() <= index) children_.resize(index + 1);

    std::unique_ptr<ChildInfo> info;
    // The record's existing child is only a pointer to compare with ours: it
    // may name a child that is long gone.
    if (record->hasExisting && record->existing) {
        for (auto& slot : children_) {
            // Only pointers held here are followed, never the record's. The type is compared too,
            // since a freed address may by now belong to a child of another type.
            if (slot && slot.get() == record->existing && slot->type == record->type) {
                // A child found at another index moves with its value and leaves its old slot
                // empty.
                info = std::move(slot);
                break;
            }
        }
    }
    // This also finds a child hidden by a lowered count, so counting down and creating again keeps
    // values.
    if (!info && children_[index] && children_[index]->type == record->type) info = std::move(children_[index]);
    if (!info) {
        info = std::make_unique<ChildInfo>();
        info->type = record->type;
        // Null for an unregistered type; the slot is kept so that later children keep their
        // indexes.
        info->channel = Orb_MakeChannel(record->type);
    }
    info->name = record->childName ? record->childName : "";
    // Destroys a different child that was still here, so pointers to it obtained from GetChildInfo
    // become invalid.
    children_[index] = std::move(info);
    if (creationCount_ < index + 1) creationCount_ = index + 1;
}

ChildInfo* Orb_Channel::GetChildInfo(unsigned index) {
    // Both checks are needed: the count can be set higher than the number of slots, and slots can
    // outlast a lowered count.
    if (index >= creationCount_ || index >= children_.size()) return nullptr;
    return children_[index].get();
}

// Changes visibility only. Children past the count are neither destroyed nor created.
void Orb_Channel::SetChildCreationCount(unsigned count) {
    creationCount_ = count < kMaxChildren ? count : kMaxChildren;
}

Orb_Channel* Orb_Channel::GetChild(unsigned index) {
    ChildInfo* info = GetChildInfo(index);
    return info ? info->channel.get() : nullptr;
}

void Orb_Channel::SetChannelName(const char* name) { name_ = name ? name : ""; }

void Orb_Channel::AddChannelGuidDepend(const GUID& type, Orb_List*) { depends_.push_back(type); }

void Orb_TextChannel::SetText(const char* text) {
    // Keeps a null text apart from an empty one, as both are stored as "".
    hasText_ = text != nullptr;
    text_ = text ? text : "";
}

Orb_VectorChannel* Orb_AsVector(Orb_Channel* channel) noexcept {
    return channel && channel->ValueKind() == Orb_ValueKind::Vector ? static_cast<Orb_VectorChannel*>(channel)
                                                                    : nullptr;
}
Orb_TextChannel* Orb_AsText(Orb_Channel* channel) noexcept {
    return channel && channel->ValueKind() == Orb_ValueKind::Text ? static_cast<Orb_TextChannel*>(channel)
                                                                  : nullptr;
}
Orb_MatrixChannel* Orb_AsMatrix(Orb_Channel* channel) noexcept {
    return channel && channel->ValueKind() == Orb_ValueKind::Matrix ? static_cast<Orb_MatrixChannel*>(channel)
                                                                    : nullptr;
}

namespace {

std::uint64_t RealMonotonicNs() {
    timespec ts{};
    clock_gettime(CLOCK_MONOTONIC, &ts);
    // 3 s and 5 ns give 3'000'000'005.
    return static_cast<std::uint64_t>(ts.tv_sec) * 1'000'000'000u + static_cast<std::uint64_t>(ts.tv_nsec);
}

// Null stands for the real clock.
std::atomic<Orb_TickSource> g_tickSource{nullptr};

}  // namespace

std::uint64_t Orb_MonotonicNs() {
    // Loaded once, so a change by another thread cannot come between the test and the call.
    Orb_TickSource source = g_tickSource.load(std::memory_order_acquire);
    return source ? source() : RealMonotonicNs();
}

// Returns the former source, null for the real clock; passing it back restores the state.
Orb_TickSource Orb_SetTickSource(Orb_TickSource source) {
    return g_tickSource.exchange(source, std::memory_order_acq_rel);
}
