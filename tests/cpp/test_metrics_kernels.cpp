/*
 * Tests the metric counting kernels against plain per-row reference loops: count_metrics,
 * count_metrics_by_group, count_changes and count_true. Small hand-made cases pin down the
 * conversion and refusal rules. Generated columns cover every dtype, packed and strided, at
 * lengths around word and block edges, on each instruction set and at several thread counts. These
 * are checked against a reference that reads each element with memcpy and converts it with a plain
 * C++ cast. A MetricTests value only holds pointers to the label column, domain and scalars, so
 * every one of those must outlive the calls that use it.
 */
#include "kernels/metrics_kernels.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <cstring>
#include <random>
#include <string>
#include <tuple>
#include <vector>

using namespace ruvo::kernels;

namespace {

// Builds a packed view over v's buffer without copying it, so v must stay alive and unresized
// while the Column is in use.
template <typename T>
Column column(const std::vector<T>& v, DType t) {
    return Column{v.data(), t, v.size()};
}

// Straightforward per-row counts, the reference for every block layout.
GroupCounts reference(const std::vector<std::int64_t>& pred, const std::vector<std::int64_t>& label,
                      const std::vector<std::int64_t>& prot, std::int64_t group, std::int64_t pos, std::int64_t neg) {
    GroupCounts c;
    for (std::size_t i = 0; i < pred.size(); ++i) {
        // Rows whose protected value is not the group are skipped entirely, including their label
        // and prediction.
        if (prot[i] != group) continue;
        bool eq = pred[i] == label[i];
        c.rows += 1;
        c.pred_eq_label += eq;
        c.label_pos += label[i] == pos;
        // A correct positive needs both pred == label and a positive label; a row with pred 1 and
        // label 0 adds only to pred_pos.
        c.correct_pos += eq && label[i] == pos;
        c.label_neg += label[i] == neg;
        c.correct_neg += eq && label[i] == neg;
        c.pred_pos += pred[i] == pos;
    }
    return c;
}

// EXPECT rather than ASSERT, so every differing field is reported, not just the first.
void expect_same(const GroupCounts& a, const GroupCounts& b) {
    EXPECT_EQ(a.rows, b.rows);
    EXPECT_EQ(a.pred_eq_label, b.pred_eq_label);
    EXPECT_EQ(a.label_pos, b.label_pos);
    EXPECT_EQ(a.correct_pos, b.correct_pos);
    EXPECT_EQ(a.label_neg, b.label_neg);
    EXPECT_EQ(a.correct_neg, b.correct_neg);
    EXPECT_EQ(a.pred_pos, b.pred_pos);
}

// Owns the domain and scalars that tests() points at, so a MetricTests from it is valid only while
// this AllTests and the passed label Column both live.
struct AllTests {
    Domain pl = Domain::Int64;
    Scalar pos = Scalar::of_int(1), neg = Scalar::of_int(0);
    MetricTests tests(const Column& label) {
        MetricTests t;
        t.label = &label;
        t.pred_label = &pl;
        t.label_pos = &pos;
        t.label_neg = &neg;
        // The same scalar serves as positive label and positive prediction.
        t.pred_pos = &pos;
        return t;
    }
};

}  // namespace

// Sizes around the block length catch a lost or double-counted tail.
class GroupPass : public ::testing::TestWithParam<std::size_t> {};

TEST_P(GroupPass, MatchesPerRowCountsForBothGroups) {
    std::size_t n = GetParam();
    // Seeding from n gives each size its own data while keeping every run reproducible.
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
    // Privileged rows have protected value 0 and unprivileged rows 1; rows holding 2 land in
    // neither output.
    ASSERT_TRUE(count_metrics_by_group(p, all.tests(l), r, Scalar::of_int(0), Scalar::of_int(1), priv, unpriv));
    expect_same(priv, reference(pred, label, prot, 0, 1, 0));
    expect_same(unpriv, reference(pred, label, prot, 1, 1, 0));

    ASSERT_TRUE(count_metrics(p, all.tests(l), whole));
    // A constant protected column with group 5 makes the reference count every row, which is what
    // count_metrics must return.
    std::vector<std::int64_t> everyone(n, 5);
    expect_same(whole, reference(pred, label, everyone, 5, 1, 0));
}

