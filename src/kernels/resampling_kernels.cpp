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

void true_positions(const MaskView& mask, std::int64_t* out) {
    const std::uint8_t* p = mask.data;
    for (std::size_t i = 0; i < mask.size; ++i, p += mask.stride)
        if (*p) *out++ = static_cast<std::int64_t>(i);
}

namespace {

// Fixed sizes let the compiler turn the copy into plain loads and stores.
template <std::size_t N>
bool copy_fixed(const RowSource& src, const Positions* parts, std::size_t part_count, char* dst) {
    for (std::size_t k = 0; k < part_count; ++k) {
        const Positions& part = parts[k];
        for (std::size_t i = 0; i < part.size; ++i) {
            std::int64_t row = part.data[i];
            if (row < 0 || row >= src.rows) return false;
            std::memcpy(dst, src.base + row * src.row_stride, N);
            dst += N;
        }
    }
    return true;
}

bool copy_block(const RowSource& src, const Positions* parts, std::size_t part_count, char* dst,
                std::size_t bytes) {
    for (std::size_t k = 0; k < part_count; ++k) {
        const Positions& part = parts[k];
        for (std::size_t i = 0; i < part.size; ++i) {
            std::int64_t row = part.data[i];
            if (row < 0 || row >= src.rows) return false;
            std::memcpy(dst, src.base + row * src.row_stride, bytes);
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
        default: return copy_block(src, parts, part_count, dst, bytes);
    }
}

}  // namespace ruvo::kernels
