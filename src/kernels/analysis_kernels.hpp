// Per-segment, per-feature statistics of the bias-source and leakage analysis:
// group volumes, means, entropies and Pearson correlations over masked rows.
//
// Every sum is formed the way numpy's float64 add.reduce forms it (pairwise sums
// over consecutive blocks of `chunk` elements, numpy's buffer size), so a mean is
// bit-for-bit numpy's and a correlation is exactly zero-variance (NaN) exactly
// where numpy's is.
#pragma once

#include "kernels/threads.hpp"

#include <cstddef>
#include <cstdint>
#include <functional>
#include <vector>

namespace ruvo::kernels {

// numpy's default buffer size (numpy.getbufsize()).
constexpr std::size_t kNumpyChunk = 8192;

// numpy.sum of a float64 vector; 0 for an empty one. `chunk` must be positive.
double numpy_sum(const double* a, std::size_t n, std::size_t chunk = kNumpyChunk);
// numpy.mean; NaN for an empty vector.
double numpy_mean(const double* a, std::size_t n, std::size_t chunk = kNumpyChunk);
// scipy.stats.entropy(a): Shannon entropy (natural log) of the values taken as
// unnormalised probabilities.
double scipy_entropy(const double* a, std::size_t n, std::size_t chunk = kNumpyChunk);
// numpy.corrcoef(x, y)[0][1]: NaN for fewer than two values or a zero variance.
double numpy_corrcoef(const double* x, const double* y, std::size_t n, std::size_t chunk = kNumpyChunk);

// A dense float64 matrix stored row by row (numpy's C order): a selected row's
// features sit side by side, so all columns are summed in one read of the row.
struct RowMatrix {
    const double* data = nullptr;
    std::size_t rows = 0;
    std::size_t cols = 0;
};

// Number of rows where `mask` is set.
std::size_t count_selected(const std::uint8_t* mask, std::size_t n);
// Rows (in order) where `mask` is set, and `also` too when it is given.
std::vector<std::size_t> selected_rows(const std::uint8_t* mask, std::size_t n, const std::uint8_t* also = nullptr);

// Four-way volumes of a segment: rows by outcome (positive/negative) and group
// (privileged/unprivileged), plus all rows of the segment.
struct GroupVolumes {
    std::size_t priv_pos = 0, priv_neg = 0, unpriv_pos = 0, unpriv_neg = 0, total = 0;
};
GroupVolumes group_volumes(const std::uint8_t* segment, const std::uint8_t* positive, const std::uint8_t* negative,
                           const std::uint8_t* privileged, const std::uint8_t* unprivileged, std::size_t n);

// Column j of the matrix over all rows.
std::vector<double> column(const RowMatrix& x, std::size_t j);

// task(0), ..., task(n - 1) over up to `threads` threads. Each task runs whole on
// one thread, so a result that one task writes does not depend on the thread count.
// The first exception a task throws is rethrown once all threads have stopped.
void parallel_for(std::size_t n, std::size_t threads, const std::function<void(std::size_t)>& task);

// Rows of a matrix: the listed row numbers in order, or all rows when `rows` is null.
struct RowSet {
    const std::size_t* rows = nullptr;
    std::size_t n = 0;
};
// A row selection: the rows where `mask` is set, and `also` too when it is given.
struct MaskPair {
    const std::uint8_t* mask = nullptr;
    const std::uint8_t* also = nullptr;
};
// selected_rows of every selection over n rows, one selection per task.
std::vector<std::vector<std::size_t>> selected_rows_each(const std::vector<MaskPair>& masks, std::size_t n,
                                                         std::size_t threads);
std::vector<RowSet> row_sets(const std::vector<std::vector<std::size_t>>& rows);

// numpy.mean(x[rows, j]) of the first `features` columns of every set, bit for bit:
// out[s * features + j]. Each row of a set is read once for all columns.
std::vector<double> column_means(const RowMatrix& x, std::size_t features, const std::vector<RowSet>& sets,
                                 std::size_t chunk, std::size_t threads);
// numpy.corrcoef(x[rows, j], other[rows])[0][1] of the first `features` columns of
// every set (up to rounding of numpy's BLAS products; NaN exactly where numpy's is):
// out[s * features + j]. Two reads of each row: the means, then the centred sums.
std::vector<double> correlations(const RowMatrix& x, std::size_t features, const double* other,
                                 const std::vector<RowSet>& sets, std::size_t chunk, std::size_t threads);
// The same with one compared vector per set (others[s], one value per matrix row):
// sets compared with different vectors share the reads of the matrix.
std::vector<double> correlations(const RowMatrix& x, std::size_t features, const std::vector<const double*>& others,
                                 const std::vector<RowSet>& sets, std::size_t chunk, std::size_t threads);
// How far a native coefficient over n rows may lie from numpy's: both sums are
// exact up to one rounding per addition along at most n additions.
double correlation_tolerance(std::size_t n);

}  // namespace ruvo::kernels
