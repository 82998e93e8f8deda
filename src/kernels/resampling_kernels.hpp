// Python-free pieces of group resampling: outcome targets, mask positions and the
// row gathering that builds the resampled arrays.
#pragma once

#include <cstddef>
#include <cstdint>

namespace ruvo::kernels {

// min * (1 - ratio) + max * ratio, in double precision and in exactly this order
// (the caller truncates); counts are exact in a double up to 2^53.
double resample_target(std::int64_t min_count, std::int64_t max_count, double ratio);

// A one-dimensional boolean mask: one byte per element, any non-zero byte is true.
struct MaskView {
    const std::uint8_t* data;
    std::size_t size;
    std::ptrdiff_t stride;  // in bytes
};

std::size_t count_true(const MaskView& mask);
// Writes the ascending positions of the true elements to `out`, which holds
// `capacity` elements, and never past them. Returns whether the mask has exactly
// `capacity` true elements (otherwise `out` is partly written and not to be used).
bool true_positions(const MaskView& mask, std::int64_t* out, std::size_t capacity);

// Rows of an array along its first axis. A row is `items` elements of `item_size`
// bytes, `item_stride` bytes apart (item_stride == item_size: one contiguous block).
struct RowSource {
    const char* base;
    std::int64_t rows;
    std::ptrdiff_t row_stride;
    std::size_t items;
    std::size_t item_size;
    std::ptrdiff_t item_stride;
};

struct Positions {
    const std::int64_t* data;
    std::size_t size;
};

// Copies the rows at the positions of each part, part after part and in the order
// of each part, into `dst` as contiguous rows (items * item_size bytes each). Returns
// false, at the first position outside [0, rows), with `dst` partly written.
bool gather_rows(const RowSource& src, const Positions* parts, std::size_t part_count, char* dst);

}  // namespace ruvo::kernels
