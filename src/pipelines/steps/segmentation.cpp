// Segmentation steps: segment labels and masks, per-segment scores and bias values,
// the ranking of biased segments, quantile binning and nearest-neighbour indexes.
// Numeric arrays go through the segmentation kernels; anything else (object or
// text columns, array subclasses, odd index types) takes numpy's own formulation,
// so the results and the errors are numpy's either way.
#include <pybind11/numpy.h>

#include <optional>
#include <string>
#include <vector>

#include "kernels/segmentation_kernels.hpp"
#include "model.hpp"
#include "pipelines/steps/steps.hpp"

namespace ruvo::steps {
namespace {

namespace k = kernels;

// ---------------------------------------------------------------- numpy access

py::object np() { return global("np"); }

bool is_plain_ndarray(py::handle obj) {
    static const py::handle ndarray = py::object(py::module_::import("numpy").attr("ndarray")).release();
    return obj && obj.get_type().is(ndarray);
}

enum class Num { None, Bool, I8, I16, I32, I64, U8, U16, U32, U64, F32, F64 };

// The element type the kernels read for this array, or None when numpy must do it.
Num num_kind(const py::array& a) {
    py::dtype dt = a.dtype();
    if (dt.has_fields() || !truthy(dt.attr("isnative"))) return Num::None;
    const auto size = dt.itemsize();
    switch (dt.kind()) {
        case 'b': return size == 1 ? Num::Bool : Num::None;
        case 'i':
            return size == 1 ? Num::I8 : size == 2 ? Num::I16 : size == 4 ? Num::I32 : size == 8 ? Num::I64 : Num::None;
        case 'u':
            return size == 1 ? Num::U8 : size == 2 ? Num::U16 : size == 4 ? Num::U32 : size == 8 ? Num::U64 : Num::None;
        case 'f': return size == 4 ? Num::F32 : size == 8 ? Num::F64 : Num::None;
        default: return Num::None;
    }
}

// Calls f(T{}) with the C++ type of the elements (numpy's bool read as its byte).
template <typename F>
void dispatch(Num n, F&& f) {
    switch (n) {
        case Num::Bool:
        case Num::U8: f(std::uint8_t{}); break;
        case Num::I8: f(std::int8_t{}); break;
        case Num::I16: f(std::int16_t{}); break;
        case Num::I32: f(std::int32_t{}); break;
        case Num::I64: f(std::int64_t{}); break;
        case Num::U16: f(std::uint16_t{}); break;
        case Num::U32: f(std::uint32_t{}); break;
        case Num::U64: f(std::uint64_t{}); break;
        case Num::F32: f(float{}); break;
        case Num::F64: f(double{}); break;
        case Num::None: break;
    }
}

// A plain one-dimensional numeric array, viewed for the kernels.
struct Column1D {
    py::array array;
    Num num;
    template <typename T>
    k::Strided<T> view() const {
        return k::Strided<T>{static_cast<const char*>(array.data()), array.strides(0),
                             static_cast<std::size_t>(array.shape(0))};
    }
};

std::optional<Column1D> numeric_column(py::handle obj) {
    if (!is_plain_ndarray(obj)) return std::nullopt;
    auto a = py::reinterpret_borrow<py::array>(obj);
    if (a.ndim() != 1) return std::nullopt;
    Num n = num_kind(a);
    if (n == Num::None) return std::nullopt;
    return Column1D{a, n};
}

// The key of matrix[:, i].
py::tuple column_key(py::handle i) { return py::make_tuple(full_slice(), i); }

// matrix[:, i], numpy's view (and numpy's IndexError for a missing column).
py::object column_of(py::handle matrix, py::handle i) { return matrix[column_key(i)]; }

// A plain ndarray of one or two dimensions whose rows can be copied byte for byte.
std::optional<k::StridedMatrix> byte_matrix(py::handle obj) {
    if (!is_plain_ndarray(obj)) return std::nullopt;
    auto a = py::reinterpret_borrow<py::array>(obj);
    if (a.ndim() != 1 && a.ndim() != 2) return std::nullopt;
    py::dtype dt = a.dtype();
    const std::string plain = "biufc";
    if (dt.has_fields() || plain.find(dt.kind()) == std::string::npos) return std::nullopt;
    k::StridedMatrix m;
    m.data = static_cast<const char*>(a.data());
    m.rows = static_cast<std::size_t>(a.shape(0));
    m.row_stride = a.strides(0);
    m.cols = a.ndim() == 2 ? static_cast<std::size_t>(a.shape(1)) : 1;
    m.col_stride = a.ndim() == 2 ? a.strides(1) : 0;
    m.itemsize = static_cast<std::size_t>(a.itemsize());
    return m;
}

// The listed rows of `src` (validated positions) as a new array of its dtype. Its
// layout is read here: Python code (a model's fit, a split) may have resized it.
py::object gather(py::handle src, const std::vector<std::int64_t>& rows) {
    auto m = byte_matrix(src);
    if (!m) return src[py::array_t<std::int64_t>(static_cast<py::ssize_t>(rows.size()), rows.data())];
    auto a = py::reinterpret_borrow<py::array>(src);
    std::vector<py::ssize_t> shape{static_cast<py::ssize_t>(rows.size())};
    if (a.ndim() == 2) shape.push_back(a.shape(1));
    py::array out(a.dtype(), shape);
    if (!k::gather_rows(*m, rows.data(), rows.size(), static_cast<char*>(out.mutable_data())))
        raise(PyExc_IndexError, "row position out of range");
    return std::move(out);
}

// src[mask]: the rows where a boolean mask is true. The mask's true positions are
// found once and serve every array selected with it.
class MaskSelector {
public:
    explicit MaskSelector(py::handle mask) : mask_(mask) {
        if (auto bits = numeric_column(mask); bits && bits->num == Num::Bool) {
            length_ = static_cast<std::size_t>(bits->array.shape(0));
            k::true_positions(bits->view<std::uint8_t>(), rows_);
            native_ = true;
        }
    }

