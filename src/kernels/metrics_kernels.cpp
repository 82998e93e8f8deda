/*
 * Counts, for classification metrics, how many rows pass combinations of equality tests on a
 * prediction column, a label column and an optional protected-group column of any numeric type.
 * Each test becomes a bit mask per block of 2048 rows, and each count comes from ANDing masks and
 * popcounting. MetricPlan settles every test once per pass. When all columns are packed, share a
 * lane and compare in their own type, a fused AVX2 loop keeps the masks in registers. Otherwise
 * Source gathers or converts each block, and ScalarTest and PairTest write masks to memory. Rows
 * are split into chunks run on a Workers pool and summed in chunk order.
 */
#include "kernels/metrics_kernels.hpp"

#include <algorithm>
#include <cfloat>
#include <cmath>
#include <cstring>
#include <atomic>
#include <condition_variable>
#include <functional>
#include <limits>
#include <mutex>
#include <thread>
#include <vector>

#if defined(__unix__)
#include <pthread.h>
#endif

#if defined(__GNUC__) && (defined(__x86_64__) || defined(__i386__))
// On GCC-compatible x86 builds the AVX2 kernels are compiled through per-function target
// attributes, so the rest of the code needs no AVX2; ops_for decides at run time whether they are
// used.
#define RUVO_HAVE_AVX2 1
#include <immintrin.h>
#define RUVO_AVX2 __attribute__((target("avx2,popcnt")))
#else
#define RUVO_HAVE_AVX2 0
#endif