// 0 and 1 cover empty and single-row input, 1023 to 1025 sit on either side of 1024, and 5000
// spans several blocks plus a tail.
INSTANTIATE_TEST_SUITE_P(Sizes, GroupPass, ::testing::Values(0, 1, 1023, 1024, 1025, 5000));

// Equal privileged and unprivileged values put rows 0 and 1 into both groups; only row 0 has pred
// == label == 1, so correct_pos is 1.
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

// Group -1 holds rows 0 to 2: 1.0 vs 1 and 0.0 vs 0 are equal in float64 but 1.5 vs 1 is not,
// giving pred_eq_label 2. Labels 1 and 1 give label_pos 2, and only row 0 is a correct positive.
// The int8 value 2 puts row 3 alone in the other group.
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

// Only pred_pos is requested here, so no label column is supplied; bytes 1, 2 and 255 all compare
// equal to 1, giving 3.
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
    // The top uint64 value appears twice and must match an unsigned scalar exactly, with no signed
    // reinterpretation.
    std::vector<std::uint64_t> big{~0ULL, 1, ~0ULL};
    Scalar top = Scalar::of_uint(~0ULL);
    MetricTests t;
    t.pred_pos = &top;
    GroupCounts c;
    ASSERT_TRUE(count_metrics(column(big, DType::UInt64), t, c));
    EXPECT_EQ(c.pred_pos, 2);

    std::vector<float> f{0.1f, 0.5f};
    // 0.1f widened to double is not the double 0.1, so the scalar is built from the widened float
    // and matches only the first element.
    Scalar tenth = Scalar::of_float(static_cast<double>(0.1f));
    t.pred_pos = &tenth;
    // c still holds 2 from the call above, so expecting 1 also requires count_metrics to overwrite
    // its output rather than add to it.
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
    // Label of length 2 against a prediction of length 3.
    EXPECT_FALSE(count_metrics(column(a, DType::Int64), all.tests(short_label), c));

    Column prot = column(b, DType::Int64);
    Column label = column(a, DType::Int64);
    // Here the protected column is the short one while pred and label agree.
    EXPECT_FALSE(count_metrics_by_group(column(a, DType::Int64), all.tests(label), prot, Scalar::of_int(1),
                                        Scalar::of_int(0), c, d));

    // Floats never read as integers; signed values never as unsigned.
    Column float_label = column(f, DType::Float64);
    // A float64 label cannot be compared in the Int64 pair domain.
    EXPECT_FALSE(count_metrics(column(a, DType::Int64), all.tests(float_label), c));
    MetricTests t;
    Scalar u = Scalar::of_uint(1);
    t.pred_pos = &u;
    // An int8 prediction with an unsigned positive scalar is refused.
    EXPECT_FALSE(count_metrics(column(s, DType::Int8), t, c));

    // A needed label that is missing.
    MetricTests no_label;
    Domain pl = Domain::Int64;
    no_label.pred_label = &pl;
    // Setting pred_label without a label column is refused.
    EXPECT_FALSE(count_metrics(column(a, DType::Int64), no_label, c));
    Column null_data{nullptr, DType::Int64, 3};
    // A null data pointer is refused even though the size claims 3 rows.
    EXPECT_FALSE(count_metrics(null_data, t, c));
}

// Rows: 1→0 is pos to neg, 0→1 is neg to pos, and 2 on either side counts as neither outcome
// there. That gives initial pos rows 0, 1 and 4, initial neg row 2, final pos rows 1 and 2, and
// final neg rows 0 and 3. The int64 initial and float64 final columns each compare with scalars in
// their own domain.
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
    // Initial and final columns of different lengths are refused.
    EXPECT_FALSE(count_changes(column(initial, DType::Int64), Scalar::of_int(1), Scalar::of_int(0),
                               column(shorter, DType::Int64), Scalar::of_int(1), Scalar::of_int(0), c));
}

// ---------------------------------------------------------------- every dtype, layout and instruction set

namespace {

// A column of any dtype built from small integer codes, with NaN and -0.0 among
// the floats, non-canonical bytes among the bools, and `step` elements apart.
struct TypedColumn {
    // Backing the bytes with 8-byte words aligns the start for every dtype.
    std::vector<std::uint64_t> storage;  // 8-byte words keep every dtype aligned
    // Points into storage, so a copied TypedColumn's column would still refer to the original's
    // buffer.
    Column column;

