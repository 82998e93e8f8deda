#include "kernels/analysis_kernels.hpp"

#include <sched.h>

#include <algorithm>
#include <atomic>
#include <cmath>
#include <cstdlib>
#include <exception>
#include <limits>
#include <mutex>
#include <thread>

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
double coefficient(double sxy, double sxx, double syy, std::size_t n) {
    const double fact = n > 1 ? static_cast<double>(n - 1) : 0.0;
    const double scale = 1.0 / fact;
    const double r = sxy * scale / std::sqrt(sxx * scale) / std::sqrt(syy * scale);
    if (std::isnan(r)) return r;
    return std::clamp(r, -1.0, 1.0);
}

double correlation(const Centered& x, const Centered& y, std::size_t n, std::size_t chunk) {
    const double sxy = numpy_sum_of(
        [&x, &y](std::size_t i) { return (x.values[i] - x.mean) * (y.values[i] - y.mean); }, n, chunk);
    return coefficient(sxy, x.ss, y.ss, n);
}

}  // namespace

double numpy_corrcoef(const double* x, const double* y, std::size_t n, std::size_t chunk) {
    return correlation(center(x, n, chunk), center(y, n, chunk), n, chunk);
}

std::size_t count_selected(const std::uint8_t* mask, std::size_t n) {
    std::size_t count = 0;
    for (std::size_t i = 0; i < n; ++i) count += mask[i] != 0;
    return count;
}