namespace ruvo::kernels {
namespace {

// Every comparison yields a bit mask, one bit per row, so that columns of any
// width combine with & and popcount. A block's masks and any gathered or
// converted elements stay in the first-level cache; each input is read once.
constexpr std::size_t kBlock = 2048;
// 32 words of 64 bits each: one mask covers exactly one block.
constexpr std::size_t kWords = kBlock / 64;

// Element types the comparisons run on: integers compare by bit pattern, so a
// signed column and its unsigned twin share one.
enum Lane { U8, U16, U32, U64, F32, F64, kLanes };

using ScalarEq = void (*)(const void* a, std::size_t n, const void* value, std::uint64_t* out);
using PairEq = void (*)(const void* a, const void* b, std::size_t n, std::uint64_t* out);
// Rows set in every one of the given masks (the unused trailing ones may be null).
using CountAnd = std::int64_t (*)(const std::uint64_t* a, const std::uint64_t* b, const std::uint64_t* c,
                                  std::size_t words);

// One column compared with one value in the column's own type: equal to `value`,
// or not (flip, a bool's != 0), or never (keep 0).
struct LaneTest {
    // Holds the comparand's bytes in the column's own type; the eight-byte alignment lets any lane
    // type be copied out of it.
    alignas(8) unsigned char value[8] = {};
    // A fused mask is (equal ^ flip) & keep. Setting flip to all ones turns a test for zero into a
    // test for nonzero, and keep 0 makes the test never true.
    std::uint64_t flip = 0, keep = ~std::uint64_t{0};
};

// A metric pass whose columns are packed, share one lane and compare in their own
// type: every mask stays in registers.
struct Fused {
    unsigned want = 0;
    bool eq = false, bool_pair = false, lpos = false, lneg = false, ppos = false, groups = false;
    LaneTest lpos_t, lneg_t, ppos_t, gp_t, gu_t;
};

using FusedPass = void (*)(const void* pred, const void* label, const void* prot, std::size_t n, const Fused& f,
                           GroupCounts* out);

// Holds the kernels for one instruction set, indexed by Lane; ops_for picks one table per pass.
struct Ops {
    ScalarEq eq_scalar[kLanes];
    PairEq eq_pair[kLanes];
    CountAnd count[3];      // by number of masks
    FusedPass fused[kLanes];  // null: masks go through memory
};

// ---------------------------------------------------------------- portable path

template <typename T>
std::uint64_t word_scalar(const T* a, std::size_t n, T v) {
    // Bit j is set when element j equals v. n is at most 64 and bits from n upward stay 0, so a
    // tail word never counts rows past the end. For floats, == makes NaN equal nothing.
    std::uint64_t bits = 0;
    for (std::size_t j = 0; j < n; ++j) bits |= static_cast<std::uint64_t>(a[j] == v) << j;
    return bits;
}

template <typename T>
std::uint64_t word_pair(const T* a, const T* b, std::size_t n) {
    std::uint64_t bits = 0;
    for (std::size_t j = 0; j < n; ++j) bits |= static_cast<std::uint64_t>(a[j] == b[j]) << j;
    return bits;
}

template <typename T>
void eq_scalar_plain(const void* a, std::size_t n, const void* value, std::uint64_t* out) {
    const T* p = static_cast<const T*>(a);
    T v;
    std::memcpy(&v, value, sizeof v);
    // Writes one word per 64 rows, and the last word may be partial, so out must hold (n + 63) /
    // 64 words.
    for (std::size_t i = 0; i < n; i += 64) *out++ = word_scalar(p + i, std::min<std::size_t>(64, n - i), v);
}

template <typename T>
void eq_pair_plain(const void* a, const void* b, std::size_t n, std::uint64_t* out) {
    const T* p = static_cast<const T*>(a);
    const T* q = static_cast<const T*>(b);
    for (std::size_t i = 0; i < n; i += 64) *out++ = word_pair(p + i, q + i, std::min<std::size_t>(64, n - i));
}

template <int N>
std::int64_t count_plain(const std::uint64_t* a, const std::uint64_t* b, const std::uint64_t* c, std::size_t words) {
    std::int64_t s = 0;
    for (std::size_t i = 0; i < words; ++i) {
        std::uint64_t w = a[i];
        if constexpr (N > 1) w &= b[i];
        if constexpr (N > 2) w &= c[i];
        s += __builtin_popcountll(w);
    }
    return s;
}

// This table has no fused entries, so it always goes through masks in memory.
constexpr Ops kPlainOps = {
    {eq_scalar_plain<std::uint8_t>, eq_scalar_plain<std::uint16_t>, eq_scalar_plain<std::uint32_t>,
     eq_scalar_plain<std::uint64_t>, eq_scalar_plain<float>, eq_scalar_plain<double>},
    {eq_pair_plain<std::uint8_t>, eq_pair_plain<std::uint16_t>, eq_pair_plain<std::uint32_t>,
     eq_pair_plain<std::uint64_t>, eq_pair_plain<float>, eq_pair_plain<double>},
    {count_plain<1>, count_plain<2>, count_plain<3>},
    {nullptr, nullptr, nullptr, nullptr, nullptr, nullptr},
};

// ---------------------------------------------------------------- AVX2 path

#if RUVO_HAVE_AVX2

// Per element type: how many elements one call of eq() turns into mask bits.
template <typename T>
struct Avx;

template <>
struct Avx<std::uint8_t> {
    using Vec = __m256i;
    static constexpr int kGroup = 32;
    RUVO_AVX2 static __m256i splat(std::uint8_t v) { return _mm256_set1_epi8(static_cast<char>(v)); }
    RUVO_AVX2 static __m256i ld(const std::uint8_t* p) { return _mm256_loadu_si256(reinterpret_cast<const __m256i*>(p)); }
    // movemask takes the top bit of each byte, giving one bit per compared byte, 32 in all.
    RUVO_AVX2 static std::uint64_t bits(__m256i c) { return static_cast<std::uint32_t>(_mm256_movemask_epi8(c)); }
    RUVO_AVX2 static std::uint64_t eq(const std::uint8_t* p, __m256i v) { return bits(_mm256_cmpeq_epi8(ld(p), v)); }
    RUVO_AVX2 static std::uint64_t eq(const std::uint8_t* p, const std::uint8_t* q) {
        return bits(_mm256_cmpeq_epi8(ld(p), ld(q)));
    }
};

template <>
struct Avx<std::uint16_t> {
    using Vec = __m256i;
    // 32 elements take two 256-bit loads per call.
    static constexpr int kGroup = 32;
    RUVO_AVX2 static __m256i splat(std::uint16_t v) { return _mm256_set1_epi16(static_cast<short>(v)); }
    RUVO_AVX2 static __m256i ld(const std::uint16_t* p) { return _mm256_loadu_si256(reinterpret_cast<const __m256i*>(p)); }
    // Packing works per 128-bit lane; the permute puts the 32 flags back in order.
    RUVO_AVX2 static std::uint64_t bits(__m256i c0, __m256i c1) {
        // After packing, the 64-bit quarters hold rows 0-7, 16-23, 8-15 and 24-31; 0xD8 picks
        // quarters 0, 2, 1 and 3, which puts the rows in order.
        __m256i packed = _mm256_permute4x64_epi64(_mm256_packs_epi16(c0, c1), 0xD8);
        return static_cast<std::uint32_t>(_mm256_movemask_epi8(packed));
    }
    RUVO_AVX2 static std::uint64_t eq(const std::uint16_t* p, __m256i v) {
        return bits(_mm256_cmpeq_epi16(ld(p), v), _mm256_cmpeq_epi16(ld(p + 16), v));
    }
    RUVO_AVX2 static std::uint64_t eq(const std::uint16_t* p, const std::uint16_t* q) {
        return bits(_mm256_cmpeq_epi16(ld(p), ld(q)), _mm256_cmpeq_epi16(ld(p + 16), ld(q + 16)));
    }
};

template <>
struct Avx<std::uint32_t> {
    using Vec = __m256i;
    // Eight 32-bit elements go into each compare. The float movemask reads each element's sign
    // bit, and the compare sets every element to all ones or all zeros.
    static constexpr int kGroup = 8;
    RUVO_AVX2 static __m256i splat(std::uint32_t v) { return _mm256_set1_epi32(static_cast<int>(v)); }
    RUVO_AVX2 static __m256i ld(const std::uint32_t* p) { return _mm256_loadu_si256(reinterpret_cast<const __m256i*>(p)); }
    RUVO_AVX2 static std::uint64_t bits(__m256i c) {
        return static_cast<std::uint32_t>(_mm256_movemask_ps(_mm256_castsi256_ps(c)));
    }
    RUVO_AVX2 static std::uint64_t eq(const std::uint32_t* p, __m256i v) { return bits(_mm256_cmpeq_epi32(ld(p), v)); }
    RUVO_AVX2 static std::uint64_t eq(const std::uint32_t* p, const std::uint32_t* q) {
        return bits(_mm256_cmpeq_epi32(ld(p), ld(q)));
    }
};

template <>
struct Avx<std::uint64_t> {
    using Vec = __m256i;
    static constexpr int kGroup = 4;
    RUVO_AVX2 static __m256i splat(std::uint64_t v) { return _mm256_set1_epi64x(static_cast<long long>(v)); }
    RUVO_AVX2 static __m256i ld(const std::uint64_t* p) { return _mm256_loadu_si256(reinterpret_cast<const __m256i*>(p)); }
    RUVO_AVX2 static std::uint64_t bits(__m256i c) {
        return static_cast<std::uint32_t>(_mm256_movemask_pd(_mm256_castsi256_pd(c)));
    }
    RUVO_AVX2 static std::uint64_t eq(const std::uint64_t* p, __m256i v) { return bits(_mm256_cmpeq_epi64(ld(p), v)); }
    RUVO_AVX2 static std::uint64_t eq(const std::uint64_t* p, const std::uint64_t* q) {
        return bits(_mm256_cmpeq_epi64(ld(p), ld(q)));
    }
};

// Ordered, quiet equality: NaN equals nothing and -0.0 equals 0.0, as C++'s ==.
template <>
struct Avx<float> {
    using Vec = __m256;
    static constexpr int kGroup = 8;
    RUVO_AVX2 static __m256 splat(float v) { return _mm256_set1_ps(v); }
    RUVO_AVX2 static std::uint64_t eq(const float* p, __m256 v) {
        return static_cast<std::uint32_t>(_mm256_movemask_ps(_mm256_cmp_ps(_mm256_loadu_ps(p), v, _CMP_EQ_OQ)));
    }
    RUVO_AVX2 static std::uint64_t eq(const float* p, const float* q) {
        return eq(p, _mm256_loadu_ps(q));
    }
};

template <>
struct Avx<double> {
    using Vec = __m256d;
    static constexpr int kGroup = 4;
    RUVO_AVX2 static __m256d splat(double v) { return _mm256_set1_pd(v); }
    RUVO_AVX2 static std::uint64_t eq(const double* p, __m256d v) {
        return static_cast<std::uint32_t>(_mm256_movemask_pd(_mm256_cmp_pd(_mm256_loadu_pd(p), v, _CMP_EQ_OQ)));
    }
    RUVO_AVX2 static std::uint64_t eq(const double* p, const double* q) { return eq(p, _mm256_loadu_pd(q)); }
};

template <typename T>
RUVO_AVX2 void eq_scalar_avx2(const void* a, std::size_t n, const void* value, std::uint64_t* out) {
    const T* p = static_cast<const T*>(a);
    T v;
    std::memcpy(&v, value, sizeof v);
    const auto vv = Avx<T>::splat(v);
    std::size_t i = 0;
    for (; i + 64 <= n; i += 64) {
        std::uint64_t bits = 0;
        // Each call yields kGroup bits at the low end, which are shifted to the group's place.
        // E.g. for uint32, g = 8 puts rows 8 to 15 in bits 8 to 15.
        for (int g = 0; g < 64; g += Avx<T>::kGroup) bits |= Avx<T>::eq(p + i + g, vv) << g;
        *out++ = bits;
    }
    // The last partial word is compared element by element, so no vector load reads past row n.
    if (i < n) *out = word_scalar(p + i, n - i, v);
}

template <typename T>
RUVO_AVX2 void eq_pair_avx2(const void* a, const void* b, std::size_t n, std::uint64_t* out) {
    const T* p = static_cast<const T*>(a);
    const T* q = static_cast<const T*>(b);
    std::size_t i = 0;
    for (; i + 64 <= n; i += 64) {
        std::uint64_t bits = 0;
        for (int g = 0; g < 64; g += Avx<T>::kGroup) bits |= Avx<T>::eq(p + i + g, q + i + g) << g;
        *out++ = bits;
    }
    if (i < n) *out = word_pair(p + i, q + i, n - i);
}

template <int N>
RUVO_AVX2 std::int64_t count_avx2(const std::uint64_t* a, const std::uint64_t* b, const std::uint64_t* c,
                                  std::size_t words) {
    std::int64_t s = 0;
    for (std::size_t i = 0; i < words; ++i) {
        std::uint64_t w = a[i];
        if constexpr (N > 1) w &= b[i];
        if constexpr (N > 2) w &= c[i];
        // This needs popcnt, which RUVO_AVX2 enables and cpu_has_avx2 checks.
        s += static_cast<std::int64_t>(_mm_popcnt_u64(w));
    }
    return s;
}

// 64 rows compared with one value (Full) or the last n < 64 of them.
template <typename T, bool Full>
RUVO_AVX2 inline std::uint64_t word_eq(const T* p, std::size_t n, typename Avx<T>::Vec v, T sv) {
    if constexpr (!Full) return word_scalar(p, n, sv);
    std::uint64_t bits = 0;
    for (int g = 0; g < 64; g += Avx<T>::kGroup) bits |= Avx<T>::eq(p + g, v) << g;
    return bits;
}

template <typename T, bool Full>
RUVO_AVX2 inline std::uint64_t word_eq(const T* p, const T* q, std::size_t n) {
    if constexpr (!Full) return word_pair(p, q, n);
    std::uint64_t bits = 0;
    for (int g = 0; g < 64; g += Avx<T>::kGroup) bits |= Avx<T>::eq(p + g, q + g) << g;
    return bits;
}

template <typename T>
T value_of(const LaneTest& t) {
    T v;
    std::memcpy(&v, t.value, sizeof v);
    return v;
}

RUVO_AVX2 inline std::int64_t pop(std::uint64_t w) { return static_cast<std::int64_t>(_mm_popcnt_u64(w)); }

template <typename T>
struct FusedValues {
    // Holds the comparands and their broadcasts, built once per call rather than once per word.
    T lpos, lneg, ppos, gp, gu, zero;
    typename Avx<T>::Vec v_lpos, v_lneg, v_ppos, v_gp, v_gu, v_zero;
};

// One word of rows: its masks, then its counts for each group. W holds the counts
// wanted when known at compile time (0: read f.want).
template <typename T, unsigned W, bool Full>
RUVO_AVX2 inline void fused_word(const T* pred, const T* label, const T* prot, std::size_t n, const Fused& f,
                                 const FusedValues<T>& v, std::int64_t (&c)[2][7]) {
    const unsigned want = W ? W : f.want;
    // Marks the rows present in this word: all 64, or the low n bits for the tail (n = 5 gives
    // 0x1F). n is below 64 in that case, so the shift is defined.
    std::uint64_t valid = Full ? ~std::uint64_t{0} : (std::uint64_t{1} << n) - 1;
    std::uint64_t eq = 0, lpos = 0, lneg = 0, ppos = 0;
    if (want & (kPredEqLabel | kCorrectPos | kCorrectNeg)) {
        // Bool bytes may hold any nonzero value as True, so each side is tested against zero; two
        // rows agree when both or neither are zero.
        eq = f.bool_pair ? ~(word_eq<T, Full>(pred, n, v.v_zero, v.zero) ^ word_eq<T, Full>(label, n, v.v_zero, v.zero))
                         : word_eq<T, Full>(pred, label, n);
    }
    if (want & (kLabelPos | kCorrectPos))
        lpos = (word_eq<T, Full>(label, n, v.v_lpos, v.lpos) ^ f.lpos_t.flip) & f.lpos_t.keep;
    if (want & (kLabelNeg | kCorrectNeg))
        lneg = (word_eq<T, Full>(label, n, v.v_lneg, v.lneg) ^ f.lneg_t.flip) & f.lneg_t.keep;
    if (want & kPredPos) ppos = (word_eq<T, Full>(pred, n, v.v_ppos, v.ppos) ^ f.ppos_t.flip) & f.ppos_t.keep;
    // With no groups, every valid row belongs to group 0 and group 1 stays zero. Each count is
    // ANDed with a group mask, which includes valid, so tail bits set by flip or by the ~ above
    // never count.
    std::uint64_t g[2] = {valid, 0};
    int groups = 1;
    if (f.groups) {
        g[0] = (word_eq<T, Full>(prot, n, v.v_gp, v.gp) ^ f.gp_t.flip) & f.gp_t.keep & valid;
        g[1] = (word_eq<T, Full>(prot, n, v.v_gu, v.gu) ^ f.gu_t.flip) & f.gu_t.keep & valid;
        groups = 2;
    }
    // Counts go to c[k][0..6] in the order in which fused_avx2 adds them to the GroupCounts
    // fields.
    for (int k = 0; k < groups; ++k) {
        std::uint64_t gk = g[k];
        if (want & kRows) c[k][0] += pop(gk);
        if (want & kPredEqLabel) c[k][1] += pop(gk & eq);
        if (want & kLabelPos) c[k][2] += pop(gk & lpos);
        if (want & kCorrectPos) c[k][3] += pop(gk & eq & lpos);
        if (want & kLabelNeg) c[k][4] += pop(gk & lneg);
        if (want & kCorrectNeg) c[k][5] += pop(gk & eq & lneg);
        if (want & kPredPos) c[k][6] += pop(gk & ppos);
    }
}

template <typename T, unsigned W>
RUVO_AVX2 void fused_rows(const T* pred, const T* label, const T* prot, std::size_t n, const Fused& f,
                          const FusedValues<T>& v, std::int64_t (&c)[2][7]) {
    std::size_t i = 0;
    if (f.groups) {
        // Both loops run whole words and differ only in passing prot or null, so f.groups is
        // tested once, outside the loop.
        for (; i + 64 <= n; i += 64) fused_word<T, W, true>(pred + i, label + i, prot + i, 64, f, v, c);
    } else {
        for (; i + 64 <= n; i += 64) fused_word<T, W, true>(pred + i, label + i, nullptr, 64, f, v, c);
    }
    // At most one partial word remains, and prot stays null when that column is not read.
    if (i < n) fused_word<T, W, false>(pred + i, label + i, prot ? prot + i : nullptr, n - i, f, v, c);
}

template <typename T>
RUVO_AVX2 void fused_avx2(const void* pred_data, const void* label_data, const void* prot_data, std::size_t n,
                          const Fused& f, GroupCounts* out) {
    using A = Avx<T>;
    const T* pred = static_cast<const T*>(pred_data);
    const T* label = static_cast<const T*>(label_data);
    const T* prot = static_cast<const T*>(prot_data);
    FusedValues<T> v;
    v.lpos = value_of<T>(f.lpos_t);
    v.lneg = value_of<T>(f.lneg_t);
    v.ppos = value_of<T>(f.ppos_t);
    v.gp = value_of<T>(f.gp_t);
    v.gu = value_of<T>(f.gu_t);
    v.zero = T(0);
    v.v_lpos = A::splat(v.lpos);
    v.v_lneg = A::splat(v.lneg);
    v.v_ppos = A::splat(v.ppos);
    v.v_gp = A::splat(v.gp);
    v.v_gu = A::splat(v.gu);
    v.v_zero = A::splat(v.zero);
    std::int64_t c[2][7] = {};
    // The four shapes the metrics ask for get loops of their own.
    switch (f.want) {
        case kRows | kPredEqLabel: fused_rows<T, kRows | kPredEqLabel>(pred, label, prot, n, f, v, c); break;
        case kLabelPos | kCorrectPos: fused_rows<T, kLabelPos | kCorrectPos>(pred, label, prot, n, f, v, c); break;
        case kLabelNeg | kCorrectNeg: fused_rows<T, kLabelNeg | kCorrectNeg>(pred, label, prot, n, f, v, c); break;
        case kRows | kPredPos: fused_rows<T, kRows | kPredPos>(pred, label, prot, n, f, v, c); break;
        // Any other set of counts uses W = 0 and reads f.want for each word. The constant W in the
        // cases above lets the compiler drop those tests.
        default: fused_rows<T, 0>(pred, label, prot, n, f, v, c); break;
    }
    // Counts are added to both groups, not assigned.
    for (int k = 0; k < 2; ++k) {
        out[k].rows += c[k][0];
        out[k].pred_eq_label += c[k][1];
        out[k].label_pos += c[k][2];
        out[k].correct_pos += c[k][3];
        out[k].label_neg += c[k][4];
        out[k].correct_neg += c[k][5];
        out[k].pred_pos += c[k][6];
    }
}

constexpr Ops kAvx2Ops = {
    {eq_scalar_avx2<std::uint8_t>, eq_scalar_avx2<std::uint16_t>, eq_scalar_avx2<std::uint32_t>,
     eq_scalar_avx2<std::uint64_t>, eq_scalar_avx2<float>, eq_scalar_avx2<double>},
    {eq_pair_avx2<std::uint8_t>, eq_pair_avx2<std::uint16_t>, eq_pair_avx2<std::uint32_t>,
     eq_pair_avx2<std::uint64_t>, eq_pair_avx2<float>, eq_pair_avx2<double>},
    {count_avx2<1>, count_avx2<2>, count_avx2<3>},
    {fused_avx2<std::uint8_t>, fused_avx2<std::uint16_t>, fused_avx2<std::uint32_t>, fused_avx2<std::uint64_t>,
     fused_avx2<float>, fused_avx2<double>},
};

// The check runs once. popcnt is required as well because count_avx2 and pop use it.
bool cpu_has_avx2() {
    static const bool has = [] {
        __builtin_cpu_init();
        return __builtin_cpu_supports("avx2") && __builtin_cpu_supports("popcnt");
    }();
    return has;
}

#else

bool cpu_has_avx2() { return false; }

#endif

const Ops& ops_for(Isa isa) {
#if RUVO_HAVE_AVX2
    // Best and Avx2 use AVX2 only when the CPU has it. An Avx2 request on a CPU without it falls
    // back to the portable table, and isa_supported lets callers detect this.
    if ((isa == Isa::Best || isa == Isa::Avx2) && cpu_has_avx2()) return kAvx2Ops;
#endif
    (void)isa;
    return kPlainOps;
}

// ---------------------------------------------------------------- columns

bool is_float(DType t) { return t == DType::Float32 || t == DType::Float64; }

bool is_64bit_int(DType t) { return t == DType::Int64 || t == DType::UInt64; }

bool is_signed_int(DType t) {
    return t == DType::Int8 || t == DType::Int16 || t == DType::Int32 || t == DType::Int64;
}

// Whether every value of `t` converts into `d` by a well-defined cast that keeps
// its meaning (floats never go to integers, signed never to unsigned).
bool fits(DType t, Domain d) {
    // Float64 takes every type, and 64-bit integers are left to compares_natively. Int64 takes
    // every type except floats and UInt64. UInt64 takes only Bool and the unsigned types, so Int8,
    // for example, fits Int64 and Float64 but not UInt64.
    switch (d) {
        case Domain::Float64: return true;
        case Domain::Int64: return !is_float(t) && t != DType::UInt64;
        case Domain::UInt64:
            return t == DType::Bool || t == DType::UInt8 || t == DType::UInt16 || t == DType::UInt32 ||
                   t == DType::UInt64;
    }
    return false;
}

// Whether `a == b` in `d` is `a == b` in the column's own type: the cast into `d`
// is one-to-one, which only 64-bit integers going to float64 are not.
bool compares_natively(DType t, Domain d) { return !(is_64bit_int(t) && d == Domain::Float64); }

// Signed and unsigned types of one width share a lane, since integer equality is bit equality.
// Bool shares U8 with the 8-bit integers.
Lane lane_of(DType t) {
    switch (t) {
        case DType::Bool:
        case DType::Int8:
        case DType::UInt8: return U8;
        case DType::Int16:
        case DType::UInt16: return U16;
        case DType::Int32:
        case DType::UInt32: return U32;
        case DType::Int64:
        case DType::UInt64: return U64;
        case DType::Float32: return F32;
        case DType::Float64: return F64;
    }
    return U64;
}

// Both integer domains compare in U64 by bit pattern.
Lane lane_of(Domain d) { return d == Domain::Float64 ? F64 : U64; }

bool packed(const Column& c) { return c.stride == 0 || c.stride == static_cast<std::ptrdiff_t>(itemsize(c.dtype)); }

// The stride is signed, so elements may run backwards from data.
const unsigned char* element(const Column& c, std::size_t i) {
    return static_cast<const unsigned char*>(c.data) + static_cast<std::ptrdiff_t>(i) * c.stride;
}

// Copies len elements into a contiguous buffer so that the lane kernels can read them with plain
// loads.
template <std::size_t Size>
void gather(const Column& c, std::size_t start, std::size_t len, unsigned char* out) {
    for (std::size_t i = 0; i < len; ++i) std::memcpy(out + i * Size, element(c, start + i), Size);
}

template <typename S, typename D>
void convert(const Column& c, std::size_t start, std::size_t len, D* out) {
    for (std::size_t i = 0; i < len; ++i) {
        S x;
        // A packed column is read at (start + i) * sizeof(S); a strided one goes through
        // element().
        std::memcpy(&x, packed(c) ? static_cast<const unsigned char*>(c.data) + (start + i) * sizeof(S)
                                  : element(c, start + i),
                    sizeof x);
        out[i] = static_cast<D>(x);
    }
}

template <typename D>
void convert_any(const Column& c, std::size_t start, std::size_t len, D* out) {
    switch (c.dtype) {
        // The raw byte is converted first and then normalized to 0 or 1 in D.
        case DType::Bool:
            // Any non-zero byte is True, as numpy reads a bool.
            convert<std::uint8_t>(c, start, len, out);
            for (std::size_t i = 0; i < len; ++i) out[i] = static_cast<D>(out[i] != 0);
            return;
        case DType::Int8: return convert<std::int8_t>(c, start, len, out);
        case DType::Int16: return convert<std::int16_t>(c, start, len, out);
        case DType::Int32: return convert<std::int32_t>(c, start, len, out);
        case DType::Int64: return convert<std::int64_t>(c, start, len, out);
        case DType::UInt8: return convert<std::uint8_t>(c, start, len, out);
        case DType::UInt16: return convert<std::uint16_t>(c, start, len, out);
        case DType::UInt32: return convert<std::uint32_t>(c, start, len, out);
        case DType::UInt64: return convert<std::uint64_t>(c, start, len, out);
        case DType::Float32: return convert<float>(c, start, len, out);
        case DType::Float64: return convert<double>(c, start, len, out);
    }
}

// One column, block by block: its elements in its own type (in place when packed,
// else gathered once per block) or converted into a comparison domain.
class Source {
public:
    explicit Source(const Column* c) : c_(c) {}

