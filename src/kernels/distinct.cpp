/*
 * Counts the distinct numeric values in a strided column with a hash set of 64-bit keys, and stops
 * once the count reaches a limit. ratio_limit turns a distinct-ratio threshold into that limit, so
 * the scan can end as soon as the test is settled.
 */
#include "kernels/distinct.hpp"

#include <cmath>
#include <cstring>
#include <type_traits>
#include <unordered_set>

namespace ruvo::kernels {
namespace {

// Maps a value to a 64-bit key that is equal exactly when two values of one type compare equal as
// numbers. Floats widen to double, every NaN shares one key and both zeros get key 0; signed
// integers sign-extend, which keeps them distinct.
template <typename T>
inline std::uint64_t key_of(const unsigned char* p) {
    if constexpr (std::is_same_v<T, bool>) {
        // Any nonzero byte is True, whatever bytes a view put there.
        return *p != 0;
    } else {
        T v;
        std::memcpy(&v, p, sizeof v);
        if constexpr (std::is_floating_point_v<T>) {
            double d = static_cast<double>(v);
            if (std::isnan(d)) return 0x7ff8000000000000ULL;
            if (d == 0.0) return 0;
            std::uint64_t bits;
            std::memcpy(&bits, &d, sizeof bits);
            return bits;
        } else {
            return static_cast<std::uint64_t>(v);
        }
    }
}

template <typename T>
std::size_t count(const unsigned char* p, std::size_t rows, std::ptrdiff_t stride, std::size_t limit) {
    if (limit == 0) return 0;
    std::unordered_set<std::uint64_t> seen;
    // The reservation is capped at 4096 so that a huge limit does not allocate up front.
    seen.reserve(limit < 4096 ? limit + 1 : 4096);
    for (std::size_t i = 0; i < rows; ++i, p += stride) {
        seen.insert(key_of<T>(p));
        // Once the limit is reached, the remaining rows are never read.
        if (seen.size() >= limit) return limit;
    }
    return seen.size();
}

}  // namespace

std::size_t count_distinct(const void* base, std::size_t rows, std::ptrdiff_t stride, ElementKind kind,
                           std::size_t limit) {
    auto p = static_cast<const unsigned char*>(base);
    switch (kind) {
        case ElementKind::Bool: return count<bool>(p, rows, stride, limit);
        case ElementKind::Int8: return count<std::int8_t>(p, rows, stride, limit);
        case ElementKind::Int16: return count<std::int16_t>(p, rows, stride, limit);
        case ElementKind::Int32: return count<std::int32_t>(p, rows, stride, limit);
        case ElementKind::Int64: return count<std::int64_t>(p, rows, stride, limit);
        case ElementKind::UInt8: return count<std::uint8_t>(p, rows, stride, limit);
        case ElementKind::UInt16: return count<std::uint16_t>(p, rows, stride, limit);
        case ElementKind::UInt32: return count<std::uint32_t>(p, rows, stride, limit);
        case ElementKind::UInt64: return count<std::uint64_t>(p, rows, stride, limit);
        case ElementKind::Float32: return count<float>(p, rows, stride, limit);
        case ElementKind::Float64: return count<double>(p, rows, stride, limit);
    }
    return 0;
}

std::size_t ratio_limit(std::size_t rows, double threshold) {
    const double n = static_cast<double>(rows);
    // The product may round either way, so k is corrected both down and up. E.g. rows 4 and
    // threshold 0.5: floor gives 2, 1/4 is below 0.5 so k does not step down, and 2/4 is not
    // below, so the result is 2.
    auto k = static_cast<std::size_t>(std::floor(threshold * n));
    while (k > 0 && static_cast<double>(k - 1) / n >= threshold) --k;
    while (static_cast<double>(k) / n < threshold) ++k;
    return k;
}

}  // namespace ruvo::kernels
