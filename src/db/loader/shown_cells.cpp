#include "db/loader/shown_cells.hpp"

#include <algorithm>
#include <cstdint>
#include <string>

#include "db/loader/support.hpp"

namespace ruvo {
namespace loader {
namespace {

// pandas' defaults: a sequence shows its first 100 items, three levels deep.
constexpr size_t kItems = 100, kLevels = 3;
// A sequence met in a frame's repr: 80-140 us (twice a series' or an index's); each
// item it shows, 1.5-4 us more; an array shown with str, 30 us more than its values.
constexpr size_t kSequence = 800, kItem = 24, kArray = 192;

size_t add(size_t a, size_t b) { return a > SIZE_MAX - 1 - b ? SIZE_MAX - 1 : a + b; }
size_t times(size_t a, size_t n) { return n != 0 && a > (SIZE_MAX - 1) / n ? SIZE_MAX - 1 : a * n; }

bool of_type(PyObject* obj, const char* module, const char* name) {
    py::object type = known(module, name);
    return PyType_Check(type.ptr()) && PyObject_TypeCheck(obj, reinterpret_cast<PyTypeObject*>(type.ptr()));
}

std::vector<size_t> shape_of(PyObject* array) {
    std::vector<size_t> shape;
    py::object extents = py::getattr(array, "shape", py::none());
    if (PyTuple_Check(extents.ptr()))
        for (py::handle extent : extents) shape.push_back(count_of(extent.ptr()));
    return shape;
}

// Whether pandas takes it for a sequence: it can be iterated and has a length
// (text and bytes aside).
bool is_sequence(PyObject* obj) {
    if (PyUnicode_Check(obj) || PyBytes_Check(obj)) return false;
    PyTypeObject* type = Py_TYPE(obj);
    const bool iterable = type->tp_iter || PySequence_Check(obj);
    const bool sized = (type->tp_as_sequence && type->tp_as_sequence->sq_length) ||
                       (type->tp_as_mapping && type->tp_as_mapping->mp_length);
    return iterable && sized;
}

// Whether its iteration is code of Python or of a library the load trusts.
bool iterated_safely(PyObject* obj) {
    py::object module = py::getattr(reinterpret_cast<PyObject*>(Py_TYPE(obj)), "__module__", py::none());
    if (!PyUnicode_Check(module.ptr())) return false;
    std::string name = module.cast<std::string>();
    name = name.substr(0, name.find('.'));
    return name == "builtins" || name == "collections" || name == "numpy" || name == "pandas";
}

// What pandas iterates of a frame (its column labels), a series, an index or an
// extension array, cut to its first items by position: iterating one whole makes
// every interval (or a date's first 10,000) before the first is shown.
py::object head_of(PyObject* obj) {
    py::handle held(obj);
    py::object first = py::reinterpret_steal<py::object>(PySlice_New(nullptr, py::int_(kItems).ptr(), nullptr));
    if (!first) throw py::error_already_set();
    if (of_type(obj, "pandas", "DataFrame")) return py::getattr(held, "columns").attr("__getitem__")(first);
    if (of_type(obj, "pandas", "Series")) return py::getattr(held, "iloc").attr("__getitem__")(first);
    if (of_type(obj, "pandas", "Index") || of_type(obj, "pandas.core.arrays.base", "ExtensionArray"))
        return held.attr("__getitem__")(first);
    return py::reinterpret_borrow<py::object>(obj);
}

// Showing an index of intervals of dates or durations (a frame's column labels among
// them) in a list makes each of its intervals: 22-57 us one at each reference shown
// (one of numbers, 1-3.5 us, costs what its bounds count).
size_t intervals_made(PyObject* obj) {
    constexpr size_t kIntervalMade = 384;
    py::object labels = of_type(obj, "pandas", "DataFrame") ? py::getattr(py::handle(obj), "columns", py::none())
                                                            : py::reinterpret_borrow<py::object>(obj);
    if (!of_type(labels.ptr(), "pandas", "Index")) return 0;
    py::object values = index_values(labels);
    if (!values || !of_type(values.ptr(), "pandas.core.arrays.interval", "IntervalArray")) return 0;
    py::object subtype = py::getattr(py::getattr(values, "dtype", py::none()), "subtype", py::none());
    py::object kind = py::getattr(subtype, "kind", py::none());
    if (!PyUnicode_Check(kind.ptr()) || (kind.cast<std::string>() != "M" && kind.cast<std::string>() != "m")) return 0;
    py::object left = field(values, "_left");
    return left ? times(kIntervalMade, count_of(py::getattr(left, "size", py::none()).ptr())) : 0;
}

}  // namespace

size_t ShownCells::operator()(PyObject* values) const {
    if (!values || !of_type(values, "numpy", "ndarray")) return 0;
    py::object dtype = py::getattr(values, "dtype", py::none());
    if (!py::bool_(py::getattr(dtype, "hasobject", py::bool_(false)))) return 0;
    const std::vector<size_t> shape = shape_of(values);
    if (shape.empty() || shape.size() > 2) return 0;
    // A repr shows a frame's 60 rows (of more: the first and last 5) and 20 columns,
    // fitted to a terminal up to 80 (of more: the first and last 40); a series' 60
    // (of more: 10), an index's 100 (of more: 20), a frame's column labels as its
    // columns. Of more than 100 columns or labels, the first and last 50 count.
    auto shown = [](size_t n, size_t all, size_t ends) {
        std::vector<size_t> at;
        for (size_t i = 0; i < (n <= all ? n : ends); ++i) at.push_back(i);
        if (n > all)
            for (size_t i = n - ends; i < n; ++i) at.push_back(i);
        return at;
    };
    const std::vector<size_t> rows = shape.size() == 1 ? shown(shape[0], 100, 50) : shown(shape[1], 60, 5);
    const std::vector<size_t> columns = shape.size() == 1 ? std::vector<size_t>{0} : shown(shape[0], 100, 50);
    py::handle array(values);
    size_t units = 0;
    charge(rows.size() * columns.size());
    for (size_t column : columns)
        for (size_t row : rows) {
            py::object item = shape.size() == 1 ? array.attr("item")(row) : array.attr("item")(column, row);
            keep_.push_back(item);
            units = add(units, cell(item.ptr(), 0));
        }
    return units;
}

size_t ShownCells::picked(PyObject* labels, PyObject* codes) const {
    if (!labels || !codes || !of_type(labels, "numpy", "ndarray") || !of_type(codes, "numpy", "ndarray")) return 0;
    py::object dtype = py::getattr(labels, "dtype", py::none());
    if (!py::bool_(py::getattr(dtype, "hasobject", py::bool_(false)))) return 0;
    const std::vector<size_t> label_shape = shape_of(labels), code_shape = shape_of(codes);
    if (label_shape.size() != 1 || code_shape.size() != 1) return 0;
    constexpr size_t kFirst = 100, kLast = 50;
    const size_t n = code_shape[0];
    std::vector<size_t> at;
    for (size_t i = 0; i < std::min(n, kFirst); ++i) at.push_back(i);
    for (size_t i = std::max(kFirst, n >= kLast ? n - kLast : 0); i < n; ++i) at.push_back(i);
    charge(at.size());
    py::handle array(labels), picks(codes);
    size_t units = 0;
    for (size_t i : at) {
        py::object code = picks.attr("item")(i);
        if (!PyLong_Check(code.ptr())) continue;
        const long long k = PyLong_AsLongLong(code.ptr());
        if (k == -1 && PyErr_Occurred()) {
            PyErr_Clear();
            continue;
        }
        if (k < 0 || static_cast<size_t>(k) >= label_shape[0]) continue;  // a missing value
        py::object item = array.attr("item")(k);
        keep_.push_back(item);
        units = add(units, cell(item.ptr(), 0));
    }
    return units;
}

size_t ShownCells::cell(PyObject* obj, size_t level) const {
    if (level >= kLevels) return shown_whole(obj);
    auto found = seen_[level].find(obj);
    if (found != seen_[level].end()) return found->second;
    charge(1);
    size_t units = 0;
    std::vector<py::object> items;  // held: reading one item may run code
    const bool array = of_type(obj, "numpy", "ndarray");
    if (PyDict_Check(obj)) {
        PyObject *key, *value;
        Py_ssize_t pos = 0;
        for (size_t n = 0; n < kItems && PyDict_Next(obj, &pos, &key, &value); ++n) {
            items.push_back(py::reinterpret_borrow<py::object>(key));
            items.push_back(py::reinterpret_borrow<py::object>(value));
        }
        units = kSequence;
    } else if (PyList_Check(obj) || PyTuple_Check(obj)) {
        PyObject** at = PySequence_Fast_ITEMS(obj);
        for (size_t i = 0; i < std::min<size_t>(kItems, PySequence_Fast_GET_SIZE(obj)); ++i)
            items.push_back(py::reinterpret_borrow<py::object>(at[i]));
        units = kSequence;
    } else if (PyAnySet_Check(obj)) {
        PyObject* key;
        Py_hash_t hash;
        Py_ssize_t pos = 0;
        for (size_t n = 0; n < kItems && _PySet_NextEntry(obj, &pos, &key, &hash); ++n)
            items.push_back(py::reinterpret_borrow<py::object>(key));
        units = kSequence;
    } else if (array) {
        py::object dtype = py::getattr(obj, "dtype", py::none());
        const std::vector<size_t> shape = shape_of(obj);
        if (shape.empty()) {
            units = add(kArray, printed_(obj));  // no length: shown with str
        } else if (!py::bool_(py::getattr(dtype, "hasobject", py::bool_(false)))) {
            units = numbers(dtype.ptr(), shape, level);
        } else {
            units = kSequence;
            py::handle held(obj);
            for (size_t i = 0; i < std::min(kItems, shape[0]); ++i) {
                py::object item = held[py::int_(i)];
                keep_.push_back(item);
                items.push_back(item);
            }
        }
    } else if ((of_type(obj, "pandas", "Series") || of_type(obj, "pandas", "Index")) &&
               of_type(py::getattr(obj, "_values", py::none()).ptr(), "numpy", "ndarray")) {
        py::object values = py::getattr(obj, "_values");
        keep_.push_back(values);
        units = cell(values.ptr(), level);  // shown as its values are
    } else if (is_sequence(obj)) {
        units = kSequence;
        if (iterated_safely(obj)) {
            // What a library cannot iterate (labels it cannot make) its printer cannot
            // show either: it raises the same, and shows nothing.
            py::object first;
            try {
                units = add(units, intervals_made(obj));
                first = py::list(py::module_::import("itertools").attr("islice")(head_of(obj), kItems));
            } catch (py::error_already_set& e) {
                if (!e.matches(PyExc_Exception) || e.matches(PyExc_MemoryError) || e.matches(unpickling_error().ptr()))
                    throw;
            }
            if (first) {
                keep_.push_back(first);
                for (py::handle item : first) items.push_back(py::reinterpret_borrow<py::object>(item));
            }
        }
    } else {
        units = add(printed_(obj), written_(obj));  // shown with str
    }
    charge(items.size());
    units = add(units, times(kItem, items.size()));
    for (const py::object& item : items) units = add(units, cell(item.ptr(), level + 1));
    seen_[level].emplace(obj, units);
    return units;
}

// What lies three levels down is shown with str, whole: an array by numpy's printer, a
// plain value as it is written, anything else as it counts as a tree, at each path
// that reaches it (a container holding itself k times is reached k**3 times, and the
// tree counts each of its references to itself once).
size_t ShownCells::shown_whole(PyObject* obj) const {
    if (of_type(obj, "numpy", "ndarray")) return add(kArray, printed_(obj));
    if (const size_t record = printed_(obj)) return record;
    const bool plain = PyUnicode_Check(obj) || PyBytes_Check(obj) || PyLong_Check(obj) || PyFloat_Check(obj) ||
                       PyComplex_Check(obj) || obj == Py_None;
    return plain ? written_(obj) : printed_.tree_units(obj);
}

// An array of numbers, dates or text met `level` deep: each item along its first
// axis a level down, and what numpy's printer takes for what lies three levels down.
size_t ShownCells::numbers(PyObject* dtype, const std::vector<size_t>& shape, size_t level) const {
    if (shape.empty()) return printed_.of_shape(dtype, shape);  // a scalar: a record's fields
    if (level >= kLevels) return add(kArray, printed_.of_shape(dtype, shape));
    const std::vector<size_t> inner(shape.begin() + 1, shape.end());
    return add(kSequence, times(std::min(kItems, shape[0]), add(kItem, numbers(dtype, inner, level + 1))));
}

}  // namespace loader
}  // namespace ruvo
