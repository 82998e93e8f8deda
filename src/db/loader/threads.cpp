// What a load hands on to joblib's and XGBoost's threads. One policy for every
// thread count: an integer clamped to the CPUs this process may run on, or None.
// Anything else (text, a float) is refused: XGBoost and joblib turn it into a count
// with int(). An object of a trusted class keeps such a value as it is: its state is
// the caller's to vouch for.
#include "db/loader/threads.hpp"

#include <algorithm>
#include <climits>
#include <cstring>
#include <string>

#include "db/loader/load.hpp"
#include "kernels/threads.hpp"

namespace ruvo {
namespace loader {
namespace {

// The names scikit-learn, joblib and XGBoost read thread counts from: parameters
// (n_jobs; nthread, XGBoost's alias) and fitted state (KMeans' _n_threads, the
// binning of HistGradientBoosting's n_threads).
bool names_threads(PyObject* key) {
    if (!PyUnicode_Check(key)) return false;
    Py_ssize_t size;
    const char* utf8 = PyUnicode_AsUTF8AndSize(key, &size);
    if (!utf8) throw py::error_already_set();
    std::string name(utf8, static_cast<size_t>(size));
    // A nested estimator's parameter, as set_params and parameter grids name it.
    size_t nested = name.rfind("__");
    if (nested != std::string::npos) name.erase(0, nested + 2);
    return name == "n_jobs" || name == "nthread" || name == "n_threads" || name == "_n_threads";
}

struct Owner {
    std::string name;
    bool trusted;
};

// The count to keep in place of `value` (itself when it is within the limit).
py::object clamped(py::handle value, const Owner& owner, PyObject* key) {
    if (value.is_none()) return py::reinterpret_borrow<py::object>(value);
    py::object count;
    if (PyLong_Check(value.ptr()))
        count = py::reinterpret_borrow<py::object>(value);
    else if (is_instance(value, known("numpy", "integer")))
        count = py::reinterpret_steal<py::object>(PyNumber_Index(value.ptr()));
    if (!count) {
        PyErr_Clear();
        if (owner.trusted) return py::reinterpret_borrow<py::object>(value);
        fail(owner.name + "'s " + py::str(key).cast<std::string>() + " is not a thread count");
    }
    int overflow = 0;
    long long n = PyLong_AsLongLongAndOverflow(count.ptr(), &overflow);
    if (n == -1 && PyErr_Occurred()) throw py::error_already_set();
    if (overflow) n = overflow > 0 ? LLONG_MAX : LLONG_MIN;
    long long bounded = clamp_threads(n);
    if (bounded == n && PyLong_Check(value.ptr())) return py::reinterpret_borrow<py::object>(value);
    return py::int_(bounded);
}

// An entry that names a thread count: a count, or the counts a parameter grid
// tries (a list or tuple of them), clamped into a new value when one changes.
void clamp_entry(py::handle mapping, PyObject* key, PyObject* value, const Owner& owner) {
    py::object bounded;
    if (PyList_Check(value) || PyTuple_Check(value)) {
        py::list items = py::reinterpret_steal<py::list>(PySequence_List(value));
        if (!items) throw py::error_already_set();
        charge(items.size());
        bool changed = false;
        for (size_t i = 0; i < items.size(); ++i) {
            py::object item = clamped(items[i], owner, key);
            changed = changed || item.ptr() != items[i].ptr();
            items[i] = item;
        }
        if (!changed) return;
        bounded = PyList_Check(value) ? py::object(items) : py::object(py::tuple(items));
    } else {
        bounded = clamped(value, owner, key);
        if (bounded.ptr() == value) return;
    }
    if (PyDict_SetItem(mapping.ptr(), key, bounded.ptr()) != 0) throw py::error_already_set();
}

// Each entry of a dict, by a copy of its keys (entries are replaced on the way).
template <typename Visit>
void each_entry(py::handle dict, Visit visit) {
    py::list keys = py::reinterpret_steal<py::list>(PyDict_Keys(dict.ptr()));
    if (!keys) throw py::error_already_set();
    charge(keys.size());
    for (py::handle key : keys) {
        PyObject* value = PyDict_GetItemWithError(dict.ptr(), key.ptr());
        if (!value) {
            if (PyErr_Occurred()) throw py::error_already_set();
            continue;
        }
        py::object held = py::reinterpret_borrow<py::object>(value);
        visit(key.ptr(), held.ptr());
    }
}

// A dict of parameters (XGBoost's kwargs, a search's grid or best_params_, a
// transformer's kw_args): its entries that name thread counts.
void clamp_parameters(py::handle params, const Owner& owner) {
    each_entry(params, [&](PyObject* key, PyObject* value) {
        if (names_threads(key)) clamp_entry(params, key, value, owner);
    });
}

void clamp_attributes(py::handle estimator) {
    py::object attrs = instance_dict(estimator);
    if (attrs.is_none()) return;
    const Owner owner{type_name(estimator), of_trusted_class(estimator)};
    each_entry(attrs, [&](PyObject* key, PyObject* value) {
        if (names_threads(key)) {
            // An estimator's own count is one number; lists are what a parameter grid tries.
            if ((PyList_Check(value) || PyTuple_Check(value)) && !owner.trusted)
                fail(owner.name + "'s " + py::str(key).cast<std::string>() + " is not a thread count");
            clamp_entry(attrs, key, value, owner);
        } else if (PyDict_Check(value)) {
            clamp_parameters(value, owner);
        } else if (PyList_Check(value) || PyTuple_Check(value)) {
            // A grid of several dicts.
            py::list items = py::reinterpret_steal<py::list>(PySequence_List(value));
            if (!items) throw py::error_already_set();
            charge(items.size());
            for (py::handle item : items)
                if (PyDict_Check(item.ptr())) clamp_parameters(item, owner);
        }
    });
}

}  // namespace

void check_estimator_verbosity(const std::vector<py::object>& estimators) {
    py::object numpy_integer = known("numpy", "integer"), numpy_bool = known("numpy", "bool_");
    for (const py::object& estimator : estimators) {
        py::object attrs = instance_dict(estimator);
        if (attrs.is_none()) continue;
        PyObject* value = PyDict_GetItemWithError(attrs.ptr(), py::str("verbose").ptr());
        if (!value) {
            if (PyErr_Occurred()) throw py::error_already_set();
            continue;
        }
        if (PyBool_Check(value) || is_instance(value, numpy_bool)) continue;
        py::object count;
        if (PyLong_Check(value))
            count = py::reinterpret_borrow<py::object>(value);
        else if (is_instance(value, numpy_integer))
            count = py::reinterpret_steal<py::object>(PyNumber_Index(value));
        if (!count) PyErr_Clear();
        // joblib divides its progress by a negative verbosity into 0 and its
        // result thread dies, leaving predict() waiting forever.
        if (!count || _PyLong_Sign(count.ptr()) < 0)
            fail(a(py::str(py::handle(reinterpret_cast<PyObject*>(Py_TYPE(estimator.ptr()))).attr("__name__"))) +
                 "'s verbose is not a bool or a count of 0 or more");
    }
}

long long thread_limit() { return static_cast<long long>(kernels::usable_cpus()); }

long long clamp_threads(long long count) {
    const long long limit = thread_limit();
    return std::clamp(count, -limit, limit);
}

void clamp_estimator_threads(const std::vector<py::object>& estimators) {
    for (const py::object& estimator : estimators) clamp_attributes(estimator);
}

}  // namespace loader
}  // namespace ruvo
