// Lengths a row states in a few bytes but that a later use spells out: a range of
// 10**12 costs the row a dozen bytes, and the frame whose axis it is asks numpy for
// 7 TiB the first time a column is added. Such a length is bounded like one the row
// spells out: each by the row's size, and all of them together by the load's work
// budget (each is charged once, when the object stating it is made), so that a row
// of many short ranges does not add up to more than its size accounts for.
#include <algorithm>

#include "db/loader/checks.hpp"

namespace ruvo {
namespace loader {

// Small rows get a floor, so that a genuine frame of a few thousand rows and no
// columns still loads.
long long stated_limit() { return std::max<long long>(static_cast<long long>(row_size()), 1LL << 16); }

void check_stated_length(long long length, const std::string& what) {
    if (length > stated_limit()) fail(what + " is longer than its row accounts for");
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
