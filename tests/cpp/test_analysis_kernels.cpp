/*
 * Checks the numeric and row-selection kernels against reference results: pairwise sums and means,
 * entropy, correlation, mask-driven row lists and group counts, batched per-segment column means
 * and correlations, and the thread helpers. The two generated sequences feed the scalar tests. The
 * batched tests first compare each segment and column with the scalar kernel run on a gathered
 * copy. They then require the same bits from every thread count, so splitting work across threads
 * must not change how values are grouped for summing. The thread tests check that each task index
 * runs once, that a task's exception reaches the caller, and how the thread count is read from
 * OMP_NUM_THREADS.
 */
#include "kernels/analysis_kernels.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <stdexcept>
#include <string>
#include <vector>

using namespace ruvo::kernels;

namespace {

// The same sequences, built with the same IEEE operations, gave the expected
// numbers below under numpy 1.24 / SciPy 1.10.
std::vector<double> seq_a(std::size_t n) {
    // Every value is positive, since i % 97 * 0.1 is at least 0 and 1 / (i + 1) is above 0, so the
    // entropy tests never meet a negative weight; i = 0 gives 1.0 and i = 1 gives 0.1 + 0.5 = 0.6.
    std::vector<double> a(n);
    for (std::size_t i = 0; i < n; ++i) a[i] = static_cast<double>(i % 97) * 0.1 + 1.0 / (static_cast<double>(i) + 1);
    return a;
}
// Mixed signs, used only as the second series for correlation: i = 0 gives 0 - 0.5 = -0.5, and i =
// 1 gives 7 * 0.25 - 1/3, about 1.4167.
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
    // A plain left-to-right sum must give a different result, which shows the kernel really groups
    // its additions rather than looping.
    double naive = 0;
    for (double v : a) naive += v;
    EXPECT_NE(naive, numpy_sum(a.data(), a.size()));
}

TEST(NumpySum, SmallAndEmpty) {
    std::vector<double> v = {1.5, 2.5, -1.0};
    // With no elements the sum is 0, while the mean divides that 0 by a count of 0 and so gives
    // NaN.
    EXPECT_EQ(numpy_sum(v.data(), 0), 0.0);
    EXPECT_TRUE(is_nan(numpy_mean(v.data(), 0)));
    // (1.5 + 2.5 - 1.0) / 3 is exactly 1.0.
    EXPECT_EQ(numpy_mean(v.data(), 3), 1.0);
    // The buffer size changes the grouping, not the value of exact sums.
    EXPECT_EQ(numpy_sum(v.data(), 3, 1), 3.0);
}

TEST(Entropy, MatchesScipy) {
    auto a = seq_a(20000);
    EXPECT_NEAR(scipy_entropy(a.data(), a.size()), 0x1.368cfd7c32a60p+3, 1e-12);
    EXPECT_NEAR(scipy_entropy(a.data(), 300), 0x1.5f68643dcb44ep+2, 1e-12);
    // Four equal weights become probabilities of 0.25 each, so the entropy is -4 * 0.25 * ln(0.25)
    // = ln 4.
    std::vector<double> p = {1, 1, 1, 1};
    EXPECT_NEAR(scipy_entropy(p.data(), 4), std::log(4.0), 1e-15);
}

TEST(Entropy, SpecialValuesAsScipy) {
    std::vector<double> neg = {1., -1., 2.};
    // A negative weight makes the whole result minus infinity. All-zero weights normalise by a
    // zero total and give NaN, and an empty input gives 0.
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
    // y = 2x lies exactly on a rising line and z on a falling one. EXPECT_DOUBLE_EQ allows a few
    // ulps of rounding in the division by the standard deviations.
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
    // Correlated with itself, the constant 0.1 column's tiny deviations give exactly 1.
    EXPECT_DOUBLE_EQ(numpy_corrcoef(tenth.data(), tenth.data(), 3), 1.0);
}

