// ruvo_core.model: Model, the one interface through which the package fits an
// estimator and asks it for predictions, and the three ready-made wrappers.
#include "model.hpp"

namespace ruvo {

// Every default wrapper's constructor passes its build through here, not only the XGBoost one. The
// result is whatever `build` returns.
py::object build_estimator_quietly(const std::function<py::object()>& build) {
    return without_warning(PyExc_UserWarning, "`use_label_encoder` is deprecated", build);
}

namespace {

// Bound to ruvo_core.model in init_model before any lookup. Each global("Name") call then reads a
// name that init_model set on the module, such as an estimator class or Model itself.
ModuleGlobals global;

// Shared by Model and all three default wrappers. Scikit-learn style estimators return themselves
// from fit, so model_fitted usually ends up naming the same object as model_architecture.
void fit(py::object self, py::object x, py::object y) {
    // Assigned only once the estimator's fit has returned, so a failed fit leaves
    // the previous state in place.
    py::object fitted = self.attr("model_architecture").attr("fit")(x, y);
    self.attr("model_fitted") = fitted;
}

// Reads model_fitted only. On a default wrapper that has not been fitted it is None, so the
// attribute lookup raises. A Model built with a model_fitted can predict without any fit.
py::object predict(py::object self, py::object x) { return self.attr("model_fitted").attr("predict")(x); }

// A default wrapper: builds its estimator from the module's current name with fixed
// settings; keyword arguments are accepted and ignored.
template <typename Build>
void add_default(py::module_ m, py::handle model, const char* cls_name, const char* name, const char* doc,
                 Build build) {
    // The wrapper's __init__ never calls Model.__init__, so the model_architecture check is
    // skipped and both attributes are set here instead.
    ClassBuilder(m, cls_name, doc)
        .base(model)
        .attr("NAME", py::str(name))
        .method("__init__",
                [build](py::object self, py::kwargs) {
                    // `build` runs on every construction, so each wrapper instance gets a fresh
                    // estimator of its own.
                    self.attr("model_architecture") = build_estimator_quietly(build);
                    self.attr("model_fitted") = py::none();
                })
        .method("fit", &fit, py::arg("x"), py::arg("y"))
        .method("predict", &predict, py::arg("x"))
        .build();
}

void init_model(py::module_ m) {
    // Binding first lets the build lambdas and require_model resolve the names assigned below.
    global.bind(m);
    // The build lambdas look these classes up by name only when a wrapper is constructed, not at
    // this point.
    m.attr("LogisticRegression") = import("sklearn.linear_model").attr("LogisticRegression");
    m.attr("XGBClassifier") = import("xgboost").attr("XGBClassifier");
    m.attr("RandomForestClassifier") = import("sklearn.ensemble").attr("RandomForestClassifier");

    // NAME stays None on the plain wrapper, while each ready-made subclass sets its own string.
    py::object model =
        ClassBuilder(m, "Model", "An estimator (the model's architecture) and what fitting it returned.")
            .attr("NAME", py::none())
            .method(
                "__init__",
                [](py::object self, py::object model_architecture, py::object model_fitted, py::kwargs) {
                    // Only the estimator is required. A missing model_fitted stays None until fit
                    // runs.
                    if (!given(model_architecture)) raise(PyExc_ValueError, "model_architecture must be provided");
                    self.attr("model_architecture") = model_architecture;
                    self.attr("model_fitted") = model_fitted;
                },
                py::arg("model_architecture"), py::arg("model_fitted") = py::none())
            .method("fit", &fit, py::arg("x"), py::arg("y"))
            .method("predict", &predict, py::arg("x"))
            .build();

    using py::arg;
    // All three defaults pass random_state=4, so repeated runs build identically seeded
    // estimators. n_jobs=-1 lets the forest use every available core.
    add_default(m, model, "DefaultRandomForestClassifier", "RandomForest",
                "Model around a random forest with fixed settings.", [] {
                    return global("RandomForestClassifier")(arg("n_estimators") = 100, arg("min_samples_leaf") = 3,
                                                            arg("max_features") = 0.5, arg("max_depth") = 30,
                                                            arg("n_jobs") = -1, arg("oob_score") = false,
                                                            arg("random_state") = 4);
                });
    add_default(m, model, "DefaultXGBoostClassifier", "XGBoost",
                "Model around an XGBoost classifier with fixed settings.", [] {
                    // use_label_encoder is passed here, and that is the setting whose notice
                    // build_estimator_quietly is asked to hide.
                    return global("XGBClassifier")(arg("use_label_encoder") = false, arg("eval_metric") = "logloss",
                                                   arg("random_state") = 4, arg("verbosity") = 0,
                                                   arg("silent") = true);
                });
    add_default(m, model, "DefaultLogisticRegression", "LogisticRegression",
                "Model around a logistic regression with fixed settings.", [] {
                    return global("LogisticRegression")(arg("random_state") = 4, arg("max_iter") = 1000);
                });
}

// Ties the submodule name to init_model, which fills the module when it is imported.
ModuleRegistrar registrar("ruvo_core.model", init_model);

}  // namespace

void require_model(py::handle value, const std::string& owner, const char* argument) {
    // What every pipeline and step reads of its model first; a class lacks it too.
    const bool is_class = PyType_Check(value.ptr());
    // Any non-class object with a model_fitted attribute passes, even if that attribute is None.
    // Only presence is checked, not type.
    if (!is_class && has_attr(value, "model_fitted")) return;
    const std::string call = owner + "(" + argument + "=...) takes a Model, not ";
    if (!is_class) {
        const std::string name = type_name_of(value);
        // Names starting with A, E, I, O, U or X take "an", as in "an XGBClassifier object", while
        // "list" gives "a list". Lowercase and empty names fall to "a".
        const bool vowel = std::string("AEIOUX").find(name.empty() ? ' ' : name[0]) != std::string::npos;
        raise(PyExc_TypeError, call + (vowel ? "an " : "a ") + name + " object: wrap the estimator in Model(...), as in " +
                                   argument + "=Model(estimator)");
    }
    const std::string name = py::str(value.attr("__name__"));
    // PyObject_IsSubclass returns -1 with an error set, so that case is raised before its truth
    // value is used.
    const int ready_made = PyObject_IsSubclass(value.ptr(), global("Model").ptr());
    if (ready_made < 0) throw py::error_already_set();
    // A Model subclass passed uninstantiated, such as DefaultLogisticRegression, is told to call
    // it. Any other class is told to wrap an instance of it.
    if (ready_made)
        raise(PyExc_TypeError, call + "the class " + name + ": call the ready-made class, as in " + argument + "=" +
                                   name + "()");
    raise(PyExc_TypeError, call + "the class " + name + ": wrap an instance of it in Model(...), as in " + argument +
                               "=Model(" + name + "())");
}
}  // namespace ruvo
