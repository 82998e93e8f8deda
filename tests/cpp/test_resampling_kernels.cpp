/*
 * Tests the resampling kernels: the target-size arithmetic, listing the true positions of a byte
 * mask, and copying rows from strided sources. It also covers equal_flags, which marks per element
 * which of two values it equals, and group_codes with group_positions, which split rows into four
 * groups through per-chunk counts. Each kernel is compared with a naive loop. Output buffers carry
 * -7 guard elements so that any write past the intended end shows up. Several tests repeat the
 * work across thread counts and expect identical results.
 */
#include <gtest/gtest.h>

#include <array>
#include <climits>
#include <cmath>
#include <cstdint>
#include <string>
#include <vector>

#include "kernels/resampling_kernels.hpp"

using namespace ruvo::kernels;

namespace {

// One worked input pair and ratio with the integer the truncated result must equal.
struct TargetCase {
    std::int64_t lo, hi;
    double ratio;
    std::int64_t target;
};

class ResampleTarget : public ::testing::TestWithParam<TargetCase> {};

TEST_P(ResampleTarget, TruncatesTheRoundedSum) {
    const TargetCase& c = GetParam();
    // Truncation goes toward zero, so a result just below 9 gives 8, and a result between -1 and 1
    // gives 0.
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
    // Bytes 1, 2, 1 and 255 are all true, and their positions come back in increasing order.
    std::vector<std::uint8_t> mask = {0, 1, 0, 2, 1, 0, 255};
    MaskView view{mask.data(), mask.size(), 1};
    ASSERT_EQ(count_true(view), 4u);
    std::vector<std::int64_t> out(4);
    ASSERT_TRUE(true_positions(view, out.data(), out.size()));
    EXPECT_EQ(out, (std::vector<std::int64_t>{1, 3, 4, 6}));
}

TEST(MaskPositions, FollowsTheStrideAndHandlesEmpty) {
    // A stride of 2 reads bytes 0, 2 and 4 as the mask 1, 0, 1; the 9s between them must be
    // ignored.
    std::vector<std::uint8_t> storage = {1, 9, 0, 9, 1, 9};  // every other byte belongs to the mask
    MaskView view{storage.data(), 3, 2};
    ASSERT_EQ(count_true(view), 2u);
    std::vector<std::int64_t> out(2);
    ASSERT_TRUE(true_positions(view, out.data(), out.size()));
    EXPECT_EQ(out, (std::vector<std::int64_t>{0, 2}));
    // An empty mask counts zero even with a null data pointer.
    EXPECT_EQ(count_true(MaskView{nullptr, 0, 1}), 0u);
}

TEST(MaskPositions, NeverWritesPastTheCapacity) {
    // A mask with more (or fewer) true elements than the room given: reported, and
    // nothing is written beyond the room.
    std::vector<std::uint8_t> mask = {1, 1, 0, 1, 1, 1};
    MaskView view{mask.data(), mask.size(), 1};
    // The mask holds five trues, so every room given here, smaller or larger, differs from the
    // count and the call fails. The sentinel just past the room must survive.
    for (std::size_t room : {0u, 1u, 2u, 4u, 6u}) {
        std::vector<std::int64_t> out(room + 1, -7);
        EXPECT_FALSE(true_positions(view, out.data(), room)) << room;
        EXPECT_EQ(out[room], -7) << room;
    }
    std::vector<std::uint8_t> none(4, 0);
    // With no true element, room 0 succeeds even with a null output, while room 1 fails: the room
    // must equal the count exactly.
    EXPECT_TRUE(true_positions(MaskView{none.data(), none.size(), 1}, nullptr, 0));
    EXPECT_FALSE(true_positions(MaskView{none.data(), none.size(), 1}, nullptr, 1));
}

TEST(MaskPositions, WholeMaskFormEqualsTheCountedFormAndStaysInside) {
    // Sparse and dense masks, sizes around the 8-byte words, any non-zero byte true,
    // contiguous and strided; out holds exactly mask.size elements plus a sentinel.
    std::uint32_t state = 12345;
    // A fixed linear congruential generator makes the masks identical on every run and platform.
    auto next = [&state] { return state = state * 1664525u + 1013904223u; };
    for (std::size_t size : {0u, 1u, 7u, 8u, 9u, 16u, 63u, 200u}) {
        for (unsigned density : {0u, 5u, 50u, 100u}) {
            for (std::ptrdiff_t stride : {1, 3}) {
                // One extra byte past the last strided element keeps the buffer non-empty when
                // size is 0.
                std::vector<std::uint8_t> storage(size * static_cast<std::size_t>(stride) + 1, 0);
                for (std::size_t i = 0; i < size; ++i)
                    if (next() % 100 < density) storage[i * static_cast<std::size_t>(stride)] = 1 + next() % 255;
                MaskView view{storage.data(), size, stride};
                std::vector<std::int64_t> out(size + 1, -7), want(count_true(view));
                ASSERT_TRUE(true_positions(view, want.data(), want.size()));
                // mask_positions takes no room argument, so out must hold a full mask.size
                // elements; the sentinel at out[size] checks it writes no more.
                const std::size_t k = mask_positions(view, out.data());
                ASSERT_EQ(k, want.size()) << size << " " << density << " " << stride;
                EXPECT_EQ(std::vector<std::int64_t>(out.begin(), out.begin() + static_cast<std::ptrdiff_t>(k)), want);
                EXPECT_EQ(out[size], -7);
            }
        }
    }
}

// 4 rows x 3 doubles, row-major.
std::vector<double> table() { return {0, 1, 2, 10, 11, 12, 20, 21, 22, 30, 31, 32}; }

TEST(GatherRows, PartsInOrderWithRepeats) {
    std::vector<double> src = table();
    std::vector<std::int64_t> a = {3, 3}, b = {}, c = {0}, d = {2, 1};
    Positions parts[] = {{a.data(), a.size()}, {b.data(), 0}, {c.data(), c.size()}, {d.data(), d.size()}};
    // Each row is three contiguous doubles, 24 bytes apart.
    RowSource rows{reinterpret_cast<const char*>(src.data()), 4, 3 * sizeof(double), 1, 3 * sizeof(double),
                   3 * sizeof(double)};
    std::vector<double> out(5 * 3, -1);
    // Parts are copied one after another, repeats included, and the empty part adds nothing: rows
    // 3, 3, 0, 2, 1.
    ASSERT_TRUE(gather_rows(rows, parts, 4, reinterpret_cast<char*>(out.data())));
    EXPECT_EQ(out, (std::vector<double>{30, 31, 32, 30, 31, 32, 0, 1, 2, 20, 21, 22, 10, 11, 12}));
}

TEST(GatherRows, ColumnMajorSourceGivesContiguousRows) {
    // The same table stored column by column.
    std::vector<double> src = {0, 10, 20, 30, 1, 11, 21, 31, 2, 12, 22, 32};
    std::vector<std::int64_t> a = {1, 3};
    Positions parts[] = {{a.data(), a.size()}};
    // Column-major storage, where a row's three values lie 32 bytes apart.
    RowSource rows{reinterpret_cast<const char*>(src.data()), 4, sizeof(double), 3, sizeof(double),
                   4 * sizeof(double)};
    std::vector<double> out(6);
    // Each selected row comes out as three contiguous doubles whatever the source layout.
    ASSERT_TRUE(gather_rows(rows, parts, 1, reinterpret_cast<char*>(out.data())));
    EXPECT_EQ(out, (std::vector<double>{10, 11, 12, 30, 31, 32}));
}

TEST(GatherRows, OneByteAndOddSizedRows) {
    std::vector<std::uint8_t> labels = {7, 8, 9};
    std::vector<std::int64_t> a = {2, 0, 2};
    Positions parts[] = {{a.data(), a.size()}};
    std::vector<std::uint8_t> out(3);
    // One-byte rows with a repeated position.
    ASSERT_TRUE(gather_rows({reinterpret_cast<const char*>(labels.data()), 3, 1, 1, 1, 1}, parts, 1,
                            reinterpret_cast<char*>(out.data())));
    EXPECT_EQ(out, (std::vector<std::uint8_t>{9, 7, 9}));

    const char text[] = "abcdefghi";  // three rows of three bytes
    std::vector<char> rows(6);
    std::vector<std::int64_t> b = {2, 1};
    Positions p2[] = {{b.data(), b.size()}};
    // Three-byte rows show that the row size need not be a multiple of any word size.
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
    // 4 equals the row count, so it lies one past the end; -1 lies before the start. Each is
    // refused.
    for (std::int64_t bad : {std::int64_t{4}, std::int64_t{-1}}) {
        std::vector<std::int64_t> a = {bad};
        Positions parts[] = {{a.data(), 1}};
        EXPECT_FALSE(gather_rows(rows, parts, 1, reinterpret_cast<char*>(out.data()))) << bad;
    }
}

// ---------------------------------------------------------------- groups

template <typename T>
ValueColumn column_of(const std::vector<T>& v, Elem elem, std::size_t step = 1) {
    // Taking every step-th element floors the count, so 37 values at step 3 give 12 elements,
    // indices 0 to 33.
    return ValueColumn{reinterpret_cast<const char*>(v.data()), v.size() / step,
                       static_cast<std::ptrdiff_t>(step * sizeof(T)), elem};
}

template <typename T>
std::vector<std::uint8_t> naive_flags(const std::vector<T>& v, std::size_t step, long double a, long double b) {
    std::vector<std::uint8_t> out;
    for (std::size_t i = 0; i < v.size() / step; ++i) {
        long double x = static_cast<long double>(v[i * step]);
        // Bit 0 marks equality with a, bit 1 with b; when a equals b a match sets both bits,
        // giving 3.
        out.push_back(static_cast<std::uint8_t>((x == a) | ((x == b) << 1)));
    }
    return out;
}

template <typename T>
void check_int_flags(Elem elem) {
    std::vector<T> v;
    // Values cycle through 0 to 4, so some pairs below match and some do not.
    for (int i = 0; i < 37; ++i) v.push_back(static_cast<T>((i * 7) % 5));
    for (std::size_t step : {1u, 3u}) {
        // Pairs cover the usual case, equal values, a negative against unsigned types and a value
        // that never occurs.
        for (auto [a, b] : {std::pair<std::int64_t, std::int64_t>{1, 0}, {4, 4}, {-1, 3}, {9, 2}}) {
            // Filled with 99 so that any element equal_flags leaves unwritten shows as a mismatch.
            std::vector<std::uint8_t> got(v.size() / step, 99);
            equal_flags(column_of(v, elem, step), a, b, got.data());
            EXPECT_EQ(got, naive_flags(v, step, a, b)) << static_cast<int>(elem) << " step " << step << " " << a;
        }
    }
}

TEST(EqualFlags, EveryIntegerTypeContiguousAndStrided) {
    check_int_flags<std::int8_t>(Elem::I8);
    check_int_flags<std::int16_t>(Elem::I16);
    check_int_flags<std::int32_t>(Elem::I32);
    check_int_flags<std::int64_t>(Elem::I64);
    check_int_flags<std::uint8_t>(Elem::U8);
    check_int_flags<std::uint16_t>(Elem::U16);
    check_int_flags<std::uint32_t>(Elem::U32);
    check_int_flags<std::uint64_t>(Elem::U64);
}

TEST(EqualFlags, ExtremesBoolsAndDoubles) {
    // A negative value never matches an unsigned element, however it wraps.
    std::vector<std::uint64_t> u = {~std::uint64_t{0}, 0, 5};
    std::vector<std::uint8_t> got(3);
    // The top uint64 value does not equal -1, so only the 5 at the end gets flag 2.
    equal_flags(column_of(u, Elem::U64), std::int64_t{-1}, std::int64_t{5}, got.data());
    EXPECT_EQ(got, (std::vector<std::uint8_t>{0, 0, 2}));
    std::vector<std::int64_t> s = {INT64_MIN, INT64_MAX, 0};
    // Both int64 extremes must match exactly, without overflow or wrap.
    equal_flags(column_of(s, Elem::I64), INT64_MIN, INT64_MAX, got.data());
    EXPECT_EQ(got, (std::vector<std::uint8_t>{1, 2, 0}));
    // numpy's bool: any non-zero byte is True, equal to 1 only.
    std::vector<std::uint8_t> bits = {0, 1, 7};
    // Byte 7 reads as true and equals 1, so it gets flag 1 like byte 1.
    equal_flags(column_of(bits, Elem::Bool), std::int64_t{1}, std::int64_t{0}, got.data());
    EXPECT_EQ(got, (std::vector<std::uint8_t>{2, 1, 1}));
    // A bool equals only 0 or 1, so 7 and 2 match nothing.
    equal_flags(column_of(bits, Elem::Bool), std::int64_t{7}, std::int64_t{2}, got.data());
    EXPECT_EQ(got, (std::vector<std::uint8_t>{0, 0, 0}));
    std::vector<double> d = {0.5, std::nan(""), -0.0, 1.0};
    // -0.0 equals 0.0 and sets flag 1, while the NaN value b matches nothing, not even the NaN
    // element.
    equal_flags(column_of(d, Elem::F64), 0.0, std::nan(""), got.data());
    EXPECT_EQ(std::vector<std::uint8_t>(got.begin(), got.begin() + 3), (std::vector<std::uint8_t>{0, 0, 1}));
}

// Groups by the definition: (p == unpriv) & (l == pos), ... in result order.
std::array<std::vector<std::int64_t>, 4> naive_groups(const std::vector<std::int64_t>& p,
                                                      const std::vector<std::int64_t>& l, std::int64_t unpriv,
                                                      std::int64_t priv, std::int64_t pos, std::int64_t neg) {
    std::array<std::vector<std::int64_t>, 4> out;
    for (std::size_t i = 0; i < p.size(); ++i) {
        // Result order is unprivileged positive, privileged positive, unprivileged negative,
        // privileged negative; a row can appear in several groups when the values coincide.
        if (p[i] == unpriv && l[i] == pos) out[0].push_back(static_cast<std::int64_t>(i));
        if (p[i] == priv && l[i] == pos) out[1].push_back(static_cast<std::int64_t>(i));
        if (p[i] == unpriv && l[i] == neg) out[2].push_back(static_cast<std::int64_t>(i));
        if (p[i] == priv && l[i] == neg) out[3].push_back(static_cast<std::int64_t>(i));
    }
    return out;
}

struct GroupCase {
    std::size_t rows;
    unsigned threads;
    std::int64_t unpriv, priv, pos, neg;
};

class Groups : public ::testing::TestWithParam<GroupCase> {};

// Builds codes with group_codes, sizes each group from the per-chunk counts, then fills the
// positions and compares them with naive_groups.
TEST_P(Groups, CountsAndPositionsEqualTheMasksWhateverTheThreads) {
    const GroupCase& c = GetParam();
    std::vector<std::int64_t> p(c.rows), l(c.rows);
    std::uint64_t state = 12345;
    for (std::size_t i = 0; i < c.rows; ++i) {
        state = state * 6364136223846793005ULL + 1442695040888963407ULL;
        // Different bit ranges of one generator give p and l, each holding 0, 1 or 2.
        p[i] = static_cast<std::int64_t>((state >> 33) % 3);
        l[i] = static_cast<std::int64_t>((state >> 40) % 3);
    }
    std::vector<std::uint8_t> codes(c.rows);
    std::vector<GroupCounts> chunks;
    Match groups{false, c.unpriv, c.priv, 0, 0}, outcomes{false, c.pos, c.neg, 0, 0};
    group_codes(column_of(p, Elem::I64), groups, column_of(l, Elem::I64), outcomes, c.rows, codes.data(), c.threads,
                chunks);
    ASSERT_GE(chunks.size(), 1u);
    auto want = naive_groups(p, l, c.unpriv, c.priv, c.pos, c.neg);
    std::array<std::vector<std::int64_t>, 4> got;
    std::int64_t* out[4];
    for (int g = 0; g < 4; ++g) {
        std::size_t n = 0;
        // Each chunk entry is indexed by group number, and the sum over chunks gives that group's
        // total size.
        for (const auto& chunk : chunks) n += chunk[g];
        ASSERT_EQ(n, want[g].size()) << g;
        // One guard element past each group catches a position written beyond the counted size.
        got[g].assign(n + 1, -7);  // one guard element
        out[g] = got[g].data();
    }
    // Per-chunk counts let each chunk write its positions at its own offset, keeping row order.
    group_positions(codes.data(), c.rows, chunks, out);
    for (int g = 0; g < 4; ++g) {
        EXPECT_EQ(got[g].back(), -7) << g;
        got[g].pop_back();
        EXPECT_EQ(got[g], want[g]) << g;
    }
}

INSTANTIATE_TEST_SUITE_P(
    SizesThreadsAndOverlaps, Groups,
    ::testing::Values(GroupCase{0, 4, 0, 1, 1, 0}, GroupCase{1, 4, 0, 1, 1, 0}, GroupCase{1000, 1, 0, 1, 1, 0},
                      GroupCase{1500001, 1, 0, 1, 1, 0}, GroupCase{1500001, 3, 0, 1, 1, 0},
                      GroupCase{1500001, 8, 0, 1, 1, 0}, GroupCase{1500001, 8, 1, 1, 1, 0},  // same groups
                      GroupCase{1500001, 3, 0, 1, 2, 2},                                      // same outcomes
                      GroupCase{1500001, 5, 7, 8, 1, 0}));                                    // nothing matches

TEST(GatherRows, SeveralTargetsOnSeveralThreadsEqualOneByOne) {
    const std::size_t n = 5000;
    std::vector<double> wide(n * 3);
    std::vector<std::int8_t> narrow(n);
    for (std::size_t i = 0; i < wide.size(); ++i) wide[i] = static_cast<double>(i);
    for (std::size_t i = 0; i < n; ++i) narrow[i] = static_cast<std::int8_t>(i % 101);
    std::vector<std::int64_t> a, b;
    // Multiplying and reducing modulo n spreads the positions over all rows, with many repeats.
    for (std::size_t i = 0; i < 900000; ++i) a.push_back(static_cast<std::int64_t>((i * 7919) % n));
    for (std::size_t i = 0; i < 700001; ++i) b.push_back(static_cast<std::int64_t>((i * 104729) % n));
    // An empty middle part with a null pointer must add nothing and must not be read.
    Positions parts[] = {{a.data(), a.size()}, {nullptr, 0}, {b.data(), b.size()}};
    const std::size_t total = a.size() + b.size();
    RowSource wide_rows{reinterpret_cast<const char*>(wide.data()), static_cast<std::int64_t>(n), 24, 1, 24, 24};
    // Starts 8 bytes into the table and keeps the 24-byte row stride, so each row is just the
    // second double of a table row.
    RowSource column{reinterpret_cast<const char*>(wide.data() + 1), static_cast<std::int64_t>(n), 24, 1, 8, 8};
    RowSource bytes{reinterpret_cast<const char*>(narrow.data()), static_cast<std::int64_t>(n), 1, 1, 1, 1};

    std::vector<double> want_wide(total * 3), want_column(total);
    std::vector<std::int8_t> want_bytes(total);
    ASSERT_TRUE(gather_rows(wide_rows, parts, 3, reinterpret_cast<char*>(want_wide.data())));
    ASSERT_TRUE(gather_rows(column, parts, 3, reinterpret_cast<char*>(want_column.data())));
    ASSERT_TRUE(gather_rows(bytes, parts, 3, reinterpret_cast<char*>(want_bytes.data())));
    for (unsigned threads : {1u, 2u, 7u}) {
        std::vector<double> got_wide(total * 3), got_column(total);
        std::vector<std::int8_t> got_bytes(total);
        GatherTarget targets[] = {{wide_rows, reinterpret_cast<char*>(got_wide.data())},
                                  {column, reinterpret_cast<char*>(got_column.data())},
                                  {bytes, reinterpret_cast<char*>(got_bytes.data())}};
        // The multi-target form on 1, 2 and 7 threads must reproduce each single-target gather
        // byte for byte.
        ASSERT_TRUE(gather_rows(targets, 3, parts, 3, threads)) << threads;
        EXPECT_EQ(got_wide, want_wide) << threads;
        EXPECT_EQ(got_column, want_column) << threads;
        EXPECT_EQ(got_bytes, want_bytes) << threads;
    }
    // A position beyond a shorter target's rows fails the whole call.
    RowSource short_bytes = bytes;
    // With only 100 rows, most positions fall outside this target, so the call must fail even
    // though the wide target is valid.
    short_bytes.rows = 100;
    std::vector<double> got_wide(total * 3);
    std::vector<std::int8_t> got_bytes(total);
    GatherTarget targets[] = {{wide_rows, reinterpret_cast<char*>(got_wide.data())},
                              {short_bytes, reinterpret_cast<char*>(got_bytes.data())}};
    EXPECT_FALSE(gather_rows(targets, 2, parts, 3, 4));
}

}  // namespace