    TypedColumn(DType t, const std::vector<int>& codes, std::size_t step) {
        std::size_t size = itemsize(t);
        // Rounds the bytes up to whole words and adds one spare word; three int16 codes at step 3
        // need 18 bytes, so (18 + 7) / 8 + 1 = 4 words.
        storage.assign((codes.size() * step * size + 7) / 8 + 1, 0);
        auto* base = reinterpret_cast<unsigned char*>(storage.data());
        for (std::size_t i = 0; i < codes.size(); ++i) write(t, base + i * step * size, codes[i]);
        // A stride of 0 marks a packed column, matching how read_as falls back to itemsize.
        column = Column{base, t, codes.size(), step == 1 ? 0 : static_cast<std::ptrdiff_t>(step * size)};
    }

    // Codes 0..2 are the values 0..2; code 3 is NaN for floats, 2 for bools (a
    // byte numpy reads as True) and -1 for integers (the top value when unsigned).
    static void write(DType t, unsigned char* at, int code) {
        // memcpy writes any dtype at any byte offset without aliasing or alignment concerns.
        auto put = [at](auto v) { std::memcpy(at, &v, sizeof v); };
        switch (t) {
            // code % 2 turns code 2 into byte 0 for bools, so only codes 1 and 3 give true bytes,
            // and code 3 is the non-canonical 2.
            case DType::Bool: put(static_cast<std::uint8_t>(code == 3 ? 2 : code % 2)); break;
            case DType::Int8: put(static_cast<std::int8_t>(code == 3 ? -1 : code)); break;
            case DType::Int16: put(static_cast<std::int16_t>(code == 3 ? -1 : code)); break;
            case DType::Int32: put(static_cast<std::int32_t>(code == 3 ? -1 : code)); break;
            case DType::Int64: put(static_cast<std::int64_t>(code == 3 ? -1 : code)); break;
            case DType::UInt8: put(static_cast<std::uint8_t>(code == 3 ? -1 : code)); break;
            case DType::UInt16: put(static_cast<std::uint16_t>(code == 3 ? -1 : code)); break;
            case DType::UInt32: put(static_cast<std::uint32_t>(code == 3 ? -1 : code)); break;
            case DType::UInt64: put(static_cast<std::uint64_t>(code == 3 ? -1 : code)); break;
            // Code 0 is written as -0.0, so equality with a +0.0 or integer 0 scalar is also
            // exercised.
            case DType::Float32: put(code == 3 ? NAN : code == 0 ? -0.0f : static_cast<float>(code)); break;
            case DType::Float64: put(code == 3 ? NAN : code == 0 ? -0.0 : static_cast<double>(code)); break;
        }
    }
};

// Element i of a column converted into a domain the plain C++ way: the reference.
template <typename D>
D read_as(const Column& c, std::size_t i) {
    std::size_t size = itemsize(c.dtype);
    // Stride 0 means packed, so the step is the item size.
    const auto* at = static_cast<const unsigned char*>(c.data) + i * (c.stride ? c.stride : size);
    auto get = [at](auto v) {
        std::memcpy(&v, at, sizeof v);
        return v;
    };
    switch (c.dtype) {
        // A bool byte becomes 0 or 1 before conversion, so byte 2 reads as 1 in every domain.
        case DType::Bool: return static_cast<D>(get(std::uint8_t{}) != 0);
        case DType::Int8: return static_cast<D>(get(std::int8_t{}));
        case DType::Int16: return static_cast<D>(get(std::int16_t{}));
        case DType::Int32: return static_cast<D>(get(std::int32_t{}));
        case DType::Int64: return static_cast<D>(get(std::int64_t{}));
        case DType::UInt8: return static_cast<D>(get(std::uint8_t{}));
        case DType::UInt16: return static_cast<D>(get(std::uint16_t{}));
        case DType::UInt32: return static_cast<D>(get(std::uint32_t{}));
        case DType::UInt64: return static_cast<D>(get(std::uint64_t{}));
        case DType::Float32: return static_cast<D>(get(float{}));
        case DType::Float64: return static_cast<D>(get(double{}));
    }
    return D{};
}

// Reference for pred == label: both elements are converted into the pair domain d before
// comparing.
bool equal_in(Domain d, const Column& a, std::size_t i, const Column& b, std::size_t j) {
    switch (d) {
        case Domain::Int64: return read_as<std::int64_t>(a, i) == read_as<std::int64_t>(b, j);
        case Domain::UInt64: return read_as<std::uint64_t>(a, i) == read_as<std::uint64_t>(b, j);
        case Domain::Float64: return read_as<double>(a, i) == read_as<double>(b, j);
    }
    return false;
}

// The scalar's own domain picks the conversion, so a column is compared as signed, unsigned or
// double depending on the scalar alone.
bool equal_to(const Column& a, std::size_t i, const Scalar& s) {
    switch (s.domain) {
        case Domain::Int64: return read_as<std::int64_t>(a, i) == s.i;
        case Domain::UInt64: return read_as<std::uint64_t>(a, i) == s.u;
        case Domain::Float64: return read_as<double>(a, i) == s.f;
    }
    return false;
}

// The pos and neg scalars serve both as labels and as predictions; priv and unpriv are compared
// against the protected column.
struct Case {
    DType pred, label, prot;
    Domain pair;                    // domain of pred == label
    Scalar pos, neg, priv, unpriv;  // in the domains their columns compare in
};

// Signed and bool dtypes get an Int64 scalar, unsigned ones a UInt64 scalar, and floats a Float64
// scalar.
Scalar in_domain(DType t, double v) {
    if (t == DType::Float32 || t == DType::Float64) return Scalar::of_float(v);
    if (t == DType::UInt8 || t == DType::UInt16 || t == DType::UInt32 || t == DType::UInt64)
        return Scalar::of_uint(static_cast<std::uint64_t>(v));
    return Scalar::of_int(static_cast<std::int64_t>(v));
}

Domain pair_domain_of(DType t) {
    if (t == DType::Float32 || t == DType::Float64) return Domain::Float64;
    if (t == DType::UInt8 || t == DType::UInt16 || t == DType::UInt32 || t == DType::UInt64) return Domain::UInt64;
    return Domain::Int64;
}

// The order fixes the case indices: cases()[2] is Int16, [4] is Int64 and [10] is Float64.
const DType kAllDTypes[] = {DType::Bool,   DType::Int8,   DType::Int16,  DType::Int32,   DType::Int64,  DType::UInt8,
                            DType::UInt16, DType::UInt32, DType::UInt64, DType::Float32, DType::Float64};

std::vector<Case> cases() {
    std::vector<Case> out;
    // The first eleven cases use one dtype per column set, with privileged group 0, unprivileged
    // 1, positive 1 and negative 0.
    for (DType t : kAllDTypes) {
        // One dtype for all three columns: the columns are read in their own type.
        out.push_back({t, t, t, pair_domain_of(t), in_domain(t, 1), in_domain(t, 0), in_domain(t, 0), in_domain(t, 1)});
    }
    // Values no element holds, or that only some types can: 300 fits no 8-bit type,
    // -1 no unsigned one read as signed, 0.1 no float32, 1.5 no integer.
    out.push_back({DType::Int8, DType::Int8, DType::UInt8, Domain::Int64, Scalar::of_int(300), Scalar::of_int(-1),
                   Scalar::of_int(-1), Scalar::of_int(255)});
    // Float32 throughout: 0.1 and NaN match no element, and priv -0.0 matches elements written as
    // -0.0. In the Int8/UInt8 case above, 255 from a code-3 uint8 element equals unpriv, while
    // priv -1 matches no row.
    out.push_back({DType::Float32, DType::Float32, DType::Float32, Domain::Float64, Scalar::of_float(0.1),
                   Scalar::of_float(NAN), Scalar::of_float(-0.0), Scalar::of_float(2.0)});
    // Int16 protected code 3 is -1, so the privileged group is exactly the code-3 rows.
    out.push_back({DType::Int32, DType::Int32, DType::Int16, Domain::Int64, Scalar::of_int(1), Scalar::of_int(0),
                   Scalar::of_int(-1), Scalar::of_int(2)});
    // Int16 compared in float64: neg 1.5 matches nothing, and priv -1.0 matches code-3 rows.
    out.push_back({DType::Int16, DType::Int16, DType::Int16, Domain::Float64, Scalar::of_float(1.0),
                   Scalar::of_float(1.5), Scalar::of_float(-1.0), Scalar::of_float(0.0)});
    // Bools read only as 0 or 1, so pos 2 and unpriv -1 match nothing, while neg 1 matches both
    // byte 1 and byte 2.
    out.push_back({DType::Bool, DType::Bool, DType::Bool, Domain::Int64, Scalar::of_int(2), Scalar::of_int(1),
                   Scalar::of_int(1), Scalar::of_int(-1)});
    // The top uint64 value comes from code 3, so it is both the positive outcome and the
    // unprivileged group.
    out.push_back({DType::UInt64, DType::UInt64, DType::UInt64, Domain::UInt64, Scalar::of_uint(~0ULL),
                   Scalar::of_uint(1), Scalar::of_uint(2), Scalar::of_uint(~0ULL)});
    // Mixed dtypes, and 64-bit integers that compare in float64.
    out.push_back({DType::Int8, DType::Int64, DType::Int16, Domain::Int64, Scalar::of_int(1), Scalar::of_int(0),
                   Scalar::of_int(0), Scalar::of_int(1)});
    // Float32 pred against int32 label in float64; the NaN unprivileged value matches no protected
    // row, so that group stays empty.
    out.push_back({DType::Float32, DType::Int32, DType::Float64, Domain::Float64, Scalar::of_float(1.0),
                   Scalar::of_float(0.0), Scalar::of_float(0.0), Scalar::of_float(NAN)});
    // 64-bit integer predictions compared with float64 labels in float64, with integer group
    // values for the int64 protected column.
    out.push_back({DType::Int64, DType::Float64, DType::Int64, Domain::Float64, Scalar::of_float(1.0),
                   Scalar::of_float(0.0), Scalar::of_int(0), Scalar::of_int(-1)});
    // Bool pred against uint8 label in the unsigned domain, with the bool protected column grouped
    // by Int64 scalars.
    out.push_back({DType::Bool, DType::UInt8, DType::Bool, Domain::UInt64, Scalar::of_uint(1), Scalar::of_uint(0),
                   Scalar::of_int(1), Scalar::of_int(0)});
    return out;
}

// A null prot means every row counts. Fields outside want stay zero, and describe compares all
// seven, so the kernel must leave unrequested fields at zero too.
GroupCounts reference_counts(const Column& pred, const Column& label, const Column* prot, const Scalar* group,
                             const Case& k, unsigned want) {
    GroupCounts c;
    for (std::size_t i = 0; i < pred.size; ++i) {
        if (prot && !equal_to(*prot, i, *group)) continue;
        bool eq = equal_in(k.pair, pred, i, label, i);
        bool lpos = equal_to(label, i, k.pos), lneg = equal_to(label, i, k.neg);
        if (want & kRows) c.rows += 1;
        if (want & kPredEqLabel) c.pred_eq_label += eq;
        if (want & kLabelPos) c.label_pos += lpos;
        if (want & kCorrectPos) c.correct_pos += eq && lpos;
        if (want & kLabelNeg) c.label_neg += lneg;
        if (want & kCorrectNeg) c.correct_neg += eq && lneg;
        if (want & kPredPos) c.pred_pos += equal_to(pred, i, k.pos);
    }
    return c;
}

// Joining every field into one string lets a single EXPECT_EQ show all seven counts on a mismatch.
std::string describe(const GroupCounts& c) {
    return std::to_string(c.rows) + "/" + std::to_string(c.pred_eq_label) + "/" + std::to_string(c.label_pos) + "/" +
           std::to_string(c.correct_pos) + "/" + std::to_string(c.label_neg) + "/" + std::to_string(c.correct_neg) +
           "/" + std::to_string(c.pred_pos);
}

std::vector<int> random_codes(std::size_t n, unsigned seed) {
    std::mt19937 rng(seed);
    std::vector<int> codes(n);
    // About one draw in eight yields the special code 3; the rest are 0, 1 or 2 uniformly.
    for (int& c : codes) c = static_cast<int>(rng() % 8) < 7 ? static_cast<int>(rng() % 3) : 3;
    return codes;
}

// The counts each metric asks for, and everything at once.
const unsigned kShapes[] = {kRows | kPredEqLabel, kLabelPos | kCorrectPos, kLabelNeg | kCorrectNeg, kRows | kPredPos,
                            kAllCounts};

// Different seeds per column keep pred, label and prot uncorrelated, and adding n gives each
// length fresh data.
void check_case(const Case& k, std::size_t n, std::size_t step, Isa isa, unsigned threads) {
    TypedColumn pred(k.pred, random_codes(n, 1 + static_cast<unsigned>(n)), step);
    TypedColumn label(k.label, random_codes(n, 2 + static_cast<unsigned>(n)), step);
    TypedColumn prot(k.prot, random_codes(n, 3 + static_cast<unsigned>(n)), step);
    Domain pair = k.pair;
    MetricTests t;
    // These pointers refer to the TypedColumns and to k, all of which outlive the loop below.
    t.label = &label.column;
    t.pred_label = &pair;
    t.label_pos = &k.pos;
    t.label_neg = &k.neg;
    t.pred_pos = &k.pos;
    for (unsigned want : kShapes) {
        t.counts = want;
        SCOPED_TRACE("counts " + std::to_string(want));
        GroupCounts a, b, whole;
        // An ASSERT failure returns only from check_case, so the caller's loop goes on with the
        // next case.
        ASSERT_TRUE(count_metrics_by_group(pred.column, t, prot.column, k.priv, k.unpriv, a, b, isa, threads));
        EXPECT_EQ(describe(a), describe(reference_counts(pred.column, label.column, &prot.column, &k.priv, k, want)));
        EXPECT_EQ(describe(b), describe(reference_counts(pred.column, label.column, &prot.column, &k.unpriv, k, want)));
        ASSERT_TRUE(count_metrics(pred.column, t, whole, isa, threads));
        EXPECT_EQ(describe(whole), describe(reference_counts(pred.column, label.column, nullptr, nullptr, k, want)));
    }
}

}  // namespace