TEST(Segments, SelectedRowsAndVolumes) {
    std::vector<std::uint8_t> seg = {1, 1, 0, 1, 1, 1, 0};
    std::vector<std::uint8_t> pos = {1, 0, 1, 1, 0, 0, 0};
    std::vector<std::uint8_t> neg = {0, 1, 0, 0, 1, 0, 1};
    std::vector<std::uint8_t> priv = {1, 1, 1, 0, 0, 1, 0};
    std::vector<std::uint8_t> unpriv = {0, 0, 0, 1, 1, 0, 1};
    // Only rows whose mask byte is set are returned. Rows 0, 1, 3, 4 and 5 are set in seg, and
    // ANDing with priv (rows 0, 1, 2 and 5) leaves rows 0, 1 and 5.
    EXPECT_EQ(selected_rows(seg.data(), 7), (std::vector<std::size_t>{0, 1, 3, 4, 5}));
    EXPECT_EQ(selected_rows(seg.data(), 7, priv.data()), (std::vector<std::size_t>{0, 1, 5}));
    auto v = group_volumes(seg.data(), pos.data(), neg.data(), priv.data(), unpriv.data(), 7);
    // Among the selected rows, priv rows 0, 1 and 5 give one pos row (0) and one neg row (1).
    // Unpriv rows 3 and 4 give pos at 3 and neg at 4, because row 6 is outside seg.
    EXPECT_EQ(v.total, 5u);  // row 5 has neither outcome: counted in the total only
    EXPECT_EQ(v.priv_pos, 1u);
    EXPECT_EQ(v.priv_neg, 1u);
    EXPECT_EQ(v.unpriv_pos, 1u);
    EXPECT_EQ(v.unpriv_neg, 1u);
}

TEST(Segments, MeansAndCorrelationsPerColumn) {
    // Two columns, row by row: x0 = 1..6, x1 = 6 - x0.
    std::vector<double> data = {1, 5, 2, 4, 3, 3, 4, 2, 5, 1, 6, 0};
    // A 6 x 2 row-major view, so column(x, 1) reads every second value starting at index 1.
    RowMatrix x{data.data(), 6, 2};
    EXPECT_EQ(column(x, 1), (std::vector<double>{5, 4, 3, 2, 1, 0}));
    std::vector<double> other = {0, 1, 0, 1, 1, 1};
    std::vector<std::size_t> rows = {0, 2, 3, 5};
    // The segments are an explicit list of row indices, a null list of size 6 that stands for
    // every row, and an empty set. Results are laid out as set * features + column.
    std::vector<RowSet> sets = {{rows.data(), rows.size()}, {nullptr, 6}, {nullptr, 0}};
    auto m = column_means(x, 2, sets, kNumpyChunk, 1);
    ASSERT_EQ(m.size(), 6u);
    // Rows 0, 2, 3 and 5 hold x0 = 1, 3, 4, 6 (mean 14 / 4 = 3.5) and x1 = 5, 3, 2, 0 (mean 10 / 4
    // = 2.5). Over all rows the means are 21 / 6 = 3.5 and 15 / 6 = 2.5.
    EXPECT_EQ(m[0], 3.5);
    EXPECT_EQ(m[1], 2.5);
    EXPECT_EQ(m[2], 3.5);  // all rows
    EXPECT_EQ(m[3], 2.5);
    EXPECT_TRUE(is_nan(m[4]));  // an empty set
    EXPECT_EQ(column_means(x, 1, sets, kNumpyChunk, 1).size(), 3u);  // leading columns only

    auto r = correlations(x, 2, other.data(), sets, kNumpyChunk, 1);
    // These are the set's x0 values and other's values at rows 0, 2, 3 and 5.
    std::vector<double> g0 = {1, 3, 4, 6}, o = {0, 0, 1, 1};
    EXPECT_EQ(r[0], numpy_corrcoef(g0.data(), o.data(), 4));
    // x1 = 6 - x0, so its deviations from its own mean are the exact negatives of x0's, and only
    // the sign of the correlation changes.
    EXPECT_EQ(r[1], -r[0]);
    EXPECT_EQ(r[2], numpy_corrcoef(column(x, 0).data(), other.data(), 6));
    EXPECT_TRUE(is_nan(r[4]));
    EXPECT_TRUE(is_nan(r[5]));
}

namespace {

// An odd-sized matrix with an extra column the kernels must not read, segments of
// sizes around the pairwise block and buffer edges, and a small buffer so that
// many buffers are summed in parallel.
struct Fixture {
    // Column 4 lies past the 4 features, so a kernel that read it would change the results. n =
    // 20011 is odd, which leaves partial blocks everywhere.
    std::size_t n = 20011, cols = 5, features = 4;
    std::vector<double> data, other;
    std::vector<std::vector<std::size_t>> rows;
    Fixture() {
        data.resize(n * cols);
        other.resize(n);
        for (std::size_t i = 0; i < n; ++i) {
            for (std::size_t j = 0; j < cols; ++j)
                data[i * cols + j] = static_cast<double>((i * (j + 3)) % 101) * 0.37 + 1.0 / (static_cast<double>(i + j) + 1);
            data[i * cols + 2] = 0.1;  // numpy's mean of 0.1s is not exactly 0.1
            // Because 7 is odd, (i * 7) % 2 equals i % 2, so other alternates 0, 1, 0, 1.
            other[i] = static_cast<double>((i * 7) % 2);
        }
        // The sizes sit on each side of 8, 128 and 8192, and size 0 gives an empty set.
        for (std::size_t size : {0, 1, 2, 7, 8, 9, 127, 128, 129, 1000, 8191, 8192, 8193, 16385}) {
            std::vector<std::size_t> r;
            // Because 13 does not divide 20011, k * 13 mod n never repeats for k < n, so each set
            // has distinct rows, sorted afterwards. For size 7 the rows are 7, 20, 33 and so on.
            for (std::size_t k = 0; k < size; ++k) r.push_back((k * 13 + size) % n);
            std::sort(r.begin(), r.end());
            rows.push_back(r);
        }
    }
    RowMatrix matrix() const { return {data.data(), n, cols}; }
    // Gathers column j over the given rows into a contiguous copy, which serves as the scalar
    // reference input.
    std::vector<double> col(const std::vector<std::size_t>& r, std::size_t j) const {
        std::vector<double> c;
        for (std::size_t i : r) c.push_back(data[i * cols + j]);
        return c;
    }
};

}  // namespace

