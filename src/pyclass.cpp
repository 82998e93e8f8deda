#include "pyclass.hpp"

#include <algorithm>
#include <array>
#include <utility>
#include <cstring>
#include <map>
#include <string>
#include <vector>

using namespace pybind11::literals;

namespace ruvo {

// ---------------------------------------------------------------- exceptions

void raise(PyObject* type, const std::string& message) {
    PyErr_SetString(type, message.c_str());
    throw py::error_already_set();
}

void raise_during(py::handle context, PyObject* type, py::handle arg) {
    // Make `context` the handled exception for the moment of the raise, so the
    // interpreter chains it exactly as an `except` block would.
    PyObject *old_type, *old_value, *old_tb;
    PyErr_GetExcInfo(&old_type, &old_value, &old_tb);
    PyObject* ctx = context.ptr();
    Py_INCREF(Py_TYPE(ctx));
    Py_INCREF(ctx);
    PyErr_SetExcInfo(reinterpret_cast<PyObject*>(Py_TYPE(ctx)), ctx, PyException_GetTraceback(ctx));
    PyErr_SetObject(type, arg.ptr());
    PyErr_SetExcInfo(old_type, old_value, old_tb);
    throw py::error_already_set();
}

bool error_is(const py::error_already_set& e, PyObject* type) {
    return PyErr_GivenExceptionMatches(e.type().ptr(), type) != 0;
}

void log_exception(py::handle log, py::handle message, const py::error_already_set& err) {
    py::object trace = err.trace() ? err.trace() : py::none();
    log.attr("exception")(message, py::arg("exc_info") = py::make_tuple(err.type(), err.value(), trace));
}

bool has_attr(py::handle o, const char* name) { return has_attr(o, py::str(name)); }

bool truthy(py::handle o) {
    int r = PyObject_IsTrue(o.ptr());
    if (r < 0) throw py::error_already_set();
    return r != 0;
}

// ---------------------------------------------------------------- modules

namespace {
struct ModuleEntry {
    ModuleInit init;
    bool is_package;
};
std::map<std::string, ModuleEntry>& registry() {
    static std::map<std::string, ModuleEntry> r;
    return r;
}
PyObject* g_root = nullptr;  // the root module is immortal for the process
}  // namespace

ModuleRegistrar::ModuleRegistrar(const char* dotted_name, ModuleInit init, bool is_package) {
    registry()[dotted_name] = ModuleEntry{init, is_package};
}

void set_root_module(py::module_ root) {
    Py_XDECREF(g_root);
    g_root = root.inc_ref().ptr();
}

py::module_ root_module() {
    if (!g_root) raise(PyExc_ImportError, "ruvo_core is not initialised");
    return py::reinterpret_borrow<py::module_>(g_root);
}

py::module_ import_module(const std::string& dotted_name) {
    py::dict modules = py::module_::import("sys").attr("modules");
    py::str key(dotted_name);
    if (modules.contains(key)) return modules[key].cast<py::module_>();

    auto it = registry().find(dotted_name);
    if (it == registry().end()) raise(PyExc_ModuleNotFoundError, "No module named '" + dotted_name + "'");

    auto dot = dotted_name.rfind('.');
    if (dot == std::string::npos) raise(PyExc_ImportError, "not a submodule: " + dotted_name);
    std::string parent_name = dotted_name.substr(0, dot);
    std::string short_name = dotted_name.substr(dot + 1);
    py::module_ parent = parent_name == "ruvo_core" ? root_module() : import_module(parent_name);

    py::object module_type = py::module_::import("types").attr("ModuleType");
    py::module_ mod = module_type(key).cast<py::module_>();
    mod.attr("__package__") = it->second.is_package ? dotted_name : parent_name;
    if (it->second.is_package) mod.attr("__path__") = py::list();
    py::object root = root_module();
    if (py::hasattr(root, "__file__")) mod.attr("__file__") = root.attr("__file__");
    mod.attr("__loader__") = py::none();
    mod.attr("__spec__") = py::none();

    // Published before the body runs, as the import system does, so modules that
    // import each other see the partial module instead of recursing.
    modules[key] = mod;
    try {
        it->second.init(mod);
    } catch (...) {
        if (modules.contains(key)) PyDict_DelItem(modules.ptr(), key.ptr());
        throw;
    }
    parent.attr(short_name.c_str()) = mod;
    return mod;
}

void install_submodule_finder() {
    static bool installed = false;
    if (installed) return;
    py::module_ root = root_module();
    // The class doubles as its own loader, as importlib's built-in importers do.
    py::object finder =
        ClassBuilder(root, "_SubmoduleFinder", "Finds the package's registered submodules for the import system.")
            .class_method(
                "find_spec",
                [](py::object cls, py::object fullname, py::object /*path*/, py::object /*target*/) -> py::object {
                    // Every import of the process passes here: a name that is no
                    // encodable text (lone surrogates) is simply not ours.
                    if (!PyUnicode_Check(fullname.ptr())) return py::none();
                    Py_ssize_t size = 0;
                    const char* text = PyUnicode_AsUTF8AndSize(fullname.ptr(), &size);
                    if (!text) {
                        PyErr_Clear();
                        return py::none();
                    }
                    auto it = registry().find(std::string(text, static_cast<std::size_t>(size)));
                    if (it == registry().end()) return py::none();
                    return import("importlib.machinery")
                        .attr("ModuleSpec")(fullname, cls, py::arg("is_package") = it->second.is_package);
                },
                py::arg("fullname"), py::arg("path") = py::none(), py::arg("target") = py::none())
            // The module is made and its body run here, through the same path as
            // import_module, so both ways of importing give one and the same module.
            .static_method(
                "create_module", [](py::object spec) -> py::object { return import_module(py::str(spec.attr("name"))); },
                py::arg("spec"))
            .static_method("exec_module", [](py::object /*module*/) {}, py::arg("module"))
            .build();
    import("sys").attr("meta_path").attr("append")(finder);
    installed = true;
}

// ---------------------------------------------------------------- functions

namespace detail {
const char* internal_name(const char* name) {
    if (std::strcmp(name, "__init__") == 0) return "init";
    if (std::strcmp(name, "__setstate__") == 0) return "setstate";
    return name;
}

namespace {
// Each module function gets a C entry point of its own: the interpreter compares
// and hashes builtin functions by (self, C function), so functions sharing one
// trampoline on one module would all be equal to each other.
constexpr std::size_t kMaxModuleFunctions = 512;
PyObject* g_impls[kMaxModuleFunctions] = {};
std::size_t g_impl_count = 0;

template <std::size_t I>
PyObject* forward_call(PyObject* /*module*/, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
    return PyObject_Vectorcall(g_impls[I], args, static_cast<size_t>(nargs), kwnames);
}

template <std::size_t... I>
constexpr std::array<_PyCFunctionFastWithKeywords, sizeof...(I)> make_entry_points(std::index_sequence<I...>) {
    return {&forward_call<I>...};
}

const auto kEntryPoints = make_entry_points(std::make_index_sequence<kMaxModuleFunctions>{});
}  // namespace

// CPython 3.11's builtin_method type carries __doc__ = None in its own dict, which
// hides the docstring of every such function; help() and inspect still read
// __text_signature__, which CPython takes from a doc of the form
// "name(params)\n--\n\n". pybind11's "name(a: T = d, **kwargs) -> R" line is
// rewritten into that form (annotations dropped); anything else is kept as it is.
static std::string text_signature_doc(const char* name, const std::string& doc) {
    std::string prefix = std::string(name) + "(";
    if (doc.compare(0, prefix.size(), prefix) != 0) return doc;
    std::size_t line_end = doc.find('\n');
    std::string line = doc.substr(0, line_end);
    std::size_t close = line.rfind(") -> ");
    if (close == std::string::npos) close = line.rfind(')');
    if (close == std::string::npos || close < prefix.size()) return doc;

    std::string params = line.substr(prefix.size(), close - prefix.size());
    std::vector<std::string> parts;
    int depth = 0;
    char quote = 0;
    std::string current;
    for (char c : params) {
        if (quote) {
            if (c == quote) quote = 0;
        } else if (c == '\'' || c == '"') {
            quote = c;
        } else if (c == '(' || c == '[' || c == '{') {
            ++depth;
        } else if (c == ')' || c == ']' || c == '}') {
            --depth;
        } else if (c == ',' && depth == 0) {
            parts.push_back(current);
            current.clear();
            continue;
        }
        current += c;
    }
    if (!current.empty()) parts.push_back(current);

    std::string rewritten;
    for (std::string part : parts) {
        std::size_t first = part.find_first_not_of(' ');
        part = first == std::string::npos ? "" : part.substr(first);
        std::size_t colon = part.find(": ");
        std::size_t equals = part.find(" = ");
        std::string param = part.substr(0, std::min(colon, equals));
        if (equals != std::string::npos) param += "=" + part.substr(equals + 3);
        if (!rewritten.empty()) rewritten += ", ";
        rewritten += param;
    }
    std::string body = line_end == std::string::npos ? "" : doc.substr(line_end);
    std::size_t body_start = body.find_first_not_of('\n');
    body = body_start == std::string::npos ? "" : body.substr(body_start);
    return prefix + rewritten + ")\n--\n\n" + body;
}

py::object make_module_function(py::module_ module, const char* name, py::object impl) {
    if (g_impl_count == kMaxModuleFunctions) raise(PyExc_RuntimeError, "too many module functions");
    std::size_t slot = g_impl_count++;
    g_impls[slot] = impl.release().ptr();  // lives as long as the process

    // The method definition must outlive the function object; functions live as
    // long as the module, i.e. the process.
    auto* def = new PyMethodDef{};
    def->ml_name = strdup(name);
    def->ml_meth = reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)(void)>(kEntryPoints[slot]));
    def->ml_flags = METH_FASTCALL | METH_KEYWORDS;
    py::object doc = py::handle(g_impls[slot]).attr("__doc__");
    def->ml_doc = doc.is_none() ? nullptr : strdup(text_signature_doc(name, py::str(doc)).c_str());

