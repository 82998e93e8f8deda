#include "kernels/metrics_kernels.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <random>
#include <vector>

using namespace ruvo::kernels;

namespace {

template <typename T>
Column column(const std::vector<T>& v, DType t) {
    return Column{v.data(), t, v.size()};
}

// Straightforward per-row counts, the reference for every block layout.
GroupCounts reference(const std::vector<std::int64_t>& pred, const std::vector<std::int64_t>& label,
                      const std::vector<std::int64_t>& prot, std::int64_t group, std::int64_t pos, std::int64_t neg) {
    GroupCounts c;
    for (std::size_t i = 0; i < pred.size(); ++i) {
        if (prot[i] != group) continue;
        bool eq = pred[i] == label[i];
        c.rows += 1;
        c.pred_eq_label += eq;
        c.label_pos += label[i] == pos;
        c.correct_pos += eq && label[i] == pos;
        c.label_neg += label[i] == neg;
        c.correct_neg += eq && label[i] == neg;
        c.pred_pos += pred[i] == pos;
    }
    return c;
}

void expect_same(const GroupCounts& a, const GroupCounts& b) {
    EXPECT_EQ(a.rows, b.rows);
    EXPECT_EQ(a.pred_eq_label, b.pred_eq_label);
    EXPECT_EQ(a.label_pos, b.label_pos);
    EXPECT_EQ(a.correct_pos, b.correct_pos);
    EXPECT_EQ(a.label_neg, b.label_neg);
    EXPECT_EQ(a.correct_neg, b.correct_neg);
    EXPECT_EQ(a.pred_pos, b.pred_pos);
}

struct AllTests {
    Domain pl = Domain::Int64;
    Scalar pos = Scalar::of_int(1), neg = Scalar::of_int(0);
    MetricTests tests(const Column& label) {
        MetricTests t;
        t.label = &label;
        t.pred_label = &pl;
        t.label_pos = &pos;
        t.label_neg = &neg;
        t.pred_pos = &pos;
        return t;
    }
};

}  // namespace

// Sizes around the block length catch a lost or double-counted tail.
class GroupPass : public ::testing::TestWithParam<std::size_t> {};

TEST_P(GroupPass, MatchesPerRowCountsForBothGroups) {
    std::size_t n = GetParam();
    std::mt19937 rng(static_cast<unsigned>(n) + 7);
    std::uniform_int_distribution<int> three(0, 2);
    std::vector<std::int64_t> pred(n), label(n), prot(n);
    for (std::size_t i = 0; i < n; ++i) {
        pred[i] = three(rng);  // 2 is neither outcome
        label[i] = three(rng);
        prot[i] = three(rng);  // 2 is in neither group
    }
    Column p = column(pred, DType::Int64), l = column(label, DType::Int64), r = column(prot, DType::Int64);
    AllTests all;
    GroupCounts priv, unpriv, whole;
    ASSERT_TRUE(count_metrics_by_group(p, all.tests(l), r, Scalar::of_int(0), Scalar::of_int(1), priv, unpriv));
    expect_same(priv, reference(pred, label, prot, 0, 1, 0));
    expect_same(unpriv, reference(pred, label, prot, 1, 1, 0));

    ASSERT_TRUE(count_metrics(p, all.tests(l), whole));
    std::vector<std::int64_t> everyone(n, 5);
    expect_same(whole, reference(pred, label, everyone, 5, 1, 0));
}

INSTANTIATE_TEST_SUITE_P(Sizes, GroupPass, ::testing::Values(0, 1, 1023, 1024, 1025, 5000));

TEST(GroupPassTest, SameValueForBothGroupsPutsRowsInBoth) {
    std::vector<std::int64_t> pred{1, 0, 1}, label{1, 1, 1}, prot{3, 3, 4};
    AllTests all;
    Column l = column(label, DType::Int64);
    GroupCounts a, b;
    ASSERT_TRUE(count_metrics_by_group(column(pred, DType::Int64), all.tests(l), column(prot, DType::Int64),
                                       Scalar::of_int(3), Scalar::of_int(3), a, b));
    EXPECT_EQ(a.rows, 2);
    EXPECT_EQ(b.rows, 2);
    EXPECT_EQ(a.correct_pos, 1);
}

