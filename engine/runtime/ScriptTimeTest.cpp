/*
 * Checks the packed time value through its text, its kind and value setters, its wrapping
 * arithmetic and its two random draws. The deterministic tests compare exact values or whole
 * words, while the random ones seed rand() first and then assert bounds, step size or clustering
 * over many draws. Each test builds its own times; the only state they share is the rand()
 * sequence.
 */
#include "engine/runtime/ScriptTime.h"

#include <gtest/gtest.h>

#include <cstdlib>

namespace Sorn_Engine_ns {
namespace {

// Builds a time from clock fields. The kind has to be given at construction because FromClock
// replaces only the value: 1, 2, 3, 4 becomes 3723 seconds, then 372304 hundredths, then 3723040
// ms.
ScriptTime Clock(std::uint32_t h, std::uint32_t m, std::uint32_t s, std::uint32_t c,
                 ScriptTime::Kind kind = ScriptTime::kAbsolute) {
    ScriptTime t(0, kind);
    t.FromClock(h, m, s, c);
    return t;
}

TEST(ScriptTime, DefaultIsUndefinedWithValueZero) {
    ScriptTime t;
    EXPECT_FALSE(t.IsDefined());
    EXPECT_EQ(t.Value(), 0u);
    // Kind 3 fills the top two bits, which makes the leading hex digit C, and the value bits are
    // all zero.
    EXPECT_EQ(t.Word(), 0xC000000000000000u);
    EXPECT_EQ(t.ToText(), "**:**:**.**");
}

TEST(ScriptTime, TextForms) {
    struct Case {
        ScriptTime time;
        const char* text;
    } cases[] = {
        {Clock(1, 2, 3, 4), "01:02:03.04"},
        {Clock(1, 2, 3, 4, ScriptTime::kRelative), "+01:02:03.04"},
        {ScriptTime(9), "00:00:00.00"},  // below 10 ms is dropped, not rounded
        {ScriptTime(19), "00:00:00.01"},
        {ScriptTime(100ull * 3600000), "100:00:00.00"},
        {ScriptTime(40000ull * 3600000), "40000:00:00.00"},  // hours in full
        {ScriptTime(59999), "00:00:59.99"},
        {ScriptTime(123456, ScriptTime::kForever), "Forever"},
        {ScriptTime(123456, ScriptTime::kUndefined), "**:**:**.**"},
        {ScriptTime(ScriptTime::kValueMask), "1281023894007:36:27.90"},
    };
    // The forever and undefined rows carry a nonzero value to show that the kind alone decides
    // their text. The largest value needs 13 hour digits, which still fit the text buffer.
    for (const Case& c : cases) EXPECT_EQ(c.time.ToText(), c.text);
}

TEST(ScriptTime, KindsAndValuesAreIndependent) {
    ScriptTime t = Clock(1, 2, 3, 4);
    EXPECT_EQ(t.Value(), 3723040u);
    EXPECT_TRUE(t.IsAbsolute());
    t.SetRelative();
    EXPECT_TRUE(t.IsRelative());
    EXPECT_EQ(t.Value(), 3723040u);
    t.SetForever();
    // Forever counts as defined, since IsDefined rules out only the undefined kind.
    EXPECT_TRUE(t.IsForever() && t.IsDefined());
    t.SetUndefined();
    EXPECT_FALSE(t.IsDefined());
    EXPECT_EQ(t.Value(), 3723040u);

    ScriptTime other(5, ScriptTime::kRelative);
    other.SetValue(t);  // value taken, own kind kept
    EXPECT_EQ(other.Value(), 3723040u);
    EXPECT_TRUE(other.IsRelative());

    // FromClock keeps the kind and stays within 62 bits.
    ScriptTime huge(0, ScriptTime::kRelative);
    // These fields add up to about 1.57e16 ms, far more than 32 bits can hold but below 2^62, so
    // the sum relies on the 64-bit arithmetic in FromClock.
    huge.FromClock(0xFFFFFFFF, 0xFFFFFFFF, 0xFFFFFFFF, 0xFFFFFFFF);
    EXPECT_TRUE(huge.IsRelative());
    EXPECT_LE(huge.Value(), ScriptTime::kValueMask);
}

TEST(ScriptTime, ComparisonIgnoresKinds) {
    EXPECT_EQ(ScriptTime(500, ScriptTime::kAbsolute), ScriptTime(500, ScriptTime::kRelative));
    EXPECT_EQ(ScriptTime(500, ScriptTime::kForever), ScriptTime(500, ScriptTime::kUndefined));
    // Comparing the raw words would give the opposite answer here, because the undefined kind sets
    // higher top bits than forever does.
    EXPECT_TRUE(ScriptTime(499, ScriptTime::kUndefined).IsLess(ScriptTime(500, ScriptTime::kForever)));
    EXPECT_FALSE(ScriptTime(500).IsLess(ScriptTime(500, ScriptTime::kRelative)));
}

// The left operand is relative and the right one undefined, so a result that took its kind from
// the wrong side would show. For 0 - 1 the 64-bit subtraction gives all ones, and masking leaves
// kValueMask.
TEST(ScriptTime, ArithmeticWrapsIn62BitsAndKeepsOwnKind) {
    struct Case {
        std::uint64_t a, b, sum, difference;
    } cases[] = {
        {1000, 250, 1250, 750},
        {0, 1, 1, ScriptTime::kValueMask},
        {ScriptTime::kValueMask, 1, 0, ScriptTime::kValueMask - 1},
        {ScriptTime::kValueMask, ScriptTime::kValueMask, ScriptTime::kValueMask - 1, 0},
    };
    for (const Case& c : cases) {
        ScriptTime a(c.a, ScriptTime::kRelative), b(c.b, ScriptTime::kUndefined);
        ScriptTime sum = a + b, difference = a - b;
        EXPECT_EQ(sum.Value(), c.sum);
        EXPECT_EQ(difference.Value(), c.difference);
        EXPECT_TRUE(sum.IsRelative());
        EXPECT_TRUE(difference.IsRelative());
    }
}

// Two rows differ in being absolute and two have an undefined bound, so both early returns in
// Random are reached. Comparing Word() checks kind and value at once, which operator== would not
// do.
TEST(ScriptTime, RandomKeepsFirstWhenKindsDisagree) {
    ScriptTime plain(1000), relative(5000, ScriptTime::kRelative), undefined;
    struct Case {
        ScriptTime first, second;
    } cases[] = {{plain, relative}, {relative, plain}, {plain, undefined}, {undefined, plain}};
    for (const Case& c : cases) {
        ScriptTime r = ScriptTime::Random(c.first, c.second);
        EXPECT_EQ(r.Word(), c.first.Word());
    }
}

TEST(ScriptTime, RandomStaysInRangeOnMultiplesOf256) {
    // The fixed seed makes a run repeatable with the same C library; the range and step checks
    // below hold for any seed.
    std::srand(4242);
    ScriptTime lo(10000), hi(11000);
    for (int i = 0; i < 2000; ++i) {
        ScriptTime r = ScriptTime::Random(hi, lo);  // order of the bounds does not matter
        ASSERT_GE(r.Value(), 10000u);
        ASSERT_LT(r.Value(), 11000u);
        // R is a multiple of 256 and 256 mod 1000 = 256, so results step by 8.
        ASSERT_EQ((r.Value() - 10000) % 8, 0u);
        ASSERT_TRUE(r.IsAbsolute());
    }
    // Two relative bounds: first's kind comes along.
    ScriptTime r = ScriptTime::Random(ScriptTime(0, ScriptTime::kRelative), ScriptTime(100, ScriptTime::kForever));
    // Relative and forever bounds pass Random's kind check together, as neither is absolute, so
    // this is a real draw and not first handed back.
    EXPECT_TRUE(r.IsRelative());
    EXPECT_LT(r.Value(), 100u);
}

// Equal bounds give Random a span of 0, which must not reach the modulo. For NormalRandom, bounds
// 500 and 501 give a half of 0 by integer division, so it returns the lower value before dividing
// by h. That return also comes before the kinds are compared, so the mixed kinds here have no
// effect.
TEST(ScriptTime, EmptyAndTinyRangesDoNotDivideByZero) {
    ScriptTime same(777, ScriptTime::kRelative);
    EXPECT_EQ(ScriptTime::Random(same, ScriptTime(777, ScriptTime::kForever)).Value(), 777u);
    struct Case {
        std::uint64_t a, b, expected;
    } cases[] = {{500, 500, 500}, {500, 501, 500}, {501, 500, 500}};
    for (const Case& c : cases) {
        ScriptTime r = ScriptTime::NormalRandom(ScriptTime(c.a, ScriptTime::kRelative), ScriptTime(c.b));
        EXPECT_EQ(r.Value(), c.expected);
        EXPECT_TRUE(r.IsRelative());
    }
}

// With bounds 0 and 10000 the half is 5000, and a result lands in the counted band when the cubed
// distance is below about 1000. That takes a draw below roughly 2924 of 5000, so around 58 percent
// of results are expected there, comfortably above the half that is required.
TEST(ScriptTime, NormalRandomClustersAroundTheMiddle) {
    std::srand(99);
    int nearMiddle = 0;
    constexpr int kDraws = 4000;
    for (int i = 0; i < kDraws; ++i) {
        ScriptTime r = ScriptTime::NormalRandom(ScriptTime(0), ScriptTime(10000));
        // The upper bound is never reached because the distance from the middle stays strictly
        // below half.
        ASSERT_LT(r.Value(), 10000u);
        if (r.Value() >= 4000 && r.Value() < 6000) ++nearMiddle;
    }
    // A uniform draw would put a fifth there; this one puts most there.
    EXPECT_GT(nearMiddle, kDraws / 2);

    // Spans beyond 2^32 are reduced and scaled back, staying within the bounds.
    std::uint64_t lo = 1ull << 40, hi = lo + (1ull << 36);
    // The half is 2^35, which five halvings bring to 2^30. The bent distance is then multiplied by
    // 32 again and stays below 2^35, so neither bound is crossed. Passing hi first also covers the
    // swapped order.
    for (int i = 0; i < 500; ++i) {
        ScriptTime r = ScriptTime::NormalRandom(ScriptTime(hi), ScriptTime(lo));
        ASSERT_GE(r.Value(), lo);
        ASSERT_LT(r.Value(), hi);
    }
}

}  // namespace
}  // namespace Sorn_Engine_ns
