#include "db/loader/axis_labels.hpp"

#include <cstdint>
#include <vector>

#include "db/loader/support.hpp"

namespace ruvo {
namespace loader {
namespace {

// What a label of a fixed width (a number, a date) is written as, about.
constexpr size_t kFixedWidthBytes = 8;

bool of_type(py::handle obj, const char* module, const char* name) {
    py::object type = known(module, name);
    return PyType_Check(type.ptr()) && PyObject_TypeCheck(obj.ptr(), reinterpret_cast<PyTypeObject*>(type.ptr()));
}

size_t saturating_add(size_t a, size_t b) { return a > SIZE_MAX - 1 - b ? SIZE_MAX - 1 : a + b; }
size_t saturating_times(size_t a, size_t n) { return n != 0 && a > (SIZE_MAX - 1) / n ? SIZE_MAX - 1 : a * n; }

// An object label is written as text of its own: counted by its size as a tree, a
// unit for each 8 bytes.
constexpr size_t kObjectUnitBytes = 8;

// A character the writer escapes costs as much as copying 16 bytes (json_escaped).
constexpr size_t kEscapedBytes = 16;

size_t text_bytes(PyObject* item) {
    if (PyUnicode_Check(item))
        return saturating_add(static_cast<size_t>(PyUnicode_GET_LENGTH(item)) * PyUnicode_KIND(item),
                              saturating_times(kEscapedBytes, json_escaped(item)));
    return static_cast<size_t>(PyBytes_GET_SIZE(item));
}

// The bytes of the label each code picks (a fixed width where it picks none: a missing label).
std::vector<size_t> take(const std::vector<size_t>& picked, py::handle codes) {
    py::module_ numpy = np();
    py::object at = codes.attr("reshape")(-1).attr("astype")("int64");
    charge(py::len(at));
    const Py_ssize_t n = static_cast<Py_ssize_t>(picked.size());
    py::object valid = numpy.attr("logical_and")(numpy.attr("greater_equal")(at, 0), numpy.attr("less")(at, n));
    py::list listed(n);
    for (Py_ssize_t i = 0; i < n; ++i) listed[i] = py::int_(picked[static_cast<size_t>(i)]);
    py::object units = numpy.attr("array")(listed, "uint64");
    py::list out = numpy.attr("where")(valid, units.attr("take")(numpy.attr("clip")(at, 0, n - 1)), kFixedWidthBytes)
                       .attr("tolist")();
    std::vector<size_t> each;
    each.reserve(py::len(out));
    for (py::handle u : out) each.push_back(py::cast<size_t>(u));
    return each;
}

// The bytes of each label `values` holds, position by position (empty: a fixed
// width each, or labels not held in an array).
std::vector<size_t> bytes_of(py::object values, const std::function<size_t(PyObject*)>& object_units, int depth) {
    std::vector<size_t> bytes;
    if (!values || depth > 4) return bytes;
    if (of_type(values, "pandas.core.arrays.categorical", "Categorical")) {
        py::object codes = field(values, "_ndarray");
        py::object dtype = field(values, "_dtype");
        py::object categories = dtype ? index_values(field(dtype, "_categories")) : py::object();
        std::vector<size_t> picked = bytes_of(categories, object_units, depth + 1);
        if (picked.empty() || !codes || !is_ndarray(codes)) return bytes;
        return take(picked, codes);
    }
    if (!is_ndarray(values)) values = field(values, "_ndarray");  // text and date arrays
    if (!values || !is_ndarray(values)) return bytes;
    const char kind = kind_of(values);
    if (kind == 'U' || kind == 'S') {
        const size_t each = py::cast<size_t>(values.attr("dtype").attr("itemsize"));
        bytes.assign(py::len(values.attr("reshape")(-1)), each);
        return bytes;
    }
    if (kind != 'O') return bytes;
    py::list list = values.attr("ravel")("K").attr("tolist")();
    charge(py::len(list));
    for (py::handle item : list) {
        PyObject* obj = item.ptr();
        if (PyUnicode_Check(obj) || PyBytes_Check(obj))
            bytes.push_back(text_bytes(obj));
        else if (PyLong_Check(obj) && !PyBool_Check(obj))
            bytes.push_back(1 + _PyLong_NumBits(obj) * 3 / 10);  // its decimal digits
        else if (PyFloat_Check(obj) || PyBool_Check(obj) || obj == Py_None)
            bytes.push_back(kFixedWidthBytes);
        else
            bytes.push_back(saturating_times(object_units(obj), kObjectUnitBytes));
    }
    return bytes;
}

size_t total(const std::vector<size_t>& bytes, size_t count) {
    if (bytes.empty()) return saturating_times(count, kFixedWidthBytes);
    size_t sum = 0;
    for (size_t u : bytes) sum = saturating_add(sum, u);
    return sum;
}

size_t length(py::handle obj) {
    const Py_ssize_t n = PyObject_Size(obj.ptr());
    if (n < 0) {
        PyErr_Clear();
        return 0;
    }
    return static_cast<size_t>(n);
}

}  // namespace

size_t label_text_bytes(py::handle axis, const std::function<size_t(PyObject*)>& object_units) {
    // A range's labels are numbers; its _data would make them all.
    if (of_type(axis, "pandas.core.indexes.range", "RangeIndex")) return saturating_times(length(axis), kFixedWidthBytes);
    if (of_type(axis, "pandas.core.indexes.multi", "MultiIndex")) {
        py::object levels = field(axis, "_levels"), codes = field(axis, "_codes");
        if (!levels || !codes || !PyList_Check(levels.ptr()) || !PyList_Check(codes.ptr()))
            return saturating_times(length(axis), kFixedWidthBytes);
        size_t sum = 0;
        const size_t n = std::min(py::len(levels), py::len(codes));
        for (size_t i = 0; i < n; ++i) {
            std::vector<size_t> picked = bytes_of(index_values(levels[py::int_(i)]), object_units, 0);
            py::object level_codes = codes[py::int_(i)];
            if (!is_ndarray(level_codes)) continue;
            if (picked.empty()) {
                sum = saturating_add(sum, saturating_times(length(level_codes.attr("reshape")(-1)), kFixedWidthBytes));
                continue;
            }
            sum = saturating_add(sum, total(take(picked, level_codes), 0));
        }
        return sum;
    }
    return total(bytes_of(index_values(axis), object_units, 0), length(axis));
}

}  // namespace loader
}  // namespace ruvo