    py::object select(py::handle src) const {
        auto m = byte_matrix(src);
        if (native_ && m && m->rows == length_) return gather(src, rows_);
        return src[mask_];
    }

    // The mask's true positions, when it was read natively and has `rows` elements.
    const std::vector<std::int64_t>* positions(std::size_t rows) const {
        return native_ && length_ == rows ? &rows_ : nullptr;
    }

private:
    py::handle mask_;
    bool native_ = false;
    std::size_t length_ = 0;
    std::vector<std::int64_t> rows_;
};

// An int's value, or nothing when it does not fit in 64 bits.
std::optional<long long> int64_of(py::handle i) {
    try {
        return i.cast<long long>();
    } catch (py::cast_error&) {
        return std::nullopt;
    }
}

// Row positions as a sequence of ints, each within [-rows, rows); nothing when they
// are of another kind or out of range, which numpy then reports.
std::optional<std::vector<std::int64_t>> plain_positions(py::handle positions, std::size_t rows) {
    if (!py::isinstance<py::tuple>(positions) && !py::isinstance<py::list>(positions)) return std::nullopt;
    auto seq = py::reinterpret_borrow<py::sequence>(positions);
    std::vector<std::int64_t> out;
    out.reserve(py::len(seq));
    const auto n = static_cast<long long>(rows);
    for (py::handle item : seq) {
        if (!is_exact_int(item)) return std::nullopt;
        auto v = int64_of(item);
        if (!v) return std::nullopt;
        if (*v < 0) *v += n;
        if (*v < 0 || *v >= n) return std::nullopt;
        out.push_back(*v);
    }
    return out;
}

// The rows of `src` at the given positions, in their order; the positions are read
// when first needed.
class RowPicker {
public:
    RowPicker(py::handle positions, std::size_t rows) : positions_(positions), length_(rows) {}

