/*
 * Computes local time afresh on each update from the anchor and the speed, so the truncation of
 * one update never adds to the next. An update first brings the chain of parents up to date, from
 * the root down, then rescales. Setting the time or the speed moves the anchor; the conversions
 * only read it.
 */
#include "engine/runtime/EngineClock.h"

#include "platform/Clock.h"

namespace Sorn_Engine_ns {

namespace {

using Wide = __int128;

std::uint64_t Clamp(Wide v) {
    if (v < 0) return 0;
    if (v > Wide(EngineClock::kInfinite)) return EngineClock::kInfinite;
    return static_cast<std::uint64_t>(v);
}

// from + (t - origin) * mul / div, in 128 bits, truncating toward zero.
std::uint64_t Scale(std::uint64_t from, std::uint64_t t, std::uint64_t origin, Wide mul, Wide div) {
    Wide delta = Wide(t) - Wide(origin);
    // Speed 1/1, the common case on every tick, needs no division.
    if (mul == div) return Clamp(Wide(from) + delta);
    // Multiplying before dividing keeps the precision: 1000 ms at 2/3 is 2000 / 3 = 666.
    return Clamp(Wide(from) + delta * mul / div);
}

}  // namespace

void EngineClock::Init() {
    num_ = 1;
    den_ = 1;
    parent_ = nullptr;
    std::uint64_t now = Sorn_Sys::TimeInMilliseconds();
    Anchor(now, now);
}

std::uint64_t EngineClock::ParentNow() {
    if (!parent_) return Sorn_Sys::TimeInMilliseconds();
    parent_->Update();
    return parent_->local_;
}

void EngineClock::Anchor(std::uint64_t local, std::uint64_t base) {
    local_ = anchorLocal_ = local;
    base_ = anchorBase_ = base;
}

void EngineClock::Update() {
    std::uint64_t p = ParentNow();
    local_ = Scale(anchorLocal_, p, anchorBase_, num_, den_);
    base_ = p;
}

void EngineClock::SetTime(std::uint64_t t) { Anchor(t > kInfinite ? kInfinite : t, ParentNow()); }

void EngineClock::SetParent(EngineClock* parent) {
    // The link must be set first, because SetTime takes its base from ParentNow, which reads
    // parent_.
    parent_ = parent;
    if (parent) {
        parent->Update();
        SetTime(parent->local_);
    }
}

bool EngineClock::SetSpeed(std::int16_t num, std::uint16_t den) {
    if (den == 0) return false;
    // The time since the anchor so far ran at the old speed.
    Anchor(local_, base_);
    // The new speed also covers parent time that passed since the last update, as the anchor was
    // put there and not at the present.
    num_ = num;
    den_ = den;
    return true;
}

std::uint64_t EngineClock::ToLocal(std::uint64_t parentTime) const {
    if (parentTime >= kInfinite || den_ == 0) return kInfinite;
    return Scale(anchorLocal_, parentTime, anchorBase_, num_, den_);
}

std::uint64_t EngineClock::ToParent(std::uint64_t localTime) const {
    if (localTime >= kInfinite || num_ == 0) return kInfinite;
    // The inverse swaps the anchors and the ratio. It truncates too: at 2/1, 3 ms past the local
    // anchor gives 1 ms past the parent's, which converts back to 2.
    return Scale(anchorBase_, localTime, anchorLocal_, den_, num_);
}

}  // namespace Sorn_Engine_ns
