// Counting kernels behind ruvo_core.metrics: one sequential pass over contiguous
// numeric columns yields every count the fairness metrics need, for one group of
// rows or for the privileged and unprivileged groups at once. No Python inside;
// the caller decides the comparison domain exactly as numpy's == would promote.
#pragma once

#include <cstddef>
#include <cstdint>

namespace ruvo::kernels {

enum class DType { Bool, Int8, Int16, Int32, Int64, UInt8, UInt16, UInt32, UInt64, Float32, Float64 };

// The type in which two values are compared; every element converts into it the
// way a C cast (and numpy's cast) does.
enum class Domain { Int64, UInt64, Float64 };

std::size_t itemsize(DType t);

// A contiguous, aligned one-dimensional buffer of `size` elements of `dtype`.
struct Column {
    const void* data = nullptr;
    DType dtype = DType::Int64;
    std::size_t size = 0;
};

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

// What one pass compares. A null pointer leaves that test (and its counts) out.
struct MetricTests {
    const Column* label = nullptr;         // needed by pred_label and the label tests
    const Domain* pred_label = nullptr;    // domain of pred == label
    const Scalar* label_pos = nullptr;     // label == positive outcome
    const Scalar* label_neg = nullptr;     // label == negative outcome
    const Scalar* pred_pos = nullptr;      // pred == positive outcome
};

// Returns false (and counts nothing) when the columns' sizes differ or a needed
// column has no data.
bool count_metrics(const Column& pred, const MetricTests& tests, GroupCounts& out);

// Both groups in one pass: a row belongs to the first group when protected ==
// `privileged` and to the second when protected == `unprivileged` (both tests are
// independent, as two masks are).
bool count_metrics_by_group(const Column& pred, const MetricTests& tests, const Column& protected_values,
                            const Scalar& privileged, const Scalar& unprivileged, GroupCounts& priv,
                            GroupCounts& unpriv);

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
                   const Scalar& final_pos, const Scalar& final_neg, ChangeCounts& out);

// Number of non-zero bytes of a boolean buffer.
std::int64_t count_true(const std::uint8_t* data, std::size_t size);

}  // namespace ruvo::kernels
