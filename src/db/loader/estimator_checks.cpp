// Fitted estimators as a load leaves them. Their trees must agree with the feature
// counts predicting checks samples against, and the classes the loader checks whole
// (checked_estimator_classes()) must hold every array and count their predict,
// predict_proba, decision_function and apply hand to native code, widths and class
// counts included.
#include "db/loader/checks.hpp"
#include "db/loader/estimator_checks.hpp"
#include "db/loader/load.hpp"
#include "db/loader/names.hpp"

#include <functional>
#include <map>
#include <string>
#include <vector>

namespace ruvo {
namespace loader {

Found own(py::handle obj, const char* name) {
    present(obj, "an estimator");
    PyObject* dict = PyObject_GenericGetDict(obj.ptr(), nullptr);
    if (!dict) PyErr_Clear();
    py::object holder = py::reinterpret_steal<py::object>(dict);
    return dict_entry(holder, name, obj);
}

[[noreturn]] void wrong(py::handle estimator, const std::string& what) {
    fail("a " + py::str(py::type::of(estimator).attr("__name__")).cast<std::string>() + "'s " + what);
}

// An integer that converts to a count: one beyond 64 bits is none that a fit leaves.
bool is_number(py::handle obj) {
    if (!(PyLong_Check(obj.ptr()) && !PyBool_Check(obj.ptr())) && !is_instance(obj, known("numpy", "integer")))
        return false;
    py::object value = py::reinterpret_steal<py::object>(PyNumber_Index(obj.ptr()));
    if (!value) throw py::error_already_set();
    int overflow = 0;
    PyLong_AsLongLongAndOverflow(value.ptr(), &overflow);
    if (PyErr_Occurred()) throw py::error_already_set();
    return overflow == 0;
}

// Ensembles continue from their stored members when warm_start is set: the next
// fit's data meets stored trees and class counts that nothing matched it against.
void check_no_warm_start(py::handle estimator) {
    Found warm = own(estimator, "warm_start");
    if (warm && warm->ptr() != Py_False)
        wrong(estimator, "warm_start is set on a fitted model, whose next fit would continue from its stored "
                         "state; the loader loads it only if you add '" +
                             py::str(py::type::of(estimator).attr("__module__")).cast<std::string>() +
                             "' to ruvo_core.db.models.TRUSTED_MODULES");
}

void check_fitted_count(py::handle estimator, const char* param, long long fitted, Stated stated,
                        const char* counted) {
    Found value = own(estimator, param);
    // scikit-learn and XGBoost fit with a bool as they do with 0 or 1.
    if (!value || !(is_number(value) || PyBool_Check(value->ptr())))
        wrong(estimator, std::string(param) + " is not an integer");
    py::int_ n(*value), done(fitted);
    int op = stated == Stated::Equal ? Py_EQ : stated == Stated::NoSmaller ? Py_GE : Py_LE;
    int agrees = PyObject_RichCompareBool(n.ptr(), done.ptr(), op);
    if (agrees < 0) throw py::error_already_set();
    if (!agrees) wrong(estimator, std::string(param) + " does not match its " + counted);
}

long long class_count(py::handle estimator) {
    Found classes = own(estimator, "classes_");
    if (!classes || !is_ndarray(classes) || py::cast<int>(classes->attr("ndim")) != 1)
        wrong(estimator, "classes_ is not a one-dimensional array");
    long long count = static_cast<long long>(py::len(classes));
    if (count < 1) wrong(estimator, "classes_ is empty");
    Found n = own(estimator, "n_classes_");
    if (n && (!is_number(n) || py::cast<long long>(n) != count))
        wrong(estimator, "n_classes_ does not match its classes_");
    return count;
}

void check_sklearn_version(py::handle estimator, py::handle state) {
    py::object module = py::type::of(estimator).attr("__module__");
    if (!PyUnicode_Check(module.ptr()) || module.cast<std::string>().rfind("sklearn.", 0) != 0) return;
    if (!PyDict_Check(state.ptr())) return;  // the gate refuses other forms of a class's own state
    static PyObject* key = PyUnicode_InternFromString("_sklearn_version");
    PyObject* stored = PyDict_GetItemWithError(state.ptr(), key);
    if (!stored && PyErr_Occurred()) throw py::error_already_set();
    std::string installed = import("sklearn").attr("__version__").cast<std::string>();
    if (!stored || !PyUnicode_CheckExact(stored))
        wrong(estimator, "state names no scikit-learn version; this is scikit-learn " + installed);
    std::string version = py::reinterpret_borrow<py::object>(stored).cast<std::string>();
    if (version != installed)
        wrong(estimator, "state was saved by scikit-learn " + (version.size() > 32 ? version.substr(0, 32) + "..." : version) +
                             "; this is scikit-learn " + installed + ", whose layout the loader checks");
}

namespace {

// The members of an ensemble: a list (forests, bagging) or an object array (boosting).
std::vector<py::object> members_of(py::handle members) {
    std::vector<py::object> out;
    if (PyList_CheckExact(members.ptr()) || PyTuple_CheckExact(members.ptr())) {
        for (py::handle m : members) out.push_back(py::reinterpret_borrow<py::object>(m));
    } else if (is_ndarray(members) && kind_of(members) == 'O') {
        for (py::handle m : members.attr("ravel")().attr("tolist")()) out.push_back(py::reinterpret_borrow<py::object>(m));
    } else {
        fail("an ensemble's members have the wrong form");
    }
    charge(out.size());
    return out;
}

// Class counts (ints, numpy ints, or a list of them) and class arrays, compared
// without handing anything else to numpy.
bool same(const py::object& a, const py::object& b) {
    PyTypeObject* ndarray = reinterpret_cast<PyTypeObject*>(known("numpy", "ndarray").ptr());
    // Multi-output trees count their classes in an array, their ensembles in a list.
    if (PyList_CheckExact(a.ptr()) && Py_TYPE(b.ptr()) == ndarray && kind_of(b) == 'i')
        return same(a, b.attr("tolist")());
    if (PyList_CheckExact(b.ptr()) && Py_TYPE(a.ptr()) == ndarray) return same(b, a);
    if (Py_TYPE(a.ptr()) == ndarray || Py_TYPE(b.ptr()) == ndarray) {
        if (Py_TYPE(a.ptr()) != ndarray || Py_TYPE(b.ptr()) != ndarray) return false;
        if (kind_of(a) == 'O' || kind_of(b) == 'O') {
            // Text labels: compared item by item, each an exact str.
            if (kind_of(a) != kind_of(b) || py::len(a) != py::len(b)) return false;
            py::list x = a.attr("tolist")(), y = b.attr("tolist")();
            charge(x.size());
            for (size_t i = 0; i < x.size(); ++i)
                if (!PyUnicode_CheckExact(x[i].ptr()) || !PyUnicode_CheckExact(y[i].ptr()) || !equal(x[i], y[i]))
                    return false;
            return true;
        }
        charge(py::cast<size_t>(a.attr("size")));
        return py::bool_(np().attr("array_equal")(a, b));
    }
    if (is_number(a) && is_number(b)) return equal(a, b);
    if (PyList_CheckExact(a.ptr()) && PyList_CheckExact(b.ptr()) && py::len(a) == py::len(b)) {
        for (size_t i = 0; i < py::len(a); ++i) {
            py::object x = a[py::int_(i)], y = b[py::int_(i)];
            if (!(is_number(x) && is_number(y) && equal(x, y)) && !same(x, y)) return false;
        }
        return true;
    }
    return false;
}

// An ensemble predicts through every member's own methods, some of them called on
// joblib's result thread, where an exception leaves the call waiting for ever: every
// member must be an estimator of the ensemble's own kind, fitted to as many classes
// (members of a forest learn the classes' indices, not their labels).
void check_members(py::handle ensemble) {
    Found members = own(ensemble, "estimators_");
    if (!members) return;
    Found kind = own(ensemble, "_estimator");
    if (!kind || !is_instance(kind, known("sklearn.base", "BaseEstimator")))
        fail("an ensemble's member kind is missing");
    for (const py::object& member : members_of(members)) {
        if (Py_TYPE(member.ptr()) != Py_TYPE(kind->ptr()))
            fail("an ensemble member is a " + type_name(member) + ", not a " + type_name(kind));
        for (const char* name : {"n_classes_", "n_outputs_"}) {
            Found mine = own(ensemble, name), theirs = own(member, name);
            if (mine && theirs && !same(*mine, *theirs))
                fail(std::string("an ensemble member's ") + name + " does not match its ensemble");
        }
    }
}

// Predicting compares feature_names_in_ with a frame's columns; fit leaves one text
// per feature in a 1-D object array.
void check_feature_names(py::handle estimator) {
    Found names = own(estimator, "feature_names_in_"), features = own(estimator, "n_features_in_");
    if (!names) return;
    bool fits = features && is_ndarray(names) && kind_of(names) == 'O' && py::cast<int>(names->attr("ndim")) == 1 &&
                equal(py::int_(py::len(names)), features);
    py::list items = fits ? py::list(names->attr("tolist")()) : py::list();
    charge(items.size());
    for (py::handle item : items) fits = fits && PyUnicode_CheckExact(item.ptr());
    if (!fits) wrong(estimator, "feature_names_in_ are not one text a feature");
}

py::object sklearn_class(const char* module, const char* name) { return import(module).attr(name); }

// No instance attribute hides a method or property of the estimator's class.
void check_nothing_hidden(py::handle estimator) {
    py::object dict = instance_dict(estimator);
    if (dict.is_none()) return;
    PyTypeObject* type = Py_TYPE(estimator.ptr());
    for (py::handle key : dict) {
        if (!PyUnicode_Check(key.ptr())) continue;
        if (_PyType_Lookup(type, key.ptr())) wrong(estimator, py::str(key).cast<std::string>() + " hides its class's own");
    }
}

int single_output(py::handle estimator) {
    Found outputs = own(estimator, "n_outputs_");
    if (outputs && (!is_number(outputs) || py::cast<long long>(outputs) != 1))
        wrong(estimator, "n_outputs_ is not 1: the loader checks single-output models only");
    return 1;
}

// A decision tree: one output, and (for a classifier) as many classes as its
// classes_, so that the probabilities it hands its ensemble have the ensemble's width.
void check_decision_tree(py::handle estimator, bool classifier) {
    Found tree = own(estimator, "tree_");
    if (!tree) return;
    if (!is_exact(tree, sklearn_class("sklearn.tree._tree", "Tree"))) wrong(estimator, "tree_ is not a Tree");
    single_output(estimator);
    if (py::cast<long long>(tree->attr("n_outputs")) != 1) wrong(estimator, "tree has more than one output");
    long long classes = classifier ? class_count(estimator) : 1;
    if (py::cast<long long>(tree->attr("max_n_classes")) != classes)
        wrong(estimator, "tree's class count does not match its classes_");
}

// An ensemble reads each member's tree_, some of them on joblib's result thread, where
// a missing one leaves the call waiting for ever: members are fitted trees.
void check_fitted_member(py::handle ensemble, py::handle member, bool classifier) {
    if (!own(member, "tree_")) wrong(ensemble, "member is not fitted (it holds no tree_)");
    check_decision_tree(member, classifier);
}

void check_tree_classifier(py::handle estimator) { check_decision_tree(estimator, true); }
void check_tree_regressor(py::handle estimator) { check_decision_tree(estimator, false); }

// Forests: members of the forest's own tree class, each fitted to the forest's classes;
// their template is the class's own, so that a refit grows the same trees.
void check_forest(py::handle forest, const char* member_class) {
    py::object member_type = sklearn_class("sklearn.tree._classes", member_class);
    Found templ = own(forest, "estimator");
    if (templ && !is_exact(templ, member_type)) wrong(forest, std::string("estimator is not a ") + member_class);
    Found params = own(forest, "estimator_params");
    if (params && !equal(params, py::type::of(forest)().attr("estimator_params")))
        wrong(forest, "estimator_params are not its class's");
    Found members = own(forest, "estimators_");
    if (!members) return;
    check_no_warm_start(forest);
    if (!PyList_CheckExact(members->ptr())) wrong(forest, "estimators_ is not a list");
    single_output(forest);
    long long classes = class_count(forest);
    check_fitted_count(forest, "n_estimators", static_cast<long long>(py::len(members)), Stated::Equal,
                       "estimators_");
    for (const py::object& member : members_of(members)) {
        if (!is_exact(member, member_type)) wrong(forest, std::string("member is not a ") + member_class);
        check_fitted_member(forest, member, true);
        if (class_count(member) != classes) wrong(forest, "member's classes do not match its own");
    }
}

void check_random_forest(py::handle forest) { check_forest(forest, "DecisionTreeClassifier"); }
void check_extra_trees(py::handle forest) { check_forest(forest, "ExtraTreeClassifier"); }

// predict_proba is as wide as classes_ for each of these (checked by their own checks).
bool as_wide_as_its_classes(py::handle estimator) {
    static const char* kinds[] = {"sklearn.dummy.DummyClassifier", "sklearn.linear_model._logistic.LogisticRegression",
                                  "sklearn.ensemble._forest.RandomForestClassifier",
                                  "sklearn.ensemble._forest.ExtraTreesClassifier",
                                  "sklearn.tree._classes.DecisionTreeClassifier",
                                  "sklearn.tree._classes.ExtraTreeClassifier"};
    const std::string name = type_name(estimator);
    for (const char* kind : kinds)
        if (name == kind) return true;
    return false;
}

// Gradient boosting predicts by adding, for every stage, the value of tree k into
// column k of a buffer as wide as its loss's K (and as its initial estimate): the
// members array must be exactly that wide, every member a one-output regression tree.
void check_gradient_boosting(py::handle gb) {
    Found members = own(gb, "estimators_");
    if (!members) return;
    check_no_warm_start(gb);
    long long classes = class_count(gb);
    Found n_classes = own(gb, "_n_classes");
    if (n_classes && (!is_number(n_classes) || py::cast<long long>(n_classes) != classes))
        wrong(gb, "_n_classes does not match its classes_");
    if (classes < 2) wrong(gb, "classes_ hold fewer than two classes");
    long long width = classes == 2 ? 1 : classes;
    if (!is_ndarray(members) || kind_of(members) != 'O' || py::cast<int>(members->attr("ndim")) != 2)
        wrong(gb, "estimators_ is not a two-dimensional object array");
    long long stages = py::cast<long long>(members->attr("shape")[py::int_(0)]);
    if (py::cast<long long>(members->attr("shape")[py::int_(1)]) != width)
        wrong(gb, "estimators_ is not as wide as its class count asks");
    Found counted = own(gb, "n_estimators_");
    if (stages < 1 || (counted && (!is_number(counted) || py::cast<long long>(counted) != stages)))
        wrong(gb, "n_estimators_ does not match its estimators_");
    // Only n_iter_no_change stops its fit before n_estimators stages.
    Found stops = own(gb, "n_iter_no_change");
    check_fitted_count(gb, "n_estimators", stages, stops && !stops->is_none() ? Stated::NoSmaller : Stated::Equal,
                       "estimators_");
    py::object regressor = sklearn_class("sklearn.tree._classes", "DecisionTreeRegressor");
    for (const py::object& member : members_of(members)) {
        if (!is_exact(member, regressor)) wrong(gb, "member is not a DecisionTreeRegressor");
        check_fitted_member(gb, member, false);
    }
    Found loss = own(gb, "_loss");
    if (!loss) wrong(gb, "_loss is missing");
    const std::string kind = type_name(loss);
    bool fits = classes == 2 ? kind == "sklearn.ensemble._gb_losses.BinomialDeviance" ||
                                   kind == "sklearn.ensemble._gb_losses.ExponentialLoss"
                             : kind == "sklearn.ensemble._gb_losses.MultinomialDeviance";
    Found k = own(loss, "K");
    if (!fits || !k || !is_number(k) || py::cast<long long>(k) != width)
        wrong(gb, "_loss does not match its class count");
    Found init = own(gb, "init_");
    if (!init) wrong(gb, "init_ is missing");
    if (PyUnicode_CheckExact(init->ptr()) && equal(init, py::str("zero"))) return;
    if (!as_wide_as_its_classes(init)) wrong(gb, "init_ is a " + type_name(init) + ", which the loader does not check");
    // It is fitted to the classes' indices, not their labels.
    if (class_count(init) != classes) wrong(gb, "init_'s classes do not match its own");
}

// decision_function is a product with coef_: one row per class (one for two classes).
void check_logistic_regression(py::handle lr) {
    Found coef = own(lr, "coef_");
    if (!coef) return;
    long long classes = class_count(lr);
    if (classes < 2) wrong(lr, "classes_ hold fewer than two classes");
    long long rows = classes == 2 ? 1 : classes;
    if (!is_ndarray(coef) || py::cast<int>(coef->attr("ndim")) != 2 || kind_of(coef) != 'f' ||
        py::cast<long long>(coef->attr("shape")[py::int_(0)]) != rows)
        wrong(lr, "coef_ does not match its classes");
    Found features = own(lr, "n_features_in_");
    if (!features || !equal(coef->attr("shape")[py::int_(1)], features))
        wrong(lr, "coef_ does not match its feature count");
    Found intercept = own(lr, "intercept_");
    if (!intercept || !is_ndarray(intercept) || py::cast<int>(intercept->attr("ndim")) != 1 ||
        kind_of(intercept) != 'f' || static_cast<long long>(py::len(intercept)) != rows)
        wrong(lr, "intercept_ does not match its coef_");
}

// A plain label: what one item of a fitted classes_ holds.
bool is_label_value(py::handle value) {
    PyObject* v = value.ptr();
    if (PyUnicode_CheckExact(v) || PyLong_CheckExact(v) || PyFloat_CheckExact(v) || PyBool_Check(v)) return true;
    return is_instance(value, known("numpy", "generic")) && !is_instance(value, known("numpy", "object_"));
}

// The one label a constant strategy predicts, as fit leaves it: a label, alone or as
// the only item of a list, tuple or array (predict tiles it once per sample).
py::object constant_label(py::handle constant) {
    if (is_label_value(constant)) return py::reinterpret_borrow<py::object>(constant);
    if ((PyList_CheckExact(constant.ptr()) || PyTuple_CheckExact(constant.ptr())) && py::len(constant) == 1 &&
        is_label_value(constant[py::int_(0)]))
        return constant[py::int_(0)];
    if (is_ndarray(constant) && kind_of(constant) != 'O' && kind_of(constant) != 'V' &&
        py::cast<long long>(constant.attr("size")) == 1)
        return constant.attr("item")();
    return py::object();
}

// A prior (a gradient boosting's initial estimate) as wide as its classes, and the
// strategy and constant predict reads, one output's worth.
void check_dummy(py::handle dummy) {
    if (!own(dummy, "classes_")) return;
    Found outputs = own(dummy, "n_outputs_"), counted = own(dummy, "n_classes_");
    if (!outputs || !counted) wrong(dummy, "fitted state is incomplete");
    single_output(dummy);
    long long classes = class_count(dummy);
    Found prior = own(dummy, "class_prior_");
    if (!prior || !is_ndarray(prior) || py::cast<int>(prior->attr("ndim")) != 1 || kind_of(prior) != 'f' ||
        static_cast<long long>(py::len(prior)) != classes)
        wrong(dummy, "class_prior_ does not match its classes");
    Found sparse = own(dummy, "sparse_output_");
    if (!sparse || !PyBool_Check(sparse->ptr())) wrong(dummy, "sparse_output_ is not a bool");
    Found strategy = own(dummy, "_strategy");
    bool known_strategy = false;
    for (const char* name : {"most_frequent", "prior", "stratified", "uniform", "constant"})
        if (strategy && PyUnicode_CheckExact(strategy->ptr()) && equal(strategy, py::str(name))) known_strategy = true;
    if (!known_strategy) wrong(dummy, "_strategy is not one of its strategies");
    if (!equal(strategy, py::str("constant"))) return;
    Found constant = own(dummy, "constant");
    py::object label = constant ? constant_label(constant) : py::object();
    if (!label) wrong(dummy, "constant is not one label");
    charge(static_cast<size_t>(classes));
    for (py::handle item : own(dummy, "classes_")->attr("tolist")())
        if (is_label_value(item) && equal(item, label)) return;
    wrong(dummy, "constant is not one of its classes_");
}

// Labels are looked up in classes_ by numpy.
void check_label_encoder(py::handle encoder) {
    Found classes = own(encoder, "classes_");
    if (classes && (!is_ndarray(classes) || py::cast<int>(classes->attr("ndim")) != 1))
        wrong(encoder, "classes_ is not a one-dimensional array");
}

// Its booster is checked whole when it is restored. XGBoost 1.7's fit leaves no label
// encoder, through which predict would map its classes if it found one.
void check_xgb_classifier(py::handle model) {
    if (own(model, "_le")) wrong(model, "_le is not what its fit leaves");
}

// scikit-learn takes an estimator holding any attribute named with a trailing "_" as
// fitted (check_is_fitted), and its predict then reads what every fit of its class
// leaves: a fitted one that lacks any of these would load and fail at its first use.
// The whole checks read each only when it is there, so it is required here.
void check_fitted_whole(py::handle estimator, const Global& key) {
    static const std::map<Global, std::vector<const char*>> read_when_fitted = {
        {{"sklearn.dummy", "DummyClassifier"}, {"classes_"}},
        {{"sklearn.ensemble._forest", "ExtraTreesClassifier"}, {"estimators_", "n_outputs_", "n_classes_"}},
        {{"sklearn.ensemble._forest", "RandomForestClassifier"}, {"estimators_", "n_outputs_", "n_classes_"}},
        {{"sklearn.ensemble._gb", "GradientBoostingClassifier"}, {"estimators_"}},
        {{"sklearn.ensemble._hist_gradient_boosting.gradient_boosting", "HistGradientBoostingClassifier"},
         {"_predictors"}},
        {{"sklearn.linear_model._logistic", "LogisticRegression"}, {"coef_"}},
        {{"sklearn.tree._classes", "DecisionTreeClassifier"}, {"tree_", "n_outputs_", "n_classes_"}},
        {{"sklearn.tree._classes", "DecisionTreeRegressor"}, {"tree_", "n_outputs_"}},
        {{"sklearn.tree._classes", "ExtraTreeClassifier"}, {"tree_", "n_outputs_", "n_classes_"}},
    };
    auto found = read_when_fitted.find(key);
    if (found == read_when_fitted.end()) return;
    PyObject* dict = PyObject_GenericGetDict(estimator.ptr(), nullptr);
    if (!dict) {
        PyErr_Clear();
        return;
    }
    py::object held = py::reinterpret_steal<py::object>(dict);
    bool fitted = false;
    for (py::handle name : held) {
        charge(1);
        if (!PyUnicode_Check(name.ptr())) continue;
        const std::string text = name.cast<std::string>();
        if (!text.empty() && text.back() == '_' && text.compare(0, 2, "__") != 0) fitted = true;
    }
    if (!fitted) return;
    for (const char* name : found->second)
        if (!own(estimator, name)) fail(a(key.second) + " holds no " + name);
}

// The whole-state check of each class of checked_estimator_classes(), by module and name.
const std::map<Global, void (*)(py::handle)>& whole_checks() {
    static const std::map<Global, void (*)(py::handle)> checks = {
        {{"sklearn.dummy", "DummyClassifier"}, check_dummy},
        {{"sklearn.ensemble._forest", "ExtraTreesClassifier"}, check_extra_trees},
        {{"sklearn.ensemble._forest", "RandomForestClassifier"}, check_random_forest},
        {{"sklearn.ensemble._gb", "GradientBoostingClassifier"}, check_gradient_boosting},
        {{"sklearn.ensemble._hist_gradient_boosting.binning", "_BinMapper"}, check_bin_mapper},
        {{"sklearn.ensemble._hist_gradient_boosting.gradient_boosting", "HistGradientBoostingClassifier"},
         check_hist_gradient_boosting},
        {{"sklearn.linear_model._logistic", "LogisticRegression"}, check_logistic_regression},
        {{"sklearn.preprocessing._label", "LabelEncoder"}, check_label_encoder},
        {{"sklearn.tree._classes", "DecisionTreeClassifier"}, check_tree_classifier},
        {{"sklearn.tree._classes", "DecisionTreeRegressor"}, check_tree_regressor},
        {{"sklearn.tree._classes", "ExtraTreeClassifier"}, check_tree_classifier},
        {{"xgboost.sklearn", "XGBClassifier"}, check_xgb_classifier},
    };
    return checks;
}

// The check of an estimator of a checked class (not a subclass).
Global class_key(py::handle estimator) {
    py::handle type = reinterpret_cast<PyObject*>(Py_TYPE(estimator.ptr()));
    py::object module = py::getattr(type, "__module__", py::none()), name = py::getattr(type, "__name__", py::none());
    if (!PyUnicode_Check(module.ptr()) || !PyUnicode_Check(name.ptr())) return {};
    return {module.cast<std::string>(), name.cast<std::string>()};
}

void (*whole_check_of(py::handle estimator))(py::handle) {
    py::handle type = reinterpret_cast<PyObject*>(Py_TYPE(estimator.ptr()));
    Global key = class_key(estimator);
    if (key.first.empty()) return nullptr;
    if (!checked_estimator_classes().count(key)) return nullptr;
    auto found = whole_checks().find(key);
    if (found == whole_checks().end()) fail("the loader has no check of a " + key.first + "." + key.second);
    py::object defined = import(key.first.c_str()).attr(key.second.c_str());
    return defined.ptr() == type.ptr() ? found->second : nullptr;
}

}  // namespace

void check_estimators(const std::vector<py::object>& estimators) {
    py::object Tree = import("sklearn.tree._tree").attr("Tree");
    py::object BaseDecisionTree = import("sklearn.tree._classes").attr("BaseDecisionTree");
    py::object BaseEnsemble = known("sklearn.ensemble._base", "BaseEnsemble");
    py::object BaseGradientBoosting = known("sklearn.ensemble._gb", "BaseGradientBoosting");
    auto tree_fits = [&](py::handle estimator, py::handle features) {
        Found tree = own(estimator, "tree_");
        if (!tree || tree->is_none()) return;
        if (!is_exact(tree, Tree) || !is_int(features) || !equal(tree->attr("n_features"), features))
            fail("a decision tree's features do not match its estimator");
    };
    for (const py::object& estimator : estimators) {
        Found stated = own(estimator, "n_features_in_");
        py::object features = stated ? *stated : py::none();
        if (!features.is_none() && !is_int(features)) fail("an estimator's feature count is not an integer");
        if (!features.is_none()) stated_count(features, 0, "an estimator's feature count");
        if (is_instance(estimator, BaseDecisionTree)) {
            Found tree = own(estimator, "tree_");
            if (!features.is_none() || (tree && !tree->is_none())) tree_fits(estimator, features);
            continue;
        }
        Found members = own(estimator, "estimators_");
        if (!members || members->is_none()) continue;
        // Gradient boosting's members are checked against its classes by its own check.
        if (is_instance(estimator, BaseEnsemble) && !is_instance(estimator, BaseGradientBoosting))
            check_members(estimator);
        for (const py::object& member : members_of(members))
            if (is_instance(member, BaseDecisionTree)) tree_fits(member, features);
    }
    for (const py::object& estimator : estimators) {
        if (auto check = whole_check_of(estimator)) {
            check_fitted_whole(estimator, class_key(estimator));
            check_nothing_hidden(estimator);
            check_feature_names(estimator);
            check(estimator);
        }
    }
}

}  // namespace loader
}  // namespace ruvo
