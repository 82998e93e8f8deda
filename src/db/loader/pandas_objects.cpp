// pandas objects as they stand once made or given their state. pandas applies the
// names of a state one by one (setattr), so what was checked in the state is not
// what the object ends up holding: the checks here read the object itself. Each part
// native code indexes with (codes, buffers, placements, levels, axes) must be of the
// exact class pandas itself puts there and agree with the rest, and the instance
// holds no name that genuine objects of its class do not.
#include "db/loader/checks.hpp"

#include <initializer_list>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

namespace ruvo {
namespace loader {
namespace {

// A dtype numpy makes for a type string, made once.
py::handle numpy_dtype(const char* spec) {
    static std::unordered_map<std::string, PyObject*> made;
    auto found = made.find(spec);
    if (found != made.end()) return found->second;
    PyObject* dtype = known("numpy", "dtype")(spec).release().ptr();
    made.emplace(spec, dtype);
    return dtype;
}

bool has_dtype(py::handle array, const char* spec) {
    py::object dtype = array.attr("dtype");
    return Py_TYPE(dtype.ptr()) == Py_TYPE(numpy_dtype(spec).ptr()) && equal(dtype, numpy_dtype(spec));
}

int ndim_of(py::handle array) { return py::cast<int>(array.attr("ndim")); }

bool is_one_of(py::handle obj, std::initializer_list<std::pair<const char*, const char*>> classes) {
    for (const auto& [module, name] : classes)
        if (is_exact(obj, known(module, name))) return true;
    return false;
}

// The instance dict, holding no names but `names`.
py::dict fields_of(py::handle obj, std::initializer_list<const char*> names, const std::string& what) {
    py::object d = instance_dict(obj);
    if (d.is_none()) return py::dict();
    if (!PyDict_CheckExact(d.ptr())) fail(what + "'s attributes have the wrong form");
    PyObject *key, *value;
    Py_ssize_t pos = 0;
    while (PyDict_Next(d.ptr(), &pos, &key, &value)) {
        bool named = false;
        if (PyUnicode_CheckExact(key))
            for (const char* name : names)
                if (PyUnicode_CompareWithASCIIString(key, name) == 0) named = true;
        if (!named)
            fail(what + " holds " +
                 (PyUnicode_CheckExact(key) ? "an attribute " + py::cast<std::string>(key) : std::string("a name")) +
                 " that pandas never sets");
    }
    return py::reinterpret_borrow<py::dict>(d);
}

Found field(const py::dict& fields, const char* name) { return dict_entry(fields, name, fields, "a pandas object"); }

// What pandas caches (cache_readonly) is returned as it stands, so a cached entry must
// be what pandas computes from the object: each is computed again with an empty cache
// (so that no cached entry feeds another) and compared.
void check_cache(py::handle obj, const py::dict& fields, const std::string& what) {
    Found cache = field(fields, "_cache");
    if (!cache) return;
    if (!PyDict_CheckExact(cache->ptr())) fail(what + "'s cache has the wrong form");
    if (PyDict_GET_SIZE(cache->ptr()) == 0) return;
    py::object cached_property = known("pandas._libs.properties", "CachedProperty");
    py::list entries = py::reinterpret_borrow<py::dict>(cache).attr("items")();
    for (py::handle entry : entries) {
        PyObject* descriptor = PyUnicode_CheckExact(entry[py::int_(0)].ptr())
                                   ? _PyType_Lookup(Py_TYPE(obj.ptr()), entry[py::int_(0)].ptr())
                                   : nullptr;
        if (!descriptor || !is_exact(descriptor, cached_property)) fail(what + "'s cache holds a name pandas never caches");
    }
    fields["_cache"] = py::dict();
    bool same = true;
    try {
        for (py::handle entry : entries) {
            py::object value = entry[py::int_(1)];
            py::object fresh = py::handle(_PyType_Lookup(Py_TYPE(obj.ptr()), entry[py::int_(0)].ptr())).attr("fget")(obj);
            if (is_ndarray(fresh))
                same = is_ndarray(value) && equal(value.attr("dtype"), fresh.attr("dtype")) &&
                       equal(value.attr("shape"), fresh.attr("shape")) &&
                       py::bool_(np().attr("array_equal")(value, fresh));
            else
                same = Py_TYPE(value.ptr()) == Py_TYPE(fresh.ptr()) && equal(value, fresh);
            if (!same) break;
        }
    } catch (py::error_already_set&) {
        same = false;
    }
    fields["_cache"] = *cache;
    if (!same) fail(what + "'s cache does not match its data");
}

// A frequency (None when the array has none).
py::object check_freq(const py::dict& fields, const std::string& what) {
    Found freq = field(fields, "_freq");
    if (!freq) return py::none();
    if (!freq->is_none() && !is_offset(freq)) fail(what + "'s frequency is not an offset");
    return *freq;
}

// The buffer of a date, time-span or period array: read as 64-bit integers.
py::object backing(py::handle obj, const char* spec, const std::string& what) {
    py::object values = attribute(obj, "_ndarray", what.c_str());
    if (!is_ndarray(values) || (ndim_of(values) != 1 && ndim_of(values) != 2) || !has_dtype(values, spec))
        fail("a pandas array's values have the wrong type");
    return values;
}

void check_index_data(py::handle data, const char* spec) {
    if (!is_ndarray(data) || ndim_of(data) != 1 || (spec && !has_dtype(data, spec))) fail("an index's data have the wrong type");
    check_usable_dtype(data.attr("dtype"));
}

void check_index_array(py::handle data, const char* module, const char* name) {
    if (!is_exact(data, known(module, name))) fail("an index's data have the wrong type");
    check_object(data);
    if (ndim_of(data) != 1) fail("an index's data have the wrong type");
}

void check_multi_index(py::handle index) {
    const char* what = "a multi-index";
    py::object levels = attribute(index, "_levels", what), codes = attribute(index, "_codes", what);
    py::object frozen = known("pandas.core.indexes.frozen", "FrozenList");
    if (!is_exact(levels, frozen) || !is_exact(codes, frozen) || PyList_GET_SIZE(levels.ptr()) == 0 ||
        PyList_GET_SIZE(levels.ptr()) != PyList_GET_SIZE(codes.ptr()))
        fail("a multi-index's codes do not match its levels");
    long long length = -1;
    for (Py_ssize_t i = 0; i < PyList_GET_SIZE(levels.ptr()); ++i) {
        py::handle level = PyList_GET_ITEM(levels.ptr(), i);
        if (!is_index(level) || is_exact(level, known("pandas.core.indexes.multi", "MultiIndex")))
            fail("a multi-index's levels have the wrong form");
        check_index(level);
        py::handle code = PyList_GET_ITEM(codes.ptr(), i);
        if (!is_ndarray(code)) fail("a multi-index's codes have the wrong form");
        long long n = check_codes(code, -1, static_cast<long long>(py::len(level)), "a multi-index's codes", "its levels");
        if (length != -1 && n != length) fail("a multi-index's codes differ in length");
        length = n;
    }
    py::object names = attribute(index, "_names", what);
    if (!PyList_CheckExact(names.ptr()) || PyList_GET_SIZE(names.ptr()) != PyList_GET_SIZE(levels.ptr()))
        fail("a multi-index's names have the wrong form");
    check_multi_index_integrity(index);
}

const char* kIndexes = "pandas.core.indexes.";

}  // namespace

bool is_offset(py::handle obj) {
    py::handle type = reinterpret_cast<PyObject*>(Py_TYPE(obj.ptr()));
    py::object module = py::getattr(type, "__module__", py::none());
    return is_subclass(type, known("pandas._libs.tslibs.offsets", "BaseOffset")) && PyUnicode_Check(module.ptr()) &&
           module.cast<std::string>() == "pandas._libs.tslibs.offsets";
}

namespace {
size_t sequence_length(py::handle obj, const char* name) {
    py::object held = py::getattr(obj, name, py::none());
    return PyTuple_CheckExact(held.ptr()) || PyList_CheckExact(held.ptr()) ? static_cast<size_t>(Py_SIZE(held.ptr())) : 0;
}
}  // namespace

size_t opening_intervals(py::handle offset) { return sequence_length(offset, "start"); }

size_t holiday_count(py::handle offset) { return sequence_length(offset, "holidays"); }

bool is_index(py::handle obj) {
    return is_one_of(obj, {{"pandas.core.indexes.base", "Index"},
                           {"pandas.core.indexes.numeric", "Int64Index"},
                           {"pandas.core.indexes.numeric", "UInt64Index"},
                           {"pandas.core.indexes.numeric", "Float64Index"},
                           {"pandas.core.indexes.range", "RangeIndex"},
                           {"pandas.core.indexes.category", "CategoricalIndex"},
                           {"pandas.core.indexes.datetimes", "DatetimeIndex"},
                           {"pandas.core.indexes.timedeltas", "TimedeltaIndex"},
                           {"pandas.core.indexes.period", "PeriodIndex"},
                           {"pandas.core.indexes.interval", "IntervalIndex"},
                           {"pandas.core.indexes.multi", "MultiIndex"}});
}

bool is_label(py::handle obj) {
    PyObject* o = obj.ptr();
    if (o == Py_None || PyBool_Check(o) || PyLong_CheckExact(o) || PyFloat_CheckExact(o) || PyUnicode_CheckExact(o) ||
        PyBytes_CheckExact(o) || PyComplex_CheckExact(o))
        return true;
    if (PyTuple_CheckExact(o)) {
        for (Py_ssize_t i = 0; i < PyTuple_GET_SIZE(o); ++i)
            if (PyTuple_CheckExact(PyTuple_GET_ITEM(o, i)) || !is_label(PyTuple_GET_ITEM(o, i))) return false;
        return true;
    }
    // numpy's own scalars, as numpy.core.multiarray.scalar makes them.
    if (is_instance(obj, known("numpy", "generic")) && !PyType_HasFeature(Py_TYPE(o), Py_TPFLAGS_HEAPTYPE) &&
        !is_exact(obj, known("numpy", "object_")))
        return true;
    return is_one_of(obj, {{"datetime", "datetime"},
                           {"datetime", "date"},
                           {"datetime", "time"},
                           {"datetime", "timedelta"},
                           {"pandas._libs.tslibs.timestamps", "Timestamp"},
                           {"pandas._libs.tslibs.timedeltas", "Timedelta"},
                           {"pandas._libs.tslibs.period", "Period"},
                           {"pandas._libs.tslibs.nattype", "NaTType"}});
}

// The constructors of plain values (dates, numbers, intervals, offsets) run Python
// code on what they are handed (a time zone's methods, a text's replace): only
// labels, offsets and fixed time zones, none of which answers for itself.
void check_plain_args(py::handle args) {
    for (py::handle arg : args)
        if (!is_label(arg) && !is_offset(arg) && !is_exact(arg, known("datetime", "timezone")))
            fail("it makes a value from a " + type_name(arg));
}

void check_pandas_values(py::handle values, int ndim, const char* what) {
    if (is_ndarray(values)) {
        int n = ndim_of(values);
        if (n < 1 || n > ndim) fail(std::string(what) + " have the wrong shape");
        check_usable_dtype(values.attr("dtype"));
        return;
    }
    if (!is_one_of(values, {{"pandas.core.arrays.categorical", "Categorical"},
                            {"pandas.core.arrays.datetimes", "DatetimeArray"},
                            {"pandas.core.arrays.timedeltas", "TimedeltaArray"},
                            {"pandas.core.arrays.period", "PeriodArray"},
                            {"pandas.core.arrays.string_", "StringArray"},
                            {"pandas.core.arrays.boolean", "BooleanArray"},
                            {"pandas.core.arrays.integer", "IntegerArray"},
                            {"pandas.core.arrays.floating", "FloatingArray"}}))
        fail(std::string(what) + " hold no array");
    check_object(values);
    int n = ndim_of(values);
    if (n < 1 || n > ndim) fail(std::string(what) + " have the wrong shape");
}

// Codes index the categories (take with no bounds check).
void check_categorical(py::handle obj) {
    const std::string what = "a categorical";
    py::dict fields = fields_of(obj, {"_cache"}, what);
    py::object dtype = attribute(obj, "_dtype", what.c_str());
    if (!is_exact(dtype, known("pandas.core.dtypes.dtypes", "CategoricalDtype")))
        fail("a categorical's dtype is not a categorical dtype");
    check_categorical_dtype(dtype);
    py::object categories = attribute(dtype, "_categories", "a categorical dtype");
    if (categories.is_none()) fail("a categorical has no categories");
    py::object codes = attribute(obj, "_ndarray", what.c_str());
    if (!is_ndarray(codes)) fail("a categorical's codes have the wrong form");
    check_codes(codes, -1, static_cast<long long>(py::len(categories)), "a categorical's codes", "its categories");
    check_cache(obj, fields, what);
}

void check_datetime_array(py::handle obj) {
    const std::string what = "a datetime array";
    py::dict fields = fields_of(obj, {"_freq", "_cache"}, what);
    backing(obj, "M8[ns]", what);
    py::object dtype = attribute(obj, "_dtype", what.c_str());
    if (is_exact(dtype, known("pandas.core.dtypes.dtypes", "DatetimeTZDtype")))
        check_datetime_tz_dtype(dtype);
    else if (Py_TYPE(dtype.ptr()) != Py_TYPE(numpy_dtype("M8[ns]").ptr()) || !equal(dtype, numpy_dtype("M8[ns]")))
        fail("a datetime array's dtype has the wrong type");
    py::object freq = check_freq(fields, what);
    check_cache(obj, fields, what);
    check_frequency(obj, freq, what);
}

void check_timedelta_array(py::handle obj) {
    const std::string what = "a time-span array";
    py::dict fields = fields_of(obj, {"_freq", "_cache"}, what);
    backing(obj, "m8[ns]", what);
    py::object dtype = attribute(obj, "_dtype", what.c_str());
    if (Py_TYPE(dtype.ptr()) != Py_TYPE(numpy_dtype("m8[ns]").ptr()) || !equal(dtype, numpy_dtype("m8[ns]")))
        fail("a time-span array's dtype has the wrong type");
    py::object freq = check_freq(fields, what);
    check_cache(obj, fields, what);
    check_frequency(obj, freq, what);
}

void check_period_frequency(py::handle freq, const std::string& what) {
    // Its period code picks the calendar native code converts and prints with; an
    // offset pandas makes no periods of (a Week without its weekday) has none there,
    // and printing such a period raises.
    // Kept for the process (never destroyed after the interpreter is gone).
    static PyObject* const codes = [] {
        py::object table = py::module_::import("pandas._libs.tslibs.dtypes").attr("_period_code_map");
        return py::set(table.attr("values")()).release().ptr();
    }();
    if (!is_offset(freq)) fail(what + "'s frequency is not an offset");
    PyObject* code = PyObject_GetAttrString(freq.ptr(), "_period_dtype_code");
    if (!code) {
        PyErr_Clear();
        fail(what + "'s frequency is not one pandas makes periods of");
    }
    py::object held = py::reinterpret_steal<py::object>(code);
    const int known_code = PySet_Contains(codes, held.ptr());
    if (known_code < 0) PyErr_Clear();
    if (known_code != 1) fail(what + "'s frequency is not one pandas makes periods of");
}

// The period code of the dtype picks the calendar native code converts with.
void check_period_array(py::handle obj) {
    const std::string what = "a period array";
    py::dict fields = fields_of(obj, {"_freq", "_cache"}, what);
    backing(obj, "i8", what);
    py::object dtype = attribute(obj, "_dtype", what.c_str());
    if (!is_exact(dtype, known("pandas.core.dtypes.dtypes", "PeriodDtype")))
        fail("a period array's dtype has the wrong type");
    py::object freq = attribute(dtype, "_freq", "a period dtype");
    if (!is_offset(freq) || !equal(attribute(dtype, "_dtype_code", "a period dtype"),
                                   attribute(freq, "_period_dtype_code", "a period dtype's frequency")))
        fail("a period array's dtype has no frequency");
    check_period_frequency(freq, what);
    // A period spans n units of its frequency, and pandas makes none over a frequency whose
    // n is below one ("Frequency must be positive"): writing such an array out kills the process.
    py::object n = py::getattr(freq, "n");
    int positive = PyLong_Check(n.ptr()) ? PyObject_RichCompareBool(n.ptr(), py::int_(0).ptr(), Py_GT) : 0;
    if (positive < 0) throw py::error_already_set();
    if (!positive) fail("a period array's frequency is not positive");
    // A period array's frequency is its dtype's.
    py::object own = check_freq(fields, what);
    if (!own.is_none() && !equal(own, freq)) fail("a period array's frequency is not its dtype's");
    check_cache(obj, fields, what);
}

void check_string_array(py::handle obj) {
    const std::string what = "a string array";
    py::dict fields = fields_of(obj, {"_cache"}, what);
    py::object values = attribute(obj, "_ndarray", what.c_str());
    if (!is_ndarray(values) || ndim_of(values) != 1 || !has_dtype(values, "O"))
        fail("a pandas array's values have the wrong type");
    py::object dtype = attribute(obj, "_dtype", what.c_str());
    if (!is_exact(dtype, known("pandas.core.arrays.string_", "StringDtype"))) fail("a string array's dtype has the wrong type");
    check_string_dtype(dtype);
    check_strings(values);
    check_cache(obj, fields, what);
}

// Values and mask are read together, element by element; the public constructor
// decides which values and masks an array may hold (no float16 or foreign-endian
// values, whose pandas dtype does not exist; a boolean mask of the values' shape).
void check_masked_array(py::handle obj) {
    const std::string what = "a masked pandas array";
    bool boolean = is_exact(obj, known("pandas.core.arrays.boolean", "BooleanArray"));
    py::dict fields = boolean ? fields_of(obj, {"_data", "_mask", "_dtype", "_cache"}, what)
                              : fields_of(obj, {"_data", "_mask", "_cache"}, what);
    py::object data = attribute(obj, "_data", what.c_str()), mask = attribute(obj, "_mask", what.c_str());
    if (!is_ndarray(data) || !is_ndarray(mask) || (ndim_of(data) != 1 && ndim_of(data) != 2))
        fail("a masked pandas array's values and mask do not match");
    py::object cls = py::reinterpret_borrow<py::object>(reinterpret_cast<PyObject*>(Py_TYPE(obj.ptr())));
    py::object rebuilt = check_constructed(cls, py::make_tuple(data, mask),
                                           "a masked pandas array's values and mask do not match what its constructor accepts");
    py::object dtype = boolean ? attribute(obj, "_dtype", what.c_str()) : py::object();
    if (boolean && (Py_TYPE(dtype.ptr()) != Py_TYPE(rebuilt.attr("_dtype").ptr()) || !equal(dtype, rebuilt.attr("_dtype"))))
        fail("a masked pandas array's dtype has the wrong type");
    check_cache(obj, fields, what);
}

void check_categorical_dtype(py::handle obj) {
    const std::string what = "a categorical dtype";
    py::dict fields = fields_of(obj, {"_categories", "_ordered", "_cache"}, what);
    py::object categories = attribute(obj, "_categories", what.c_str());
    if (!categories.is_none()) {
        if (!is_index(categories) || is_exact(categories, known("pandas.core.indexes.multi", "MultiIndex")))
            fail("a categorical dtype's categories are not an index");
        check_index(categories);
        check_categories(categories);
    }
    py::object ordered = attribute(obj, "_ordered", what.c_str());
    if (!ordered.is_none() && !PyBool_Check(ordered.ptr())) fail("a categorical dtype's order flag is not a bool");
    check_cache(obj, fields, what);
}

void check_datetime_tz_dtype(py::handle obj) {
    const std::string what = "a time-zone dtype";
    py::dict fields = fields_of(obj, {"_tz", "_unit", "_cache"}, what);
    py::object unit = attribute(obj, "_unit", what.c_str());
    if (!is_exact(attribute(obj, "_tz", what.c_str()), known("datetime", "timezone")) || !PyUnicode_CheckExact(unit.ptr()) ||
        unit.cast<std::string>() != "ns")
        fail("a time-zone dtype has the wrong zone or unit");
    check_cache(obj, fields, what);
}

void check_interval_dtype(py::handle obj) {
    const std::string what = "an interval dtype";
    py::dict fields = fields_of(obj, {"_subtype", "_closed", "_cache"}, what);
    py::object subtype = attribute(obj, "_subtype", what.c_str()), closed = attribute(obj, "_closed", what.c_str());
    if (!subtype.is_none()) {
        check_usable_dtype(subtype);
        check_interval_subtype(subtype);
    }
    if (!closed.is_none()) {
        std::string side = PyUnicode_CheckExact(closed.ptr()) ? closed.cast<std::string>() : "";
        if (side != "left" && side != "right" && side != "both" && side != "neither")
            fail("an interval dtype's side is not a side");
    }
    check_cache(obj, fields, what);
}

void check_string_dtype(py::handle obj) {
    const std::string what = "a string dtype";
    py::dict fields = fields_of(obj, {"storage", "_cache"}, what);
    py::object storage = attribute(obj, "storage", what.c_str());
    std::string name = PyUnicode_CheckExact(storage.ptr()) ? storage.cast<std::string>() : "";
    if (name != "python" && name != "pyarrow") fail("a string dtype's storage is unknown");
    check_cache(obj, fields, what);
}

void check_numeric_dtype(py::handle obj) {
    const std::string what = "a pandas dtype";
    check_cache(obj, fields_of(obj, {"_cache"}, what), what);
}

namespace {

// What a frame and a series share once given their state.
py::object check_ndframe(py::handle obj, py::handle manager_class, const char* typ, std::initializer_list<const char*> names,
                         const std::string& what) {
    py::dict fields = fields_of(obj, names, what);
    py::object manager = attribute(obj, "_mgr", what.c_str());
    if (!is_exact(manager, manager_class)) fail(what + "'s manager has the wrong type");
    Found kind = field(fields, "_typ");
    if (kind && (!PyUnicode_CheckExact(kind->ptr()) || kind->cast<std::string>() != typ))
        fail(what + "'s state has the wrong form");
    Found metadata = field(fields, "_metadata");
    if (metadata) {
        py::object expected = py::reinterpret_borrow<py::object>(reinterpret_cast<PyObject*>(Py_TYPE(obj.ptr())))
                                  .attr("_metadata");
        if (!PyList_CheckExact(metadata->ptr())) fail(what + "'s state has the wrong form");
        for (py::handle name : *metadata)
            if (!PyUnicode_CheckExact(name.ptr())) fail(what + "'s state has the wrong form");
        if (!equal(metadata, expected)) fail(what + "'s state has the wrong form");
    }
    Found cache = field(fields, "_item_cache");
    if (cache && (!PyDict_CheckExact(cache->ptr()) || PyDict_GET_SIZE(cache->ptr()) != 0))
        fail(what + "'s item cache is not empty");
    Found flags = field(fields, "_flags");
    if (flags && !is_exact(flags, known("pandas.core.flags", "Flags"))) fail(what + "'s flags have the wrong type");
    if (flags) check_label_uniqueness(obj, flags, what);
    Found attrs = field(fields, "_attrs");
    if (attrs && !PyDict_CheckExact(attrs->ptr())) fail(what + "'s attrs are not a dict");
    Found copy = field(fields, "_is_copy");
    if (copy && !copy->is_none()) fail(what + "'s state has the wrong form");
    return manager;
}

// The blocks of a manager and the positions each covers.
std::vector<std::pair<py::object, py::object>> blocks_of(py::handle blocks, const char* what) {
    if (!PyTuple_CheckExact(blocks.ptr())) fail(std::string(what) + "'s blocks have the wrong form");
    py::object shared = known("pandas._libs.internals", "SharedBlock");
    std::vector<std::pair<py::object, py::object>> out;
    for (py::handle block : blocks) {
        py::handle type = reinterpret_cast<PyObject*>(Py_TYPE(block.ptr()));
        py::object module = py::getattr(type, "__module__", py::none());
        if (!is_subclass(type, shared) || !PyUnicode_Check(module.ptr()) ||
            module.cast<std::string>() != "pandas.core.internals.blocks")
            fail(std::string(what) + "'s blocks have the wrong form");
        out.emplace_back(attribute(block, "values", what), attribute(block, "_mgr_locs", what));
    }
    return out;
}

}  // namespace

// A frame's manager was checked when made (BlockManager(blocks, axes), its arguments
// checked first), and nothing changes it after: managers and blocks never take
// state, and their arrays take none once a block holds them.
void check_frame(py::handle obj) {
    check_ndframe(obj, known("pandas.core.internals.managers", "BlockManager"), "dataframe",
                  {"_mgr", "_typ", "_metadata", "_flags", "_attrs", "_item_cache", "_is_copy"}, "a data frame");
}

void check_series(py::handle obj) {
    py::object manager = check_ndframe(obj, known("pandas.core.internals.managers", "SingleBlockManager"), "series",
                                       {"_mgr", "_typ", "_metadata", "_flags", "_attrs", "_item_cache", "_is_copy", "_name"},
                                       "a series");
    if (!is_label(attribute(obj, "_name", "a series"))) fail("a series' name is not a label");
    check_single_manager(manager);
}

// Made by a call whose blocks and axes were checked, or bare (cls.__new__), holding
// none.
void check_block_manager(py::handle obj) {
    const char* what = "a block manager";
    blocks_of(attribute(obj, "blocks", what), what);
    py::object axes = attribute(obj, "axes", what);
    if (!PyList_CheckExact(axes.ptr()) || PyList_GET_SIZE(axes.ptr()) != 2) fail("a block manager's axes have the wrong form");
}

void check_single_manager(py::handle obj) {
    const char* what = "a series' manager";
    py::dict fields = fields_of(obj, {"axes", "blocks", "refs", "parent", "_cache"}, what);
    auto blocks = blocks_of(attribute(obj, "blocks", what), what);
    if (blocks.size() != 1) fail("a series' state has the wrong form");
    check_placements(attribute(obj, "axes", what), blocks, 1);
    check_cache(obj, fields, what);
}

// Indexes are made whole by their reconstructors (never given state); a bare one
// (object.__new__) holds nothing.
void check_index(py::handle obj) {
    auto is = [&](const char* module, const char* name) {
        return is_exact(obj, known((std::string(kIndexes) + module).c_str(), name));
    };
    const char* what = "an index";
    if (is("multi", "MultiIndex")) return check_multi_index(obj);
    if (is("range", "RangeIndex")) {
        // Wherever it stands (an axis, categories, a level, an interval's bound);
        // charged where it is made.
        range_index_length(attribute(obj, "_range", what));
        return;
    }
    py::object data = attribute(obj, "_data", what);
    if (is("base", "Index")) {
        if (is_ndarray(data)) return check_index_data(data, nullptr);
        return check_pandas_values(data, 1, "an index's data");
    }
    if (is("numeric", "Int64Index")) return check_index_data(data, "i8");
    if (is("numeric", "UInt64Index")) return check_index_data(data, "u8");
    if (is("numeric", "Float64Index")) return check_index_data(data, "f8");
    if (is("category", "CategoricalIndex"))
        return check_index_array(data, "pandas.core.arrays.categorical", "Categorical");
    if (is("datetimes", "DatetimeIndex")) return check_index_array(data, "pandas.core.arrays.datetimes", "DatetimeArray");
    if (is("timedeltas", "TimedeltaIndex"))
        return check_index_array(data, "pandas.core.arrays.timedeltas", "TimedeltaArray");
    if (is("period", "PeriodIndex")) return check_index_array(data, "pandas.core.arrays.period", "PeriodArray");
    if (is("interval", "IntervalIndex")) {
        if (!is_exact(data, known("pandas.core.arrays.interval", "IntervalArray"))) fail("an index's data have the wrong type");
        return;
    }
    fail("an index of " + type_name(obj) + " is not one pandas stores");
}

}  // namespace loader
}  // namespace ruvo