class EveryPath : public ::testing::TestWithParam<std::tuple<Isa, std::size_t, std::size_t>> {};

// Lengths around the 64-row word and the block, packed and strided, on each
// instruction set the CPU has.
TEST_P(EveryPath, CountsEqualPerRowReference) {
    // Each run combines an instruction set, a length n and an element step of 1 (packed) or 3
    // (strided).
    auto [isa, n, step] = GetParam();
    // Lets the suite run on machines without AVX2, reporting a skip rather than a failure.
    if (!isa_supported(isa)) GTEST_SKIP() << "instruction set not available";
    auto all = cases();
    for (std::size_t i = 0; i < all.size(); ++i) {
        SCOPED_TRACE("case " + std::to_string(i));
        // One thread here; ThreadsTest covers the multi-threaded split.
        check_case(all[i], n, step, isa, 1);
    }
}

// 63 to 65 straddle a 64-row word, 2047 and 2049 straddle 2048, and 4227 adds a ragged tail past
// two such spans.
INSTANTIATE_TEST_SUITE_P(Layouts, EveryPath,
                         ::testing::Combine(::testing::Values(Isa::Scalar, Isa::Avx2),
                                            ::testing::Values(0, 1, 63, 64, 65, 2047, 2049, 4227),
                                            ::testing::Values(1, 3)));

