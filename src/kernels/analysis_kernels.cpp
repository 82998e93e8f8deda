#include "kernels/analysis_kernels.hpp"

#include <algorithm>
#include <cmath>
#include <limits>

namespace ruvo::kernels {
namespace {

constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();

// numpy's pairwise summation (eight accumulators in blocks of up to 128 values,
// halves split on multiples of eight); the grouping decides the rounding.
double pairwise(const double* a, std::size_t n) {
    if (n < 8) {
        double res = 0.;
        for (std::size_t i = 0; i < n; ++i) res += a[i];
        return res;
    }
    if (n <= 128) {
        double r[8];
        for (int j = 0; j < 8; ++j) r[j] = a[j];
        std::size_t i = 8;
        for (; i < n - (n % 8); i += 8)
            for (int j = 0; j < 8; ++j) r[j] += a[i + j];
        double res = ((r[0] + r[1]) + (r[2] + r[3])) + ((r[4] + r[5]) + (r[6] + r[7]));
        for (; i < n; ++i) res += a[i];
        return res;
    }
    std::size_t n2 = n / 2;
    n2 -= n2 % 8;
    return pairwise(a, n2) + pairwise(a + n2, n - n2);
}

// scipy.special.entr
double entr(double x) {
    if (std::isnan(x)) return x;
    if (x > 0) return -x * std::log(x);
    if (x == 0) return 0.;
    return -std::numeric_limits<double>::infinity();
}

// Sums f(a[i]) chunk by chunk as numpy would sum the materialised vector.
template <typename F>
double numpy_sum_of(const double* a, std::size_t n, std::size_t chunk, F f) {
    std::vector<double> buf(std::min(n, chunk));
    double s = 0.;
    for (std::size_t k = 0; k < n; k += chunk) {
        std::size_t m = std::min(chunk, n - k);
        for (std::size_t i = 0; i < m; ++i) buf[i] = f(a[k + i], k + i);
        s += pairwise(buf.data(), m);
    }
    return s;
}

}  // namespace

double numpy_sum(const double* a, std::size_t n, std::size_t chunk) {
    if (chunk == 0) chunk = kNumpyChunk;
    double s = 0.;
    for (std::size_t k = 0; k < n; k += chunk) s += pairwise(a + k, std::min(chunk, n - k));
    return s;
}

double numpy_mean(const double* a, std::size_t n, std::size_t chunk) {
    if (n == 0) return kNaN;
    return numpy_sum(a, n, chunk) / static_cast<double>(n);
}

double scipy_entropy(const double* a, std::size_t n, std::size_t chunk) {
    if (chunk == 0) chunk = kNumpyChunk;
    const double total = numpy_sum(a, n, chunk);
    return numpy_sum_of(a, n, chunk, [total](double v, std::size_t) { return entr(1.0 * v / total); });
}

namespace {

// One side of a correlation: deviations from numpy's own mean and their sum of
// squares. A series whose mean is exact has exact zero deviations, hence the zero
// variance (and NaN) numpy finds.
struct Centered {
    std::vector<double> dev;
    double ss = 0;
};

void center(const double* a, std::size_t n, std::size_t chunk, Centered& c, std::vector<double>& scratch) {
    const double mean = numpy_mean(a, n, chunk);
    c.dev.resize(n);
    scratch.resize(n);
    for (std::size_t i = 0; i < n; ++i) {
        c.dev[i] = a[i] - mean;
        scratch[i] = c.dev[i] * c.dev[i];
    }
    c.ss = numpy_sum(scratch.data(), n, chunk);
}

// cov's normalisation and corrcoef's two divisions and clip, in numpy's order.
double correlation(const Centered& x, const Centered& y, std::size_t n, std::size_t chunk,
                   std::vector<double>& scratch) {
    scratch.resize(n);
    for (std::size_t i = 0; i < n; ++i) scratch[i] = x.dev[i] * y.dev[i];
    const double sxy = numpy_sum(scratch.data(), n, chunk);
    const double fact = n > 1 ? static_cast<double>(n - 1) : 0.0;
    const double scale = 1.0 / fact;
    const double r = sxy * scale / std::sqrt(x.ss * scale) / std::sqrt(y.ss * scale);
    if (std::isnan(r)) return r;
    return std::clamp(r, -1.0, 1.0);
}

}  // namespace

double numpy_corrcoef(const double* x, const double* y, std::size_t n, std::size_t chunk) {
    if (chunk == 0) chunk = kNumpyChunk;
    Centered cx, cy;
    std::vector<double> scratch;
    center(x, n, chunk, cx, scratch);
    center(y, n, chunk, cy, scratch);
    return correlation(cx, cy, n, chunk, scratch);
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
void gather(const double* column, const std::vector<std::size_t>& rows, std::vector<double>& out) {
    out.resize(rows.size());
    for (std::size_t k = 0; k < rows.size(); ++k) out[k] = column[rows[k]];
}
}  // namespace

SegmentProfile segment_profile(const ColumnMatrix& x, const std::vector<std::size_t>& rows, bool entropies,
                               std::size_t chunk) {
    SegmentProfile p;
    p.mean.reserve(x.cols);
    std::vector<double> values;
    for (std::size_t j = 0; j < x.cols; ++j) {
        gather(x.column(j), rows, values);
        p.mean.push_back(numpy_mean(values.data(), values.size(), chunk));
        if (entropies) p.entropy.push_back(scipy_entropy(values.data(), values.size(), chunk));
    }
    return p;
}

std::vector<double> segment_correlations(const ColumnMatrix& x, const double* other,
                                         const std::vector<std::size_t>& rows, std::size_t chunk) {
    if (chunk == 0) chunk = kNumpyChunk;
    const std::size_t n = rows.size();
    std::vector<double> result;
    result.reserve(x.cols);
    std::vector<double> values, scratch;
    // The compared series is the same for every feature: centred once.
    Centered compared, feature;
    gather(other, rows, values);
    center(values.data(), n, chunk, compared, scratch);
    for (std::size_t j = 0; j < x.cols; ++j) {
        gather(x.column(j), rows, values);
        center(values.data(), n, chunk, feature, scratch);
        result.push_back(correlation(feature, compared, n, chunk, scratch));
    }
    return result;
}

}  // namespace ruvo::kernels
