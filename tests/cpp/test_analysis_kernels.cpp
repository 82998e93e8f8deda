#include "kernels/analysis_kernels.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <vector>

using namespace ruvo::kernels;

namespace {

// The same sequences, built with the same IEEE operations, gave the expected
// numbers below under numpy 1.24 / SciPy 1.10.
std::vector<double> seq_a(std::size_t n) {
    std::vector<double> a(n);
    for (std::size_t i = 0; i < n; ++i) a[i] = static_cast<double>(i % 97) * 0.1 + 1.0 / (static_cast<double>(i) + 1);
    return a;
}
std::vector<double> seq_b(std::size_t n) {
    std::vector<double> b(n);
    for (std::size_t i = 0; i < n; ++i)
        b[i] = static_cast<double>((i * 7) % 13) * 0.25 - 1.0 / (static_cast<double>(i) + 2);
    return b;
}

bool is_nan(double v) { return std::isnan(v); }

}  // namespace

TEST(NumpySum, MatchesNumpyBitForBitAcrossBlocksAndBuffers) {
    auto a = seq_a(20000);
    // Pairwise within 8192-element buffers differs from a straight loop in the last bits.
    EXPECT_EQ(numpy_sum(a.data(), a.size()), 0x1.76c361776789bp+16);
    EXPECT_EQ(numpy_mean(a.data(), a.size()), 0x1.33018a6ad3cb5p+2);
    EXPECT_EQ(numpy_mean(a.data(), 1000), 0x1.2d3f3ffd05f77p+2);
    double naive = 0;
    for (double v : a) naive += v;
    EXPECT_NE(naive, numpy_sum(a.data(), a.size()));
}

TEST(NumpySum, SmallAndEmpty) {
    std::vector<double> v = {1.5, 2.5, -1.0};
    EXPECT_EQ(numpy_sum(v.data(), 0), 0.0);
    EXPECT_TRUE(is_nan(numpy_mean(v.data(), 0)));
    EXPECT_EQ(numpy_mean(v.data(), 3), 1.0);
    // The buffer size changes the grouping, not the value of exact sums.
    EXPECT_EQ(numpy_sum(v.data(), 3, 1), 3.0);
}

TEST(Entropy, MatchesScipy) {
    auto a = seq_a(20000);
    EXPECT_NEAR(scipy_entropy(a.data(), a.size()), 0x1.368cfd7c32a60p+3, 1e-12);
    EXPECT_NEAR(scipy_entropy(a.data(), 300), 0x1.5f68643dcb44ep+2, 1e-12);
    std::vector<double> p = {1, 1, 1, 1};
    EXPECT_NEAR(scipy_entropy(p.data(), 4), std::log(4.0), 1e-15);
}

TEST(Entropy, SpecialValuesAsScipy) {
    std::vector<double> neg = {1., -1., 2.};
    EXPECT_EQ(scipy_entropy(neg.data(), 3), -INFINITY);
    std::vector<double> zeros = {0., 0.};
    EXPECT_TRUE(is_nan(scipy_entropy(zeros.data(), 2)));
    EXPECT_EQ(scipy_entropy(zeros.data(), 0), 0.0);
}

TEST(Corrcoef, MatchesNumpy) {
    auto a = seq_a(20000), b = seq_b(20000);
    EXPECT_NEAR(numpy_corrcoef(a.data(), b.data(), a.size()), 0.0002755863771025594, 1e-12);
    EXPECT_NEAR(numpy_corrcoef(a.data(), b.data(), 50), 0.11447360855775297, 1e-12);
    std::vector<double> x = {1, 2, 3, 4}, y = {2, 4, 6, 8}, z = {8, 6, 4, 2};
    EXPECT_DOUBLE_EQ(numpy_corrcoef(x.data(), y.data(), 4), 1.0);
    EXPECT_DOUBLE_EQ(numpy_corrcoef(x.data(), z.data(), 4), -1.0);
}

