// A refusal by name says which modules to trust only where trusting them would make
// the loader resolve the refused names: never for a module of the package (never
// trusted), one already trusted, or a name that its module only imports (os.system
// is posix's). Deciding this runs no code of a module the process has not imported:
// such a module is found as import would find it and its source read, not run.
#include "db/loader/hints.hpp"

#include "db/loader/load.hpp"
#include "db/loader/machine.hpp"
#include "db/loader/names.hpp"
#include "db/loader/resolve.hpp"
#include "db/loader/scorers.hpp"
#include "db/loader/support.hpp"

#include <algorithm>
#include <functional>
#include <map>
#include <optional>
#include <set>
#include <vector>

namespace ruvo {
namespace loader {
namespace {

// The source one refusal reads for its hint, at most: a caller's own modules are far
// smaller, and a hostile row naming many large ones makes its refusal no slower.
constexpr long long kMaxSourceBytes = 1 << 20;

// The other refused names of a row one refusal asks about, at most: a genuine row
// refuses a handful of names, and each is looked up on the module search path.
constexpr size_t kMaxHintLookups = 16;

std::vector<std::string> parts_of(const std::string& name) {
    std::vector<std::string> parts;
    size_t start = 0;
    for (size_t dot = 0; dot != std::string::npos; start = dot + 1) {
        dot = name.find('.', start);
        parts.push_back(name.substr(start, dot == std::string::npos ? dot : dot - start));
    }
    return parts;
}

PyObject* imported(const std::string& module) { return dict_entry(PySys_GetObject("modules"), module); }

// module.name as an imported module holds it, looked up in the dicts of the module and
// its classes (no module __getattr__ or metaclass runs); empty if absent.
py::object held_by(PyObject* module, const std::string& name) {
    py::object at = py::reinterpret_borrow<py::object>(module);
    for (const std::string& part : parts_of(name)) {
        PyObject* dict = PyModule_Check(at.ptr()) ? PyModule_GetDict(at.ptr())
                         : PyType_Check(at.ptr()) ? reinterpret_cast<PyTypeObject*>(at.ptr())->tp_dict
                                                  : nullptr;
        PyObject* found = dict ? dict_entry(dict, part) : nullptr;
        if (!found || PyModule_Check(found)) return py::object();
        at = py::reinterpret_borrow<py::object>(found);
    }
    return at;
}

// Whether the source of a module not yet imported defines `name` (a class, or a
// function without decorators, nested in classes for a dotted name), found as import
// would find it but without running its packages; nullopt when that cannot be told.
std::optional<bool> source_defines(const std::string& module, const std::string& name, long long& read) {
    try {
        py::object finder = import("importlib.machinery").attr("PathFinder");
        py::object path = py::none(), spec = py::none();
        std::string full;
        for (const std::string& part : parts_of(module)) {
            full += (full.empty() ? "" : ".") + part;
            bool last = full == module;
            if (PyObject* loaded = imported(full)) {
                if (last) return std::nullopt;
                path = py::getattr(loaded, "__path__", py::none());
            } else {
                // A top-level module on sys.path, a submodule in its package's locations.
                spec = finder.attr("find_spec")(full, path);
                if (spec.is_none()) return false;
                if (!last) path = spec.attr("submodule_search_locations");
            }
            if (!last && path.is_none()) return false;
        }
        if (spec.is_none() || !is_instance(spec.attr("loader"), import("importlib.machinery").attr("SourceFileLoader")))
            return std::nullopt;
        py::object origin = spec.attr("origin");
        long long bytes = py::cast<long long>(import("os").attr("stat")(origin).attr("st_size"));
        if (bytes > kMaxSourceBytes - read) return std::nullopt;
        read += bytes;
        py::module_ ast = import("ast");
        py::object body = ast.attr("parse")(spec.attr("loader").attr("get_source")(full)).attr("body");
        std::vector<std::string> parts = parts_of(name);
        for (size_t i = 0; i < parts.size(); ++i) {
            py::object found;
            for (py::handle node : body)
                if (py::getattr(node, "name", py::none()).equal(py::str(parts[i])))
                    found = py::reinterpret_borrow<py::object>(node);
            if (!found) return false;
            bool a_class = is_instance(found, ast.attr("ClassDef"));
            bool a_function = (is_instance(found, ast.attr("FunctionDef")) ||
                               is_instance(found, ast.attr("AsyncFunctionDef"))) &&
                              py::len(found.attr("decorator_list")) == 0;
            if (!a_class && !(a_function && i + 1 == parts.size())) return false;
            body = found.attr("body");
        }
        return true;
    } catch (py::error_already_set& e) {
        if (!e.matches(PyExc_Exception)) throw;
        return std::nullopt;
    }
}

// Whether trusting `module` would make the loader resolve `name`.
bool trust_resolves(const std::string& module, const std::string& name, long long& read) {
    if (is_own_module(module) || is_trusted_module(module) || name.empty()) return false;
    if (PyObject* loaded = imported(module)) {
        py::object obj = held_by(loaded, name);
        return obj && defined_by(obj, module);
    }
    auto estimators = estimator_classes().find(module);
    if (estimators != estimator_classes().end() && estimators->second.count(name)) return true;
    return source_defines(module, name, read).value_or(false);
}

// The module that defines what `module.name` names, when it is another.
std::string defined_elsewhere(const std::string& module, const std::string& name) {
    PyObject* loaded = imported(module);
    py::object obj = loaded ? held_by(loaded, name) : py::object();
    if (!obj) return "";
    py::object where = py::getattr(obj, "__module__", py::none());
    if (!PyUnicode_Check(where.ptr())) return "";
    std::string defined = where.cast<std::string>();
    if (defined == module || is_own_module(defined) || !defined_by(obj, defined)) return "";
    return defined;
}

// Hands every name the row's opcodes name to `visit`, and does nothing else; stops
// when `visit` says so.
class NameScan : public Guard {
public:
    struct Done {};
    explicit NameScan(const std::function<bool(const Global&)>& visit) : visit_(visit) {}
    py::object global(const std::string& module, const std::string& name, int protocol) override {
        if (!visit_(python3_name(module, name, protocol))) throw Done{};
        return py::none();
    }
    py::object call(py::handle, py::handle) override { return py::none(); }
    py::object make(py::handle, py::handle, py::handle) override { return py::none(); }
    void built_container(py::handle) override {}
    void build(py::handle, py::object, Py_ssize_t) override {}
    void add(py::handle, Items, const py::object*, size_t, Py_ssize_t) override {}

private:
    const std::function<bool(const Global&)>& visit_;
};

// The names of the row, in order, as far as its opcodes read, each handed to `visit`
// until it returns false.
void scan_names_of_row(const Load& load, const std::function<bool(const Global&)>& visit) {
    if (!load.row) return;
    NameScan scan(visit);
    Budget budget(load.row_size);
    try {
        run_machine(load.row, load.row_size, scan);
    } catch (NameScan::Done&) {
    } catch (py::error_already_set& e) {
        if (!e.matches(PyExc_Exception)) throw;
    }
}

// Whether the loader refuses the name as such (not what it is later handed).
bool refused_by_name(const Global& g) {
    py::object trusted = py::reinterpret_borrow<py::object>(imported("ruvo_core.db.models")).attr("TRUSTED_MODULES");
    switch (decide(g.first, g.second, trusted).kind) {
        case Kind::Refused:
        case Kind::Unchecked:
            return true;
        case Kind::Package:
            return !package_global(g.first, g.second);
        case Kind::Scorer:
            return !scorer_global(g.first, g.second);
        default:
            return false;
    }
}

}  // namespace

bool defined_by(py::handle obj, const std::string& module) {
    // Genuine pickles name a caller's classes and functions where they are defined.
    py::object defined_in = py::getattr(obj, "__module__", py::none());
    bool made_here = PyUnicode_Check(defined_in.ptr()) && defined_in.cast<std::string>() == module;
    return made_here && (PyType_Check(obj.ptr()) || PyFunction_Check(obj.ptr()) || PyCFunction_Check(obj.ptr()));
}

std::string trust_hint(const Load& load, const std::string& module, const std::string& name) {
    long long read = 0;
    if (!trust_resolves(module, name, read)) {
        std::string elsewhere = defined_elsewhere(module, name);
        if (elsewhere.empty()) return "";
        return ". It is defined in " + elsewhere + ", and a trusted module's names resolve only to what it defines";
    }
    std::vector<std::string> modules{module};
    std::set<Global> seen{{module, name}};
    size_t looked_up = 0;
    scan_names_of_row(load, [&](const Global& g) {
        if (!seen.insert(g).second || std::find(modules.begin(), modules.end(), g.first) != modules.end()) return true;
        if (!refused_by_name(g)) return true;
        // Each look-up may search the whole module path: a row cannot buy one per name.
        if (looked_up++ == kMaxHintLookups) return false;
        if (trust_resolves(g.first, g.second, read)) modules.push_back(g.first);
        return true;
    });
    std::string listed;
    for (size_t i = 0; i < modules.size(); ++i)
        listed += (i == 0 ? "" : i + 1 == modules.size() ? " and " : ", ") + ("'" + modules[i] + "'");
    return modules.size() == 1 ? ". If you trust the module, add " + listed + " to ruvo_core.db.models.TRUSTED_MODULES"
                               : ". If you trust the modules, add " + listed + " to ruvo_core.db.models.TRUSTED_MODULES";
}

}  // namespace loader
}  // namespace ruvo