TEST(ThreadsTest, SameCountsWhateverTheThreadCount) {
    // Large enough for several chunks of each column width.
    std::size_t n = 600001;
    // Cases 4, 2 and 10 are the Int64, Int16 and Float64 single-dtype cases, covering 8- and
    // 2-byte element widths.
    for (const Case& k : {cases()[4], cases()[2], cases()[10]}) {
        for (unsigned threads : {2u, 3u, 8u}) check_case(k, n, 1, Isa::Best, threads);
    }
    // A strided run with an odd length, so chunks must respect the stride too.
    check_case(cases()[4], 300007, 2, Isa::Best, 4);
}

TEST(ChangesTest, EveryDtypeAndInstructionSetEqualsReference) {
    for (Isa isa : {Isa::Scalar, Isa::Avx2}) {
        if (!isa_supported(isa)) continue;
        for (const Case& k : cases()) {
            for (std::size_t step : {1, 2}) {
                // 2120 rows, so the data passes a 2048 span, a further 64-row word and a 7-row
                // tail.
                std::size_t n = 2049 + 64 + 7;
                // The initial column takes the case's pred dtype and the final column its label
                // dtype, both compared with k.pos and k.neg.
                TypedColumn initial(k.pred, random_codes(n, 5), step), final_(k.label, random_codes(n, 6), step);
                ChangeCounts c;
                ASSERT_TRUE(count_changes(initial.column, k.pos, k.neg, final_.column, k.pos, k.neg, c, isa));
                ChangeCounts r;
                for (std::size_t i = 0; i < n; ++i) {
                    bool ip = equal_to(initial.column, i, k.pos), in = equal_to(initial.column, i, k.neg);
                    bool fp = equal_to(final_.column, i, k.pos), fn = equal_to(final_.column, i, k.neg);
                    r.initial_pos += ip;
                    r.initial_neg += in;
                    r.final_pos += fp;
                    r.final_neg += fn;
                    // A move needs the positive outcome before and the negative one after; rows
                    // matching neither side add nothing.
                    r.pos_to_neg += ip && fn;
                    r.neg_to_pos += in && fp;
                }
                EXPECT_EQ(c.initial_pos, r.initial_pos);
                EXPECT_EQ(c.initial_neg, r.initial_neg);
                EXPECT_EQ(c.final_pos, r.final_pos);
                EXPECT_EQ(c.final_neg, r.final_neg);
                EXPECT_EQ(c.pos_to_neg, r.pos_to_neg);
                EXPECT_EQ(c.neg_to_pos, r.neg_to_pos);
            }
        }
    }
}

