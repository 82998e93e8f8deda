// Loading a stored pipeline runs whatever callables its pickle names, so loading
// resolves only the globals that the package's own pickles use, each by exact name
// and decided before anything is imported: classes of the package, estimator
// classes of scikit-learn and XGBoost, the reconstructors of numpy and pandas and a
// few plain data types of the standard library. Whole packages are never trusted:
// numpy.load, pandas.read_pickle and the like sit next to the reconstructors.
//
// Exact names are not enough: the allowed callables can be handed hostile arguments
// and states, and numpy, pandas and scikit-learn trust the states they restore. So
// the loader also
//  - calls only the globals that genuine pickles call (a class of the package, or
//    numpy.ndarray, is only ever named, never called; package objects are built by
//    __new__ and state, never by their constructors),
//  - sets state only on objects this load created, and on native objects only
//    while nothing but the unpickler refers to them (a view or a block over an
//    array whose buffer is then replaced would dangle),
//  - checks every state that native code indexes with (arrays, dtypes, tree
//    nodes, neighbour trees, bit generators, block placements) before the owning
//    library sees it,
//  - reads the row with its own opcode machine (db/loader/machine.cpp), bounds how
//    deep its objects nest and charges the work of every check to the row's size.
#include "db/safe_pickle.hpp"

#include "db/loader/checks.hpp"
#include "db/loader/estimator_checks.hpp"
#include "db/loader/hints.hpp"
#include "db/loader/load.hpp"
#include "db/loader/machine.hpp"
#include "db/loader/names.hpp"
#include "db/loader/resolve.hpp"
#include "db/loader/scorers.hpp"
#include "db/loader/threads.hpp"
#include "pipeline.hpp"

#include <algorithm>
#include <cctype>
#include <cstring>
#include <map>
#include <set>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

