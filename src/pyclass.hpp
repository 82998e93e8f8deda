// The one layer through which the package makes its Python-visible objects:
// genuine Python classes (type(...), ABCMeta(...), declarative bases, ...) whose
// methods are C++ functions, module functions that pickle by reference, submodules
// registered in sys.modules, and exceptions with exact texts.
#pragma once

#include <pybind11/pybind11.h>

#include <initializer_list>
#include <string>
#include <type_traits>
#include <utility>
#include <vector>

namespace py = pybind11;

namespace ruvo {

// ---------------------------------------------------------------- exceptions

// Raise a Python exception of `type` with a single string argument.
[[noreturn]] void raise(PyObject* type, const std::string& message);
// Raise `type(arg)` as Python would inside `except <context>:` — the context
// exception becomes __context__ of the new one.
[[noreturn]] void raise_during(py::handle context, PyObject* type, py::handle arg);
// `raise type(message) from cause`.
[[noreturn]] void raise_from(py::handle cause, PyObject* type, const std::string& message);
// True when the pending pybind11 error is an instance of `type` (Exception, ...).
bool error_is(const py::error_already_set& e, PyObject* type);
// "KeyError: 'int'": an exception's class name and text, as a one-line reason (the
// name alone when the text is empty or cannot be made).
std::string describe_error(py::handle error);
// Writes `message` through `log.exception(...)` with the traceback of `err`, as an
// `except` block calling `log.exception(message)` would.
void log_exception(py::handle log, py::handle message, const py::error_already_set& err);
bool truthy(py::handle o);
// `with ctx as value: body(value)`. The exception is handed to __exit__ as Python
// does; a true result swallows it.
template <typename Body>
void with_statement(py::object ctx, Body&& body) {
    py::object value = ctx.attr("__enter__")();
    try {
        body(value);
    } catch (py::error_already_set& e) {
        // An error raised from C++ has no traceback yet: the null handle becomes None.
        py::object trace = e.trace() ? py::reinterpret_borrow<py::object>(e.trace()) : py::none();
        if (truthy(ctx.attr("__exit__")(e.type(), e.value(), trace))) return;
        throw;
    } catch (...) {
        ctx.attr("__exit__")(py::none(), py::none(), py::none());
        throw;
    }
    ctx.attr("__exit__")(py::none(), py::none(), py::none());
}
// `body()` with the warnings of `category` whose text starts with `message` ignored:
// for third-party notices that our own fixed calls provoke and users cannot act on.
template <typename Body>
py::object without_warning(PyObject* category, const char* message, Body&& body) {
    py::object warnings = py::module_::import("warnings");
    py::object result;
    with_statement(warnings.attr("catch_warnings")(), [&](py::object) {
        warnings.attr("filterwarnings")("ignore", py::arg("message") = message,
                                        py::arg("category") = py::handle(category));
        result = body();
    });
    return result;
}
// Adds the note that `build` makes to the exception in flight (interpreters before
// 3.11 keep no notes). A note that cannot be made, say for a value whose str()
// raises, is left out: the caller still gets the original error.
template <typename Build>
void add_note(const py::error_already_set& e, Build build) {
    try {
        py::object error = e.value();
        if (py::hasattr(error, "add_note")) error.attr("add_note")(build());
    } catch (py::error_already_set&) {
    }
}

// ---------------------------------------------------------------- modules

using ModuleInit = void (*)(py::module_ module);

// Registers the body of a submodule under its dotted name; the body runs at the
// first import_module() of that name, after the module is in sys.modules.
struct ModuleRegistrar {
    ModuleRegistrar(const char* dotted_name, ModuleInit init, bool is_package = false);
};

// Import a submodule of the package by its dotted name ("ruvo_core.db.events"):
// returns sys.modules' entry when present, else creates the module, publishes it
// in sys.modules and on its parent, and runs its registered body once.
py::module_ import_module(const std::string& dotted_name);

// The root module object ("ruvo_core"), once its init has started.
py::module_ root_module();
void set_root_module(py::module_ root);

// Puts a finder on sys.meta_path that lets Python's import statement reach
// registered submodules the root has not created yet (`import ruvo_core.db.models`):
// the packages' __path__ is empty, so no path-based finder can.
void install_submodule_finder();

// ---------------------------------------------------------------- functions

namespace detail {
// pybind11 treats functions named __init__ and __setstate__ as constructors of its
// own classes; ours are plain methods, so they carry another internal name.
const char* internal_name(const char* name);

template <typename T>
constexpr bool is_arg_v = std::is_same_v<std::decay_t<T>, py::arg> ||
                          std::is_same_v<std::decay_t<T>, py::arg_v>;
template <typename... Extra>
constexpr bool has_arg_annotation = (is_arg_v<Extra> || ...);

// A cpp_function that will be called with the instance first: when the caller
// names the other parameters, "self" is named for them.
template <typename Func, typename... Extra>
py::cpp_function self_function(const char* name, Func&& f, const Extra&... extra) {
    if constexpr (has_arg_annotation<Extra...>)
        return py::cpp_function(std::forward<Func>(f), py::name(internal_name(name)), py::arg("self"), extra...);
    else
        return py::cpp_function(std::forward<Func>(f), py::name(internal_name(name)), extra...);
}

py::object make_module_function(py::module_ module, const char* name, py::object impl);
}  // namespace detail

// Define a module-level function `name` on `module`: a real builtin function whose
// __self__ is the module, so pickle saves it by module path and name and
// `pickle.loads(pickle.dumps(f)) is f`.
template <typename Func, typename... Extra>
py::object def_function(py::module_ module, const char* name, Func&& f, const Extra&... extra) {
    py::cpp_function impl(std::forward<Func>(f), py::name(name), extra...);
    return detail::make_module_function(module, name, std::move(impl));
}

// ---------------------------------------------------------------- classes

// Collects a class namespace and creates the class by calling its metaclass,
// exactly as a class statement would: metaclass(name, bases, namespace).
class ClassBuilder {
public:
    ClassBuilder(py::module_ module, const char* name, const char* doc = nullptr);