TEST(ConversionTest, MixedDtypesCompareInTheirDomain) {
    // float pred against int label in float64; int8 protected in int64.
    std::vector<double> pred{1.0, 0.0, 1.5, NAN};
    std::vector<std::int32_t> label{1, 0, 1, 1};
    std::vector<std::int8_t> prot{-1, -1, -1, 2};
    Domain pl = Domain::Float64;
    Scalar pos = Scalar::of_int(1);
    MetricTests t;
    Column l = column(label, DType::Int32);
    t.label = &l;
    t.pred_label = &pl;
    t.label_pos = &pos;
    GroupCounts a, b;
    ASSERT_TRUE(count_metrics_by_group(column(pred, DType::Float64), t, column(prot, DType::Int8),
                                       Scalar::of_int(-1), Scalar::of_int(2), a, b));
    EXPECT_EQ(a.rows, 3);
    EXPECT_EQ(a.pred_eq_label, 2);
    EXPECT_EQ(a.label_pos, 2);
    EXPECT_EQ(a.correct_pos, 1);
    EXPECT_EQ(b.rows, 1);
    EXPECT_EQ(b.pred_eq_label, 0);  // NaN equals nothing
}

TEST(ConversionTest, BoolBytesOtherThanOneReadAsTrue) {
    std::vector<std::uint8_t> pred{0, 1, 2, 255};
    Scalar one = Scalar::of_int(1);
    MetricTests t;
    t.pred_pos = &one;
    GroupCounts c;
    ASSERT_TRUE(count_metrics(column(pred, DType::Bool), t, c));
    EXPECT_EQ(c.pred_pos, 3);
    EXPECT_EQ(count_true(pred.data(), pred.size()), 3);
}

TEST(ConversionTest, UnsignedAndFloat32Columns) {
    std::vector<std::uint64_t> big{~0ULL, 1, ~0ULL};
    Scalar top = Scalar::of_uint(~0ULL);
    MetricTests t;
    t.pred_pos = &top;
    GroupCounts c;
    ASSERT_TRUE(count_metrics(column(big, DType::UInt64), t, c));
    EXPECT_EQ(c.pred_pos, 2);

    std::vector<float> f{0.1f, 0.5f};
    Scalar tenth = Scalar::of_float(static_cast<double>(0.1f));
    t.pred_pos = &tenth;
    ASSERT_TRUE(count_metrics(column(f, DType::Float32), t, c));
    EXPECT_EQ(c.pred_pos, 1);
}

TEST(GuardTest, RefusesMismatchedLengthsAndDomains) {
    std::vector<std::int64_t> a{1, 0, 1}, b{1, 0};
    std::vector<double> f{1.0, 0.0, 1.0};
    std::vector<std::int8_t> s{1, 0, 1};
    AllTests all;
    GroupCounts c, d;
    Column short_label = column(b, DType::Int64);
    EXPECT_FALSE(count_metrics(column(a, DType::Int64), all.tests(short_label), c));

    Column prot = column(b, DType::Int64);
    Column label = column(a, DType::Int64);
    EXPECT_FALSE(count_metrics_by_group(column(a, DType::Int64), all.tests(label), prot, Scalar::of_int(1),
                                        Scalar::of_int(0), c, d));

    // Floats never read as integers; signed values never as unsigned.
    Column float_label = column(f, DType::Float64);
    EXPECT_FALSE(count_metrics(column(a, DType::Int64), all.tests(float_label), c));
    MetricTests t;
    Scalar u = Scalar::of_uint(1);
    t.pred_pos = &u;
    EXPECT_FALSE(count_metrics(column(s, DType::Int8), t, c));

    // A needed label that is missing.
    MetricTests no_label;
    Domain pl = Domain::Int64;
    no_label.pred_label = &pl;
    EXPECT_FALSE(count_metrics(column(a, DType::Int64), no_label, c));
    Column null_data{nullptr, DType::Int64, 3};
    EXPECT_FALSE(count_metrics(null_data, t, c));
}

TEST(ChangesTest, CountsMovesBetweenOutcomes) {
    std::vector<std::int64_t> initial{1, 1, 0, 2, 1};
    std::vector<double> final_{0.0, 1.0, 1.0, 0.0, 2.0};
    ChangeCounts c;
    ASSERT_TRUE(count_changes(column(initial, DType::Int64), Scalar::of_int(1), Scalar::of_int(0),
                              column(final_, DType::Float64), Scalar::of_float(1.0), Scalar::of_float(0.0), c));
    EXPECT_EQ(c.pos_to_neg, 1);
    EXPECT_EQ(c.neg_to_pos, 1);
    EXPECT_EQ(c.initial_pos, 3);
    EXPECT_EQ(c.initial_neg, 1);
    EXPECT_EQ(c.final_pos, 2);
    EXPECT_EQ(c.final_neg, 2);

    std::vector<std::int64_t> shorter{1};
    EXPECT_FALSE(count_changes(column(initial, DType::Int64), Scalar::of_int(1), Scalar::of_int(0),
                               column(shorter, DType::Int64), Scalar::of_int(1), Scalar::of_int(0), c));
}