    // This must run before native or in for each block, because it drops the gathered and
    // converted copies of the previous block.
    void start_block(std::size_t start, std::size_t len) {
        start_ = start;
        len_ = len;
        have_native_ = have_[0] = have_[1] = have_[2] = false;
    }

    // A packed column is read in place. Otherwise the block is gathered once, however many tests
    // read it. The buffer fits kBlock elements of up to eight bytes and is kept between blocks.
    const void* native() {
        std::size_t size = itemsize(c_->dtype);
        if (packed(*c_)) return static_cast<const unsigned char*>(c_->data) + start_ * size;
        if (!have_native_) {
            if (native_.empty()) native_.resize(kBlock * 8);
            switch (size) {
                case 1: gather<1>(*c_, start_, len_, native_.data()); break;
                case 2: gather<2>(*c_, start_, len_, native_.data()); break;
                case 4: gather<4>(*c_, start_, len_, native_.data()); break;
                default: gather<8>(*c_, start_, len_, native_.data()); break;
            }
            have_native_ = true;
        }
        return native_.data();
    }

    const void* in(Domain d) {
        bool same = (d == Domain::Int64 && c_->dtype == DType::Int64) ||
                    (d == Domain::UInt64 && c_->dtype == DType::UInt64) ||
                    (d == Domain::Float64 && c_->dtype == DType::Float64);
        // A column already of the domain's type needs no conversion.
        if (same) return native();
        // There is one cached conversion per domain: 0 for Int64, 1 for UInt64, 2 for Float64.
        int k = d == Domain::Int64 ? 0 : d == Domain::UInt64 ? 1 : 2;
        if (!have_[k]) {
            if (buf_[k].empty()) buf_[k].resize(kBlock);
            switch (d) {
                case Domain::Int64: convert_any(*c_, start_, len_, reinterpret_cast<std::int64_t*>(buf_[k].data())); break;
                case Domain::UInt64: convert_any(*c_, start_, len_, buf_[k].data()); break;
                case Domain::Float64: convert_any(*c_, start_, len_, reinterpret_cast<double*>(buf_[k].data())); break;
            }
            have_[k] = true;
        }
        return buf_[k].data();
    }

private:
    const Column* c_;
    std::size_t start_ = 0, len_ = 0;
    bool have_native_ = false;
    bool have_[3] = {false, false, false};
    std::vector<unsigned char> native_;
    std::vector<std::uint64_t> buf_[3];  // 8-byte elements of each domain
};

// ---------------------------------------------------------------- tests

std::size_t words_of(std::size_t len) { return (len + 63) / 64; }

void clear_tail(std::uint64_t* m, std::size_t len) {
    // Clears the bits past len in the last word, which a ~ on a mask sets. E.g. len 70 keeps only
    // the low 6 bits of word 1; a whole final word needs nothing.
    if (len % 64) m[len / 64] &= (std::uint64_t{1} << (len % 64)) - 1;
}

template <typename T>
void store(unsigned char* out, T v) { std::memcpy(out, &v, sizeof v); }

// An integral value of the domain, or none when the scalar holds no integer.
bool integral_value(const Scalar& s, bool& negative, std::uint64_t& magnitude_bits) {
    // magnitude_bits is the value's two's-complement bit pattern, not its absolute value: -3 sets
    // negative and gives the bits of -3.
    switch (s.domain) {
        case Domain::Int64:
            negative = s.i < 0;
            magnitude_bits = static_cast<std::uint64_t>(s.i);
            return true;
        case Domain::UInt64:
            negative = false;
            magnitude_bits = s.u;
            return true;
        case Domain::Float64:
            // Only reached for columns of at most 32-bit integers, whose values all
            // lie well inside +-2^63.
            if (!(std::fabs(s.f) < 9.2e18) || std::trunc(s.f) != s.f) return false;
            negative = s.f < 0;
            // The range test above keeps this cast defined, since 9.2e18 is below 2^63 and NaN
            // fails the < test. A value with a fraction returns false, so no row can match it.
            magnitude_bits = static_cast<std::uint64_t>(static_cast<std::int64_t>(s.f));
            return true;
    }
    return false;
}

// `column == value`: how one column compares with one value, decided once per pass.
class ScalarTest {
public:
    ScalarTest() = default;
    ScalarTest(const Column& c, const Scalar& s) { plan(c, s); }

