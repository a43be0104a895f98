// A statistics sample and a function timer, each living on the stack of the
// code it measures and handed to the registry by Commit / Stop.
#pragma once

#include "engine/runtime/NameHandle.h"

#include <cstdint>

namespace Sorn_Engine_ns {

class StatisticSample {
public:
    // Weight 1, value 0; holds the registry while it lives.
    StatisticSample(const char* group, const char* item);
    ~StatisticSample();
    StatisticSample(const StatisticSample&) = delete;
    StatisticSample& operator=(const StatisticSample&) = delete;

    void SetWeight(std::uint32_t weight) { weight_ = weight; }
    void SetValue(std::uint64_t value) { value_ = value; }
    std::uint64_t Value() const { return value_; }

    // Records the sample (value cut to 32 bits), then lets go of the names and
    // the registry. Later calls do nothing.
    void Commit();

protected:
    std::uint64_t value_ = 0;

private:
    bool holding_ = true;
    std::uint32_t weight_ = 1;
    NameHandle group_;
    NameHandle item_;
};

// Measures from construction to Stop in milliseconds of the system clock.
class FunctionTimer : public StatisticSample {
public:
    FunctionTimer(const char* group, const char* item);
    void Stop();
};

}  // namespace Sorn_Engine_ns
