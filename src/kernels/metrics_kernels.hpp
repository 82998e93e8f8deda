// Counting kernels behind ruvo_core.metrics: one sequential pass over numeric
// columns yields the counts a fairness metric needs, for one group of rows or for
// the privileged and unprivileged groups at once. Columns are compared in their
// own element type wherever that gives the same answer as the comparison domain,
// and the comparisons run on AVX2 when the CPU has it. No Python inside; the
// caller decides the comparison domain exactly as numpy's == would promote.
#pragma once

#include <cstddef>
#include <cstdint>

namespace ruvo::kernels {

enum class DType { Bool, Int8, Int16, Int32, Int64, UInt8, UInt16, UInt32, UInt64, Float32, Float64 };

// The type in which two values are compared; every element converts into it the
// way a C cast (and numpy's cast) does.
enum class Domain { Int64, UInt64, Float64 };

std::size_t itemsize(DType t);

// A one-dimensional buffer of `size` elements of `dtype`, aligned for its type,
// whose elements lie `stride` bytes apart (0: packed, itemsize apart).
struct Column {
    const void* data = nullptr;
    DType dtype = DType::Int64;
    std::size_t size = 0;
    std::ptrdiff_t stride = 0;
};

// The instruction set a pass runs on. Best is the widest the CPU offers; a set the
// CPU lacks is never used (the pass runs on Scalar instead).
enum class Isa { Best, Scalar, Avx2 };

bool isa_supported(Isa isa);

// A value already converted into the domain in which it is compared.
struct Scalar {
    Domain domain = Domain::Int64;
    std::int64_t i = 0;
    std::uint64_t u = 0;
    double f = 0.0;

    static Scalar of_int(std::int64_t v) { return Scalar{Domain::Int64, v, 0, 0.0}; }
    static Scalar of_uint(std::uint64_t v) { return Scalar{Domain::UInt64, 0, v, 0.0}; }
    static Scalar of_float(double v) { return Scalar{Domain::Float64, 0, 0, v}; }
};

// Counts over the rows of one group; a count is 0 when its test was not asked for.
struct GroupCounts {
    std::int64_t rows = 0;         // rows in the group
    std::int64_t pred_eq_label = 0;
    std::int64_t label_pos = 0;    // label == positive outcome
    std::int64_t correct_pos = 0;  // pred == label and label == positive outcome
    std::int64_t label_neg = 0;
    std::int64_t correct_neg = 0;
    std::int64_t pred_pos = 0;     // pred == positive outcome
};

// Bits naming the counts of GroupCounts, in field order.
enum CountBits : unsigned {
    kRows = 1u << 0,
    kPredEqLabel = 1u << 1,
    kLabelPos = 1u << 2,
    kCorrectPos = 1u << 3,
    kLabelNeg = 1u << 4,
    kCorrectNeg = 1u << 5,
    kPredPos = 1u << 6,
    kAllCounts = (1u << 7) - 1,
};

// What one pass compares. A null pointer leaves that test (and its counts) out;
// `counts` leaves out counts that are not wanted, and the tests only they need.
struct MetricTests {
    const Column* label = nullptr;         // needed by pred_label and the label tests
    const Domain* pred_label = nullptr;    // domain of pred == label
    const Scalar* label_pos = nullptr;     // label == positive outcome
    const Scalar* label_neg = nullptr;     // label == negative outcome
    const Scalar* pred_pos = nullptr;      // pred == positive outcome
    unsigned counts = kAllCounts;
};

// Returns false (and counts nothing) when the columns' sizes differ or a needed
// column has no data.
// Large inputs are split over up to `max_threads` threads; the counts are the same
// whatever the number.
bool count_metrics(const Column& pred, const MetricTests& tests, GroupCounts& out, Isa isa = Isa::Best,
                   unsigned max_threads = 1);

// Both groups in one pass: a row belongs to the first group when protected ==
// `privileged` and to the second when protected == `unprivileged` (both tests are
// independent, as two masks are).
bool count_metrics_by_group(const Column& pred, const MetricTests& tests, const Column& protected_values,
                            const Scalar& privileged, const Scalar& unprivileged, GroupCounts& priv,
                            GroupCounts& unpriv, Isa isa = Isa::Best, unsigned max_threads = 1);

struct ChangeCounts {
    std::int64_t initial_pos = 0;
    std::int64_t initial_neg = 0;
    std::int64_t final_pos = 0;
    std::int64_t final_neg = 0;
    std::int64_t pos_to_neg = 0;
    std::int64_t neg_to_pos = 0;
};

// The outcome values are given per column, since each column may compare in its
// own domain.
bool count_changes(const Column& initial, const Scalar& initial_pos, const Scalar& initial_neg, const Column& final_,
                   const Scalar& final_pos, const Scalar& final_neg, ChangeCounts& out, Isa isa = Isa::Best);

// Number of non-zero bytes of a boolean buffer.
std::int64_t count_true(const std::uint8_t* data, std::size_t size, Isa isa = Isa::Best);

}  // namespace ruvo::kernels