    // Writes words_of(len) words; src must already be started on the current block.
    void run(Source& src, std::size_t len, const Ops& ops, std::uint64_t* out) const {
        switch (kind_) {
            case Kind::Never: std::memset(out, 0, words_of(len) * sizeof *out); return;
            case Kind::Native: ops.eq_scalar[lane_](src.native(), len, value_, out); return;
            case Kind::Domain: ops.eq_scalar[lane_](src.in(domain_), len, value_, out); return;
            // value_ holds zero for this kind, so the kernel finds the zero bytes and the
            // inversion leaves the nonzero ones.
            case Kind::NonZero: {
                ops.eq_scalar[U8](src.native(), len, value_, out);
                for (std::size_t w = 0; w < words_of(len); ++w) out[w] = ~out[w];
                clear_tail(out, len);
                return;
            }
        }
    }

    // The test in its column's own type, for a fused pass; false when it compares
    // in a domain instead.
    bool lane_test(Lane lane, LaneTest& t) const {
        // A domain test cannot run on the column's own bytes, and a different lane means a
        // different width. A Never test still passes, with keep 0.
        if (kind_ == Kind::Domain || lane_ != lane) return false;
        std::memcpy(t.value, value_, sizeof value_);
        t.flip = kind_ == Kind::NonZero ? ~std::uint64_t{0} : 0;
        t.keep = kind_ == Kind::Never ? 0 : ~std::uint64_t{0};
        return true;
    }

private:
    enum class Kind { Never, Native, Domain, NonZero };

