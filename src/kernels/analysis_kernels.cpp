#include "kernels/analysis_kernels.hpp"

#include <sched.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <exception>
#include <limits>
#include <memory>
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

namespace {

// Eight mask bytes at a time: 0x01 in each byte that is set (any non-zero value),
// 0x00 elsewhere.
static_assert(__BYTE_ORDER__ == __ORDER_LITTLE_ENDIAN__, "mask words are read with the first row lowest");
constexpr std::uint64_t kLow7 = 0x7f7f7f7f7f7f7f7full, kOnes = 0x0101010101010101ull;

std::uint64_t word(const std::uint8_t* p) {
    std::uint64_t w;
    std::memcpy(&w, p, 8);
    return (((w & kLow7) + kLow7) | w) >> 7 & kOnes;
}
// Number of set bytes of a word made by word().
std::size_t bytes_set(std::uint64_t b) { return static_cast<std::size_t>((b * kOnes) >> 56); }
// Row i set in mask (and in also, when given).
std::uint64_t word_of(const std::uint8_t* mask, const std::uint8_t* also, std::size_t i) {
    return also ? word(mask + i) & word(also + i) : word(mask + i);
}
bool byte_of(const std::uint8_t* mask, const std::uint8_t* also, std::size_t i) {
    return mask[i] != 0 && (!also || also[i] != 0);
}

std::size_t count_both(const std::uint8_t* mask, const std::uint8_t* also, std::size_t n) {
    std::size_t count = 0, i = 0;
    for (; i + 8 <= n; i += 8) count += bytes_set(word_of(mask, also, i));
    for (; i < n; ++i) count += byte_of(mask, also, i);
    return count;
}

}  // namespace

std::size_t count_selected(const std::uint8_t* mask, std::size_t n) { return count_both(mask, nullptr, n); }

namespace {

// The set bytes of a word from word(), as an 8-bit mask (byte k to bit k), and the
// positions of the bits of each such mask.
unsigned bits_of(std::uint64_t b) { return static_cast<unsigned>((b * 0x0102040810204080ull) >> 56); }

struct Positions {
    std::uint8_t at[8];
    std::uint8_t count;
};

const std::array<Positions, 256>& positions() {
    static const std::array<Positions, 256> table = [] {
        std::array<Positions, 256> t{};
        for (unsigned m = 0; m < 256; ++m)
            for (unsigned j = 0; j < 8; ++j)
                if (m >> j & 1) t[m].at[t[m].count++] = static_cast<std::uint8_t>(j);
        return t;
    }();
    return table;
}

}  // namespace

std::vector<std::size_t> selected_rows(const std::uint8_t* mask, std::size_t n, const std::uint8_t* also) {
    const std::size_t count = count_both(mask, also, n);
    // Eight positions written per word whatever it holds, then the count advanced:
    // no branch on the data, and eight spare slots for the writes past the end.
    std::vector<std::size_t> rows(count + 8);
    const auto& table = positions();
    std::size_t* out = rows.data();
    std::size_t i = 0;
    for (; i + 8 <= n; i += 8) {
        const Positions& p = table[bits_of(word_of(mask, also, i))];
        for (std::size_t j = 0; j < 8; ++j) out[j] = i + p.at[j];
        out += p.count;
    }
    for (; i < n; ++i)
        if (byte_of(mask, also, i)) *out++ = i;
    rows.resize(count);
    return rows;
}

GroupVolumes group_volumes(const std::uint8_t* segment, const std::uint8_t* positive, const std::uint8_t* negative,
                           const std::uint8_t* privileged, const std::uint8_t* unprivileged, std::size_t n) {
    GroupVolumes v;
    auto add = [&v](std::uint64_t s, std::uint64_t pos, std::uint64_t neg, std::uint64_t priv,
                    std::uint64_t unpriv) {
        v.total += bytes_set(s);
        v.priv_pos += bytes_set(s & priv & pos);
        v.priv_neg += bytes_set(s & priv & neg);
        v.unpriv_pos += bytes_set(s & unpriv & pos);
        v.unpriv_neg += bytes_set(s & unpriv & neg);
    };
    std::size_t i = 0;
    for (; i + 8 <= n; i += 8)
        add(word(segment + i), word(positive + i), word(negative + i), word(privileged + i), word(unprivileged + i));
    for (; i < n; ++i)
        add(segment[i] != 0, positive[i] != 0, negative[i] != 0, privileged[i] != 0, unprivileged[i] != 0);
    return v;
}