namespace ruvo {
namespace loader {

thread_local std::vector<Load*> t_loads;

Load& current_load() {
    if (t_loads.empty()) fail("a stored pipeline loads only through restricted_loads");
    return *t_loads.back();
}

}  // namespace loader

namespace {

using namespace loader;

PyObject* g_models = nullptr;         // ruvo_core.db.models, alive for the process
PyObject* g_enum_member = nullptr;    // stands in for builtins.getattr
PyObject* g_booster = nullptr;        // stands in for xgboost.core.Booster
PyObject* g_reconstructor = nullptr;  // stands in for copyreg._reconstructor

[[noreturn]] void refuse(const std::string& module, const std::string& name, const std::string& why) {
    raise(unpickling_error().ptr(), "refused to load " + module + "." + name + " from a stored pipeline: " + why +
                                        trust_hint(current_load(), module, name));
}

[[noreturn]] void refuse(const std::string& module, const std::string& name) {
    refuse(module, name, "it is not a trusted global");
}

// Booster(model_file=...) reads a file, so a stored pipeline never calls the class:
// its pickles only create it bare (cls.__new__(cls)) and restore it through
// __setstate__. The stand-in makes bare Boosters and refuses any argument.
py::object booster_new(py::args args, py::kwargs kwargs) {
    if (args.size() != 1 || kwargs.size() != 0) refuse("xgboost.core", "Booster");
    py::object booster = import("xgboost.core").attr("Booster");
    return py::reinterpret_borrow<py::object>(reinterpret_cast<PyObject*>(&PyBaseObject_Type))
        .attr("__new__")(booster);
}

py::object booster_stand_in() {
    if (!g_booster) {
        py::object booster = import("xgboost.core").attr("Booster");
        py::dict ns;
        ns["__new__"] = import("builtins").attr("staticmethod")(py::cpp_function(&booster_new, py::name("__new__")));
        ns["__module__"] = booster.attr("__module__");
        ns["__qualname__"] = booster.attr("__qualname__");
        g_booster = import("builtins").attr("type")("Booster", py::make_tuple(booster), ns).release().ptr();
    }
    return py::reinterpret_borrow<py::object>(g_booster);
}

// cls.__new__(...) as NEWOBJ and copyreg make bare instances: a class that cannot be
// made this way (object.__new__ of a native type, a __new__ that wants arguments)
// was never pickled so, and the load is refused.
py::object bare_instance(py::handle new_, py::handle args, py::handle cls) {
    PyObject* made = PyObject_Call(new_.ptr(), args.ptr(), nullptr);
    if (made) return py::reinterpret_steal<py::object>(made);
    if (!PyErr_ExceptionMatches(PyExc_TypeError) && !PyErr_ExceptionMatches(PyExc_ValueError))
        throw py::error_already_set();
    py::error_already_set error;
    fail("it creates a " + type_name(cls) + " in a way its pickles never do (" +
         py::str(error.value()).cast<std::string>() + ")");
}

// copyreg._reconstructor(cls, base, state) runs base.__new__ and base.__init__ with
// the state; only the object base (a plain __new__) is ever pickled by the package.
py::object reconstructor(py::object cls, py::object base, py::object state) {
    if (base.ptr() != reinterpret_cast<PyObject*>(&PyBaseObject_Type) || !state.is_none())
        fail("copyreg._reconstructor builds " + type_name(cls) + " only from object, never through " +
             type_name(base));
    check_new(cls, py::tuple());
    py::object new_ = py::reinterpret_borrow<py::object>(reinterpret_cast<PyObject*>(&PyBaseObject_Type)).attr("__new__");
    return bare_instance(new_, py::make_tuple(cls), cls);
}

py::object find_class(const std::string& module, const std::string& name) {
    Load& load = current_load();
    const Decision decision = decide(module, name, py::handle(g_models).attr("TRUSTED_MODULES"));
    switch (decision.kind) {
        case Kind::Refused:
            break;
        case Kind::Trusted: {
            py::object obj = trusted_global(module, name);
            load.trusted.insert(obj.ptr());
            load.keep.push_back(obj);
            return obj;
        }
        case Kind::EnumMember:
            return py::reinterpret_borrow<py::object>(g_enum_member);
        case Kind::Booster:
            import_global(module, name);
            return booster_stand_in();
        case Kind::Reconstructor:
            return py::reinterpret_borrow<py::object>(g_reconstructor);
        case Kind::Exact: {
            py::object obj = import_global(module, name);
            if (decision.use != Use::Value) remember(obj, decision.use, module);
            return obj;
        }
        case Kind::Package: {
            py::object obj = package_global(module, name);
            if (obj) return obj;
            break;
        }
        case Kind::Estimator:
            return estimator_class(module, name);
        case Kind::MaskedDtype:
            return masked_dtype_class(module, name);
        case Kind::Scorer: {
            py::object obj = scorer_global(module, name);
            if (obj) return obj;
            break;
        }
        case Kind::Offset: {
            py::object obj = offset_class(module, name);
            remember(obj, Use::Offset, module);
            return obj;
        }
        case Kind::Unchecked:
            refuse(module, name, "the loader does not check the fitted state of a " + name);
    }
    refuse(module, name);
}

py::object enum_member(py::object cls, py::object name) {
    py::object Enum = known("enum", "Enum");
    bool is_enum = is_subclass(cls, Enum);
    if (!is_enum || !PyUnicode_Check(name.ptr()))
        raise(unpickling_error().ptr(),
              "refused to load a stored pipeline: getattr is allowed only for members of enumerations");
    py::object members = cls.attr("__members__");
    if (!members.contains(name))
        raise(unpickling_error().ptr(), "refused to load a stored pipeline: " +
                                            py::str(cls.attr("__qualname__")).cast<std::string>() + " has no member " +
                                            name.cast<std::string>());
    return members[name];
}

// numpy looks up __array_interface__, __array_struct__ and their kin on the
// instance, and builds an array over whatever address such an entry names; an
// allowed callable (np.mean, MaskedArray, KDTree, ...) applied to a loaded object
// that carries one would read or write arbitrary memory. No genuine pickle puts
// such a key into an instance's state or a dict, so the loader refuses them.
void check_keys(py::handle mapping) {
    if (!PyDict_Check(mapping.ptr())) return;
    PyObject *key, *value;
    Py_ssize_t pos = 0;
    while (PyDict_Next(mapping.ptr(), &pos, &key, &value)) {
        if (names_array_protocol(key))
            raise(unpickling_error().ptr(),
                  "refused to load a stored pipeline: an object's state names the array protocol "
                  "attribute " + py::str(key).cast<std::string>());
    }
}

// The package's objects and plain estimators keep their state in their
// __dict__; everything else restores a native layout.
bool is_python_level(py::handle obj) {
    py::handle type = reinterpret_cast<PyObject*>(Py_TYPE(obj.ptr()));
    if (is_package_class(type) || of_trusted_class(obj)) return true;
    return is_instance(obj, known("sklearn.base", "BaseEstimator"));
}

void check_native_state(py::handle target, py::handle state);

// The state the target is handed: the gated state, checked (a booster's model is
// handed on re-encoded from what was checked).
py::object check_state(py::handle target, py::object state) {
    if (type_name(target) == "xgboost.core.Booster") return check_booster_state(state);
    check_native_state(target, state);
    return state;
}

void check_native_state(py::handle target, py::handle state) {
    if (is_instance(target, known("numpy", "ndarray"))) {
        if (is_instance(target, known("numpy.ma", "MaskedArray")))
            check_masked_array_state(state);
        else
            check_array_state(state);
        return;
    }
    if (is_instance(target, known("numpy", "dtype"))) return check_dtype_state(target, state);
    const std::string name = type_name(target);
    if (name == "sklearn.tree._tree.Tree") return check_tree_state(target, state);
    if (name == "sklearn.neighbors._kd_tree.KDTree" || name == "sklearn.neighbors._ball_tree.BallTree")
        return check_neighbour_tree_state(target, state);
    if (name == "sklearn.metrics._dist_metrics.EuclideanDistance") return check_distance_state(state);
    if (check_pandas_state(target, state)) return;
    if (is_instance(target, known("numpy.random", "BitGenerator")) ||
        is_instance(target, known("numpy.random", "Generator")) ||
        is_instance(target, known("numpy.random", "RandomState")))
        return check_random_state(target, state);
}

// The loader's own functions a row may call, with the number of arguments each takes.
const std::map<PyObject*, size_t>& stand_ins() {
    static const std::map<PyObject*, size_t> objects = {{g_enum_member, 2}, {g_reconstructor, 3}};
    return objects;
}

py::object steal(PyObject* obj) {
    if (!obj) throw py::error_already_set();
    return py::reinterpret_steal<py::object>(obj);
}

// What a row's opcodes may do, decided and done for the machine.
class RowGuard : public Guard {
public:
    explicit RowGuard(Load& load) : load_(load) {}

