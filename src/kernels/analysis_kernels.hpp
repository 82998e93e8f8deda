// Per-segment, per-feature statistics of the bias-source and leakage analysis:
// group volumes, means, entropies and Pearson correlations over masked rows.
//
// Every sum is formed the way numpy's float64 add.reduce forms it (pairwise sums
// over consecutive blocks of `chunk` elements, numpy's buffer size), so a mean is
// bit-for-bit numpy's and a correlation is exactly zero-variance (NaN) exactly
// where numpy's is.
#pragma once

#include <cstddef>
#include <cstdint>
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

// A dense float64 matrix stored row by row (numpy's C order). A segment's rows are
// read once, in order, and copied out column by column.
struct RowMatrix {
    const double* data = nullptr;
    std::size_t rows = 0;
    std::size_t cols = 0;
};

// Rows (in order) where `mask` is set, and `also` too when it is given.
std::vector<std::size_t> selected_rows(const std::uint8_t* mask, std::size_t n, const std::uint8_t* also = nullptr);

// Four-way volumes of a segment: rows by outcome (positive/negative) and group
// (privileged/unprivileged), plus all rows of the segment.
struct GroupVolumes {
    std::size_t priv_pos = 0, priv_neg = 0, unpriv_pos = 0, unpriv_neg = 0, total = 0;
};
GroupVolumes group_volumes(const std::uint8_t* segment, const std::uint8_t* positive, const std::uint8_t* negative,
                           const std::uint8_t* privileged, const std::uint8_t* unprivileged, std::size_t n);

// Mean and entropy of every column over the given rows (entropies only when asked).
struct SegmentProfile {
    std::vector<double> mean;
    std::vector<double> entropy;
};
SegmentProfile segment_profile(const RowMatrix& x, const std::vector<std::size_t>& rows, bool entropies,
                               std::size_t chunk = kNumpyChunk);

// Pearson correlation of every column with `other` (one value per matrix row) over
// the given rows.
// Column j of the matrix over all rows (entropy and mean of whole columns).
std::vector<double> column(const RowMatrix& x, std::size_t j);
std::vector<double> segment_correlations(const RowMatrix& x, const double* other,
                                         const std::vector<std::size_t>& rows, std::size_t chunk = kNumpyChunk);

}  // namespace ruvo::kernels