    void plan(const Column& c, const Scalar& s) {
        std::memset(value_, 0, sizeof value_);
        // Only 64-bit integers compared with a float64 value reach this branch. The column is
        // converted to double for each block and compared with the double value.
        if (!compares_natively(c.dtype, s.domain)) {
            kind_ = Kind::Domain;
            domain_ = s.domain;
            lane_ = lane_of(s.domain);
            if (s.domain == Domain::Float64) store(value_, s.f);
            else store(value_, s.domain == Domain::Int64 ? static_cast<std::uint64_t>(s.i) : s.u);
            return;
        }
        lane_ = lane_of(c.dtype);
        kind_ = Kind::Never;
        // A float64 column compares as double, so a NaN value matches nothing.
        if (c.dtype == DType::Float64) {
            kind_ = Kind::Native;
            store(value_, s.f);
            return;
        }
        if (c.dtype == DType::Float32) {
            // A float32 equals the value exactly when the value is a float32.
            if (std::isnan(s.f) || (std::fabs(s.f) > FLT_MAX && !std::isinf(s.f))) return;
            // The check above drops NaN, and finite values beyond float32's range where this cast
            // is not defined; infinities pass. The round trip below keeps only values that are
            // float32s: 0.5 compares natively, while 0.1 stays Never.
            float f = static_cast<float>(s.f);
            if (static_cast<double>(f) != s.f) return;
            kind_ = Kind::Native;
            store(value_, f);
            return;
        }
        bool negative;
        std::uint64_t v;
        // A fractional value, or one outside int64 range, never equals a row of an integer column.
        if (!integral_value(s, negative, v)) return;
        if (c.dtype == DType::Bool) {
            // The zero test of the raw byte decides both values.
            if (negative || v > 1) return;
            // 0 tests the byte for zero and 1 tests it for nonzero; any other value was turned
            // away above.
            kind_ = v ? Kind::NonZero : Kind::Native;
            lane_ = U8;
            return;
        }
        // Signed columns hold [-2^(b-1), 2^(b-1)), unsigned ones [0, 2^b).
        unsigned bits = static_cast<unsigned>(itemsize(c.dtype) * 8);
        if (is_signed_int(c.dtype)) {
            std::int64_t x = static_cast<std::int64_t>(v);
            if (bits < 64) {
                // E.g. for int8, half is 128, so 200 and -129 stay Never.
                std::int64_t half = std::int64_t{1} << (bits - 1);
                if (x < -half || x >= half) return;
            }
        } else {
            // E.g. for uint8, 256 >> 8 is nonzero, so 256 stays Never; negative values always do.
            if (negative || (bits < 64 && v >> bits)) return;
        }
        kind_ = Kind::Native;
        // The low bytes of the bit pattern are the column's own encoding; e.g. -1 in int16 stores
        // 0xFFFF.
        switch (bits) {
            case 8: store(value_, static_cast<std::uint8_t>(v)); break;
            case 16: store(value_, static_cast<std::uint16_t>(v)); break;
            case 32: store(value_, static_cast<std::uint32_t>(v)); break;
            default: store(value_, v); break;
        }
    }

    Kind kind_ = Kind::Never;
    Lane lane_ = U64;
    Domain domain_ = Domain::Int64;
    alignas(8) unsigned char value_[8];
};

// `a == b` for two columns compared in `d`.
class PairTest {
public:
    PairTest() = default;
    PairTest(const Column& a, const Column& b, Domain d) : domain_(d) {
        // Two columns of the same type with a one-to-one cast compare raw elements. Otherwise both
        // are converted into d for each block.
        native_ = a.dtype == b.dtype && compares_natively(a.dtype, d);
        bool_ = native_ && a.dtype == DType::Bool;
        lane_ = native_ ? lane_of(a.dtype) : lane_of(d);
    }