    py::object global(const std::string& module, const std::string& name, int protocol) override {
        const Global named = python3_name(module, name, protocol);
        return find_class(named.first, named.second);
    }

    py::object call(py::handle callable, py::handle args) override {
        check_call(callable, args, stand_ins());
        charge_arguments(args);
        // Whatever the argument is (an array, a deque, a categorical), each item
        // it hands on is hashed or walked at every reference; a result popped
        // later never reaches the walk at the end of the load.
        if (walks_items(callable))
            for (py::handle arg : args) charge_walk(arg);
        load_.seal_checked(args);
        py::object result = steal(PyObject_Call(callable.ptr(), args.ptr(), nullptr));
        check_keys(result);
        check_made(result);
        allocate(footprint(result.ptr()));
        created(result);
        load_.trees.made(result, args);
        return result;
    }

    py::object make(py::handle cls, py::handle args, py::handle kwargs) override {
        if (!PyDict_CheckExact(kwargs.ptr()) || PyDict_GET_SIZE(kwargs.ptr()) != 0)
            fail("it creates an instance with keyword arguments");
        if (!PyTuple_CheckExact(args.ptr())) fail("a call's arguments are not a tuple");
        check_new(cls, args);
        charge_arguments(args);
        load_.seal_checked(args);
        py::object new_ = cls.attr("__new__");
        py::tuple full(PyTuple_GET_SIZE(args.ptr()) + 1);
        full[0] = cls;
        for (Py_ssize_t i = 0; i < PyTuple_GET_SIZE(args.ptr()); ++i)
            full[static_cast<size_t>(i + 1)] = py::reinterpret_borrow<py::object>(PyTuple_GET_ITEM(args.ptr(), i));
        py::object result = bare_instance(new_, full, cls);
        check_made(result);
        allocate(footprint(result.ptr()));
        created(result);
        load_.trees.made(result, args);
        return result;
    }

    void built_container(py::handle obj) override {
        load_.nesting.made(obj);
        // A frozenset hashed its items (a tuple's every item, at every use).
        if (PyFrozenSet_CheckExact(obj.ptr())) {
            size_t units = 0;
            for (py::handle item : obj) units += load_.nesting.hash_cost(item);
            charge(units);
        }
    }

