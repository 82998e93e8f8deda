// ruvo_core.metrics: the fairness metrics, their group forms and the count of
// changed predictions. Numeric and boolean arrays are counted by the kernels in one
// pass; anything else goes through numpy's own == so that results never differ.
#include "kernels/metrics_kernels.hpp"
#include "kernels/threads.hpp"
#include "pyclass.hpp"
#include "table_array.hpp"

#include <pybind11/numpy.h>

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

namespace ruvo {
namespace {

namespace k = kernels;

ModuleGlobals global;
// numpy as imported when the module was made, kept for the life of the process
// (never released at interpreter shutdown).
py::handle g_np;
py::handle g_ndarray;
py::handle g_masked_array;

enum class Metric { Accuracy, TruePosRate, TrueNegRate, DemographicParity, EqualOddsTpr, EqualOddsTnr, EqualOpportunity };
constexpr int kMetricCount = 7;
// The module's own metric functions, in the order of Metric.
py::handle g_metric_functions[kMetricCount];

py::handle np() { return g_np; }

py::object nan() { return np().attr("nan"); }

// ---------------------------------------------------------------- native inputs

// A one-dimensional numeric array the kernels may read, with the array (or, for a
// broadcast one, its contiguous copy) kept alive beside the view.
struct NativeColumn {
    py::array array;
    k::Column column;
};

std::optional<k::DType> dtype_of(const py::dtype& dt) {
    auto size = dt.itemsize();
    switch (dt.kind()) {
        case 'b': return size == 1 ? std::optional<k::DType>(k::DType::Bool) : std::nullopt;
        case 'i':
            if (size == 1) return k::DType::Int8;
            if (size == 2) return k::DType::Int16;
            if (size == 4) return k::DType::Int32;
            if (size == 8) return k::DType::Int64;
            return std::nullopt;
        case 'u':
            if (size == 1) return k::DType::UInt8;
            if (size == 2) return k::DType::UInt16;
            if (size == 4) return k::DType::UInt32;
            if (size == 8) return k::DType::UInt64;
            return std::nullopt;
        case 'f':
            if (size == 4) return k::DType::Float32;
            if (size == 8) return k::DType::Float64;
            return std::nullopt;
        default: return std::nullopt;
    }
}

bool is_plain_ndarray(py::handle obj) { return obj && py::type::handle_of(obj).is(g_ndarray); }

// Subclasses (matrices) keep their own ==, so only a plain ndarray is read directly.
std::optional<NativeColumn> native_column(py::handle obj) {
    if (!is_plain_ndarray(obj)) return std::nullopt;
    auto arr = py::reinterpret_borrow<py::array>(obj);
    if (arr.ndim() != 1) return std::nullopt;
    py::dtype dt = arr.dtype();
    if (dt.has_fields()) return std::nullopt;
    auto kind = dtype_of(dt);
    if (!kind || !truthy(dt.attr("isnative"))) return std::nullopt;
    if (!(arr.flags() & py::detail::npy_api::NPY_ARRAY_ALIGNED_)) return std::nullopt;
    // Strided views are read in place; a zero stride has no packed equivalent.
    if (arr.shape(0) > 1 && arr.strides(0) == 0)
        arr = py::reinterpret_steal<py::array>(np().attr("ascontiguousarray")(arr).release());
    if (static_cast<std::size_t>(arr.itemsize()) != k::itemsize(*kind)) return std::nullopt;
    NativeColumn c{arr, {}};
    c.column.data = arr.data();
    c.column.dtype = *kind;
    c.column.size = static_cast<std::size_t>(arr.shape(0));
    c.column.stride = arr.shape(0) > 1 ? arr.strides(0) : 0;
    return c;
}

// The column's view read again just before a pass: Python code run since it was
// taken (a value's __float__ or __index__) may have resized or retyped the array.
bool refresh(NativeColumn& c) {
    auto now = native_column(c.array);
    if (!now || now->column.dtype != c.column.dtype) return false;
    c = std::move(*now);
    return true;
}

bool is_integral(k::DType t) { return t != k::DType::Float32 && t != k::DType::Float64; }

bool is_plain_number(py::handle v) {
    if (py::isinstance<py::bool_>(v) || is_exact_int(v) || is_exact_float(v)) return true;
    py::handle n = np();
    return py::isinstance(v, n.attr("bool_")) || py::isinstance(v, n.attr("integer")) ||
           py::isinstance(v, n.attr("floating"));
}

bool is_integral_value(py::handle v) {
    if (py::isinstance<py::bool_>(v) || is_exact_int(v)) return true;
    return py::isinstance(v, np().attr("bool_")) || py::isinstance(v, np().attr("integer"));
}

std::optional<k::Domain> domain_of(const py::dtype& ct) {
    switch (ct.kind()) {
        case 'b':
        case 'i': return k::Domain::Int64;
        case 'u': return k::Domain::UInt64;
        case 'f':
            if (ct.itemsize() == 2 || ct.itemsize() == 4 || ct.itemsize() == 8) return k::Domain::Float64;
            return std::nullopt;
        default: return std::nullopt;
    }
}

// The value as `column == value` compares it: numpy picks the common type of the
// array and the value, converts both into it and compares there. A value whose
// comparison numpy would not make in a numeric type is left to numpy.
std::optional<k::Scalar> scalar_for(const NativeColumn& c, py::handle value) {
    if (!is_plain_number(value)) return std::nullopt;
    try {
        py::dtype ct = py::reinterpret_steal<py::dtype>(np().attr("result_type")(c.array, value).release());
        auto domain = domain_of(ct);
        if (!domain) return std::nullopt;
        // Integers against integers that only meet in floating point (int64 and
        // uint64 limits) compare differently across numpy releases: leave to numpy.
        if (*domain == k::Domain::Float64 && is_integral(c.column.dtype) && is_integral_value(value))
            return std::nullopt;
        py::object cv = ct.attr("type")(value);
        switch (*domain) {
            case k::Domain::Int64: return k::Scalar::of_int(py::int_(cv).cast<std::int64_t>());
            case k::Domain::UInt64: return k::Scalar::of_uint(py::int_(cv).cast<std::uint64_t>());
            case k::Domain::Float64: return k::Scalar::of_float(py::float_(cv).cast<double>());
        }
    } catch (py::error_already_set&) {
        return std::nullopt;
    } catch (py::cast_error&) {
        return std::nullopt;
    }
    return std::nullopt;
}

// Domain of `a == b` for two arrays.
std::optional<k::Domain> pair_domain(const NativeColumn& a, const NativeColumn& b) {
    // Signed integers meet uint64 only in floating point, which numpy releases
    // treat differently: leave that pair to numpy.
    auto mixes = [](const NativeColumn& u, const NativeColumn& s) {
        return u.column.dtype == k::DType::UInt64 && s.array.dtype().kind() == 'i';
    };
    if (mixes(a, b) || mixes(b, a)) return std::nullopt;
    try {
        py::dtype ct = py::reinterpret_steal<py::dtype>(
            np().attr("result_type")(a.array.dtype(), b.array.dtype()).release());
        return domain_of(ct);
    } catch (py::error_already_set&) {
        return std::nullopt;
    }
}

// Threads one pass may use: at most four unless OMP_NUM_THREADS says otherwise.
unsigned max_threads() { return static_cast<unsigned>(k::thread_count(4)); }

// ---------------------------------------------------------------- lengths

// The arrays of one call hold one entry per row of the same rows. Unequal lengths
// would reach numpy, which broadcasts a length-1 array or turns a failed element-wise
// comparison into a single False: a number for a meaningless call. Objects without
// a length are left to the computation itself.
void require_same_length(std::initializer_list<std::pair<const char*, py::handle>> arrays) {
    std::vector<std::pair<const char*, Py_ssize_t>> lengths;
    for (const auto& [name, array] : arrays) {
        Py_ssize_t n = PyObject_Length(array.ptr());
        if (n < 0) {
            if (!PyErr_ExceptionMatches(PyExc_TypeError)) throw py::error_already_set();
            PyErr_Clear();
            continue;
        }
        lengths.emplace_back(name, n);
    }
    const bool same =
        std::all_of(lengths.begin(), lengths.end(), [&](const auto& l) { return l.second == lengths[0].second; });
    if (same) return;
    std::string names, counts;
    for (std::size_t i = 0; i < lengths.size(); ++i) {
        const char* sep = i == 0 ? "" : i + 1 == lengths.size() ? " and " : ", ";
        names += sep;
        names += lengths[i].first;
        counts += i == 0 ? "" : ", ";
        counts += std::string(lengths[i].first) + " has " + std::to_string(lengths[i].second);
    }
    raise(PyExc_ValueError, names + " must have the same length (one entry per row), but " + counts);
}

// ---------------------------------------------------------------- shapes

// The dtype of pandas' own kinds of column (not a numpy dtype), or None; such columns
// can say which entries are missing and convert themselves.
py::object extension_dtype(py::handle rows) {
    PyObject* found = PyObject_GetAttrString(rows.ptr(), "dtype");
    if (!found) {
        PyErr_Clear();
        return py::none();
    }
    auto dtype = py::reinterpret_steal<py::object>(found);
    if (py::isinstance(dtype, np().attr("dtype")) || !py::hasattr(rows, "isna") || !py::hasattr(rows, "to_numpy"))
        return py::none();
    return dtype;
}

// pandas' nullable numbers (Int64, Float64, boolean, ...) as the numpy column they
// hold, a missing value NaN as in a float column: their own == answers pd.NA, which
// would count as a wrong prediction in one function and fail in the next, and a
// Series of nullable booleans cannot select the rows of a numpy array.
py::object nullable_as_numbers(py::object rows) {
    py::object dtype = extension_dtype(rows);
    if (dtype.is_none() || !py::hasattr(dtype, "numpy_dtype")) return rows;
    const std::string kind = py::str(dtype.attr("kind"));
    if (kind.size() != 1 || std::string("biuf").find(kind[0]) == std::string::npos) return rows;
    return table_array::as_numbers(rows, dtype);
}

// Whether `rows` has a pandas extension dtype (text, ...) and a missing value in it:
// pd.NA's == answers neither True nor False, so that each comparison with it fails.
// They are read as in an object column, NaN, which equals nothing.
bool holds_pandas_missing(py::handle rows) {
    return !extension_dtype(rows).is_none() && truthy(rows.attr("isna")().attr("any")());
}

// The rows of a one-dimensional argument that is no numpy array, as a plain array of
// them in their order. pandas selects and combines by row label: a Series shuffled by
// df.sample(frac=1), or one side of train_test_split, beside predictions indexed 0..n-1
// would pair rows of different positions. Every function reads its arrays by position,
// as scikit-learn does. numpy's own subclasses (matrices) keep their semantics.
py::object positional(py::object rows) {
    if (py::isinstance(rows, g_ndarray)) return rows;
    py::object values;
    if (holds_pandas_missing(rows))
        values = rows.attr("to_numpy")(py::arg("dtype") = py::str("O"), py::arg("na_value") = nan());
    else
        values = np().attr("asarray")(rows);
    // Something that only claims a shape is left to the computation, as before.
    return py::len(values.attr("shape")) == 1 ? values : rows;
}

// pandas' missing value, once pandas is imported (before that no array can hold it);
// kept for the life of the process like numpy.
PyObject* pandas_na() {
    static PyObject* na = nullptr;
    if (na) return na;
    PyObject* pandas = PyImport_GetModule(py::str("pandas").ptr());
    if (!pandas) {
        if (PyErr_Occurred()) throw py::error_already_set();
        return nullptr;
    }
    auto module = py::reinterpret_steal<py::object>(pandas);
    PyObject* found = PyObject_GetAttrString(pandas, "NA");
    if (!found) {
        PyErr_Clear();
        return nullptr;
    }
    na = found;
    return na;
}

bool is_missing(PyObject* item, const PyObject* na) { return !item || item == Py_None || (na && item == na); }

// A value compared with the rows (an outcome, a group), pd.NA as NaN: its == answers
// pd.NA, which fails as a mask and as a count. A missing value matches no row.
py::object missing_value_as_nan(py::object value) {
    const PyObject* na = pandas_na();
    return na && value.ptr() == na ? nan() : value;
}

// A list or tuple holding pd.NA or None, as the same kind of sequence with NaN in
// their place: numpy reads it where it meets an array, and an element-wise == with
// pd.NA fails into a single False for the whole argument.
py::object sequence_missing_as_nan(py::object rows) {
    const PyObject* na = pandas_na();
    PyObject* seq = rows.ptr();
    const Py_ssize_t n = PySequence_Fast_GET_SIZE(seq);
    PyObject** items = PySequence_Fast_ITEMS(seq);
    if (std::none_of(items, items + n, [&](PyObject* item) { return is_missing(item, na); })) return rows;
    py::list out(n);
    for (Py_ssize_t i = 0; i < n; ++i)
        out[static_cast<std::size_t>(i)] =
            is_missing(items[i], na) ? nan() : py::reinterpret_borrow<py::object>(items[i]);
    return PyTuple_Check(seq) ? py::object(py::tuple(out)) : py::object(out);
}

// An object array holding pd.NA or None (what Series.to_numpy() gives for nullable
// columns) as a copy with NaN in their place: their == fails element-wise, and numpy
// then answers one False for the whole array. NaN equals nothing, as a missing value
// read from a Series does.
py::object missing_as_nan(py::object rows) {
    if (PyList_Check(rows.ptr()) || PyTuple_Check(rows.ptr())) return sequence_missing_as_nan(rows);
    if (!is_plain_ndarray(rows)) return rows;
    auto arr = py::reinterpret_borrow<py::array>(rows);
    if (arr.ndim() != 1 || arr.dtype().kind() != 'O') return rows;
    const PyObject* na = pandas_na();
    const auto n = static_cast<std::size_t>(arr.shape(0));
    const auto* data = static_cast<const char*>(arr.data());
    const py::ssize_t stride = arr.strides(0);
    py::array_t<bool> missing(static_cast<py::ssize_t>(n));
    bool* flags = missing.mutable_data();
    bool any = false;
    for (std::size_t i = 0; i < n; ++i) {
        PyObject* item;
        std::memcpy(&item, data + static_cast<py::ssize_t>(i) * stride, sizeof item);
        flags[i] = is_missing(item, na);
        any = any || flags[i];
    }
    if (!any) return rows;
    py::object copy = rows.attr("copy")();
    copy[missing] = nan();
    return copy;
}

// A masked array's entries as a plain array, the masked ones missing (NaN) as in
// a float column: the mask marks values that are not there, and each row keeps its
// position beside the other arguments. Other kinds than floats become objects so
// that the rest keep their values exactly.
py::object unmasked(py::object rows) {
    py::object ma = np().attr("ma");
    py::object data = ma.attr("getdata")(rows);
    py::object mask = ma.attr("getmaskarray")(rows);
    if (!truthy(mask.attr("any")())) return data;
    const char kind = py::reinterpret_borrow<py::array>(data).dtype().kind();
    py::object out = kind == 'f' ? data.attr("copy")() : data.attr("astype")(py::str("O"));
    out[mask] = nan();
    return out;
}

// An argument without a shape that is read by position: a sequence (a list, a
// range) or what numpy converts. None, a single value, text and what has no
// positions (a generator, an iterator, a set) cannot pair its entries with rows.
void require_positions(const char* name, py::handle obj) {
    const bool text = py::isinstance<py::str>(obj) || py::isinstance<py::bytes>(obj);
    if (!obj.is_none() && !text && (PySequence_Check(obj.ptr()) || has_attr(obj, "__array__"))) return;
    py::object what =
        obj.is_none() ? py::str("None") : py::str("of type {}").format(py::type::of(obj).attr("__name__"));
    raise_with(PyExc_ValueError,
               py::str("{} must be an array or a sequence with one entry per row, but is {}").format(name, what));
}

// A plain sequence of sequences ([[1], [0], ...]) as numpy reads it, so that its shape
// is checked like an array's; a flat sequence is left as it is.
std::optional<py::object> nested_as_array(const char* name, py::handle obj) {
    if (!PyList_Check(obj.ptr()) && !PyTuple_Check(obj.ptr())) return std::nullopt;
    if (py::len(obj) == 0) return std::nullopt;
    py::object first = obj[py::int_(0)];
    if (py::isinstance<py::str>(first) || py::isinstance<py::bytes>(first) || !PySequence_Check(first.ptr()))
        return std::nullopt;
    try {
        return np().attr("asarray")(obj);
    } catch (py::error_already_set& e) {
        if (!e.matches(PyExc_ValueError)) throw;
        raise_with(PyExc_ValueError, py::str("{} must be one-dimensional (one entry per row) or a single column (n, "
                                             "1), but is a sequence of rows of different lengths")
                                         .format(name));
    }
}

// The argument as the rows it holds. A column (n, 1), what `df[["y"]].to_numpy()`
// gives, holds n entries and is read as them, as scikit-learn's metrics read it; any
// other shape that is not one-dimensional is refused: numpy would broadcast it
// against the other arrays into n x n pairs and return a number for them. A range is
// read as numpy reads it; other flat sequences without a shape are left as they are.
py::object shaped_rows(const char* name, py::object obj) {
    py::object shape;
    if (!is_plain_ndarray(obj) && py::isinstance(obj, g_masked_array)) obj = unmasked(obj);
    if (is_plain_ndarray(obj)) {
        auto arr = py::reinterpret_borrow<py::array>(obj);
        if (arr.ndim() == 1) return obj;
        if (arr.ndim() == 2 && arr.shape(1) == 1) return obj[py::make_tuple(full_slice(), 0)];
        shape = obj.attr("shape");
    } else if (auto nested = nested_as_array(name, obj)) {
        return shaped_rows(name, *nested);
    } else {
        PyObject* found = PyObject_GetAttrString(obj.ptr(), "shape");
        if (!found) {
            if (!PyErr_ExceptionMatches(PyExc_AttributeError)) throw py::error_already_set();
            PyErr_Clear();
            require_positions(name, obj);
            if (PyRange_Check(obj.ptr())) return np().attr("asarray")(obj);
            return obj;
        }
        shape = py::reinterpret_steal<py::object>(found);
        if (!py::isinstance<py::tuple>(shape)) return obj;
        const auto ndim = py::len(shape);
        if (ndim == 1) return positional(nullable_as_numbers(obj));
        if (ndim == 2 && py::object(shape[py::int_(1)]).equal(py::int_(1))) {
            // A frame's column as its values, like a Series; the rest as numpy reads them.
            if (py::hasattr(obj, "iloc"))
                return positional(nullable_as_numbers(obj.attr("iloc")[py::make_tuple(full_slice(), 0)]));
            return np().attr("ravel")(obj);
        }
    }
    raise_with(PyExc_ValueError, py::str("{} must be one-dimensional (one entry per row) or a single column (n, 1), "
                                         "but has shape {}")
                                     .format(name, py::repr(py::tuple(shape))));
}

py::object as_rows(const char* name, py::object obj) { return missing_as_nan(shaped_rows(name, std::move(obj))); }

// The protected values select rows by ==: a plain sequence (a list, an array.array)
// compared with the privileged value is a single False, and both groups would be
// empty (NaN) without a word. A sequence without a shape is read as numpy reads it,
// as scikit-learn reads a list.
py::object protected_rows(py::object protected_values) {
    py::object rows = as_rows("protected", protected_values);
    if (!py::hasattr(rows, "shape")) return missing_as_nan(np().attr("asarray")(rows));
    return rows;
}

// ---------------------------------------------------------------- results

py::object float64(double v) { return np().attr("float64")(v); }

py::object ratio(std::int64_t num, std::int64_t den) {
    if (den == 0) return nan();
    return float64(static_cast<double>(num) / static_cast<double>(den));
}

py::object rounded(py::object mean) { return import("builtins").attr("round")(mean, 2); }

Metric base_metric(Metric m) {
    switch (m) {
        case Metric::EqualOddsTpr:
        case Metric::EqualOpportunity: return Metric::TruePosRate;
        case Metric::EqualOddsTnr: return Metric::TrueNegRate;
        default: return m;
    }
}

py::object value_from_counts(Metric m, const k::GroupCounts& c) {
    switch (base_metric(m)) {
        case Metric::Accuracy: {
            // What round(np.float64(mean), 2) computes: times 100, to the nearest
            // (ties to even), divided by 100, saving numpy's array round trip.
            double mean = c.rows ? static_cast<double>(c.pred_eq_label) / static_cast<double>(c.rows)
                                 : std::numeric_limits<double>::quiet_NaN();
            return float64(std::nearbyint(mean * 100.0) / 100.0);
        }
        case Metric::TruePosRate: return ratio(c.correct_pos, c.label_pos);
        case Metric::TrueNegRate: return ratio(c.correct_neg, c.label_neg);
        default: return ratio(c.pred_pos, c.rows);
    }
}

// ---------------------------------------------------------------- native plans

// Everything one kernel pass needs for a metric, or nothing when some input has
// to go through numpy.
struct Plan {
    std::optional<NativeColumn> pred, label;
    k::Domain pred_label{};
    k::Scalar label_pos, label_neg, pred_pos;
    k::MetricTests tests;
};

std::optional<Plan> plan(Metric m, py::handle pred, py::handle label, py::handle pos, py::handle neg) {
    Plan p;
    p.pred = native_column(pred);
    if (!p.pred) return std::nullopt;
    Metric base = base_metric(m);
    if (base == Metric::DemographicParity) {
        auto s = scalar_for(*p.pred, pos);
        if (!s) return std::nullopt;
        p.pred_pos = *s;
        p.tests.pred_pos = &p.pred_pos;
        p.tests.counts = k::kRows | k::kPredPos;
        return p;
    }
    p.label = native_column(label);
    if (!p.label || p.label->column.size != p.pred->column.size) return std::nullopt;
    auto d = pair_domain(*p.pred, *p.label);
    if (!d) return std::nullopt;
    p.pred_label = *d;
    p.tests.label = &p.label->column;
    p.tests.pred_label = &p.pred_label;
    p.tests.counts = k::kRows | k::kPredEqLabel;
    if (base == Metric::TruePosRate || base == Metric::TrueNegRate) {
        auto s = scalar_for(*p.label, base == Metric::TruePosRate ? pos : neg);
        if (!s) return std::nullopt;
        if (base == Metric::TruePosRate) {
            p.label_pos = *s;
            p.tests.label_pos = &p.label_pos;
            p.tests.counts = k::kLabelPos | k::kCorrectPos;
        } else {
            p.label_neg = *s;
            p.tests.label_neg = &p.label_neg;
            p.tests.counts = k::kLabelNeg | k::kCorrectNeg;
        }
    }
    return p;
}

// Plans live where they were made: the tests point into them. False when a
// column changed under the plan.
bool fix_pointers(Plan& p) {
    if (!refresh(*p.pred) || (p.label && !refresh(*p.label))) return false;
    if (p.tests.label) p.tests.label = &p.label->column;
    if (p.tests.pred_label) p.tests.pred_label = &p.pred_label;
    if (p.tests.label_pos) p.tests.label_pos = &p.label_pos;
    if (p.tests.label_neg) p.tests.label_neg = &p.label_neg;
    if (p.tests.pred_pos) p.tests.pred_pos = &p.pred_pos;
    return true;
}

// ---------------------------------------------------------------- numpy's path

std::optional<std::int64_t> count_bool_array(py::handle mask, bool any_ndim) {
    if (!is_plain_ndarray(mask)) return std::nullopt;
    auto arr = py::reinterpret_borrow<py::array>(mask);
    if ((!any_ndim && arr.ndim() != 1) || arr.dtype().kind() != 'b' || arr.itemsize() != 1) return std::nullopt;
    if (!(arr.flags() & py::array::c_style) || !(arr.flags() & py::detail::npy_api::NPY_ARRAY_ALIGNED_))
        arr = py::reinterpret_steal<py::array>(np().attr("ascontiguousarray")(arr).release());
    const auto* data = static_cast<const std::uint8_t*>(arr.data());
    auto size = static_cast<std::size_t>(arr.size());
    py::gil_scoped_release nogil;
    return k::count_true(data, size);
}

// The host's sum over the elements; a one-dimensional boolean array is counted
// natively, which gives the same number.
py::object count(py::handle mask) {
    if (auto n = count_bool_array(mask, false)) return py::int_(*n);
    return import("builtins").attr("sum")(mask);
}

py::object ratio(py::object num, py::object den) {
    bool ints = is_exact_int(num) && is_exact_int(den);
    if (!den.not_equal(py::int_(0))) return nan();
    // int / int is correctly rounded, as numpy's division of the two counts is.
    if (ints) return float64(py::float_(num / den).cast<double>());
    return num / den;
}

bool is_object_array(py::handle a) {
    return is_plain_ndarray(a) && py::reinterpret_borrow<py::array>(a).dtype().kind() == 'O';
}

// numpy's ==, except where it fails on an object array: when one entry's == raises
// (a Decimal sNaN, a tuple holding pd.NA), numpy answers a single False for the whole
// array, which would count every row as unequal. There each pair is compared in turn,
// so that the entry's own error is raised or the rows get their values.
py::object rows_equal(py::handle a, py::handle b) {
    py::object result = equal_to(a, b);
    const bool single = py::isinstance<py::bool_>(result) || py::isinstance(result, np().attr("bool_"));
    if (!single || (!is_object_array(a) && !is_object_array(b))) return result;
    py::object each = np().attr("frompyfunc")(import("operator").attr("eq"), 2, 1);
    return each(a, b).attr("astype")(py::bool_());
}

py::object fallback_value(Metric m, py::handle pred, py::handle label, py::handle pos, py::handle neg) {
    switch (base_metric(m)) {
        case Metric::Accuracy: {
            py::object mask = rows_equal(pred, label);
            py::object mean;
            if (auto n = count_bool_array(mask, true)) {
                auto size = py::reinterpret_borrow<py::array>(mask).size();
                mean = float64(size ? static_cast<double>(*n) / static_cast<double>(size)
                                    : std::numeric_limits<double>::quiet_NaN());
            } else {
                mean = np().attr("mean")(mask);
            }
            return rounded(mean);
        }
        case Metric::TruePosRate:
        case Metric::TrueNegRate: {
            py::handle outcome = base_metric(m) == Metric::TruePosRate ? pos : neg;
            py::object correct = count(rows_equal(pred, label) & rows_equal(label, outcome));
            py::object all = count(rows_equal(label, outcome));
            return ratio(correct, all);
        }
        default: {
            py::object positives = count(rows_equal(pred, pos));
            return ratio(positives, py::int_(py::len(pred)));
        }
    }
}

// The metric's value for all rows of `pred` and `label`.
py::object metric_value(Metric m, py::handle pred, py::handle label, py::handle pos, py::handle neg) {
    auto p = plan(m, pred, label, pos, neg);
    if (p && fix_pointers(*p)) {
        k::GroupCounts counts;
        bool ok;
        const unsigned threads = max_threads();  // with the GIL: os.environ may be changing
        {
            py::gil_scoped_release nogil;
            ok = k::count_metrics(p->pred->column, p->tests, counts, k::Isa::Best, threads);
        }
        if (ok) return value_from_counts(m, counts);
    }
    return fallback_value(m, pred, label, pos, neg);
}

py::dict single(const char* key, py::object value) {
    py::dict d;
    d[key] = std::move(value);
    return d;
}

// ---------------------------------------------------------------- group functions

// Which of our own metrics `metric` is, when it can be counted in the group pass.
// The fairness-named metrics defer to the module's current rate functions, so they
// qualify only while those are still ours.
std::optional<Metric> own_metric(py::handle metric) {
    for (int i = 0; i < kMetricCount; ++i) {
        if (!metric.is(g_metric_functions[i])) continue;
        auto m = static_cast<Metric>(i);
        if (base_metric(m) != m) {
            Metric rate = base_metric(m);
            const char* name = rate == Metric::TruePosRate ? "true_pos_rate" : "true_neg_rate";
            if (!global(name).is(g_metric_functions[static_cast<int>(rate)])) return std::nullopt;
        }
        return m;
    }
    return std::nullopt;
}

struct GroupResults {
    py::object priv, unpriv;
};

std::optional<GroupResults> native_groups(py::handle metric, py::handle pred, py::handle label,
                                          py::handle protected_values, py::handle privileged,
                                          py::handle unprivileged, py::handle pos, py::handle neg) {
    auto m = own_metric(metric);
    if (!m) return std::nullopt;
    // The rows of each group are handed over as label subsets too, so the label
    // must be an array of the same length even for demographic parity.
    auto label_col = native_column(label);
    auto prot = native_column(protected_values);
    if (!label_col || !prot) return std::nullopt;
    auto p = plan(*m, pred, label, pos, neg);
    if (!p || label_col->column.size != p->pred->column.size || prot->column.size != p->pred->column.size)
        return std::nullopt;
    auto sp = scalar_for(*prot, privileged);
    auto su = scalar_for(*prot, unprivileged);
    if (!sp || !su || !fix_pointers(*p) || !refresh(*prot) || !refresh(*label_col) ||
        label_col->column.size != p->pred->column.size)
        return std::nullopt;
    k::GroupCounts cp, cu;
    bool ok;
    const unsigned threads = max_threads();  // with the GIL: os.environ may be changing
    {
        py::gil_scoped_release nogil;
        ok = k::count_metrics_by_group(p->pred->column, p->tests, prot->column, *sp, *su, cp, cu, k::Isa::Best,
                                       threads);
    }
    if (!ok) return std::nullopt;
    return GroupResults{value_from_counts(*m, cp), value_from_counts(*m, cu)};
}

py::object group_result(py::handle metric, py::handle pred, py::handle label, py::handle mask, py::handle pos,
                        py::handle neg) {
    // Rows of `pred` first: when both selections fail, the caller sees pred's error.
    py::object pred_rows = pred[mask];
    py::object label_rows = label[mask];
    py::object result = py::reinterpret_borrow<py::object>(metric)(
        py::arg("pred") = pred_rows, py::arg("label") = label_rows, py::arg("positive_outcome_label") = pos,
        py::arg("negative_outcome_label") = neg);
    return result[metric.attr("__name__")];
}

// numpy answers a comparison it cannot make element-wise (text against numbers) with a
// single bool: as a mask it would select a 2-D block, so it stands for every row alike.
py::object row_mask(py::object mask, py::handle protected_values) {
    if (!py::isinstance<py::bool_>(mask) && !py::isinstance(mask, np().attr("bool_"))) return mask;
    return np().attr("full")(py::len(protected_values), truthy(mask));
}

GroupResults groups(py::handle metric, py::handle pred, py::handle label, py::handle protected_values,
                    py::handle privileged, py::handle unprivileged, py::handle pos, py::handle neg) {
    if (auto r = native_groups(metric, pred, label, protected_values, privileged, unprivileged, pos, neg))
        return std::move(*r);
    GroupResults r;
    py::object mask_priv = row_mask(rows_equal(protected_values, privileged), protected_values);
    r.priv = group_result(metric, pred, label, mask_priv, pos, neg);
    py::object mask_unpriv = row_mask(rows_equal(protected_values, unprivileged), protected_values);
    r.unpriv = group_result(metric, pred, label, mask_unpriv, pos, neg);
    return r;
}

// The arguments of metric_diff and metric_protected read as rows and values, then the
// metric on each group.
GroupResults read_groups(py::object metric, py::object pred, py::object label, py::object protected_values,
                         py::object privileged, py::object unprivileged, py::object pos, py::object neg) {
    pred = as_rows("pred", pred);
    label = as_rows("label", label);
    protected_values = protected_rows(protected_values);
    require_same_length({{"pred", pred}, {"label", label}, {"protected", protected_values}});
    return groups(metric, pred, label, protected_values, missing_value_as_nan(privileged),
                  missing_value_as_nan(unprivileged), missing_value_as_nan(pos), missing_value_as_nan(neg));
}

py::dict metric_diff(py::object metric, py::object pred, py::object label, py::object protected_values,
                     py::object privileged, py::object unprivileged, py::object pos, py::object neg) {
    GroupResults r = read_groups(metric, pred, label, protected_values, privileged, unprivileged, pos, neg);
    py::dict out;
    if (r.unpriv.equal(py::int_(0)))
        out[metric.attr("__name__")] = nan();
    else
        out[metric.attr("__name__")] = r.priv - r.unpriv;
    return out;
}

py::dict metric_protected(py::object metric, py::object pred, py::object label, py::object protected_values,
                          py::object privileged, py::object unprivileged, py::object pos, py::object neg) {
    GroupResults r = read_groups(metric, pred, label, protected_values, privileged, unprivileged, pos, neg);
    py::dict out;
    out[metric.attr("__name__")] = py::make_tuple("privileged", r.priv, "unprivileged", r.unpriv);
    return out;
}

// ---------------------------------------------------------------- predictions_changed

py::object predictions_changed(py::object predi, py::object predf, py::object pos, py::object neg) {
    predi = as_rows("predi", predi);
    predf = as_rows("predf", predf);
    require_same_length({{"predi", predi}, {"predf", predf}});
    pos = missing_value_as_nan(pos);
    neg = missing_value_as_nan(neg);
    auto ci = native_column(predi);
    auto cf = native_column(predf);
    if (ci && cf && ci->column.size == cf->column.size) {
        auto ip = scalar_for(*ci, pos), in = scalar_for(*ci, neg);
        auto fp = scalar_for(*cf, pos), fn = scalar_for(*cf, neg);
        if (ip && in && fp && fn && refresh(*ci) && refresh(*cf)) {
            k::ChangeCounts c;
            bool ok;
            {
                py::gil_scoped_release nogil;
                ok = k::count_changes(ci->column, *ip, *in, cf->column, *fp, *fn, c);
            }
            if (ok) {
                py::dict out;
                out["pos_outcome_changed"] = py::int_(c.pos_to_neg);
                out["neg_outcome_changed"] = py::int_(c.neg_to_pos);
                out["all_outcome_changed"] = py::int_(c.pos_to_neg + c.neg_to_pos);
                out["count_all_pos_changed"] = py::int_(c.final_pos - c.initial_pos);
                out["count_all_neg_changed"] = py::int_(c.final_neg - c.initial_neg);
                return std::move(out);
            }
        }
    }
    py::object pos_changed = count(rows_equal(predi, pos) & rows_equal(predf, neg));
    py::object neg_changed = count(rows_equal(predi, neg) & rows_equal(predf, pos));
    py::dict out;
    out["pos_outcome_changed"] = pos_changed;
    out["neg_outcome_changed"] = neg_changed;
    out["all_outcome_changed"] = pos_changed + neg_changed;
    out["count_all_pos_changed"] = count(rows_equal(predf, pos)) - count(rows_equal(predi, pos));
    out["count_all_neg_changed"] = count(rows_equal(predf, neg)) - count(rows_equal(predi, neg));
    return std::move(out);
}

// ---------------------------------------------------------------- metric functions

py::dict accuracy(py::object pred, py::object label, py::kwargs) {
    py::object asarray = np().attr("asarray");
    // Read as the other functions read them first: asarray would make objects of pd.NA.
    pred = as_rows("pred", asarray(as_rows("pred", pred)));
    label = as_rows("label", asarray(as_rows("label", label)));
    require_same_length({{"pred", pred}, {"label", label}});
    return single("accuracy", metric_value(Metric::Accuracy, pred, label, py::none(), py::none()));
}

py::dict true_pos_rate(py::object pred, py::object label, py::object pos, py::kwargs) {
    pred = as_rows("pred", pred);
    label = as_rows("label", label);
    require_same_length({{"pred", pred}, {"label", label}});
    return single("true_pos_rate",
                  metric_value(Metric::TruePosRate, pred, label, missing_value_as_nan(pos), py::none()));
}

py::dict true_neg_rate(py::object pred, py::object label, py::object neg, py::kwargs) {
    pred = as_rows("pred", pred);
    label = as_rows("label", label);
    require_same_length({{"pred", pred}, {"label", label}});
    return single("true_neg_rate",
                  metric_value(Metric::TrueNegRate, pred, label, py::none(), missing_value_as_nan(neg)));
}

py::dict demographic_parity(py::object pred, py::object pos, py::kwargs) {
    pred = as_rows("pred", pred);
    return single("demographic_parity", metric_value(Metric::DemographicParity, pred, py::none(),
                                                     missing_value_as_nan(pos), py::none()));
}

// The value of the module's current rate function `rate`, called at every call.
py::object via_rate(const char* rate, const char* outcome_kw, py::object pred, py::object label, py::object outcome) {
    py::object result = global(rate)(py::arg("pred") = pred, py::arg("label") = label, py::arg(outcome_kw) = outcome);
    return result[rate];
}

py::dict equal_odds_tpr(py::object pred, py::object label, py::object pos, py::kwargs) {
    pred = as_rows("pred", pred);
    label = as_rows("label", label);
    require_same_length({{"pred", pred}, {"label", label}});
    return single("equal_odds_tpr", via_rate("true_pos_rate", "positive_outcome_label", pred, label, pos));
}

py::dict equal_odds_tnr(py::object pred, py::object label, py::object neg, py::kwargs) {
    pred = as_rows("pred", pred);
    label = as_rows("label", label);
    require_same_length({{"pred", pred}, {"label", label}});
    return single("equal_odds_tnr", via_rate("true_neg_rate", "negative_outcome_label", pred, label, neg));
}

py::dict equal_opportunity(py::object pred, py::object label, py::object pos, py::kwargs) {
    pred = as_rows("pred", pred);
    label = as_rows("label", label);
    require_same_length({{"pred", pred}, {"label", label}});
    return single("equal_opportunity", via_rate("true_pos_rate", "positive_outcome_label", pred, label, pos));
}

// ---------------------------------------------------------------- module

// Each metric's name, its METRIC_LABELS text and its help text, in the order of Metric.
struct MetricEntry {
    const char* name;
    const char* label;
    const char* doc;
};
constexpr MetricEntry kMetrics[kMetricCount] = {
    {"accuracy", "Accuracy", "Share of rows predicted correctly, rounded to two decimals."},
    {"true_pos_rate", "True Positive Rate",
     "Share of the rows labelled positive that were predicted correctly (NaN without such rows)."},
    {"true_neg_rate", "True Negative Rate",
     "Share of the rows labelled negative that were predicted correctly (NaN without such rows)."},
    {"demographic_parity", "Demographic Parity", "Share of rows predicted positive (NaN for no rows)."},
    {"equal_odds_tpr", "Equal Odds TPR", "The true positive rate, under the equal-odds name."},
    {"equal_odds_tnr", "Equal Odds TNR", "The true negative rate, under the equal-odds name."},
    {"equal_opportunity", "Equal Opportunity", "The true positive rate, under the equal-opportunity name."},
};

// Defines the metric function on the module and keeps it, so the group pass knows it.
template <typename Func, typename... Extra>
void define_metric(py::module_ m, Metric which, Func&& f, const Extra&... extra) {
    const MetricEntry& entry = kMetrics[static_cast<int>(which)];
    g_metric_functions[static_cast<int>(which)] =
        def_function(m, entry.name, std::forward<Func>(f), extra..., entry.doc).release();
}

void define_metrics(py::module_ m) {
    py::dict labels;
    for (const MetricEntry& entry : kMetrics) labels[entry.name] = entry.label;
    m.attr("METRIC_LABELS") = labels;

    const py::arg_v pred = py::arg("pred") = py::none();
    const py::arg_v label = py::arg("label") = py::none();
    const py::arg_v pos = py::arg("positive_outcome_label") = py::none();
    const py::arg_v neg = py::arg("negative_outcome_label") = py::none();
    define_metric(m, Metric::Accuracy, &accuracy, pred, label);
    define_metric(m, Metric::TruePosRate, &true_pos_rate, pred, label, pos);
    define_metric(m, Metric::TrueNegRate, &true_neg_rate, pred, label, neg);
    define_metric(m, Metric::DemographicParity, &demographic_parity, pred, pos);
    // These go through the module's current rate functions at every call.
    define_metric(m, Metric::EqualOddsTpr, &equal_odds_tpr, pred, label, pos);
    define_metric(m, Metric::EqualOddsTnr, &equal_odds_tnr, pred, label, neg);
    define_metric(m, Metric::EqualOpportunity, &equal_opportunity, pred, label, pos);
}

void define_group_functions(py::module_ m) {
    def_function(m, "metric_diff", &metric_diff, py::arg("metric"), py::arg("pred"), py::arg("label"),
                 py::arg("protected"), py::arg("privileged"), py::arg("unprivileged"),
                 py::arg("positive_outcome_label"), py::arg("negative_outcome_label"),
                 "The metric on the privileged rows minus the metric on the unprivileged rows; NaN when the "
                 "unprivileged value is 0.");
    def_function(m, "metric_protected", &metric_protected, py::arg("metric"), py::arg("pred"), py::arg("label"),
                 py::arg("protected"), py::arg("privileged"), py::arg("unprivileged"),
                 py::arg("positive_outcome_label"), py::arg("negative_outcome_label"),
                 "The metric on the privileged and on the unprivileged rows, as "
                 "(\"privileged\", value, \"unprivileged\", value).");
    def_function(m, "predictions_changed", &predictions_changed, py::arg("predi"), py::arg("predf"),
                 py::arg("positive_outcome_label"), py::arg("negative_outcome_label"),
                 "Counts of rows whose prediction moved between the outcomes from `predi` to `predf`.");
}

void init_metrics(py::module_ m) {
    global.bind(m);
    py::module_ numpy = import("numpy");
    g_np = numpy.inc_ref();
    g_ndarray = py::object(numpy.attr("ndarray")).release();
    g_masked_array = py::object(numpy.attr("ma").attr("MaskedArray")).release();
    m.attr("np") = numpy;
    define_metrics(m);
    define_group_functions(m);
}

ModuleRegistrar registrar("ruvo_core.metrics", init_metrics);

}  // namespace
}  // namespace ruvo
