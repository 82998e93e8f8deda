// Lengths a row states in a few bytes but that a later use spells out: a range of
// 10**12 costs the row a dozen bytes, and the frame whose axis it is asks numpy for
// 7 TiB the first time a column is added. Such a length is bounded like one the row
// spells out: each by the row's size, and all of them together by the load's work
// budget (each is charged once, when the object stating it is made), so that a row
// of many short ranges does not add up to more than its size accounts for. The
// counts native code allocates by (a model's features, outputs, classes, depth) are
// such lengths too: a tree stating 400 million features is a few bytes, and its
// feature_importances_ 3 GB.
#include <algorithm>
#include <climits>
#include <cmath>
#include <string>

#include "db/loader/checks.hpp"
#include "db/loader/estimator_checks.hpp"

namespace ruvo {
namespace loader {

// Small rows get a floor, so that a genuine frame of a few thousand rows and no
// columns still loads.
long long stated_limit() { return std::max<long long>(static_cast<long long>(row_size()), 1LL << 16); }

void check_stated_length(long long length, const std::string& what) {
    if (length > stated_limit()) fail(what + " is longer than its row accounts for");
}

void check_stated_count(long long count, const std::string& what) {
    if (count > stated_limit()) fail(what + " is larger than its row accounts for");
}

long long stated_count(py::handle obj, long long lo, const std::string& what) {
    if (!is_number(obj)) fail(what + " is not an integer");
    py::int_ value(py::reinterpret_borrow<py::object>(obj));
    int overflow = 0;
    long long count = PyLong_AsLongLongAndOverflow(value.ptr(), &overflow);
    if (overflow > 0) count = LLONG_MAX;
    if (overflow < 0 || count < lo) fail(what + " is out of range");
    check_stated_count(count, what);
    return count;
}

long long range_length(py::handle range, const std::string& what) {
    if (!PyRange_Check(range.ptr())) fail(what + " holds no range");
    Py_ssize_t length = PyObject_Size(range.ptr());
    if (length < 0) {
        // Beyond what a length can hold.
        PyErr_Clear();
        fail(what + " is longer than its row accounts for");
    }
    check_stated_length(static_cast<long long>(length), what);
    return static_cast<long long>(length);
}

long long range_index_length(py::handle range) {
    const long long length = range_length(range, "a range index");
    // pandas makes a range index's labels with numpy's arange, which works its length out
    // in floating point: ceil((stop - start) / step). Where that rounds below the range's
    // own length, codes checked against the range read past the labels numpy made.
    // Bounds past int64 make arange fail instead, as pandas' own uses then do.
    py::object start = range.attr("start"), stop = range.attr("stop"), step = range.attr("step");
    PyObject* difference = PyNumber_Subtract(stop.ptr(), start.ptr());
    if (!difference) throw py::error_already_set();
    PyObject* quotient = PyNumber_TrueDivide(difference, step.ptr());
    Py_DECREF(difference);
    if (!quotient) {
        if (!PyErr_ExceptionMatches(PyExc_OverflowError)) throw py::error_already_set();
        PyErr_Clear();
        return length;
    }
    const double made = std::ceil(PyFloat_AsDouble(quotient));
    Py_DECREF(quotient);
    if (std::max(made, 0.0) != static_cast<double>(length))
        fail("a range index holds " + std::to_string(length) + " labels where numpy makes " +
             std::to_string(static_cast<long long>(std::max(made, 0.0))));
    return length;
}

void check_range(py::handle obj) { charge(static_cast<size_t>(range_length(obj, "a range"))); }

// Decimal("1e999999999") is a dozen bytes; int() or format(d, "f") spells out its
// billion digits. The digits themselves are spelled out in the row.
void check_decimal(py::handle obj) {
    if (!py::bool_(obj.attr("is_finite")())) return;
    long long exponent = py::cast<long long>(obj.attr("adjusted")());
    if (exponent < 0) exponent = -exponent;
    check_stated_length(exponent, "a decimal's exponent");
    charge(static_cast<size_t>(exponent));
}

}  // namespace loader
}  // namespace ruvo
