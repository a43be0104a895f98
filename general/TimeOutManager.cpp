/*
 * Raises a short time-out to the minimum before building the deadline.
 */
#include "general/TimeOutManager.h"

namespace General {

TimeOutManager::TimeOutManager(std::uint32_t ms) : m_deadline(ms < kMinimumMs ? kMinimumMs : ms) {}

}  // namespace General