    void run(Source& a, Source& b, std::size_t len, const Ops& ops, std::uint64_t* out,
             std::uint64_t* scratch) const {
        if (bool_) {
            // Two bools are equal when both or neither are zero.
            const unsigned char zero[8] = {};
            ops.eq_scalar[U8](a.native(), len, zero, out);
            ops.eq_scalar[U8](b.native(), len, zero, scratch);
            // The ~ sets bits past len in the last word, and clear_tail removes them.
            for (std::size_t w = 0; w < words_of(len); ++w) out[w] = ~(out[w] ^ scratch[w]);
            clear_tail(out, len);
        } else if (native_) {
            ops.eq_pair[lane_](a.native(), b.native(), len, out);
        } else {
            ops.eq_pair[lane_](a.in(domain_), b.in(domain_), len, out);
        }
    }

    bool native() const { return native_; }
    bool bools() const { return bool_; }

private:
    Domain domain_ = Domain::Int64;
    bool native_ = false, bool_ = false;
    Lane lane_ = U64;
};

// ---------------------------------------------------------------- passes

bool column_ok(const Column& c) { return c.data != nullptr || c.size == 0; }

// No value means no test, which passes.
bool scalar_ok(const Column& c, const Scalar* s) { return !s || fits(c.dtype, s->domain); }

// Validates the tests against the columns before any memory is read.
bool tests_ok(const Column& pred, const MetricTests& t) {
    // Every check here reads only sizes, types and pointers, so a failing pass touches no element.
    if (!column_ok(pred)) return false;
    // The label is checked only when some test reads it, and then it must be as long as pred.
    bool needs_label = t.pred_label || t.label_pos || t.label_neg;
    if (needs_label) {
        if (!t.label || !column_ok(*t.label) || t.label->size != pred.size) return false;
        if (!scalar_ok(*t.label, t.label_pos) || !scalar_ok(*t.label, t.label_neg)) return false;
    }
    if (t.pred_label && (!fits(pred.dtype, *t.pred_label) || !fits(t.label->dtype, *t.pred_label))) return false;
    return scalar_ok(pred, t.pred_pos);
}

// The counts that are both wanted and possible with the tests given.
unsigned effective_counts(const MetricTests& t) {
    // E.g. kCorrectPos asked for without a label_pos value is dropped and stays 0.
    unsigned want = t.counts & kAllCounts;
    if (!t.pred_label) want &= ~(kPredEqLabel | kCorrectPos | kCorrectNeg);
    if (!t.label_pos) want &= ~(kLabelPos | kCorrectPos);
    if (!t.label_neg) want &= ~(kLabelNeg | kCorrectNeg);
    if (!t.pred_pos) want &= ~kPredPos;
    return want;
}

struct BlockMasks {
    const std::uint64_t *eq = nullptr, *lpos = nullptr, *lneg = nullptr, *ppos = nullptr;
};

// Adds one block's counts for the group whose mask is `g` (null: every row).
void accumulate(const Ops& ops, const std::uint64_t* g, std::size_t len, unsigned want, const BlockMasks& m,
                GroupCounts& out) {
    std::size_t words = words_of(len);
    // Collects the non-null masks among the group mask and the two given. With none, the count is
    // just len, as for kRows with no group.
    auto count = [&](const std::uint64_t* a, const std::uint64_t* b) -> std::int64_t {
        const std::uint64_t* in[3] = {g, a, b};
        const std::uint64_t* set[3] = {nullptr, nullptr, nullptr};
        int n = 0;
        for (const std::uint64_t* p : in)
            if (p) set[n++] = p;
        return n ? ops.count[n - 1](set[0], set[1], set[2], words) : static_cast<std::int64_t>(len);
    };
    if (want & kRows) out.rows += count(nullptr, nullptr);
    if (want & kPredEqLabel) out.pred_eq_label += count(m.eq, nullptr);
    if (want & kLabelPos) out.label_pos += count(m.lpos, nullptr);
    if (want & kCorrectPos) out.correct_pos += count(m.eq, m.lpos);
    if (want & kLabelNeg) out.label_neg += count(m.lneg, nullptr);
    if (want & kCorrectNeg) out.correct_neg += count(m.eq, m.lneg);
    if (want & kPredPos) out.pred_pos += count(m.ppos, nullptr);
}

// Large passes are cut into chunks of about this many input bytes, whole blocks
// each, that idle threads take in turn: a thread the machine does not schedule
// holds up nothing but the chunk it is in.
constexpr std::size_t kBytesPerChunk = std::size_t{1} << 20;

// A few threads kept for the passes, started on first use and never stopped (nor
// destroyed: they may outlive every static at exit). A forked child starts afresh.
class Workers {
public:
    // The pool is reached through an atomic pointer. After a fork, the child's handler clears that
    // pointer so the child builds a new pool, since threads do not survive fork.
    static Workers& get() {
        static std::atomic<Workers*> current{nullptr};
#if defined(__unix__)
        static const int registered = pthread_atfork(nullptr, nullptr, [] { current.store(nullptr); });
        (void)registered;
#endif
        Workers* w = current.load();
        if (w) return *w;
        auto* fresh = new Workers;
        if (current.compare_exchange_strong(w, fresh)) return *fresh;
        delete fresh;  // another thread won; no thread was started for this one
        return *w;
    }

    // Runs task(c) for every chunk c of [0, chunks), here and on up to `helpers`
    // other threads; returns once no thread runs a chunk any more. A chunk whose
    // task threw is left undone, for the caller to retry.
    void run(std::size_t chunks, unsigned helpers, const std::function<void(std::size_t)>& task) {
        // Runs inline when there is nothing to share, or when another pass holds the pool; that
        // other pass is not waited for.
        if (helpers == 0 || chunks <= 1 || !job_.try_lock()) {
            for (std::size_t c = 0; c < chunks; ++c) task(c);
            return;
        }
        // Adopts the lock taken by try_lock, so it is released on every exit.
        std::lock_guard<std::mutex> job(job_, std::adopt_lock);
        {
            // Threads start lazily under m_, up to the number of helpers asked for. started_ only
            // grows, and a failure to start a thread ends the attempts for this pass.
            std::lock_guard<std::mutex> lk(m_);
            while (started_ < helpers && start_one()) ++started_;
            task_ = &task;
            next_.store(0);
            chunks_ = chunks;
            // No more helpers join than were asked for, even when more threads exist.
            open_ = std::min<unsigned>(helpers, started_);
            // Each helper waits for generation_ to differ from the last value it saw, so one
            // increment lets each helper join at most once per pass.
            ++generation_;
        }
        wake_.notify_all();
        try {
            // The calling thread takes chunks too; a throw ends its share of the work but not the
            // job.
            take_chunks(task);
        } catch (...) {
            // Helpers may still be reading the caller's data: close the job first;
            // the chunk left undone is the caller's to retry.
        }
        std::unique_lock<std::mutex> lk(m_);
        task_ = nullptr;  // late risers stay out
        // Returns only when no helper is inside take_chunks, so the caller may free its data after
        // run.
        idle_.wait(lk, [&] { return active_ == 0; });
    }

private:
    bool start_one() {
        try {
            std::thread(&Workers::loop, this).detach();
            return true;
        } catch (...) {
            return false;
        }
    }

    void take_chunks(const std::function<void(std::size_t)>& task) {
        // fetch_add hands each index to exactly one thread, and indices past chunks_ end the loop.
        // A chunk that throws was still taken, so no other thread runs it.
        for (std::size_t c; (c = next_.fetch_add(1)) < chunks_;) task(c);
    }