TEST(CountTrueTest, OddLengthsOnEachInstructionSet) {
    std::mt19937 rng(11);
    std::vector<std::uint8_t> bytes(5000);
    // About a quarter of the bytes are forced to zero and the rest are random, so any non-zero
    // value must count as true.
    for (auto& b : bytes) b = static_cast<std::uint8_t>(rng() % 4 == 0 ? 0 : rng() % 256);
    for (Isa isa : {Isa::Scalar, Isa::Avx2}) {
        if (!isa_supported(isa)) continue;
        // Lengths around 32- and 64-byte widths and a 2048 span, plus a long ragged tail.
        for (std::size_t n : {0, 1, 31, 63, 64, 65, 2048, 2049, 4999}) {
            std::int64_t expected = 0;
            for (std::size_t i = 0; i < n; ++i) expected += bytes[i] != 0;
            EXPECT_EQ(count_true(bytes.data(), n, isa), expected) << n;
        }
    }
}

TEST(ConversionTest, SixtyFourBitIntegersCompareAsFloat64WhenAskedTo) {
    // 2^53 + 1 becomes 2^53 in float64 (ties to even), so it equals 2^53.0 there.
    const std::int64_t big = std::int64_t{1} << 53;
    // In float64, big + 1 rounds to big but big + 2 stays distinct. The positive scalar therefore
    // matches rows 0 and 1, and the labels match rows 0, 1 and 3.
    std::vector<std::int64_t> pred{big, big + 1, big + 2, -1};
    std::vector<double> label{static_cast<double>(big), static_cast<double>(big), static_cast<double>(big), -1.0};
    // Unsigned 2^53 + 1 also rounds to 2^53 in float64, while 3 matches nothing, so pred_pos is 1.
    std::vector<std::uint64_t> upred{static_cast<std::uint64_t>(big) + 1, 3};
    for (Isa isa : {Isa::Scalar, Isa::Avx2}) {
        if (!isa_supported(isa)) continue;
        Domain f = Domain::Float64;
        Scalar at = Scalar::of_float(static_cast<double>(big));
        MetricTests t;
        Column l = column(label, DType::Float64);
        t.label = &l;
        t.pred_label = &f;
        t.pred_pos = &at;
        GroupCounts c;
        // The Float64 pair domain forces the int64 predictions to be converted before comparing,
        // instead of being compared as integers.
        ASSERT_TRUE(count_metrics(column(pred, DType::Int64), t, c, isa));
        EXPECT_EQ(c.pred_pos, 2);
        EXPECT_EQ(c.pred_eq_label, 3);
        MetricTests u;
        u.pred_pos = &at;
        ASSERT_TRUE(count_metrics(column(upred, DType::UInt64), u, c, isa));
        EXPECT_EQ(c.pred_pos, 1);
    }
}