TEST(Corrcoef, UndefinedIsNaNWhereNumpySaysSo) {
    std::vector<double> x = {1, 2, 3}, c = {5, 5, 5};
    EXPECT_TRUE(is_nan(numpy_corrcoef(x.data(), c.data(), 3)));  // constant series
    EXPECT_TRUE(is_nan(numpy_corrcoef(c.data(), x.data(), 3)));
    EXPECT_TRUE(is_nan(numpy_corrcoef(x.data(), x.data(), 1)));  // one row
    EXPECT_TRUE(is_nan(numpy_corrcoef(x.data(), x.data(), 0)));  // no row
    // A "constant" 0.1 whose numpy mean is not exactly 0.1 is not a zero variance
    // for numpy either: a tiny value, not NaN.
    std::vector<double> tenth = {0.1, 0.1, 0.1}, y = {1., 2., 4.};
    double r = numpy_corrcoef(tenth.data(), y.data(), 3);
    EXPECT_FALSE(is_nan(r));
    EXPECT_NEAR(r, 1.1868783374443501e-16, 1e-12);
    EXPECT_DOUBLE_EQ(numpy_corrcoef(tenth.data(), tenth.data(), 3), 1.0);
}

TEST(Segments, SelectedRowsAndVolumes) {
    std::vector<std::uint8_t> seg = {1, 1, 0, 1, 1, 1, 0};
    std::vector<std::uint8_t> pos = {1, 0, 1, 1, 0, 0, 0};
    std::vector<std::uint8_t> neg = {0, 1, 0, 0, 1, 0, 1};
    std::vector<std::uint8_t> priv = {1, 1, 1, 0, 0, 1, 0};
    std::vector<std::uint8_t> unpriv = {0, 0, 0, 1, 1, 0, 1};
    EXPECT_EQ(selected_rows(seg.data(), 7), (std::vector<std::size_t>{0, 1, 3, 4, 5}));
    EXPECT_EQ(selected_rows(seg.data(), 7, priv.data()), (std::vector<std::size_t>{0, 1, 5}));
    auto v = group_volumes(seg.data(), pos.data(), neg.data(), priv.data(), unpriv.data(), 7);
    EXPECT_EQ(v.total, 5u);  // row 5 has neither outcome: counted in the total only
    EXPECT_EQ(v.priv_pos, 1u);
    EXPECT_EQ(v.priv_neg, 1u);
    EXPECT_EQ(v.unpriv_pos, 1u);
    EXPECT_EQ(v.unpriv_neg, 1u);
}

TEST(Segments, ProfileAndCorrelationsPerColumn) {
    // Two columns, row by row: x0 = 1..6, x1 = 6 - x0.
    std::vector<double> data = {1, 5, 2, 4, 3, 3, 4, 2, 5, 1, 6, 0};
    RowMatrix x{data.data(), 6, 2};
    EXPECT_EQ(column(x, 1), (std::vector<double>{5, 4, 3, 2, 1, 0}));
    std::vector<double> other = {0, 1, 0, 1, 1, 1};
    std::vector<std::size_t> rows = {0, 2, 3, 5};
    auto p = segment_profile(x, rows, true);
    ASSERT_EQ(p.mean.size(), 2u);
    EXPECT_EQ(p.mean[0], 3.5);
    EXPECT_EQ(p.mean[1], 2.5);
    std::vector<double> g0 = {1, 3, 4, 6};
    EXPECT_EQ(p.entropy[0], scipy_entropy(g0.data(), 4));
    EXPECT_TRUE(segment_profile(x, rows, false).entropy.empty());

    auto r = segment_correlations(x, other.data(), rows);
    std::vector<double> o = {0, 0, 1, 1};
    EXPECT_EQ(r[0], numpy_corrcoef(g0.data(), o.data(), 4));
    EXPECT_EQ(r[1], -r[0]);
    // An empty segment: means NaN, correlations NaN.
    auto empty = segment_profile(x, {}, false);
    EXPECT_TRUE(is_nan(empty.mean[0]));
    EXPECT_TRUE(is_nan(segment_correlations(x, other.data(), {})[1]));
}
