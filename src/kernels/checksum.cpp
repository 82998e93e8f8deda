/*
 * Hashes the row-major bytes of a strided array with keyed SipHash-1-3 without copying them into
 * one buffer. hash_strided_bytes merges the trailing dimensions laid out back to back into one
 * chunk, walks the other indices like an odometer and feeds each chunk to a SipHash13. SipHash13
 * buffers partial 8-byte words across updates, and finish comes once, after all bytes have been
 * fed.
 */
#include "kernels/checksum.hpp"

#include <cstring>
#include <vector>

namespace ruvo::kernels {
namespace {

inline std::uint64_t rotl(std::uint64_t x, int b) { return (x << b) | (x >> (64 - b)); }

inline void half_round(std::uint64_t& a, std::uint64_t& b, std::uint64_t& c, std::uint64_t& d, int s, int t) {
    a += b;
    c += d;
    b = rotl(b, s) ^ a;
    d = rotl(d, t) ^ c;
    a = rotl(a, 32);
}

// With v0 and v2 swapped in the second call, the two half rounds make one SipRound.
inline void sip_round(std::uint64_t& v0, std::uint64_t& v1, std::uint64_t& v2, std::uint64_t& v3) {
    half_round(v0, v1, v2, v3, 13, 16);
    half_round(v2, v1, v0, v3, 17, 21);
}

inline std::uint64_t load_le64(const unsigned char* p) {
    std::uint64_t w = 0;
    for (int i = 7; i >= 0; --i) w = (w << 8) | p[i];
    return w;
}

}  // namespace

SipHash13::SipHash13(std::uint64_t k0, std::uint64_t k1, std::uint64_t total_length)
    : v0_(k0 ^ 0x736f6d6570736575ULL),
      v1_(k1 ^ 0x646f72616e646f6dULL),
      v2_(k0 ^ 0x6c7967656e657261ULL),
      v3_(k1 ^ 0x7465646279746573ULL),
      total_(total_length) {}

void SipHash13::compress(std::uint64_t word) {
    v3_ ^= word;
    sip_round(v0_, v1_, v2_, v3_);
    v0_ ^= word;
}

void SipHash13::update(const unsigned char* data, std::size_t length) {
    // Bytes held back by an earlier call are topped up to a whole word first; if the input is too
    // short to fill it, everything stays buffered.
    if (tail_length_) {
        std::size_t take = 8 - tail_length_;
        if (take > length) take = length;
        std::memcpy(tail_ + tail_length_, data, take);
        tail_length_ += take;
        data += take;
        length -= take;
        if (tail_length_ < 8) return;
        compress(load_le64(tail_));
        tail_length_ = 0;
    }
    while (length >= 8) {
        compress(load_le64(data));
        data += 8;
        length -= 8;
    }
    std::memcpy(tail_, data, length);
    tail_length_ = length;
}

std::uint64_t SipHash13::finish() {
    // The low byte of the total length goes in the top byte, and the leftover bytes go below it.
    std::uint64_t b = total_ << 56;
    for (std::size_t i = 0; i < tail_length_; ++i) b |= static_cast<std::uint64_t>(tail_[i]) << (8 * i);
    compress(b);
    v2_ ^= 0xff;
    sip_round(v0_, v1_, v2_, v3_);
    sip_round(v0_, v1_, v2_, v3_);
    sip_round(v0_, v1_, v2_, v3_);
    return (v0_ ^ v1_) ^ (v2_ ^ v3_);
}

std::int64_t hash_strided_bytes(std::uint64_t k0, std::uint64_t k1, const unsigned char* base,
                                const std::int64_t* shape, const std::int64_t* strides, int ndim,
                                std::size_t itemsize) {
    std::uint64_t count = 1;
    for (int d = 0; d < ndim; ++d) {
        if (shape[d] <= 0) return 0;
        count *= static_cast<std::uint64_t>(shape[d]);
    }
    const std::uint64_t total = count * itemsize;
    if (total == 0) return 0;

    // Trailing dimensions laid out back to back are fed as one chunk.
    int outer = ndim;
    std::size_t chunk = itemsize;
    // E.g. shape {3, 4}, strides {32, 8}, itemsize 8: chunk grows to 32 and then 96, and outer
    // drops to 0, so one update covers the whole array.
    while (outer > 0 && strides[outer - 1] == static_cast<std::int64_t>(chunk)) {
        chunk *= static_cast<std::size_t>(shape[outer - 1]);
        --outer;
    }

    SipHash13 h(k0, k1, total);
    std::vector<std::int64_t> index(static_cast<std::size_t>(outer), 0);
    const unsigned char* p = base;
    for (;;) {
        h.update(p, chunk);
        int d = outer - 1;
        // Steps the innermost index. When it wraps, the pointer rewinds by stride times extent and
        // the carry moves outward; d drops below 0 only after the last chunk.
        for (; d >= 0; --d) {
            p += strides[d];
            if (++index[d] < shape[d]) break;
            p -= strides[d] * shape[d];
            index[d] = 0;
        }
        if (d < 0) break;
    }
    auto x = static_cast<std::int64_t>(h.finish());
    // Turning -1 into -2 keeps the promise that the result is never -1.
    return x == -1 ? -2 : x;
}

}  // namespace ruvo::kernels