    void build(py::handle target, py::object state, Py_ssize_t held) override {
        if (!load_.fresh.count(target.ptr()))
            fail("it sets the state of a " + type_name(target) + " that this load did not create");
        load_.seal.check_change(target, "sets the state of");
        load_.trees.given_state(target, state);
        bool python_level = is_python_level(target);
        bool trusted = of_trusted_class(target);
        PyTypeObject* created_as = Py_TYPE(target.ptr());
        if (!python_level && !takes_state(created_as))
            fail("it sets the state of a " + type_name(target) + ", which stored pipelines never set");
        if (!python_level && Py_REFCNT(target.ptr()) != held + 1 + load_.nesting.holds(target))
            // Held by the machine and `keep` only: no view, block or container
            // holds it yet, that would keep what the state replaces.
            fail("it sets the state of a " + type_name(target) + " that is already in use");
        py::object gated = gate_state(target, state, python_level, trusted);
        state = py::object();
        if (python_level && !trusted) {
            check_sklearn_version(target, gated);
            check_held_parameters(target, gated);
        }
        if (!python_level) gated = check_state(target, gated);
        size_t before = footprint(target.ptr());
        allocate(footprint(gated.ptr()));
        apply_state(target, gated);
        check_after_state(target, created_as);
        size_t after = footprint(target.ptr());
        if (after > before) allocate(after - before);
        // Checked as it stands: what the check saw stays so.
        if (!python_level) {
            load_.seal_checked(gated);
            load_.seal_checked(target);
        }
        load_.stateless.erase(target.ptr());
        if (python_level && is_instance(target, known("sklearn.base", "BaseEstimator")))
            load_.estimators.push_back(py::reinterpret_borrow<py::object>(target));
        if (python_level && is_package_class(reinterpret_cast<PyObject*>(Py_TYPE(target.ptr()))))
            load_.package_objects.push_back(py::reinterpret_borrow<py::object>(target));
        // What a native state left the object holding.
        load_.nesting.made(target);
        object_array_items(target, gated);
    }

    void add(py::handle target, Items kind, const py::object* items, size_t count, Py_ssize_t held) override {
        PyTypeObject* type = Py_TYPE(target.ptr());
        bool deque = is_instance(target, known("collections", "deque"));
        bool fits = kind == Items::Append   ? PyList_Check(target.ptr()) || deque
                    : kind == Items::SetItem ? PyDict_Check(target.ptr())
                                             : PySet_Check(target.ptr());
        if (!fits) fail("it adds items to a " + type_name(target) + ", which is no container");
        bool counted = !Nesting::resets(type);
        // A deque or defaultdict frees its items by plain recursion: it may grow
        // only while no other object holds it, so that its height is exact.
        if (counted && (!load_.fresh.count(target.ptr()) ||
                        Py_REFCNT(target.ptr()) != held + 1 + load_.nesting.holds(target)))
            fail("it adds items to a " + type_name(target) + " that is already in use");
        load_.seal.check_change(target, "adds items to");
        size_t before = footprint(target.ptr());
        charge(count);
        if (kind != Items::Append) {
            // Keys and set items are hashed on insertion; a tuple is rehashed at every use.
            size_t units = 0;
            for (size_t i = 0; i < count; i += kind == Items::SetItem ? 2 : 1)
                units += load_.nesting.hash_cost(items[i]);
            charge(units);
        }
        if (kind == Items::SetItem) {
            for (size_t i = 0; i < count; i += 2) {
                if (names_array_protocol(items[i].ptr()))
                    fail("a dict names the array protocol attribute " + py::str(items[i]).cast<std::string>());
                int failed = type == &PyDict_Type ? PyDict_SetItem(target.ptr(), items[i].ptr(), items[i + 1].ptr())
                                                  : PyObject_SetItem(target.ptr(), items[i].ptr(), items[i + 1].ptr());
                if (failed) throw py::error_already_set();
            }
        } else if (kind == Items::Add) {
            for (size_t i = 0; i < count; ++i)
                if (PySet_Add(target.ptr(), items[i].ptr()) != 0) throw py::error_already_set();
        } else if (type == &PyList_Type) {
            for (size_t i = 0; i < count; ++i)
                if (PyList_Append(target.ptr(), items[i].ptr()) != 0) throw py::error_already_set();
        } else {
            // A deque, or a list subclass (pandas' FrozenList refuses).
            py::object append = target.attr(deque ? "append" : "extend");
            if (deque) {
                for (size_t i = 0; i < count; ++i) append(items[i]);
            } else {
                py::list all;
                for (size_t i = 0; i < count; ++i) all.append(items[i]);
                append(all);
            }
        }
        if (counted) load_.nesting.added(target, items, count);
        load_.trees.added(target, items, count);
        size_t after = footprint(target.ptr());
        if (after > before) allocate(after - before);
    }

private:
    Load& load_;

