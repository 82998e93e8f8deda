/*
 * Tests the segmentation kernels: finding distinct levels and per-level masks, selecting and
 * gathering rows, linear quantiles and right-closed digitizing. Expected numbers match numpy's
 * results, including its integer wraparound and NaN handling. The helpers in the anonymous
 * namespace wrap the pointer-and-length kernel calls so each test can pass and compare plain
 * vectors. The last test chains quantiles into digitize, using the deciles of a sample as its bin
 * edges.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <vector>

#include "kernels/segmentation_kernels.hpp"

namespace k = ruvo::kernels;

namespace {

const double kNaN = std::numeric_limits<double>::quiet_NaN();
const double kInf = std::numeric_limits<double>::infinity();
// Ten levels with no 1.0, so the largest value never becomes an edge; the digitize test relies on
// this.
const std::vector<double> kDeciles = {0, 0.1, 0.2, 0.3, 0.4, 0.5, 0.6, 0.7, 0.8, 0.9};

template <typename T>
std::vector<double> quantiles(const std::vector<T>& values, const std::vector<double>& levels) {
    // One output slot per level, filled in level order, not in sorted order.
    std::vector<double> out(levels.size());
    k::linear_quantiles(k::contiguous(values.data(), values.size()), levels.data(), levels.size(), out.data());
    return out;
}

template <typename T>
std::vector<double> digitize(const std::vector<T>& x, const std::vector<double>& bins) {
    // Prefilled with -1 so that any slot digitize failed to write would show up.
    std::vector<double> out(x.size(), -1);
    // digitize_right takes the bins' direction as an argument, so it must be computed from the
    // same bins first.
    int mono = k::bins_monotonicity(bins.data(), bins.size());
    k::digitize_right(k::contiguous(x.data(), x.size()), bins.data(), bins.size(), mono, out.data(), 1);
    return out;
}

// Exact equality, NaN matching NaN.
void expect_same(const std::vector<double>& got, const std::vector<double>& want) {
    ASSERT_EQ(got.size(), want.size());
    for (std::size_t i = 0; i < got.size(); ++i) {
        // NaN never equals NaN, so a NaN expectation is checked with isnan rather than EXPECT_EQ.
        if (std::isnan(want[i]))
            EXPECT_TRUE(std::isnan(got[i])) << "at " << i;
        else
            EXPECT_EQ(got[i], want[i]) << "at " << i;
    }
}

}  // namespace

// ---------------------------------------------------------------- levels

TEST(DistinctLevels, AscendingFirstRowsAndCodes) {
    std::vector<std::int32_t> v = {5, -2, 5, 9, -2, 0};
    std::vector<std::int64_t> rows, codes;
    k::distinct_levels(k::contiguous(v.data(), v.size()), rows, codes);
    // Rows hold each level's first index in ascending level order: -2 first appears at 1, 0 at 5,
    // 5 at 0, 9 at 3.
    EXPECT_EQ(rows, (std::vector<std::int64_t>{1, 5, 0, 3}));  // -2, 0, 5, 9
    EXPECT_EQ(codes, (std::vector<std::int64_t>{2, 0, 2, 3, 0, 1}));
}

TEST(DistinctLevels, NanIsOneLastLevelThatMatchesNoRow) {
    // np.unique([2, nan, -0.0, 0.0, 2, -3, nan]) == [-3, -0.0, 2, nan]
    std::vector<double> v = {2.0, kNaN, -0.0, 0.0, 2.0, -3.0, kNaN};
    std::vector<std::int64_t> rows, codes;
    k::distinct_levels(k::contiguous(v.data(), v.size()), rows, codes);
    // -0.0 and 0.0 compare equal and share one level, whose first row is 2. NaN still gets a last
    // level with first row 1, but its elements get code -1.
    EXPECT_EQ(rows, (std::vector<std::int64_t>{5, 2, 0, 1}));
    EXPECT_EQ(codes, (std::vector<std::int64_t>{2, -1, 1, 1, 2, 0, -1}));
}

TEST(DistinctLevels, StridedColumnOfAMatrixAndManyLevels) {
    // column 1 of a 3-column row-major matrix, with more levels than the table's first size
    const std::size_t n = 1000;
    std::vector<std::int64_t> m(3 * n);
    // 7919 and 500 share no factor, so the 1000 rows hit every value 0..499 twice; each value is
    // therefore its own level index.
    for (std::size_t r = 0; r < n; ++r) m[3 * r + 1] = static_cast<std::int64_t>((r * 7919) % 500);
    // The view starts at column 1 and steps one whole row (three int64s) per element.
    k::Strided<std::int64_t> col{reinterpret_cast<const char*>(m.data() + 1), 3 * sizeof(std::int64_t), n};
    std::vector<std::int64_t> rows, codes;
    k::distinct_levels(col, rows, codes);
    ASSERT_EQ(rows.size(), 500u);
    for (std::size_t r = 0; r < n; ++r) EXPECT_EQ(codes[r], m[3 * r + 1]);
    // The first row recorded for level i must hold value i.
    for (std::size_t i = 0; i < rows.size(); ++i) EXPECT_EQ(m[3 * rows[i] + 1], static_cast<std::int64_t>(i));
}

TEST(LevelMasks, EveryByteWrittenAndUnmatchedRowsFalse) {
    std::vector<std::int64_t> codes = {1, -1, 0, 1};
    // Prefilled with 7 to prove that every byte gets overwritten, not just the set ones.
    std::vector<std::uint8_t> a(4, 7), b(4, 7), c(4, 7);
    std::uint8_t* masks[] = {a.data(), b.data(), c.data()};
    // Code -1 sets no mask, and level 2 never occurs, so the third mask stays all zero.
    k::fill_level_masks(codes.data(), codes.size(), masks, 3);
    EXPECT_EQ(a, (std::vector<std::uint8_t>{0, 0, 1, 0}));
    EXPECT_EQ(b, (std::vector<std::uint8_t>{1, 0, 0, 1}));
    EXPECT_EQ(c, (std::vector<std::uint8_t>{0, 0, 0, 0}));
}

// ---------------------------------------------------------------- row selection

TEST(RowSelection, TruePositionsAndGatherOfAStridedMatrix) {
    std::vector<std::uint8_t> mask = {0, 1, 1, 0, 1};
    std::vector<std::int64_t> pos;
    k::true_positions(k::contiguous(mask.data(), mask.size()), pos);
    EXPECT_EQ(pos, (std::vector<std::int64_t>{1, 2, 4}));

    // Fortran-ordered 5 x 2 doubles: element (r, c) at r + 5c.
    std::vector<double> f = {0, 1, 2, 3, 4, 10, 11, 12, 13, 14};
    // The byte strides let the gather read the column-major layout. Each output row is written as
    // its columns in order, so row 4 gives 4, 14.
    k::StridedMatrix src{reinterpret_cast<const char*>(f.data()), 5, 2, sizeof(double), 5 * sizeof(double),
                         sizeof(double)};
    std::vector<std::int64_t> rows = {4, 1, 4};
    std::vector<double> out(6);
    // A repeated row index is copied again each time it appears.
    ASSERT_TRUE(k::gather_rows(src, rows.data(), rows.size(), reinterpret_cast<char*>(out.data())));
    EXPECT_EQ(out, (std::vector<double>{4, 14, 1, 11, 4, 14}));
}

TEST(RowSelection, OutOfRangeRowCopiesNothing) {
    std::vector<std::int16_t> v = {1, 2, 3};
    k::StridedMatrix src{reinterpret_cast<const char*>(v.data()), 3, 1, 2, 0, 2};
    std::vector<std::int16_t> out = {-1, -1};
    // Both past-the-end and negative indices fail. The valid row 0 is not written either, so the
    // rows are checked before any copying.
    for (std::int64_t bad : {std::int64_t{3}, std::int64_t{-1}}) {
        std::vector<std::int64_t> rows = {0, bad};
        EXPECT_FALSE(k::gather_rows(src, rows.data(), rows.size(), reinterpret_cast<char*>(out.data())));
        EXPECT_EQ(out, (std::vector<std::int16_t>{-1, -1}));
    }
}

// ---------------------------------------------------------------- quantiles (values from numpy 1.24)

TEST(LinearQuantiles, DecilesOfUnsortedDoubles) {
    std::vector<double> v = {3.5, -1.25, 7.0, 2.0, 2.0, 10.5, 0.1, 4.4};
    // Sorted -1.25, 0.1, 2, 2, 3.5, 4.4, 7, 10.5. Level 0.1 falls at position 0.7, giving -1.25 +
    // 0.7 * 1.35 = -0.305.
    expect_same(quantiles(v, kDeciles), {-1.25, -0.30499999999999994, 0.8600000000000002, 2.0, 2.0, 2.75, 3.68,
                                         4.31, 5.960000000000002, 8.049999999999999});
}

TEST(LinearQuantiles, IntegerDifferencesWrapAsNumpys) {
    std::vector<std::int8_t> v = {-100, 100, 5, -3};
    expect_same(quantiles(v, {0.5, 0.25, 0.9, 1.0}), {1.0, -27.25, 71.50000000000001, 100.0});
    std::vector<std::int8_t> wide = {100, -100};
    // The difference 200 wraps to -56 in int8. Level 0.25 gives -100 + 0.25 * -56 = -114. Level
    // 0.5 works from the upper value, 100 - 0.5 * -56 = 128.
    expect_same(quantiles(wide, {0.5, 0.25}), {128.0, -114.0});
}

TEST(LinearQuantiles, Float32DifferenceRoundedInFloat32) {
    std::vector<float> v = {0.1f, 0.7f, 0.3f};
    // The gap 0.3f - 0.1f is taken in float, so the midpoint carries float rounding.
    expect_same(quantiles(v, {0.25, 0.75}), {0.20000000298023224, 0.5});
}

TEST(LinearQuantiles, SingleValueNanAndInfinities) {
    expect_same(quantiles(std::vector<double>{7.0}, {0, 0.5, 0.9}), {7.0, 7.0, 7.0});
    // One NaN anywhere makes every level NaN.
    expect_same(quantiles(std::vector<double>{1.0, kNaN, 3.0}, {0, 0.5}), {kNaN, kNaN});
    // numpy's interpolation turns inf - inf into NaN
    expect_same(quantiles(std::vector<double>{1.0, kInf, 2.0, kInf}, {0, 0.3, 0.5, 0.7, 1.0}),
                {1.0, 1.9, kNaN, kNaN, kNaN});
}

// ---------------------------------------------------------------- digitize (values from numpy 1.24)

TEST(Digitize, MonotonicityAsNumpyTestsIt) {
    // Empty bins count as ascending, as do ties.
    EXPECT_EQ(k::bins_monotonicity(nullptr, 0), 1);
    std::vector<double> same = {2, 2}, up = {1, 1, 2}, down = {4, 2, 2, 1}, zigzag = {1, 3, 2}, nans = {kNaN, kNaN};
    EXPECT_EQ(k::bins_monotonicity(same.data(), same.size()), 1);
    EXPECT_EQ(k::bins_monotonicity(up.data(), up.size()), 1);
    EXPECT_EQ(k::bins_monotonicity(down.data(), down.size()), -1);
    EXPECT_EQ(k::bins_monotonicity(zigzag.data(), zigzag.size()), 0);
    // A run of NaNs compares as descending.
    EXPECT_EQ(k::bins_monotonicity(nans.data(), nans.size()), -1);
}

TEST(Digitize, RightClosedBinsAscendingDescendingAndNan) {
    // Ascending and right-closed: 1 equals the first edge, so it gets 0. NaN and 9 exceed every
    // edge and get the bin count, 3.
    expect_same(digitize(std::vector<double>{0.5, 1, 1.5, kNaN, 9}, {1.0, 1.0, 2.0}), {0, 0, 2, 3, 3});
    // For descending bins, x = 2 gives 4 minus its left insertion point 1 in the reversed bins {1,
    // 2, 2, 4}, which is 3.
    expect_same(digitize(std::vector<std::int64_t>{3, 1, 2, 0, 5, 2}, {4.0, 2.0, 2.0, 1.0}), {1, 4, 3, 4, 0, 3});
    expect_same(digitize(std::vector<double>{kNaN, 1.0, -5.0}, {kNaN, kNaN, kNaN}), {3, 3, 3});
}

TEST(Digitize, QuantileBinsOfTheTrainingValues) {
    std::vector<double> v = {3.5, -1.25, 7.0, 2.0, 2.0, 10.5, 0.1, 4.4};
    // -1.25 equals the first edge and gets 0. 10.5 lies above the last edge and gets 10, the edge
    // count.
    expect_same(digitize(v, quantiles(v, kDeciles)), {6, 0, 9, 3, 3, 10, 2, 8});
}

TEST(Digitize, WritesThroughTheOutputStride) {
    std::vector<std::uint16_t> x = {1, 3};
    std::vector<double> bins = {2.0};
    std::vector<double> out(4, -1);
    // With stride 2 only slots 0 and 2 are written; 1 ≤ 2 gives 0 and 3 gives 1.
    k::digitize_right(k::contiguous(x.data(), x.size()), bins.data(), 1, 1, out.data(), 2);
    EXPECT_EQ(out, (std::vector<double>{0, -1, 1, -1}));
    std::vector<std::int8_t> y = {-3, 4};
    // The offset pointer with the same stride fills the odd slots, interleaving the two results.
    k::copy_as_double(k::contiguous(y.data(), y.size()), out.data() + 1, 2);
    EXPECT_EQ(out, (std::vector<double>{0, -3, 1, 4}));
}
