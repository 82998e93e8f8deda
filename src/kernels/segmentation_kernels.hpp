// Kernels behind the segmentation steps: the distinct levels of a column and their
// row masks, row gathers for segment selection, and quantile binning that gives
// numpy's own numbers (np.unique, np.quantile's linear method, np.digitize with
// right=True). No Python inside; the caller checks dtypes and shapes first.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <vector>

namespace ruvo::kernels {

// A read-only view of `size` values of T, `stride` bytes apart (may be negative or
// unaligned, as numpy views can be).
template <typename T>
struct Strided {
    const char* data = nullptr;
    std::ptrdiff_t stride = sizeof(T);
    std::size_t size = 0;

    T operator[](std::size_t i) const {
        T v;
        std::memcpy(&v, data + static_cast<std::ptrdiff_t>(i) * stride, sizeof(T));
        return v;
    }
};

template <typename T>
Strided<T> contiguous(const T* data, std::size_t size) {
    return Strided<T>{reinterpret_cast<const char*>(data), static_cast<std::ptrdiff_t>(sizeof(T)), size};
}

// ---------------------------------------------------------------- levels

// The distinct values of a column in ascending order, as np.unique lists them (all
// NaNs count as one level, placed last), each given by the first row that holds it,
// and for every row the index of its level. A NaN row gets -1: NaN equals nothing,
// so the NaN level's mask is empty, as `column == nan` is. 0.0 and -0.0 are one level.
// Defined for bool (as uint8_t), the signed and unsigned integers, float and double.
template <typename T>
void distinct_levels(const Strided<T>& values, std::vector<std::int64_t>& level_rows,
                     std::vector<std::int64_t>& codes);

// masks[k][r] = (codes[r] == k) for the `count` masks of `n` bytes each; every byte
// of every mask is written.
void fill_level_masks(const std::int64_t* codes, std::size_t n, std::uint8_t* const* masks, std::size_t count);

// ---------------------------------------------------------------- row selection

// Positions of the non-zero bytes of a boolean column, ascending.
void true_positions(const Strided<std::uint8_t>& mask, std::vector<std::int64_t>& out);

// A matrix of fixed-size elements with arbitrary strides (a column is a matrix of
// one column).
struct StridedMatrix {
    const char* data = nullptr;
    std::size_t rows = 0;
    std::size_t cols = 0;
    std::ptrdiff_t row_stride = 0;
    std::ptrdiff_t col_stride = 0;
    std::size_t itemsize = 0;
};

// Copies the listed rows of `src`, in the given order, into `dst` as a C-ordered
// matrix of count x cols elements. Returns false and copies nothing when a row lies
// outside [0, src.rows).
bool gather_rows(const StridedMatrix& src, const std::int64_t* rows, std::size_t count, char* dst);

// ---------------------------------------------------------------- binning

// np.quantile(values, levels) with the linear method, for levels in [0, 1] and at
// least one value, computed with numpy's own arithmetic: the difference of the two
// neighbouring order statistics is taken in T (integers wrap as numpy's do), the
// interpolation in double, from the upper neighbour when the weight is 0.5 or more.
// A NaN anywhere in a floating column makes every quantile NaN.
template <typename T>
void linear_quantiles(const Strided<T>& values, const double* levels, std::size_t n_levels, double* out);

// numpy's monotonicity test of bins: 1 non-decreasing (or constant, or empty), -1
// non-increasing, 0 neither (np.digitize rejects those).
int bins_monotonicity(const double* bins, std::size_t n);

// np.digitize(x, bins, right=True) for bins of monotonicity `mono` (1 or -1), with
// numpy's search, NaN ordering and conversion of x to double; the bin numbers are
// written as doubles to out[i * out_stride].
template <typename T>
void digitize_right(const Strided<T>& x, const double* bins, std::size_t n_bins, int mono, double* out,
                    std::ptrdiff_t out_stride);

// out[i * out_stride] = (double)x[i], numpy's cast.
template <typename T>
void copy_as_double(const Strided<T>& x, double* out, std::ptrdiff_t out_stride);

}  // namespace ruvo::kernels