    ClassBuilder& base(py::handle b);
    ClassBuilder& metaclass(py::handle m);
    ClassBuilder& attr(const char* name, py::handle value);

    // An instance method: the callable receives the instance as its first argument.
    template <typename Func, typename... Extra>
    ClassBuilder& method(const char* name, Func&& f, const Extra&... extra) {
        return add_method(name, detail::self_function(name, std::forward<Func>(f), extra...), "self");
    }
    // An abstract instance method (ABCMeta refuses to instantiate a class that keeps it).
    template <typename Func, typename... Extra>
    ClassBuilder& abstract_method(const char* name, Func&& f, const Extra&... extra) {
        return add_method(name, detail::self_function(name, std::forward<Func>(f), extra...), "self", nullptr,
                          /*abstract=*/true);
    }
    template <typename Func, typename... Extra>
    ClassBuilder& static_method(const char* name, Func&& f, const Extra&... extra) {
        return add_method(name, py::cpp_function(std::forward<Func>(f), py::name(name), extra...), nullptr,
                          "staticmethod");
    }
    // The callable receives the class as its first argument.
    template <typename Func, typename... Extra>
    ClassBuilder& class_method(const char* name, Func&& f, const Extra&... extra) {
        if constexpr (detail::has_arg_annotation<Extra...>)
            return add_method(name, py::cpp_function(std::forward<Func>(f), py::name(name), py::arg("cls"), extra...),
                              "cls", "classmethod");
        else
            return add_method(name, py::cpp_function(std::forward<Func>(f), py::name(name), extra...), "cls",
                              "classmethod");
    }
    template <typename Getter>
    ClassBuilder& property(const char* name, Getter&& getter) {
        return add_property(name, py::cpp_function(std::forward<Getter>(getter), py::name(name)), py::object());
    }
    template <typename Getter, typename Setter>
    ClassBuilder& property(const char* name, Getter&& getter, Setter&& setter) {
        return add_property(name, py::cpp_function(std::forward<Getter>(getter), py::name(name)),
                            py::cpp_function(std::forward<Setter>(setter), py::name(name)));
    }

    // Create the class and bind it on the module under its name.
    py::object build();

    py::dict& ns() { return ns_; }

private:
    // `first` names an unnamed first parameter in the signature; `wrapper` is
    // "staticmethod", "classmethod" or null for an instance method.
    ClassBuilder& add_method(const char* name, py::cpp_function fn, const char* first, const char* wrapper = nullptr,
                             bool abstract = false);
    ClassBuilder& add_property(const char* name, py::cpp_function getter, py::object setter);

