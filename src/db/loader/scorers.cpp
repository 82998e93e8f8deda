// Early stopping on a score keeps the scorer the fit made. Rather than a list that
// ages with scikit-learn, the scorers a load accepts are derived from the installed
// scikit-learn once: get_scorer(name) for every name get_scorer_names() gives, and
// check_scoring(model, None) for the estimator's own score. A name that does not
// apply to a binary classifier is simply never in a genuine row.
#include "db/loader/scorers.hpp"

#include "db/loader/names.hpp"
#include "db/loader/support.hpp"

#include <map>
#include <vector>

namespace ruvo {
namespace loader {
namespace {

const char* const kHistModule = "sklearn.ensemble._hist_gradient_boosting.gradient_boosting";

struct Made {
    py::object cls, score_func, sign, kwargs;
};

struct Scorers {
    std::vector<Made> made;
    std::map<Global, py::object> globals;  // by the module and qualified name pickles use
    py::object passthrough;                // None when the installed version has no such function
};

std::string text_attr(py::handle obj, const char* name) {
    py::object value = py::getattr(obj, name, py::none());
    return PyUnicode_Check(value.ptr()) ? value.cast<std::string>() : std::string();
}

bool in_metrics(py::handle obj) { return text_attr(obj, "__module__").rfind("sklearn.metrics.", 0) == 0; }

void name(Scorers& s, py::handle obj) {
    s.globals.emplace(Global{text_attr(obj, "__module__"), text_attr(obj, "__qualname__")},
                      py::reinterpret_borrow<py::object>(obj));
}

// Text, numbers, truth values and None: what get_scorer passes its metrics.
bool plain(PyObject* v) {
    return v == Py_None || PyBool_Check(v) || PyLong_CheckExact(v) || PyFloat_CheckExact(v) || PyUnicode_CheckExact(v);
}

bool plain_kwargs(py::handle kwargs) {
    if (!PyDict_CheckExact(kwargs.ptr())) return false;
    PyObject *key, *value;
    Py_ssize_t pos = 0;
    while (PyDict_Next(kwargs.ptr(), &pos, &key, &value))
        if (!PyUnicode_CheckExact(key) || !plain(value)) return false;
    return true;
}

Scorers* derive() {
    auto* s = new Scorers();
    s->passthrough = py::none();
    py::module_ metrics = import("sklearn.metrics");
    py::object base = import("sklearn.metrics._scorer").attr("_BaseScorer");
    for (py::handle scoring : metrics.attr("get_scorer_names")()) {
        py::object scorer = metrics.attr("get_scorer")(scoring);
        py::object cls = py::type::of(scorer);
        if (!is_subclass(cls, base) || !in_metrics(cls)) continue;
        py::object attrs = instance_dict(scorer);
        if (!PyDict_CheckExact(attrs.ptr())) continue;
        py::dict d = py::reinterpret_borrow<py::dict>(attrs);
        if (!d.contains("_score_func") || !d.contains("_sign") || !d.contains("_kwargs")) continue;
        py::object func = d["_score_func"], sign = d["_sign"], kwargs = d["_kwargs"];
        if (!PyFunction_Check(func.ptr()) || !in_metrics(func) || !PyLong_CheckExact(sign.ptr()) || !plain_kwargs(kwargs))
            continue;
        s->made.push_back(Made{cls, func, sign, kwargs});
        name(*s, cls);
        name(*s, func);
    }
    // scoring=None scores with the estimator's own score: a plain function in this
    // scikit-learn, an object holding the estimator in others (never genuine here).
    py::object model = import(kHistModule).attr("HistGradientBoostingClassifier")();
    py::object own = metrics.attr("check_scoring")(model, py::none());
    if (PyFunction_Check(own.ptr()) && in_metrics(own)) {
        s->passthrough = own;
        name(*s, own);
    }
    return s;
}

const Scorers& scorers() {
    static Scorers* s = derive();
    return *s;
}

bool loaded(const char* module) { return PyDict_GetItemString(PySys_GetObject("modules"), module) != nullptr; }

// Equal and of the same class each: True is no 1, 1.0 no 1.
bool same_plain(PyObject* a, PyObject* b) {
    if (Py_TYPE(a) != Py_TYPE(b) || !plain(a)) return false;
    int equal = PyObject_RichCompareBool(a, b, Py_EQ);
    if (equal < 0) throw py::error_already_set();
    return equal == 1;
}

bool same_kwargs(PyObject* held, PyObject* genuine) {
    if (!PyDict_CheckExact(held) || PyDict_GET_SIZE(held) != PyDict_GET_SIZE(genuine)) return false;
    PyObject *key, *value;
    Py_ssize_t pos = 0;
    while (PyDict_Next(genuine, &pos, &key, &value)) {
        PyObject* other = PyDict_GetItemWithError(held, key);
        if (!other && PyErr_Occurred()) throw py::error_already_set();
        if (!other || !same_plain(other, value)) return false;
    }
    return true;
}

}  // namespace

py::object scorer_global(const std::string& module, const std::string& name) {
    auto found = scorers().globals.find({module, name});
    return found == scorers().globals.end() ? py::object() : found->second;
}

bool is_scorer_class(PyTypeObject* type) {
    if (!loaded("sklearn.metrics") || !loaded(kHistModule)) return false;
    for (const Made& m : scorers().made)
        if (m.cls.ptr() == reinterpret_cast<PyObject*>(type)) return true;
    return false;
}

void check_scorer(py::handle scorer) {
    const std::string what = "a " + type_name(scorer);
    py::object attrs = instance_dict(scorer);
    if (!PyDict_CheckExact(attrs.ptr()) || PyDict_GET_SIZE(attrs.ptr()) != 3)
        fail(what + " holds other attributes than its score function, sign and keyword arguments");
    PyObject* func = PyDict_GetItemString(attrs.ptr(), "_score_func");
    PyObject* sign = PyDict_GetItemString(attrs.ptr(), "_sign");
    PyObject* kwargs = PyDict_GetItemString(attrs.ptr(), "_kwargs");
    if (!func || !sign || !kwargs)
        fail(what + " holds other attributes than its score function, sign and keyword arguments");
    charge(static_cast<size_t>(PyDict_Check(kwargs) ? PyDict_GET_SIZE(kwargs) : 0) + 1);
    for (const Made& m : scorers().made)
        if (m.cls.ptr() == reinterpret_cast<PyObject*>(Py_TYPE(scorer.ptr())) && m.score_func.ptr() == func &&
            same_plain(sign, m.sign.ptr()) && same_kwargs(kwargs, m.kwargs.ptr()))
            return;
    fail(what + " holds a score function, sign or keyword arguments that no scoring name of scikit-learn gives");
}

bool held_scorer(py::handle estimator, const std::string& name, py::handle value) {
    if (name != "_scorer" || !loaded("sklearn.metrics") ||
        !is_exact(estimator, known(kHistModule, "HistGradientBoostingClassifier")))
        return false;
    if (value.is(scorers().passthrough)) return true;
    // Its state was checked when the load gave it (a scorer is made bare until then).
    for (const Made& m : scorers().made)
        if (m.cls.ptr() == reinterpret_cast<PyObject*>(Py_TYPE(value.ptr()))) return true;
    return false;
}

}  // namespace loader
}  // namespace ruvo
