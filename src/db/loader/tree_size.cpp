// An object's size as a tree is what it is plus what the row handed it, walked
// anew at every reference, whatever its class: a slice over slices, a forest
// whose members are one tree, a dict of lists and an estimator's parameters are
// measured alike, and an array by its buffer (one unit per 8 bytes), which is
// what predicting with a member reference walks. A logger or enum member counts
// the name the row looks it up by, not the registry it belongs to. Codes are
// references too: each code of a categorical or a multi-index counts what it
// picks (references.hpp).
//
// The package's own objects (pipelines, their steps, stores, datasets, dataset
// loaders, models) are the exception, where the package reaches them: a pipeline
// built on another refers to the other's store from its own store, its phases'
// stores and its steps, so a chain of them counted at every reference grows
// faster than its row. No use walks those references again: the package reads
// them by attribute, and pickling and copy.deepcopy memoise them; repr prints a
// pipeline's name and its steps (a phase whole), any other as its class. So from the loaded
// pipeline down through its objects' attributes, and the lists, tuples and dicts
// those attributes are, each own object counts once, and each further reference
// what repr prints of it. Everything else is walked as a tree from where it is
// held, own objects inside it included: a frame cell, a caller's list or a tuple
// holding a pipeline is shown, hashed or written out with to_json (which walks an
// object's attributes) at every reference, and a pipeline's delete() and
// undelete() go through each of its child_pipelines at every reference.
//
// A walk that meets an object it is inside counts it 1, as repr prints a cycle;
// a size found while an ancestor was still open depends on that ancestor and is
// not kept, so each other reference walks it again (genuine rows hold no cycles).
// The walk keeps its own stack, since lists and dicts may nest far deeper than C
// recursion allows, and its steps are charged to the work budget.
#include "db/loader/tree_size.hpp"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <string>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "db/loader/axis_labels.hpp"
#include "db/loader/checks.hpp"
#include "db/loader/estimator_params.hpp"
#include "db/loader/names.hpp"
#include "db/loader/printed_values.hpp"
#include "db/loader/references.hpp"
#include "db/loader/shown_cells.hpp"
#include "db/loader/support.hpp"

namespace ruvo {
namespace loader {
namespace {

constexpr size_t kUnitBytes = 8;
constexpr size_t kMaxDepth = 160;

size_t add(size_t a, size_t b) { return a > SIZE_MAX - 1 - b ? SIZE_MAX - 1 : a + b; }
size_t times(size_t a, size_t n) { return n != 0 && a > (SIZE_MAX - 1) / n ? SIZE_MAX - 1 : a * n; }

// What a repr copies of its items' text: a list's, tuple's, dict's or pipeline's repr
// joins its items' reprs into a new string, so text nested n deep is copied n times.
// Large strings land in fresh memory: 3-10 ns a character a level (a 5 MB repr
// under 40 one-item lists took 2.4 s), where text within cache copies at 0.3 ns.
size_t copied_units(size_t chars) {
    constexpr size_t kLarge = 65536, kLargePerUnit = 16, kSmallPerUnit = 512;
    return chars / (chars > kLarge ? kLargePerUnit : kSmallPerUnit);
}

// Objects that hold no other object; a class or module a row names is not its making.
bool is_leaf(PyObject* obj) {
    return PyUnicode_CheckExact(obj) || PyBytes_CheckExact(obj) || PyByteArray_CheckExact(obj) ||
           PyLong_CheckExact(obj) || PyFloat_CheckExact(obj) || PyBool_Check(obj) || PyComplex_CheckExact(obj) ||
           obj == Py_None || PyType_Check(obj) || PyModule_Check(obj);
}

// Writing a float's shortest repr takes bignum arithmetic that grows with its decimal
// exponent: 0.1-0.4 us near 1, 0.6-1.2 us at 1e-20 and 1e22, 1.2-1.6 us at 1e-100,
// 3.3-4.4 us at 1.8e308 (a numpy float64 scalar the most).
size_t float_writing(double x) {
    if (!std::isfinite(x) || x == 0) return 1;
    const size_t exponent = static_cast<size_t>(std::fabs(std::floor(std::log10(std::fabs(x)))));
    return exponent < 4 ? 1 : 4 + exponent / 8;
}

// What writing an object out as text takes beyond its text, bytes or digits:
// pandas' JSON writer escapes each control or non-ASCII character (json_escaped),
// CPython writes an integer's digits in time that grows with their square (4,300
// digits: 150-300 us) and a float's by its exponent, and numpy formats an
// extended-precision scalar of an extreme exponent in 50-180 us (a complex one
// twice that).
size_t writing_units(PyObject* obj) {
    if (PyUnicode_Check(obj)) return json_escaped(obj);
    if (PyLong_Check(obj)) {
        const size_t bits = _PyLong_NumBits(obj);
        if (bits == static_cast<size_t>(-1) && PyErr_Occurred()) {
            PyErr_Clear();
            return SIZE_MAX - 1;
        }
        const size_t digits = bits * 31 / 100;
        return digits * digits / 8192;
    }
    if (PyFloat_Check(obj)) return float_writing(PyFloat_AS_DOUBLE(obj));
    if (PyComplex_Check(obj))
        return add(float_writing(PyComplex_RealAsDouble(obj)), float_writing(PyComplex_ImagAsDouble(obj)));
    if (is_leaf(obj)) return 0;
    static PyObject* const extended[2] = {known("numpy", "longdouble").ptr(), known("numpy", "clongdouble").ptr()};
    constexpr size_t kExtended = 1024;
    if (extended[0] && Py_TYPE(obj) == reinterpret_cast<PyTypeObject*>(extended[0])) return kExtended;
    if (extended[1] && Py_TYPE(obj) == reinterpret_cast<PyTypeObject*>(extended[1])) return 2 * kExtended;
    return 0;
}

// What an object costs by itself: its text, bytes or digits, and what writing it
// out as text takes beyond them.
size_t own_units(PyObject* obj) {
    size_t bytes = 0;
    if (PyUnicode_Check(obj)) {
        bytes = static_cast<size_t>(PyUnicode_GET_LENGTH(obj)) * PyUnicode_KIND(obj);
    } else if (PyBytes_Check(obj)) {
        bytes = static_cast<size_t>(PyBytes_GET_SIZE(obj));
    } else if (PyByteArray_Check(obj)) {
        bytes = static_cast<size_t>(PyByteArray_GET_SIZE(obj));
    } else if (PyLong_Check(obj)) {
        const size_t bits = _PyLong_NumBits(obj);
        if (bits == static_cast<size_t>(-1) && PyErr_Occurred()) {
            PyErr_Clear();
            return SIZE_MAX - 1;
        }
        bytes = bits / 8;
    }
    return add(1 + bytes / kUnitBytes, writing_units(obj));
}

bool of_type(PyObject* obj, PyObject* type) {
    return type && PyObject_TypeCheck(obj, reinterpret_cast<PyTypeObject*>(type));
}

PyObject* type_of(const char* module, const char* name) {
    py::object found = known(module, name);
    return PyType_Check(found.ptr()) ? found.ptr() : nullptr;  // kept alive by known()'s cache
}

// Whether a frame's to_json has an encoding of its own for the object: plain values,
// dates, times and durations, numpy scalars and arrays, pandas frames, series and
// indexes, and the containers it writes item by item. A numpy dtype, which numpy
// scalars and arrays are handed, is never written: to_json raises at the first
// (its `base` is itself).
bool written_as_value(PyObject* obj) {
    if (obj == Py_None || PyBool_Check(obj) || PyLong_Check(obj) || PyFloat_Check(obj) || PyUnicode_Check(obj) ||
        PyBytes_Check(obj) || PyList_Check(obj) || PyTuple_Check(obj) || PyDict_Check(obj) || PyAnySet_Check(obj))
        return true;
    static const std::vector<PyObject*> kinds = {
            type_of("decimal", "Decimal"), type_of("datetime", "date"),      type_of("datetime", "time"),
            type_of("datetime", "timedelta"), type_of("numpy", "generic"),   type_of("numpy", "ndarray"),
            type_of("pandas", "DataFrame"), type_of("pandas", "Series"),     type_of("pandas", "Index"),
            type_of("pandas._libs.missing", "NAType"), type_of("numpy", "dtype")};
    for (PyObject* kind : kinds)
        if (of_type(obj, kind)) return true;
    return false;
}

// What writing an object out with a frame's to_json costs, beyond what it holds,
// when to_json has no encoding for it: it lists the object's dir(), looks up every
// name (running properties) and writes each value that is not callable, some
// 0.1-0.4 us a name (a UUID 15 us, a Day offset 15, an Interval of zoned dates 21,
// a class 9, a function 5), where an integer takes 0.1. Two units a name; the names
// a class shows are counted once a class, an instance's own on each object.
size_t written_units(PyObject* obj) {
    if (written_as_value(obj)) return 0;
    constexpr size_t kPerName = 2;
    // Classes stay alive while the process runs; each is held so its entry stays true.
    static auto* names_of = new std::unordered_map<PyObject*, size_t>();
    PyObject* cls = PyType_Check(obj) ? obj : reinterpret_cast<PyObject*>(Py_TYPE(obj));
    auto found = names_of->find(cls);
    if (found == names_of->end()) {
        py::object names = py::reinterpret_steal<py::object>(PyObject_Dir(cls));
        if (!names) throw py::error_already_set();
        Py_INCREF(cls);
        found = names_of->emplace(cls, static_cast<size_t>(py::len(names))).first;
    }
    size_t names = found->second;
    if (cls != obj) {
        PyObject** dict = _PyObject_GetDictPtr(obj);
        if (dict && *dict && PyDict_Check(*dict)) names = add(names, static_cast<size_t>(PyDict_Size(*dict)));
    }
    return times(kPerName, names);
}

// What an object that holds no other costs: its text, bytes or digits, and what
// to_json takes to write a class (or a complex number) out by its attributes.
size_t leaf_units(PyObject* obj) { return add(own_units(obj), written_units(obj)); }

// An entry of an object's instance dict (null when it has none).
PyObject* own_entry(PyObject* obj, const char* name) {
    PyObject** dict = _PyObject_GetDictPtr(obj);
    if (!dict || !*dict || !PyDict_Check(*dict)) return nullptr;
    PyObject* value = PyDict_GetItemWithError(*dict, py::str(name).ptr());
    if (!value && PyErr_Occurred()) throw py::error_already_set();
    return value;
}

// The package's own objects, of its own classes (a trusted module's subclass may
// walk what it likes). The classes are looked up once a walk.
struct OwnObjects {
    PyObject* pipeline = type_of("ruvo_core.pipeline", "Pipeline");
    PyObject* kinds[6] = {pipeline,
                          type_of("ruvo_core.pipeline", "Step"),
                          type_of("ruvo_core.store", "Store"),
                          type_of("ruvo_core.dataset", "Dataset"),
                          type_of("ruvo_core.dataset_loader", "DatasetLoader"),
                          type_of("ruvo_core.model", "Model")};
    mutable std::unordered_map<PyTypeObject*, bool> own_classes;

