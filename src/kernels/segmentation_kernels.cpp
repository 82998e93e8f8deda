/*
 * Computes numpy-matching results for segmentation steps. distinct_levels hashes each value into
 * LevelTable to number levels in first-seen order, then renumbers them by value; fill_level_masks
 * turns those codes into per-level byte masks. true_positions and gather_rows select rows, and
 * gather_rows checks every index before it copies anything, then picks a copy loop by layout and
 * element size. linear_quantiles partially sorts a copy of the values to reach only the order
 * statistics it needs, and digitize_right searches bins whose direction bins_monotonicity has
 * classified.
 */
#include "kernels/segmentation_kernels.hpp"

#include <algorithm>
#include <cmath>
#include <limits>
#include <type_traits>

namespace ruvo::kernels {
namespace {

// Only floating types can hold NaN, and NaN is the one value unequal to itself.
template <typename T>
bool is_nan(T v) {
    if constexpr (std::is_floating_point_v<T>)
        return v != v;
    else
        return false;
}

// Equal values (0.0 and -0.0 included) share a key; within one T keys are distinct
// otherwise.
template <typename T>
std::uint64_t level_key(T v) {
    if constexpr (std::is_floating_point_v<T>) {
        // Widening to double keeps equal values equal, and the zero test then maps -0.0 to +0.0,
        // so both share one bit pattern and one key.
        double d = v;
        if (d == 0) d = 0.0;
        std::uint64_t k;
        std::memcpy(&k, &d, sizeof k);
        return k;
    } else if constexpr (std::is_signed_v<T>) {
        // Going through int64 sign-extends, so each signed value maps to its own 64-bit key.
        return static_cast<std::uint64_t>(static_cast<std::int64_t>(v));
    } else {
        return static_cast<std::uint64_t>(v);
    }
}

// find_or_add and grow both take the slot from the low bits of this value, and it depends only on
// the key, so a key always probes from the same starting slot.
std::uint64_t mix(std::uint64_t x) {
    x += 0x9e3779b97f4a7c15ULL;
    x = (x ^ (x >> 30)) * 0xbf58476d1ce4e5b9ULL;
    x = (x ^ (x >> 27)) * 0x94d049bb133111ebULL;
    return x ^ (x >> 31);
}

// Open addressing, key -> level number; grows at half load.
class LevelTable {
public:
    // Capacity stays a power of two (64, then doubled), which is what lets mask_ = capacity - 1
    // turn a hash into a slot index.
    LevelTable() { resize(64); }

    // The level of `key`, or `fresh` after recording it as new.
    std::int64_t find_or_add(std::uint64_t key, std::int64_t fresh) {
        // Linear probing walks from the hashed slot until it finds the key or an empty slot; the
        // half-load limit guarantees an empty slot, so the walk ends.
        std::size_t i = mix(key) & mask_;
        while (used_[i]) {
            if (keys_[i] == key) return levels_[i];
            i = (i + 1) & mask_;
        }
        used_[i] = 1;
        keys_[i] = key;
        levels_[i] = fresh;
        // With 64 slots, the 33rd new key makes count_ * 2 = 66 > 64, and the table grows to 128.
        if (++count_ * 2 > keys_.size()) grow();
        return fresh;
    }

private:
    void resize(std::size_t capacity) {
        keys_.assign(capacity, 0);
        levels_.assign(capacity, 0);
        used_.assign(capacity, 0);
        mask_ = capacity - 1;
    }
    void grow() {
        std::vector<std::uint64_t> keys;
        std::vector<std::int64_t> levels;
        std::vector<std::uint8_t> used;
        // The old arrays are swapped out, the table is reset at double size, and each used entry
        // is reinserted by probing; keys are already distinct, so no equality check is needed and
        // count_ keeps its value.
        keys.swap(keys_);
        levels.swap(levels_);
        used.swap(used_);
        resize(keys.size() * 2);
        for (std::size_t j = 0; j < keys.size(); ++j) {
            if (!used[j]) continue;
            std::size_t i = mix(keys[j]) & mask_;
            while (used_[i]) i = (i + 1) & mask_;
            used_[i] = 1;
            keys_[i] = keys[j];
            levels_[i] = levels[j];
        }
    }