TEST(Segments, BatchedKernelsEqualThePerColumnOnesWhateverTheThreads) {
    Fixture f;
    auto sets = row_sets(f.rows);
    // A chunk of 1000 splits the larger sets into many buffers, which gives the thread counts real
    // work to divide.
    for (std::size_t chunk : {kNumpyChunk, std::size_t{1000}}) {
        auto means1 = column_means(f.matrix(), f.features, sets, chunk, 1);
        auto corr1 = correlations(f.matrix(), f.features, f.other.data(), sets, chunk, 1);
        for (std::size_t s = 0; s < sets.size(); ++s) {
            std::vector<double> o;
            for (std::size_t i : f.rows[s]) o.push_back(f.other[i]);
            for (std::size_t j = 0; j < f.features; ++j) {
                auto c = f.col(f.rows[s], j);
                const double mean = numpy_mean(c.data(), c.size(), chunk);
                const double corr = numpy_corrcoef(c.data(), o.data(), c.size(), chunk);
                const std::size_t at = s * f.features + j;
                // A plain == fails on NaN, so a NaN result is accepted only when the reference is
                // NaN too.
                EXPECT_TRUE(means1[at] == mean || (is_nan(mean) && is_nan(means1[at]))) << s << " " << j;
                EXPECT_TRUE(corr1[at] == corr || (is_nan(corr) && is_nan(corr1[at]))) << s << " " << j;
            }
        }
        for (std::size_t threads : {2, 3, 8, 64}) {
            auto means = column_means(f.matrix(), f.features, sets, chunk, threads);
            auto corr = correlations(f.matrix(), f.features, f.other.data(), sets, chunk, threads);
            ASSERT_EQ(means.size(), means1.size());
            for (std::size_t k = 0; k < means.size(); ++k) {
                // Bit for bit, NaN where NaN.
                EXPECT_EQ(std::memcmp(&means[k], &means1[k], sizeof(double)), 0) << threads << " " << k;
                EXPECT_EQ(std::memcmp(&corr[k], &corr1[k], sizeof(double)), 0) << threads << " " << k;
            }
        }
    }
}

TEST(Segments, EachSetWithItsOwnComparedVector) {
    Fixture f;
    std::vector<double> flipped(f.other.size());
    // Flipping other and adding a repeating 0, 0.5, 1.0 offset gives a compared vector unlike
    // other.
    for (std::size_t i = 0; i < flipped.size(); ++i) flipped[i] = 1 - f.other[i] + 0.5 * static_cast<double>(i % 3);
    auto sets = row_sets(f.rows);
    std::vector<const double*> others;
    // Odd sets use flipped and even sets use other, so each result must equal the one-vector run
    // with that set's vector.
    for (std::size_t s = 0; s < sets.size(); ++s) others.push_back(s % 2 ? flipped.data() : f.other.data());
    auto mixed = correlations(f.matrix(), f.features, others, sets, kNumpyChunk, 4);
    auto plain = correlations(f.matrix(), f.features, f.other.data(), sets, kNumpyChunk, 4);
    auto flip = correlations(f.matrix(), f.features, flipped.data(), sets, kNumpyChunk, 4);
    for (std::size_t s = 0; s < sets.size(); ++s)
        for (std::size_t j = 0; j < f.features; ++j) {
            const std::size_t at = s * f.features + j;
            const double want = s % 2 ? flip[at] : plain[at];
            EXPECT_EQ(std::memcmp(&mixed[at], &want, sizeof(double)), 0) << s << " " << j;
        }
}