    bool operator()(PyObject* obj) const {
        PyTypeObject* type = Py_TYPE(obj);
        auto found = own_classes.find(type);
        if (found != own_classes.end()) return found->second;
        bool own = false;
        for (PyObject* kind : kinds) own = own || of_type(obj, kind);
        own = own && is_package_class(reinterpret_cast<PyObject*>(type));
        return own_classes.emplace(type, own).first->second;
    }

    // What repr takes of one: what it prints, and copying each step's text into its own.
    size_t repr_units(PyObject* obj) const {
        const Shown& of = shown_of(obj, 0);
        return add(of.printed, of.copied);
    }
    // What repr prints of one: a pipeline its name and each step's repr (a phase's
    // whole repr, at every reference), any other object its class and address.
    size_t shown(PyObject* obj) const { return shown_of(obj, 0).printed; }

    struct Shown {
        size_t printed = 1;
        size_t copied = 0;  // its text, and each step's copying
    };
    const Shown& shown_of(PyObject* obj, size_t depth) const {
        static const Shown other;
        if (!of_type(obj, pipeline)) return other;
        auto found = shown_sizes.find(obj);
        if (found != shown_sizes.end()) return found->second;
        if (depth > kMaxDepth)
            fail("it nests objects more than " + std::to_string(kMaxDepth) +
                 " deep (pipelines in steps), deeper than a stored pipeline can be copied");
        shown_sizes.emplace(obj, Shown{});  // a phase that reaches back prints as far as this
        Shown of;
        if (PyObject* name = own_entry(obj, "name"); name && PyUnicode_Check(name))
            of.printed = add(of.printed, own_units(name));
        PyObject* steps = own_entry(obj, "steps");
        if (steps && (PyList_CheckExact(steps) || PyTuple_CheckExact(steps))) {
            py::object held = py::reinterpret_borrow<py::object>(steps);
            std::vector<PyObject*> items(PySequence_Fast_ITEMS(steps),
                                         PySequence_Fast_ITEMS(steps) + PySequence_Fast_GET_SIZE(steps));
            charge(items.size());
            for (PyObject* step : items) {
                const Shown step_of = shown_of(step, depth + 1);
                of.printed = add(of.printed, step_of.printed);
                of.copied = add(of.copied, step_of.copied);
            }
        }
        of.copied = add(of.copied, copied_units(times(kUnitBytes, of.printed)));
        return shown_sizes[obj] = of;
    }
    mutable std::unordered_map<PyObject*, Shown> shown_sizes;
};

// The containers the row's opcodes build, whose items are what the row put in.
bool is_built_container(PyObject* obj) {
    return PyList_CheckExact(obj) || PyTuple_CheckExact(obj) || PyDict_CheckExact(obj) || PySet_CheckExact(obj) ||
           PyFrozenSet_CheckExact(obj);
}

// The items of a list, tuple, dict (keys and values) or set, subclasses included.
void append_items(PyObject* obj, std::vector<PyObject*>& items) {
    if (PyTuple_Check(obj) || PyList_Check(obj)) {
        PyObject** at = PySequence_Fast_ITEMS(obj);
        items.insert(items.end(), at, at + PySequence_Fast_GET_SIZE(obj));
    } else if (PyDict_Check(obj)) {
        PyObject *key, *value;
        Py_ssize_t pos = 0;
        while (PyDict_Next(obj, &pos, &key, &value)) {
            items.push_back(key);
            items.push_back(value);
        }
    } else {
        PyObject* key;
        Py_hash_t hash;
        Py_ssize_t pos = 0;
        while (_PySet_NextEntry(obj, &pos, &key, &hash)) items.push_back(key);
    }
}

// An object array the load did not fill itself (pandas made it from what the row
// handed): its items as it holds them.
bool object_array(PyObject* obj) {
    return is_ndarray(obj) && py::bool_(py::handle(obj).attr("dtype").attr("hasobject"));
}

// What using an object costs at each reference beyond what it holds and what
// to_json's walk of its attributes takes (written_units). A decision
// tree's importances and probabilities allocate by the feature and class counts
// it states, which the row spells in a few bytes; showing a pandas frame, series
// or index costs a fixed millisecond or so however small it is (about 4,096 units
// of walking a list), a frame or series more for each column and value it shows;
// a frame's to_json writes a numpy random generator out by its attributes, making
// their ctypes and cffi interfaces anew (100-320 us, about 1,024 units), and a
// Period as an object of all its fields (94-118 us, about 400 units). The classes
// are looked up once a walk.
struct UseCosts {
    const TreeSizes& trees;
    PyObject* tree = type_of("sklearn.tree._tree", "Tree");
    PyObject* shown[3] = {type_of("pandas", "DataFrame"), type_of("pandas", "Series"), type_of("pandas", "Index")};
    PyObject* random[2] = {type_of("numpy.random.bit_generator", "BitGenerator"), type_of("numpy.random", "Generator")};
    PyObject* random_state = type_of("numpy.random.mtrand", "RandomState");
    PyObject* masked = type_of("numpy.ma", "MaskedArray");
    PyObject* period = type_of("pandas._libs.tslibs.period", "Period");
    PyObject* manager = type_of("pandas.core.internals.managers", "BaseBlockManager");
    PyObject* period_array = type_of("pandas.core.arrays.period", "PeriodArray");
    PyObject* categorical = type_of("pandas.core.arrays.categorical", "Categorical");
    PyObject* interval_array = type_of("pandas.core.arrays.interval", "IntervalArray");
    PyObject* datetime_array = type_of("pandas.core.arrays.datetimes", "DatetimeArray");
    PyObject* timedelta_array = type_of("pandas.core.arrays.timedeltas", "TimedeltaArray");
    PyObject* zoned = type_of("pandas.core.dtypes.dtypes", "DatetimeTZDtype");
    PyObject* estimator = type_of("sklearn.base", "BaseEstimator");
    PyObject* forest = type_of("sklearn.ensemble._forest", "BaseForest");
    PyObject* xgb_model = type_of("xgboost.sklearn", "XGBModel");
    PyObject* offset = type_of("pandas._libs.tslibs.offsets", "BaseOffset");
    // Showing an estimator (its repr, which a frame's to_csv or to_json writes for
    // each cell that refers to it) prints its parameters through scikit-learn's
    // pretty-printer, some 150 times slower an item than a list's repr (36 us against
    // 0.2 us); each parameter, plain or not, is an item (a plain one took 4-6 us, the
    // whole repr 57 us for a LogisticRegression, 250 us for an XGBClassifier); its
    // fitted attributes are not shown.
    static constexpr size_t kShownItem = 128;
    // An estimator within another's parameters is printed again for each estimator
    // above it, about twice (laid out, then again for the lines it takes); finding it
    // costs a few items. Where lists, tuples or dicts hold it in a parameter that has a
    // default, scikit-learn's printer also prints the whole value to compare it with
    // the default, laying each container out anew: three times more for each between
    // (measured: 5 times in a list, 9 four dicts deep). A pipeline's steps and an
    // ensemble's estimators have no default, and an estimator standing as the value
    // itself is compared by its class.
    static constexpr size_t kNested = 2, kPerHolder = 3, kNestedItems = 4;
    mutable std::unordered_map<PyObject*, size_t> shown_items_of;  // an estimator's, before any factor
    mutable std::unordered_set<PyObject*> open;
    mutable std::unordered_map<PyObject*, size_t> tree_sizes;  // of other objects in parameters, and labels
    mutable std::unordered_map<PyObject*, size_t> label_bytes_of;  // of an axis
    mutable std::unordered_map<PyObject*, size_t> as_value_of;
    mutable size_t shown_depth = 0;
    const PrintedValues printed{[this](PyObject* obj) { return tree_size(obj); }};
    // pandas' printer shows text as it is, escaping nothing past ASCII.
    const ShownCells shown_cells{printed, [](PyObject* obj) { return PyUnicode_Check(obj) ? 0 : writing_units(obj); }};

