/*
 * Hands one measured value to the statistics registry, keeping a counted reference on the
 * registry's holder from construction until Commit or destruction, whichever comes first.
 */
#include "engine/runtime/StatisticSample.h"

#include "engine/runtime/Singleton.h"
#include "engine/runtime/StatisticsRegistry.h"
#include "platform/Clock.h"

namespace Sorn_Engine_ns {

StatisticSample::StatisticSample(const char* group, const char* item) : group_(group), item_(item) {
    Singleton<StatisticsRegistry>::Acquire();
}

StatisticSample::~StatisticSample() {
    if (holding_) Singleton<StatisticsRegistry>::Release();
}

void StatisticSample::Commit() {
    if (!holding_) return;
    // The constructor's reference makes only the holder, so without an earlier Instance() call the
    // sample is dropped here.
    if (StatisticsRegistry* registry = Singleton<StatisticsRegistry>::Peek())
        registry->Record(group_, item_, weight_, static_cast<std::uint32_t>(value_));
    group_.Assign(nullptr);
    item_.Assign(nullptr);
    holding_ = false;
    Singleton<StatisticsRegistry>::Release();
}

FunctionTimer::FunctionTimer(const char* group, const char* item) : StatisticSample(group, item) {
    value_ = Sorn_Sys::TimeInMilliseconds();
}

void FunctionTimer::Stop() {
    // Until now value_ held the start time.
    value_ = Sorn_Sys::TimeInMilliseconds() - value_;
    Commit();
}

}  // namespace Sorn_Engine_ns
