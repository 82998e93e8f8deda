#include "kernels/resampling_kernels.hpp"

#include <cstring>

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

// Fixed sizes let the compiler turn the copy into plain loads and stores.
// The layout is copied into locals: `dst` is a char pointer, so the compiler would
// otherwise reload it from `src` after every store.
template <std::size_t N>
bool copy_fixed(const RowSource& src, const Positions* parts, std::size_t part_count, char* dst) {
    const char* const base = src.base;
    const std::int64_t rows = src.rows;
    const std::ptrdiff_t stride = src.row_stride;
    for (std::size_t k = 0; k < part_count; ++k) {
        const std::int64_t* positions = parts[k].data;
        const std::size_t size = parts[k].size;
        for (std::size_t i = 0; i < size; ++i) {
            std::int64_t row = positions[i];
            if (row < 0 || row >= rows) return false;
            std::memcpy(dst, base + row * stride, N);
            dst += N;
        }
    }
    return true;
}

bool copy_block(const RowSource& src, const Positions* parts, std::size_t part_count, char* dst,
                std::size_t bytes) {
    const char* const base = src.base;
    const std::int64_t rows = src.rows;
    const std::ptrdiff_t stride = src.row_stride;
    for (std::size_t k = 0; k < part_count; ++k) {
        const std::int64_t* positions = parts[k].data;
        const std::size_t size = parts[k].size;
        for (std::size_t i = 0; i < size; ++i) {
            std::int64_t row = positions[i];
            if (row < 0 || row >= rows) return false;
            std::memcpy(dst, base + row * stride, bytes);
            dst += bytes;
        }
    }
    return true;
}

bool copy_strided(const RowSource& src, const Positions* parts, std::size_t part_count, char* dst) {
    for (std::size_t k = 0; k < part_count; ++k) {
        const Positions& part = parts[k];
        for (std::size_t i = 0; i < part.size; ++i) {
            std::int64_t row = part.data[i];
            if (row < 0 || row >= src.rows) return false;
            const char* item = src.base + row * src.row_stride;
            for (std::size_t j = 0; j < src.items; ++j, item += src.item_stride) {
                std::memcpy(dst, item, src.item_size);
                dst += src.item_size;
            }
        }
    }
    return true;
}

}  // namespace

bool gather_rows(const RowSource& src, const Positions* parts, std::size_t part_count, char* dst) {
    if (src.items > 1 && src.item_stride != static_cast<std::ptrdiff_t>(src.item_size))
        return copy_strided(src, parts, part_count, dst);
    std::size_t bytes = src.items * src.item_size;
    switch (bytes) {
        case 1: return copy_fixed<1>(src, parts, part_count, dst);
        case 2: return copy_fixed<2>(src, parts, part_count, dst);
        case 4: return copy_fixed<4>(src, parts, part_count, dst);
        case 8: return copy_fixed<8>(src, parts, part_count, dst);
        case 16: return copy_fixed<16>(src, parts, part_count, dst);
        case 24: return copy_fixed<24>(src, parts, part_count, dst);
        case 32: return copy_fixed<32>(src, parts, part_count, dst);
        case 64: return copy_fixed<64>(src, parts, part_count, dst);
        default: return copy_block(src, parts, part_count, dst, bytes);
    }
}

}  // namespace ruvo::kernels
