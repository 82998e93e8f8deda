// An estimator's parameters hold what its constructor takes: an estimator only in
// a parameter that takes one. scikit-learn's repr, which its parameter validation,
// a frame's to_csv and a stored cell's repr all call, formats an estimator nested
// in any other parameter anew for each level above it (about ten times the work a
// level), so a few kilobytes of estimators nested through a class_weight would
// take minutes to print.
//
// Which parameters take an estimator is read from the installed library's classes:
// a constraint scikit-learn validates it by that asks for `fit`, or a class the
// meta-estimators name as built from estimators (_required_parameters: a pipeline's
// steps, a stacking's estimators, a search's estimator and grid).
#include "db/loader/estimator_params.hpp"

#include "db/loader/checks.hpp"
#include "db/loader/estimator_checks.hpp"
#include "db/loader/load.hpp"

#include <algorithm>
#include <functional>
#include <string>
#include <unordered_map>
#include <unordered_set>
#include <vector>

namespace ruvo {
namespace loader {
namespace {

struct Parameters {
    std::vector<py::object> names;  // every parameter its constructors name, **kwargs' name included
    std::vector<py::object> required;  // those but **kwargs: what __init__ always sets
    std::unordered_set<std::string> take_estimators;
    std::vector<ShownParameter> shown;  // names, with whether repr compares each with a default
};

bool asks_for_fit(py::handle constraint, py::handle has_methods, py::handle base_estimator) {
    if (PyType_Check(constraint.ptr())) return is_subclass(constraint, base_estimator);
    if (!has_methods || has_methods.is_none() || !is_instance(constraint, has_methods)) return false;
    py::object methods = py::getattr(constraint, "methods", py::none());
    if (!PyList_Check(methods.ptr()) && !PyTuple_Check(methods.ptr())) return false;
    for (py::handle method : methods)
        if (PyUnicode_Check(method.ptr()) && method.cast<std::string>() == "fit") return true;
    return false;
}

// Read from the class (never from the instance): the parameters its __init__ takes,
// and, when it passes more on by **kwargs (XGBoost's classifier), those of the next
// base's __init__ in turn, as its get_params reports them.
Parameters parameters_of(py::handle type) {
    Parameters out;
    py::object base_estimator = known("sklearn.base", "BaseEstimator");
    py::object inspect = import("inspect");
    py::object positional = inspect.attr("Parameter").attr("VAR_POSITIONAL");
    py::object keywords = inspect.attr("Parameter").attr("VAR_KEYWORD");
    std::unordered_set<std::string> seen;
    bool passes_on = true;
    for (py::handle cls : type.attr("__mro__")) {
        if (!passes_on) break;
        if (!is_subclass(cls, base_estimator)) continue;
        py::object parameters;
        try {
            parameters = inspect.attr("signature")(cls.attr("__init__")).attr("parameters");
        } catch (py::error_already_set& e) {
            if (!e.matches(PyExc_Exception)) throw;
            break;  // a native __init__ names none
        }
        passes_on = false;
        bool first = true;
        for (py::handle name : parameters) {
            if (first) {  // self
                first = false;
                continue;
            }
            py::object kind = parameters[name].attr("kind");
            if (equal(kind, positional)) continue;
            const bool passed_on = equal(kind, keywords);
            if (passed_on) passes_on = true;
            if (!seen.insert(name.cast<std::string>()).second) continue;
            out.names.push_back(py::reinterpret_borrow<py::object>(name));
            if (!passed_on) out.required.push_back(py::reinterpret_borrow<py::object>(name));
        }
    }
    // What the constructor chain always sets beyond the class's own parameters: a
    // base's parameters it passes on by name (a forest's estimator and
    // estimator_params), as an instance of the library's class made with its defaults
    // holds them (scikit-learn's and XGBoost's constructors only store what they take).
    const std::string module = py::str(type.attr("__module__")).cast<std::string>();
    if (module.rfind("sklearn.", 0) == 0 || module.rfind("xgboost.", 0) == 0) {
        try {
            py::object made = type();
            py::object held = instance_dict(made);
            if (PyDict_Check(held.ptr()))
                for (auto item : py::reinterpret_borrow<py::dict>(held))
                    if (PyUnicode_Check(item.first.ptr()) && seen.insert(item.first.cast<std::string>()).second)
                        out.required.push_back(py::reinterpret_borrow<py::object>(item.first));
        } catch (py::error_already_set& e) {
            if (!e.matches(PyExc_Exception)) throw;  // a class that needs arguments sets no more
        }
    }
    // scikit-learn's repr compares a value with its default where the class's own
    // __init__ gives one; any other (XGBoost's through **kwargs) it prints as it is.
    py::object own_signature = py::none();
    try {
        own_signature = inspect.attr("signature")(type.attr("__init__")).attr("parameters");
    } catch (py::error_already_set& e) {
        if (!e.matches(PyExc_Exception)) throw;
    }
    py::object empty = inspect.attr("Parameter").attr("empty");
    for (const py::object& name : out.names) {
        py::object parameter = own_signature.is_none() ? py::none() : own_signature.attr("get")(name);
        out.shown.push_back({name, !parameter.is_none() && !py::object(parameter.attr("default")).is(empty)});
    }
    py::object has_methods = import("sklearn.utils._param_validation").attr("HasMethods");
    py::object constraints = py::getattr(type, "_parameter_constraints", py::none());
    if (PyDict_Check(constraints.ptr())) {
        for (auto item : py::reinterpret_borrow<py::dict>(constraints)) {
            if (!PyUnicode_Check(item.first.ptr()) || !PyList_Check(item.second.ptr())) continue;
            for (py::handle constraint : item.second)
                if (asks_for_fit(constraint, has_methods, base_estimator))
                    out.take_estimators.insert(item.first.cast<std::string>());
        }
    }
    py::object required = py::getattr(type, "_required_parameters", py::none());
    if (PyList_Check(required.ptr()) || PyTuple_Check(required.ptr()))
        for (py::handle name : required)
            if (PyUnicode_Check(name.ptr())) out.take_estimators.insert(name.cast<std::string>());
    return out;
}

// The first estimator `value` holds, walking what the row put in it; null when none.
PyObject* estimator_in(py::handle value, py::handle base_estimator, std::unordered_set<PyObject*>& walked) {
    const TreeSizes& trees = current_load().trees;
    std::vector<py::object> pending{py::reinterpret_borrow<py::object>(value)};
    while (!pending.empty()) {
        py::object obj = std::move(pending.back());
        pending.pop_back();
        if (!walked.insert(obj.ptr()).second) continue;
        if (is_instance(obj, base_estimator)) return obj.ptr();
        std::vector<py::object> parts = trees.parts(obj);
        charge(1 + parts.size());
        for (py::object& part : parts) pending.push_back(std::move(part));
    }
    return nullptr;
}

// Read once a process: the classes are the installed libraries' own, kept alive here
// (leaked on purpose, as the interpreter may be gone when statics are destroyed).
const Parameters& parameters_of_class(py::handle type) {
    static auto& classes = *new std::unordered_map<PyObject*, Parameters>();
    static auto& types = *new std::vector<py::object>();
    auto found = classes.find(type.ptr());
    if (found == classes.end()) {
        Parameters parameters = parameters_of(type);
        types.push_back(py::reinterpret_borrow<py::object>(type));
        found = classes.emplace(type.ptr(), std::move(parameters)).first;
    }
    return found->second;
}

bool is_plain_container(PyObject* obj) {
    return PyList_CheckExact(obj) || PyTuple_CheckExact(obj) || PyDict_CheckExact(obj);
}

// The estimators `value` holds as itself or in its lists, tuples and dicts (the way
// pipelines, ensembles and parameter grids hold them), into `found`; refuses one held
// by any other object. `walked`: what the walk of this estimator's parameters went
// through already (as a plain holder, or as the inside of another object).
void estimators_held(py::handle value, py::handle base_estimator, const std::string& where,
                     std::unordered_set<PyObject*>& walked, std::unordered_set<PyObject*>& walked_inside,
                     std::vector<PyObject*>& found) {
    const TreeSizes& trees = current_load().trees;
    struct Pending {
        py::object obj;
        PyObject* inside;  // the first object other than a list, tuple or dict on the way, or null
    };
    std::vector<Pending> pending{{py::reinterpret_borrow<py::object>(value), nullptr}};
    while (!pending.empty()) {
        Pending at = std::move(pending.back());
        pending.pop_back();
        PyObject* obj = at.obj.ptr();
        if (!(at.inside ? walked_inside : walked).insert(obj).second) continue;
        if (is_instance(at.obj, base_estimator)) {
            if (at.inside)
                fail(where + " holds " + a(type_name(at.obj)) + " inside " + a(type_name(at.inside)) +
                     ": an estimator's parameters hold estimators only as themselves or in lists, tuples and dicts");
            found.push_back(obj);
            continue;
        }
        PyObject* inside = at.inside ? at.inside : is_plain_container(obj) ? nullptr : obj;
        std::vector<py::object> parts = trees.parts(at.obj);
        charge(1 + parts.size());
        for (py::object& part : parts) pending.push_back({std::move(part), inside});
    }
}

}  // namespace

const std::vector<ShownParameter>& shown_parameters(py::handle type) { return parameters_of_class(type).shown; }

void check_estimator_nesting(const std::vector<py::object>& estimators) {
    py::object base_estimator = known("sklearn.base", "BaseEstimator");
    if (!base_estimator || base_estimator.is_none()) return;
    // The estimators each holds in its parameters.
    std::unordered_map<PyObject*, std::vector<PyObject*>> held;
    for (const py::object& estimator : estimators) {
        if (held.count(estimator.ptr())) continue;
        std::vector<PyObject*>& inner = held[estimator.ptr()];
        py::object state = instance_dict(estimator);
        if (!PyDict_Check(state.ptr())) continue;
        std::unordered_set<PyObject*> walked, walked_inside;
        py::handle type = reinterpret_cast<PyObject*>(Py_TYPE(estimator.ptr()));
        for (const py::object& name : parameters_of_class(type).names) {
            PyObject* value = PyDict_GetItemWithError(state.ptr(), name.ptr());
            if (!value) {
                if (PyErr_Occurred()) throw py::error_already_set();
                continue;
            }
            estimators_held(value, base_estimator,
                            a(py::str(type.attr("__name__"))) + "'s " + py::str(name).cast<std::string>(), walked,
                            walked_inside, inner);
        }
    }
    // scikit-learn's repr formats a nested estimator again for each one above it, and
    // more where lists or dicts stand between (a dict of dicts of them four deep took
    // 7 s to print, 1 KB of row): at most kMaxNested below the outermost, as deep as a
    // search over a pipeline of a stacking of pipelines nests them.
    constexpr size_t kMaxNested = 4;
    std::unordered_map<PyObject*, size_t> below;  // levels of estimators under each, once known
    std::unordered_set<PyObject*> open;
    auto too_deep = [&](PyObject* estimator) {
        fail("it nests estimators more than " + std::to_string(kMaxNested) + " deep in each other's parameters (" +
             a(type_name(py::handle(estimator))) + " among them), which scikit-learn's repr formats again for each "
             "level above");
    };
    std::function<size_t(PyObject*, size_t)> levels_under = [&](PyObject* estimator, size_t level) -> size_t {
        auto known_levels = below.find(estimator);
        if (known_levels != below.end()) return known_levels->second;
        if (level > kMaxNested || open.count(estimator)) too_deep(estimator);
        open.insert(estimator);
        size_t deepest = 0;
        auto inner = held.find(estimator);
        if (inner != held.end())
            for (PyObject* nested : inner->second) deepest = std::max(deepest, 1 + levels_under(nested, level + 1));
        open.erase(estimator);
        if (deepest > kMaxNested) too_deep(estimator);
        below.emplace(estimator, deepest);
        return deepest;
    };
    for (const py::object& estimator : estimators) levels_under(estimator.ptr(), 0);
}

void check_held_parameters(py::handle estimator, py::handle state) {
    py::object base_estimator = known("sklearn.base", "BaseEstimator");
    if (!base_estimator || base_estimator.is_none() || !is_instance(estimator, base_estimator)) return;
    if (!PyDict_Check(state.ptr())) return;  // the gate refuses other forms of a class's own state
    py::handle type = reinterpret_cast<PyObject*>(Py_TYPE(estimator.ptr()));
    for (const py::object& name : parameters_of_class(type).required) {
        charge(1);
        int held = PyDict_Contains(state.ptr(), name.ptr());
        if (held < 0) throw py::error_already_set();
        if (!held)
            fail(a(py::str(type.attr("__name__"))) + " holds no " + py::str(name).cast<std::string>());
    }
}

void check_estimator_parameters(const std::vector<py::object>& estimators) {
    py::object base_estimator = known("sklearn.base", "BaseEstimator");
    if (!base_estimator || base_estimator.is_none()) return;
    std::unordered_set<PyObject*> walked;
    for (const py::object& estimator : estimators) {
        py::handle type = reinterpret_cast<PyObject*>(Py_TYPE(estimator.ptr()));
        const Parameters& parameters = parameters_of_class(type);
        py::object held = instance_dict(estimator);
        if (!PyDict_Check(held.ptr())) continue;  // no parameters held: nothing to show
        for (const py::object& name : parameters.names) {
            const std::string param = name.cast<std::string>();
            PyObject* found_value = PyDict_GetItemWithError(held.ptr(), name.ptr());
            if (!found_value) {
                if (PyErr_Occurred()) throw py::error_already_set();
                continue;  // not held (XGBoost holds kwargs only when given some): nothing to show
            }
            py::object value = py::reinterpret_borrow<py::object>(found_value);
            if (parameters.take_estimators.count(param)) {
                // One estimator or a plain option ("zero", None). In a container, the
                // pretty-printer also reprs it whole to compare it with the default,
                // some twenty times the work a level where a bare one takes twice.
                PyObject* v = value.ptr();
                const bool plain = v == Py_None || PyUnicode_CheckExact(v) || PyLong_CheckExact(v) ||
                                   PyFloat_CheckExact(v) || PyBool_Check(v) || PyType_Check(v);
                if (!plain && !is_instance(value, base_estimator))
                    wrong(estimator, param + " holds a " + type_name(value) + ", where it takes one estimator");
                continue;
            }
            // What an earlier walk went through holds no estimator (it would have been refused).
            if (PyObject* nested = estimator_in(value, base_estimator, walked))
                wrong(estimator, param + " holds a " + type_name(nested) + ", an estimator in a parameter that takes none");
        }
    }
}

}  // namespace loader
}  // namespace ruvo
