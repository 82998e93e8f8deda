// The classes whose instances a load may give state to, and the check each class's
// objects pass once made or given their state. The classes that take state are those
// BUILD reaches in genuine pickles: every pipeline kind with each default model, the
// frames, series, indexes and arrays of every dtype pandas stores, random generators,
// trees and boosters, walked opcode by opcode. Anything else (an index, a block, a
// period dtype, an offset) is made whole by its reconstructor and never given state.
#include "db/loader/checks.hpp"
#include "db/loader/load.hpp"
#include "db/loader/scorers.hpp"

#include <unordered_map>
#include <unordered_set>
#include <vector>

namespace ruvo {
namespace loader {
namespace {

struct Entry {
    const char* module;  // where the class is defined
    const char* name;
    bool takes_state;
    bool needs_state;
    // After its state for classes that take state, when made for the others.
    void (*check)(py::handle);
};

const Entry kEntries[] = {
    {"numpy", "ndarray", true, false, nullptr},
    {"numpy.ma.core", "MaskedArray", true, false, nullptr},
    {"numpy.random._generator", "Generator", true, false, nullptr},
    {"numpy.random.mtrand", "RandomState", true, false, nullptr},
    {"numpy.random._mt19937", "MT19937", true, false, nullptr},
    {"numpy.random._pcg64", "PCG64", true, false, nullptr},
    {"numpy.random._pcg64", "PCG64DXSM", true, false, nullptr},
    {"numpy.random._philox", "Philox", true, false, nullptr},
    {"numpy.random._sfc64", "SFC64", true, false, nullptr},
    {"pandas.core.arrays.categorical", "Categorical", true, true, check_categorical},
    {"pandas.core.arrays.datetimes", "DatetimeArray", true, true, check_datetime_array},
    {"pandas.core.arrays.timedeltas", "TimedeltaArray", true, true, check_timedelta_array},
    {"pandas.core.arrays.period", "PeriodArray", true, true, check_period_array},
    {"pandas.core.arrays.string_", "StringArray", true, true, check_string_array},
    {"pandas.core.arrays.boolean", "BooleanArray", true, true, check_masked_array},
    {"pandas.core.arrays.integer", "IntegerArray", true, true, check_masked_array},
    {"pandas.core.arrays.floating", "FloatingArray", true, true, check_masked_array},
    {"pandas.core.dtypes.dtypes", "CategoricalDtype", true, true, check_categorical_dtype},
    {"pandas.core.dtypes.dtypes", "DatetimeTZDtype", true, true, check_datetime_tz_dtype},
    {"pandas.core.dtypes.dtypes", "IntervalDtype", true, true, check_interval_dtype},
    {"pandas.core.arrays.string_", "StringDtype", true, true, check_string_dtype},
    {"pandas.core.frame", "DataFrame", true, true, check_frame},
    {"pandas.core.series", "Series", true, true, check_series},
    {"pandas.core.internals.managers", "SingleBlockManager", true, true, check_single_manager},
    {"pandas.core.internals.managers", "BlockManager", false, false, check_block_manager},
    {"pandas.core.indexes.base", "Index", false, false, check_index},
    {"pandas.core.indexes.numeric", "Int64Index", false, false, check_index},
    {"pandas.core.indexes.numeric", "UInt64Index", false, false, check_index},
    {"pandas.core.indexes.numeric", "Float64Index", false, false, check_index},
    {"pandas.core.indexes.range", "RangeIndex", false, false, check_index},
    {"pandas.core.indexes.category", "CategoricalIndex", false, false, check_index},
    {"pandas.core.indexes.datetimes", "DatetimeIndex", false, false, check_index},
    {"pandas.core.indexes.timedeltas", "TimedeltaIndex", false, false, check_index},
    {"pandas.core.indexes.period", "PeriodIndex", false, false, check_index},
    {"pandas.core.indexes.interval", "IntervalIndex", false, false, check_index},
    {"pandas.core.indexes.multi", "MultiIndex", false, false, check_index},
    {"sklearn.tree._tree", "Tree", true, true, nullptr},
    {"sklearn.neighbors._kd_tree", "KDTree", true, true, nullptr},
    {"sklearn.neighbors._ball_tree", "BallTree", true, true, nullptr},
    {"sklearn.metrics._dist_metrics", "EuclideanDistance", true, false, nullptr},
    {"sklearn.ensemble._hist_gradient_boosting.predictor", "TreePredictor", true, true, check_tree_predictor},
    {"sklearn._loss.loss", "HalfBinomialLoss", true, true, check_loss_object},
    {"sklearn._loss.loss", "HalfMultinomialLoss", true, true, check_loss_object},
    {"sklearn._loss.link", "Interval", true, true, nullptr},
    {"sklearn.ensemble._gb_losses", "BinomialDeviance", true, true, check_loss_object},
    {"sklearn.ensemble._gb_losses", "ExponentialLoss", true, true, check_loss_object},
    {"sklearn.ensemble._gb_losses", "MultinomialDeviance", true, true, check_loss_object},
    {"xgboost.core", "Booster", true, true, nullptr},
    {"uuid", "UUID", true, true, check_uuid},
    {"pandas._libs.tslibs.timestamps", "Timestamp", false, false, check_nanoseconds},
    {"pandas._libs.tslibs.timedeltas", "Timedelta", false, false, check_nanoseconds},
    {"builtins", "range", false, false, check_range},
    {"decimal", "Decimal", false, false, check_decimal},
};

// Entries by class, resolved once each module is imported (looking never imports).
// A class found in no entry is remembered, and kept alive so that its address is
// never taken by a class that is in one.
struct Table {
    std::unordered_map<PyTypeObject*, const Entry*> found;
    std::unordered_set<PyTypeObject*> absent;
    std::vector<const Entry*> pending;
};

Table& table() {
    static Table* t = [] {
        auto* made = new Table();
        for (const Entry& e : kEntries) made->pending.push_back(&e);
        for (const Global& callback : xgboost_callback_classes())
            made->pending.push_back(
                new Entry{callback.first.c_str(), callback.second.c_str(), true, true, check_callback_state});
        return made;
    }();
    return *t;
}

const Entry* listed(PyTypeObject* type) {
    Table& t = table();
    auto hit = t.found.find(type);
    if (hit != t.found.end()) return hit->second;
    if (t.absent.count(type)) return nullptr;
    PyObject* modules = PySys_GetObject("modules");
    for (auto it = t.pending.begin(); it != t.pending.end();) {
        PyObject* module = modules ? PyDict_GetItemString(modules, (*it)->module) : nullptr;
        PyObject* cls = module ? PyObject_GetAttrString(module, (*it)->name) : nullptr;
        if (!cls) {
            PyErr_Clear();
            ++it;
            continue;
        }
        // The table holds the reference.
        if (PyType_Check(cls)) t.found.emplace(reinterpret_cast<PyTypeObject*>(cls), *it);
        else Py_DECREF(cls);
        it = t.pending.erase(it);
    }
    hit = t.found.find(type);
    if (hit != t.found.end()) return hit->second;
    // The dtypes of masked arrays, whichever value type they stand for.
    static const Entry masked_dtype = {"pandas.core.dtypes.dtypes", "BaseMaskedDtype", true, false, check_numeric_dtype};
    if (is_subclass(reinterpret_cast<PyObject*>(type), known(masked_dtype.module, masked_dtype.name))) {
        t.found.emplace(type, &masked_dtype);
        Py_INCREF(reinterpret_cast<PyObject*>(type));
        return &masked_dtype;
    }
    // The scorers early stopping keeps, whichever of scikit-learn's scorer classes.
    static const Entry scorer = {"sklearn.metrics._scorer", "_BaseScorer", true, true, check_scorer};
    if (is_scorer_class(type)) {
        t.found.emplace(type, &scorer);
        Py_INCREF(reinterpret_cast<PyObject*>(type));
        return &scorer;
    }
    Py_INCREF(reinterpret_cast<PyObject*>(type));
    t.absent.insert(type);
    return nullptr;
}

// A class of a trusted module is the caller's to vouch for, whatever it is.
const Entry* entry_of(PyTypeObject* type) {
    const Entry* e = listed(type);
    return e && !is_trusted_class(type) ? e : nullptr;
}

// numpy's dtypes are instances of one class per type, all made by numpy.
bool is_numpy_dtype_class(PyTypeObject* type) {
    py::object dtype = known("numpy", "dtype");
    return !dtype.is_none() && Py_TYPE(reinterpret_cast<PyObject*>(type)) == Py_TYPE(dtype.ptr());
}

std::string class_name(PyTypeObject* type) { return type_name(reinterpret_cast<PyObject*>(type)); }

}  // namespace

bool takes_state(PyTypeObject* type) {
    if (is_numpy_dtype_class(type)) return true;
    const Entry* e = entry_of(type);
    return e && e->takes_state;
}

bool needs_state(py::handle obj) {
    PyTypeObject* type = Py_TYPE(obj.ptr());
    const Entry* e = entry_of(type);
    if (e) return e->needs_state;
    if (is_trusted_class(type)) return false;
    // An estimator pickles its parameters, and the package's objects that always hold
    // a field (pipelines, stores, datasets, models, ...) their attributes: none is ever
    // stored bare.
    if (is_instance(obj, known("sklearn.base", "BaseEstimator"))) return true;
    return always_stored_with_state(type);
}

void check_after_state(py::handle target, PyTypeObject* created_as) {
    if (Py_TYPE(target.ptr()) != created_as)
        fail("its state turns a " + class_name(created_as) + " into a " + type_name(target));
    const Entry* e = entry_of(created_as);
    if (e && e->check) e->check(target);
}

void check_made(py::handle result) {
    const Entry* e = entry_of(Py_TYPE(result.ptr()));
    if (e && !e->takes_state && e->check) e->check(result);
}

void check_object(py::handle obj) {
    const Entry* e = entry_of(Py_TYPE(obj.ptr()));
    if (e && e->check) e->check(obj);
}

}  // namespace loader
}  // namespace ruvo
