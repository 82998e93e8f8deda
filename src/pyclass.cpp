#include "pyclass.hpp"

#include <structmember.h>

#include <array>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <map>
#include <string>
#include <utility>
#include <vector>

using namespace pybind11::literals;

namespace ruvo {

// ---------------------------------------------------------------- exceptions

namespace {

// A message as text, whole whatever it holds (a name read from a stored row may hold
// NUL); a byte that is no UTF-8 shows as its escape instead of failing the raise.
py::object message_text(const std::string& message) {
    PyObject* text =
        PyUnicode_DecodeUTF8(message.data(), static_cast<Py_ssize_t>(message.size()), "backslashreplace");
    if (!text) throw py::error_already_set();
    return py::reinterpret_steal<py::object>(text);
}

}  // namespace

void raise(PyObject* type, const std::string& message) {
    PyErr_SetObject(type, message_text(message).ptr());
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

void raise_from(py::handle cause, PyObject* type, const std::string& message) {
    py::object error = py::reinterpret_borrow<py::object>(type)(message_text(message));
    PyException_SetCause(error.ptr(), cause.inc_ref().ptr());
    PyErr_SetObject(reinterpret_cast<PyObject*>(Py_TYPE(error.ptr())), error.ptr());
    throw py::error_already_set();
}

bool error_is(const py::error_already_set& e, PyObject* type) {
    return PyErr_GivenExceptionMatches(e.type().ptr(), type) != 0;
}

std::string describe_error(py::handle error) {
    py::handle type = reinterpret_cast<PyObject*>(Py_TYPE(error.ptr()));
    std::string name = reinterpret_cast<PyTypeObject*>(type.ptr())->tp_name;
    name = name.substr(name.rfind('.') + 1);
    PyObject* text = PyObject_Str(error.ptr());
    if (!text) {
        PyErr_Clear();
        return name;
    }
    Py_ssize_t size = 0;
    const char* utf8 = PyUnicode_AsUTF8AndSize(text, &size);
    std::string said = utf8 ? std::string(utf8, static_cast<size_t>(size)) : std::string();
    if (!utf8) PyErr_Clear();
    Py_DECREF(text);
    return said.empty() ? name : name + ": " + said;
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

bool given(py::handle o) {
    int r = PyObject_IsTrue(o.ptr());
    if (r < 0) {
        if (!PyErr_ExceptionMatches(PyExc_Exception)) throw py::error_already_set();
        PyErr_Clear();
        return true;
    }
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

namespace {
py::detail::function_record* record_of(py::handle fn) {
    if (!fn || !PyCFunction_Check(fn.ptr())) return nullptr;
    PyObject* self = PyCFunction_GET_SELF(fn.ptr());
    if (!self || !PyCapsule_CheckExact(self)) return nullptr;
    auto capsule = py::reinterpret_borrow<py::capsule>(self);
    if (!py::detail::is_function_record_capsule(capsule)) return nullptr;
    return capsule.get_pointer<py::detail::function_record>();
}

enum class Kind { positional_only, positional_or_keyword, var_positional, keyword_only, var_keyword };

struct Param {
    std::string name;
    Kind kind;
    py::handle default_value;
};

// The parameters as pybind11 binds them: keywords match only annotated names, so
// without annotations every parameter is positional-only; `first` names an
// unannotated first parameter (the instance or the class).
std::vector<Param> parameters_of(const py::detail::function_record& rec, const char* first) {
    const std::size_t plain = rec.nargs - rec.has_args - rec.has_kwargs;
    const bool named = rec.args.size() >= plain;
    std::vector<Param> params;
    for (std::size_t i = 0; i < plain; ++i) {
        if (rec.has_args && i == rec.nargs_pos) params.push_back({"args", Kind::var_positional, {}});
        Param p;
        if (named && rec.args[i].name && *rec.args[i].name) p.name = rec.args[i].name;
        else if (i == 0 && first) p.name = first;
        else p.name = "arg" + std::to_string(i);
        if (!named || i < rec.nargs_pos_only) p.kind = Kind::positional_only;
        else if (i < rec.nargs_pos) p.kind = Kind::positional_or_keyword;
        else p.kind = Kind::keyword_only;
        if (named) p.default_value = rec.args[i].value;
        params.push_back(p);
    }
    if (rec.has_args && rec.nargs_pos >= plain) params.push_back({"args", Kind::var_positional, {}});
    if (rec.has_kwargs) params.push_back({"kwargs", Kind::var_keyword, {}});
    return params;
}

// inspect evaluates a text signature's defaults as literals only.
bool literal_repr(py::handle value, std::string& out) {
    PyObject* v = value.ptr();
    bool literal = v == Py_None || PyBool_Check(v) || PyLong_CheckExact(v) || PyUnicode_CheckExact(v) ||
                   PyBytes_CheckExact(v) || (PyFloat_CheckExact(v) && std::isfinite(PyFloat_AS_DOUBLE(v)));
    if (literal) out = py::repr(value);
    return literal;
}

// "(a, /, b=1, *args, c, **kwargs)", or false when a default is no literal.
bool text_signature(const std::vector<Param>& params, std::string& out) {
    std::vector<std::string> parts;
    bool starred = false;
    for (std::size_t i = 0; i < params.size(); ++i) {
        const Param& p = params[i];
        std::string part;
        switch (p.kind) {
            case Kind::var_positional: part = "*" + p.name; starred = true; break;
            case Kind::var_keyword: part = "**" + p.name; break;
            case Kind::keyword_only:
                if (!starred) parts.push_back("*");
                starred = true;
                part = p.name;
                break;
            default: part = p.name;
        }
        if (p.default_value) {
            std::string text;
            if (!literal_repr(p.default_value, text)) return false;
            part += "=" + text;
        }
        parts.push_back(part);
        bool last_positional_only = p.kind == Kind::positional_only &&
                                    (i + 1 == params.size() || params[i + 1].kind != Kind::positional_only);
        if (last_positional_only) parts.push_back("/");
    }
    out = "(";
    for (std::size_t i = 0; i < parts.size(); ++i) out += (i ? ", " : "") + parts[i];
    out += ")";
    return true;
}

// The doc CPython expects of a builtin: "name(sig)\n--\n\n" + docstring. __doc__ is
// then exactly the docstring given to pybind11 (None without one) and
// __text_signature__ the signature, where it can be written as text.
std::string internal_doc(const char* ml_name, const py::detail::function_record& rec, const char* first) {
    std::string doc = rec.doc ? rec.doc : "";
    std::string signature;
    if (text_signature(parameters_of(rec, first), signature)) return ml_name + signature + "\n--\n\n" + doc;
    return doc;
}

void describe_function(py::handle fn, const char* first) {
    py::detail::function_record* rec = record_of(fn);
    if (!rec) return;
    PyMethodDef* def = reinterpret_cast<PyCFunctionObject*>(fn.ptr())->m_ml;
    std::string doc = internal_doc(def->ml_name, *rec, first);
    // pybind11 owns ml_doc and releases it with free().
    std::free(const_cast<char*>(def->ml_doc));
    def->ml_doc = doc.empty() ? nullptr : strdup(doc.c_str());
}

py::object function_signature(py::handle fn, const char* first) {
    py::detail::function_record* rec = record_of(fn);
    if (!rec) return py::none();
    py::object parameter = import("inspect").attr("Parameter");
    static const char* const kinds[] = {"POSITIONAL_ONLY", "POSITIONAL_OR_KEYWORD", "VAR_POSITIONAL", "KEYWORD_ONLY",
                                        "VAR_KEYWORD"};
    py::list params;
    for (const Param& p : parameters_of(*rec, first)) {
        py::object kind = parameter.attr(kinds[static_cast<int>(p.kind)]);
        if (p.default_value)
            params.append(parameter(p.name, kind, py::arg("default") = p.default_value));
        else
            params.append(parameter(p.name, kind));
    }
    return import("inspect").attr("Signature")(params);
}
}  // namespace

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
    py::detail::function_record* rec = record_of(g_impls[slot]);
    std::string doc = rec ? internal_doc(name, *rec, nullptr) : std::string();
    def->ml_doc = doc.empty() ? nullptr : strdup(doc.c_str());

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
// A C++ function in a class namespace: binds like a Python function (its first
// parameter receives the instance), and, unlike a bare builtin, answers help() and
// inspect by its own name with its real signature; ABCMeta reads
// __isabstractmethod__ from it. Like a function it takes weak references and
// pickles and copies by reference (module and qualified name).
struct NativeMethod {
    PyObject_HEAD
    vectorcallfunc vectorcall;
    PyObject* func;
    PyObject* name;
    PyObject* qualname;
    PyObject* module;
    PyObject* first;      // name of an unannotated first parameter, or NULL
    PyObject* signature;  // built on first request
    PyObject* weakrefs;
    int abstract;
};

PyObject* native_method_call(PyObject* self, PyObject* const* args, size_t nargsf, PyObject* kwnames) {
    return PyObject_Vectorcall(reinterpret_cast<NativeMethod*>(self)->func, args, nargsf, kwnames);
}

PyObject* native_method_get(PyObject* self, PyObject* obj, PyObject* /*type*/) {
    if (!obj) {
        Py_INCREF(self);
        return self;
    }
    return PyMethod_New(self, obj);
}

int native_method_traverse(PyObject* self, visitproc visit, void* arg) {
    auto* m = reinterpret_cast<NativeMethod*>(self);
    Py_VISIT(Py_TYPE(self));
    Py_VISIT(m->func);
    Py_VISIT(m->name);
    Py_VISIT(m->qualname);
    Py_VISIT(m->module);
    Py_VISIT(m->first);
    Py_VISIT(m->signature);
    return 0;
}

// Only the cached signature (its defaults) can lead back here; the function and
// the names stay until dealloc, so a cleared method still calls and answers.
int native_method_clear(PyObject* self) {
    Py_CLEAR(reinterpret_cast<NativeMethod*>(self)->signature);
    return 0;
}

void native_method_dealloc(PyObject* self) {
    auto* m = reinterpret_cast<NativeMethod*>(self);
    PyTypeObject* type = Py_TYPE(self);
    PyObject_GC_UnTrack(self);
    if (m->weakrefs) PyObject_ClearWeakRefs(self);
    Py_CLEAR(m->func);
    Py_CLEAR(m->name);
    Py_CLEAR(m->qualname);
    Py_CLEAR(m->module);
    Py_CLEAR(m->first);
    Py_CLEAR(m->signature);
    type->tp_free(self);
    Py_DECREF(type);
}

PyObject* native_method_repr(PyObject* self) {
    return PyUnicode_FromFormat("<method %S>", reinterpret_cast<NativeMethod*>(self)->qualname);
}

PyObject* native_method_doc(PyObject* self, void*) {
    return PyObject_GetAttrString(reinterpret_cast<NativeMethod*>(self)->func, "__doc__");
}

PyObject* native_method_signature(PyObject* self, void*) {
    auto* m = reinterpret_cast<NativeMethod*>(self);
    if (!m->signature) {
        try {
            const char* first = m->first ? PyUnicode_AsUTF8(m->first) : nullptr;
            if (m->first && !first) return nullptr;
            py::object signature = detail::function_signature(m->func, first);
            // Building it runs Python code, which may have asked for it meanwhile.
            if (!m->signature) m->signature = signature.release().ptr();
        } catch (py::error_already_set& e) {
            e.restore();
            return nullptr;
        } catch (const std::exception& e) {
            PyErr_SetString(PyExc_RuntimeError, e.what());
            return nullptr;
        }
    }
    Py_INCREF(m->signature);
    return m->signature;
}

PyObject* native_method_isabstract(PyObject* self, void*) {
    return PyBool_FromLong(reinterpret_cast<NativeMethod*>(self)->abstract);
}

// A string: pickle and copy then look the method up by __module__ and
// __qualname__, as they do a function.
PyObject* native_method_reduce(PyObject* self, PyObject*) {
    PyObject* qualname = reinterpret_cast<NativeMethod*>(self)->qualname;
    Py_INCREF(qualname);
    return qualname;
}

PyMethodDef native_method_methods[] = {
    {"__reduce__", native_method_reduce, METH_NOARGS, nullptr},
    {nullptr, nullptr, 0, nullptr},
};

PyMemberDef native_method_members[] = {
    {"__func__", T_OBJECT, offsetof(NativeMethod, func), READONLY, nullptr},
    {"__name__", T_OBJECT, offsetof(NativeMethod, name), READONLY, nullptr},
    {"__qualname__", T_OBJECT, offsetof(NativeMethod, qualname), READONLY, nullptr},
    {"__module__", T_OBJECT, offsetof(NativeMethod, module), READONLY, nullptr},
    {"__vectorcalloffset__", T_PYSSIZET, offsetof(NativeMethod, vectorcall), READONLY, nullptr},
    {"__weaklistoffset__", T_PYSSIZET, offsetof(NativeMethod, weakrefs), READONLY, nullptr},
    {nullptr, 0, 0, 0, nullptr},
};

PyGetSetDef native_method_getset[] = {
    {"__doc__", native_method_doc, nullptr, nullptr, nullptr},
    {"__signature__", native_method_signature, nullptr, nullptr, nullptr},
    {"__isabstractmethod__", native_method_isabstract, nullptr, nullptr, nullptr},
    {nullptr, nullptr, nullptr, nullptr, nullptr},
};

PyTypeObject* native_method_type() {
    static PyObject* type = nullptr;
    if (type) return reinterpret_cast<PyTypeObject*>(type);
    static PyType_Slot slots[] = {
        {Py_tp_dealloc, reinterpret_cast<void*>(&native_method_dealloc)},
        {Py_tp_traverse, reinterpret_cast<void*>(&native_method_traverse)},
        {Py_tp_clear, reinterpret_cast<void*>(&native_method_clear)},
        {Py_tp_call, reinterpret_cast<void*>(&PyVectorcall_Call)},
        {Py_tp_descr_get, reinterpret_cast<void*>(&native_method_get)},
        {Py_tp_repr, reinterpret_cast<void*>(&native_method_repr)},
        {Py_tp_methods, native_method_methods},
        {Py_tp_members, native_method_members},
        {Py_tp_getset, native_method_getset},
        {0, nullptr},
    };
    static PyType_Spec spec = {
        "ruvo_core.native_method", sizeof(NativeMethod), 0,
        Py_TPFLAGS_DEFAULT | Py_TPFLAGS_HAVE_GC | Py_TPFLAGS_HAVE_VECTORCALL | Py_TPFLAGS_METHOD_DESCRIPTOR |
            Py_TPFLAGS_DISALLOW_INSTANTIATION,
        slots,
    };
    type = PyType_FromSpec(&spec);
    if (!type) throw py::error_already_set();
    return reinterpret_cast<PyTypeObject*>(type);
}

py::object native_method(py::cpp_function fn, const std::string& name, const std::string& qualname,
                         py::handle module, const char* first, bool abstract) {
    detail::describe_function(fn, first);
    PyTypeObject* type = native_method_type();
    PyObject* obj = type->tp_alloc(type, 0);
    if (!obj) throw py::error_already_set();
    auto result = py::reinterpret_steal<py::object>(obj);
    auto* m = reinterpret_cast<NativeMethod*>(obj);
    m->vectorcall = &native_method_call;
    m->func = fn.release().ptr();
    m->name = py::str(name).release().ptr();
    m->qualname = py::str(qualname).release().ptr();
    m->module = py::str(module).release().ptr();
    m->first = first ? py::str(first).release().ptr() : nullptr;
    m->abstract = abstract ? 1 : 0;
    return result;
}
}  // namespace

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

ClassBuilder& ClassBuilder::add_method(const char* name, py::cpp_function fn, const char* first, const char* wrapper,
                                       bool abstract) {
    py::object method = native_method(std::move(fn), name, name_ + "." + name, ns_["__module__"], first, abstract);
    ns_[name] = wrapper ? py::module_::import("builtins").attr(wrapper)(method) : method;
    return *this;
}

ClassBuilder& ClassBuilder::add_property(const char* name, py::cpp_function getter, py::object setter) {
    detail::describe_function(getter, "self");
    if (setter) detail::describe_function(setter, "self");
    ns_[name] = py::module_::import("builtins").attr("property")(getter, setter ? setter : py::none());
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

py::object equal_to(py::handle a, py::handle b) {
    // pybind11's equal() is PyObject_RichCompareBool: a bool, and `x is x` taken as equal.
    return compare(a, b, Py_EQ);
}

std::vector<py::object> unpack(py::handle value, std::size_t count) {
    // The interpreter's texts for non-iterables and wrong counts; py::iter gives neither.
    PyObject* it = PyObject_GetIter(value.ptr());
    if (!it) {
        if (PyErr_ExceptionMatches(PyExc_TypeError) && !Py_TYPE(value.ptr())->tp_iter &&
            !PySequence_Check(value.ptr())) {
            PyErr_Clear();
            raise(PyExc_TypeError, std::string("cannot unpack non-iterable ") + Py_TYPE(value.ptr())->tp_name +
                                       " object");
        }
        throw py::error_already_set();
    }
    py::object iterator = py::reinterpret_steal<py::object>(it);
    std::vector<py::object> items;
    for (std::size_t i = 0; i < count; ++i) {
        PyObject* item = PyIter_Next(it);
        if (!item) {
            if (PyErr_Occurred()) throw py::error_already_set();
            raise(PyExc_ValueError, "not enough values to unpack (expected " + std::to_string(count) + ", got " +
                                        std::to_string(i) + ")");
        }
        items.push_back(py::reinterpret_steal<py::object>(item));
    }
    PyObject* extra = PyIter_Next(it);
    if (extra) {
        Py_DECREF(extra);
        raise(PyExc_ValueError, "too many values to unpack (expected " + std::to_string(count) + ")");
    }
    if (PyErr_Occurred()) throw py::error_already_set();
    return items;
}

void raise_with(PyObject* type, py::handle arg) {
    // pybind11's exceptions take a std::string, which a lone surrogate cannot become.
    PyErr_SetObject(type, arg.ptr());
    throw py::error_already_set();
}

bool encodes_as_utf8(py::handle text) {
    // The C encoder: a str subclass may override encode(), not this.
    if (PyUnicode_AsUTF8AndSize(text.ptr(), nullptr)) return true;
    if (!PyErr_ExceptionMatches(PyExc_UnicodeEncodeError)) throw py::error_already_set();
    PyErr_Clear();
    return false;
}

RecursionGuard::RecursionGuard(const char* where) {
    // pybind11 has no hook into the interpreter's recursion counter.
    if (Py_EnterRecursiveCall(where)) throw py::error_already_set();
}

RecursionGuard::~RecursionGuard() { Py_LeaveRecursiveCall(); }

py::object compare(py::handle a, py::handle b, int op) {
    // pybind11's <, >=, ... go through PyObject_RichCompareBool.
    PyObject* r = PyObject_RichCompare(a.ptr(), b.ptr(), op);
    if (!r) throw py::error_already_set();
    return py::reinterpret_steal<py::object>(r);
}

std::string type_name_of(py::handle o) { return py::str(py::type::handle_of(o).attr("__name__")); }

py::object int_of(py::handle x) {
    // py::int_ converts only what is not an int already.
    PyObject* r = PyNumber_Long(x.ptr());
    if (!r) throw py::error_already_set();
    return py::reinterpret_steal<py::object>(r);
}

py::object integer_id(py::handle id) {
    if (PyBool_Check(id.ptr()) || py::isinstance(id, import("numpy").attr("bool_"))) return py::object();
    PyObject* number = PyNumber_Index(id.ptr());
    if (!number) {
        if (!PyErr_ExceptionMatches(PyExc_TypeError)) throw py::error_already_set();
        PyErr_Clear();
        return py::object();
    }
    py::object index = py::reinterpret_steal<py::object>(number);
    if (PyLong_CheckExact(number)) return index;
    // Before Python 3.10 a subclass of int (an IntEnum member) came back as it is: int's
    // own conversion gives its plain value.
    PyObject* plain = PyLong_Type.tp_as_number->nb_int(number);
    if (!plain) throw py::error_already_set();
    return py::reinterpret_steal<py::object>(plain);
}

}  // namespace ruvo
