// Counting distinct values of a numeric column, stopping as soon as the count
// settles a ratio test.
#pragma once

#include <cstddef>
#include <cstdint>

namespace ruvo::kernels {

enum class ElementKind { Bool, Int8, Int16, Int32, Int64, UInt8, UInt16, UInt32, UInt64, Float32, Float64 };

// Number of distinct values among `rows` elements starting at `base`, `stride` bytes
// apart, counted up to `limit` (the result is min(count, limit)). Values compare as
// numbers: every NaN is one value and 0.0 equals -0.0, as in pandas' and numpy's unique.
std::size_t count_distinct(const void* base, std::size_t rows, std::ptrdiff_t stride, ElementKind kind,
                           std::size_t limit);

// The smallest count k for which k / rows (in double arithmetic) is not below
// `threshold`: a column is below the threshold exactly when its distinct count is
// below this limit. `rows` must be positive.
std::size_t ratio_limit(std::size_t rows, double threshold);

}  // namespace ruvo::kernels