std::vector<double> column(const RowMatrix& x, std::size_t j) {
    std::vector<double> c(x.rows);
    for (std::size_t i = 0; i < x.rows; ++i) c[i] = x.data[i * x.cols + j];
    return c;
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
    // Each distinct mask is scanned once; a selection with `also` then filters the
    // mask's rows, which are usually far fewer than n.
    std::vector<const std::uint8_t*> distinct;
    std::vector<std::size_t> base(masks.size());
    for (std::size_t s = 0; s < masks.size(); ++s) {
        auto at = std::find(distinct.begin(), distinct.end(), masks[s].mask);
        base[s] = static_cast<std::size_t>(at - distinct.begin());
        if (at == distinct.end()) distinct.push_back(masks[s].mask);
    }
    std::vector<std::vector<std::size_t>> scanned(distinct.size());
    parallel_for(distinct.size(), threads, [&](std::size_t d) { scanned[d] = selected_rows(distinct[d], n); });
    std::vector<std::vector<std::size_t>> rows(masks.size());
    parallel_for(masks.size(), threads, [&](std::size_t s) {
        const auto& all = scanned[base[s]];
        if (!masks[s].also) {
            rows[s] = all;
            return;
        }
        std::size_t count = 0;
        for (std::size_t i : all) count += masks[s].also[i] != 0;
        rows[s].reserve(count);
        for (std::size_t i : all)
            if (masks[s].also[i]) rows[s].push_back(i);
    });
    return rows;
}

std::vector<RowSet> row_sets(const std::vector<std::vector<std::size_t>>& rows) {
    std::vector<RowSet> sets;
    sets.reserve(rows.size());
    for (const auto& r : rows) sets.push_back({r.data(), r.size()});
    return sets;
}

