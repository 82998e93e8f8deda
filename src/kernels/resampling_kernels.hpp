// Python-free pieces of group resampling: outcome targets, mask positions and the
// row gathering that builds the resampled arrays.
#pragma once

#include <cstddef>
#include <array>
#include <cstdint>
#include <vector>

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
// Writes the ascending positions of the true elements to `out`, which holds
// mask.size elements, and returns how many there are.
std::size_t mask_positions(const MaskView& mask, std::int64_t* out);

// A one-dimensional column of plain numbers compared with the group and outcome values.
enum class Elem { Bool, I8, I16, I32, I64, U8, U16, U32, U64, F64 };

struct ValueColumn {
    const char* data;
    std::size_t size;
    std::ptrdiff_t stride;  // in bytes
    Elem elem;
};

// Per element: bit 0 set when it equals `first`, bit 1 when it equals `second`.
// Integer and bool elements compare exactly with integers (a bool is 0 or 1); the
// double overload is for F64 columns only.
void equal_flags(const ValueColumn& column, std::int64_t first, std::int64_t second, std::uint8_t* out);
void equal_flags(const ValueColumn& column, double first, double second, std::uint8_t* out);

// What a column is compared with: two integers, or two doubles for an F64 column.
struct Match {
    bool as_double;
    std::int64_t first_int, second_int;
    double first_double, second_double;
};

// The four groups of resampling, in the order unprivileged positive, privileged
// positive, unprivileged negative, privileged negative; a row may belong to several.
// The protected values are matched with (unprivileged, privileged), the labels with
// (positive, negative). codes[i] gets bit g for membership of group g. The rows are
// cut into consecutive chunks, one per thread (fewer threads for little work), and
// chunk_counts[c][g] receives the count of group g in chunk c.
using GroupCounts = std::array<std::size_t, 4>;
void group_codes(const ValueColumn& protected_values, const Match& groups, const ValueColumn& label,
                 const Match& outcomes, std::size_t size, std::uint8_t* codes, unsigned threads,
                 std::vector<GroupCounts>& chunk_counts);
// The ascending positions of each group into out[g], which holds the sum over the
// chunks of chunk_counts[c][g] elements; the same chunks, one thread each.
void group_positions(const std::uint8_t* codes, std::size_t size, const std::vector<GroupCounts>& chunk_counts,
                     std::int64_t* const out[4]);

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

// One array to gather and where its contiguous rows go.
struct GatherTarget {
    RowSource src;
    char* dst;
};

// gather_rows for several arrays at the same positions in one pass: the positions
// are read block by block and every target copies its rows of a block before the
// next. The output rows are split over up to `threads` threads (fewer for little
// work); every row is written by exactly one of them, so the result does not depend
// on the thread count. False when a position lies outside some target's rows.
bool gather_rows(const GatherTarget* targets, std::size_t target_count, const Positions* parts,
                 std::size_t part_count, unsigned threads);

}  // namespace ruvo::kernels
