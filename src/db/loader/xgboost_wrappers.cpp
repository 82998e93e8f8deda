// XGBoost's scikit-learn estimators around a loaded booster. What they hand to
// XGBoost comes from the booster (checked whole when it was given its state), so
// the estimator must hold a booster of XGBoost's own class, and the classes it
// maps predictions to must be the booster's output groups. The training callbacks
// they keep for their next fit are XGBoost's own, holding plain data.
#include "db/loader/checks.hpp"
#include "db/loader/estimator_checks.hpp"

#include <string>
#include <unordered_map>
#include <unordered_set>
#include <vector>

namespace ruvo {
namespace loader {
namespace {

// The booster's class count: 0 for one output group (binary objectives).
long long booster_classes(py::handle booster) {
    py::object config = import("json").attr("loads")(booster.attr("save_config")());
    return std::stoll(py::str(config["learner"]["learner_model_param"]["num_class"]).cast<std::string>());
}

// The parallel trees a fit grows each round, as the booster holds them (1 without
// trees of its own, gblinear); a refit grows as many as the wrapper says.
void check_parallel_trees(py::handle estimator, py::handle booster) {
    Found stated = own(estimator, "num_parallel_tree");
    py::object config = import("json").attr("loads")(booster.attr("save_config")());
    py::object gbm = config["learner"]["gradient_booster"];
    py::object model_param = gbm.contains("gbtree") ? gbm["gbtree"].attr("get")("gbtree_model_param")
                                                    : gbm.attr("get")("gbtree_model_param");
    long long held = model_param.is_none()
                         ? 1
                         : std::stoll(py::str(model_param["num_parallel_tree"]).cast<std::string>());
    if (stated && !stated->is_none())
        check_fitted_count(estimator, "num_parallel_tree", held, Stated::Equal, "booster's parallel trees");
}

// Whether an EarlyStopping callback of XGBoost's own is among its callbacks.
bool stops_by_callback(py::handle estimator) {
    Found callbacks = own(estimator, "callbacks");
    if (!callbacks || !(PyList_CheckExact(callbacks->ptr()) || PyTuple_CheckExact(callbacks->ptr()))) return false;
    py::object early = known("xgboost.callback", "EarlyStopping");
    charge(py::len(callbacks));
    for (py::handle callback : *callbacks)
        if (is_exact(callback, early)) return true;
    return false;
}

// A fit boosts n_estimators rounds, fewer when early stopping ends it (asked of the
// estimator or by a callback; the booster then keeps its best_score, unless it kept
// only its best rounds; every fit keeps a best_iteration). A fit continued from
// another model's booster holds that model's rounds too, more than n_estimators:
// that asks a refit for no more work than the row holds.
void check_rounds(py::handle estimator, py::handle booster) {
    long long rounds = py::cast<long long>(booster.attr("num_boosted_rounds")());
    py::dict attributes = booster.attr("attributes")();
    Found patience = own(estimator, "early_stopping_rounds");
    bool stopped = attributes.contains("best_score") || (patience && !patience->is_none()) ||
                   stops_by_callback(estimator);
    // Stopped early, continued or both, any count is as genuine.
    if (stopped)
        check_fitted_count(estimator, "n_estimators", 0, Stated::NoSmaller, "booster's rounds");
    else
        check_fitted_count(estimator, "n_estimators", rounds, Stated::NoLarger, "booster's rounds");
}

void check_wrapper(py::handle estimator) {
    py::object attrs = instance_dict(estimator);
    if (attrs.is_none()) return;
    const std::string owner = type_name(estimator);
    // Its fit and predict set XGBoost's configuration, for the whole process, to this
    // verbosity, and leave it there when XGBoost refuses it. One in its kwargs is its
    // verbosity too: get_params and the clone run() refits take it as such.
    py::handle type = reinterpret_cast<PyObject*>(Py_TYPE(estimator.ptr()));
    const std::string verbosity_of = a(py::str(type.attr("__name__"))) + "'s verbosity";
    Found verbosity = own(estimator, "verbosity");
    if (verbosity && !verbosity->is_none()) int_in(*verbosity, 0, 3, verbosity_of.c_str());
    Found kwargs = own(estimator, "kwargs");
    if (kwargs && PyDict_Check(kwargs->ptr())) {
        PyObject* given = PyDict_GetItemWithError(kwargs->ptr(), py::str("verbosity").ptr());
        if (!given && PyErr_Occurred()) throw py::error_already_set();
        if (given && given != Py_None) int_in(given, 0, 3, verbosity_of.c_str());
    }
    Found booster = own(estimator, "_Booster");
    if (!booster) {
        // Fitted (its classes are set), its predict reads the booster.
        if (own(estimator, "classes_") || own(estimator, "n_classes_")) {
            py::handle type = reinterpret_cast<PyObject*>(Py_TYPE(estimator.ptr()));
            fail(a(py::str(type.attr("__name__"))) + " holds no _Booster");
        }
        return;
    }
    if (!is_exact(booster, known("xgboost.core", "Booster"))) fail(owner + "'s _Booster is not a Booster");
    if (is_exact(estimator, known("xgboost.sklearn", "XGBClassifier"))) {
        check_rounds(estimator, booster);
        check_parallel_trees(estimator, booster);
    }
    Found count = own(estimator, "n_classes_"), classes = own(estimator, "classes_");
    if (!count && !classes) return;
    if (!count || !classes) fail(owner + "'s classes are incomplete");
    long long n = stated_count(count, 1, owner + "'s n_classes_");
    if (!is_ndarray(classes) || py::cast<int>(classes->attr("ndim")) != 1 ||
        static_cast<long long>(py::len(classes)) != n)
        fail(owner + "'s classes_ do not match its n_classes_");
    // Two classes take one output group, or two under a multi-class objective.
    long long groups = booster_classes(booster);
    if (n > 2 ? groups != n : groups > 2) fail(owner + "'s n_classes_ does not match its booster");
}

}  // namespace

// What XGBoost's own callbacks keep: their settings (numbers, text, truth values,
// None) and the evaluation history early stopping records (dicts of text keys, lists
// of scores, tuples of a score and its deviation). Each container is walked once,
// however often the row refers to it, and without recursion, however deep it nests.
void check_callback_state(py::handle callback) {
    py::object attrs = instance_dict(callback);
    // Its hooks read every field its constructor sets, found on one made with the
    // settings it asks for set to 1 (early stopping's rounds).
    static auto* fields_of = new std::unordered_map<PyObject*, py::object>();
    PyObject* cls = reinterpret_cast<PyObject*>(Py_TYPE(callback.ptr()));
    auto found = fields_of->find(cls);
    if (found == fields_of->end()) {
        py::object inspect = import("inspect");
        py::object empty = inspect.attr("Parameter").attr("empty");
        py::list args;
        for (py::handle parameter : inspect.attr("signature")(py::handle(cls)).attr("parameters").attr("values")())
            if (py::object(parameter.attr("default")).is(empty)) args.append(1);
        py::object made = py::handle(cls)(*py::tuple(args));
        Py_INCREF(cls);  // classes stay alive while the process runs
        found = fields_of->emplace(cls, py::list(made.attr("__dict__"))).first;
    }
    for (py::handle name : found->second) {
        charge(1);
        const int held = PyDict_Check(attrs.ptr()) ? PyDict_Contains(attrs.ptr(), name.ptr()) : 0;
        if (held < 0) throw py::error_already_set();
        if (!held)
            fail(a(py::str(py::handle(cls).attr("__name__"))) + " holds no " + name.cast<std::string>());
    }
    if (attrs.is_none()) return;
    std::vector<PyObject*> pending{attrs.ptr()};
    std::unordered_set<PyObject*> seen;
    while (!pending.empty()) {
        PyObject* obj = pending.back();
        pending.pop_back();
        charge(1);
        PyTypeObject* type = Py_TYPE(obj);
        if (obj == Py_None || type == &PyBool_Type || type == &PyLong_Type || type == &PyFloat_Type ||
            type == &PyUnicode_Type)
            continue;
        if (type != &PyDict_Type && type != &PyList_Type && type != &PyTuple_Type)
            fail("a " + type_name(callback) + " holds a " + type_name(obj) + ", which is no plain data");
        if (!seen.insert(obj).second) continue;
        if (type == &PyDict_Type) {
            PyObject *key, *value;
            Py_ssize_t at = 0;
            while (PyDict_Next(obj, &at, &key, &value)) {
                if (!PyUnicode_CheckExact(key)) fail("a " + type_name(callback) + " holds a dict whose key is not text");
                pending.push_back(value);
            }
        } else {
            PyObject** items = PySequence_Fast_ITEMS(obj);
            pending.insert(pending.end(), items, items + PySequence_Fast_GET_SIZE(obj));
        }
    }
}

void check_boosted_estimators(const std::vector<py::object>& estimators) {
    py::object model = known("xgboost.sklearn", "XGBModel");
    if (model.is_none()) return;
    for (const py::object& estimator : estimators)
        if (is_instance(estimator, model)) check_wrapper(estimator);
}

}  // namespace loader
}  // namespace ruvo