    explicit UseCosts(const TreeSizes& sizes) : trees(sizes) {}

    size_t operator()(PyObject* obj) const { return add(written_units(obj), held_costs(obj)); }

    size_t held_costs(PyObject* obj) const {
        if (is_ndarray(obj)) return add(add(nested_lists(obj), narrow_values(obj)), complex_values(obj));
        if (of_type(obj, masked))
            return add(add(add(nested_lists(obj), narrow_values(obj)), complex_values(obj)), filled_values(obj));
        if (of_type(obj, tree)) {
            py::handle t(obj);
            size_t features = py::cast<size_t>(t.attr("n_features"));
            size_t classes = py::cast<size_t>(t.attr("max_n_classes")) * py::cast<size_t>(t.attr("n_outputs"));
            return add(features, classes);
        }
        constexpr size_t kShown = 4096;
        if (of_type(obj, shown[2]))
            return add(add(add(kShown, complex_keys(obj)), shown_cells(own_entry(obj, "_data"))), picked_labels(obj));
        if (of_type(obj, shown[0]) || of_type(obj, shown[1]))
            return add(add(kShown, formatted_cells(obj)), derived_attrs(obj));
        for (PyObject* type : shown)
            if (of_type(obj, type)) return kShown;
        constexpr size_t kRandom = 1024;
        for (PyObject* type : random)
            if (of_type(obj, type)) return kRandom;
        if (of_type(obj, period)) return kPeriod;
        // A frame's or series' column of Periods or zoned dates, plain or categorical, is
        // written out as an object for each value, as one it holds, and a categorical
        // column of Intervals an Interval; an index of them is written as text (the codes
        // of a categorical count that: references.cpp). A column of objects is shown
        // by pandas' pretty-printer, as an index of them is (shown_cells.hpp).
        if (of_type(obj, manager)) {
            size_t values = repeated_labels(obj);
            for (py::handle block : py::getattr(obj, "blocks", py::tuple())) {
                py::object held = py::getattr(block, "values", py::none());
                size_t per_value = 0;
                if (of_type(held.ptr(), categorical)) {
                    py::object dtype = py::getattr(held, "dtype", py::none());
                    py::object labels = py::getattr(py::getattr(dtype, "categories", py::none()), "_data", py::none());
                    per_value = written_as_object(labels.ptr());
                    values = add(values, shown_cells.picked(labels.ptr(), py::getattr(held, "_codes", py::none()).ptr()));
                } else {
                    per_value = written_each(held.ptr());
                    if (!per_value) values = add(values, shown_cells(held.ptr()));
                }
                if (per_value) values = add(values, times(per_value, py::cast<size_t>(held.attr("size"))));
            }
            return values;
        }
        if (of_type(obj, estimator))
            return add(add(times(kShownItem, estimator_items(obj)), thread_pool(obj)), booster_features(obj));
        // A business hour's attributes (its fields, name and rule code) each go through
        // its opening intervals again: written out, 5 us an interval. (The holidays
        // of a calendar are written as its arguments hold them.)
        constexpr size_t kPerInterval = 24;
        if (of_type(obj, offset)) return times(kPerInterval, opening_intervals(obj));
        return 0;
    }

    // The object labels a categorical index's or a multi-index's codes pick, as its
    // repr shows them (a frame's shows its index's and its columns').
    size_t picked_labels(PyObject* obj) const {
        PyObject* data = own_entry(obj, "_data");
        if (data && of_type(data, categorical)) {
            py::object categories = py::getattr(py::getattr(data, "dtype", py::none()), "categories", py::none());
            py::object labels = py::getattr(categories, "_data", py::none());
            return shown_cells.picked(labels.ptr(), py::getattr(data, "_codes", py::none()).ptr());
        }
        PyObject* levels = own_entry(obj, "_levels");
        PyObject* codes = own_entry(obj, "_codes");
        if (!levels || !codes || !PyList_Check(levels) || !PyList_Check(codes)) return 0;
        size_t units = 0;
        py::list held_levels = py::reinterpret_borrow<py::list>(levels), held_codes = py::reinterpret_borrow<py::list>(codes);
        for (size_t i = 0; i < std::min(held_levels.size(), held_codes.size()); ++i) {
            py::object level = held_levels[i], picks = held_codes[i];
            units = add(units, shown_cells.picked(own_entry(level.ptr(), "_data"), picks.ptr()));
        }
        return units;
    }

