// XGBoost's scikit-learn estimators around a loaded booster. What they hand to
// XGBoost comes from the booster (checked whole when it was given its state), so
// the estimator must hold a booster of XGBoost's own class, and the classes it
// maps predictions to must be the booster's output groups.
#include "db/loader/checks.hpp"
#include "db/loader/estimator_checks.hpp"

#include <string>

namespace ruvo {
namespace loader {
namespace {

// An attribute from the instance dict alone, or a null object.
py::object own_attr(py::handle attrs, const char* name) {
    PyObject* value = PyDict_GetItemString(attrs.ptr(), name);
    return value ? py::reinterpret_borrow<py::object>(value) : py::object();
}

// The booster's class count: 0 for one output group (binary objectives).
long long booster_classes(py::handle booster) {
    py::object config = import("json").attr("loads")(booster.attr("save_config")());
    return std::stoll(py::str(config["learner"]["learner_model_param"]["num_class"]).cast<std::string>());
}

// The parallel trees a fit grows each round, as the booster holds them (1 without
// trees of its own, gblinear); a refit grows as many as the wrapper says.
void check_parallel_trees(py::handle estimator, py::handle booster) {
    py::object stated = own(estimator, "num_parallel_tree");
    py::object config = import("json").attr("loads")(booster.attr("save_config")());
    py::object gbm = config["learner"]["gradient_booster"];
    py::object model_param = gbm.contains("gbtree") ? gbm["gbtree"].attr("get")("gbtree_model_param")
                                                    : gbm.attr("get")("gbtree_model_param");
    long long held = model_param.is_none()
                         ? 1
                         : std::stoll(py::str(model_param["num_parallel_tree"]).cast<std::string>());
    if (stated && !stated.is_none())
        check_fitted_count(estimator, "num_parallel_tree", held, false, "booster's parallel trees");
}

// A fit boosts n_estimators rounds, fewer when early stopping ends it (the booster
// then keeps its best_score; every fit keeps a best_iteration).
void check_rounds(py::handle estimator, py::handle booster) {
    long long rounds = py::cast<long long>(booster.attr("num_boosted_rounds")());
    py::dict attributes = booster.attr("attributes")();
    py::object patience = own(estimator, "early_stopping_rounds");
    bool stopped = attributes.contains("best_score") || (patience && !patience.is_none());
    check_fitted_count(estimator, "n_estimators", rounds, stopped, "booster's rounds");
}

void check_wrapper(py::handle estimator) {
    py::object attrs = instance_dict(estimator);
    if (attrs.is_none()) return;
    const std::string owner = type_name(estimator);
    py::object booster = own_attr(attrs, "_Booster");
    if (!booster) return;
    if (!is_exact(booster, known("xgboost.core", "Booster"))) fail(owner + "'s _Booster is not a Booster");
    if (is_exact(estimator, known("xgboost.sklearn", "XGBClassifier"))) {
        check_rounds(estimator, booster);
        check_parallel_trees(estimator, booster);
    }
    py::object count = own_attr(attrs, "n_classes_"), classes = own_attr(attrs, "classes_");
    if (!count && !classes) return;
    if (!count || !classes) fail(owner + "'s classes are incomplete");
    long long n = stated_count(count, 1, owner + "'s n_classes_");
    if (!is_ndarray(classes) || py::cast<int>(classes.attr("ndim")) != 1 ||
        static_cast<long long>(py::len(classes)) != n)
        fail(owner + "'s classes_ do not match its n_classes_");
    // Two classes take one output group, or two under a multi-class objective.
    long long groups = booster_classes(booster);
    if (n > 2 ? groups != n : groups > 2) fail(owner + "'s n_classes_ does not match its booster");
}

}  // namespace

void check_boosted_estimators(const std::vector<py::object>& estimators) {
    py::object model = known("xgboost.sklearn", "XGBModel");
    if (model.is_none()) return;
    for (const py::object& estimator : estimators)
        if (is_instance(estimator, model)) check_wrapper(estimator);
}

}  // namespace loader
}  // namespace ruvo
