#include "kernels/metrics_kernels.hpp"

#include <algorithm>
#include <vector>

namespace ruvo::kernels {
namespace {

// Rows are processed in blocks small enough that the converted values and the
// 0/1 flags stay in the first-level cache; every input element is still read once.
constexpr std::size_t kBlock = 1024;

template <typename D>
constexpr Domain domain_of();
template <>
constexpr Domain domain_of<std::int64_t>() { return Domain::Int64; }
template <>
constexpr Domain domain_of<std::uint64_t>() { return Domain::UInt64; }
template <>
constexpr Domain domain_of<double>() { return Domain::Float64; }

// Whether every value of `t` converts into `d` by a well-defined cast that keeps
// its meaning (floats never go to integers, signed never to unsigned).
bool fits(DType t, Domain d) {
    switch (d) {
        case Domain::Float64:
            return true;
        case Domain::Int64:
            return t != DType::Float32 && t != DType::Float64 && t != DType::UInt64;
        case Domain::UInt64:
            return t == DType::Bool || t == DType::UInt8 || t == DType::UInt16 || t == DType::UInt32 ||
                   t == DType::UInt64;
    }
    return false;
}

template <typename S, typename D>
void cast_block(const void* data, std::size_t start, std::size_t len, D* out) {
    const S* src = static_cast<const S*>(data) + start;
    for (std::size_t i = 0; i < len; ++i) out[i] = static_cast<D>(src[i]);
}

template <typename D>
void convert_block(const Column& c, std::size_t start, std::size_t len, D* out) {
    switch (c.dtype) {
        case DType::Bool: {
            // Any non-zero byte is True, as numpy reads a bool.
            const std::uint8_t* src = static_cast<const std::uint8_t*>(c.data) + start;
            for (std::size_t i = 0; i < len; ++i) out[i] = static_cast<D>(src[i] != 0);
            return;
        }
        case DType::Int8: return cast_block<std::int8_t>(c.data, start, len, out);
        case DType::Int16: return cast_block<std::int16_t>(c.data, start, len, out);
        case DType::Int32: return cast_block<std::int32_t>(c.data, start, len, out);
        case DType::Int64: return cast_block<std::int64_t>(c.data, start, len, out);
        case DType::UInt8: return cast_block<std::uint8_t>(c.data, start, len, out);
        case DType::UInt16: return cast_block<std::uint16_t>(c.data, start, len, out);
        case DType::UInt32: return cast_block<std::uint32_t>(c.data, start, len, out);
        case DType::UInt64: return cast_block<std::uint64_t>(c.data, start, len, out);
        case DType::Float32: return cast_block<float>(c.data, start, len, out);
        case DType::Float64: return cast_block<double>(c.data, start, len, out);
    }
}

bool is_native(DType t, Domain d) {
    return (t == DType::Int64 && d == Domain::Int64) || (t == DType::UInt64 && d == Domain::UInt64) ||
           (t == DType::Float64 && d == Domain::Float64);
}

// One column seen through the comparison domains, block by block: a column that
// already holds the domain's type is read in place, any other is converted once
// per block and domain.
class ColumnView {
public:
    explicit ColumnView(const Column* c) : c_(c) {}

    void start_block(std::size_t start, std::size_t len) {
        start_ = start;
        len_ = len;
        ready_[0] = ready_[1] = ready_[2] = false;
    }

    template <typename D>
    const D* get() {
        constexpr Domain d = domain_of<D>();
        if (is_native(c_->dtype, d)) return static_cast<const D*>(c_->data) + start_;
        std::vector<D>& buf = buffer<D>();
        if (!ready_[static_cast<int>(d)]) {
            if (buf.size() < kBlock) buf.resize(kBlock);
            convert_block<D>(*c_, start_, len_, buf.data());
            ready_[static_cast<int>(d)] = true;
        }
        return buf.data();
    }

private:
    template <typename D>
    std::vector<D>& buffer();