    py::object take(py::handle src) {
        if (!read_) {
            rows_ = plain_positions(positions_, length_);
            read_ = true;
        }
        auto m = byte_matrix(src);
        if (rows_ && m && m->rows == length_) return gather(src, *rows_);
        return src[py::list(py::reinterpret_borrow<py::object>(positions_))];
    }

private:
    py::handle positions_;
    std::size_t length_;
    bool read_ = false;
    std::optional<std::vector<std::int64_t>> rows_;
};

// ---------------------------------------------------------------- levels

struct Levels {
    std::vector<py::object> values;  // as np.unique lists them
    std::vector<py::object> masks;   // column == value
};

Levels column_levels(py::handle column) {
    Levels out;
    auto col = numeric_column(column);
    if (!col) {
        py::object unique = np().attr("unique")(column);
        for (py::handle v : unique) {
            out.values.push_back(py::reinterpret_borrow<py::object>(v));
            out.masks.push_back(equal_to(column, v));
        }
        return out;
    }

    std::vector<std::int64_t> level_rows, codes;
    dispatch(col->num, [&](auto tag) { k::distinct_levels(col->view<decltype(tag)>(), level_rows, codes); });

    py::array_t<std::int64_t> rows(static_cast<py::ssize_t>(level_rows.size()));
    std::copy(level_rows.begin(), level_rows.end(), rows.mutable_data());
    py::object values = col->array[rows];
    for (py::handle v : values) out.values.push_back(py::reinterpret_borrow<py::object>(v));

    const auto n = static_cast<py::ssize_t>(codes.size());
    std::vector<std::uint8_t*> pointers;
    for (std::size_t i = 0; i < level_rows.size(); ++i) {
        py::array_t<bool> mask(n);
        pointers.push_back(reinterpret_cast<std::uint8_t*>(mask.mutable_data()));
        out.masks.push_back(std::move(mask));
    }
    k::fill_level_masks(codes.data(), codes.size(), pointers.data(), pointers.size());
    return out;
}

// ---------------------------------------------------------------- per-segment scoring

py::object named_result(py::handle metric, const py::object& result) { return result[metric.attr("__name__")]; }

py::object group_metric(const char* function, py::handle metric, const py::dict& kw) {
    return named_result(metric, call_group_metric(function, metric, kw));
}

// The wrappers of ruvo_core.model whose estimator predicts each row on its own: one
// call over many segments' rows gives every row what a call per segment would. Exact
// types only, with predict neither overridden on the instance nor on the estimator.
bool predicts_row_wise(py::handle model) {
    static const char* const pairs[][3] = {
        {"DefaultRandomForestClassifier", "sklearn.ensemble", "RandomForestClassifier"},
        {"DefaultXGBoostClassifier", "xgboost", "XGBClassifier"},
        {"DefaultLogisticRegression", "sklearn.linear_model", "LogisticRegression"}};
    auto own_predict = [](py::handle obj) {
        return py::hasattr(obj, "__dict__") && obj.attr("__dict__").contains("predict");
    };
    py::module_ wrappers = py::module_::import("ruvo_core.model");
    for (const auto& pair : pairs) {
        if (!model.get_type().is(wrappers.attr(pair[0]))) continue;
        py::object fitted = model.attr("model_fitted");
        return fitted.get_type().is(py::module_::import(pair[1]).attr(pair[2])) && !own_predict(model) &&
               !own_predict(fitted);
    }
    return false;
}

struct SegmentResults {
    py::dict data, fit_metrics, bias_metrics, bias_metrics_segment, bias_metrics_protected;
    py::list failed;
};

// The guarded scoring block of one segment; false (logged) when it failed.
template <typename Predict>
bool score_segment(py::handle self, py::handle log, py::handle store, py::handle label, const py::object& train_pos,
                   const py::object& valid_pos, Predict&& predict, py::handle y_valid, py::handle p_valid,
                   SegmentResults& out) {
    return guarded(log, PyExc_Exception, "Failed to calculate failed_fit_segment_labels", [&] {
        py::object pred = predict();
        out.data[label] = py::make_tuple(train_pos, valid_pos, pred);
        py::dict fits;
        out.fit_metrics[label] = fits;
        // The bias parameters are read anew for every call.
        auto kwargs = [&] { return metric_call_kwargs(pred, y_valid, p_valid, store.attr("bias_params")); };
        for (py::handle metric : self.attr("fit_metrics")) {
            py::object value = named_result(metric, metric(**kwargs()));
            py::object pair = group_metric("metric_protected", metric, kwargs());
            fits[metric.attr("__name__")] = py::make_tuple(value, pair);
        }
        py::object bias = self.attr("bias_metric");
        out.bias_metrics_segment[label] = named_result(bias, bias(**kwargs()));
        out.bias_metrics[label] = group_metric("metric_diff", bias, kwargs());
        out.bias_metrics_protected[label] = group_metric("metric_protected", bias, kwargs());
    });
}

// Three values of the split, or nothing when the result unpacks otherwise.
std::optional<std::vector<py::object>> three(py::handle result) {
    std::vector<py::object> parts;
    for (py::handle item : result) {
        if (parts.size() == 3) return std::nullopt;
        parts.push_back(py::reinterpret_borrow<py::object>(item));
    }
    if (parts.size() != 3) return std::nullopt;
    return parts;
}

// A segment's rows and their 70/30 split.
struct SegmentSplit {
    py::object x_seg, y_seg, p_seg, train_pos, valid_pos;
};

// Selects the segment's rows and splits them; nothing when the split fails with a
// ValueError or does not unpack into three values.
std::optional<SegmentSplit> split_segment(py::handle store, const MaskSelector& rows) {
    SegmentSplit s;
    s.x_seg = rows.select(store.attr("dataset").attr("x_train"));
    s.y_seg = rows.select(store.attr("dataset").attr("y_train"));
    s.p_seg = rows.select(store.attr("dataset").attr("protected_train"));
    std::optional<std::vector<py::object>> parts;
    try {
        py::list splits;
        for (double share : {0.7, 0.3, 0.0}) splits.append(share);
        parts = three(global("split_dataset")(s.x_seg, splits, 4));
    } catch (py::error_already_set& e) {
        if (!e.matches(PyExc_ValueError)) throw;
    }
    if (!parts) return std::nullopt;
    s.train_pos = (*parts)[0];
    s.valid_pos = (*parts)[1];
    return s;
}

// A segment waiting for its predictions (train_model_segment false).
struct PendingSegment {
    py::object label;
    bool split = false;
    py::object train_pos, valid_pos, y_valid, p_valid;
    py::object x_valid;                 // when its rows are not known by position
    std::vector<std::int64_t> rows;     // its validation rows in the training set
    bool by_rows = false;
};

// The segment of `label` split, with its validation rows: as positions in the
// training set (of `n` rows, byte-readable) when the mask and the split are plain.
PendingSegment pending_segment(py::handle store, py::handle label, bool readable, std::size_t n) {
    PendingSegment seg;
    seg.label = py::reinterpret_borrow<py::object>(label);
    MaskSelector rows(store.attr("segment_labels")[label]);
    auto split = split_segment(store, rows);
    if (!split) return seg;
    seg.split = true;
    seg.train_pos = split->train_pos;
    seg.valid_pos = split->valid_pos;
    const auto seg_rows = static_cast<std::size_t>(py::len(split->x_seg));
    RowPicker valid(seg.valid_pos, seg_rows);
    const auto* mask_rows = readable ? rows.positions(n) : nullptr;
    auto positions = plain_positions(seg.valid_pos, seg_rows);
    if (mask_rows && positions && mask_rows->size() == seg_rows) {
        seg.by_rows = true;
        for (std::int64_t p : *positions) seg.rows.push_back((*mask_rows)[static_cast<std::size_t>(p)]);
    } else {
        seg.x_valid = valid.take(split->x_seg);
    }
    seg.y_valid = valid.take(split->y_seg);
    seg.p_valid = valid.take(split->p_seg);
    return seg;
}

// The union of the segments' validation rows, ascending; `place` (n rows, all -1)
// receives each row's place in it.
std::vector<std::int64_t> union_of_rows(const std::vector<PendingSegment>& pending, std::vector<std::int64_t>& place) {
    std::vector<std::int64_t> rows;
    for (const auto& seg : pending)
        for (std::int64_t r : seg.rows) place[static_cast<std::size_t>(r)] = 0;
    for (std::size_t r = 0; r < place.size(); ++r)
        if (place[r] == 0) {
            place[r] = static_cast<std::int64_t>(rows.size());
            rows.push_back(static_cast<std::int64_t>(r));
        }
    return rows;
}

// One predict over the union's rows; nothing when it fails or does not give a plain
// array with a value per row.
py::object predict_union(py::handle model, py::handle x_train, const std::vector<std::int64_t>& rows) {
    try {
        py::object result = model.attr("predict")(gather(x_train, rows));
        if (is_plain_ndarray(result) && py::reinterpret_borrow<py::array>(result).ndim() >= 1 &&
            py::reinterpret_borrow<py::array>(result).shape(0) == static_cast<py::ssize_t>(rows.size()))
            return result;
    } catch (py::error_already_set& e) {
        if (!e.matches(PyExc_Exception)) throw;
    }
    return py::object();
}

// FitSegmentStep without per-segment fits on a row-wise model: the validation rows
// of all segments are predicted in one call (the union once), and each segment gets
// its rows of the result. A batch that fails or returns something unexpected falls
// back to one call per segment, so a failing segment still fails alone.
void score_segments_at_once(py::handle self, py::handle log, py::handle store, py::handle model,
                            SegmentResults& out) {
    py::object x_train = store.attr("dataset").attr("x_train");
    auto matrix = byte_matrix(x_train);
    const std::size_t n = matrix ? matrix->rows : 0;
    std::vector<PendingSegment> pending;
    for (py::handle label : store.attr("segment_labels"))
        pending.push_back(pending_segment(store, label, matrix.has_value(), n));

    std::vector<std::int64_t> place(n, -1);
    const std::vector<std::int64_t> rows = union_of_rows(pending, place);
    py::object batch = rows.empty() ? py::object() : predict_union(model, x_train, rows);

    for (const auto& seg : pending) {
        if (!seg.split) {
            out.failed.append(seg.label);
            continue;
        }
        auto predict = [&]() -> py::object {
            if (seg.by_rows && batch) {
                py::array_t<std::int64_t> at(static_cast<py::ssize_t>(seg.rows.size()));
                auto* p = at.mutable_data();
                for (std::int64_t r : seg.rows) *p++ = place[static_cast<std::size_t>(r)];
                return batch[at];
            }
            py::object x_valid = seg.by_rows ? gather(x_train, seg.rows) : seg.x_valid;
            return model.attr("predict")(x_valid);
        };
        if (!score_segment(self, log, store, seg.label, seg.train_pos, seg.valid_pos, predict, seg.y_valid,
                           seg.p_valid, out))
            out.failed.append(seg.label);
    }
}

bool fit_on_segment(py::handle model, RowPicker& train, const SegmentSplit& split) {
    // A segment the model cannot be fitted on is not scored with whatever state the
    // model kept; interrupts still stop the run.
    try {
        model.attr("fit")(train.take(split.x_seg), train.take(split.y_seg));
        return true;
    } catch (py::error_already_set& e) {
        if (!e.matches(PyExc_Exception)) throw;
        return false;
    }
}

// FitSegmentStep one segment at a time: a fit on its training rows first when
// train_model_segment asks for it. False when the segment fails.
bool score_alone(py::handle self, py::handle log, py::handle store, py::handle model, py::handle label,
                 SegmentResults& out) {
    MaskSelector rows(store.attr("segment_labels")[label]);
    auto split = split_segment(store, rows);
    if (!split) return false;
    const auto seg_rows = static_cast<std::size_t>(py::len(split->x_seg));
    RowPicker train(split->train_pos, seg_rows), valid(split->valid_pos, seg_rows);
    py::object x_valid = valid.take(split->x_seg);
    py::object y_valid = valid.take(split->y_seg);
    py::object p_valid = valid.take(split->p_seg);
    if (truthy(self.attr("train_model_segment")) && !fit_on_segment(model, train, *split)) return false;
    auto predict = [&] { return model.attr("predict")(x_valid); };
    return score_segment(self, log, store, label, split->train_pos, split->valid_pos, predict, y_valid, p_valid, out);
}

// The store keys of the results, each written when it has entries.
void publish(py::handle store, const SegmentResults& out) {
    auto publish_one = [&](const char* key, py::handle value) {
        if (py::len(value) > 0) store.attr(key) = value;
    };
    publish_one("segment_data", out.data);
    publish_one("segment_fit_metrics", out.fit_metrics);
    publish_one("segment_bias_metrics", out.bias_metrics);
    publish_one("failed_fit_segment_labels", out.failed);
    publish_one("segment_bias_metrics_segment", out.bias_metrics_segment);
    publish_one("segment_bias_metrics_protected", out.bias_metrics_protected);
}

// ---------------------------------------------------------------- binning

// Levels the kernels can take: plain numbers in [0, 1], at least one of them a float
// (numpy takes whole-number levels by another route).
std::optional<std::vector<double>> float_levels(py::handle levels) {
    if (!py::isinstance<py::list>(levels) && !py::isinstance<py::tuple>(levels)) return std::nullopt;
    std::vector<double> out;
    bool any_float = false;
    for (py::handle q : py::reinterpret_borrow<py::sequence>(levels)) {
        double v;
        if (py::isinstance<py::float_>(q)) {
            v = q.cast<double>();
            any_float = true;
        } else if (py::isinstance<py::int_>(q)) {
            auto i = int64_of(q);
            if (!i) return std::nullopt;
            v = static_cast<double>(*i);
        } else {
            return std::nullopt;
        }
        if (!(v >= 0.0 && v <= 1.0)) return std::nullopt;
        out.push_back(v);
    }
    if (!any_float || out.empty()) return std::nullopt;
    return out;
}

// Column `i` of a plain two-dimensional numeric matrix, when the kernels can read it.
std::optional<std::pair<Num, const char*>> matrix_column(py::handle matrix, py::ssize_t i, py::ssize_t* rows,
                                                         py::ssize_t* stride) {
    if (!is_plain_ndarray(matrix)) return std::nullopt;
    auto a = py::reinterpret_borrow<py::array>(matrix);
    if (a.ndim() != 2 || i >= a.shape(1)) return std::nullopt;
    Num n = num_kind(a);
    if (n == Num::None) return std::nullopt;
    *rows = a.shape(0);
    *stride = a.strides(0);
    return std::make_pair(n, static_cast<const char*>(a.data()) + i * a.strides(1));
}

template <typename T>
k::Strided<T> strided(const char* data, py::ssize_t stride, py::ssize_t rows) {
    return k::Strided<T>{data, stride, static_cast<std::size_t>(rows)};
}

// The target: column i of a new C-ordered float64 matrix.
struct OutColumn {
    double* data;
    std::ptrdiff_t stride;
};

OutColumn out_column(py::array_t<double>& m, py::ssize_t i) {
    return OutColumn{m.mutable_data() + i, static_cast<std::ptrdiff_t>(m.ndim() == 2 ? m.shape(1) : 1)};
}

bool fits_out(const py::array_t<double>& m, py::ssize_t i, py::ssize_t rows) {
    return m.ndim() == 2 && i < m.shape(1) && m.shape(0) == rows;
}

// out[:, i] = x[:, i] as floats.
void copy_column(py::handle x, py::array_t<double>& out, py::ssize_t i) {
    py::ssize_t rows = 0, stride = 0;
    if (auto c = matrix_column(x, i, &rows, &stride); c && fits_out(out, i, rows)) {
        OutColumn o = out_column(out, i);
        dispatch(c->first, [&](auto tag) {
            k::copy_as_double(strided<decltype(tag)>(c->second, stride, rows), o.data, o.stride);
        });
        return;
    }
    out[column_key(py::int_(i))] = column_of(x, py::int_(i));
}

// out[:, i] = np.digitize(x[:, i], thresholds, right=True).
void digitize_column(py::handle x, py::array_t<double>& out, py::ssize_t i, py::handle thresholds,
                     const std::optional<std::vector<double>>& bins) {
    py::ssize_t rows = 0, stride = 0;
    auto c = matrix_column(x, i, &rows, &stride);
    if (bins && c && fits_out(out, i, rows)) {
        int mono = k::bins_monotonicity(bins->data(), bins->size());
        if (mono != 0) {
            OutColumn o = out_column(out, i);
            dispatch(c->first, [&](auto tag) {
                k::digitize_right(strided<decltype(tag)>(c->second, stride, rows), bins->data(), bins->size(), mono,
                                  o.data, o.stride);
            });
            return;
        }
    }
    out[column_key(py::int_(i))] =
        np().attr("digitize")(column_of(x, py::int_(i)), thresholds, py::arg("right") = true);
}

// np.quantile(x[:, i], levels, axis=0); `bins` receives the values when the kernels
// made them.
py::object column_thresholds(py::handle x, py::ssize_t i, py::handle levels, std::optional<std::vector<double>>& bins) {
    bins.reset();
    py::ssize_t rows = 0, stride = 0;
    auto c = matrix_column(x, i, &rows, &stride);
    auto q = float_levels(levels);
    if (c && q && rows > 0 && c->first != Num::Bool) {
        std::vector<double> values(q->size());
        dispatch(c->first, [&](auto tag) {
            k::linear_quantiles(strided<decltype(tag)>(c->second, stride, rows), q->data(), q->size(), values.data());
        });
        py::array_t<double> result(static_cast<py::ssize_t>(values.size()));
        std::copy(values.begin(), values.end(), result.mutable_data());
        bins = std::move(values);
        return std::move(result);
    }
    return np().attr("quantile")(column_of(x, py::int_(i)), levels, py::arg("axis") = 0);
}

py::list default_binning_quantiles() {
    py::list q;
    q.append(0);
    for (double v : {0.1, 0.2, 0.3, 0.4, 0.5, 0.6, 0.7, 0.8, 0.9}) q.append(v);
    return q;
}

// ---------------------------------------------------------------- the steps' execute

// Cluster labels from k-means on the training rows, or the caller's own.
py::object cluster_labels(py::handle self, py::handle pipeline, py::handle store) {
    py::object given = self.attr("cluster_labels");
    if (!given.is_none()) {
        py::object labels = np().attr("asarray")(given);
        store.attr("segmentation_function") = "user_provided";
        return labels;
    }
    py::object nr_groups = self.attr("nr_groups");
    py::object generate = global("generate_cluster_labels");
    py::object data = store.attr("dataset").attr("x_train");
    py::object seed = pipeline.attr("random_seed");
    py::object labels;
    // 0 or False asks for no particular number: the default, as None.
    if (nr_groups.is_none() || !truthy(nr_groups))
        labels = generate(py::arg("data") = data, py::arg("seed") = seed);
    else
        labels = generate(py::arg("data") = data, py::arg("seed") = seed, py::arg("nr_groups") = nr_groups);
    store.attr("segmentation_function") = "kmeans";
    return labels;
}

// A segment per cluster, named by its label.
void add_cluster_segments(py::handle self, py::handle pipeline, py::handle store, py::dict& segments,
                          py::list& labels) {
    Levels clusters = column_levels(cluster_labels(self, pipeline, store));
    for (std::size_t i = 0; i < clusters.values.size(); ++i) {
        labels.append(clusters.values[i]);
        segments[clusters.values[i]] = clusters.masks[i];
    }
}

// A segment per level of each categorical column, named "<level>__<column>".
void add_level_segments(py::handle store, py::dict& segments, py::list& labels) {
    for (py::handle name : store.attr("dataset").attr("col")["cat_col"]) {
        py::object dataset = store.attr("dataset");
        py::object hits = np().attr("where")(equal_to(dataset.attr("col")["features_col"], name));
        py::object index = hits[py::int_(0)][py::int_(0)];
        Levels levels = column_levels(column_of(dataset.attr("x_train"), index));
        std::vector<py::str> names;
        for (const py::object& level : levels.values)
            names.push_back(py::str(int_of(level)) + py::str("__") + py::str(name));
        for (std::size_t i = 0; i < names.size(); ++i) {
            labels.append(names[i]);
            segments[names[i]] = levels.masks[i];
        }
    }
}

void execute_get_group_label(py::object self, py::object /*log*/, py::object pipeline) {
    py::object store = pipeline.attr("store");
    py::object group_def = self.attr("group_def");
    py::dict segments;
    py::list cluster_values, level_names;
    if (contains(group_def, py::str("unsupervised"))) add_cluster_segments(self, pipeline, store, segments, cluster_values);
    if (contains(group_def, py::str("feature_level"))) add_level_segments(store, segments, level_names);

    if (py::len(segments) > 0) store.attr("segment_labels") = segments;
    py::list all_labels;
    for (py::handle v : cluster_values) all_labels.append(v);
    for (py::handle v : level_names) all_labels.append(v);
    if (py::len(all_labels) > 0) store.attr("all_segment_labels") = all_labels;
}

py::object generate_cluster_labels(py::object data, py::object seed, py::kwargs kwargs) {
    py::object n = kwargs.contains("nr_groups") ? py::object(kwargs["nr_groups"]) : py::object(py::none());
    if (n.is_none()) n = py::int_(10);
    // n_init stated: scikit-learn's default is changing and warns until it is given.
    py::object kmeans =
        global("KMeans")(py::arg("n_clusters") = n, py::arg("n_init") = 10, py::arg("random_state") = seed);
    kmeans.attr("fit")(data);
    return kmeans.attr("labels_");
}

void execute_fit_segment(py::object self, py::object log, py::object pipeline) {
    SegmentResults out;
    py::object store = pipeline.attr("store");
    py::object model = self.attr("model");
    if (!truthy(model.attr("model_fitted")))
        model.attr("fit")(store.attr("dataset").attr("x_train"), store.attr("dataset").attr("y_train"));

    if (!truthy(self.attr("train_model_segment")) && predicts_row_wise(model)) {
        score_segments_at_once(self, log, store, model, out);
    } else {
        for (py::handle label : store.attr("segment_labels"))
            if (!score_alone(self, log, store, model, label, out)) out.failed.append(label);
    }
    publish(store, out);
}

void execute_rank_biased_segments(py::object self, py::object log, py::object pipeline, py::kwargs) {
    py::object store = pipeline.attr("store");
    store.attr("set_default")("thresholds", py::list());
    py::list entry;
    entry.append(py::make_tuple("RankBiasedSegmentsStep", "cutoff", self.attr("cutoff")));
    store.attr("thresholds").attr("extend")(entry);

    py::object bias_metrics;
    if (!guarded(log, PyExc_AttributeError,
                 "There is no segment_bias_metrics in pipeline.store during the execution of the "
                 "RankBiasedSegmentsStep",
                 [&] { bias_metrics = store.attr("segment_bias_metrics"); }))
        return;
    py::object biased = global("flag_biased_groups")(bias_metrics, self.attr("cutoff"));
    if (truthy(biased)) store.attr("biased_segment_labels") = biased;
}

// The binned copies of x_train and x_valid, and the thresholds of the binned columns.
struct Binned {
    py::array_t<double> x_train, x_valid;
    py::dict thresholds;
};

// Column i of both copies: a continuous column binned by the quantiles of its
// training values, any other copied.
void bin_column(py::handle self, py::handle store, py::handle name, py::ssize_t i, bool continuous, Binned& b) {
    auto dataset = [&] { return store.attr("dataset"); };
    if (!continuous) {
        copy_column(dataset().attr("x_train"), b.x_train, i);
        copy_column(dataset().attr("x_valid"), b.x_valid, i);
        return;
    }
    std::optional<std::vector<double>> bins;
    py::object thresholds = column_thresholds(dataset().attr("x_train"), i, self.attr("binning_quantiles"), bins);
    b.thresholds[name] = thresholds;
    digitize_column(dataset().attr("x_train"), b.x_train, i, thresholds, bins);
    digitize_column(dataset().attr("x_valid"), b.x_valid, i, thresholds, bins);
}

void execute_binning(py::object self, py::object log, py::object pipeline) {
    py::object store = pipeline.attr("store");
    auto dataset = [&] { return store.attr("dataset"); };
    // Columns the feature list does not name stay NaN, never uninitialised.
    auto nan_matrix = [&](const char* field) {
        return py::array_t<double>(np().attr("full")(dataset().attr(field).attr("shape"), np().attr("nan")));
    };
    Binned b{nan_matrix("x_train"), nan_matrix("x_valid"), py::dict()};
    py::object all_cols = dataset().attr("col")["features_col"];
    py::object cont_cols = dataset().attr("col")["cont_col"];
    if (cont_cols.is_none()) {
        log.attr("info")("No continuous columns are listed (cont_col is None): nothing is binned");
        return;
    }
    py::ssize_t i = 0;
    for (py::handle name : all_cols) bin_column(self, store, name, i++, contains(cont_cols, name), b);

    py::object d = dataset();
    py::object binned = global("make_binned_dataset")(d, b.x_train, d.attr("y_train"), d.attr("protected_train"),
                                                       b.x_valid, d.attr("y_valid"), d.attr("protected_valid"),
                                                       d.attr("col"), py::none());
    store.attr("binned_dataset") = binned;
    store.attr("feature_thresholds") = b.thresholds;
}

py::object make_binned_dataset(py::object parent_dataset, py::object x_train_b, py::object y_train_b,
                               py::object protected_train_b, py::object x_valid_b, py::object y_valid_b,
                               py::object protected_valid_b, py::object col, py::object name) {
    return global("Dataset")(py::arg("x_train") = x_train_b, py::arg("y_train") = y_train_b,
                             py::arg("protected_train") = protected_train_b, py::arg("x_valid") = x_valid_b,
                             py::arg("y_valid") = y_valid_b, py::arg("protected_valid") = protected_valid_b,
                             py::arg("col") = col, py::arg("history") = parent_dataset.attr("history"),
                             py::arg("name") = name);
}

void execute_nearest_neighbors(py::object self, py::object log, py::object pipeline) {
    py::object store = pipeline.attr("store");
    try {
        py::object existing = store.attr("thresholds");
    } catch (py::error_already_set& e) {
        if (!e.matches(PyExc_AttributeError)) throw;
        store.attr("thresholds") = py::list();
    }
    py::list entry;
    entry.append(py::make_tuple("NearestNeighborsStep", "scale_data", self.attr("scale_data")));
    store.attr("thresholds").attr("extend")(entry);

    py::object data;
    if (!guarded(log, PyExc_AttributeError,
                 "No dataset available at pipeline.store.dataset                for NearestNeighborsStep",
                 [&] { data = store.attr("dataset").attr("x_train"); }))
        return;
    if (truthy(self.attr("scale_data"))) {
        py::object scaler = global("StandardScaler")();
        scaler.attr("fit")(data);
        data = scaler.attr("transform")(data);
    }
    py::object index =
        global("NearestNeighbors")(py::arg("n_neighbors") = self.attr("nr_neighbors"), py::arg("algorithm") = "ball_tree");
    index.attr("fit")(data);
    py::object found = index.attr("kneighbors")(data);
    py::dict result;
    result["indxs"] = found[py::int_(1)];
    result["distances"] = found[py::int_(0)];
    store.attr("nearest_neighbors") = result;
}

}  // namespace

// ---------------------------------------------------------------- registration

void define_GetGroupLabelStep(py::module_ m) {
    step_class(m, "GetGroupLabelStep", "Step for generating cluster labels")
        .method(
            "__init__",
            [](py::object self, py::object nr_groups, py::object cluster_labels, py::object group_def) {
                self.attr("nr_groups") = nr_groups;
                self.attr("cluster_labels") = cluster_labels;
                self.attr("group_def") = group_def;
            },
            py::arg("nr_groups") = py::none(), py::arg("cluster_labels") = py::none(),
            py::arg("group_def") = py::none())
        .method("execute", &execute_get_group_label, py::arg("log"), py::arg("pipeline"))
        .build();
}

void define_generate_cluster_labels(py::module_ m) {
    def_function(m, "generate_cluster_labels", &generate_cluster_labels, py::arg("data"), py::arg("seed") = 2);
}

void define_FitSegmentStep(py::module_ m) {
    step_class(m, "FitSegmentStep",
               "Score the model on every segment of the training set: split each segment 70/30, predict its "
               "validation rows and file the fit metrics and the bias metric with its privileged-minus-"
               "unprivileged difference per segment. With train_model_segment the model is refitted on each "
               "segment's training rows first.")
        .method(
            "__init__",
            [](py::object self, py::object model, py::object fit_metrics, py::object bias_metric,
               py::object train_model_segment) {
                require_model(model, type_name_of(self), "model");
                if (!truthy(fit_metrics)) {
                    py::list fresh;
                    fresh.append(global("accuracy"));
                    fit_metrics = fresh;
                }
                self.attr("model") = model;
                self.attr("fit_metrics") = fit_metrics;
                self.attr("bias_metric") = bias_metric;
                self.attr("train_model_segment") = train_model_segment;
            },
            py::arg("model"), py::arg("fit_metrics") = py::none(), py::arg("bias_metric") = m.attr("true_pos_rate"),
            py::arg("train_model_segment") = false)
        .method("execute", &execute_fit_segment, py::arg("log"), py::arg("pipeline"))
        .build();
}

void define_RankBiasedSegmentsStep(py::module_ m) {
    step_class(m, "RankBiasedSegmentsStep", nullptr)
        .method(
            "__init__",
            [](py::object self, py::object cutoff) {
                // A cutoff the flagging would refuse is refused now, before a pipeline is built on it.
                global("flag_biased_groups")(py::dict(), cutoff);
                self.attr("cutoff") = cutoff;
            },
            py::arg("cutoff") = 0.4)
        .method("execute", &execute_rank_biased_segments, py::arg("log"), py::arg("pipeline"))
        .build();
}

void define_BinningStep(py::module_ m) {
    step_class(m, "BinningStep",
               "Bin the continuous features of the dataset by quantiles of their training values; the binned "
               "dataset and the thresholds of every binned column go to the store.")
        .method(
            "__init__",
            [](py::object self, py::object binning_quantiles) {
                if (!truthy(binning_quantiles)) binning_quantiles = default_binning_quantiles();
                self.attr("binning_quantiles") = binning_quantiles;
            },
            py::arg("binning_quantiles") = py::none())
        .method("execute", &execute_binning, py::arg("log"), py::arg("pipeline"))
        .build();
}

void define_make_binned_dataset(py::module_ m) {
    def_function(m, "make_binned_dataset", &make_binned_dataset, py::arg("parent_dataset"), py::arg("x_train_b"),
                 py::arg("y_train_b"), py::arg("protected_train_b"), py::arg("x_valid_b"), py::arg("y_valid_b"),
                 py::arg("protected_valid_b"), py::arg("col"), py::arg("name"),
                 py::doc("Wrap binned arrays as a Dataset that continues the parent dataset's history."));
}

void define_NearestNeighborsStep(py::module_ m) {
    step_class(m, "NearestNeighborsStep",
               "Index the nearest training rows of every training row (optionally on standardised features) and "
               "store their positions and distances.")
        .method(
            "__init__",
            [](py::object self, py::object n_neighbors, py::object scale_data) {
                self.attr("nr_neighbors") = n_neighbors;
                self.attr("scale_data") = scale_data;
            },
            py::arg("n_neighbors") = 10, py::arg("scale_data") = true)
        .method("execute", &execute_nearest_neighbors, py::arg("log"), py::arg("pipeline"))
        .build();
}

}  // namespace ruvo::steps