    // seen starts at 0 and generation_ is at least 1 by the time m_ is free, so a thread started
    // for a pass joins that same pass.
    void loop() {
        std::uint64_t seen = 0;
        std::unique_lock<std::mutex> lk(m_);
        for (;;) {
            wake_.wait(lk, [&] { return generation_ != seen; });
            seen = generation_;
            // A pass that is already closed, or whose helper slots are all taken, is skipped until
            // the next generation.
            if (!task_ || open_ == 0) continue;
            --open_;
            ++active_;
            const std::function<void(std::size_t)>* task = task_;
            // m_ is released while working, so other helpers and the caller can proceed.
            lk.unlock();
            try {
                take_chunks(*task);
            } catch (...) {
            }
            lk.lock();
            if (--active_ == 0) idle_.notify_all();
        }
    }

    std::mutex job_;  // one pass at a time; a second one meanwhile runs alone
    std::mutex m_;
    std::condition_variable wake_, idle_;
    unsigned started_ = 0, open_ = 0, active_ = 0;
    std::uint64_t generation_ = 0;
    const std::function<void(std::size_t)>* task_ = nullptr;
    std::atomic<std::size_t> next_{0};
    std::size_t chunks_ = 0;
};

// Runs body(begin, end, chunk) over consecutive row ranges covering [0, rows) on
// up to `max_threads` threads; returns the number of chunks. Each chunk's counts
// are kept apart and summed afterwards in chunk order, so results never depend on
// the thread count. A chunk that failed on another thread is done again here.
template <typename Body>
std::size_t in_chunks(std::size_t rows, std::size_t bytes_per_row, unsigned max_threads, Body body) {
    // Rows per chunk are 1 MiB over the bytes read per row, rounded down to whole blocks and never
    // less than one block. E.g. three one-byte columns: 1048576 / 3 = 349525, which rounds to
    // 348160 rows, or 170 blocks.
    std::size_t per_chunk = std::max<std::size_t>(1, kBytesPerChunk / std::max<std::size_t>(1, bytes_per_row));
    per_chunk = std::max(kBlock, per_chunk / kBlock * kBlock);
    // Zero rows still give one chunk, with an empty range.
    std::size_t chunks = std::max<std::size_t>(1, (rows + per_chunk - 1) / per_chunk);
    auto range = [&](std::size_t c) { return std::make_pair(c * per_chunk, std::min(rows, (c + 1) * per_chunk)); };
    // Passes that stay in the cache of one core finish before helpers wake up.
    if (chunks < 4 || max_threads <= 1) {
        for (std::size_t c = 0; c < chunks; ++c) body(range(c).first, range(c).second, c);
        return chunks;
    }
    // done[c] is set only after body returns, so a chunk that threw on any thread is run again
    // here, serially; a throw in that second run propagates.
    std::vector<char> done(chunks, 0);
    std::function<void(std::size_t)> task = [&](std::size_t c) {
        body(range(c).first, range(c).second, c);
        done[c] = 1;
    };
    // max_threads counts the calling thread, hence max_threads - 1 helpers.
    Workers::get().run(chunks, max_threads - 1, task);
    for (std::size_t c = 0; c < chunks; ++c)
        if (!done[c]) body(range(c).first, range(c).second, c);
    return chunks;
}

void add(GroupCounts& to, const GroupCounts& c) {
    to.rows += c.rows;
    to.pred_eq_label += c.pred_eq_label;
    to.label_pos += c.label_pos;
    to.correct_pos += c.correct_pos;
    to.label_neg += c.label_neg;
    to.correct_neg += c.correct_neg;
    to.pred_pos += c.pred_pos;
}

// Everything a metric pass compares, decided once and shared by its threads.
struct MetricPlan {
    const Ops* ops = nullptr;
    const Column* pred = nullptr;
    const Column* label = nullptr;
    const Column* prot = nullptr;
    unsigned want = 0;
    bool need_eq = false, need_lpos = false, need_lneg = false, need_ppos = false;
    PairTest eq_test;
    ScalarTest lpos_test, lneg_test, ppos_test, priv_test, unpriv_test;
    bool fused = false;
    Lane lane = U64;
    Fused f;

    // Whether every test reads packed columns of one lane in their own type.
    void plan_fused() {
        // Each test must fit pred's lane. Any condition that fails leaves fused false, and the
        // pass then uses masks in memory.
        lane = lane_of(pred->dtype);
        if (!ops->fused[lane] || !packed(*pred)) return;
        bool reads_label = need_eq || need_lpos || need_lneg;
        if (reads_label && (!packed(*label) || lane_of(label->dtype) != lane)) return;
        if (prot && (!packed(*prot) || lane_of(prot->dtype) != lane)) return;
        // A pair compared in a domain needs conversion, which the fused loop cannot do.
        if (need_eq && !eq_test.native()) return;
        if (need_lpos && !lpos_test.lane_test(lane, f.lpos_t)) return;
        if (need_lneg && !lneg_test.lane_test(lane, f.lneg_t)) return;
        if (need_ppos && !ppos_test.lane_test(lane, f.ppos_t)) return;
        if (prot && (!priv_test.lane_test(lane, f.gp_t) || !unpriv_test.lane_test(lane, f.gu_t))) return;
        f.want = want;
        f.eq = need_eq;
        f.bool_pair = need_eq && eq_test.bools();
        f.lpos = need_lpos;
        f.lneg = need_lneg;
        f.ppos = need_ppos;
        f.groups = prot != nullptr;
        fused = true;
    }