    const Column* c_;
    std::size_t start_ = 0, len_ = 0;
    bool ready_[3] = {false, false, false};
    std::vector<std::int64_t> i64_;
    std::vector<std::uint64_t> u64_;
    std::vector<double> f64_;
};

template <>
std::vector<std::int64_t>& ColumnView::buffer<std::int64_t>() { return i64_; }
template <>
std::vector<std::uint64_t>& ColumnView::buffer<std::uint64_t>() { return u64_; }
template <>
std::vector<double>& ColumnView::buffer<double>() { return f64_; }

template <typename D>
void flag_equal_scalar(const D* a, std::size_t len, D v, std::uint8_t* out) {
    for (std::size_t i = 0; i < len; ++i) out[i] = a[i] == v;
}

template <typename D>
void flag_equal(const D* a, const D* b, std::size_t len, std::uint8_t* out) {
    for (std::size_t i = 0; i < len; ++i) out[i] = a[i] == b[i];
}

void flag_scalar(ColumnView& col, std::size_t len, const Scalar& s, std::uint8_t* out) {
    switch (s.domain) {
        case Domain::Int64: return flag_equal_scalar(col.get<std::int64_t>(), len, s.i, out);
        case Domain::UInt64: return flag_equal_scalar(col.get<std::uint64_t>(), len, s.u, out);
        case Domain::Float64: return flag_equal_scalar(col.get<double>(), len, s.f, out);
    }
}

void flag_columns(ColumnView& a, ColumnView& b, std::size_t len, Domain d, std::uint8_t* out) {
    switch (d) {
        case Domain::Int64: return flag_equal(a.get<std::int64_t>(), b.get<std::int64_t>(), len, out);
        case Domain::UInt64: return flag_equal(a.get<std::uint64_t>(), b.get<std::uint64_t>(), len, out);
        case Domain::Float64: return flag_equal(a.get<double>(), b.get<double>(), len, out);
    }
}

std::int64_t sum_flags(const std::uint8_t* a, std::size_t len) {
    std::uint32_t s = 0;
    for (std::size_t i = 0; i < len; ++i) s += a[i];
    return s;
}

std::int64_t sum_and(const std::uint8_t* a, const std::uint8_t* b, std::size_t len) {
    std::uint32_t s = 0;
    for (std::size_t i = 0; i < len; ++i) s += a[i] & b[i];
    return s;
}

std::int64_t sum_and3(const std::uint8_t* a, const std::uint8_t* b, const std::uint8_t* c, std::size_t len) {
    std::uint32_t s = 0;
    for (std::size_t i = 0; i < len; ++i) s += a[i] & b[i] & c[i];
    return s;
}

bool column_ok(const Column& c) { return c.data != nullptr || c.size == 0; }

bool scalar_ok(const Column& c, const Scalar* s) { return !s || fits(c.dtype, s->domain); }

// Validates the tests against the columns before any memory is read.
bool tests_ok(const Column& pred, const MetricTests& t) {
    if (!column_ok(pred)) return false;
    bool needs_label = t.pred_label || t.label_pos || t.label_neg;
    if (needs_label) {
        if (!t.label || !column_ok(*t.label) || t.label->size != pred.size) return false;
        if (!scalar_ok(*t.label, t.label_pos) || !scalar_ok(*t.label, t.label_neg)) return false;
    }
    if (t.pred_label && (!fits(pred.dtype, *t.pred_label) || !fits(t.label->dtype, *t.pred_label))) return false;
    return scalar_ok(pred, t.pred_pos);
}

// Counts the rows of one block for the group whose membership flags are `g`
// (null: every row).
void accumulate(const std::uint8_t* g, std::size_t len, const MetricTests& t, const std::uint8_t* eq,
                const std::uint8_t* lpos, const std::uint8_t* lneg, const std::uint8_t* ppos, GroupCounts& out) {
    if (g) {
        out.rows += sum_flags(g, len);
        if (t.pred_label) out.pred_eq_label += sum_and(g, eq, len);
        if (t.label_pos) out.label_pos += sum_and(g, lpos, len);
        if (t.label_pos && t.pred_label) out.correct_pos += sum_and3(g, eq, lpos, len);
        if (t.label_neg) out.label_neg += sum_and(g, lneg, len);
        if (t.label_neg && t.pred_label) out.correct_neg += sum_and3(g, eq, lneg, len);
        if (t.pred_pos) out.pred_pos += sum_and(g, ppos, len);
    } else {
        out.rows += static_cast<std::int64_t>(len);
        if (t.pred_label) out.pred_eq_label += sum_flags(eq, len);
        if (t.label_pos) out.label_pos += sum_flags(lpos, len);
        if (t.label_pos && t.pred_label) out.correct_pos += sum_and(eq, lpos, len);
        if (t.label_neg) out.label_neg += sum_flags(lneg, len);
        if (t.label_neg && t.pred_label) out.correct_neg += sum_and(eq, lneg, len);
        if (t.pred_pos) out.pred_pos += sum_flags(ppos, len);
    }
}

bool run_metrics(const Column& pred, const MetricTests& t, const Column* prot, const Scalar* priv,
                 const Scalar* unpriv, GroupCounts& first, GroupCounts& second) {
    first = GroupCounts{};
    second = GroupCounts{};
    if (!tests_ok(pred, t)) return false;
    if (prot && (!column_ok(*prot) || prot->size != pred.size || !priv || !unpriv || !scalar_ok(*prot, priv) ||
                 !scalar_ok(*prot, unpriv)))
        return false;

    ColumnView pv(&pred), lv(t.label), rv(prot);
    std::vector<std::uint8_t> flags(6 * kBlock);
    std::uint8_t* eq = flags.data();
    std::uint8_t* lpos = eq + kBlock;
    std::uint8_t* lneg = lpos + kBlock;
    std::uint8_t* ppos = lneg + kBlock;
    std::uint8_t* gp = ppos + kBlock;
    std::uint8_t* gu = gp + kBlock;

    for (std::size_t start = 0; start < pred.size; start += kBlock) {
        std::size_t len = std::min(kBlock, pred.size - start);
        pv.start_block(start, len);
        if (t.label) lv.start_block(start, len);
        if (prot) rv.start_block(start, len);

        if (t.pred_label) flag_columns(pv, lv, len, *t.pred_label, eq);
        if (t.label_pos) flag_scalar(lv, len, *t.label_pos, lpos);
        if (t.label_neg) flag_scalar(lv, len, *t.label_neg, lneg);
        if (t.pred_pos) flag_scalar(pv, len, *t.pred_pos, ppos);
        if (prot) {
            flag_scalar(rv, len, *priv, gp);
            flag_scalar(rv, len, *unpriv, gu);
            accumulate(gp, len, t, eq, lpos, lneg, ppos, first);
            accumulate(gu, len, t, eq, lpos, lneg, ppos, second);
        } else {
            accumulate(nullptr, len, t, eq, lpos, lneg, ppos, first);
        }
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

bool count_metrics(const Column& pred, const MetricTests& tests, GroupCounts& out) {
    GroupCounts unused;
    return run_metrics(pred, tests, nullptr, nullptr, nullptr, out, unused);
}

bool count_metrics_by_group(const Column& pred, const MetricTests& tests, const Column& protected_values,
                            const Scalar& privileged, const Scalar& unprivileged, GroupCounts& priv,
                            GroupCounts& unpriv) {
    return run_metrics(pred, tests, &protected_values, &privileged, &unprivileged, priv, unpriv);
}

bool count_changes(const Column& initial, const Scalar& initial_pos, const Scalar& initial_neg, const Column& final_,
                   const Scalar& final_pos, const Scalar& final_neg, ChangeCounts& out) {
    out = ChangeCounts{};
    if (!column_ok(initial) || !column_ok(final_) || initial.size != final_.size) return false;
    if (!fits(initial.dtype, initial_pos.domain) || !fits(initial.dtype, initial_neg.domain) ||
        !fits(final_.dtype, final_pos.domain) || !fits(final_.dtype, final_neg.domain))
        return false;

    ColumnView iv(&initial), fv(&final_);
    std::vector<std::uint8_t> flags(4 * kBlock);
    std::uint8_t* ip = flags.data();
    std::uint8_t* in = ip + kBlock;
    std::uint8_t* fp = in + kBlock;
    std::uint8_t* fn = fp + kBlock;
    for (std::size_t start = 0; start < initial.size; start += kBlock) {
        std::size_t len = std::min(kBlock, initial.size - start);
        iv.start_block(start, len);
        fv.start_block(start, len);
        flag_scalar(iv, len, initial_pos, ip);
        flag_scalar(iv, len, initial_neg, in);
        flag_scalar(fv, len, final_pos, fp);
        flag_scalar(fv, len, final_neg, fn);
        out.initial_pos += sum_flags(ip, len);
        out.initial_neg += sum_flags(in, len);
        out.final_pos += sum_flags(fp, len);
        out.final_neg += sum_flags(fn, len);
        out.pos_to_neg += sum_and(ip, fn, len);
        out.neg_to_pos += sum_and(in, fp, len);
    }
    return true;
}

std::int64_t count_true(const std::uint8_t* data, std::size_t size) {
    if (!data) return 0;
    std::int64_t total = 0;
    for (std::size_t start = 0; start < size; start += kBlock) {
        std::size_t len = std::min(kBlock, size - start);
        std::uint32_t s = 0;
        for (std::size_t i = 0; i < len; ++i) s += data[start + i] != 0;
        total += s;
    }
    return total;
}

}  // namespace ruvo::kernels