    // Results of calls that nothing else refers to are this load's own objects.
    void created(const py::object& result) {
        bool fresh = Py_REFCNT(result.ptr()) == 1 && !PyType_Check(result.ptr()) && !PyModule_Check(result.ptr());
        load_.nesting.made(result);
        if (!fresh) return;
        load_.fresh.insert(result.ptr());
        if (needs_state(result)) load_.stateless.insert(result.ptr());
        load_.keep.push_back(result);
    }

    // A call's work grows with what it is handed: text, bytes and containers by
    // their length (and what hashing their items costs), arrays by their items.
    void charge_arguments(py::handle args) {
        size_t units = 1;
        PyTypeObject* ndarray = reinterpret_cast<PyTypeObject*>(known("numpy", "ndarray").ptr());
        for (py::handle arg : args) {
            PyObject* a = arg.ptr();
            units += 1;
            if (PyTuple_CheckExact(a) || PyList_CheckExact(a)) {
                PyObject** items = PySequence_Fast_ITEMS(a);
                for (Py_ssize_t i = 0; i < PySequence_Fast_GET_SIZE(a); ++i) units += load_.nesting.hash_cost(items[i]);
            } else if (PyUnicode_CheckExact(a) || PyBytes_CheckExact(a) || PyByteArray_CheckExact(a) ||
                       PyDict_CheckExact(a) || PyAnySet_CheckExact(a)) {
                units += static_cast<size_t>(PyObject_Size(a));
            } else if (Py_TYPE(a) == ndarray) {
                units += py::cast<size_t>(arg.attr("size"));
            }
        }
        charge(units);
    }

