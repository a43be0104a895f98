/*
 * Checks the status conversions in both directions against tables of expected values, once for
 * each form. The cases sit on the edges of the valid ranges and just outside them, where a wrong
 * bound would show. The two fallbacks differ: an unknown code gives 2009, an unknown number gives
 * code 8.
 */
#include "platform/StatusCode.h"

#include <gtest/gtest.h>

#include <cstring>

namespace {

TEST(StatusCode, DefaultIsInternalErrorAndComparesByCode) {
    StatusCode none;
    EXPECT_EQ(none, StatusCode::InternalError);
    EXPECT_EQ(none.ToPublic(StatusForm::V1_1), 2014u);

    // An out-of-range value is stored unchanged; only a conversion maps it.
    StatusCode odd(-5);  // kept as given
    EXPECT_EQ(odd.GetCode(), -5);
    EXPECT_EQ(odd, -5);
    EXPECT_NE(odd, StatusCode(5));
    StatusCode copy = odd;
    copy = copy;
    EXPECT_EQ(copy, odd);
}

// One input with the result expected from the 1.1 form and from the 1.0 form.
struct ToPublicCase {
    std::int32_t code;
    std::uint32_t v11;
    std::uint32_t v10;
};

// Code 17 is the only one on which the forms disagree: 2015 in 1.1, but the unknown value 2009 in
// 1.0. Codes 18 and -1 lie just past either end of the table.
TEST(StatusCode, ToPublicBothForms) {
    const ToPublicCase cases[] = {
        {0, 1000, 1000},  {1, 1001, 1001},  {2, 2000, 2000},  {3, 2001, 2001},  {8, 2006, 2006},
        {11, 2009, 2009}, {13, 2011, 2011}, {16, 2014, 2014}, {17, 2015, 2009}, {18, 2009, 2009},
        {-1, 2009, 2009}, {1000, 2009, 2009},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(StatusCode::ToPublic(c.code, StatusForm::V1_1), c.v11) << c.code;
        EXPECT_EQ(StatusCode::ToPublic(c.code, StatusForm::V1_0), c.v10) << c.code;
    }
}

struct FromPublicCase {
    std::uint32_t number;
    std::int32_t v11;
    std::int32_t v10;
};

// 1002 and 1999 fall in the gap between the two number ranges, and 2016 lies just past the last
// row; all must give code 8 in both forms.
TEST(StatusCode, FromPublicBothForms) {
    const FromPublicCase cases[] = {
        {1000, 0, 0},   {1001, 1, 1},   {2000, 2, 2},   {2009, 11, 11}, {2014, 16, 16}, {2015, 17, 8},
        {0, 8, 8},      {999, 8, 8},    {1002, 8, 8},   {1999, 8, 8},   {2016, 8, 8},   {0xFFFFFFFF, 8, 8},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(StatusCode::FromPublic(c.number, StatusForm::V1_1), c.v11) << c.number;
        EXPECT_EQ(StatusCode::FromPublic(c.number, StatusForm::V1_0), c.v10) << c.number;
    }
}

TEST(StatusCode, RoundTripKeepsEveryTableNumber) {
    for (std::uint32_t n : {1000u, 1001u}) {
        EXPECT_EQ(StatusCode::ToPublic(StatusCode::FromPublic(n, StatusForm::V1_1), StatusForm::V1_1), n);
        EXPECT_EQ(StatusCode::ToPublic(StatusCode::FromPublic(n, StatusForm::V1_0), StatusForm::V1_0), n);
    }
    for (std::uint32_t n = 2000; n <= 2015; ++n) {
        EXPECT_EQ(StatusCode::ToPublic(StatusCode::FromPublic(n, StatusForm::V1_1), StatusForm::V1_1), n);
        // In the 1.0 form 2015 is unknown, so it becomes code 8 on the way in and 2006 on the way
        // out.
        const std::uint32_t expected10 = n == 2015 ? 2006 : n;
        EXPECT_EQ(StatusCode::ToPublic(StatusCode::FromPublic(n, StatusForm::V1_0), StatusForm::V1_0), expected10);
    }
}

struct TextCase {
    std::uint32_t number;
    const char* v11;
    const char* v10;
};

// The text follows the round trip, so 2015 in the 1.0 form reads as the text of 2006, and so do
// numbers in no table, such as 0 and 3000.
TEST(StatusCode, PublicTextBothForms) {
    const TextCase cases[] = {
        {1000, "OK", "OK"},
        {1001, "More data available", "More data available"},
        {2001, "Time out", "Time out"},
        {2011, "Sorn System, or Sorn Device Driver, not installed",
         "Sorn System, or Sorn Device Driver, not installed"},
        {2014, "Internal error", "Internal error"},
        {2015, "Sorn System is installed but not running", "Function not supported"},
        {0, "Function not supported", "Function not supported"},
        {3000, "Function not supported", "Function not supported"},
    };
    for (const auto& c : cases) {
        EXPECT_STREQ(StatusCode::PublicText(c.number, StatusForm::V1_1), c.v11) << c.number;
        EXPECT_STREQ(StatusCode::PublicText(c.number, StatusForm::V1_0), c.v10) << c.number;
    }
}

}  // namespace