    py::module_ module_;
    std::string name_;
    py::list bases_;
    py::object meta_;
    py::dict ns_;
};


// ---------------------------------------------------------------- conveniences

inline py::object import(const char* name) { return py::module_::import(name); }
// True by Python's truth test; raises like Python when __bool__ raises.
bool truthy(py::handle o);
// Whether an argument (a model, an estimator) was given: true by the truth test, or
// an object whose truth test raises an Exception (an unfitted scikit-learn ensemble's
// len() reads the estimators it has not built yet). Interrupts propagate.
bool given(py::handle o);
// Python's hasattr: only AttributeError means "absent"; other errors propagate
// (pybind11's py::hasattr swallows them all).
bool has_attr(py::handle o, const char* name);

// ---------------------------------------------------------------- module globals

// The namespace of one submodule, read by its own C++ code at call time, so a
// rebinding (`ruvo_core.model.XGBClassifier = ...`) is seen as the module's Python
// code would see it. One per module file, bound first thing in the module's body:
//     ModuleGlobals global;            ...  global("Store")(...)
//     void init_x(py::module_ m) { global.bind(m); ... }
class ModuleGlobals {
public:
    constexpr ModuleGlobals() = default;
    // Keeps the module for the process: its functions read globals until exit.
    void bind(py::module_ module);
    // The module's global `name` (AttributeError when it has none).
    py::object operator()(const char* name) const;
    void set(const char* name, py::handle value) const;
    py::module_ module() const;

private:
    PyObject* module_ = nullptr;
};

// ---------------------------------------------------------------- object protocol
// Operations whose exact CPython semantics pybind11's object API does not give.

// The exception object of a caught error with its traceback attached, as
// `except E as e` binds it.
py::object caught(const py::error_already_set& e);
// The Python error a C++ exception stands for: error_already_set as it is, pybind11's
// builtin exceptions as theirs, bad_alloc as MemoryError, anything else RuntimeError.
py::error_already_set python_error(std::exception_ptr ex);
// hasattr(o, name) for a name that is any object.
bool has_attr(py::handle o, py::handle name);
// o[key], or a null object when that raises KeyError, whose exception object (with
// its traceback) goes to `key_error`; other errors propagate.
py::object item_or_key_error(py::handle o, py::handle key, py::object& key_error);
// `item in container`.
bool contains(py::handle container, py::handle item);
// `del o[key]`.
void del_item(py::handle o, py::handle key);
// object.__getattribute__ / object.__setattr__, past the type's own hooks; an
// absent attribute gives a null object.
py::object generic_getattr(py::handle o, py::handle name);
void generic_setattr(py::handle o, py::handle name, py::handle value);
// `a == b` as an object: numpy and pandas answer with arrays, which equal() casts to bool.
py::object equal_to(py::handle a, py::handle b);
// Python's `a, b, ... = value` for `count` names, with the interpreter's own messages.
std::vector<py::object> unpack(py::handle value, std::size_t count);
// Raise `type(arg)` for any object: a message built in Python need not survive UTF-8.
[[noreturn]] void raise_with(PyObject* type, py::handle arg);
// Whether a str converts to UTF-8 (no lone surrogates), by the C encoder a subclass cannot replace.
bool encodes_as_utf8(py::handle text);
// type(o) is int / float: pybind11's isinstance<> admits subclasses (bool among ints).
inline bool is_exact_int(py::handle o) { return PyLong_CheckExact(o.ptr()); }
inline bool is_exact_float(py::handle o) { return PyFloat_CheckExact(o.ptr()); }
// `[:]`, every item of an axis.
inline py::slice full_slice() { return py::slice(py::none(), py::none(), py::none()); }
// Python's recursion limit around a C++ walk of nested values: RecursionError, not a
// C stack overflow.
class RecursionGuard {
public:
    explicit RecursionGuard(const char* where);
    ~RecursionGuard();
    RecursionGuard(const RecursionGuard&) = delete;
    RecursionGuard& operator=(const RecursionGuard&) = delete;
};
// `from <module> import <name>` into `into` for each (module, name) pair of the package,
// in order.
inline void import_names(py::module_ into, std::initializer_list<std::pair<const char*, const char*>> names) {
    for (const auto& [module, name] : names) into.attr(name) = import_module(module).attr(name);
}
// `a <op> b` (Py_LT, Py_GE, ...) as an object, as equal_to is for ==: element-wise
// comparisons of numpy and pandas give arrays, which pybind11's operators make a bool.
py::object compare(py::handle a, py::handle b, int op);
// type(o).__name__, as an error names what it was given.
std::string type_name_of(py::handle o);
// int(x): py::int_ hands an int subclass back as it is (True stays True).
py::object int_of(py::handle x);
// A caller's id as a plain int, read as operator.index reads it (Python and numpy
// integers, an id read from a DataFrame included); a null object for anything else,
// truth values included (Python and numpy would read True as 1).
py::object integer_id(py::handle id);

}  // namespace ruvo
