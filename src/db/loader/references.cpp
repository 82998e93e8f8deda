// What the codes of a categorical or a multi-index refer to, counted per part:
// the codes are read once (linear in their length, charged as such) and each
// part picked is then walked once and counted at each code that picks it.
#include "db/loader/references.hpp"

#include <algorithm>
#include <cstdint>

#include "db/loader/support.hpp"

namespace ruvo {
namespace loader {
namespace {

PyObject* type_of(const char* module, const char* name) {
    py::object found = known(module, name);
    return PyType_Check(found.ptr()) ? found.ptr() : nullptr;  // kept alive by known()'s cache
}

bool of_type(PyObject* obj, PyObject* type) {
    return type && PyObject_TypeCheck(obj, reinterpret_cast<PyTypeObject*>(type));
}

py::object categories_of(py::handle categorical) {
    py::object dtype = field(categorical, "_dtype");
    return dtype ? index_values(field(dtype, "_categories")) : py::object();
}

// units + count * per_code, saturating (the walk refuses what reaches its limit).
size_t add_units(size_t units, size_t count, size_t per_code) {
    size_t more = count > (SIZE_MAX - 1) / per_code ? SIZE_MAX - 1 : count * per_code;
    return units > SIZE_MAX - 1 - more ? SIZE_MAX - 1 : units + more;
}

bool integer_array(py::handle obj) {
    if (!obj || !is_ndarray(obj)) return false;
    char kind = kind_of(obj);
    return kind == 'i' || kind == 'u';
}

}  // namespace

// What writing out one code costs, in units, by the kind of label it picks (what
// holds the labels): a code over integers counts one, and one over labels pandas
// writes out through a Python object made per code counts what its costliest writer
// (to_json of a series or a frame, to_csv) takes against an integer's costliest, as
// bench/bench_load_costs.py --labels measures it, rounded up to a power of two. Labels
// held as objects (text, Decimal, tuples: at most 2.2 times) count as walked.
size_t units_per_code(py::handle values) {
    if (!values) return 1;
    PyObject* obj = values.ptr();
    // to_json writes each Period out as an object of all its fields: 77-119 times. As
    // the level of an index it is written as text; a frame's or series' categorical
    // column of Periods counts the rest where its blocks are walked (tree_size.cpp).
    constexpr size_t kPeriod = 128;
    // Each zoned Timestamp is made to be written out: 3-8 times, 3-8.7 us, where to_json
    // takes 0.25-0.35 us for an integer (10-30 times; a fixed zone's offset is
    // formatted anew each time); each Interval too, 9-16 times, and one of dates or
    // durations (each bound made as well) 20-50 times.
    constexpr size_t kZoned = 32, kInterval = 16, kIntervalOfTimes = 64;
    // to_csv formats each as text: 2.5-4.4 us a duration, 1.3-3.9 us a date, where a
    // float's to_json takes 0.13-0.18 us a unit.
    constexpr size_t kDuration = 16;
    constexpr size_t kDate = 16;
    if (of_type(obj, type_of("pandas.core.arrays.period", "PeriodArray"))) return kPeriod;
    // A complex label is written as an object of its attributes or formatted as text:
    // 4-7.5 us, as a complex value counts (tree_size.cpp).
    constexpr size_t kComplex = 64;
    if (is_ndarray(values) && kind_of(values) == 'c') return kComplex;
    if (of_type(obj, type_of("pandas.core.arrays.interval", "IntervalArray"))) {
        py::object dtype = field(values, "_dtype");
        py::object subtype = dtype ? field(dtype, "_subtype") : py::object();
        py::object kind = subtype ? py::getattr(subtype, "kind", py::none()) : py::none();
        const bool times = PyUnicode_Check(kind.ptr()) && (equal(kind, py::str("M")) || equal(kind, py::str("m")));
        return times ? kIntervalOfTimes : kInterval;
    }
    if (of_type(obj, type_of("pandas.core.arrays.timedeltas", "TimedeltaArray"))) return kDuration;
    if (of_type(obj, type_of("pandas.core.arrays.datetimes", "DatetimeArray"))) {
        py::object dtype = field(values, "_dtype");
        bool zoned = dtype && of_type(dtype.ptr(), type_of("pandas.core.dtypes.dtypes", "DatetimeTZDtype"));
        return zoned ? kZoned : kDate;
    }
    return 1;
}

namespace {

// Codes picking from `values`: through a categorical (whose own codes pick
// from its categories) down to the values that hold the parts.
void add_coded(py::object values, py::object codes, PyObject* categorical, Referred& out) {
    py::module_ numpy = np();
    if (PyList_CheckExact(codes.ptr())) {
        charge(py::len(codes));
        PyObject* array = PyObject_CallFunction(numpy.attr("asarray").ptr(), "Os", codes.ptr(), "intp");
        if (!array) {
            // Not codes at all: the checks refuse them.
            if (!PyErr_ExceptionMatches(PyExc_OverflowError) && !PyErr_ExceptionMatches(PyExc_TypeError) &&
                !PyErr_ExceptionMatches(PyExc_ValueError))
                throw py::error_already_set();
            PyErr_Clear();
            return;
        }
        codes = py::reinterpret_steal<py::object>(array);
    }
    if (!integer_array(codes)) return;
    codes = codes.attr("reshape")(-1).attr("astype")("intp");
    charge(py::len(codes));
    // A categorical's categories are never categorical themselves (the checks
    // refuse it); a few steps cover what pandas could make of one anyway.
    for (int step = 0; values && of_type(values.ptr(), categorical) && step < 8; ++step) {
        py::object inner = field(values, "_ndarray");
        if (!integer_array(inner) || py::len(inner) == 0) {
            values = py::object();
            break;
        }
        inner = inner.attr("reshape")(-1);
        py::object valid = numpy.attr("greater_equal")(codes, 0);
        py::object at = numpy.attr("clip")(codes, 0, py::len(inner) - 1);
        codes = numpy.attr("where")(valid, inner.attr("take")(at), -1).attr("astype")("intp");
        charge(py::len(codes));
        values = categories_of(values);
    }
    py::object picked = codes.attr("__getitem__")(numpy.attr("greater_equal")(codes, 0));
    const size_t count = py::len(picked);
    if (count == 0) return;
    const size_t per_code = units_per_code(values);
    // Whatever array holds the labels: an extension array backed by an object array
    // (pandas' string dtype) refers to the labels that array holds.
    if (values && !is_ndarray(values)) values = field(values, "_ndarray");
    if (!values || !is_ndarray(values) || py::len(values) == 0) {
        out.units = add_units(out.units, count, per_code);
        return;
    }
    if (!py::bool_(values.attr("dtype").attr("hasobject"))) {
        // Fixed-width labels (text or bytes of numpy's own dtypes) are written out whole at each code.
        size_t itemsize = py::cast<size_t>(values.attr("dtype").attr("itemsize"));
        char kind = kind_of(values);
        out.units = add_units(out.units, count, (kind == 'U' || kind == 'S') ? 1 + itemsize / 8 : per_code);
        return;
    }
    py::list parts = values.attr("ravel")("K").attr("tolist")();
    const size_t n = py::len(parts);
    py::list counts = numpy.attr("bincount")(numpy.attr("clip")(picked, 0, n - 1), py::arg("minlength") = n)
                          .attr("tolist")();
    for (size_t i = 0; i < n; ++i) {
        size_t times = py::cast<size_t>(counts[i]);
        if (times == 0) continue;
        out.parts.push_back(parts[i].ptr());
        out.counts.push_back(times);
    }
    out.keep.push_back(std::move(parts));
}

}  // namespace

CodedParts::CodedParts()
    : categorical_(type_of("pandas.core.arrays.categorical", "Categorical")),
      multi_index_(type_of("pandas.core.indexes.multi", "MultiIndex")) {}

bool CodedParts::operator()(PyObject* obj, Referred& out) const {
    if (of_type(obj, categorical_)) {
        py::object codes = field(obj, "_ndarray");
        if (!codes) return false;
        add_coded(categories_of(obj), codes, categorical_, out);
        return true;
    }
    if (of_type(obj, multi_index_)) {
        py::object levels = field(obj, "_levels"), codes = field(obj, "_codes");
        if (!levels || !codes || !PyList_Check(levels.ptr()) || !PyList_Check(codes.ptr())) return false;
        const size_t n = std::min(py::len(levels), py::len(codes));
        for (size_t i = 0; i < n; ++i) {
            py::handle level = PyList_GET_ITEM(levels.ptr(), static_cast<Py_ssize_t>(i));
            py::object code = py::reinterpret_borrow<py::object>(PyList_GET_ITEM(codes.ptr(), static_cast<Py_ssize_t>(i)));
            add_coded(index_values(level), code, categorical_, out);
        }
        return true;
    }
    return false;
}

}  // namespace loader
}  // namespace ruvo
