// Hash of an array's element bytes, equal to the interpreter's hash of the bytes
// object those elements would make, computed without building that object.
#pragma once

#include <cstddef>
#include <cstdint>

namespace ruvo::kernels {

// SipHash-1-3 fed in pieces; the total length must be known up front because it
// enters the last block.
class SipHash13 {
public:
    SipHash13(std::uint64_t k0, std::uint64_t k1, std::uint64_t total_length);
    void update(const unsigned char* data, std::size_t length);
    std::uint64_t finish();

private:
    void compress(std::uint64_t word);

    std::uint64_t v0_, v1_, v2_, v3_;
    std::uint64_t total_;
    unsigned char tail_[8] = {};
    std::size_t tail_length_ = 0;
};

// The interpreter's hash of the row-major bytes of a strided array: 0 for no bytes,
// never -1. `shape` and `strides` hold `ndim` entries (strides in bytes, any sign);
// the caller guarantees that every addressed element lies inside the buffer.
std::int64_t hash_strided_bytes(std::uint64_t k0, std::uint64_t k1, const unsigned char* base,
                                const std::int64_t* shape, const std::int64_t* strides, int ndim,
                                std::size_t itemsize);

}  // namespace ruvo::kernels
