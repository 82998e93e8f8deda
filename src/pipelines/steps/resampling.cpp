// Repair by resampling: balancing the outcomes of the privileged and unprivileged
// groups of a segment, the repaired datasets built from the resampled segments, and
// the three steps that choose the segments.
#include <pybind11/numpy.h>

#include <algorithm>
#include <array>
#include <cmath>
#include <cstdint>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "kernels/resampling_kernels.hpp"
#include "kernels/threads.hpp"
#include "pipelines/steps/steps.hpp"

namespace ruvo::steps {
namespace {

namespace kn = ruvo::kernels;

const char* const kBiasedListError =
    "failed to retrieve a list of biased segments from pipeline.store.biased_segment_labels during step "
    "ResampleBiasedSegmentsStep";
const char* const kUnbiasedListError =
    "failed to retrieve a list of all segment labels from pipeline.store.all_segment_labels and a list of "
    "biased segments from pipeline.store.biased_segment_labels during step ResampleUnbiasedSegmentsStep";
const char* const kBiasedMaskError =
    "Failed to resample segment during                    ResampleBiasedSegmentsStep because there is no mask"
    "                    to define it in pipeline.store.segment_labels[seg]";
const char* const kUnbiasedMaskError =
    "Failed to resample segment during ResampleUnbiasedSegmentsStep because there is no mask to define it in "
    "pipeline.store.segment_labels[seg]";
const char* const kMaskLengthWarning =
    "Length of mask for segment is shorter than the length of the training dataset";

bool greater_than_zero(py::handle o) { return o > py::int_(0); }

py::object np() { return global("np"); }

// Only plain ndarrays take the native paths; subclasses keep numpy's own behaviour.
bool plain_array(py::handle o) { return o.get_type().is(np().attr("ndarray")); }

// ---------------------------------------------------------------- resample_group

// One group-and-outcome mask with what the host's `sum` would make of it.
struct Mask {
    py::object obj;
    bool counted_natively = false;
    std::int64_t trues = 0;
    py::object count;
};

// The mask's buffer as it is now, for a plain 1-D boolean array. Taken anew at every
// use: any Python code run in between (an operand's __eq__, a ratio's arithmetic) may
// have rewritten, resized or retyped an array that the caller also holds.
std::optional<kn::MaskView> mask_view(py::handle obj) {
    if (!plain_array(obj)) return std::nullopt;
    py::array a = py::reinterpret_borrow<py::array>(obj);
    if (a.ndim() != 1 || a.dtype().kind() != 'b' || a.itemsize() != 1) return std::nullopt;
    return kn::MaskView{static_cast<const std::uint8_t*>(a.data()), static_cast<std::size_t>(a.shape(0)),
                        a.strides(0)};
}

Mask make_mask(py::handle protected_values, py::handle group, py::handle label, py::handle outcome) {
    py::object in_group = equal_to(protected_values, group);
    py::object has_outcome = equal_to(label, outcome);
    Mask mask;
    mask.obj = in_group & has_outcome;
    mask.count = py::none();
    return mask;
}

void count(Mask& mask) {
    auto view = mask_view(mask.obj);
    mask.counted_natively = view.has_value();
    if (!view) {
        mask.count = py::module_::import("builtins").attr("sum")(mask.obj);
        return;
    }
    mask.trues = static_cast<std::int64_t>(kn::count_true(*view));
    // sum() over a boolean array adds numpy booleans to the start value 0: an
    // int64 scalar, or the plain 0 when there is nothing to add.
    if (view->size == 0)
        mask.count = py::int_(0);
    else
        mask.count = np().attr("int64")(mask.trues);
}

// int(min * (1 - ratio) + max * ratio) with the host's arithmetic; the native form
// is taken only where it is the same double computation.
py::object outcome_target(const Mask& a, const Mask& b, py::handle ratio) {
    if (a.counted_natively && b.counted_natively && is_exact_float(ratio) && std::isfinite(ratio.cast<double>())) {
        double value = kn::resample_target(std::min(a.trues, b.trues), std::max(a.trues, b.trues), ratio.cast<double>());
        return int_of(py::float_(value));
    }
    py::object builtins = py::module_::import("builtins");
    py::object lo = builtins.attr("min")(a.count, b.count);
    py::object hi = builtins.attr("max")(a.count, b.count);
    py::object lower = lo * (py::int_(1) - ratio);
    py::object upper = hi * ratio;
    return int_of(lower + upper);
}

py::object positions(const Mask& mask) {
    auto view = mask_view(mask.obj);
    if (view) {
        static_assert(sizeof(py::ssize_t) == sizeof(std::int64_t), "positions are numpy's platform integer");
        // Sized by the mask as it is now, not by the earlier count; the allocation may
        // run Python code, so the buffer is looked up again and the writes are bounded.
        std::size_t trues = kn::count_true(*view);
        py::array_t<std::int64_t> out(static_cast<py::ssize_t>(trues));
        view = mask_view(mask.obj);
        if (view && kn::true_positions(*view, out.mutable_data(), trues)) return std::move(out);
    }
    return mask.obj.attr("nonzero")()[py::int_(0)];
}

using Samples = std::array<py::object, 4>;

// ---- the four groups natively, for plain numeric columns compared with plain numbers

std::optional<kn::ValueColumn> value_column(py::handle obj) {
    if (!plain_array(obj)) return std::nullopt;
    py::array a = py::reinterpret_borrow<py::array>(obj);
    py::dtype dt = a.dtype();
    if (a.ndim() != 1 || dt.has_fields() || !truthy(dt.attr("isnative"))) return std::nullopt;
    const auto size = dt.itemsize();
    kn::Elem elem;
    switch (dt.kind()) {
        case 'b':
            if (size != 1) return std::nullopt;
            elem = kn::Elem::Bool;
            break;
        case 'i':
            if (size != 1 && size != 2 && size != 4 && size != 8) return std::nullopt;
            elem = size == 1 ? kn::Elem::I8 : size == 2 ? kn::Elem::I16 : size == 4 ? kn::Elem::I32 : kn::Elem::I64;
            break;
        case 'u':
            if (size != 1 && size != 2 && size != 4 && size != 8) return std::nullopt;
            elem = size == 1 ? kn::Elem::U8 : size == 2 ? kn::Elem::U16 : size == 4 ? kn::Elem::U32 : kn::Elem::U64;
            break;
        case 'f':
            if (size != 8) return std::nullopt;
            elem = kn::Elem::F64;
            break;
        default: return std::nullopt;
    }
    return kn::ValueColumn{static_cast<const char*>(a.data()), static_cast<std::size_t>(a.shape(0)), a.strides(0),
                           elem};
}

// An int or bool (not a subclass with its own comparison) that fits in 64 bits.
std::optional<std::int64_t> plain_int(py::handle v) {
    if (!is_exact_int(v) && !py::isinstance<py::bool_>(v)) return std::nullopt;
    try {
        return v.cast<std::int64_t>();
    } catch (py::cast_error&) {
        return std::nullopt;
    }
}

// A float, or an int that a double holds exactly: what numpy compares a float64 column with.
std::optional<double> plain_double(py::handle v) {
    if (is_exact_float(v)) return v.cast<double>();
    auto i = plain_int(v);
    if (i && *i <= (std::int64_t{1} << 53) && *i >= -(std::int64_t{1} << 53)) return static_cast<double>(*i);
    return std::nullopt;
}

// What numpy compares the column with when it is `first` and `second`: integer and
// bool columns against ints, float64 columns against numbers; nothing otherwise.
std::optional<kn::Match> match_of(const kn::ValueColumn& column, py::handle first, py::handle second) {
    kn::Match m{column.elem == kn::Elem::F64, 0, 0, 0.0, 0.0};
    if (m.as_double) {
        auto a = plain_double(first), b = plain_double(second);
        if (!a || !b) return std::nullopt;
        m.first_double = *a;
        m.second_double = *b;
    } else {
        auto a = plain_int(first), b = plain_int(second);
        if (!a || !b) return std::nullopt;
        m.first_int = *a;
        m.second_int = *b;
    }
    return m;
}

unsigned worker_threads() { return static_cast<unsigned>(kn::thread_count()); }

// The four masks' counts and positions straight from the two columns, without the
// twelve temporary arrays of the masks; nothing where numpy's own rules must decide
// (other dtypes or values, lengths that broadcast or fail).
std::optional<std::pair<std::array<Mask, 4>, Samples>> native_groups(py::handle protected_values, py::handle label,
                                                                     py::handle unprivileged, py::handle privileged,
                                                                     py::handle positive, py::handle negative) {
    auto p = value_column(protected_values), l = value_column(label);
    if (!p || !l || p->size != l->size) return std::nullopt;
    auto groups = match_of(*p, unprivileged, privileged);
    auto outcomes = match_of(*l, positive, negative);
    if (!groups || !outcomes) return std::nullopt;
    const std::size_t n = p->size;
    std::unique_ptr<std::uint8_t[]> codes(new std::uint8_t[n]);
    std::vector<kn::GroupCounts> chunk_counts;
    kn::group_codes(*p, *groups, *l, *outcomes, n, codes.get(), worker_threads(), chunk_counts);

    std::array<Mask, 4> masks;
    Samples positions;
    std::int64_t* out[4];
    for (std::size_t g = 0; g < 4; ++g) {
        std::int64_t trues = 0;
        for (const auto& c : chunk_counts) trues += static_cast<std::int64_t>(c[g]);
        masks[g].obj = py::none();
        masks[g].counted_natively = true;
        masks[g].trues = trues;
        // What the host's sum over the mask would give: a numpy int64, or 0 when empty.
        masks[g].count = n == 0 ? py::object(py::int_(0)) : np().attr("int64")(trues);
        py::array_t<std::int64_t> a(static_cast<py::ssize_t>(trues));
        out[g] = a.mutable_data();
        positions[g] = std::move(a);
    }
    kn::group_positions(codes.get(), n, chunk_counts, out);
    return std::make_pair(std::move(masks), std::move(positions));
}

// The samples as the kernel reads them; nothing unless each is a contiguous 1-D int64
// array (what nonzero and rng.choice return).
std::optional<std::array<kn::Positions, 4>> sample_positions(const Samples& samples) {
    std::array<kn::Positions, 4> parts;
    for (std::size_t i = 0; i < samples.size(); ++i) {
        if (!plain_array(samples[i])) return std::nullopt;
        py::array s = py::reinterpret_borrow<py::array>(samples[i]);
        if (s.ndim() != 1 || s.dtype().kind() != 'i' || s.itemsize() != 8) return std::nullopt;
        if (s.shape(0) > 1 && s.strides(0) != 8) return std::nullopt;
        parts[i] = kn::Positions{static_cast<const std::int64_t*>(s.data()), static_cast<std::size_t>(s.shape(0))};
    }
    return parts;
}

// The rows of `values` as the kernel reads them; nothing when it needs numpy's own
// indexing (subclasses, object dtype, odd layouts).
std::optional<kn::RowSource> row_source(py::handle values) {
    if (!plain_array(values)) return std::nullopt;
    py::array a = py::reinterpret_borrow<py::array>(values);
    // numpy's concatenation gives a swapped byte order back in native order.
    if (a.ndim() < 1 || truthy(a.dtype().attr("hasobject")) || !truthy(a.dtype().attr("isnative")))
        return std::nullopt;

    const py::ssize_t nd = a.ndim();
    const py::ssize_t itemsize = a.itemsize();
    std::size_t items = 1;
    bool contiguous = true;
    py::ssize_t expected = itemsize;
    for (py::ssize_t d = nd - 1; d >= 1; --d) {
        if (a.shape(d) != 1 && a.strides(d) != expected) contiguous = false;
        expected *= a.shape(d);
        items *= static_cast<std::size_t>(a.shape(d));
    }
    kn::RowSource src{static_cast<const char*>(a.data()), static_cast<std::int64_t>(a.shape(0)), a.strides(0), 0, 0, 0};
    if (contiguous || items == 0) {
        std::size_t row_bytes = items * static_cast<std::size_t>(itemsize);
        src.items = 1;
        src.item_size = row_bytes;
        src.item_stride = static_cast<std::ptrdiff_t>(row_bytes);
    } else if (nd == 2) {
        src.items = items;
        src.item_size = static_cast<std::size_t>(itemsize);
        src.item_stride = a.strides(1);
    } else {
        return std::nullopt;
    }
    return src;
}

// The arrays the kernel can read, gathered together in one threaded pass over the
// samples into new arrays; all left empty when a source or a position is not as the
// kernel needs it.
std::array<py::object, 3> gather_natively(const std::array<py::handle, 3>& arrays, const Samples& samples) {
    std::array<py::object, 3> out;
    auto parts = sample_positions(samples);
    if (!parts) return out;
    py::ssize_t total = 0;
    for (const auto& part : *parts) total += static_cast<py::ssize_t>(part.size);
    // Outputs first: allocating may run Python code, so the sources are read after.
    for (std::size_t i = 0; i < arrays.size(); ++i) {
        if (!row_source(arrays[i])) continue;
        py::array a = py::reinterpret_borrow<py::array>(arrays[i]);
        py::list shape;
        shape.append(total);
        for (py::ssize_t d = 1; d < a.ndim(); ++d) shape.append(a.shape(d));
        out[i] = np().attr("empty")(py::tuple(shape), py::arg("dtype") = a.dtype());
    }
    std::vector<kn::GatherTarget> targets;
    bool readable = true;
    for (std::size_t i = 0; i < arrays.size() && readable; ++i) {
        if (!out[i]) continue;
        auto src = row_source(arrays[i]);
        py::array dst = py::reinterpret_borrow<py::array>(out[i]);
        readable = src && row_source(dst) && row_source(dst)->item_size == src->items * src->item_size;
        if (readable) targets.push_back({*src, static_cast<char*>(dst.mutable_data())});
    }
    // Read again: the outputs hold `total` rows, which the positions must still fill exactly.
    parts = sample_positions(samples);
    py::ssize_t again = 0;
    if (parts)
        for (const auto& part : *parts) again += static_cast<py::ssize_t>(part.size);
    if (!readable || !parts || again != total ||
        !kn::gather_rows(targets.data(), targets.size(), parts->data(), parts->size(), worker_threads()))
        out = {};
    return out;
}

// The four parts of each array in sample order, each as one new array: natively
// where the kernel can read them; the others, or all of them when a position is out
// of range, through numpy's own indexing and concatenation, which raise numpy's
// errors in the order given.
std::array<py::object, 3> assemble(const std::array<py::handle, 3>& arrays, const Samples& samples) {
    std::array<py::object, 3> out = gather_natively(arrays, samples);
    for (std::size_t i = 0; i < arrays.size(); ++i) {
        if (out[i]) continue;
        py::tuple pieces(samples.size());
        for (std::size_t k = 0; k < samples.size(); ++k) pieces[k] = arrays[i][py::make_tuple(samples[k])];
        out[i] = np().attr("concatenate")(pieces, py::arg("axis") = 0);
    }
    return out;
}

// The masks of the unprivileged and the privileged group with the positive outcome,
// then with the negative one, in numpy's formulation.
std::array<Mask, 4> python_masks(py::handle protected_values, py::handle label, py::handle unprivileged,
                                 py::handle privileged, py::handle positive, py::handle negative) {
    return {make_mask(protected_values, unprivileged, label, positive),
            make_mask(protected_values, privileged, label, positive),
            make_mask(protected_values, unprivileged, label, negative),
            make_mask(protected_values, privileged, label, negative)};
}

// The sizes to draw for the positive and the negative outcome; masks not counted yet
// are counted as the host's code does, the positive ones first.
std::array<py::object, 2> outcome_targets(std::array<Mask, 4>& masks, bool counted, py::handle ratio) {
    if (!counted) {
        count(masks[0]);
        count(masks[1]);
    }
    py::object positive = outcome_target(masks[0], masks[1], ratio);
    if (!counted) {
        count(masks[2]);
        count(masks[3]);
    }
    py::object negative = outcome_target(masks[2], masks[3], ratio);
    return {positive, negative};
}

// The two groups' positions at `first` redrawn, with replacement, to `target` rows
// each, when the target and both groups' counts are positive.
void draw(py::handle rng, py::handle target, const Mask& unpriv, const Mask& priv, Samples& samples,
          std::size_t first) {
    if (!greater_than_zero(target) || !greater_than_zero(unpriv.count) || !greater_than_zero(priv.count)) return;
    for (std::size_t i = first; i < first + 2; ++i)
        samples[i] = rng.attr("choice")(samples[i], py::arg("size") = target, py::arg("replace") = true);
}

// resample_group's positions of the four groups, drawn where they are drawn.
Samples group_samples(py::handle label, py::handle protected_values, py::handle positive_outcome,
                      py::handle negative_outcome, py::handle privileged, py::handle unprivileged, py::handle ratio,
                      py::handle random_seed) {
    auto native = native_groups(protected_values, label, unprivileged, privileged, positive_outcome, negative_outcome);
    std::array<Mask, 4> masks = native ? std::move(native->first)
                                       : python_masks(protected_values, label, unprivileged, privileged,
                                                      positive_outcome, negative_outcome);
    auto [pos_label, neg_label] = outcome_targets(masks, native.has_value(), ratio);

    // A generator of its own for every call, created even when nothing is drawn.
    py::object rng = np().attr("random").attr("default_rng")(py::arg("seed") = random_seed);
    Samples samples = native ? std::move(native->second)
                             : Samples{positions(masks[0]), positions(masks[1]), positions(masks[2]),
                                       positions(masks[3])};
    draw(rng, pos_label, masks[0], masks[1], samples, 0);
    draw(rng, neg_label, masks[2], masks[3], samples, 2);
    return samples;
}

py::tuple resample_group(py::object data, py::object label, py::object protected_values, py::object positive_outcome,
                         py::object negative_outcome, py::object privileged, py::object unprivileged, py::object ratio,
                         py::object random_seed) {
    Samples samples = group_samples(label, protected_values, positive_outcome, negative_outcome, privileged,
                                    unprivileged, ratio, random_seed);

    auto [data_r, protected_r, label_r] = assemble({data, protected_values, label}, samples);
    return py::make_tuple(data_r, label_r, protected_r,
                          py::make_tuple(samples[0], samples[1], samples[2], samples[3]));
}

py::object make_repaired_dataset(py::object parent_dataset, py::object x_train_r, py::object y_train_r,
                                 py::object protected_train_r, py::object x_valid_r, py::object y_valid_r,
                                 py::object protected_valid_r, py::object col, py::object name) {
    py::object dataset_class = global("Dataset");
    py::object history = parent_dataset.attr("history");
    return dataset_class(py::arg("x_train") = x_train_r, py::arg("y_train") = y_train_r,
                         py::arg("protected_train") = protected_train_r, py::arg("x_valid") = x_valid_r,
                         py::arg("y_valid") = y_valid_r, py::arg("protected_valid") = protected_valid_r,
                         py::arg("col") = col, py::arg("history") = history, py::arg("name") = name);
}

// ---------------------------------------------------------------- the steps

struct BiasValues {
    py::object positive, negative, privileged, unprivileged;
};

BiasValues read_bias(py::handle pipeline) {
    py::object params = pipeline.attr("store").attr("bias_params");
    return {params.attr("positive_outcome_label"), params.attr("negative_outcome_label"), params.attr("privileged"),
            params.attr("unprivileged")};
}

// One record per execution, before anything can fail.
void record_threshold(py::handle self, py::handle pipeline, const char* step_name) {
    py::object store = pipeline.attr("store");
    store.attr("set_default")("thresholds", py::list());
    py::list record;
    record.append(py::make_tuple(step_name, "ratio_resample", self.attr("ratio_resample")));
    store.attr("thresholds").attr("extend")(record);
}

// ---- the steps' fused path: a segment keeps its drawn rows as rows of the training
// arrays, and all segments are gathered at the end in one pass, instead of copying
// the segment, resampling the copy and joining the resampled blocks.

// The module's own functions as defined: a replaced resample_group or np.concatenate
// takes the per-segment code.
PyObject* original_resample_group = nullptr;
PyObject* original_concatenate = nullptr;

const char* const kChangedError = "the training arrays changed while their segments were resampled";

// A training array to gather from at the end, with the layout it had when a segment's
// rows were chosen. Only plain 1-D and 2-D arrays of native numbers without metadata:
// the blocks of these are C-ordered arrays of that dtype, which np.concatenate keeps.
struct Source {
    py::object obj;
    kn::RowSource rows{};
    std::vector<py::ssize_t> shape;
    int type = 0;  // numpy's type number
};

std::optional<Source> source_of(py::handle obj, bool one_dimensional) {
    if (!plain_array(obj)) return std::nullopt;
    py::array a = py::reinterpret_borrow<py::array>(obj);
    if (a.ndim() < 1 || a.ndim() > (one_dimensional ? 1 : 2)) return std::nullopt;
    py::dtype dt = a.dtype();
    // A swapped byte order or metadata the join would change.
    if (std::string_view("biufc").find(dt.kind()) == std::string_view::npos || !truthy(dt.attr("isnative")) ||
        !dt.attr("metadata").is_none())
        return std::nullopt;
    auto rows = row_source(obj);
    if (!rows) return std::nullopt;
    return Source{py::reinterpret_borrow<py::object>(obj), *rows,
                  std::vector<py::ssize_t>(a.shape(), a.shape() + a.ndim()), dt.num()};
}

// Whether the array is still laid out as recorded, so that the recorded rows are
// its live memory.
bool unchanged(const Source& s) {
    auto now = source_of(s.obj, s.shape.size() == 1);
    if (!now) return false;
    const kn::RowSource &a = now->rows, &b = s.rows;
    return now->type == s.type && now->shape == s.shape && a.base == b.base && a.rows == b.rows &&
           a.row_stride == b.row_stride && a.items == b.items && a.item_size == b.item_size &&
           a.item_stride == b.item_stride;
}

const char* const kTrainingArrays[3] = {"x_train", "y_train", "protected_train"};

// What the fused path reads of a segment: its mask and the training arrays.
struct FusedSegment {
    kn::MaskView mask{};
    std::array<Source, 3> arrays;  // x_train, y_train, protected_train
};

// The segment as the fused path reads it, as far as the first `count` training
// arrays go; nothing when numpy's indexing or the per-segment code has to decide
// (other masks, arrays, lengths or dtypes).
std::optional<FusedSegment> fused_segment(py::handle mask, const std::array<py::object, 3>& arrays,
                                          std::size_t count) {
    FusedSegment seg;
    auto view = mask_view(mask);
    if (!view) return std::nullopt;
    seg.mask = *view;
    for (std::size_t i = 0; i < count; ++i) {
        auto source = source_of(arrays[i], i > 0);
        if (!source || source->rows.rows != static_cast<std::int64_t>(view->size)) return std::nullopt;
        seg.arrays[i] = std::move(*source);
    }
    return seg;
}

// A segment's drawn rows, as rows of the training arrays it was chosen from.
struct Pending {
    std::array<Source, 3> arrays;
    std::unique_ptr<std::int64_t[]> rows;
    std::size_t size = 0;
};

struct Blocks {
    py::list rows, labels, protected_values;
    py::dict indices;
    // Per block: its rows still to gather (the fused path; the lists then hold None).
    std::vector<std::optional<Pending>> pending;
    // The positions of the current segment's mask (fused path), reused by every segment.
    std::vector<std::int64_t> positions;
};

void append_block(Blocks& blocks, py::handle rows, py::handle labels, py::handle protected_values) {
    blocks.rows.append(rows);
    blocks.labels.append(labels);
    blocks.protected_values.append(protected_values);
}

// The segment's labels and protected values as y_train[mask] and protected_train[mask]
// give them, and the positions of the mask (in blocks.positions); nothing when the
// arrays changed while these were allocated.
std::optional<std::pair<py::array, py::array>> segment_columns(Blocks& blocks, const FusedSegment& seg,
                                                               kn::Positions& at) {
    if (blocks.positions.size() < seg.mask.size) blocks.positions.resize(seg.mask.size);
    at = kn::Positions{blocks.positions.data(), kn::mask_positions(seg.mask, blocks.positions.data())};
    std::array<py::array, 2> columns;
    for (std::size_t i = 0; i < 2; ++i)
        columns[i] = py::array(py::dtype(seg.arrays[i + 1].type),
                               std::vector<py::ssize_t>{static_cast<py::ssize_t>(at.size)});
    for (std::size_t i = 0; i < 2; ++i) {
        // The positions lie below the mask's length, which is the column's.
        if (!unchanged(seg.arrays[i + 1]) ||
            !kn::gather_rows(seg.arrays[i + 1].rows, &at, 1, static_cast<char*>(columns[i].mutable_data())))
            return std::nullopt;
    }
    return std::make_pair(std::move(columns[0]), std::move(columns[1]));
}

// resample_group's work on the segment without its copies: its groups and draws
// from the segment's labels and protected values. The drawn rows are kept for the
// gather at the end; when the draws came back in a form the kernel does not read,
// the segment's block is built now as resample_group builds it.
void resample_fused(Blocks& blocks, py::handle key, py::handle mask, const FusedSegment& seg,
                    const std::pair<py::array, py::array>& columns, const kn::Positions& at,
                    const std::array<py::object, 3>& arrays, py::handle self, py::handle pipeline,
                    const BiasValues& bias) {
    py::object ratio = self.attr("ratio_resample");
    py::object seed = pipeline.attr("random_seed");
    Samples samples = group_samples(columns.first, columns.second, bias.positive, bias.negative, bias.privileged,
                                    bias.unprivileged, ratio, seed);

    // The draws as they are now, and only positions within the segment.
    auto parts = sample_positions(samples);
    Pending pending;
    if (parts) {
        for (const auto& part : *parts) pending.size += part.size;
        pending.rows.reset(new std::int64_t[std::max<std::size_t>(1, pending.size)]);
        std::size_t j = 0;
        for (const auto& part : *parts) {
            for (std::size_t i = 0; i < part.size && parts; ++i) {
                const std::int64_t s = part.data[i];
                if (s < 0 || static_cast<std::size_t>(s) >= at.size)
                    parts.reset();
                else
                    pending.rows[j++] = at.data[s];
            }
            if (!parts) break;
        }
    }
    if (parts) {
        pending.arrays = seg.arrays;
        append_block(blocks, py::none(), py::none(), py::none());
        blocks.pending.emplace_back(std::move(pending));
    } else {
        std::array<py::object, 3> indexed;
        for (std::size_t i = 0; i < 3; ++i) indexed[i] = arrays[i][mask];
        auto [rows, protected_r, labels] = assemble({indexed[0], indexed[2], indexed[1]}, samples);
        append_block(blocks, rows, labels, protected_r);
        blocks.pending.emplace_back();
    }
    blocks.indices[key] = py::make_tuple(samples[0], samples[1], samples[2], samples[3]);
}

void resample_segment(Blocks& blocks, py::handle key, py::handle mask, py::handle self, py::handle pipeline,
                      const BiasValues& bias) {
    py::object resample = global("resample_group");
    // The training arrays read and indexed in order, the indexing held back while the
    // fused path can take the segment (indexing a plain array runs no Python code).
    bool fused = resample.ptr() == original_resample_group;
    std::array<py::object, 3> arrays, indexed;
    for (std::size_t i = 0; i < 3; ++i) {
        arrays[i] = pipeline.attr("store").attr("dataset").attr(kTrainingArrays[i]);
        if (fused && !fused_segment(mask, arrays, i + 1)) {
            fused = false;
            for (std::size_t j = 0; j < i; ++j) indexed[j] = arrays[j][mask];
        }
        if (!fused) indexed[i] = arrays[i][mask];
    }
    // Read again: reading the later arrays may have run Python code.
    std::optional<FusedSegment> seg;
    if (fused) seg = fused_segment(mask, arrays, 3);
    kn::Positions at{};
    std::optional<std::pair<py::array, py::array>> columns;
    if (seg) columns = segment_columns(blocks, *seg, at);
    if (columns) {
        resample_fused(blocks, key, mask, *seg, *columns, at, arrays, self, pipeline, bias);
        return;
    }
    if (fused)
        for (std::size_t i = 0; i < 3; ++i) indexed[i] = arrays[i][mask];
    py::object ratio = self.attr("ratio_resample");
    py::object seed = pipeline.attr("random_seed");
    auto result = unpack(resample(indexed[0], indexed[1], indexed[2], bias.positive, bias.negative, bias.privileged,
                                  bias.unprivileged, ratio, seed),
                         4);
    append_block(blocks, result[0], result[1], result[2]);
    blocks.pending.emplace_back();
    blocks.indices[key] = result[3];
}

// The pending blocks' rows gathered from their training arrays into new arrays, in
// one threaded pass without the GIL; all blocks read the same arrays.
std::array<py::object, 3> gather_pending(const std::vector<const Pending*>& list) {
    const Pending& first = *list.front();
    std::vector<kn::Positions> parts;
    parts.reserve(list.size());
    py::ssize_t total = 0;
    for (const Pending* p : list) {
        parts.push_back(kn::Positions{p->rows.get(), p->size});
        total += static_cast<py::ssize_t>(p->size);
    }
    std::array<py::object, 3> out;
    for (std::size_t i = 0; i < 3; ++i) {
        std::vector<py::ssize_t> shape = first.arrays[i].shape;
        shape[0] = total;
        out[i] = py::array(py::dtype(first.arrays[i].type), shape);
    }
    // After the allocations, which may run Python code: every block's arrays still as
    // they were when its rows were drawn.
    for (const Pending* p : list)
        for (const Source& s : p->arrays)
            if (!unchanged(s)) throw std::runtime_error(kChangedError);
    kn::GatherTarget targets[3];
    for (std::size_t i = 0; i < 3; ++i)
        targets[i] = {first.arrays[i].rows, static_cast<char*>(py::reinterpret_borrow<py::array>(out[i]).mutable_data())};
    const unsigned threads = worker_threads();  // with the GIL: os.environ may be changing
    bool ok;
    {
        py::gil_scoped_release nogil;
        ok = kn::gather_rows(targets, 3, parts.data(), parts.size(), threads);
    }
    if (!ok) throw std::runtime_error(kChangedError);
    return out;
}

bool same_arrays(const Pending& a, const Pending& b) {
    for (std::size_t i = 0; i < 3; ++i)
        if (!a.arrays[i].obj.is(b.arrays[i].obj)) return false;
    return true;
}

// The joined arrays in one pass, when every block is pending on the same arrays and
// the join would be numpy's.
std::optional<std::array<py::object, 3>> gather_joined(const Blocks& blocks) {
    bool all = !blocks.pending.empty() && np().attr("concatenate").ptr() == original_concatenate;
    for (const auto& p : blocks.pending) all = all && p && same_arrays(*p, *blocks.pending.front());
    if (!all) return std::nullopt;
    std::vector<const Pending*> list;
    for (const auto& p : blocks.pending) list.push_back(&*p);
    return gather_pending(list);
}

// Each pending block built in its place in the lists.
void gather_each(Blocks& blocks) {
    for (std::size_t i = 0; i < blocks.pending.size(); ++i) {
        if (!blocks.pending[i]) continue;
        auto block = gather_pending({&*blocks.pending[i]});
        blocks.rows[i] = block[0];
        blocks.labels[i] = block[1];
        blocks.protected_values[i] = block[2];
    }
}

py::object join(const py::list& blocks) { return np().attr("concatenate")(blocks, py::arg("axis") = 0); }

// Wraps the repaired training arrays with the parent's validation arrays and files
// the new dataset and the drawn positions.
void file_repaired(py::handle pipeline, py::object x, py::object y, py::object protected_values, const char* name,
                   const py::dict& indices) {
    py::object make = global("make_repaired_dataset");
    py::object store = pipeline.attr("store");
    py::object parent = store.attr("dataset");
    py::object x_valid = parent.attr("x_valid");
    py::object y_valid = parent.attr("y_valid");
    py::object protected_valid = parent.attr("protected_valid");
    py::object col = parent.attr("col");
    py::object repaired =
        make(py::arg("parent_dataset") = parent, py::arg("x_train_r") = x, py::arg("y_train_r") = y,
             py::arg("protected_train_r") = protected_values, py::arg("x_valid_r") = x_valid,
             py::arg("y_valid_r") = y_valid, py::arg("protected_valid_r") = protected_valid, py::arg("col") = col,
             py::arg("name") = name);
    try {
        py::object existing = store.attr("repaired_datasets");
    } catch (py::error_already_set& e) {
        if (!e.matches(PyExc_AttributeError)) throw;
        store.attr("repaired_datasets") = py::list();
    }
    store.attr("repaired_datasets").attr("append")(repaired);
    store.attr("resampling_indx") = indices;
}

// The resampled segments' blocks joined and filed.
void file_joined(py::handle pipeline, Blocks& blocks, const char* name) {
    auto joined = gather_joined(blocks);
    if (!joined) {
        gather_each(blocks);
        joined = {join(blocks.rows), join(blocks.labels), join(blocks.protected_values)};
    }
    file_repaired(pipeline, (*joined)[0], (*joined)[1], (*joined)[2], name, blocks.indices);
}

// The distinct labels of all segments that are not biased, in the order of the
// list of all labels.
py::list unbiased_labels(py::handle all_labels, py::handle biased_labels) {
    py::set biased = py::module_::import("builtins").attr("set")(biased_labels);
    py::set seen;
    py::list out;
    for (py::handle label : all_labels) {
        if (biased.contains(label) || seen.contains(label)) continue;
        seen.add(label);
        out.append(label);
    }
    return out;
}

// What the log should say when no segment was flagged as biased: the resampling steps
// then have nothing to derive their segments from, and the store's own error (a
// KeyError on biased_segment_labels) does not say why.
py::str nothing_flagged(py::handle store, const char* step) {
    std::string counts;
    try {
        py::object values = store.attr("segment_bias_metrics");
        py::ssize_t scored = 0;
        for (py::handle label : values) {
            py::object value = values[label];
            if (truthy(compare(value, value, Py_EQ))) ++scored;  // NaN is the one value unequal to itself
        }
        counts = "the values of " + std::to_string(scored) + " of the " + std::to_string(py::len(values)) +
                 " segments scored are not NaN";
    } catch (py::error_already_set& e) {
        if (!error_is(e, PyExc_Exception)) throw;
        counts = "no segment was scored (see the error of RankBiasedSegmentsStep)";
    }
    return py::str(
        std::string("No segment was flagged as biased, so ") + step +
        " has nothing to resample and makes no repaired dataset. RankBiasedSegmentsStep flags a segment only when "
        "its bias value is above 0 and among the highest share (cutoff, 0.4 by default) of the values that are not "
        "NaN; " + counts + ". A value is NaN when the bias metric cannot be computed for one of the groups on the "
        "segment's validation rows (about 30 % of its rows) or the unprivileged group's value is 0, as is common in small "
        "segments: more rows, fewer and larger segments (nr_groups, group_def of IdentifyBiasSources) or a higher "
        "cutoff change that.");
}

struct ListedKind {
    const char* name;
    bool biased;
    const char* list_error;
    const char* mask_error;
    const char* doc;
};

void execute_listed(const ListedKind& kind, py::object self, py::object log, py::object pipeline) {
    record_threshold(self, pipeline, kind.name);
    BiasValues bias = read_bias(pipeline);

    if (self.attr("feature_list").is_none()) {
        py::object derived;
        if (kind.biased) {
            if (!guarded(log, PyExc_AttributeError, kind.list_error,
                         [&] { derived = pipeline.attr("store").attr("biased_segment_labels"); })) {
                log.attr("warning")(nothing_flagged(pipeline.attr("store"), kind.name));
                return;
            }
        } else {
            py::object all_labels, biased_labels;
            if (!guarded(log, PyExc_AttributeError, kind.list_error, [&] {
                    all_labels = pipeline.attr("store").attr("all_segment_labels");
                    biased_labels = pipeline.attr("store").attr("biased_segment_labels");
                })) {
                // Only the segments' list was there: what is missing is the biased one.
                if (all_labels) log.attr("warning")(nothing_flagged(pipeline.attr("store"), kind.name));
                return;
            }
            derived = unbiased_labels(all_labels, biased_labels);
        }
        self.attr("feature_list") = derived;
    }

    Blocks blocks;
    py::object segments = self.attr("feature_list");
    for (py::handle seg : segments) {
        py::object mask;
        if (!guarded(log, PyExc_AttributeError, kind.mask_error,
                     [&] { mask = pipeline.attr("store").attr("segment_labels")[seg]; }))
            continue;
        resample_segment(blocks, seg, mask, self, pipeline, bias);
    }
    file_joined(pipeline, blocks, kind.name);
}

void execute_custom(py::object self, py::object log, py::object pipeline) {
    const char* name = "ResampleCustomSegmentsStep";
    record_threshold(self, pipeline, name);
    BiasValues bias = read_bias(pipeline);

    Blocks blocks;
    py::object entries = self.attr("segment_masks").attr("items")();
    for (py::handle entry : py::iter(entries)) {
        auto pair = unpack(entry, 2);
        py::object key = pair[0], mask = pair[1];
        auto leave_out = [&](const py::object& rows) {
            log.attr("warning")(py::str("Mask for segment {!r} is not a boolean mask over the training rows (dtype "
                                        "{}, shape {}): the segment is left out")
                                    .format(key, py::getattr(mask, "dtype", rows.attr("dtype")), rows.attr("shape")));
        };
        // A mask without a length (None, True, a 0-d array) is read as numpy reads it,
        // which gives it the shape that the warning names.
        py::ssize_t mask_length = PyObject_Length(mask.ptr());
        if (mask_length < 0) {
            if (!PyErr_ExceptionMatches(PyExc_TypeError)) throw py::error_already_set();
            PyErr_Clear();
            py::object rows = np().attr("asarray")(mask);
            if (py::len(rows.attr("shape")) == 0) {
                leave_out(rows);
                continue;
            }
            mask_length = py::len(rows);
        }
        if (mask_length != static_cast<py::ssize_t>(py::len(pipeline.attr("store").attr("dataset").attr("x_train")))) {
            log.attr("warning")(kMaskLengthWarning);
            continue;
        }
        // numpy reads an integer mask of the right length as row positions: rows 0 and 1
        // drawn over and over, and nothing said.
        py::object rows = np().attr("asarray")(mask);
        if (rows.attr("dtype").attr("kind").cast<std::string>() != "b" || py::len(rows.attr("shape")) != 1) {
            leave_out(rows);
            continue;
        }
        // The mask as it was checked: a tuple would index the arrays along several axes.
        resample_segment(blocks, key, rows, self, pipeline, bias);
    }
    if (blocks.rows.empty()) return;
    if (blocks.rows.size() == 1) {
        gather_each(blocks);
        file_repaired(pipeline, blocks.rows[0], blocks.labels[0], blocks.protected_values[0], name, blocks.indices);
        return;
    }
    file_joined(pipeline, blocks, name);
}

// The classes of the three steps: ratio_resample and the attribute that chooses the
// segments (`segments_attr`), both with their defaults.
template <typename Execute>
void define_resample_step(py::module_ m, const char* name, const char* doc, const char* segments_attr,
                          Execute execute) {
    step_class(m, name, doc)
        .method(
            "__init__",
            [segments_attr](py::object self, py::object ratio_resample, py::object segments) {
                self.attr("ratio_resample") = ratio_resample;
                self.attr(segments_attr) = segments;
            },
            py::arg("ratio_resample") = 1, py::arg(segments_attr) = py::none())
        .method("execute", execute, py::arg("log"), py::arg("pipeline"))
        .build();
}

template <const ListedKind& kind>
void execute_listed_kind(py::object self, py::object log, py::object pipeline, py::kwargs) {
    execute_listed(kind, self, log, pipeline);
}

void execute_custom_segments(py::object self, py::object log, py::object pipeline, py::kwargs) {
    execute_custom(self, log, pipeline);
}

const ListedKind kBiased{"ResampleBiasedSegmentsStep", true, kBiasedListError, kBiasedMaskError,
                         "Resample the biased segments (or the segments of feature_list) so that the privileged and "
                         "the unprivileged group of each have balanced outcomes, and add the result as a repaired "
                         "dataset."};
const ListedKind kUnbiased{"ResampleUnbiasedSegmentsStep", false, kUnbiasedListError, kUnbiasedMaskError,
                           "Resample the segments that are not biased (or the segments of feature_list) so that the "
                           "privileged and the unprivileged group of each have balanced outcomes, and add the result "
                           "as a repaired dataset."};

template <const ListedKind& kind>
void define_listed_step(py::module_ m) {
    define_resample_step(m, kind.name, kind.doc, "feature_list", &execute_listed_kind<kind>);
}

}  // namespace

void define_ResampleBiasedSegmentsStep(py::module_ m) {
    define_listed_step<kBiased>(m);
}

void define_ResampleUnbiasedSegmentsStep(py::module_ m) {
    define_listed_step<kUnbiased>(m);
}

void define_resample_group(py::module_ m) {
    original_concatenate = py::object(py::module_::import("numpy").attr("concatenate")).release().ptr();
    original_resample_group = def_function(m, "resample_group", &resample_group, py::arg("data"), py::arg("label"), py::arg("protected"),
                 py::arg("positive_outcome"), py::arg("negative_outcome"), py::arg("privileged"),
                 py::arg("unprivileged"), py::arg("ratio"), py::arg("random_seed"))
                                  .release()
                                  .ptr();
}

void define_make_repaired_dataset(py::module_ m) {
    def_function(m, "make_repaired_dataset", &make_repaired_dataset, py::arg("parent_dataset"), py::arg("x_train_r"),
                 py::arg("y_train_r"), py::arg("protected_train_r"), py::arg("x_valid_r"), py::arg("y_valid_r"),
                 py::arg("protected_valid_r"), py::arg("col"), py::arg("name"));
}

void define_ResampleCustomSegmentsStep(py::module_ m) {
    define_resample_step(m, "ResampleCustomSegmentsStep",
                         "Resample caller-defined segments, given as a mapping of segment name to boolean mask over "
                         "the training rows, and add the result as a repaired dataset.",
                         "segment_masks", &execute_custom_segments);
}

}  // namespace ruvo::steps
