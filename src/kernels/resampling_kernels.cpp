#include "kernels/resampling_kernels.hpp"

#include <algorithm>
#include <cstring>
#include <exception>
#include <memory>
#include <mutex>
#include <system_error>
#include <thread>
#include <type_traits>
#include <vector>

namespace ruvo::kernels {

double resample_target(std::int64_t min_count, std::int64_t max_count, double ratio) {
    // Built with -ffp-contract=off: the two products are rounded before the sum,
    // which decides cases such as 2 * 0.3 + 12 * 0.7 = 8.999999999999998.
    double lower = static_cast<double>(min_count) * (1.0 - ratio);
    double upper = static_cast<double>(max_count) * ratio;
    return lower + upper;
}

std::size_t count_true(const MaskView& mask) {
    std::size_t count = 0;
    if (mask.stride == 1) {
        for (std::size_t i = 0; i < mask.size; ++i) count += mask.data[i] != 0;
    } else {
        const std::uint8_t* p = mask.data;
        for (std::size_t i = 0; i < mask.size; ++i, p += mask.stride) count += *p != 0;
    }
    return count;
}

bool true_positions(const MaskView& mask, std::int64_t* out, std::size_t capacity) {
    // Branch-free: every position is written and the cursor moves on a true byte
    // (masks of random rows defeat the branch predictor). Stopping before the last
    // true element keeps every write inside `out`, as does the capacity test, which
    // a mask that matches its count never takes.
    std::size_t last = mask.size;
    while (last > 0 && mask.data[static_cast<std::ptrdiff_t>(last - 1) * mask.stride] == 0) --last;
    if (last == 0) return capacity == 0;
    if (capacity == 0) return false;
    std::size_t k = 0;
    const std::uint8_t* p = mask.data;
    for (std::size_t i = 0; i + 1 < last; ++i, p += mask.stride) {
        out[k] = static_cast<std::int64_t>(i);
        k += *p != 0;
        if (k == capacity) return false;
    }
    out[k] = static_cast<std::int64_t>(last - 1);
    return k + 1 == capacity;
}

namespace {

// For each byte of set bits, the positions of those bits in ascending order and
// their count (popcount is a library call without a -m flag).
struct BitPositions {
    std::uint8_t at[256][8];
    std::uint8_t count[256];
};

constexpr BitPositions bit_positions() {
    BitPositions t{};
    for (int m = 0; m < 256; ++m) {
        int k = 0;
        for (int j = 0; j < 8; ++j)
            if ((m >> j) & 1) t.at[m][k++] = static_cast<std::uint8_t>(j);
        t.count[m] = static_cast<std::uint8_t>(k);
    }
    return t;
}

constexpr BitPositions kBitPositions = bit_positions();

static_assert(__BYTE_ORDER__ == __ORDER_LITTLE_ENDIAN__, "mask words are read with the first byte lowest");

}  // namespace

std::size_t mask_positions(const MaskView& mask, std::int64_t* out) {
    // Eight bytes at a time without a branch (segment masks are random, and mostly
    // false): all eight slots after the cursor are written, the cursor moves by the
    // true bytes among them. The cursor never passes the word's start, so no write
    // passes the mask's last position.
    std::size_t k = 0, i = 0;
    if (mask.stride == 1) {
        constexpr std::uint64_t kLow7 = 0x7F7F7F7F7F7F7F7FULL, kHigh = 0x8080808080808080ULL;
        for (; i + 8 <= mask.size; i += 8) {
            std::uint64_t word;
            std::memcpy(&word, mask.data + i, sizeof word);
            // The high bit of each byte set where the byte is not zero, then those
            // eight bits collected into one byte (bit j: byte j, little-endian).
            const std::uint64_t high = (((word & kLow7) + kLow7) | word) & kHigh;
            const unsigned bits = static_cast<unsigned>((high * 0x0002040810204081ULL) >> 56);
            const std::uint8_t* at = kBitPositions.at[bits];
            for (std::size_t j = 0; j < 8; ++j) out[k + j] = static_cast<std::int64_t>(i + at[j]);
            k += kBitPositions.count[bits];
        }
    }
    for (const std::uint8_t* p = mask.data + static_cast<std::ptrdiff_t>(i) * mask.stride; i < mask.size;
         ++i, p += mask.stride) {
        out[k] = static_cast<std::int64_t>(i);
        k += *p != 0;
    }
    return k;
}

namespace {

template <typename T, typename V>
inline std::uint8_t flag_of(T raw, V first, V second) {
    bool a, b;
    if constexpr (std::is_floating_point_v<T>) {
        a = raw == first;
        b = raw == second;
    } else if constexpr (std::is_unsigned_v<T>) {
        const auto x = static_cast<std::uint64_t>(raw);
        a = first >= 0 && x == static_cast<std::uint64_t>(first);
        b = second >= 0 && x == static_cast<std::uint64_t>(second);
    } else {
        a = static_cast<std::int64_t>(raw) == first;
        b = static_cast<std::int64_t>(raw) == second;
    }
    return static_cast<std::uint8_t>(a | (b << 1));
}

template <typename T, typename V>
void flags_of(const ValueColumn& c, V first, V second, std::uint8_t* __restrict out) {
    // The layout in locals: stores through `out` could otherwise alias `c`.
    const char* p = c.data;
    const std::size_t size = c.size;
    const std::ptrdiff_t stride = c.stride;
    if (stride == static_cast<std::ptrdiff_t>(sizeof(T))) {
        // Contiguous: a loop the compiler vectorizes.
        for (std::size_t i = 0; i < size; ++i) {
            T raw;
            std::memcpy(&raw, p + i * sizeof(T), sizeof(T));
            out[i] = flag_of(raw, first, second);
        }
        return;
    }
    for (std::size_t i = 0; i < size; ++i, p += stride) {
        T raw;
        std::memcpy(&raw, p, sizeof(T));
        out[i] = flag_of(raw, first, second);
    }
}

}  // namespace

void equal_flags(const ValueColumn& c, std::int64_t first, std::int64_t second, std::uint8_t* out) {
    switch (c.elem) {
        case Elem::Bool: {
            // True compares as 1, False as 0.
            const std::int64_t t = 1, f = 0;
            const std::uint8_t if_true = static_cast<std::uint8_t>((t == first) | ((t == second) << 1));
            const std::uint8_t if_false = static_cast<std::uint8_t>((f == first) | ((f == second) << 1));
            const char* p = c.data;
            for (std::size_t i = 0; i < c.size; ++i, p += c.stride)
                out[i] = *reinterpret_cast<const std::uint8_t*>(p) != 0 ? if_true : if_false;
            break;
        }
        case Elem::I8: flags_of<std::int8_t>(c, first, second, out); break;
        case Elem::I16: flags_of<std::int16_t>(c, first, second, out); break;
        case Elem::I32: flags_of<std::int32_t>(c, first, second, out); break;
        case Elem::I64: flags_of<std::int64_t>(c, first, second, out); break;
        case Elem::U8: flags_of<std::uint8_t>(c, first, second, out); break;
        case Elem::U16: flags_of<std::uint16_t>(c, first, second, out); break;
        case Elem::U32: flags_of<std::uint32_t>(c, first, second, out); break;
        case Elem::U64: flags_of<std::uint64_t>(c, first, second, out); break;
        case Elem::F64: std::fill(out, out + c.size, std::uint8_t{0}); break;  // not a use of this overload
    }
}

void equal_flags(const ValueColumn& c, double first, double second, std::uint8_t* out) {
    if (c.elem == Elem::F64)
        flags_of<double>(c, first, second, out);
    else
        std::fill(out, out + c.size, std::uint8_t{0});
}

namespace {

// Runs work(0) .. work(count - 1), all but the first on threads of their own; a
// share whose thread cannot be started runs here. An exception of a share (a
// failed allocation) reaches the caller once all threads are joined: escaping a
// thread it would end the process.
template <typename Work>
void run_shares(std::size_t count, Work&& work) {
    std::exception_ptr error;
    std::mutex error_lock;
    auto guarded = [&](std::size_t i) {
        try {
            work(i);
        } catch (...) {
            std::lock_guard<std::mutex> hold(error_lock);
            if (!error) error = std::current_exception();
        }
    };
    std::vector<std::thread> pool;
    pool.reserve(count > 0 ? count - 1 : 0);
    for (std::size_t i = 1; i < count; ++i) {
        try {
            pool.emplace_back(guarded, i);
        } catch (const std::system_error&) {
            guarded(i);
        }
    }
    if (count > 0) guarded(0);
    for (auto& t : pool) t.join();
    if (error) std::rethrow_exception(error);
}

// Below this many rows per thread, starting a thread costs more than it saves.
constexpr std::size_t kRowsPerThread = 262144;

std::size_t share_count(std::size_t rows, unsigned threads) {
    return std::max<std::size_t>(1, std::min<std::size_t>(threads, rows / kRowsPerThread));
}

void match_flags(const ValueColumn& column, const Match& m, std::uint8_t* out) {
    if (m.as_double)
        equal_flags(column, m.first_double, m.second_double, out);
    else
        equal_flags(column, m.first_int, m.second_int, out);
}

ValueColumn rows_of(const ValueColumn& c, std::size_t begin, std::size_t end) {
    return ValueColumn{c.data + static_cast<std::ptrdiff_t>(begin) * c.stride, end - begin, c.stride, c.elem};
}

// Bit g of the result: membership of group g.
inline unsigned groups_of(unsigned p, unsigned l) {
    const unsigned unpriv = p & 1u, priv = (p >> 1) & 1u, pos = l & 1u, neg = (l >> 1) & 1u;
    return (unpriv & pos) | ((priv & pos) << 1) | ((unpriv & neg) << 2) | ((priv & neg) << 3);
}

}  // namespace

void group_codes(const ValueColumn& protected_values, const Match& groups, const ValueColumn& label,
                 const Match& outcomes, std::size_t size, std::uint8_t* codes, unsigned threads,
                 std::vector<GroupCounts>& chunk_counts) {
    const std::size_t chunks = share_count(size, threads);
    chunk_counts.assign(chunks, GroupCounts{0, 0, 0, 0});
    run_shares(chunks, [&](std::size_t c) {
        const std::size_t begin = size * c / chunks, end = size * (c + 1) / chunks, n = end - begin;
        std::unique_ptr<std::uint8_t[]> label_flags(new std::uint8_t[n]);
        std::uint8_t* __restrict out = codes + begin;
        match_flags(rows_of(protected_values, begin, end), groups, out);
        match_flags(rows_of(label, begin, end), outcomes, label_flags.get());
        const std::uint8_t* __restrict l = label_flags.get();
        std::size_t total[4] = {0, 0, 0, 0};
        // 32-bit partial sums over blocks keep the loop vectorizable.
        constexpr std::size_t kBlock = 1 << 20;
        for (std::size_t start = 0; start < n; start += kBlock) {
            const std::size_t stop = std::min(n, start + kBlock);
            std::uint32_t c0 = 0, c1 = 0, c2 = 0, c3 = 0;
            for (std::size_t i = start; i < stop; ++i) {
                const unsigned g = groups_of(out[i], l[i]);
                out[i] = static_cast<std::uint8_t>(g);
                c0 += g & 1u;
                c1 += (g >> 1) & 1u;
                c2 += (g >> 2) & 1u;
                c3 += (g >> 3) & 1u;
            }
            total[0] += c0;
            total[1] += c1;
            total[2] += c2;
            total[3] += c3;
        }
        chunk_counts[c] = GroupCounts{total[0], total[1], total[2], total[3]};
    });
}

void group_positions(const std::uint8_t* codes, std::size_t size, const std::vector<GroupCounts>& chunk_counts,
                     std::int64_t* const out[4]) {
    const std::size_t chunks = chunk_counts.size();
    std::vector<GroupCounts> offsets(chunks);
    GroupCounts running{0, 0, 0, 0};
    for (std::size_t c = 0; c < chunks; ++c) {
        offsets[c] = running;
        for (int g = 0; g < 4; ++g) running[g] += chunk_counts[c][g];
    }
    run_shares(chunks, [&](std::size_t c) {
        const std::size_t begin = size * c / chunks, end = size * (c + 1) / chunks;
        std::int64_t* base[4];
        for (int g = 0; g < 4; ++g) base[g] = out[g] + offsets[c][g];
        std::size_t k[5] = {0, 0, 0, 0, 0};
        bool overlap = false;
        for (std::size_t i = begin; i < end && !overlap; ++i) overlap = (codes[i] & (codes[i] - 1)) != 0;
        if (overlap) {
            // The same value for both groups or both outcomes: a row may go to several.
            for (std::size_t i = begin; i < end; ++i)
                for (int j = 0; j < 4; ++j)
                    if (((codes[i] >> j) & 1u) && k[j] < chunk_counts[c][j])
                        base[j][k[j]++] = static_cast<std::int64_t>(i);
            return;
        }
        // At most one group per row: branch-free; rows of no group go to a sink that
        // never advances. Each cursor stays below its chunk's count, which came from
        // these codes.
        static constexpr std::uint8_t kSlot[9] = {4, 0, 1, 4, 2, 4, 4, 4, 3};
        std::int64_t sink = 0;
        std::int64_t* const slots[5] = {base[0], base[1], base[2], base[3], &sink};
        for (std::size_t i = begin; i < end; ++i) {
            const unsigned j = kSlot[codes[i]];
            slots[j][k[j]] = static_cast<std::int64_t>(i);
            k[j] += j != 4;
        }
    });
}

namespace {

template <std::size_t N>
using Bytes = std::integral_constant<std::size_t, N>;

// A fixed `bytes` (Bytes<N>) lets the compiler turn the copy into plain loads and
// stores. The layout is copied into locals: `dst` is a char pointer, so the compiler
// would otherwise reload it from `src` after every store.
template <typename Size>
bool copy_rows(const RowSource& src, const std::int64_t* positions, std::size_t count, char* dst, Size bytes) {
    const char* const base = src.base;
    const std::int64_t rows = src.rows;
    const std::ptrdiff_t stride = src.row_stride;
    // Drawn rows are scattered: asking for a row some positions ahead keeps several
    // cache misses in flight. A prefetch of an address outside the array is harmless.
    constexpr std::size_t kAhead = 16;
    for (std::size_t i = 0; i < count; ++i) {
        if (i + kAhead < count)
            __builtin_prefetch(reinterpret_cast<const void*>(
                reinterpret_cast<std::uintptr_t>(base) +
                static_cast<std::uintptr_t>(positions[i + kAhead]) * static_cast<std::uintptr_t>(stride)));
        std::int64_t row = positions[i];
        if (row < 0 || row >= rows) return false;
        std::memcpy(dst, base + row * stride, bytes);
        dst += bytes;
    }
    return true;
}

bool copy_strided(const RowSource& src, const std::int64_t* positions, std::size_t count, char* dst) {
    for (std::size_t i = 0; i < count; ++i) {
        std::int64_t row = positions[i];
        if (row < 0 || row >= src.rows) return false;
        const char* item = src.base + row * src.row_stride;
        for (std::size_t j = 0; j < src.items; ++j, item += src.item_stride) {
            std::memcpy(dst, item, src.item_size);
            dst += src.item_size;
        }
    }
    return true;
}

std::size_t row_bytes(const RowSource& src) { return src.items * src.item_size; }

bool copy_span(const RowSource& src, const std::int64_t* positions, std::size_t count, char* dst) {
    if (src.items > 1 && src.item_stride != static_cast<std::ptrdiff_t>(src.item_size))
        return copy_strided(src, positions, count, dst);
    switch (row_bytes(src)) {
        case 1: return copy_rows(src, positions, count, dst, Bytes<1>{});
        case 2: return copy_rows(src, positions, count, dst, Bytes<2>{});
        case 4: return copy_rows(src, positions, count, dst, Bytes<4>{});
        case 8: return copy_rows(src, positions, count, dst, Bytes<8>{});
        case 16: return copy_rows(src, positions, count, dst, Bytes<16>{});
        case 24: return copy_rows(src, positions, count, dst, Bytes<24>{});
        case 32: return copy_rows(src, positions, count, dst, Bytes<32>{});
        case 64: return copy_rows(src, positions, count, dst, Bytes<64>{});
        default: return copy_rows(src, positions, count, dst, row_bytes(src));
    }
}

// Output rows [begin, end) of every target; blocks small enough that the positions
// stay in cache while each target reads them.
bool gather_range(const GatherTarget* targets, std::size_t target_count, const Positions* parts,
                  std::size_t part_count, std::size_t begin, std::size_t end) {
    constexpr std::size_t kBlock = 2048;
    std::size_t offset = 0;
    for (std::size_t k = 0; k < part_count && offset < end; offset += parts[k].size, ++k) {
        const std::size_t lo = std::max(begin, offset), hi = std::min(end, offset + parts[k].size);
        for (std::size_t b = lo; b < hi; b += kBlock) {
            const std::size_t n = std::min(kBlock, hi - b);
            const std::int64_t* positions = parts[k].data + (b - offset);
            for (std::size_t t = 0; t < target_count; ++t)
                if (!copy_span(targets[t].src, positions, n, targets[t].dst + b * row_bytes(targets[t].src)))
                    return false;
        }
    }
    return true;
}

}  // namespace

bool gather_rows(const RowSource& src, const Positions* parts, std::size_t part_count, char* dst) {
    GatherTarget target{src, dst};
    return gather_rows(&target, 1, parts, part_count, 1);
}

bool gather_rows(const GatherTarget* targets, std::size_t target_count, const Positions* parts,
                 std::size_t part_count, unsigned threads) {
    std::size_t total = 0;
    for (std::size_t k = 0; k < part_count; ++k) total += parts[k].size;
    std::size_t bytes = 0;
    for (std::size_t t = 0; t < target_count; ++t) bytes += row_bytes(targets[t].src);
    // Split by the bytes written: a share of fresh output pages costs its page faults,
    // which threads take in parallel.
    constexpr std::size_t kBytesPerThread = std::size_t{1} << 22;
    const std::size_t wanted = bytes == 0 ? 1 : total / std::max<std::size_t>(1, kBytesPerThread / bytes);
    const std::size_t count = std::max<std::size_t>(1, std::min<std::size_t>(threads, wanted));
    std::vector<char> ok(count, 0);
    run_shares(count, [&](std::size_t i) {
        ok[i] = gather_range(targets, target_count, parts, part_count, total * i / count, total * (i + 1) / count);
    });
    return std::all_of(ok.begin(), ok.end(), [](char v) { return v != 0; });
}

}  // namespace ruvo::kernels