    void run(std::size_t begin, std::size_t end, GroupCounts& first, GroupCounts& second) const {
        // The fused kernel reads the columns in place from row begin and keeps every mask in
        // registers.
        if (fused) {
            std::size_t size = itemsize(pred->dtype);
            // Columns the fused loop does not read are passed as null. pred's item size serves
            // every column, because one lane means one width.
            auto at = [&](const Column* c, bool read) -> const void* {
                return read && c->data ? static_cast<const unsigned char*>(c->data) + begin * size : nullptr;
            };
            GroupCounts out[2];
            ops->fused[lane](at(pred, true), at(label, f.eq || f.lpos || f.lneg), at(prot, f.groups), end - begin, f,
                             out);
            add(first, out[0]);
            add(second, out[1]);
            return;
        }
        Source ps(pred), ls(label), rs(prot);
        // Seven block masks: the four tests, the two groups and scratch for the bool pair. They
        // are allocated once per chunk and reused for each block.
        std::vector<std::uint64_t> masks(7 * kWords);
        std::uint64_t* eq = masks.data();
        std::uint64_t* lpos = eq + kWords;
        std::uint64_t* lneg = lpos + kWords;
        std::uint64_t* ppos = lneg + kWords;
        std::uint64_t* gp = ppos + kWords;
        std::uint64_t* gu = gp + kWords;
        std::uint64_t* scratch = gu + kWords;
        BlockMasks m;
        if (need_eq) m.eq = eq;
        if (need_lpos) m.lpos = lpos;
        if (need_lneg) m.lneg = lneg;
        if (need_ppos) m.ppos = ppos;

        // Each step covers kBlock rows. The last block may be shorter, and every kernel handles a
        // partial final word.
        for (std::size_t start = begin; start < end; start += kBlock) {
            std::size_t len = std::min(kBlock, end - start);
            ps.start_block(start, len);
            // The label and protected columns are started only when they exist.
            if (label) ls.start_block(start, len);
            if (prot) rs.start_block(start, len);

            if (need_eq) eq_test.run(ps, ls, len, *ops, eq, scratch);
            if (need_lpos) lpos_test.run(ls, len, *ops, lpos);
            if (need_lneg) lneg_test.run(ls, len, *ops, lneg);
            if (need_ppos) ppos_test.run(ps, len, *ops, ppos);
            if (prot) {
                priv_test.run(rs, len, *ops, gp);
                unpriv_test.run(rs, len, *ops, gu);
                // The two groups are counted separately. A row in neither group counts in neither,
                // and a row in both, when the two values coincide, counts in each.
                accumulate(*ops, gp, len, want, m, first);
                accumulate(*ops, gu, len, want, m, second);
            } else {
                accumulate(*ops, nullptr, len, want, m, first);
            }
        }
    }
};

bool run_metrics(const Column& pred, const MetricTests& t, const Column* prot, const Scalar* priv,
                 const Scalar* unpriv, GroupCounts& first, GroupCounts& second, Isa isa, unsigned max_threads) {
    // The outputs are zeroed first, so a false return leaves them at zero.
    first = GroupCounts{};
    second = GroupCounts{};
    if (!tests_ok(pred, t)) return false;
    // Group counting needs both values, and a protected column as long as pred whose type fits
    // each value.
    if (prot && (!column_ok(*prot) || prot->size != pred.size || !priv || !unpriv || !scalar_ok(*prot, priv) ||
                 !scalar_ok(*prot, unpriv)))
        return false;

    MetricPlan plan;
    plan.ops = &ops_for(isa);
    plan.pred = &pred;
    plan.label = t.label;
    plan.prot = prot;
    plan.want = effective_counts(t);
    plan.need_eq = plan.want & (kPredEqLabel | kCorrectPos | kCorrectNeg);
    plan.need_lpos = plan.want & (kLabelPos | kCorrectPos);
    plan.need_lneg = plan.want & (kLabelNeg | kCorrectNeg);
    plan.need_ppos = plan.want & kPredPos;
    if (plan.need_eq) plan.eq_test = PairTest(pred, *t.label, *t.pred_label);
    if (plan.need_lpos) plan.lpos_test = ScalarTest(*t.label, *t.label_pos);
    if (plan.need_lneg) plan.lneg_test = ScalarTest(*t.label, *t.label_neg);
    if (plan.need_ppos) plan.ppos_test = ScalarTest(pred, *t.pred_pos);
    if (prot) {
        plan.priv_test = ScalarTest(*prot, *priv);
        plan.unpriv_test = ScalarTest(*prot, *unpriv);
    }
    plan.plan_fused();

    // Counts the bytes each row reads, for sizing chunks; the label counts only when a test reads
    // it.
    std::size_t row_bytes = itemsize(pred.dtype);
    if (t.label && (plan.need_eq || plan.need_lpos || plan.need_lneg)) row_bytes += itemsize(t.label->dtype);
    if (prot) row_bytes += itemsize(prot->dtype);
    std::vector<GroupCounts> firsts, seconds;
    auto body = [&](std::size_t b, std::size_t e, std::size_t c) {
        // Each chunk resets its own slot, so a chunk that runs twice is not counted twice.
        firsts[c] = seconds[c] = GroupCounts{};
        plan.run(b, e, firsts[c], seconds[c]);
    };
    // Every chunk spans at least one block, so pred.size / kBlock + 1 slots suffice; e.g. 0 rows
    // give one slot for the one empty chunk.
    std::size_t most = pred.size / kBlock + 1;
    firsts.resize(most);
    seconds.resize(most);
    std::size_t chunks = in_chunks(pred.size, row_bytes, max_threads, body);
    // Summing in chunk order makes the result independent of which thread ran which chunk.
    for (std::size_t c = 0; c < chunks; ++c) {
        add(first, firsts[c]);
        add(second, seconds[c]);
    }
    return true;
}

}  // namespace

std::size_t itemsize(DType t) {
    switch (t) {
        case DType::Bool:
        case DType::Int8:
        case DType::UInt8: return 1;
        case DType::Int16:
        case DType::UInt16: return 2;
        case DType::Int32:
        case DType::UInt32:
        case DType::Float32: return 4;
        case DType::Int64:
        case DType::UInt64:
        case DType::Float64: return 8;
    }
    return 0;
}

// Any isa other than Avx2 is reported as supported; Avx2 is supported only on a CPU that has it.
bool isa_supported(Isa isa) { return isa != Isa::Avx2 || cpu_has_avx2(); }

bool count_metrics(const Column& pred, const MetricTests& tests, GroupCounts& out, Isa isa, unsigned max_threads) {
    GroupCounts unused;
    // With no protected column, every row counts in the first group and the second is discarded.
    return run_metrics(pred, tests, nullptr, nullptr, nullptr, out, unused, isa, max_threads);
}

bool count_metrics_by_group(const Column& pred, const MetricTests& tests, const Column& protected_values,
                            const Scalar& privileged, const Scalar& unprivileged, GroupCounts& priv,
                            GroupCounts& unpriv, Isa isa, unsigned max_threads) {
    return run_metrics(pred, tests, &protected_values, &privileged, &unprivileged, priv, unpriv, isa, max_threads);
}

bool count_changes(const Column& initial, const Scalar& initial_pos, const Scalar& initial_neg, const Column& final_,
                   const Scalar& final_pos, const Scalar& final_neg, ChangeCounts& out, Isa isa) {
    // Rows are tested against the positive and negative values of both columns, block by block on
    // the calling thread, reusing four masks.
    out = ChangeCounts{};
    if (!column_ok(initial) || !column_ok(final_) || initial.size != final_.size) return false;
    if (!fits(initial.dtype, initial_pos.domain) || !fits(initial.dtype, initial_neg.domain) ||
        !fits(final_.dtype, final_pos.domain) || !fits(final_.dtype, final_neg.domain))
        return false;

    const Ops& ops = ops_for(isa);
    ScalarTest ip_test(initial, initial_pos), in_test(initial, initial_neg);
    ScalarTest fp_test(final_, final_pos), fn_test(final_, final_neg);
    Source is(&initial), fs(&final_);
    std::vector<std::uint64_t> masks(4 * kWords);
    std::uint64_t* ip = masks.data();
    std::uint64_t* in = ip + kWords;
    std::uint64_t* fp = in + kWords;
    std::uint64_t* fn = fp + kWords;
    for (std::size_t start = 0; start < initial.size; start += kBlock) {
        std::size_t len = std::min(kBlock, initial.size - start);
        std::size_t words = words_of(len);
        is.start_block(start, len);
        fs.start_block(start, len);
        ip_test.run(is, len, ops, ip);
        in_test.run(is, len, ops, in);
        fp_test.run(fs, len, ops, fp);
        fn_test.run(fs, len, ops, fn);
        out.initial_pos += ops.count[0](ip, nullptr, nullptr, words);
        out.initial_neg += ops.count[0](in, nullptr, nullptr, words);
        out.final_pos += ops.count[0](fp, nullptr, nullptr, words);
        out.final_neg += ops.count[0](fn, nullptr, nullptr, words);
        // pos_to_neg counts rows positive at first and negative at the end; neg_to_pos counts the
        // reverse.
        out.pos_to_neg += ops.count[1](ip, fn, nullptr, words);
        out.neg_to_pos += ops.count[1](in, fp, nullptr, words);
    }
    return true;
}

std::int64_t count_true(const std::uint8_t* data, std::size_t size, Isa isa) {
    // Null data counts as zero rows.
    if (!data) return 0;
    const Ops& ops = ops_for(isa);
    const unsigned char zero[8] = {};
    // One block's mask fits on the stack.
    std::uint64_t zeros[kWords];
    std::int64_t total = 0;
    for (std::size_t start = 0; start < size; start += kBlock) {
        std::size_t len = std::min(kBlock, size - start);
        ops.eq_scalar[U8](data + start, len, zero, zeros);
        // The nonzero bytes are the rows minus those equal to zero, so any nonzero byte counts as
        // true.
        total += static_cast<std::int64_t>(len) - ops.count[0](zeros, nullptr, nullptr, words_of(len));
    }
    return total;
}

}  // namespace ruvo::kernels