    // Showing a frame formats each column it shows (where pandas fits them to a
    // terminal, all of up to 100: 0.2-0.4 ms each, 21-40 ms for 100), and a frame or a
    // series each value it shows (of up to 60 rows all, of more 10) and each level of
    // its labels there: up to 16 us a value or label, a complex number up to 76 us (a
    // series of them: 147 us, its other 64 units a value charged with its values).
    // A frame also costs more to lay out than a series (1-1.6 ms for one value).
    size_t formatted_cells(PyObject* obj) const {
        constexpr size_t kFrame = 4096, kColumn = 2560, kCell = 96, kComplexCell = 512;
        constexpr size_t kColumns = 100, kRows = 60, kEnds = 10;
        const bool frame = of_type(obj, shown[0]);
        py::object shape = py::getattr(obj, "shape", py::none());
        if (!PyTuple_Check(shape.ptr()) || PyTuple_GET_SIZE(shape.ptr()) != (frame ? 2 : 1)) return 0;
        const size_t all_rows = count_of(PyTuple_GET_ITEM(shape.ptr(), 0));
        const size_t rows = all_rows <= kRows ? all_rows : kEnds;
        const size_t columns = frame ? std::min(kColumns, count_of(PyTuple_GET_ITEM(shape.ptr(), 1))) : 1;
        size_t units = times(times(rows, columns), complex_block(obj) ? kComplexCell : kCell);
        py::object index = py::getattr(obj, "index", py::none());
        units = add(units, times(times(rows, add(kCell, range_writing(index.ptr()))), levels_of(index.ptr())));
        // Each shown row is padded to the widest index label and, in a frame, to each
        // shown column's label, before the columns are cut to the terminal: some 40 ns
        // a character (60 rows of 20 columns under one 60,000-character label: 2.6-3.1 s).
        constexpr size_t kPaddedPerUnit = 4;
        size_t padded = label_chars(index.ptr(), all_rows <= kRows ? kRows : kEnds / 2, false);
        if (frame) {
            py::object labels = py::getattr(obj, "columns", py::none());
            units = add(units, times(times(columns, add(kCell, range_writing(labels.ptr()))), levels_of(labels.ptr())));
            units = add(units, add(kFrame, times(kColumn, columns)));
            padded = add(padded, label_chars(labels.ptr(), kColumns / 2, true));
        }
        return add(units, times(rows, padded) / kPaddedPerUnit);
    }

    // The characters of an axis' object labels that a repr shows (`ends` at each end of a
    // longer axis), their sum or the widest: text by its escapes, anything else as it
    // counts as a tree, 32 characters a unit (a nested label is shown with repr). A
    // categorical index shows the labels its codes pick, a multi-index those of each
    // level side by side, and a range index numbers as wide as its bounds.
    size_t label_chars(PyObject* axis, size_t ends, bool sum) const {
        if (PyObject* bounds = range_of(axis)) {
            const size_t width = std::max(printed.text_width(py::getattr(bounds, "start").ptr()),
                                          printed.text_width(py::getattr(bounds, "stop").ptr()));
            const Py_ssize_t count = PyObject_Size(bounds);
            if (count < 0) PyErr_Clear();
            const size_t shown = count < 0 ? 2 * ends : std::min(static_cast<size_t>(count), 2 * ends);
            return sum ? times(shown, width) : width;
        }
        struct Level {
            py::object labels, codes;  // codes: none where the labels stand by position
        };
        std::vector<Level> levels;
        PyObject* data = own_entry(axis, "_data");
        PyObject* level_list = own_entry(axis, "_levels");
        PyObject* code_list = own_entry(axis, "_codes");
        if (data && of_type(data, categorical)) {
            py::object categories = py::getattr(py::getattr(data, "dtype", py::none()), "categories", py::none());
            levels.push_back({object_labels(own_entry(categories.ptr(), "_data")), py::getattr(data, "_codes", py::none())});
        } else if (level_list && code_list && PyList_Check(level_list) && PyList_Check(code_list)) {
            for (Py_ssize_t i = 0; i < std::min(PyList_GET_SIZE(level_list), PyList_GET_SIZE(code_list)); ++i)
                levels.push_back({object_labels(own_entry(PyList_GET_ITEM(level_list, i), "_data")),
                                  py::reinterpret_borrow<py::object>(PyList_GET_ITEM(code_list, i))});
        } else {
            levels.push_back({object_labels(data), py::none()});
        }
        size_t count = 0;
        for (Level& level : levels) {
            if (!level.labels || (!level.codes.is_none() && !is_ndarray(level.codes.ptr()))) {
                level.labels = py::object();
                continue;
            }
            level.labels = level.labels.attr("ravel")("K");
            if (!level.codes.is_none()) level.codes = level.codes.attr("ravel")("K");
            count = std::max(count, count_of(py::getattr(level.codes.is_none() ? level.labels : level.codes, "size",
                                                         py::none()).ptr()));
        }
        std::vector<size_t> positions;
        for (size_t i = 0; i < count; ++i) {
            if (count > 2 * ends && i == ends) i = count - ends;
            positions.push_back(i);
        }
        charge(1 + positions.size() * levels.size());
        size_t chars = 0;
        for (size_t i : positions) {
            size_t width = 0;
            for (const Level& level : levels) {
                if (!level.labels) continue;
                const size_t n = count_of(py::getattr(level.labels, "size", py::none()).ptr());
                size_t at = i;
                if (!level.codes.is_none()) {
                    if (i >= count_of(py::getattr(level.codes, "size", py::none()).ptr())) continue;
                    py::object code = level.codes.attr("item")(i);
                    const long long k = PyLong_Check(code.ptr()) ? PyLong_AsLongLong(code.ptr()) : -1;
                    if (k == -1 && PyErr_Occurred()) PyErr_Clear();
                    if (k < 0) continue;  // a missing label
                    at = static_cast<size_t>(k);
                }
                if (at >= n) continue;
                py::object label = level.labels[py::int_(at)];
                width = add(width, is_leaf(label.ptr()) ? printed.text_width(label.ptr()) : times(32, tree_size(label.ptr())));
            }
            chars = sum ? add(chars, width) : std::max(chars, width);
        }
        return chars;
    }

    // An axis' labels held as objects: an object array, or one a text array holds.
    static py::object object_labels(PyObject* data) {
        if (!data) return py::object();
        if (object_array(data)) return py::reinterpret_borrow<py::object>(data);
        PyObject* held = own_entry(data, "_ndarray");
        return held && object_array(held) ? py::reinterpret_borrow<py::object>(held) : py::object();
    }

    // A range index makes each label it shows and writes it out as text, as costly
    // as the wider of its bounds.
    static size_t range_writing(PyObject* axis) {
        PyObject* bounds = range_of(axis);
        if (!bounds) return 0;
        return std::max(writing_units(py::getattr(bounds, "start").ptr()),
                        writing_units(py::getattr(bounds, "stop").ptr()));
    }

    static PyObject* range_of(PyObject* axis) {
        PyObject* bounds = own_entry(axis, "_range");
        return bounds && PyRange_Check(bounds) ? bounds : nullptr;
    }

    static size_t levels_of(PyObject* axis) {
        py::object levels = py::getattr(axis, "nlevels", py::none());
        return std::max<size_t>(1, count_of(levels.ptr()));
    }

    // Whether a frame or series holds complex numbers.
    static bool complex_block(PyObject* obj) {
        PyObject* manager = own_entry(obj, "_mgr");
        if (!manager) return false;
        for (py::handle block : py::getattr(manager, "blocks", py::tuple())) {
            py::object values = py::getattr(block, "values", py::none());
            py::object kind = py::getattr(py::getattr(values, "dtype", py::none()), "kind", py::none());
            if (PyUnicode_Check(kind.ptr()) && PyUnicode_GetLength(kind.ptr()) == 1 &&
                PyUnicode_READ_CHAR(kind.ptr(), 0) == 'c')
                return true;
        }
        return false;
    }

    // Each value of an array is written out as text (to_json, to_csv, repr), some
    // 30-90 ns a value however narrow: a value counts one unit at least, where its
    // buffer counts one for each 8 bytes (a bool array's "true," took 85 ns a value).
    size_t narrow_values(PyObject* obj) const {
        py::object size = py::getattr(obj, "size", py::none()), nbytes = py::getattr(obj, "nbytes", py::none());
        if (!PyLong_Check(size.ptr()) || !PyLong_Check(nbytes.ptr())) return 0;
        const size_t values = PyLong_AsSize_t(size.ptr()), bytes = PyLong_AsSize_t(nbytes.ptr());
        if ((values == static_cast<size_t>(-1) || bytes == static_cast<size_t>(-1)) && PyErr_Occurred()) {
            PyErr_Clear();
            return SIZE_MAX - 1;
        }
        const size_t buffer = bytes / kUnitBytes;
        return values > buffer ? values - buffer : 0;
    }

    // A frame's to_json writes a complex value as an object of its attributes and to_csv
    // formats it as text: 5-7.5 us a value, some 40 times a float's (0.13-0.18 us).
    size_t complex_values(PyObject* obj) const {
        constexpr size_t kComplex = 64;
        if (kind_of(obj) != 'c') return 0;
        return times(kComplex, value_count(obj));
    }