    py::object module_name = module.attr("__name__");
    PyObject* fn = PyCFunction_NewEx(def, module.ptr(), module_name.ptr());
    if (!fn) throw py::error_already_set();
    py::object result = py::reinterpret_steal<py::object>(fn);
    module.attr(name) = result;
    return result;
}
}  // namespace detail

// ---------------------------------------------------------------- classes

namespace {
// Descriptor that binds like a method and tells ABCMeta it is abstract.
py::object abstract_method_type() {
    static PyObject* type = nullptr;
    if (type) return py::reinterpret_borrow<py::object>(type);
    py::dict ns;
    ns["__module__"] = "ruvo_core";
    ns["__doc__"] = "An abstract method whose body is a C++ function.";
    ns["__isabstractmethod__"] = true;
    ns["__init__"] = instance_method(py::cpp_function(
        [](py::object self, py::object func) { self.attr("__func__") = func; }, py::name("init")));
    ns["__get__"] = instance_method(py::cpp_function(
        [](py::object self, py::object obj, py::object /*owner*/) -> py::object {
            // Class access returns the descriptor, so ABCMeta still sees it abstract.
            if (obj.is_none()) return self;
            return py::module_::import("types").attr("MethodType")(self.attr("__func__"), obj);
        },
        py::name("__get__"), py::arg("self"), py::arg("obj"), py::arg("owner") = py::none()));
    ns["__call__"] = instance_method(py::cpp_function(
        [](py::object self, py::args args, py::kwargs kwargs) -> py::object {
            return self.attr("__func__")(*args, **kwargs);
        },
        py::name("__call__")));
    py::object t = py::reinterpret_borrow<py::object>(reinterpret_cast<PyObject*>(&PyType_Type))(
        "abstractmethod", py::make_tuple(), ns);
    type = t.inc_ref().ptr();
    return t;
}
}  // namespace

