// pandas states and reconstructor arguments, checked before pandas trusts them.
#include "db/loader/checks.hpp"

#include <algorithm>
#include <cctype>
#include <cstring>
#include <map>
#include <set>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

namespace ruvo {
namespace loader {

// positions into arrays of the frame's length without checking them.
void check_placements(py::handle axes, const std::vector<std::pair<py::object, py::object>>& blocks, size_t ndim) {
    py::object Index = import("pandas").attr("Index");
    if (!PyList_Check(axes.ptr()) || py::len(axes) != ndim) fail("a frame's axes have the wrong form");
    for (py::handle axis : axes)
        if (!is_instance(axis, Index)) fail("a frame's axes have the wrong form");
    long long items = static_cast<long long>(py::len(axes[py::int_(0)]));
    // Columns of no rows and a range for an axis cost the pickle nothing, but
    // pandas spells out an array of every column's position.
    if (ndim == 2 && items > (1LL << 24)) fail("a frame has more columns than any stored pipeline holds");
    py::object covered = np().attr("zeros")(items, "int64");
    py::object BlockPlacement = import("pandas._libs.internals").attr("BlockPlacement");
    py::object ExtensionArray = import("pandas.api.extensions").attr("ExtensionArray");
    py::object ndarray = known("numpy", "ndarray");
    for (const auto& [values, locs] : blocks) {
        py::object placement = is_instance(locs, BlockPlacement) ? locs : BlockPlacement(locs);
        // Counted before a slice's positions are spelled out.
        if (static_cast<long long>(py::len(placement)) > items) fail("a frame's block covers rows outside the frame");
        py::object positions = placement.attr("as_array");
        if (py::len(positions) != 0 &&
            (!all_of(positions.attr("__ge__")(0)) || !all_of(positions.attr("__lt__")(items))))
            fail("a frame's block covers rows outside the frame");
        np().attr("add").attr("at")(covered, positions, 1);
        long long placed = static_cast<long long>(py::len(positions));
        long long length = ndim == 2 ? static_cast<long long>(py::len(axes[py::int_(1)])) : items;
        if (!is_instance(values, ndarray) && !is_instance(values, ExtensionArray))
            fail("a frame's block holds no array");
        // Extension arrays of a frame may be one-dimensional, in a block of one column.
        py::tuple shape = values.attr("shape");
        bool ok = ndim == 2 ? (shape.size() == 2 && py::cast<long long>(shape[0]) == placed &&
                               py::cast<long long>(shape[1]) == length) ||
                                  (shape.size() == 1 && placed == 1 && is_instance(values, ExtensionArray) &&
                                   py::cast<long long>(shape[0]) == length)
                            : shape.size() == 1 && py::cast<long long>(shape[0]) == length;
        if (!ok) fail("a frame's block does not match its rows");
    }
    if (!all_of(covered.attr("__eq__")(1))) fail("a frame's blocks do not cover each row once");
}

void check_manager_args(py::handle args) {
    py::tuple a = tuple_of(args, 2, "a block manager's arguments");
    py::object Block = import("pandas.core.internals.blocks").attr("Block");
    if (!PyTuple_Check(a[0].ptr()) && !PyList_Check(a[0].ptr())) fail("a block manager's blocks have the wrong form");
    std::vector<std::pair<py::object, py::object>> blocks;
    for (py::handle block : a[0]) {
        if (!is_instance(block, Block)) fail("a block manager's blocks have the wrong form");
        blocks.emplace_back(block.attr("values"), block.attr("mgr_locs"));
    }
    check_placements(a[1], blocks, 2);
}

void check_manager_state(py::handle manager, py::handle state) {
    if (!PyTuple_Check(state.ptr()) || py::len(state) < 4 || !PyDict_Check(state[py::int_(3)].ptr()))
        fail("a block manager's state has the wrong form");
    py::dict extra = state[py::int_(3)];
    if (!extra.contains("0.14.1") || !PyDict_Check(py::object(extra["0.14.1"]).ptr()))
        fail("a block manager's state has the wrong form");
    py::dict d = extra["0.14.1"];
    if (!d.contains("axes") || !d.contains("blocks") || !PyList_Check(py::object(d["blocks"]).ptr()))
        fail("a block manager's state has the wrong form");
    std::vector<std::pair<py::object, py::object>> blocks;
    for (py::handle block : py::object(d["blocks"])) {
        if (!PyDict_Check(block.ptr()) || !block.contains("values") || !block.contains("mgr_locs"))
            fail("a block manager's state has the wrong form");
        blocks.emplace_back(block["values"], block["mgr_locs"]);
    }
    size_t ndim = py::cast<size_t>(manager.attr("ndim"));
    if (ndim == 1 && blocks.size() != 1) fail("a series' state has the wrong form");
    check_placements(d["axes"], blocks, ndim);
}

void check_block_args(py::handle args) {
    py::tuple a = tuple_of(args, 3, "a block's arguments");
    int_in(a[2], 1, 2, "a block's dimension");
    if (!PySlice_Check(a[1].ptr())) {
        py::object positions = ndarray_of(a[1], "intp", 1, "a block's positions");
        if (py::len(positions) != 0 && !all_of(positions.attr("__ge__")(0)))
            fail("a block's positions are negative");
    }
}

// XGBoost serializes a booster as UBJSON, and neither its reader nor its trees
// check what they are given: the lengths and counts must stay within the buffer,

// Categorical codes index the categories, and the date, time-span and period
// arrays read their buffer as 64-bit integers: pandas trusts both.
void check_backed_array_state(py::handle target, py::handle state) {
    py::tuple s = tuple_of(state, 3, "a pandas array's state");
    py::object values = s[1];
    if (Py_TYPE(values.ptr()) != reinterpret_cast<PyTypeObject*>(known("numpy", "ndarray").ptr()))
        fail("a pandas array's state holds no array");
    std::string kind = py::str(values.attr("dtype").attr("kind"));
    const std::string name = type_name(target);
    if (name == "pandas.core.arrays.categorical.Categorical") {
        if (!is_instance(s[0], known("pandas.core.dtypes.dtypes", "CategoricalDtype")) || kind != "i" ||
            py::cast<int>(values.attr("ndim")) != 1)
            fail("a categorical's state has the wrong form");
        long long categories = static_cast<long long>(py::len(s[0].attr("categories")));
        if (py::len(values) != 0 &&
            (!all_of(values.attr("__ge__")(-1)) || !all_of(values.attr("__lt__")(categories))))
            fail("a categorical's codes point outside its categories");
    } else if ((name == "pandas.core.arrays.datetimes.DatetimeArray" && kind != "M") ||
               (name == "pandas.core.arrays.timedeltas.TimedeltaArray" && kind != "m") ||
               (name == "pandas.core.arrays.period.PeriodArray" &&
                !equal(values.attr("dtype"), known("numpy", "dtype")("int64")))) {
        fail("a pandas array's values have the wrong type");
    }
}

// cls.from_arrays) for whatever class they are handed, and MultiIndex takes its
// codes without checking them against its levels.
void check_index_args(py::handle args, const char* module, const char* base) {
    py::tuple a = tuple_of(args, 2, "an index's arguments");
    if (!is_subclass(a[0], known(module, base)) || !PyDict_Check(a[1].ptr()))
        fail("it rebuilds an index of " + type_name(a[0]) + " through " + base);
    PyObject *key, *value;
    Py_ssize_t pos = 0;
    while (PyDict_Next(a[1].ptr(), &pos, &key, &value))
        if (!PyUnicode_Check(key) || PyRange_Check(value)) fail("an index's attributes have the wrong form");
    py::dict d = py::reinterpret_borrow<py::dict>(a[1]);
    if (is_subclass(a[0], known("pandas.core.indexes.multi", "MultiIndex"))) {
        if (!d.contains("levels") || !d.contains("codes")) fail("a multi-index's levels or codes are missing");
        py::object levels = d["levels"], codes = d["codes"];
        if (!PyList_Check(levels.ptr()) && !PyTuple_Check(levels.ptr())) fail("a multi-index's levels have the wrong form");
        if (!PyList_Check(codes.ptr()) && !PyTuple_Check(codes.ptr())) fail("a multi-index's codes have the wrong form");
        if (py::len(levels) != py::len(codes)) fail("a multi-index's codes do not match its levels");
        for (size_t i = 0; i < py::len(codes); ++i) {
            py::object level = levels[py::int_(i)];
            if (!is_instance(level, known("pandas.core.indexes.base", "Index")) &&
                !PyList_Check(level.ptr()) && !is_instance(level, known("numpy", "ndarray")))
                fail("a multi-index's levels have the wrong form");
            py::object code = np().attr("asarray")(codes[py::int_(i)]);
            std::string kind = py::str(code.attr("dtype").attr("kind"));
            if (py::cast<int>(code.attr("ndim")) != 1 || (kind != "i" && kind != "u"))
                fail("a multi-index's codes have the wrong form");
            if (py::len(code) != 0 && (!all_of(code.attr("__ge__")(-1)) || !all_of(code.attr("__lt__")(py::len(level)))))
                fail("a multi-index's codes point outside its levels");
        }
    }
}

}  // namespace loader
}  // namespace ruvo