    // An array's values (past counting: as many as can be).
    static size_t value_count(PyObject* obj) {
        py::object size = py::getattr(obj, "size", py::none());
        if (!PyLong_Check(size.ptr())) return 0;
        const size_t values = PyLong_AsSize_t(size.ptr());
        if (values == static_cast<size_t>(-1) && PyErr_Occurred()) {
            PyErr_Clear();
            return SIZE_MAX - 1;
        }
        return values;
    }

    // A masked array's filled() and sort() write its fill value into every slot its
    // mask covers, a text fill as a fresh copy each (20,000 slots of a 100,000-character
    // fill took 10 s and 1.9 GB): the fill value counts at each value.
    size_t filled_values(PyObject* obj) const {
        PyObject* fill = own_entry(obj, "_fill_value");
        if (!fill || fill == Py_None) return 0;
        return times(tree_size(fill), value_count(obj));
    }

    // pandas copies a frame's or series' attrs into every object it derives from it,
    // entry by entry (the values by reference): showing a frame derives one for each
    // column, 67 ns an entry (240 in to_string, 2.1 us in describe). A frame counts 16
    // units an entry for each column, a series 16 an entry.
    size_t derived_attrs(PyObject* obj) const {
        constexpr size_t kPerEntry = 16;
        PyObject* attrs = own_entry(obj, "_attrs");
        if (!attrs || !PyDict_Check(attrs)) return 0;
        size_t columns = 1;
        if (of_type(obj, shown[0])) {
            py::object axis = py::getattr(obj, "columns", py::none());
            const Py_ssize_t n = PyObject_Size(axis.ptr());
            if (n < 0) PyErr_Clear();
            else if (n > 1) columns = static_cast<size_t>(n);
        }
        return times(times(kPerEntry, static_cast<size_t>(PyDict_GET_SIZE(attrs))), columns);
    }

    size_t tree_size(PyObject* obj) const {
        auto found = tree_sizes.find(obj);
        if (found == tree_sizes.end()) found = tree_sizes.emplace(obj, trees.size(obj)).first;
        return found->second;
    }

    // A series' to_json over an index of complex numbers makes each key by a walk
    // that grows with the index (0.8 ns a label a label: 40,000 labels took 1.25 s,
    // 200,000 would take 30 s): a label counts a unit for each 128 labels.
    size_t complex_keys(PyObject* obj) const {
        py::object dtype = py::getattr(obj, "dtype", py::none());
        py::object kind = py::getattr(dtype, "kind", py::none());
        if (!PyUnicode_Check(kind.ptr()) || kind.cast<std::string>() != "c") return 0;
        const Py_ssize_t labels = PyObject_Size(obj);
        if (labels < 0) {
            PyErr_Clear();
            return 0;
        }
        const size_t n = static_cast<size_t>(labels);
        return times(n, n / 128);
    }

    // A frame's to_json encodes each label of an axis once and copies its text for
    // each value of the other axis: the index's at each column by default, the
    // columns' at each row as "records", "index" or "table". Copying takes some 10 ns
    // a byte (a 400 KB label written 1,000 times took 3.8-8.6 s): a unit for each 16
    // bytes copied, beyond the first copy the axis counts where it is walked; a use
    // takes one orient, the costlier.
    size_t repeated_labels(PyObject* obj) const {
        constexpr size_t kCopiedBytes = 16;
        py::object axes = py::getattr(obj, "axes", py::none());
        if (!PyList_Check(axes.ptr()) || PyList_GET_SIZE(axes.ptr()) != 2) return 0;
        py::handle columns = PyList_GET_ITEM(axes.ptr(), 0), index = PyList_GET_ITEM(axes.ptr(), 1);
        const Py_ssize_t ncolumns = PyObject_Size(columns.ptr()), nrows = PyObject_Size(index.ptr());
        if (ncolumns < 0 || nrows < 0) {
            PyErr_Clear();
            return 0;
        }
        size_t by_column = 0, by_row = 0;
        if (ncolumns > 1) by_column = times(label_bytes(index) / kCopiedBytes, static_cast<size_t>(ncolumns) - 1);
        if (nrows > 1) by_row = times(label_bytes(columns) / kCopiedBytes, static_cast<size_t>(nrows) - 1);
        return std::max(by_column, by_row);
    }

    size_t label_bytes(py::handle axis) const {
        auto known = label_bytes_of.find(axis.ptr());
        if (known != label_bytes_of.end()) return known->second;
        const size_t bytes = label_text_bytes(axis, [this](PyObject* label) { return tree_size(label); });
        return label_bytes_of.emplace(axis.ptr(), bytes).first->second;
    }

    // An array is written out (to_json's nested lists, numpy's printer in repr and
    // to_csv) as a list within a list for each dimension: each of those lists costs a
    // bracket pair, a line and a Python list, where its buffer may hold one byte for
    // it (a shape of (1000, 1, ..., 1) prints 31 lists a value, 40 us a value).
    size_t nested_lists(PyObject* obj) const {
        constexpr size_t kPerList = 8;
        py::object shape = py::getattr(obj, "shape", py::none());
        if (!PyTuple_CheckExact(shape.ptr())) return 0;
        size_t lists = 0, outer = 1;
        const Py_ssize_t dims = PyTuple_GET_SIZE(shape.ptr());
        for (Py_ssize_t k = 0; k + 1 < dims; ++k) {
            PyObject* extent = PyTuple_GET_ITEM(shape.ptr(), k);
            const size_t n = PyLong_Check(extent) ? PyLong_AsSize_t(extent) : 0;
            if (n == static_cast<size_t>(-1) && PyErr_Occurred()) {
                PyErr_Clear();
                return SIZE_MAX - 1;
            }
            outer = times(outer, n);
            lists = add(lists, outer);
        }
        return times(kPerList, lists);
    }

    // An XGBoost model's importances name every feature its booster states (a text
    // and a look-up each, which to_json's walk of its attributes makes), where the
    // row spells the count in a few bytes. A linear booster's coef_, intercept_ and
    // importances each write all its weights out as JSON and read them back (1-2 us
    // a weight in all); its importances do so whatever booster the model's
    // parameters name, so every model counts the weights a linear booster of its
    // features and classes holds.
    size_t booster_features(PyObject* obj) const {
        constexpr size_t kPerFeature = 4, kPerWeight = 8;
        if (!of_type(obj, xgb_model) || !own_entry(obj, "_Booster")) return 0;
        py::object features = py::getattr(obj, "n_features_in_", py::none());
        if (!PyLong_Check(features.ptr())) return 0;
        const size_t count = py::cast<size_t>(features);
        size_t groups = 1;
        PyObject* classes = own_entry(obj, "n_classes_");
        if (classes && PyLong_Check(classes)) {
            const size_t n = PyLong_AsSize_t(classes);
            if (n == static_cast<size_t>(-1) && PyErr_Occurred()) PyErr_Clear();
            else if (n > 2) groups = n;
        }
        return add(times(kPerFeature, count), times(kPerWeight, times(add(count, 1), groups)));
    }

    // What to_json takes to write each of these values out as the object it makes of
    // it, where it writes them as values (a frame's column, an index or array in a
    // cell) and not as an axis' text: a Period 512 (60-80 us); an Interval of numbers
    // 128 (7-9 us), of dates or durations 256 (19-22 us); a zoned date 32 (1.8-2.3 us).
    static constexpr size_t kPeriod = 512, kInterval = 128, kIntervalOfTimes = 256, kZonedDate = 32;
    size_t written_each(PyObject* values) const {
        if (of_type(values, period_array)) return kPeriod;
        if (of_type(values, interval_array)) return interval_of_times(values) ? kIntervalOfTimes : kInterval;
        if (of_type(values, datetime_array)) {
            py::object dtype = field(values, "_dtype");
            return dtype && of_type(dtype.ptr(), zoned) ? kZonedDate : 0;
        }
        return 0;
    }
    static bool interval_of_times(PyObject* values) {
        py::object subtype = py::getattr(py::getattr(py::handle(values), "dtype", py::none()), "subtype", py::none());
        py::object kind = py::getattr(subtype, "kind", py::none());
        return PyUnicode_Check(kind.ptr()) && (kind.cast<std::string>() == "M" || kind.cast<std::string>() == "m");
    }