namespace {

constexpr std::size_t kLeaf = 128;  // pairwise()'s largest block summed in one loop

// pairwise() of a[0], ..., a[n - 1] for n <= kLeaf: contiguous, so the eight
// accumulators are vector registers.
double leaf_sum(const double* a, std::size_t n) {
    double res = 0.;
    if (n < 8) {
        for (std::size_t i = 0; i < n; ++i) res += a[i];
        return res;
    }
    double r[8];
    for (std::size_t j = 0; j < 8; ++j) r[j] = a[j];
    std::size_t i = 8;
    for (; i < n - (n % 8); i += 8)
        for (std::size_t j = 0; j < 8; ++j) r[j] += a[i + j];
    res = ((r[0] + r[1]) + (r[2] + r[3])) + ((r[4] + r[5]) + (r[6] + r[7]));
    for (; i < n; ++i) res += a[i];
    return res;
}

// The blocks that numpy's pairwise summation sums in one loop: pairwise() over
// positions off, ..., off + n - 1 splits them into these, left to right.
struct Leaf {
    std::size_t set, off, n;
};

void leaves_of(std::size_t set, std::size_t off, std::size_t n, std::vector<Leaf>& out) {
    if (n <= kLeaf) {
        out.push_back({set, off, n});
        return;
    }
    std::size_t n2 = n / 2;
    n2 -= n2 % 8;
    leaves_of(set, off, n2, out);
    leaves_of(set, off + n2, n - n2, out);
}

// pairwise() over n positions from its leaves' sums (read in order from `leaf`,
// `lanes` values each): the same additions in the same order.
void combine(const double*& leaf, std::size_t n, std::size_t lanes, double* res) {
    if (n <= kLeaf) {
        std::copy(leaf, leaf + lanes, res);
        leaf += lanes;
        return;
    }
    std::size_t n2 = n / 2;
    n2 -= n2 % 8;
    std::vector<double> right(lanes);
    combine(leaf, n2, lanes, res);
    combine(leaf, n - n2, lanes, right.data());
    for (std::size_t l = 0; l < lanes; ++l) res[l] += right[l];
}

std::size_t row_of(const RowSet& s, std::size_t k) { return s.rows ? s.rows[k] : k; }

// The leaves of numpy's add.reduce over every set (pairwise sums within buffers of
// `chunk` values), set by set, and the order they are summed in: the order of their
// first row, so that leaves of different sets over the same rows run one after the
// other and a row of the matrix is read from memory about once per pass, not once
// per set.
struct Plan {
    std::size_t chunk = kNumpyChunk;
    std::vector<Leaf> leaves;
    std::vector<std::size_t> order;
    std::vector<std::size_t> first_leaf;  // of each set, and one past the last
};

Plan plan_of(const std::vector<RowSet>& sets, std::size_t chunk) {
    Plan plan;
    if (chunk) plan.chunk = chunk;
    plan.first_leaf.push_back(0);
    for (std::size_t s = 0; s < sets.size(); ++s) {
        for (std::size_t off = 0; off < sets[s].n; off += plan.chunk)
            leaves_of(s, off, std::min(plan.chunk, sets[s].n - off), plan.leaves);
        plan.first_leaf.push_back(plan.leaves.size());
    }
    std::vector<std::pair<std::size_t, std::size_t>> by_row(plan.leaves.size());  // (first row, leaf)
    for (std::size_t k = 0; k < plan.leaves.size(); ++k)
        by_row[k] = {row_of(sets[plan.leaves[k].set], plan.leaves[k].off), k};
    std::sort(by_row.begin(), by_row.end());
    plan.order.resize(by_row.size());
    for (std::size_t k = 0; k < by_row.size(); ++k) plan.order[k] = by_row[k].second;
    return plan;
}

// numpy's add.reduce of `lanes` series over every set, each lane grouped exactly as
// numpy groups one series: leaves summed in parallel in the plan's order, then
// combined pairwise within each buffer and the buffers added up in order, set by
// set. make(s) gives set s's lane function f(k, v, stride), which writes lane l's
// value at position k into v[l * stride].
template <typename Make>
std::vector<double> reduce_sets(const std::vector<RowSet>& sets, const Plan& plan, std::size_t lanes,
                                std::size_t threads, const Make& make) {
    std::unique_ptr<double[]> sums(new double[plan.leaves.size() * lanes]);  // every value written below
    constexpr std::size_t per_task = 16;
    parallel_for((plan.order.size() + per_task - 1) / per_task, threads, [&](std::size_t t) {
        thread_local std::vector<double> values;
        if (values.size() < kLeaf * lanes) values.resize(kLeaf * lanes);
        for (std::size_t q = t * per_task; q < std::min(plan.order.size(), (t + 1) * per_task); ++q) {
            const Leaf& leaf = plan.leaves[plan.order[q]];
            const auto f = make(leaf.set);
            for (std::size_t k = 0; k < leaf.n; ++k) f(leaf.off + k, values.data() + k, kLeaf);
            double* out = sums.get() + plan.order[q] * lanes;
            for (std::size_t l = 0; l < lanes; ++l) out[l] = leaf_sum(values.data() + l * kLeaf, leaf.n);
        }
    });
    std::vector<double> total(sets.size() * lanes, 0.);
    parallel_for(sets.size(), threads, [&](std::size_t s) {
        std::vector<double> buffer(lanes);
        const double* leaf = sums.get() + plan.first_leaf[s] * lanes;
        for (std::size_t off = 0; off < sets[s].n; off += plan.chunk) {
            combine(leaf, std::min(plan.chunk, sets[s].n - off), lanes, buffer.data());
            for (std::size_t l = 0; l < lanes; ++l) total[s * lanes + l] += buffer[l];
        }
    });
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
    auto sums = reduce_sets(sets, plan_of(sets, chunk), features, threads, [&](std::size_t s) {
        const RowSet set = sets[s];
        return [&x, set, features](std::size_t k, double* v, std::size_t stride) {
            const double* row = x.data + row_of(set, k) * x.cols;
            for (std::size_t j = 0; j < features; ++j) v[j * stride] = row[j];
        };
    });
    return means_of(std::move(sums), sets, features);
}

std::vector<double> correlations(const RowMatrix& x, std::size_t features, const double* other,
                                 const std::vector<RowSet>& sets, std::size_t chunk, std::size_t threads) {
    return correlations(x, features, std::vector<const double*>(sets.size(), other), sets, chunk, threads);
}

std::vector<double> correlations(const RowMatrix& x, std::size_t features, const std::vector<const double*>& others,
                                 const std::vector<RowSet>& sets, std::size_t chunk, std::size_t threads) {
    features = std::min(features, x.cols);
    // Lanes of the first read: the features, then the compared series.
    const std::size_t m = features + 1;
    const Plan plan = plan_of(sets, chunk);
    auto means = means_of(reduce_sets(sets, plan, m, threads,
                                      [&](std::size_t s) {
                                          const RowSet set = sets[s];
                                          const double* other = others[s];
                                          return [&x, other, set, features](std::size_t k, double* v,
                                                                            std::size_t stride) {
                                              const std::size_t i = row_of(set, k);
                                              const double* row = x.data + i * x.cols;
                                              for (std::size_t j = 0; j < features; ++j) v[j * stride] = row[j];
                                              v[features * stride] = other[i];
                                          };
                                      }),
                          sets, m);
    // Second read: squared deviations of each feature, products with the compared
    // deviations, and the compared series' squared deviations last.
    const std::size_t c = 2 * features + 1;
    auto sums = reduce_sets(sets, plan, c, threads, [&](std::size_t s) {
        const RowSet set = sets[s];
        const double* other = others[s];
        const double* mean = means.data() + s * m;
        return [&x, other, set, features, mean](std::size_t k, double* v, std::size_t stride) {
            const std::size_t i = row_of(set, k);
            const double* row = x.data + i * x.cols;
            const double dy = other[i] - mean[features];
            for (std::size_t j = 0; j < features; ++j) {
                const double dx = row[j] - mean[j];
                v[j * stride] = dx * dx;
                v[(features + j) * stride] = dx * dy;
            }
            v[2 * features * stride] = dy * dy;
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
