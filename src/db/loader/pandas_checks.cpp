// pandas states and reconstructor arguments, checked before pandas sees them: every
// part is of the exact class genuine pickles hold there, so that pandas (and numpy
// under it) never runs on an object that could answer for itself.
#include "db/loader/checks.hpp"

#include <initializer_list>
#include <string>
#include <utility>
#include <vector>

namespace ruvo {
namespace loader {
namespace {

// Checks pandas pickle states and reconstructor arguments, and reports through fail when a part
// has the wrong class, shape or key. check_pandas_state picks a check by the exact class of the
// object being restored. The reconstructor checks are separate entry points for manager, block,
// backed-array and index arguments. Both the manager arguments and the manager state reduce their
// blocks to (values, positions) pairs and pass them to check_placements, which tests the axes and
// confirms that each item is covered once. names_only limits a dict to the keys pandas writes.
// charge is called with the length of each array the checks build, before or as it is built.
bool is_class(py::handle obj, const char* module, const char* name) { return obj.ptr() == known(module, name).ptr(); }

// A key that is not an exact str returns false, so names_only refuses it even when it would
// compare equal to an allowed name.
bool named_in(PyObject* key, std::initializer_list<const char*> names) {
    if (!PyUnicode_CheckExact(key)) return false;
    for (const char* name : names)
        if (PyUnicode_CompareWithASCIIString(key, name) == 0) return true;
    return false;
}

// An exact dict naming nothing but `names`.
py::dict names_only(py::handle state, std::initializer_list<const char*> names, const std::string& what) {
    // Only unknown keys are refused; an allowed name may be absent, so callers test each Found
    // before using it. The dict returned is the caller's own object, viewed through a borrowed
    // reference.
    if (!PyDict_CheckExact(state.ptr())) fail(what + " has the wrong form");
    PyObject *key, *value;
    Py_ssize_t pos = 0;
    while (PyDict_Next(state.ptr(), &pos, &key, &value))
        if (!named_in(key, names)) fail(what + " names an attribute pandas never sets");
    return py::reinterpret_borrow<py::dict>(state);
}

// Absence shows as a false Found; a present entry is reached through * or ->.
Found item(const py::dict& d, const char* name) { return dict_entry(d, name, d, "a pandas state"); }

// A slice of exact ints (None for its step), as a block's placement.
bool int_slice(py::handle obj) {
    // The type comparison admits only slice itself. For example, slice(0, 3) passes, while
    // slice(None, 3) and slice(0, 3.0) fail because start and stop must both be exact ints.
    if (!PySlice_Check(obj.ptr()) || Py_TYPE(obj.ptr()) != &PySlice_Type) return false;
    auto* s = reinterpret_cast<PySliceObject*>(obj.ptr());
    return PyLong_CheckExact(s->start) && PyLong_CheckExact(s->stop) && (s->step == Py_None || PyLong_CheckExact(s->step));
}

// The positions of a block: a BlockPlacement pandas made, a slice, or an exact array
// of integers.
py::object placement_of(py::handle locs) {
    // A BlockPlacement of the exact class is kept unchanged; otherwise the slice or array is
    // wrapped by calling BlockPlacement on it.
    py::object BlockPlacement = known("pandas._libs.internals", "BlockPlacement");
    if (is_exact(locs, BlockPlacement)) return py::reinterpret_borrow<py::object>(locs);
    // Kind 'i' admits only signed integer arrays, so an unsigned or float array of positions is
    // refused even if its values are whole.
    if (int_slice(locs) || (is_ndarray(locs) && py::cast<int>(locs.attr("ndim")) == 1 && kind_of(locs) == 'i'))
        return BlockPlacement(locs);
    fail("a frame's block placement has the wrong form");
}

}  // namespace

// Every row of the frame in exactly one block: pandas writes each block's
// positions into arrays of the frame's length without checking them.
void check_placements(py::handle axes, const std::vector<std::pair<py::object, py::object>>& blocks, size_t ndim) {
    // axes must be an exact list with one index per dimension, and each index passes check_index
    // before any length is read from it.
    if (!PyList_CheckExact(axes.ptr()) || py::len(axes) != ndim) fail("a frame's axes have the wrong form");
    for (py::handle axis : axes) {
        if (!is_index(axis)) fail("a frame's axes have the wrong form");
        check_index(axis);
    }
    // Axis 0 counts the items that blocks are placed over, and for a frame axis 1 gives each
    // block's length. A frame with 3 columns and 5 rows has items 3 and length 5, so a block
    // placed at [0, 2] must hold values of shape (2, 5).
    long long items = static_cast<long long>(py::len(axes[py::int_(0)]));
    // Each axis was bounded by the row's size as an index; the check below spells
    // out an array of every position.
    charge(static_cast<size_t>(items));
    long long length = ndim == 2 ? static_cast<long long>(py::len(axes[py::int_(1)])) : items;
    // covered[i] counts how many blocks claim item i; the check after the loop needs every count
    // to be exactly 1.
    py::object covered = np().attr("zeros")(items, "int64");
    for (const auto& [values, locs] : blocks) {
        py::object placement = placement_of(locs);
        // Counted before a slice's positions are spelled out.
        if (static_cast<long long>(py::len(placement)) > items) fail("a frame's block covers rows outside the frame");
        py::object positions = placement.attr("as_array");
        long long placed = static_cast<long long>(py::len(positions));
        charge(static_cast<size_t>(placed));
        // An empty placement skips min and max, since numpy has no minimum of an empty array. Any
        // other placement must lie within 0 to items - 1.
        if (placed != 0 && (py::cast<long long>(positions.attr("min")()) < 0 ||
                            py::cast<long long>(positions.attr("max")()) >= items))
            fail("a frame's block covers rows outside the frame");
        // add.at is unbuffered, so a position repeated in one block counts each time. Positions
        // [1, 1] leave covered[1] at 2 and fail below.
        np().attr("add").attr("at")(covered, positions, 1);
        check_pandas_values(values, static_cast<int>(ndim), "a frame's block values");
        // Extension arrays of a frame may be one-dimensional, in a block of one column.
        py::tuple shape = values.attr("shape");
        // A frame block is either 2-d with one row per placed item, or a non-ndarray 1-d extension
        // array that holds exactly one item. A series block is always 1-d of the axis length.
        bool ok = ndim == 2 ? (shape.size() == 2 && py::cast<long long>(shape[0]) == placed &&
                               py::cast<long long>(shape[1]) == length) ||
                                  (shape.size() == 1 && placed == 1 && !is_ndarray(values) &&
                                   py::cast<long long>(shape[0]) == length)
                            : shape.size() == 1 && py::cast<long long>(shape[0]) == length;
        if (!ok) fail("a frame's block does not match its rows");
    }
    // When there are no items, covered is empty, min and max are skipped, and blocks with empty
    // placements pass.
    if (items != 0 && (py::cast<long long>(covered.attr("min")()) != 1 || py::cast<long long>(covered.attr("max")()) != 1))
        fail("a frame's blocks do not cover each row once");
}

void check_manager_args(py::handle args) {
    // The two arguments are the block sequence and the axes list.
    py::tuple a = tuple_of(args, 2, "a block manager's arguments");
    py::object shared = known("pandas._libs.internals", "SharedBlock");
    if (!PyTuple_CheckExact(a[0].ptr()) && !PyList_CheckExact(a[0].ptr()))
        fail("a block manager's blocks have the wrong form");
    std::vector<std::pair<py::object, py::object>> blocks;
    for (py::handle block : a[0]) {
        // Blocks come only from _unpickle_block: pandas' own classes.
        py::handle type = reinterpret_cast<PyObject*>(Py_TYPE(block.ptr()));
        py::object module = py::getattr(type, "__module__", py::none());
        if (!is_subclass(type, shared) || !PyUnicode_Check(module.ptr()) ||
            module.cast<std::string>() != "pandas.core.internals.blocks")
            fail("a block manager's blocks have the wrong form");
        // Each block is reduced to its values and _mgr_locs, the same pair that the state form
        // reads from dict keys.
        blocks.emplace_back(attribute(block, "values", "a block"), attribute(block, "_mgr_locs", "a block"));
    }
    // Manager arguments always describe a 2-d frame.
    check_placements(a[1], blocks, 2);
}

void check_manager_state(py::handle manager, py::handle state) {
    // Only element 3 of the tuple is read. It must be an exact dict holding, under its fixed key,
    // a further dict with "axes" and a list of block dicts.
    if (!PyTuple_CheckExact(state.ptr()) || py::len(state) < 4 || !PyDict_CheckExact(state[py::int_(3)].ptr()))
        fail("a block manager's state has the wrong form");
    py::dict extra = state[py::int_(3)];
    Found inner = item(extra, "0.14.1");
    if (!inner || !PyDict_CheckExact(inner->ptr())) fail("a block manager's state has the wrong form");
    py::dict d = *inner;
    Found axes = item(d, "axes"), listed = item(d, "blocks");
    if (!axes || !listed || !PyList_CheckExact(listed->ptr())) fail("a block manager's state has the wrong form");
    std::vector<std::pair<py::object, py::object>> blocks;
    for (py::handle block : *listed) {
        if (!PyDict_CheckExact(block.ptr())) fail("a block manager's state has the wrong form");
        // Each block dict must give both "values" and "mgr_locs"; any other keys in it are ignored
        // here.
        Found values = item(py::reinterpret_borrow<py::dict>(block), "values");
        Found locs = item(py::reinterpret_borrow<py::dict>(block), "mgr_locs");
        if (!values || !locs) fail("a block manager's state has the wrong form");
        blocks.emplace_back(*values, *locs);
    }
    // Only the exact SingleBlockManager is treated as 1-d, and its state must then list exactly
    // one block.
    size_t ndim = is_exact(manager, known("pandas.core.internals.managers", "SingleBlockManager")) ? 1 : 2;
    if (ndim == 1 && blocks.size() != 1) fail("a series' state has the wrong form");
    check_placements(axes, blocks, ndim);
}

void check_block_args(py::handle args) {
    py::tuple a = tuple_of(args, 3, "a block's arguments");
    // The dimension must be an int from 1 to 2.
    long long ndim = int_in(a[2], 1, 2, "a block's dimension");
    // An exact int slice is accepted as it is. Anything else must convert to a 1-d intp array, and
    // only negative entries are refused here; an empty array passes.
    if (!int_slice(a[1])) {
        py::object positions = ndarray_of(a[1], "intp", 1, "a block's positions");
        if (py::len(positions) != 0 && py::cast<long long>(positions.attr("min")()) < 0)
            fail("a block's positions are negative");
    }
    check_pandas_values(a[0], static_cast<int>(ndim), "a block's values");
}

// __pyx_unpickle_NDArrayBacked(cls, checksum, None) makes a bare array of cls.
void check_backed_args(py::handle args) {
    py::tuple a = tuple_of(args, 3, "a pandas array's arguments");
    // A non-None third argument would be applied as state here; requiring None leaves that state
    // to check_backed_array_state.
    if (!a[2].is_none()) fail("a pandas array's state bypasses its checks");
    py::handle cls = a[0];
    // Each comparison is by identity with the named class, so subclasses of these five arrays are
    // refused.
    if (!is_class(cls, "pandas.core.arrays.categorical", "Categorical") &&
        !is_class(cls, "pandas.core.arrays.datetimes", "DatetimeArray") &&
        !is_class(cls, "pandas.core.arrays.timedeltas", "TimedeltaArray") &&
        !is_class(cls, "pandas.core.arrays.period", "PeriodArray") &&
        !is_class(cls, "pandas.core.arrays.string_", "StringArray"))
        fail("it makes a pandas array of " + type_name(cls));
}

// NDArrayBacked.__setstate__((dtype, values, attributes)): the attributes are set
// one by one after the values; what they leave is checked on the array itself.
void check_backed_array_state(py::handle target, py::handle state) {
    // The tuple is (dtype, values, attributes), and its values must be an ndarray.
    if (!PyTuple_CheckExact(state.ptr()) || PyTuple_GET_SIZE(state.ptr()) != 3)
        fail("a pandas array's state has the wrong form");
    py::tuple s = py::reinterpret_borrow<py::tuple>(state);
    if (!is_ndarray(s[1])) fail("a pandas array's state holds no array");
    py::object dtype = s[0];
    // A dtype counts as numpy's when the class of its class is the same as the class of
    // numpy.dtype's class.
    bool numpy_dtype = Py_TYPE(Py_TYPE(dtype.ptr())) == Py_TYPE(known("numpy", "dtype").ptr());
    bool dated = false;
    const char* dtypes = "pandas.core.dtypes.dtypes";
    // Each target accepts only its own dtype. dated marks the three time-based arrays, which alone
    // may also carry _freq.
    if (is_exact(target, known("pandas.core.arrays.categorical", "Categorical"))) {
        if (!is_exact(dtype, known(dtypes, "CategoricalDtype"))) fail("a categorical's state has the wrong form");
    } else if (is_exact(target, known("pandas.core.arrays.datetimes", "DatetimeArray"))) {
        if (!numpy_dtype && !is_exact(dtype, known(dtypes, "DatetimeTZDtype")))
            fail("a pandas array's state has the wrong form");
        dated = true;
    } else if (is_exact(target, known("pandas.core.arrays.timedeltas", "TimedeltaArray"))) {
        if (!numpy_dtype) fail("a pandas array's state has the wrong form");
        dated = true;
    } else if (is_exact(target, known("pandas.core.arrays.period", "PeriodArray"))) {
        if (!is_exact(dtype, known(dtypes, "PeriodDtype"))) fail("a pandas array's state has the wrong form");
        dated = true;
    } else if (is_exact(target, known("pandas.core.arrays.string_", "StringArray"))) {
        if (!is_exact(dtype, known("pandas.core.arrays.string_", "StringDtype")))
            fail("a pandas array's state has the wrong form");
    } else {
        fail("a pandas array's state has the wrong form");
    }
    // For example, a Categorical state whose attributes include _freq fails here, while a
    // PeriodArray state may hold _freq, _cache, both or neither.
    py::dict attributes = dated ? names_only(s[2], {"_freq", "_cache"}, "a pandas array's state")
                                : names_only(s[2], {"_cache"}, "a pandas array's state");
    Found freq = item(attributes, "_freq"), cache = item(attributes, "_cache");
    // A present _freq must be None or an offset, and a present _cache must be an exact dict.
    if (freq && !freq->is_none() && !is_offset(freq)) fail("a pandas array's frequency is not an offset");
    if (cache && !PyDict_CheckExact(cache->ptr())) fail("a pandas array's state has the wrong form");
}

// Index reconstructors call cls.__new__(cls, **d) (or cls._simple_new, or
// cls.from_arrays) for whatever class they are handed, and MultiIndex takes its
// codes without checking them against its levels.
void check_index_args(py::handle args, const char* module, const char* base) {
    // The arguments are (cls, dict). base names the class that module provides and that cls must
    // subclass.
    py::tuple a = tuple_of(args, 2, "an index's arguments");
    py::handle cls = a[0];
    bool datetime = std::string(base) == "DatetimeIndex", interval = std::string(base) == "IntervalIndex";
    auto is = [&](const char* where, const char* name) { return is_class(cls, where, name); };
    bool multi = is("pandas.core.indexes.multi", "MultiIndex"), range = is("pandas.core.indexes.range", "RangeIndex");
    // cls must be one of the listed classes by identity and also a subclass of module.base, so the
    // same class is accepted only through a base it inherits.
    bool index = multi || range || is("pandas.core.indexes.base", "Index") ||
                 is("pandas.core.indexes.numeric", "Int64Index") || is("pandas.core.indexes.numeric", "UInt64Index") ||
                 is("pandas.core.indexes.numeric", "Float64Index") ||
                 is("pandas.core.indexes.category", "CategoricalIndex") ||
                 is("pandas.core.indexes.datetimes", "DatetimeIndex") ||
                 is("pandas.core.indexes.timedeltas", "TimedeltaIndex") ||
                 is("pandas.core.indexes.period", "PeriodIndex") || is("pandas.core.indexes.interval", "IntervalIndex");
    if (!index || !is_subclass(cls, known(module, base)) || !PyDict_CheckExact(a[1].ptr()))
        fail("it rebuilds an index of " + type_name(cls) + " through " + base);
    py::dict d = py::reinterpret_borrow<py::dict>(a[1]);
    if (datetime) {
        // Other values are read as datetimes of the unit their dtype does not carry.
        Found data = item(d, "data");
        if (!data || !is_exact(data, known("pandas.core.arrays.datetimes", "DatetimeArray")))
            fail("a datetime index holds no datetimes");
    }
    // Each kind of index has its own key set; for example, a RangeIndex dict holding "data" fails
    // here.
    if (multi) names_only(d, {"levels", "codes", "names", "sortorder"}, "an index's attributes");
    else if (range) names_only(d, {"start", "stop", "step", "name"}, "an index's attributes");
    else if (interval) names_only(d, {"left", "right", "closed", "name"}, "an index's attributes");
    else names_only(d, {"data", "name"}, "an index's attributes");
    Found name = item(d, "name");
    if (name && !is_label(name)) fail("an index's name is not a label");
    if (range) {
        for (const char* key : {"start", "stop", "step"}) {
            // All three bounds must be present and pass is_int before a range is made from them.
            Found bound = item(d, key);
            if (!bound || !is_int(bound)) fail("a range index's bounds are not integers");
        }
        // item is dereferenced without a check because the loop above has already failed if "step"
        // was missing.
        if (!PyObject_IsTrue(item(d, "step")->ptr())) fail("a range index's step is zero");
        // Charged once, here: the index is made once per call.
        py::object range = py::handle(reinterpret_cast<PyObject*>(&PyRange_Type))(*item(d, "start"), *item(d, "stop"),
                                                                                  *item(d, "step"));
        charge(static_cast<size_t>(range_index_length(range)));
        return;
    }
    if (interval) {
        Found left = item(d, "left"), right = item(d, "right"), closed = item(d, "closed");
        // closed must be an exact str; both sides must be indexes, and each passes check_index in
        // turn.
        if (!left || !right || !closed || !is_index(left) || !is_index(right) || !PyUnicode_CheckExact(closed->ptr()))
            fail("an interval index's bounds have the wrong form");
        check_index(left);
        check_index(right);
        return;
    }
    if (!multi) {
        Found data = item(d, "data");
        if (!data) fail("an index holds no data");
        // Every other single-level index is checked as 1-d pandas values.
        check_pandas_values(data, 1, "an index's data");
        return;
    }
    Found levels = item(d, "levels"), codes = item(d, "codes");
    if (!levels || !codes) fail("a multi-index's levels or codes are missing");
    if (!PyList_CheckExact(levels->ptr())) fail("a multi-index's levels have the wrong form");
    if (!PyList_CheckExact(codes->ptr())) fail("a multi-index's codes have the wrong form");
    // Levels and codes are paired by position, so the two lists must be equally long and not
    // empty.
    if (py::len(levels) != py::len(codes) || py::len(levels) == 0) fail("a multi-index's codes do not match its levels");
    for (size_t i = 0; i < py::len(codes); ++i) {
        py::object level = (*levels)[py::int_(i)];
        // A level may not itself be a MultiIndex; each level passes check_index before its length
        // bounds its codes.
        if (!is_index(level) || is_exact(level, known("pandas.core.indexes.multi", "MultiIndex")))
            fail("a multi-index's levels have the wrong form");
        check_index(level);
        // The codes are checked against -1 and the level's length, so a level of 3 values bounds
        // that level's codes by 3.
        check_codes((*codes)[py::int_(i)], -1, static_cast<long long>(py::len(level)), "a multi-index's codes", "its levels");
    }
    Found names = item(d, "names"), order = item(d, "sortorder");
    if (names) {
        // A present names entry must be an exact list of labels, and a present sortorder must be
        // None or an int.
        if (!PyList_CheckExact(names->ptr())) fail("a multi-index's names have the wrong form");
        for (py::handle n : *names)
            if (!is_label(n)) fail("a multi-index's names have the wrong form");
    }
    if (order && !order->is_none() && !is_int(order)) fail("a multi-index's sort order is not an integer");
}

namespace {

// DataFrame and Series set each name of their state with object.__setattr__, through
// pandas' own properties (an index, columns): only the names genuine pickles hold,
// each of the exact type pandas puts there.
void check_frame_state(py::handle state, bool series) {
    // A series state may also hold "name"; a frame state may not.
    const std::string what = series ? "a series' state" : "a data frame's state";
    py::dict d = series ? names_only(state, {"_mgr", "_typ", "_metadata", "_flags", "attrs", "name"}, what)
                        : names_only(state, {"_mgr", "_typ", "_metadata", "_flags", "attrs"}, what);
    Found manager = item(d, "_mgr");
    // _mgr is the only required key, and its class must match exactly: a frame needs BlockManager
    // and a series needs SingleBlockManager.
    if (!manager || !is_exact(manager, known("pandas.core.internals.managers",
                                             series ? "SingleBlockManager" : "BlockManager")))
        fail(what + " holds no block manager");
    Found typ = item(d, "_typ"), metadata = item(d, "_metadata"), flags = item(d, "_flags");
    Found attrs = item(d, "attrs"), name = item(d, "name");
    // Each optional key, when present, must have the exact type named: _typ a str, _metadata a
    // list of str, attrs a dict, and name a label.
    if (typ && !PyUnicode_CheckExact(typ->ptr())) fail(what + " has the wrong form");
    if (metadata) {
        if (!PyList_CheckExact(metadata->ptr())) fail(what + " has the wrong form");
        for (py::handle entry : *metadata)
            if (!PyUnicode_CheckExact(entry.ptr())) fail(what + " has the wrong form");
    }
    if (flags) {
        // _flags may name only allows_duplicate_labels, and a present value must be a bool.
        py::dict f = names_only(flags, {"allows_duplicate_labels"}, what);
        Found allows = item(f, "allows_duplicate_labels");
        if (allows && !PyBool_Check(allows->ptr())) fail(what + " has the wrong form");
    }
    if (attrs && !PyDict_CheckExact(attrs->ptr())) fail(what + " has the wrong form");
    if (name && !is_label(name)) fail("a series' name is not a label");
}

}  // namespace

bool check_pandas_state(py::handle target, py::handle state) {
    // Each target is matched by its exact class except the last, which admits any instance of
    // BaseMaskedDtype.
    auto is = [&](const char* module, const char* name) { return is_exact(target, known(module, name)); };
    if (is("pandas.core.arrays.categorical", "Categorical") || is("pandas.core.arrays.datetimes", "DatetimeArray") ||
        is("pandas.core.arrays.timedeltas", "TimedeltaArray") || is("pandas.core.arrays.period", "PeriodArray") ||
        is("pandas.core.arrays.string_", "StringArray")) {
        check_backed_array_state(target, state);
    } else if (is("pandas.core.internals.managers", "SingleBlockManager") ||
               is("pandas.core.internals.managers", "BlockManager")) {
        check_manager_state(target, state);
    } else if (is("pandas.core.frame", "DataFrame")) {
        check_frame_state(state, false);
    } else if (is("pandas.core.series", "Series")) {
        check_frame_state(state, true);
    } else if (is("pandas.core.arrays.boolean", "BooleanArray")) {
        // For masked arrays and most dtypes only the key names are restricted; their values are
        // not checked here.
        names_only(state, {"_data", "_mask", "_dtype", "_cache"}, "a masked pandas array's state");
    } else if (is("pandas.core.arrays.integer", "IntegerArray") || is("pandas.core.arrays.floating", "FloatingArray")) {
        names_only(state, {"_data", "_mask", "_cache"}, "a masked pandas array's state");
    } else if (is("pandas.core.dtypes.dtypes", "CategoricalDtype")) {
        names_only(state, {"categories", "ordered"}, "a categorical dtype's state");
    } else if (is("pandas.core.dtypes.dtypes", "DatetimeTZDtype")) {
        names_only(state, {"tz", "unit"}, "a time-zone dtype's state");
    } else if (is("pandas.core.dtypes.dtypes", "IntervalDtype")) {
        names_only(state, {"subtype", "closed"}, "an interval dtype's state");
    } else if (is("pandas.core.arrays.string_", "StringDtype")) {
        names_only(state, {"storage"}, "a string dtype's state");
    } else if (is_instance(target, known("pandas.core.dtypes.dtypes", "BaseMaskedDtype"))) {
        names_only(state, {"_cache"}, "a pandas dtype's state");
    } else {
        // Any target not listed is left unchecked, and false reports that no check ran.
        return false;
    }
    return true;
}

}  // namespace loader
}  // namespace ruvo
