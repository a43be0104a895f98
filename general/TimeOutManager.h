// One caller-given time-out spent once over every step of an operation: each
// wait of the operation is given GetTimeLeft().
#pragma once

#include "general/Export.h"
#include "platform/Deadline.h"

#include <cstdint>

namespace General {

class SORN_GENERAL_API TimeOutManager {
public:
    static constexpr std::uint32_t kNever = Sorn_Sys::Deadline::kNever;
    static constexpr std::uint32_t kMinimumMs = 64;

    // Time-outs below 64 ms (0 included) are raised to 64; 0xFFFFFFFF never expires.
    explicit TimeOutManager(std::uint32_t ms);

    // 0xFFFFFFFF for a time-out that never expires, 0 once expired (for
    // good), otherwise the milliseconds left (at least 1).
    std::uint32_t GetTimeLeft() { return m_deadline.Remaining(); }

private:
    Sorn_Sys::Deadline m_deadline;  // copies share the deadline
};

}  // namespace General
