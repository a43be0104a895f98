/*
 * Measures elapsed time from one start reading and marks a passed deadline by zeroing its
 * time-out, which later calls see first.
 */
#include "platform/Deadline.h"

#include "platform/Clock.h"

namespace Sorn_Sys {

Deadline::Deadline(std::uint32_t ms) : m_timeout(ms), m_start(ms == kNever ? 0 : TimeInMilliseconds()) {}

std::uint32_t Deadline::Remaining() {
    if (m_timeout == kNever) return kNever;
    if (m_timeout == 0) return 0;
    const std::uint64_t now = TimeInMilliseconds();
    if (now < m_start || now - m_start >= m_timeout) {
        m_timeout = 0;
        return 0;
    }
    // The difference is below m_timeout here, so the cast loses nothing.
    return m_timeout - static_cast<std::uint32_t>(now - m_start);
}

}  // namespace Sorn_Sys
