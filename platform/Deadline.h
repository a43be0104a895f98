// A deadline made from a time-out in milliseconds on the system's clock
// (TimeInMilliseconds), reporting the time left. Once seen to have passed it
// stays passed, also if the clock were to report an earlier time.
#pragma once

#include "platform/Export.h"

#include <cstdint>

namespace Sorn_Sys {

class SORN_PLATFORM_API Deadline {
public:
    static constexpr std::uint32_t kNever = 0xFFFFFFFF;

    // Reads the clock unless `ms` is kNever.
    explicit Deadline(std::uint32_t ms);

    // kNever for a deadline that never comes; 0 once it has passed;
    // otherwise the milliseconds left (at least 1).
    std::uint32_t Remaining();
    bool Passed() { return Remaining() == 0; }

private:
    std::uint32_t m_timeout;  // 0 once passed
    std::uint64_t m_start;    // clock reading at construction; 0 for kNever
};

}  // namespace Sorn_Sys