    std::vector<std::uint64_t> keys_;
    std::vector<std::int64_t> levels_;
    std::vector<std::uint8_t> used_;
    std::size_t mask_ = 0;
    std::size_t count_ = 0;
};

// b - a in T, wrapping for integers as numpy's subtract does.
template <typename T>
T difference(T b, T a) {
    if constexpr (std::is_integral_v<T>) {
        using U = std::make_unsigned_t<T>;
        // Subtracting in the unsigned type wraps instead of overflowing: for int8 with b = 100 and
        // a = -100, the 200 wraps modulo 2^8 to -56.
        return static_cast<T>(static_cast<U>(static_cast<U>(b) - static_cast<U>(a)));
    } else {
        return static_cast<T>(b - a);
    }
}

// numpy's ordering of floats for searching: NaN above everything.
bool nan_last_less(double a, double b) { return a < b || (b != b && a == a); }

}  // namespace

template <typename T>
void distinct_levels(const Strided<T>& values, std::vector<std::int64_t>& level_rows,
                     std::vector<std::int64_t>& codes) {
    const std::size_t n = values.size;
    level_rows.clear();
    // Every row starts at -1, and NaN rows keep it.
    codes.assign(n, -1);
    LevelTable table;
    std::int64_t nan_row = -1;
    std::vector<T> level_values;
    for (std::size_t r = 0; r < n; ++r) {
        T v = values[r];
        if (is_nan(v)) {
            // Only the first NaN row is remembered; it becomes the final level, after the sorted
            // numbers.
            if (nan_row < 0) nan_row = static_cast<std::int64_t>(r);
            continue;
        }
        auto fresh = static_cast<std::int64_t>(level_rows.size());
        std::int64_t level = table.find_or_add(level_key(v), fresh);
        // fresh comes back only for a key not seen before, so each level records its first row and
        // value exactly once.
        if (level == fresh) {
            level_rows.push_back(static_cast<std::int64_t>(r));
            level_values.push_back(v);
        }
        codes[r] = level;
    }

    // Renumber the levels in ascending order of value.
    const std::size_t k = level_rows.size();
    std::vector<std::int64_t> order(k);
    for (std::size_t i = 0; i < k; ++i) order[i] = static_cast<std::int64_t>(i);
    // level_values holds no NaN, so operator< is a valid ordering here, and no value appears twice
    // because equal values share a key.
    std::sort(order.begin(), order.end(),
              [&](std::int64_t a, std::int64_t b) { return level_values[a] < level_values[b]; });
    std::vector<std::int64_t> rank(k), sorted_rows(k);
    for (std::size_t i = 0; i < k; ++i) {
        // rank maps a first-seen level number to its sorted position: values first seen as 5, 2, 9
        // have levels 0, 1, 2 and get ranks 1, 0, 2.
        rank[order[i]] = static_cast<std::int64_t>(i);
        sorted_rows[i] = level_rows[order[i]];
    }
    for (auto& c : codes)
        if (c >= 0) c = rank[c];
    level_rows.swap(sorted_rows);
    // The NaN level is appended after renumbering, so no code points at it and its mask stays
    // empty.
    if (nan_row >= 0) level_rows.push_back(nan_row);
}

void fill_level_masks(const std::int64_t* codes, std::size_t n, std::uint8_t* const* masks, std::size_t count) {
    for (std::size_t k = 0; k < count; ++k) std::memset(masks[k], 0, n);
    for (std::size_t r = 0; r < n; ++r) {
        std::int64_t c = codes[r];
        // Codes of -1, or of count and above, leave the byte at zero.
        if (c >= 0 && static_cast<std::size_t>(c) < count) masks[c][r] = 1;
    }
}

void true_positions(const Strided<std::uint8_t>& mask, std::vector<std::int64_t>& out) {
    // Branch-free: every row is written, only true rows advance the count.
    out.resize(mask.size);
    std::size_t count = 0;
    // count never exceeds r, so out[count] stays inside the mask.size elements; a false row's
    // entry is overwritten by the next row.
    if (mask.stride == 1) {
        const auto* m = reinterpret_cast<const std::uint8_t*>(mask.data);
        for (std::size_t r = 0; r < mask.size; ++r) {
            out[count] = static_cast<std::int64_t>(r);
            count += m[r] != 0;
        }
    } else {
        for (std::size_t r = 0; r < mask.size; ++r) {
            out[count] = static_cast<std::int64_t>(r);
            count += mask[r] != 0;
        }
    }
    out.resize(count);
}

namespace {
// Size is a compile-time constant, so each element copy is a fixed-width memcpy; dst advances
// element by element in C order.
template <std::size_t Size>
void gather_fixed(const StridedMatrix& src, const std::int64_t* rows, std::size_t count, char* dst) {
    for (std::size_t i = 0; i < count; ++i) {
        const char* row = src.data + rows[i] * src.row_stride;
        for (std::size_t c = 0; c < src.cols; ++c, dst += Size)
            std::memcpy(dst, row + static_cast<std::ptrdiff_t>(c) * src.col_stride, Size);
    }
}
}  // namespace

bool gather_rows(const StridedMatrix& src, const std::int64_t* rows, std::size_t count, char* dst) {
    // All positions are checked before any copy, so dst is untouched when this returns false.
    for (std::size_t i = 0; i < count; ++i)
        if (rows[i] < 0 || static_cast<std::size_t>(rows[i]) >= src.rows) return false;
    if (src.cols == 1 || src.col_stride == static_cast<std::ptrdiff_t>(src.itemsize)) {
        // Rows are contiguous: one copy per row.
        const std::size_t row_bytes = src.cols * src.itemsize;
        // Rows whose byte count is a multiple of 8 are copied as 8-byte words; 12-byte rows, for
        // example, take the per-row memcpy below instead.
        if (row_bytes % 8 == 0) {
            const std::size_t words = row_bytes / 8;
            for (std::size_t i = 0; i < count; ++i) {
                const char* row = src.data + rows[i] * src.row_stride;
                for (std::size_t w = 0; w < words; ++w, dst += 8) std::memcpy(dst, row + 8 * w, 8);
            }
            return true;
        }
        for (std::size_t i = 0; i < count; ++i, dst += row_bytes)
            std::memcpy(dst, src.data + rows[i] * src.row_stride, row_bytes);
        return true;
    }
    // Non-contiguous rows are copied element by element, through a fixed-size instantiation for
    // the listed item sizes and a runtime size otherwise.
    switch (src.itemsize) {
        case 1: gather_fixed<1>(src, rows, count, dst); return true;
        case 2: gather_fixed<2>(src, rows, count, dst); return true;
        case 4: gather_fixed<4>(src, rows, count, dst); return true;
        case 8: gather_fixed<8>(src, rows, count, dst); return true;
        case 16: gather_fixed<16>(src, rows, count, dst); return true;
        default:
            for (std::size_t i = 0; i < count; ++i) {
                const char* row = src.data + rows[i] * src.row_stride;
                for (std::size_t c = 0; c < src.cols; ++c, dst += src.itemsize)
                    std::memcpy(dst, row + static_cast<std::ptrdiff_t>(c) * src.col_stride, src.itemsize);
            }
            return true;
    }
}

template <typename T>
void linear_quantiles(const Strided<T>& values, const double* levels, std::size_t n_levels, double* out) {
    const std::size_t n = values.size;
    // With no values, out is left unwritten.
    if (n == 0) return;
    std::vector<T> sorted(n);
    for (std::size_t i = 0; i < n; ++i) {
        sorted[i] = values[i];
        // One NaN makes every level NaN, which also keeps NaN out of the nth_element calls below.
        if (is_nan(sorted[i])) {
            std::fill(out, out + n_levels, std::numeric_limits<double>::quiet_NaN());
            return;
        }
    }

    // numpy: virtual index (n - 1) * q; at or past the last index both neighbours
    // are the last value and the weight is measured from index -1.
    const double last = static_cast<double>(n - 1);
    std::vector<std::int64_t> prev(n_levels), next(n_levels);
    std::vector<double> gamma(n_levels);
    std::vector<std::int64_t> needed;
    for (std::size_t j = 0; j < n_levels; ++j) {
        // For n = 5 and q = 0.3, virt = 1.2 gives prev 1, next 2 and gamma 0.2. For q = 1, virt =
        // 4 gives prev = next = 4 and gamma 5, and the difference of equal neighbours is zero.
        double virt = last * levels[j];
        if (virt >= last) {
            prev[j] = next[j] = static_cast<std::int64_t>(n - 1);
            gamma[j] = virt - (-1.0);
        } else {
            double f = std::floor(virt);
            prev[j] = static_cast<std::int64_t>(f);
            next[j] = prev[j] + 1;
            gamma[j] = virt - f;
        }
        needed.push_back(prev[j]);
        needed.push_back(next[j]);
    }
    std::sort(needed.begin(), needed.end());
    needed.erase(std::unique(needed.begin(), needed.end()), needed.end());
    auto start = sorted.begin();
    // Needed indices are placed once each, in ascending order. Once nth_element fixes k, every
    // later index lies above k, so the next call only partitions from k + 1, where no value is
    // smaller.
    for (std::int64_t k : needed) {
        std::nth_element(start, sorted.begin() + k, sorted.end());
        start = sorted.begin() + k + 1;
    }

    for (std::size_t j = 0; j < n_levels; ++j) {
        T a = sorted[prev[j]], b = sorted[next[j]];
        double diff = static_cast<double>(difference(b, a));
        double g = gamma[j];
        double r = static_cast<double>(a) + diff * g;
        // Weights of 0.5 and up interpolate downward from b, so the arithmetic matches numpy's for
        // the same inputs.
        if (g >= 0.5) r = static_cast<double>(b) - diff * (1.0 - g);
        out[j] = r;
    }
}

int bins_monotonicity(const double* a, std::size_t n) {
    if (n == 0) return 1;
    double last = a[0];
    std::size_t i = 1;
    while (i < n && a[i] == last) ++i;
    if (i == n) return 1;
    double next = a[i];
    if (last < next) {
        // [1, 2, 2, 1] takes this ascending branch and returns 0 at 2 > 1.
        for (i += 1; i < n; ++i) {
            last = next;
            next = a[i];
            if (last > next) return 0;
        }
        return 1;
    }
    for (i += 1; i < n; ++i) {
        last = next;
        next = a[i];
        if (last < next) return 0;
    }
    return -1;
}

template <typename T>
void digitize_right(const Strided<T>& x, const double* bins, std::size_t n_bins, int mono, double* out,
                    std::ptrdiff_t out_stride) {
    if (x.size == 0) return;
    // Descending bins are searched reversed and the result counted from the top.
    std::vector<double> searched(bins, bins + n_bins);
    if (mono == -1) std::reverse(searched.begin(), searched.end());
    const auto len = static_cast<std::int64_t>(n_bins);

    // numpy's searchsorted(side="left"), including how it starts each search from
    // the previous key's bounds.
    std::int64_t min_idx = 0, max_idx = len;
    double last_key = static_cast<double>(x[0]);
    for (std::size_t i = 0; i < x.size; ++i) {
        const double key = static_cast<double>(x[i]);
        // A rising key keeps min_idx, because its answer cannot be smaller. Otherwise the search
        // restarts from 0, up to the previous bound plus one, capped at len. The first key equals
        // last_key, so it searches the whole range.
        if (nan_last_less(last_key, key)) {
            max_idx = len;
        } else {
            min_idx = 0;
            max_idx = (max_idx < len) ? (max_idx + 1) : len;
        }
        last_key = key;
        while (min_idx < max_idx) {
            const std::int64_t mid = min_idx + ((max_idx - min_idx) >> 1);
            // Counting the bins strictly below the key gives right=True: bins [1, 2, 3] with x = 2
            // give 1. A NaN key passes every non-NaN bin.
            if (nan_last_less(searched[mid], key))
                min_idx = mid + 1;
            else
                max_idx = mid;
        }
        // Reversed descending bins are counted from the top: bins [3, 2, 1], searched as [1, 2, 3]
        // with x = 2, give 3 - 1 = 2.
        std::int64_t bin = mono == -1 ? len - min_idx : min_idx;
        out[static_cast<std::ptrdiff_t>(i) * out_stride] = static_cast<double>(bin);
    }
}

template <typename T>
void copy_as_double(const Strided<T>& x, double* out, std::ptrdiff_t out_stride) {
    for (std::size_t i = 0; i < x.size; ++i)
        out[static_cast<std::ptrdiff_t>(i) * out_stride] = static_cast<double>(x[i]);
}

// These explicit instantiations for the ten element types let other files link to the templates
// declared in the header; bool columns use the uint8_t one.
#define RUVO_LEVEL_TYPES(X) \
    X(std::uint8_t) X(std::int8_t) X(std::int16_t) X(std::int32_t) X(std::int64_t) X(std::uint16_t) \
    X(std::uint32_t) X(std::uint64_t) X(float) X(double)

#define RUVO_INSTANTIATE(T)                                                                                \
    template void distinct_levels<T>(const Strided<T>&, std::vector<std::int64_t>&,                       \
                                     std::vector<std::int64_t>&);                                         \
    template void linear_quantiles<T>(const Strided<T>&, const double*, std::size_t, double*);            \
    template void digitize_right<T>(const Strided<T>&, const double*, std::size_t, int, double*,          \
                                    std::ptrdiff_t);                                                      \
    template void copy_as_double<T>(const Strided<T>&, double*, std::ptrdiff_t);
RUVO_LEVEL_TYPES(RUVO_INSTANTIATE)
#undef RUVO_INSTANTIATE
#undef RUVO_LEVEL_TYPES

}  // namespace ruvo::kernels
