#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <string>
#include <vector>

#include "kernels/resampling_kernels.hpp"

using namespace ruvo::kernels;

namespace {

struct TargetCase {
    std::int64_t lo, hi;
    double ratio;
    std::int64_t target;
};

class ResampleTarget : public ::testing::TestWithParam<TargetCase> {};

TEST_P(ResampleTarget, TruncatesTheRoundedSum) {
    const TargetCase& c = GetParam();
    EXPECT_EQ(static_cast<std::int64_t>(std::trunc(resample_target(c.lo, c.hi, c.ratio))), c.target);
}

INSTANTIATE_TEST_SUITE_P(WorkedTargets, ResampleTarget,
                         ::testing::Values(TargetCase{3, 7, 1.0, 7}, TargetCase{3, 7, 0.0, 3},
                                           TargetCase{3, 7, 0.5, 5}, TargetCase{3, 7, 0.3, 4},
                                           TargetCase{2, 12, 0.7, 8}, TargetCase{4, 10, 0.25, 5},
                                           TargetCase{5, 5, 0.9, 5}, TargetCase{3, 5, 2.0, 7},
                                           TargetCase{3, 5, -1.0, 1}, TargetCase{1, 5, -1.0, -3},
                                           TargetCase{1, 3, -0.25, 0}));

TEST(ResampleTarget, ProductsAreRoundedBeforeTheSum) {
    // A fused multiply-add would give exactly 9 here.
    EXPECT_EQ(resample_target(2, 12, 0.7), 8.999999999999998);
    EXPECT_EQ(resample_target(3, 7, 0.3), 4.199999999999999);
}

TEST(MaskPositions, CountsAnyNonZeroByteAndKeepsOrder) {
    std::vector<std::uint8_t> mask = {0, 1, 0, 2, 1, 0, 255};
    MaskView view{mask.data(), mask.size(), 1};
    ASSERT_EQ(count_true(view), 4u);
    std::vector<std::int64_t> out(4);
    ASSERT_TRUE(true_positions(view, out.data(), out.size()));
    EXPECT_EQ(out, (std::vector<std::int64_t>{1, 3, 4, 6}));
}

TEST(MaskPositions, FollowsTheStrideAndHandlesEmpty) {
    std::vector<std::uint8_t> storage = {1, 9, 0, 9, 1, 9};  // every other byte belongs to the mask
    MaskView view{storage.data(), 3, 2};
    ASSERT_EQ(count_true(view), 2u);
    std::vector<std::int64_t> out(2);
    ASSERT_TRUE(true_positions(view, out.data(), out.size()));
    EXPECT_EQ(out, (std::vector<std::int64_t>{0, 2}));
    EXPECT_EQ(count_true(MaskView{nullptr, 0, 1}), 0u);
}

TEST(MaskPositions, NeverWritesPastTheCapacity) {
    // A mask with more (or fewer) true elements than the room given: reported, and
    // nothing is written beyond the room.
    std::vector<std::uint8_t> mask = {1, 1, 0, 1, 1, 1};
    MaskView view{mask.data(), mask.size(), 1};
    for (std::size_t room : {0u, 1u, 2u, 4u, 6u}) {
        std::vector<std::int64_t> out(room + 1, -7);
        EXPECT_FALSE(true_positions(view, out.data(), room)) << room;
        EXPECT_EQ(out[room], -7) << room;
    }
    std::vector<std::uint8_t> none(4, 0);
    EXPECT_TRUE(true_positions(MaskView{none.data(), none.size(), 1}, nullptr, 0));
    EXPECT_FALSE(true_positions(MaskView{none.data(), none.size(), 1}, nullptr, 1));
}

// 4 rows x 3 doubles, row-major.
std::vector<double> table() { return {0, 1, 2, 10, 11, 12, 20, 21, 22, 30, 31, 32}; }

TEST(GatherRows, PartsInOrderWithRepeats) {
    std::vector<double> src = table();
    std::vector<std::int64_t> a = {3, 3}, b = {}, c = {0}, d = {2, 1};
    Positions parts[] = {{a.data(), a.size()}, {b.data(), 0}, {c.data(), c.size()}, {d.data(), d.size()}};
    RowSource rows{reinterpret_cast<const char*>(src.data()), 4, 3 * sizeof(double), 1, 3 * sizeof(double),
                   3 * sizeof(double)};
    std::vector<double> out(5 * 3, -1);
    ASSERT_TRUE(gather_rows(rows, parts, 4, reinterpret_cast<char*>(out.data())));
    EXPECT_EQ(out, (std::vector<double>{30, 31, 32, 30, 31, 32, 0, 1, 2, 20, 21, 22, 10, 11, 12}));
}

TEST(GatherRows, ColumnMajorSourceGivesContiguousRows) {
    // The same table stored column by column.
    std::vector<double> src = {0, 10, 20, 30, 1, 11, 21, 31, 2, 12, 22, 32};
    std::vector<std::int64_t> a = {1, 3};
    Positions parts[] = {{a.data(), a.size()}};
    RowSource rows{reinterpret_cast<const char*>(src.data()), 4, sizeof(double), 3, sizeof(double),
                   4 * sizeof(double)};
    std::vector<double> out(6);
    ASSERT_TRUE(gather_rows(rows, parts, 1, reinterpret_cast<char*>(out.data())));
    EXPECT_EQ(out, (std::vector<double>{10, 11, 12, 30, 31, 32}));
}

TEST(GatherRows, OneByteAndOddSizedRows) {
    std::vector<std::uint8_t> labels = {7, 8, 9};
    std::vector<std::int64_t> a = {2, 0, 2};
    Positions parts[] = {{a.data(), a.size()}};
    std::vector<std::uint8_t> out(3);
    ASSERT_TRUE(gather_rows({reinterpret_cast<const char*>(labels.data()), 3, 1, 1, 1, 1}, parts, 1,
                            reinterpret_cast<char*>(out.data())));
    EXPECT_EQ(out, (std::vector<std::uint8_t>{9, 7, 9}));

    const char text[] = "abcdefghi";  // three rows of three bytes
    std::vector<char> rows(6);
    std::vector<std::int64_t> b = {2, 1};
    Positions p2[] = {{b.data(), b.size()}};
    ASSERT_TRUE(gather_rows({text, 3, 3, 1, 3, 3}, p2, 1, rows.data()));
    EXPECT_EQ(std::string(rows.begin(), rows.end()), "ghidef");
}

TEST(GatherRows, NegativeRowStrideReadsAReversedView) {
    std::vector<double> src = {1, 2, 3};
    std::vector<std::int64_t> a = {0, 2};
    Positions parts[] = {{a.data(), a.size()}};
    // row 0 of the reversed view is the last element
    RowSource rows{reinterpret_cast<const char*>(src.data() + 2), 3, -static_cast<std::ptrdiff_t>(sizeof(double)),
                   1, sizeof(double), sizeof(double)};
    std::vector<double> out(2);
    ASSERT_TRUE(gather_rows(rows, parts, 1, reinterpret_cast<char*>(out.data())));
    EXPECT_EQ(out, (std::vector<double>{3, 1}));
}

TEST(GatherRows, RefusesPositionsOutsideTheRows) {
    std::vector<double> src = table();
    RowSource rows{reinterpret_cast<const char*>(src.data()), 4, 3 * sizeof(double), 1, 3 * sizeof(double),
                   3 * sizeof(double)};
    std::vector<double> out(3);
    for (std::int64_t bad : {std::int64_t{4}, std::int64_t{-1}}) {
        std::vector<std::int64_t> a = {bad};
        Positions parts[] = {{a.data(), 1}};
        EXPECT_FALSE(gather_rows(rows, parts, 1, reinterpret_cast<char*>(out.data()))) << bad;
    }
}

}  // namespace
