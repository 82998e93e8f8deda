#include "kernels/analysis_kernels.hpp"

#include <algorithm>
#include <cmath>
#include <limits>

namespace ruvo::kernels {
namespace {

constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();

// numpy's pairwise summation of f(off), ..., f(off + n - 1) (eight accumulators in
// blocks of up to 128 values, halves split on multiples of eight); the grouping
// decides the rounding. Values are made on the fly, never stored.
template <typename F>
double pairwise(const F& f, std::size_t off, std::size_t n) {
    if (n < 8) {
        double res = 0.;
        for (std::size_t i = 0; i < n; ++i) res += f(off + i);
        return res;
    }
    if (n <= 128) {
        double r[8];
        for (std::size_t j = 0; j < 8; ++j) r[j] = f(off + j);
        std::size_t i = 8;
        for (; i < n - (n % 8); i += 8)
            for (std::size_t j = 0; j < 8; ++j) r[j] += f(off + i + j);
        double res = ((r[0] + r[1]) + (r[2] + r[3])) + ((r[4] + r[5]) + (r[6] + r[7]));
        for (; i < n; ++i) res += f(off + i);
        return res;
    }
    std::size_t n2 = n / 2;
    n2 -= n2 % 8;
    return pairwise(f, off, n2) + pairwise(f, off + n2, n - n2);
}

// numpy's add.reduce of f(0), ..., f(n - 1): one pairwise sum per buffer of `chunk`.
template <typename F>
double numpy_sum_of(const F& f, std::size_t n, std::size_t chunk) {
    if (chunk == 0) chunk = kNumpyChunk;
    double s = 0.;
    for (std::size_t k = 0; k < n; k += chunk) s += pairwise(f, k, std::min(chunk, n - k));
    return s;
}

// scipy.special.entr
double entr(double x) {
    if (std::isnan(x)) return x;
    if (x > 0) return -x * std::log(x);
    if (x == 0) return 0.;
    return -std::numeric_limits<double>::infinity();
}

}  // namespace

double numpy_sum(const double* a, std::size_t n, std::size_t chunk) {
    return numpy_sum_of([a](std::size_t i) { return a[i]; }, n, chunk);
}

double numpy_mean(const double* a, std::size_t n, std::size_t chunk) {
    if (n == 0) return kNaN;
    return numpy_sum(a, n, chunk) / static_cast<double>(n);
}

double scipy_entropy(const double* a, std::size_t n, std::size_t chunk) {
    const double total = numpy_sum(a, n, chunk);
    return numpy_sum_of([a, total](std::size_t i) { return entr(1.0 * a[i] / total); }, n, chunk);
}

namespace {

// One side of a correlation: numpy's own mean and the sum of squared deviations
// from it. A series whose mean is exact has exact zero deviations, hence the zero
// variance (and NaN) numpy finds.
struct Centered {
    const double* values;
    double mean;
    double ss;
};

Centered center(const double* v, std::size_t n, std::size_t chunk) {
    const double mean = numpy_mean(v, n, chunk);
    const double ss = numpy_sum_of([v, mean](std::size_t i) { return (v[i] - mean) * (v[i] - mean); }, n, chunk);
    return {v, mean, ss};
}

// cov's normalisation and corrcoef's two divisions and clip, in numpy's order.
double correlation(const Centered& x, const Centered& y, std::size_t n, std::size_t chunk) {
    const double sxy = numpy_sum_of(
        [&x, &y](std::size_t i) { return (x.values[i] - x.mean) * (y.values[i] - y.mean); }, n, chunk);
    const double fact = n > 1 ? static_cast<double>(n - 1) : 0.0;
    const double scale = 1.0 / fact;
    const double r = sxy * scale / std::sqrt(x.ss * scale) / std::sqrt(y.ss * scale);
    if (std::isnan(r)) return r;
    return std::clamp(r, -1.0, 1.0);
}

}  // namespace

double numpy_corrcoef(const double* x, const double* y, std::size_t n, std::size_t chunk) {
    return correlation(center(x, n, chunk), center(y, n, chunk), n, chunk);
}

std::vector<std::size_t> selected_rows(const std::uint8_t* mask, std::size_t n, const std::uint8_t* also) {
    std::vector<std::size_t> rows;
    for (std::size_t i = 0; i < n; ++i)
        if (mask[i] && (!also || also[i])) rows.push_back(i);
    return rows;
}

GroupVolumes group_volumes(const std::uint8_t* segment, const std::uint8_t* positive, const std::uint8_t* negative,
                           const std::uint8_t* privileged, const std::uint8_t* unprivileged, std::size_t n) {
    GroupVolumes v;
    for (std::size_t i = 0; i < n; ++i) {
        if (!segment[i]) continue;
        ++v.total;
        const bool pos = positive[i] != 0, neg = negative[i] != 0;
        if (privileged[i]) {
            v.priv_pos += pos;
            v.priv_neg += neg;
        }
        if (unprivileged[i]) {
            v.unpriv_pos += pos;
            v.unpriv_neg += neg;
        }
    }
    return v;
}

namespace {
// The segment's rows of every column, column after column (n values each).
void gather(const RowMatrix& x, const std::vector<std::size_t>& rows, std::vector<double>& out) {
    const std::size_t n = rows.size();
    out.resize(n * x.cols);
    for (std::size_t k = 0; k < n; ++k) {
        const double* row = x.data + rows[k] * x.cols;
        for (std::size_t j = 0; j < x.cols; ++j) out[j * n + k] = row[j];
    }
}
}  // namespace

std::vector<double> column(const RowMatrix& x, std::size_t j) {
    std::vector<double> c(x.rows);
    for (std::size_t i = 0; i < x.rows; ++i) c[i] = x.data[i * x.cols + j];
    return c;
}

SegmentProfile segment_profile(const RowMatrix& x, const std::vector<std::size_t>& rows, bool entropies,
                               std::size_t chunk) {
    SegmentProfile p;
    p.mean.reserve(x.cols);
    std::vector<double> values;
    gather(x, rows, values);
    const std::size_t n = rows.size();
    for (std::size_t j = 0; j < x.cols; ++j) {
        const double* v = values.data() + j * n;
        p.mean.push_back(numpy_mean(v, n, chunk));
        if (entropies) p.entropy.push_back(scipy_entropy(v, n, chunk));
    }
    return p;
}

std::vector<double> segment_correlations(const RowMatrix& x, const double* other,
                                         const std::vector<std::size_t>& rows, std::size_t chunk) {
    const std::size_t n = rows.size();
    std::vector<double> result;
    result.reserve(x.cols);
    std::vector<double> values, compared(n);
    gather(x, rows, values);
    for (std::size_t k = 0; k < n; ++k) compared[k] = other[rows[k]];
    // The compared series is the same for every feature: centred once.
    const Centered c = center(compared.data(), n, chunk);
    for (std::size_t j = 0; j < x.cols; ++j)
        result.push_back(correlation(center(values.data() + j * n, n, chunk), c, n, chunk));
    return result;
}

}  // namespace ruvo::kernels