    // What writing an index or an array costs beyond what the walk counts of it, where
    // it stands as a cell's value (or what a cell's list, dict or other object holds): to_json
    // writes each of its values as it writes a column's (a categorical's or a
    // multi-index's codes as the labels they pick), and pandas' printer makes them all
    // to show one in a list. A frame or series counts its columns so wherever it stands.
    size_t as_value(PyObject* obj) const {
        if (is_leaf(obj) || is_ndarray(obj)) return 0;
        auto known = as_value_of.find(obj);
        if (known != as_value_of.end()) return known->second;
        size_t units = 0;
        const bool index = of_type(obj, shown[2]), series = of_type(obj, shown[1]);
        // A series' column counts what writing it takes wherever it stands.
        const bool written = !series;
        py::object data = index    ? index_values(obj)
                          : series ? py::getattr(obj, "_values", py::none())
                                   : py::reinterpret_borrow<py::object>(obj);
        PyObject* levels = index ? own_entry(obj, "_levels") : nullptr;
        PyObject* codes = index ? own_entry(obj, "_codes") : nullptr;
        if (levels && codes && PyList_Check(levels) && PyList_Check(codes)) {
            for (Py_ssize_t i = 0; i < std::min(PyList_GET_SIZE(levels), PyList_GET_SIZE(codes)); ++i) {
                py::object labels = index_values(PyList_GET_ITEM(levels, i));
                if (labels) units = add(units, times(written_as_object(labels.ptr()), values_in(PyList_GET_ITEM(codes, i))));
            }
        } else if (data && of_type(data.ptr(), categorical)) {
            py::object dtype = field(data, "_dtype");
            py::object labels = dtype ? index_values(field(dtype, "_categories")) : py::object();
            if (labels) {
                const size_t each = std::max(written ? written_as_object(labels.ptr()) : 0, made_per_code(labels.ptr()));
                units = times(each, values_in(field(data, "_ndarray").ptr()));
            }
        } else if (data && !data.is_none()) {
            if (const size_t each = std::max(written ? written_each(data.ptr()) : 0, made_each(data.ptr())))
                units = times(each, values_in(of_type(data.ptr(), interval_array) ? field(data, "_left").ptr()
                                                                                  : field(data, "_ndarray").ptr()));
        }
        if (series || of_type(obj, shown[0])) units = add(units, labels_written(obj));
        return as_value_of.emplace(obj, units).first->second;
    }

    // to_json writes a frame or series held as a cell value with its labels as keys,
    // each made and written out as text at every reference (13-19 us an Interval of
    // dates, 4.6 a Period, 2.6 a zoned date), as a categorical's code is written (the
    // codes of a categorical or multi-index count so wherever they stand).
    size_t labels_written(PyObject* obj) const {
        size_t units = 0;
        for (const char* axis : {"index", "columns"}) {
            py::object labels = py::getattr(obj, axis, py::none());
            if (!of_type(labels.ptr(), shown[2])) continue;
            py::object values = index_values(labels);
            if (!values || of_type(values.ptr(), categorical)) continue;
            const size_t each = units_per_code(values);
            if (each > 1)
                units = add(units, times(each, values_in(of_type(values.ptr(), interval_array) ? field(values, "_left").ptr()
                                                                                               : field(values, "_ndarray").ptr())));
        }
        return units;
    }

    // What pandas' printer takes, beyond what a code counts as its label's, to make each
    // value of a categorical it shows in a list, which it makes whole (a frame's repr 2-4
    // times): 6-10 us a date or duration, 80 us an Interval of dates (a Period counts
    // more as to_json writes it).
    size_t made_per_code(PyObject* labels) const {
        constexpr size_t kDate = 80, kIntervalOfTimes = 576;
        if (of_type(labels, datetime_array) || of_type(labels, timedelta_array)) return kDate;
        return of_type(labels, interval_array) && interval_of_times(labels) ? kIntervalOfTimes : 0;
    }

    // What pandas' printer takes to make each value of an index it shows in a list (a
    // frame's cell takes twice a series'), to_json writing dates as numbers: a date or
    // duration 1.1-1.5 us (of an index's first 10,000), an Interval of dates 43-57 us.
    size_t made_each(PyObject* values) const {
        constexpr size_t kDate = 8, kIntervalOfTimesMade = 384;
        if (of_type(values, datetime_array) || of_type(values, timedelta_array)) return kDate;
        return of_type(values, interval_array) && interval_of_times(values) ? kIntervalOfTimesMade : 0;
    }

    // The values an array of numbers or dates holds, 0 for anything else.
    static size_t values_in(PyObject* array) {
        if (!array) return 0;
        py::object size = py::getattr(array, "size", py::none());
        return count_of(size.ptr());
    }

    // What to_json takes to write out one value of a categorical column over these
    // labels, as the object it makes of the label, beyond what the code counts as an
    // index's label (references.cpp: 128 a Period, 16 an Interval of numbers, 64 of
    // dates or durations), since a use writes the label one way or the other: a
    // Period 512 in all (73-80 us, as a value of a Period column counts); an Interval
    // of numbers 128 (15-19 us), of dates or durations 256 (31-61 us).
    size_t written_as_object(PyObject* labels) const {
        if (of_type(labels, period_array)) return kPeriod - 128;
        if (!of_type(labels, interval_array)) return 0;
        return interval_of_times(labels) ? kIntervalOfTimes - 64 : kInterval - 16;
    }

    // A fitted forest's importances are computed in a pool of threads its n_jobs asks
    // for, started anew at each look-up, which writing it out with to_json makes:
    // 20-55 ms. Unfitted (no estimators_), the look-up fails before any pool starts.
    size_t thread_pool(PyObject* obj) const {
        constexpr size_t kThreadPool = size_t{1} << 18;
        if (!of_type(obj, forest) || !own_entry(obj, "estimators_")) return 0;
        PyObject* jobs = own_entry(obj, "n_jobs");
        if (!jobs || jobs == Py_None || (PyLong_CheckExact(jobs) && PyLong_AsLong(jobs) == 1)) return 0;
        PyErr_Clear();
        return kThreadPool;
    }

    // What printing an estimator's parameters costs, in items: one for each it
    // holds, and what a non-plain value prints.
    size_t estimator_items(PyObject* obj) const {
        auto known = shown_items_of.find(obj);
        if (known != shown_items_of.end()) return known->second;
        // Found inside another, its size may count that one as a cycle: kept only when not.
        const bool outermost = open.empty();
        std::vector<std::pair<PyObject*, bool>> parameters;
        held_parameters(obj, parameters);
        charge(1 + parameters.size());
        open.insert(obj);
        size_t items = parameters.size();
        for (auto [value, compared] : parameters)
            if (!is_leaf(value)) items = add(items, shown_items(value, 0, compared));
        open.erase(obj);
        if (outermost) shown_items_of.emplace(obj, items);
        return items;
    }

    // The parameters an estimator's repr prints, as its class names them, each with
    // whether repr compares it with a default.
    void held_parameters(PyObject* obj, std::vector<std::pair<PyObject*, bool>>& items) const {
        const std::vector<ShownParameter>& names = shown_parameters(reinterpret_cast<PyObject*>(Py_TYPE(obj)));
        PyObject** dict = _PyObject_GetDictPtr(obj);
        if (!dict || !*dict || !PyDict_Check(*dict)) return;
        for (const ShownParameter& parameter : names)
            if (PyObject* value = PyDict_GetItemWithError(*dict, parameter.name.ptr()))
                items.push_back({value, parameter.compared});
            else if (PyErr_Occurred())
                throw py::error_already_set();
    }

    // The items a repr prints of a parameter's value `obj`, within `holders` objects
    // of the parameter (`compared`: one repr compares with its default), at every
    // reference: containers' and object arrays' items, nested estimators' parameters
    // (estimators stand only as the value or in lists, tuples and dicts, see
    // check_estimator_nesting), and any other object as its tree; a cycle counts
    // once, as repr prints it. Not kept between references, since the
    // factor depends on the way in; each step is charged.
    // A container nested in another is walked again for each container above it: the
    // pretty-printer reprs a value whole to see whether it fits a line before it lays
    // out its items, each of them whole again (100 one-item lists around 20,000
    // integers took 18-24 s). `items`: what the value holds, counted once.
    size_t shown_items(PyObject* obj, size_t holders, bool compared, size_t* items_held = nullptr) const {
        size_t held = 0;
        const size_t units = shown_items_of_value(obj, holders, compared, held);
        if (items_held) *items_held = held;
        return units;
    }