py::object instance_method(py::cpp_function fn) {
    PyObject* m = PyInstanceMethod_New(fn.ptr());
    if (!m) throw py::error_already_set();
    return py::reinterpret_steal<py::object>(m);
}

ClassBuilder::ClassBuilder(py::module_ module, const char* name, const char* doc)
    : module_(std::move(module)), name_(name) {
    ns_["__module__"] = module_.attr("__name__");
    ns_["__qualname__"] = name;
    if (doc) ns_["__doc__"] = doc;
}

ClassBuilder& ClassBuilder::base(py::handle b) {
    bases_.append(b);
    return *this;
}

ClassBuilder& ClassBuilder::metaclass(py::handle m) {
    meta_ = py::reinterpret_borrow<py::object>(m);
    return *this;
}

ClassBuilder& ClassBuilder::attr(const char* name, py::handle value) {
    ns_[name] = value;
    return *this;
}

ClassBuilder& ClassBuilder::add_instance_method(const char* name, py::cpp_function fn) {
    ns_[name] = instance_method(std::move(fn));
    return *this;
}

ClassBuilder& ClassBuilder::add_abstract_method(const char* name, py::cpp_function fn) {
    ns_[name] = abstract_method_type()(fn);
    return *this;
}

ClassBuilder& ClassBuilder::add_wrapped(const char* name, const char* wrapper, py::cpp_function fn) {
    ns_[name] = py::module_::import("builtins").attr(wrapper)(fn);
    return *this;
}

ClassBuilder& ClassBuilder::add_property(const char* name, py::object getter, py::object setter) {
    ns_[name] = py::module_::import("builtins").attr("property")(getter, setter);
    return *this;
}

