/*
 * Checks the SipHash-1-3 hasher and hash_strided_bytes against the interpreter's bytes hash, and
 * checks that feeding the data in pieces gives the one-shot result. Strided, reversed, flat, grid
 * and column-major views of the same logical elements must hash the same as their row-major bytes.
 * Empty and zero-dimensional arrays are also covered.
 */
#include "kernels/checksum.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

using ruvo::kernels::hash_strided_bytes;
using ruvo::kernels::SipHash13;

namespace {

// The interpreter's hash of a bytes object under a zero key (PYTHONHASHSEED=0).
std::int64_t hash_bytes(const std::string& s) {
    // The string is treated as a one-dimensional array of one-byte items with stride 1.
    const std::int64_t shape[1] = {static_cast<std::int64_t>(s.size())};
    const std::int64_t strides[1] = {1};
    return hash_strided_bytes(0, 0, reinterpret_cast<const unsigned char*>(s.data()), shape, strides, 1, 1);
}

}  // namespace

TEST(Checksum, MatchesInterpreterHashOfBytesUnderZeroKey) {
    // Reference values printed by: PYTHONHASHSEED=0 python3 -c 'print(hash(b"..."))'
    EXPECT_EQ(hash_bytes(""), 0);
    EXPECT_EQ(hash_bytes("a"), 4644417185603328019LL);
    // Lengths of 7, 8 and 9 give a short tail only, exactly one 8-byte block, and one block plus a
    // one-byte tail.
    EXPECT_EQ(hash_bytes("abcdefg"), 7904145750247929094LL);
    EXPECT_EQ(hash_bytes("abcdefgh"), 4574395652268504554LL);
    EXPECT_EQ(hash_bytes("abcdefghi"), -532774252720507163LL);
    std::string ramp;
    // 64 bytes form eight whole 8-byte blocks with no tail.
    for (int i = 0; i < 64; ++i) ramp.push_back(static_cast<char>(i));
    EXPECT_EQ(hash_bytes(ramp), 8493894268803903686LL);
}

TEST(Checksum, PiecewiseFeedingEqualsOneShot) {
    std::vector<unsigned char> data(100);
    for (std::size_t i = 0; i < data.size(); ++i) data[i] = static_cast<unsigned char>(i * 7 + 3);
    SipHash13 whole(11, 22, data.size());
    whole.update(data.data(), data.size());
    const std::uint64_t expected = whole.finish();
    // Pieces that split 8-byte words (1, 3, 5, 13) force partial words to be carried between
    // updates. With 13, seven pieces cover 91 bytes and the last piece is 9.
    for (std::size_t piece : {1u, 3u, 5u, 8u, 13u, 64u}) {
        SipHash13 h(11, 22, data.size());
        for (std::size_t at = 0; at < data.size(); at += piece)
            h.update(data.data() + at, std::min(piece, data.size() - at));
        EXPECT_EQ(h.finish(), expected) << "piece " << piece;
    }
}

TEST(Checksum, StridedViewsHashTheirRowMajorBytes) {
    // a = arange(12, dtype=int32).reshape(3, 4); references are hash(view.tobytes())
    // under PYTHONHASHSEED=0.
    std::int32_t a[12];
    for (int i = 0; i < 12; ++i) a[i] = i;
    const auto* base = reinterpret_cast<const unsigned char*>(a);

    // base + 4 skips element 0. A row stride of 16 bytes moves four int32s, and a column stride of
    // 4 moves one.
    const std::int64_t cols_shape[2] = {3, 2}, cols_strides[2] = {16, 4};  // a[:, 1:3]
    EXPECT_EQ(hash_strided_bytes(0, 0, base + 4, cols_shape, cols_strides, 2, 4), 2885877408398001728LL);

    const std::int64_t rev_shape[2] = {3, 2}, rev_strides[2] = {-16, -8};  // a[::-1, ::-2]
    // base + 44 is element 11, the last. Strides of -16 and -8 then read elements 11, 9, 7, 5, 3
    // and 1.
    EXPECT_EQ(hash_strided_bytes(0, 0, base + 44, rev_shape, rev_strides, 2, 4), 4627386357769188044LL);
}

TEST(Checksum, LayoutDoesNotMatterOnlyTheBytes) {
    std::vector<double> contiguous = {1, 2, 3, 4, 5, 6};
    const auto* base = reinterpret_cast<const unsigned char*>(contiguous.data());
    const std::int64_t flat_shape[1] = {6}, flat_strides[1] = {8};
    const std::int64_t grid_shape[2] = {2, 3}, grid_strides[2] = {24, 8};
    EXPECT_EQ(hash_strided_bytes(5, 9, base, flat_shape, flat_strides, 1, 8),
              hash_strided_bytes(5, 9, base, grid_shape, grid_strides, 2, 8));

    // A column-major copy read through transposed strides gives the same bytes.
    std::vector<double> fortran = {1, 4, 2, 5, 3, 6};
    // Element (r, c) is at byte r * 8 + c * 16, or index r + 2c, which reads 1, 2, 3, 4, 5, 6 in
    // row-major order.
    const std::int64_t f_strides[2] = {8, 16};
    EXPECT_EQ(hash_strided_bytes(5, 9, reinterpret_cast<const unsigned char*>(fortran.data()), grid_shape, f_strides,
                                 2, 8),
              hash_strided_bytes(5, 9, base, grid_shape, grid_strides, 2, 8));
}

TEST(Checksum, EmptyAndZeroDimensionalArrays) {
    double x = 2.5;
    const auto* base = reinterpret_cast<const unsigned char*>(&x);
    const std::int64_t empty_shape[2] = {0, 4}, strides[2] = {32, 8};
    // A zero-length dimension means no elements, so the null base pointer is never read.
    EXPECT_EQ(hash_strided_bytes(1, 2, nullptr, empty_shape, strides, 2, 8), 0);

    const std::int64_t one_shape[1] = {1}, one_strides[1] = {8};
    // With no dimensions, the single element is hashed the same as a one-element one-dimensional
    // array.
    EXPECT_EQ(hash_strided_bytes(1, 2, base, nullptr, nullptr, 0, 8),
              hash_strided_bytes(1, 2, base, one_shape, one_strides, 1, 8));
}
