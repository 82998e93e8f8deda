// Shared plumbing of the bias-source and leakage steps: threshold records, the
// training data in the form the native kernels read (with the checks that decide
// whether they may read it), the numpy formulations used otherwise, and the
// pandas helpers for the analysis tables.
#pragma once

#include <pybind11/numpy.h>

#include <cmath>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "kernels/analysis_kernels.hpp"
#include "pipelines/steps/steps.hpp"

namespace ruvo::steps::analysis {

py::object np();
py::object pd();

// store.set_default("thresholds", []) and then one extend of that list.
void append_thresholds(py::handle store, const py::list& records);
py::tuple record(const char* step, const char* parameter, py::handle value);

// ------------------------------------------------------------ native data

// numpy's settings that the kernels follow: the reduction buffer size, and
// whether floating-point errors merely warn (else numpy's own calls are made, so
// that its errors are raised as numpy raises them).
struct NumpyMode {
    std::size_t chunk = kernels::kNumpyChunk;
    bool quiet = true;
};
NumpyMode numpy_mode();

// A boolean mask the kernels can read: a 1-D numpy bool array of the given length.
struct Mask {
    py::array array;
    py::object pin;  // see pinned()
    const std::uint8_t* data() const { return static_cast<const std::uint8_t*>(array.data()); }
};
std::optional<Mask> native_mask(py::handle mask, std::size_t rows);
// `values == value` as numpy computes it, when that is a mask of the given length.
std::optional<Mask> equality_mask(py::handle values, py::handle value, std::size_t rows);

// Number of rows of an ndarray (its first dimension), when it is one.
std::optional<std::size_t> array_rows(py::handle a);

// The training features as a float64 row-major matrix, when numpy's mean and
// corrcoef of its columns are the kernels' (bool, integer or float64 values, a 2-D
// array with at least `features` columns).
struct Matrix {
    py::array array;
    kernels::RowMatrix view;
    py::object pin;  // see pinned()
};
std::optional<Matrix> native_matrix(py::handle x, std::size_t features);
// A 1-D numeric vector of the given length as contiguous float64 (numpy's cast).
std::optional<py::array> native_vector(py::handle v, std::size_t rows);
inline const double* doubles(const py::array& a) { return static_cast<const double*>(a.data()); }

// Coefficients of the first `features` columns of x with a compared vector over
// each row selection (others[s] for selection s), and the selections' rows;
// computed without the GIL over the kernels' worker threads.
struct Correlated {
    std::vector<std::vector<std::size_t>> rows;
    std::vector<double> values;  // selection by selection, feature by feature
};
Correlated correlate(const Matrix& x, std::size_t features, const std::vector<const double*>& others,
                     const std::vector<kernels::MaskPair>& selections, std::size_t chunk);

// A segment as a step reads it from the store, in the order the steps read it: its
// mask, the dataset and its x_train; `m` is set when the kernels read the segment.
struct SegmentRead {
    py::object label, mask, dataset, x_train;
    std::optional<Mask> m;
};
SegmentRead read_segment(py::handle store, py::handle label);

// metric(x_train[mask][:, i], compared[mask])[0][1] for each of the first `features`
// features, and the segment's row count. `native` (when given, with its row count)
// holds the kernels' coefficients, taken as they are except where one lies at
// `threshold`: there, as where the kernels have none, the metric is called.
struct Coefficients {
    std::size_t group_volume = 0;
    std::vector<py::object> values;
};
Coefficients coefficients(const SegmentRead& seg, const char* compared, py::handle metric, std::size_t features,
                          const double* native, std::size_t native_volume, py::handle threshold);

// A threshold as a double when it is a plain number (Python or numpy int or float);
// other thresholds are compared as they are, without looking for ties.
std::optional<double> plain_number(py::handle v);
// Whether a native coefficient's magnitude (or a difference of two) may lie on the
// other side of `threshold` than numpy's own value: the caller then takes numpy's.
inline bool near(double magnitude, const std::optional<double>& threshold, double tolerance) {
    return threshold && std::fabs(magnitude - *threshold) <= tolerance;
}

// ------------------------------------------------------------ numpy formulations

py::object select_rows(py::handle a, py::handle mask);  // a[mask]
py::object column(py::handle a, std::size_t i);         // a[:, i]
py::object element01(py::handle result);                // result[0][1]
std::size_t row_count(py::handle a);                    // a.shape[0]
py::object as_float64(double v);                        // a numpy float64 scalar

// ------------------------------------------------------------ pandas

py::object frame(const py::list& rows, std::initializer_list<const char*> columns);
py::list names(std::initializer_list<const char*> columns);
// df.groupby(["segment"])[column].rank(ascending=...)
py::object rank_in_segment(py::handle df, const char* column, bool ascending);
py::object sort_values(py::handle df, std::initializer_list<const char*> by, bool ascending);
// The rows whose "group_volume" is at least `threshold`, as a frame of their own.
py::object clean_copy(py::handle df, py::handle threshold);
py::object to_json(py::handle df);
// The segments' bias-metric differences from the store, one row per segment with
// its label in "segment".
py::object bias_metrics_frame(py::handle store);
// np.where(df["equal_opp_diff"] > threshold, "limited_features_issue", "no_issue")
py::object limited_features_flags(py::handle df, py::handle threshold);
// Writes a JSON text under `key` when it is non-empty.
void store_json(py::handle store, const char* key, py::handle text);

}  // namespace ruvo::steps::analysis
