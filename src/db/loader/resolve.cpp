// Resolving the globals that decide() allowed.
#include "db/loader/resolve.hpp"

#include "db/loader/hints.hpp"
#include "db/loader/names.hpp"
#include "db/loader/support.hpp"

#include <string>

namespace ruvo {
namespace loader {
namespace {

// `raise UnpicklingError(...) from cause`, in the refusal's own words.
[[noreturn]] void refuse_from(const py::error_already_set& cause, const std::string& module, const std::string& name,
                              const std::string& why) {
    raise_from(cause.value(), unpickling_error().ptr(),
               "refused to load " + module + "." + name + " from a stored pipeline: " + why);
}

}  // namespace

// Imports `module` through importlib, then walks `name` attribute by attribute; errors derived
// from Exception become an UnpicklingError chained to their cause, and anything else propagates
// unchanged.
py::object import_global(const std::string& module, const std::string& name) {
    py::object loaded;
    try {
        loaded = import("importlib").attr("import_module")(module);
    } catch (py::error_already_set& e) {
        // Only Exception subclasses are reworded; BaseException-only errors such as
        // KeyboardInterrupt pass through as they are.
        if (!e.matches(PyExc_Exception)) throw;
        refuse_from(e, module, name, module + " does not import (" + describe_error(e.value()) + ")");
    }
    try {
        // Dotted names (a trusted module's nested classes) walk attributes, as pickle does.
        // No step is a module: a name of one module never reaches what another defines.
        size_t start = 0;
        // For "Outer.Inner": dot=5 takes "Outer", then start=6 and dot=npos take the rest,
        // "Inner", and the loop ends. A name without dots takes one step.
        for (size_t dot = 0; dot != std::string::npos; start = dot + 1) {
            dot = name.find('.', start);
            loaded = loaded.attr(py::str(name.substr(start, dot == std::string::npos ? dot : dot - start)));
            // A module reached along the path is refused at once, so the walk cannot leave the
            // requested module through an imported submodule.
            if (PyModule_Check(loaded.ptr()))
                raise(unpickling_error().ptr(), "refused to load " + module + "." + name +
                                                    " from a stored pipeline: it reaches the module " +
                                                    py::str(loaded.attr("__name__")).cast<std::string>());
        }
        return loaded;
    } catch (py::error_already_set& e) {
        // The module refusal raised inside this try is rethrown untouched, so it is not rewrapped
        // as "not in the installed" below.
        if (!e.matches(PyExc_Exception) || e.matches(unpickling_error())) throw;
        // The message names only the top-level package, e.g. "sklearn" for "sklearn.linear_model".
        refuse_from(e, module, name, "it is not in the installed " + module.substr(0, module.find('.')));
    }
}

py::object trusted_global(const std::string& module, const std::string& name) {
    py::object obj = import_global(module, name);
    // Beyond importing, the object must pass defined_by for `module`; otherwise loading is
    // refused.
    if (!defined_by(obj, module))
        raise(unpickling_error().ptr(), "refused to load " + module + "." + name +
                                            " from a stored pipeline: it is no class or function that " + module +
                                            " defines");
    return obj;
}

py::object package_global(const std::string& module, const std::string& name) {
    // Looks only in sys.modules and never imports; an unloaded module, or an attribute that is no
    // package class (or allowed metric function), yields an empty object rather than an error.
    PyObject* loaded = dict_entry(PySys_GetObject("modules"), module);
    if (!loaded) return py::object();
    py::object obj = py::getattr(loaded, py::str(name), py::none());
    if (is_package_class(obj)) return obj;
    // Metric functions travel in pipelines' metric lists.
    if (module == "ruvo_core.metrics" && PyCFunction_Check(obj.ptr())) return obj;
    return py::object();
}

py::object estimator_class(const std::string& module, const std::string& name) {
    py::object obj = import_global(module, name);
    py::object defined_in = py::getattr(obj, "__module__", py::none());
    // Requires a BaseEstimator subclass whose __module__ is exactly `module`, so a class
    // re-exported under another module's name is refused.
    if (!is_subclass(obj, known("sklearn.base", "BaseEstimator")) || !PyUnicode_Check(defined_in.ptr()) ||
        defined_in.cast<std::string>() != module)
        raise(unpickling_error().ptr(), "refused to load " + module + "." + name +
                                            " from a stored pipeline: it is not an estimator class of the installed " +
                                            module.substr(0, module.find('.')));
    return obj;
}

py::object offset_class(const std::string& module, const std::string& name) {
    py::object obj = import_global(module, name);
    // The base class comes from the same module, and the candidate must inherit its __reduce__
    // unchanged; a subclass that overrides it is refused.
    py::object base = import(module.c_str()).attr("SingleConstructorOffset");
    py::object defined_in = py::getattr(obj, "__module__", py::none());
    if (!is_subclass(obj, base) || !PyUnicode_Check(defined_in.ptr()) || defined_in.cast<std::string>() != module ||
        !obj.attr("__reduce__").is(base.attr("__reduce__")))
        raise(unpickling_error().ptr(), "refused to load " + module + "." + name +
                                            " from a stored pipeline: it is not an offset class of the installed pandas");
    return obj;
}

py::object masked_dtype_class(const std::string& module, const std::string& name) {
    py::object obj = import_global(module, name);
    // The integer module checks against INT_STR_TO_DTYPE and every other module against
    // FLOAT_STR_TO_DTYPE; `obj` is accepted only if it is the exact type of one of the mapped
    // dtype instances.
    py::dict mapped = import(module.c_str()).attr(module == "pandas.core.arrays.integer" ? "INT_STR_TO_DTYPE"
                                                                                          : "FLOAT_STR_TO_DTYPE");
    for (auto item : mapped)
        if (reinterpret_cast<PyObject*>(Py_TYPE(item.second.ptr())) == obj.ptr()) return obj;
    // Reached when no mapped dtype instance has `obj` as its type.
    raise(unpickling_error().ptr(), "refused to load " + module + "." + name +
                                        " from a stored pipeline: it is not a masked array dtype of the installed pandas");
}

}  // namespace loader
}  // namespace ruvo
