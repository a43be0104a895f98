// Reference count shared by the factory and singleton holders.
//
// Most acquires and releases only move the count between non-zero values and
// need no lock. The two transitions that create or destroy a holder (0 -> 1 and
// 1 -> 0) run under the holder's mutex, so a holder is never created twice nor
// destroyed while someone else is taking a reference on it.
#pragma once

#include <atomic>
#include <cstdint>
#include <mutex>

namespace Sorn_Engine_ns::holder_detail {

class HolderCount {
public:
    constexpr HolderCount() = default;

    // Takes a reference without the lock when the count is already above 0.
    bool TryAddFast() noexcept {
        std::uint32_t c = count_.load(std::memory_order_relaxed);
        while (c > 0) {
            if (count_.compare_exchange_weak(c, c + 1, std::memory_order_acquire)) return true;
        }
        return false;
    }
    // Drops a reference without the lock unless it may be the last one.
    bool TryDropFast() noexcept {
        std::uint32_t c = count_.load(std::memory_order_relaxed);
        while (c > 1) {
            if (count_.compare_exchange_weak(c, c - 1, std::memory_order_release)) return true;
        }
        return false;
    }
    // Under the mutex: one more reference.
    void AddLocked() noexcept { count_.fetch_add(1, std::memory_order_acq_rel); }
    // Under the mutex: drops one reference (none when already 0). True when the
    // count is now 0, which is when the holder goes.
    bool DropLocked() noexcept {
        std::uint32_t c = count_.load(std::memory_order_relaxed);
        while (c > 0) {
            if (count_.compare_exchange_weak(c, c - 1, std::memory_order_acq_rel)) return c == 1;
        }
        return true;
    }
    std::uint32_t Load() const noexcept { return count_.load(std::memory_order_acquire); }

    std::mutex& Mutex() noexcept { return mutex_; }

private:
    std::atomic<std::uint32_t> count_{0};
    std::mutex mutex_;
};

}  // namespace Sorn_Engine_ns::holder_detail
