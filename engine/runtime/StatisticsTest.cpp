/*
 * Checks the sample classes against a registry with no debug server, then the arithmetic of a
 * series on its own. The first test watches the holder's use count, since nothing recorded can be
 * read back; the second calls Item directly and compares its text.
 */
#include "engine/runtime/Singleton.h"
#include "engine/runtime/StatisticSample.h"
#include "engine/runtime/StatisticsRegistry.h"

#include "platform/Clock.h"

#include <gtest/gtest.h>

namespace Sorn_Engine_ns {
namespace {

TEST(Statistics, SamplesAndTimersRecordNothingWithoutADebugServer) {
    Sorn_Sys::ManualClock clock(1000);
    StatisticsRegistry& registry = Singleton<StatisticsRegistry>::Instance();
    EXPECT_FALSE(registry.Publishing());
    // Read after Instance(), so it already includes the reference that is never dropped.
    std::uint32_t refs = Singleton<StatisticsRegistry>::UseCount();
    {
        StatisticSample sample("Memory", "Used per script in KB");
        EXPECT_EQ(Singleton<StatisticsRegistry>::UseCount(), refs + 1);
        sample.SetWeight(0);
        sample.SetValue(0x1'0000'0005);
        sample.Commit();
        EXPECT_EQ(Singleton<StatisticsRegistry>::UseCount(), refs);
        sample.Commit();  // a second commit does nothing

        FunctionTimer timer("Function", "Assert Script");
        clock.Advance(25);
        timer.Stop();
        EXPECT_EQ(timer.Value(), 25u);
        EXPECT_EQ(Singleton<StatisticsRegistry>::UseCount(), refs);

        // Its destructor must give the reference back, which the check after this block sees.
        StatisticSample dropped("Communication", "Script In KB");  // never committed
    }
    EXPECT_EQ(Singleton<StatisticsRegistry>::UseCount(), refs);
    registry.DetachDebugServer();
    EXPECT_FALSE(registry.Publishing());
}

TEST(Statistics, ItemFiguresGuardZeroWeightsAndCounts) {
    struct Sample {
        std::uint32_t weight;
        std::uint64_t value;
    };
    // In the last case the values per unit are 100/4 = 25, 5/1 = 5 and 90/2 = 45, giving Min 5 and
    // Max 45; the average is 195/7, cut to 27.
    struct Case {
        std::vector<Sample> samples;
        const char* text;
    } cases[] = {
        {{}, "x: (0/0) = Min:0 Avg:0 Max:0\r\n"},
        {{{0, 40}}, "x: (40/0) = Min:40 Avg:0 Max:40\r\n"},  // no division by the zero weight or count
        {{{1, 10}, {1, 30}}, "x: (40/2) = Min:10 Avg:20 Max:30\r\n"},
        {{{4, 100}, {1, 5}, {2, 90}}, "x: (195/7) = Min:5 Avg:27 Max:45\r\n"},
    };
    for (const Case& c : cases) {
        StatisticsRegistry::Item item;
        item.name = NameHandle("x");
        for (const Sample& s : c.samples) item.Add(s.weight, s.value);
        EXPECT_EQ(item.Text(), c.text);
    }
}

}  // namespace
}  // namespace Sorn_Engine_ns