    size_t shown_items_of_value(PyObject* obj, size_t holders, bool compared, size_t& held) const {
        // Values nest by recursion here: bounded as objects nest.
        struct Deeper {
            size_t& depth;
            explicit Deeper(size_t& d) : depth(d) {
                if (++depth > kMaxDepth)
                    fail("it nests objects more than " + std::to_string(kMaxDepth) +
                         " deep (estimators' parameters), deeper than a stored pipeline can be copied");
            }
            ~Deeper() { --depth; }
        } deeper(shown_depth);
        if (is_leaf(obj)) return held = own_units(obj);
        if (open.count(obj)) return held = 1;
        if (of_type(obj, estimator)) {
            const size_t factor = compared ? add(kNested, times(kPerHolder, holders)) : kNested;
            held = 0;  // the factor above lays it out again for each holder
            return times(factor, add(estimator_items(obj), kNestedItems));
        }
        size_t size = 1;
        std::vector<py::object> parts;  // holds what parts() made for the walk
        std::vector<PyObject*> items;
        if (PyList_Check(obj) || PyTuple_Check(obj) || PyDict_Check(obj) || PyAnySet_Check(obj)) {
            append_items(obj, items);
        } else if (object_array(obj)) {
            parts = trees.parts(obj);
            for (const py::object& part : parts) items.push_back(part.ptr());
        } else if (reinterpret_cast<PyObject*>(Py_TYPE(obj)) == random_state) {
            return held = 1;  // shown as its class and address
        } else {
            // Its own repr, as any use walks it (a slice of slices): its size as a
            // tree, in items, and what numpy's printer takes for each time the
            // pretty-printer shows an array: 6 as a parameter, 8-9 in a list or dict,
            // 24 under a pipeline's step (the factor for nested estimators counts 2
            // a level), 60 two pipelines down.
            constexpr size_t kArrayReprs = 16;
            return held = 1 + add(tree_size(obj), times(kArrayReprs, printed(obj))) / kShownItem;
        }
        charge(1 + items.size());
        open.insert(obj);
        held = 1;
        for (PyObject* item : items) {
            size_t item_held = 0;
            size = add(size, shown_items(item, holders + 1, compared, &item_held));
            held = add(held, item_held);
        }
        open.erase(obj);
        return holders ? add(size, held) : size;
    }
};



// How an object is reached: walked as a tree at every reference; as an own
// object from the loaded pipeline down through own objects' attributes (once);
// or as a list, tuple or dict such an attribute is (at every reference, its own
// objects once).
enum class Reach : unsigned char { Tree, Own, Attribute };

struct Frame {
    PyObject* obj;
    Reach reach;
    std::vector<PyObject*> items;
    // References each item stands for (empty: one each).
    std::vector<size_t> counts;
    size_t next;
    size_t size;
    // The lowest stack position a reference back into an open object reached.
    size_t low;
    // The references the child being walked stands for.
    size_t child_count = 1;
    // Whether showing it shows its items (an array among them by numpy's printer).
    bool shows_items = false;
    // The characters its repr takes, from its items' (when it shows them).
    size_t chars = 0;
    // What it is and costs to use, without what it holds.
    size_t base = 0;
    // Whether its items stand as cells of an object array (or as what a cell's list,
    // dict or other object holds), which a use writes out as values.
    bool cells = false;
};

}  // namespace

void TreeSizes::take(Handed& into, PyObject* part) {
    if (is_leaf(part)) {
        into.units = add(into.units, leaf_units(part));
        return;
    }
    into.parts.push_back(part);
    if (!fresh_.count(part)) alive_.try_emplace(part, py::reinterpret_borrow<py::object>(part));
}

// A call's argument tuple and a state's tuple or dict count one unit each, and
// what they hold counts as handed to the object itself: an argument tuple never
// changes and a state is taken as BUILD hands it over, so neither is kept.
void TreeSizes::take_all(Handed& into, py::handle parts) {
    PyObject* obj = parts.ptr();
    if (!PyTuple_CheckExact(obj) && !PyDict_CheckExact(obj)) return take(into, obj);
    into.units = add(into.units, 1);
    std::vector<PyObject*> items;
    append_items(obj, items);
    for (PyObject* item : items) take(into, item);
}

TreeSizes::Handed& TreeSizes::record(PyObject* obj) {
    if (!fresh_.count(obj)) alive_.try_emplace(obj, py::reinterpret_borrow<py::object>(obj));
    return handed_[obj];
}

void TreeSizes::made(py::handle obj, py::handle args) {
    if (!is_leaf(obj.ptr())) take_all(record(obj.ptr()), args);
}

void TreeSizes::given_state(py::handle target, py::handle state) { take_all(record(target.ptr()), state); }

void TreeSizes::added(py::handle target, const py::object* items, size_t count) {
    if (is_built_container(target.ptr())) return;
    Handed& into = record(target.ptr());
    for (size_t i = 0; i < count; ++i) take(into, items[i].ptr());
}

const TreeSizes::Handed* TreeSizes::handed(PyObject* obj) const {
    auto found = handed_.find(obj);
    return found == handed_.end() ? nullptr : &found->second;
}

size_t TreeSizes::check(py::handle root) const { return walk(root.ptr(), true); }

size_t TreeSizes::size(py::handle obj) const { return walk(obj.ptr(), false); }

std::vector<py::object> TreeSizes::parts(py::handle obj, size_t* units) const {
    std::vector<py::object> out;
    if (is_leaf(obj.ptr())) return out;
    std::vector<PyObject*> items;
    const Handed* given = handed(obj.ptr());
    if (given) items = given->parts;
    if (given && units) *units = add(*units, given->units);
    if (is_built_container(obj.ptr())) append_items(obj.ptr(), items);
    for (PyObject* item : items) out.push_back(py::reinterpret_borrow<py::object>(item));
    if (!given && object_array(obj.ptr()))
        for (py::handle item : obj.attr("ravel")("K").attr("tolist")()) out.push_back(py::reinterpret_borrow<py::object>(item));
    return out;
}

size_t TreeSizes::walk(PyObject* root, bool from_package) const {
    // A walk walks some objects anew from inside (a parameter's value, an axis'
    // label), which may hold more such objects: bounded as objects nest.
    static thread_local size_t walks_open = 0;
    if (walks_open >= kMaxDepth)
        fail("it nests objects more than " + std::to_string(kMaxDepth) +
             " deep (a " + type_name(root) + " among them), deeper than a stored pipeline can be copied");
    struct Open {
        Open() { ++walks_open; }
        ~Open() { --walks_open; }
    } opened;
    const size_t limit = work_limit();
    // Tree sizes that hold wherever the object stands, and the stack position of each open object.
    std::unordered_map<PyObject*, size_t> open;
    // (and the characters repr takes), by whether its items stand as cells.
    std::unordered_map<PyObject*, std::pair<size_t, size_t>> sizes[2];
    // Own objects reached from the package, counted once each.
    std::unordered_set<PyObject*> counted;
    // A legacy RandomState shows as its class and address, and to_json writes its
    // public attributes (methods only): only copying and pickling read its state, and
    // they memoise it. So its state counts once a walk, and each further reference
    // what writing it takes (a boosting fit hands one to every tree it grows).
    PyObject* random_state = type_of("numpy.random.mtrand", "RandomState");
    std::unordered_set<PyObject*> states_counted;
    std::vector<Frame> stack;
    // What the walk itself made to read items by (lists of a coded object's parts).
    std::vector<py::object> keep;
    const UseCosts use_units(*this);
    const CodedParts coded;
    const OwnObjects own;
    // How `obj` is reached from `holder`, reached as `from`.
    auto reach_of = [&](PyObject* obj, PyObject* holder, Reach from) {
        if (from == Reach::Tree) return Reach::Tree;
        if (own(obj)) return Reach::Own;
        if (from != Reach::Own || !(PyList_CheckExact(obj) || PyTuple_CheckExact(obj) || PyDict_CheckExact(obj)))
            return Reach::Tree;
        // A pipeline's delete() and undelete() call each child's at every reference.
        return holder && obj == own_entry(holder, "child_pipelines") ? Reach::Tree : Reach::Attribute;
    };
    // The characters repr takes of the object entered last, when known at once
    // (its holder shows it) or once its frame ends.
    size_t entered_chars = 0;
    // Whether what `obj` holds stands as cells: an object array's items, and what any
    // object among them holds (a list, a dict's subclass, an estimator) but numpy's and
    // pandas' own, whose axes, levels and categories stand as they do anywhere.
    std::unordered_map<PyTypeObject*, bool> structural;
    auto cells_in = [&](PyObject* obj, bool in_cells) {
        if (object_array(obj)) return true;
        if (!in_cells) return false;
        if (PyList_Check(obj) || PyTuple_Check(obj) || PyDict_Check(obj) || PyAnySet_Check(obj)) return true;
        PyTypeObject* type = Py_TYPE(obj);
        auto known = structural.find(type);
        if (known == structural.end()) {
            py::object module = py::getattr(reinterpret_cast<PyObject*>(type), "__module__", py::none());
            std::string name = PyUnicode_Check(module.ptr()) ? module.cast<std::string>() : std::string();
            name = name.substr(0, name.find('.'));
            known = structural.emplace(type, name == "numpy" || name == "pandas").first;
        }
        return !known->second;
    };
    // The object's size when it is known at once, else 0 with its frame pushed.
    auto enter = [&](PyObject* obj, PyObject* holder, Reach from, bool shown, bool in_cells) -> size_t {
        if (is_leaf(obj)) {
            if (shown) entered_chars = use_units.printed.text_width(obj);
            return leaf_units(obj);
        }
        if (reinterpret_cast<PyObject*>(Py_TYPE(obj)) == random_state && !states_counted.insert(obj).second) {
            entered_chars = kUnitBytes;
            return add(own_units(obj), use_units(obj));
        }
        const Reach reach = reach_of(obj, holder, from);
        if (reach == Reach::Own && !counted.insert(obj).second) {
            entered_chars = times(kUnitBytes, own.shown(obj));
            return own.repr_units(obj);
        }
        const bool cells = cells_in(obj, in_cells);
        if (reach == Reach::Tree) {
            auto found = sizes[cells].find(obj);
            if (found != sizes[cells].end()) {
                entered_chars = found->second.second;
                return found->second.first;
            }
        }
        auto inside = open.find(obj);
        if (inside != open.end()) {
            stack.back().low = std::min(stack.back().low, inside->second);
            entered_chars = 5;  // [...]
            return 1;
        }
        const Handed* given = handed(obj);
        bool container = is_built_container(obj);
        Referred referred;
        bool refers = coded(obj, referred);
        bool array = !given && object_array(obj);
        if (!given && !container && !refers && !array) {
            const size_t size = add(own_units(obj), use_units(obj));
            entered_chars = is_ndarray(obj) ? add(use_units.printed.chars(obj), 16) : times(kUnitBytes, size);
            return size;
        }
        Frame frame{obj, reach, {}, {}, 0, add(own_units(obj), use_units(obj)), stack.size()};
        frame.base = frame.size;
        frame.cells = cells;
        frame.shows_items = use_units.printed.shows_items(obj);
        // Its repr, at this reference too.
        if (reach == Reach::Own) frame.size = add(frame.size, own.repr_units(obj));
        if (given) {
            frame.size = add(frame.size, given->units);
            frame.items = given->parts;
            frame.chars = times(kUnitBytes, given->units);
        }
        if (container) append_items(obj, frame.items);
        if (array) {
            py::list items = py::handle(obj).attr("ravel")("K").attr("tolist")();
            for (py::handle item : items) frame.items.push_back(item.ptr());
            keep.push_back(std::move(items));
        }
        // What one own object holds in several attributes (a model's architecture
        // that is its fitted estimator once it ran) is used through one at a time.
        if (reach == Reach::Own) {
            std::unordered_set<PyObject*> seen;
            frame.items.erase(std::remove_if(frame.items.begin(), frame.items.end(),
                                             [&](PyObject* item) { return !seen.insert(item).second; }),
                              frame.items.end());
        }
        if (refers) {
            frame.size = add(frame.size, referred.units);
            frame.counts.assign(frame.items.size(), 1);
            frame.items.insert(frame.items.end(), referred.parts.begin(), referred.parts.end());
            frame.counts.insert(frame.counts.end(), referred.counts.begin(), referred.counts.end());
            for (auto& part : referred.keep) keep.push_back(std::move(part));
        }
        // copy.deepcopy and pickle recurse a few frames a level: past this depth, copying
        // a loaded pipeline or storing one built on it meets Python's recursion limit,
        // and no row nesting so deep was stored by the package (a genuine pipeline with
        // the longest store chain a load allows stays within it).
        if (stack.size() >= kMaxDepth)
            fail("it nests objects more than " + std::to_string(kMaxDepth) +
                 " deep (a " + type_name(obj) + " among them), deeper than a stored pipeline can be copied");
        charge(1 + frame.items.size());
        open.emplace(obj, stack.size());
        stack.push_back(std::move(frame));
        return 0;
    };
    auto too_large = [&](PyObject* obj) {
        fail("it holds a " + type_name(obj) + " that counts more than " + std::to_string(limit) +
             " units when walked as a tree (what it refers to more than once counts at each reference, "
             "but where the package reaches its own objects by attribute)");
    };
    size_t total = enter(root, nullptr, from_package && own(root) ? Reach::Own : Reach::Tree, false, false);
    // Whoever loads a row may show what it holds, its root as a holder's items.
    if (from_package && !is_leaf(root)) {
        const size_t shown = use_units.printed(root);
        if (!stack.empty()) stack.front().size = add(stack.front().size, shown);
        else if ((total = add(total, shown)) > limit) too_large(root);
    }
    while (!stack.empty()) {
        Frame& top = stack.back();
        if (top.next < top.items.size()) {
            const size_t count = top.counts.empty() ? 1 : top.counts[top.next];
            top.child_count = count;
            PyObject* item = top.items[top.next++];
            const bool shows = top.shows_items, cells = top.cells;
            if (shows && !is_leaf(item)) top.size = add(top.size, times(use_units.printed(item), count));
            if (cells) top.size = add(top.size, times(use_units.as_value(item), count));
            size_t size = enter(item, top.obj, top.reach, shows, cells);
            // A child pushed (0) adds its size when it ends (`top` may have moved).
            if (size) {
                Frame& holder = stack.back();
                holder.size = add(holder.size, times(size, count));
                if (shows) holder.chars = add(holder.chars, times(add(entered_chars, 2), count));
            }
            continue;
        }
        const size_t position = stack.size() - 1, low = top.low;
        PyObject* obj = top.obj;
        const bool tree = top.reach == Reach::Tree;
        // What its repr shows, and copies once more here when it joins its items' (numpy's
        // printer, which summarizes an object array, is charged as it shows one). An
        // object that shows what it holds in its own way (a frame, an estimator) shows
        // about what showing it costs, an array what numpy's printer formats.
        size_t size = top.size, chars = times(kUnitBytes, top.base);
        if (top.reach == Reach::Own) {
            chars = times(kUnitBytes, own.shown(obj));
        } else if (top.shows_items) {
            chars = add(top.chars, 2);
            if (tree && !is_ndarray(obj)) size = add(size, copied_units(chars));
        } else if (is_ndarray(obj)) {
            chars = add(use_units.printed.chars(obj), 16);
        }
        if (size > limit) too_large(obj);
        open.erase(obj);
        if (tree && low >= position) sizes[top.cells].emplace(obj, std::make_pair(size, chars));
        stack.pop_back();
        if (stack.empty()) {
            total = size;
        } else {
            Frame& parent = stack.back();
            parent.size = add(parent.size, times(size, parent.child_count));
            if (parent.shows_items) parent.chars = add(parent.chars, times(add(chars, 2), parent.child_count));
            parent.low = std::min(parent.low, low);
        }
    }
    return total;
}

}  // namespace loader
}  // namespace ruvo