    // An object array holds the items of its state's list directly.
    void object_array_items(py::handle target, py::handle state) {
        if (Py_TYPE(target.ptr()) != reinterpret_cast<PyTypeObject*>(known("numpy", "ndarray").ptr())) return;
        if (!PyTuple_CheckExact(state.ptr())) return;
        for (py::handle part : state) {
            if (!PyList_CheckExact(part.ptr())) continue;
            std::vector<py::object> items;
            for (py::handle item : part) items.push_back(py::reinterpret_borrow<py::object>(item));
            load_.nesting.added(target, items.data(), items.size());
        }
    }
};

// `counted`: where to put what walking the result as a tree counted.
py::object restricted_load(py::handle data, size_t* counted = nullptr) {
    // An immutable copy: code run during the load must not change the bytes being read.
    py::bytes row = PyBytes_CheckExact(data.ptr()) ? py::reinterpret_borrow<py::bytes>(data)
                                                    : py::bytes(py::reinterpret_steal<py::object>(
                                                          PyBytes_FromObject(data.ptr())));
    if (!row) throw py::error_already_set();
    const unsigned char* bytes = reinterpret_cast<const unsigned char*>(PyBytes_AS_STRING(row.ptr()));
    const size_t size = static_cast<size_t>(PyBytes_GET_SIZE(row.ptr()));
    Budget budget(size);
    Load load;
    load.row = bytes;
    load.row_size = size;
    t_loads.push_back(&load);
    try {
        RowGuard guard(load);
        py::object result = run_machine(bytes, size, guard);
        for (PyObject* obj : load.stateless) fail("it holds a " + type_name(obj) + " that was never given its state");
        std::vector<py::object> checked;
        for (const py::object& estimator : load.estimators)
            if (!of_trusted_class(estimator)) checked.push_back(estimator);
        check_estimators(checked);
        check_estimator_parameters(checked);
        check_estimator_nesting(load.estimators);
        check_boosted_estimators(checked);
        check_estimator_callables(checked);
        clamp_estimator_threads(load.estimators);
        check_estimator_verbosity(checked);
        // The pipeline itself too, had the row given it no state.
        load.package_objects.push_back(result);
        check_package_objects(load.package_objects);
        py::object looping = pipeline_reaching_itself(load.package_objects);
        if (!looping.is_none()) fail(reaching_itself(looping));
        size_t units = load.trees.check(result);
        if (counted) *counted = units;
        t_loads.pop_back();
        return result;
    } catch (...) {
        t_loads.pop_back();
        throw;
    }
}

}  // namespace

bool loader::is_trusted_module(const std::string& module) {
    if (is_own_module(module)) return false;
    for (py::handle entry : py::handle(g_models).attr("TRUSTED_MODULES")) {
        if (PyUnicode_Check(entry.ptr()) && py::cast<std::string>(entry) == module) return true;
    }
    return false;
}

bool loader::of_trusted_class(py::handle obj) { return is_trusted_class(Py_TYPE(obj.ptr())); }

bool loader::is_trusted_class(PyTypeObject* type) {
    Load* load = t_loads.empty() ? nullptr : t_loads.back();
    if (load) {
        auto hit = load->trusted_classes.find(type);
        if (hit != load->trusted_classes.end()) return hit->second;
    }
    bool trusted = false;
    if (py::len(py::handle(g_models).attr("TRUSTED_MODULES")) != 0) {
        py::object module = py::getattr(reinterpret_cast<PyObject*>(type), "__module__", py::none());
        trusted = PyUnicode_Check(module.ptr()) && is_trusted_module(module.cast<std::string>());
    }
    if (load) {
        load->keep.push_back(py::reinterpret_borrow<py::object>(reinterpret_cast<PyObject*>(type)));
        load->trusted_classes.emplace(type, trusted);
    }
    return trusted;
}

py::object load_stored_pipeline(py::handle raw, py::handle id) {
    std::string which = id.is_none() ? "a stored pipeline" : "stored pipeline " + py::str(id).cast<std::string>();
    py::object error = unpickling_error();
    // SQLite lets a BLOB column hold text and numbers.
    if (!PyBytes_Check(raw.ptr()) && !PyByteArray_Check(raw.ptr()) && !PyMemoryView_Check(raw.ptr()))
        raise(error.ptr(), "could not load " + which + ": it is stored as a " + type_name(raw) + ", not as bytes");
    py::object pipeline;
    try {
        pipeline = py::handle(g_models).attr("restricted_loads")(raw);
    } catch (py::error_already_set& e) {
        if (id.is_none()) throw;
        if (e.matches(error)) {
            // Named after its row; the refusal's cause (a damaged byte's own error, a
            // failed import) stays the cause.
            py::object refusal = e.value();
            py::object named = error(py::str("could not load " + which + ": ") + py::str(refusal));
            py::object cause = refusal.attr("__cause__");
            if (!cause.is_none()) PyException_SetCause(named.ptr(), cause.release().ptr());
            raise_during(refusal, error.ptr(), named);
        }
        e.value().attr("add_note")("while loading " + which);
        throw;
    }
    if (!is_instance(pipeline, import_module("ruvo_core.pipeline").attr("Pipeline")))
        raise(error.ptr(), "could not load " + which + ": it holds a " + type_name(pipeline) +
                               ", not a pipeline");
    pipeline.attr("id") = id;
    return pipeline;
}

void define_restricted_unpickler(py::module_ m) {
    g_models = m.ptr();
    g_enum_member = py::cpp_function(&enum_member, py::name("getattr"), py::arg("cls"), py::arg("name"))
                        .release()
                        .ptr();
    g_reconstructor = py::cpp_function(&reconstructor, py::name("_reconstructor"), py::arg("cls"), py::arg("base"),
                                       py::arg("state"))
                          .release()
                          .ptr();
    // Modules whose every global a caller trusts, such as the module of their own
    // step or model classes.
    m.attr("TRUSTED_MODULES") = py::list();

    // The codecs a row's text may name, looked up now: a load imports nothing.
    for (const char* codec : {"latin1", "ascii", "utf-8", "raw_unicode_escape"}) import("codecs").attr("lookup")(codec);

    def_function(m, "restricted_loads", [](py::handle data) { return restricted_load(data); }, py::arg("data"));
    // The units a load of the row counts when walking what it made, for the benchmark
    // of what genuine rows count per byte.
    def_function(m, "_counted_units", [](py::handle data) {
        size_t units = 0;
        restricted_load(data, &units);
        return units;
    }, py::arg("data"));
}

}  // namespace ruvo