std::vector<std::size_t> selected_rows(const std::uint8_t* mask, std::size_t n, const std::uint8_t* also) {
    // Counted first, then written without branches (one spare slot for the last write).
    std::size_t count = 0;
    if (also)
        for (std::size_t i = 0; i < n; ++i) count += (mask[i] != 0) & (also[i] != 0);
    else
        count = count_selected(mask, n);
    std::vector<std::size_t> rows(count + 1);
    std::size_t* out = rows.data();
    std::size_t k = 0;
    if (also)
        for (std::size_t i = 0; i < n; ++i) {
            out[k] = i;
            k += (mask[i] != 0) & (also[i] != 0);
        }
    else
        for (std::size_t i = 0; i < n; ++i) {
            out[k] = i;
            k += mask[i] != 0;
        }
    rows.pop_back();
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

std::vector<double> column(const RowMatrix& x, std::size_t j) {
    std::vector<double> c(x.rows);
    for (std::size_t i = 0; i < x.rows; ++i) c[i] = x.data[i * x.cols + j];
    return c;
}

std::size_t thread_count() {
    if (const char* env = std::getenv("OMP_NUM_THREADS")) {
        // OpenMP's form: a positive number, possibly followed by nested levels.
        char* end = nullptr;
        const unsigned long long v = std::strtoull(env, &end, 10);
        if (end != env && v > 0 && (*end == '\0' || *end == ',')) return static_cast<std::size_t>(std::min(v, 1024ull));
    }
    cpu_set_t set;
    if (sched_getaffinity(0, sizeof(set), &set) == 0 && CPU_COUNT(&set) > 0)
        return static_cast<std::size_t>(CPU_COUNT(&set));
    return std::max(1u, std::thread::hardware_concurrency());
}

void parallel_for(std::size_t n, std::size_t threads, const std::function<void(std::size_t)>& task) {
    threads = std::min(std::max<std::size_t>(threads, 1), n);
    if (threads <= 1) {
        for (std::size_t k = 0; k < n; ++k) task(k);
        return;
    }
    std::atomic<std::size_t> next{0};
    std::atomic<bool> failed{false};
    std::exception_ptr error;
    std::mutex error_lock;
    auto work = [&]() {
        for (std::size_t k; !failed.load(std::memory_order_relaxed) && (k = next.fetch_add(1)) < n;) {
            try {
                task(k);
            } catch (...) {
                std::lock_guard<std::mutex> hold(error_lock);
                if (!error) error = std::current_exception();
                failed = true;
            }
        }
    };
    std::vector<std::thread> pool;
    pool.reserve(threads - 1);
    try {
        for (std::size_t t = 1; t < threads; ++t) pool.emplace_back(work);
    } catch (...) {
        // No more threads to be had: the ones started and this one finish the work.
    }
    work();
    for (auto& t : pool) t.join();
    if (error) std::rethrow_exception(error);
}

std::vector<std::vector<std::size_t>> selected_rows_each(const std::vector<MaskPair>& masks, std::size_t n,
                                                         std::size_t threads) {
    std::vector<std::vector<std::size_t>> rows(masks.size());
    parallel_for(masks.size(), threads,
                 [&](std::size_t s) { rows[s] = selected_rows(masks[s].mask, n, masks[s].also); });
    return rows;
}

std::vector<RowSet> row_sets(const std::vector<std::vector<std::size_t>>& rows) {
    std::vector<RowSet> sets;
    sets.reserve(rows.size());
    for (const auto& r : rows) sets.push_back({r.data(), r.size()});
    return sets;
}

namespace {

// numpy's pairwise summation of `lanes` series at once, each grouped exactly as
// pairwise() groups one: f(k, v) writes the lanes' values at position k into v.
template <typename F>
void pairwise_lanes(const F& f, std::size_t off, std::size_t n, std::size_t lanes, double* res) {
    std::vector<double> v(lanes);
    if (n < 8) {
        std::fill(res, res + lanes, 0.);
        for (std::size_t i = 0; i < n; ++i) {
            f(off + i, v.data());
            for (std::size_t l = 0; l < lanes; ++l) res[l] += v[l];
        }
        return;
    }
    if (n <= 128) {
        std::vector<double> acc(8 * lanes);
        double* r = acc.data();
        for (std::size_t j = 0; j < 8; ++j) f(off + j, r + j * lanes);
        std::size_t i = 8;
        for (; i < n - (n % 8); i += 8)
            for (std::size_t j = 0; j < 8; ++j) {
                f(off + i + j, v.data());
                double* rj = r + j * lanes;
                for (std::size_t l = 0; l < lanes; ++l) rj[l] += v[l];
            }
        for (std::size_t l = 0; l < lanes; ++l) {
            const double* q = r + l;
            res[l] = ((q[0] + q[lanes]) + (q[2 * lanes] + q[3 * lanes])) +
                     ((q[4 * lanes] + q[5 * lanes]) + (q[6 * lanes] + q[7 * lanes]));
        }
        for (; i < n; ++i) {
            f(off + i, v.data());
            for (std::size_t l = 0; l < lanes; ++l) res[l] += v[l];
        }
        return;
    }
    std::size_t n2 = n / 2;
    n2 -= n2 % 8;
    pairwise_lanes(f, off, n2, lanes, res);
    std::vector<double> right(lanes);
    pairwise_lanes(f, off + n2, n - n2, lanes, right.data());
    for (std::size_t l = 0; l < lanes; ++l) res[l] += right[l];
}

std::size_t row_of(const RowSet& s, std::size_t k) { return s.rows ? s.rows[k] : k; }

// numpy's add.reduce of `lanes` series over every set: the buffers of `chunk`
// values of all sets are summed in parallel, then added up in order, set by set,
// as numpy adds its buffers. make(s) gives set s's lane function f(k, v).
template <typename Make>
std::vector<double> reduce_sets(const std::vector<RowSet>& sets, std::size_t lanes, std::size_t chunk,
                                std::size_t threads, const Make& make) {
    if (chunk == 0) chunk = kNumpyChunk;
    std::vector<std::size_t> first(sets.size() + 1, 0);  // first buffer of each set
    for (std::size_t s = 0; s < sets.size(); ++s) first[s + 1] = first[s] + (sets[s].n + chunk - 1) / chunk;
    std::vector<double> partial(first.back() * lanes);
    std::vector<std::size_t> owner(first.back());
    for (std::size_t s = 0; s < sets.size(); ++s)
        std::fill(owner.begin() + first[s], owner.begin() + first[s + 1], s);
    parallel_for(first.back(), threads, [&](std::size_t b) {
        const std::size_t s = owner[b], off = (b - first[s]) * chunk;
        pairwise_lanes(make(s), off, std::min(chunk, sets[s].n - off), lanes, partial.data() + b * lanes);
    });
    std::vector<double> total(sets.size() * lanes, 0.);
    for (std::size_t s = 0; s < sets.size(); ++s)
        for (std::size_t b = first[s]; b < first[s + 1]; ++b)
            for (std::size_t l = 0; l < lanes; ++l) total[s * lanes + l] += partial[b * lanes + l];
    return total;
}

// The sums of each set divided by its row count (NaN for an empty set).
std::vector<double> means_of(std::vector<double> sums, const std::vector<RowSet>& sets, std::size_t lanes) {
    for (std::size_t s = 0; s < sets.size(); ++s)
        for (std::size_t l = 0; l < lanes; ++l)
            sums[s * lanes + l] = sets[s].n ? sums[s * lanes + l] / static_cast<double>(sets[s].n) : kNaN;
    return sums;
}

}  // namespace

std::vector<double> column_means(const RowMatrix& x, std::size_t features, const std::vector<RowSet>& sets,
                                 std::size_t chunk, std::size_t threads) {
    features = std::min(features, x.cols);
    auto sums = reduce_sets(sets, features, chunk, threads, [&](std::size_t s) {
        const RowSet set = sets[s];
        return [&x, set, features](std::size_t k, double* v) {
            const double* row = x.data + row_of(set, k) * x.cols;
            for (std::size_t j = 0; j < features; ++j) v[j] = row[j];
        };
    });
    return means_of(std::move(sums), sets, features);
}

std::vector<double> correlations(const RowMatrix& x, std::size_t features, const double* other,
                                 const std::vector<RowSet>& sets, std::size_t chunk, std::size_t threads) {
    features = std::min(features, x.cols);
    // Lanes of the first read: the features, then the compared series.
    const std::size_t m = features + 1;
    auto means = means_of(reduce_sets(sets, m, chunk, threads,
                                      [&](std::size_t s) {
                                          const RowSet set = sets[s];
                                          return [&x, other, set, features](std::size_t k, double* v) {
                                              const std::size_t i = row_of(set, k);
                                              const double* row = x.data + i * x.cols;
                                              for (std::size_t j = 0; j < features; ++j) v[j] = row[j];
                                              v[features] = other[i];
                                          };
                                      }),
                          sets, m);
    // Second read: squared deviations of each feature, products with the compared
    // deviations, and the compared series' squared deviations last.
    const std::size_t c = 2 * features + 1;
    auto sums = reduce_sets(sets, c, chunk, threads, [&](std::size_t s) {
        const RowSet set = sets[s];
        const double* mean = means.data() + s * m;
        return [&x, other, set, features, mean](std::size_t k, double* v) {
            const std::size_t i = row_of(set, k);
            const double* row = x.data + i * x.cols;
            const double dy = other[i] - mean[features];
            for (std::size_t j = 0; j < features; ++j) {
                const double dx = row[j] - mean[j];
                v[j] = dx * dx;
                v[features + j] = dx * dy;
            }
            v[2 * features] = dy * dy;
        };
    });
    std::vector<double> out(sets.size() * features);
    for (std::size_t s = 0; s < sets.size(); ++s) {
        const double* q = sums.data() + s * c;
        for (std::size_t j = 0; j < features; ++j)
            out[s * features + j] = coefficient(q[features + j], q[j], q[2 * features], sets[s].n);
    }
    return out;
}

double correlation_tolerance(std::size_t n) {
    return 4.0 * static_cast<double>(n + 16) * std::numeric_limits<double>::epsilon();
}

}  // namespace ruvo::kernels
