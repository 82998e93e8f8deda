/*
 * Checks count_distinct over typed elements read at any byte stride, with an early stop at a
 * limit. Integers compare by value at every width, booleans by zero versus non-zero, and floats as
 * numbers. Also checks ratio_limit, the smallest count whose share of the rows is not below a
 * threshold.
 */
#include "kernels/distinct.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <limits>
#include <vector>

using ruvo::kernels::count_distinct;
using ruvo::kernels::ElementKind;
using ruvo::kernels::ratio_limit;

namespace {
// A limit that no count here can reach.
constexpr std::size_t kNoLimit = std::numeric_limits<std::size_t>::max();
}

TEST(Distinct, CountsIntegersOfEveryWidth) {
    std::vector<std::int8_t> i8 = {-1, 2, -1, 3, 2};
    // The stride is in bytes, here equal to the element size. {-1, 2, -1, 3, 2} holds 3 values.
    EXPECT_EQ(count_distinct(i8.data(), i8.size(), 1, ElementKind::Int8, kNoLimit), 3u);
    std::vector<std::uint16_t> u16 = {65535, 0, 65535};
    EXPECT_EQ(count_distinct(u16.data(), u16.size(), 2, ElementKind::UInt16, kNoLimit), 2u);
    std::vector<std::int64_t> i64 = {-1, 1, -1, 0};
    EXPECT_EQ(count_distinct(i64.data(), i64.size(), 8, ElementKind::Int64, kNoLimit), 3u);
    std::vector<std::uint64_t> u64 = {std::numeric_limits<std::uint64_t>::max(), 0, 1};
    EXPECT_EQ(count_distinct(u64.data(), u64.size(), 8, ElementKind::UInt64, kNoLimit), 3u);
}

TEST(Distinct, BoolsAreTwoValuesWhateverTheirBytes) {
    const unsigned char bytes[] = {0, 1, 2, 255, 0};
    // 1, 2 and 255 all count as one true value, so the five bytes hold 2 values, while the first
    // byte alone holds 1.
    EXPECT_EQ(count_distinct(bytes, 5, 1, ElementKind::Bool, kNoLimit), 2u);
    EXPECT_EQ(count_distinct(bytes, 1, 1, ElementKind::Bool, kNoLimit), 1u);
}

TEST(Distinct, FloatsCompareAsNumbers) {
    const double nan = std::nan("");
    const double other_nan = -std::nan("7");
    std::vector<double> f64 = {0.0, -0.0, nan, other_nan, 1.5, 1.5, INFINITY, -INFINITY};
    // 0.0 and -0.0 are one value and both NaNs are one value, which leaves 0, NaN, 1.5, +inf and
    // -inf: 5 in all.
    EXPECT_EQ(count_distinct(f64.data(), f64.size(), 8, ElementKind::Float64, kNoLimit), 5u);
    std::vector<float> f32 = {0.0f, -0.0f, std::nanf(""), 0.1f, 0.1f};
    EXPECT_EQ(count_distinct(f32.data(), f32.size(), 4, ElementKind::Float32, kNoLimit), 3u);
}

TEST(Distinct, ReadsAStridedColumn) {
    // Column 1 of a 4 x 3 row-major table.
    std::vector<std::int32_t> table = {0, 7, 0, 1, 7, 1, 2, 8, 2, 3, 7, 3};
    // A stride of 12 bytes steps over three int32s, reading 7, 7, 8, 7, which is 2 distinct
    // values.
    EXPECT_EQ(count_distinct(table.data() + 1, 4, 12, ElementKind::Int32, kNoLimit), 2u);
    // Read bottom-up with a negative stride.
    EXPECT_EQ(count_distinct(table.data() + 9, 4, -12, ElementKind::Int32, kNoLimit), 4u);
}

TEST(Distinct, StopsAtTheLimit) {
    std::vector<double> ramp(1000);
    for (std::size_t i = 0; i < ramp.size(); ++i) ramp[i] = static_cast<double>(i);
    // Counting stops once the limit is reached, so 1000 distinct values report 10. A limit of 0
    // and an empty input both report 0.
    EXPECT_EQ(count_distinct(ramp.data(), ramp.size(), 8, ElementKind::Float64, 10), 10u);
    EXPECT_EQ(count_distinct(ramp.data(), ramp.size(), 8, ElementKind::Float64, 0), 0u);
    EXPECT_EQ(count_distinct(ramp.data(), 0, 8, ElementKind::Float64, 5), 0u);
}

TEST(Distinct, RatioLimitIsTheFirstCountNotBelowTheThreshold) {
    struct Case {
        std::size_t rows;
        std::size_t limit;
    };
    // 1 / 1000 == 0.001 is not below, 1 / 1001 is; 2 / 1001 is not.
    for (Case c : {Case{1, 1}, Case{999, 1}, Case{1000, 1}, Case{1001, 2}, Case{2000, 2}, Case{2001, 3},
                   Case{100000, 100}, Case{5000000, 5000}}) {
        // For 2001 rows, 2 / 2001 is below 0.001 but 3 / 2001 is not, so the limit is 3.
        const std::size_t k = ratio_limit(c.rows, 0.001);
        EXPECT_EQ(k, c.limit) << c.rows;
        EXPECT_FALSE(static_cast<double>(k) / static_cast<double>(c.rows) < 0.001);
        if (k > 0) {
            // The limit must be the first such count, so one fewer must still fall below the
            // threshold.
            EXPECT_TRUE(static_cast<double>(k - 1) / static_cast<double>(c.rows) < 0.001);
        }
    }
}