TEST(Segments, RowSelectionsInParallel) {
    std::vector<std::uint8_t> a(1001), b(1001);
    for (std::size_t i = 0; i < a.size(); ++i) {
        a[i] = i % 3 == 0;
        b[i] = static_cast<std::uint8_t>((i % 5) * 2);  // any non-zero byte is set
    }
    // A pair with one mask selects by that mask alone, and a pair with two selects rows set in
    // both.
    std::vector<MaskPair> masks = {{a.data()}, {a.data(), b.data()}, {b.data()}};
    for (std::size_t threads : {1, 4}) {
        auto rows = selected_rows_each(masks, a.size(), threads);
        ASSERT_EQ(rows.size(), 3u);
        EXPECT_EQ(rows[0], selected_rows(a.data(), a.size()));
        // Among 0..1000 there are 334 multiples of 3 and 67 multiples of 15, giving 334 - 67 =
        // 267.
        EXPECT_EQ(rows[1].size(), 267u);  // multiples of 3 that are not multiples of 5
        EXPECT_EQ(rows[2].size(), count_selected(b.data(), b.size()));
    }
}

TEST(Segments, WordAtATimeCountsEqualByteByByteOnes) {
    // Odd lengths (a tail after the last whole word) and bytes other than 0 and 1.
    for (std::size_t n : {0, 1, 7, 8, 9, 63, 64, 1001}) {
        std::vector<std::uint8_t> m[5];
        for (std::size_t a = 0; a < 5; ++a)
            for (std::size_t i = 0; i < n; ++i)
                m[a].push_back(static_cast<std::uint8_t>(((i * (a + 3) + a) % (a + 2) == 0) ? 0 : (i % 3 == 0 ? 0x80 : 1)));
        GroupVolumes want;
        std::vector<std::size_t> rows;
        for (std::size_t i = 0; i < n; ++i) {
            // The reference counts byte by byte: seg gates each row, and the privilege masks
            // combine with the pos and neg masks.
            if (!m[0][i]) continue;
            ++want.total;
            want.priv_pos += m[3][i] && m[1][i];
            want.priv_neg += m[3][i] && m[2][i];
            want.unpriv_pos += m[4][i] && m[1][i];
            want.unpriv_neg += m[4][i] && m[2][i];
            if (m[3][i]) rows.push_back(i);
        }
        auto v = group_volumes(m[0].data(), m[1].data(), m[2].data(), m[3].data(), m[4].data(), n);
        EXPECT_EQ(v.total, want.total) << n;
        EXPECT_EQ(v.priv_pos, want.priv_pos) << n;
        EXPECT_EQ(v.priv_neg, want.priv_neg) << n;
        EXPECT_EQ(v.unpriv_pos, want.unpriv_pos) << n;
        EXPECT_EQ(v.unpriv_neg, want.unpriv_neg) << n;
        EXPECT_EQ(count_selected(m[0].data(), n), want.total) << n;
        EXPECT_EQ(selected_rows(m[0].data(), n, m[3].data()), rows) << n;
    }
}

TEST(Threads, EveryTaskOnceAndTheFirstErrorRethrown) {
    for (std::size_t threads : {1, 2, 7}) {
        std::vector<int> seen(1000, 0);
        parallel_for(seen.size(), threads, [&](std::size_t k) { seen[k] += 1; });
        // Each of the 1000 slots must have been touched exactly once, so no index was skipped or
        // run twice.
        EXPECT_EQ(std::count(seen.begin(), seen.end(), 1), 1000);
        EXPECT_THROW(parallel_for(50, threads,
                                  [](std::size_t k) {
                                      if (k == 17) throw std::runtime_error("task");
                                  }),
                     std::runtime_error);
    }
    // With zero tasks the body must never be called.
    parallel_for(0, 4, [](std::size_t) { FAIL(); });
}

TEST(Threads, CountFollowsOmpNumThreads) {
    // The current value is saved first and restored at the end, so later tests see the environment
    // unchanged.
    const char* saved = std::getenv("OMP_NUM_THREADS");
    std::string before = saved ? saved : "";
    setenv("OMP_NUM_THREADS", "3", 1);
    EXPECT_EQ(thread_count(), 3u);
    setenv("OMP_NUM_THREADS", "2,1", 1);
    // From a comma-separated list, only the first entry counts.
    EXPECT_EQ(thread_count(), 2u);
    for (const char* ignored : {"0", "-2", "many", ""}) {
        setenv("OMP_NUM_THREADS", ignored, 1);
        // Zero, negative, non-numeric or empty values must still yield at least one thread.
        EXPECT_GE(thread_count(), 1u);
    }
    if (saved)
        setenv("OMP_NUM_THREADS", before.c_str(), 1);
    else
        unsetenv("OMP_NUM_THREADS");
}