py::object ClassBuilder::build() {
    py::object meta = meta_ ? meta_ : py::reinterpret_borrow<py::object>(reinterpret_cast<PyObject*>(&PyType_Type));
    py::object cls = meta(py::str(name_), py::tuple(bases_), ns_);
    module_.attr(name_.c_str()) = cls;
    return cls;
}

// ---------------------------------------------------------------- module globals

void ModuleGlobals::bind(py::module_ module) {
    Py_XDECREF(module_);
    module_ = module.inc_ref().ptr();
}

py::module_ ModuleGlobals::module() const {
    // A function of the module reached before its body ran is a fault of ours, not a crash.
    if (!module_) raise(PyExc_ImportError, "module globals read before the module was initialised");
    return py::reinterpret_borrow<py::module_>(module_);
}

py::object ModuleGlobals::operator()(const char* name) const { return module().attr(name); }

void ModuleGlobals::set(const char* name, py::handle value) const { module().attr(name) = value; }

// ---------------------------------------------------------------- object protocol

py::object caught(const py::error_already_set& e) {
    py::object value = e.value();
    // pybind11 keeps the traceback beside the exception; `except ... as e` has it on e.
    if (e.trace() && PyException_SetTraceback(value.ptr(), e.trace().ptr()) < 0) throw py::error_already_set();
    return value;
}

py::error_already_set python_error(std::exception_ptr ex) {
    // pybind11 translates C++ exceptions only on its way out to Python; a caller that
    // handles the error itself needs the Python error indicator set here.
    try {
        std::rethrow_exception(ex);
    } catch (py::error_already_set& e) {
        return std::move(e);
    } catch (py::builtin_exception& e) {
        e.set_error();
    } catch (std::bad_alloc&) {
        PyErr_SetNone(PyExc_MemoryError);
    } catch (std::exception& e) {
        PyErr_SetString(PyExc_RuntimeError, e.what());
    } catch (...) {
        PyErr_SetString(PyExc_RuntimeError, "unknown C++ exception in a pipeline step");
    }
    return py::error_already_set();
}

bool has_attr(py::handle o, py::handle name) {
    // pybind11's hasattr swallows every error; Python's only AttributeError.
    PyObject* v = PyObject_GetAttr(o.ptr(), name.ptr());
    if (v) {
        Py_DECREF(v);
        return true;
    }
    if (!PyErr_ExceptionMatches(PyExc_AttributeError)) throw py::error_already_set();
    PyErr_Clear();
    return false;
}

py::object item_or_key_error(py::handle o, py::handle key, py::object& key_error) {
    // Without a C++ throw: a miss is the usual case of a store's look-up along its parents.
    PyObject* v = PyObject_GetItem(o.ptr(), key.ptr());
    if (v) return py::reinterpret_steal<py::object>(v);
    if (!PyErr_ExceptionMatches(PyExc_KeyError)) throw py::error_already_set();
    PyObject *type, *value, *tb;
    PyErr_Fetch(&type, &value, &tb);
    PyErr_NormalizeException(&type, &value, &tb);
    if (tb) PyException_SetTraceback(value, tb);
    Py_XDECREF(type);
    Py_XDECREF(tb);
    key_error = py::reinterpret_steal<py::object>(value);
    return py::object();
}

bool contains(py::handle container, py::handle item) {
    // pybind11's contains() calls __contains__ and casts to bool; `in` falls back to
    // iteration and takes any truth value.
    int r = PySequence_Contains(container.ptr(), item.ptr());
    if (r < 0) throw py::error_already_set();
    return r != 0;
}

void del_item(py::handle o, py::handle key) {
    // pybind11 has no `del o[key]`.
    if (PyObject_DelItem(o.ptr(), key.ptr()) < 0) throw py::error_already_set();
}

py::object generic_getattr(py::handle o, py::handle name) {
    // The base object's getter: reads from inside __getattr__ must not recurse into it.
    PyObject* v = PyObject_GenericGetAttr(o.ptr(), name.ptr());
    if (v) return py::reinterpret_steal<py::object>(v);
    if (!PyErr_ExceptionMatches(PyExc_AttributeError)) throw py::error_already_set();
    PyErr_Clear();
    return py::object();
}

void generic_setattr(py::handle o, py::handle name, py::handle value) {
    // The base object's setter, past the type's own __setattr__.
    if (PyObject_GenericSetAttr(o.ptr(), name.ptr(), value.ptr()) < 0) throw py::error_already_set();
}

}  // namespace ruvo
