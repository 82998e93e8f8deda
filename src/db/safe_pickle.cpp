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
//    library sees it.
#include "db/safe_pickle.hpp"

#include "db/loader/checks.hpp"
#include "db/loader/names.hpp"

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
namespace {

using namespace loader;

PyObject* g_models = nullptr;         // ruvo_core.db.models, alive for the process
PyObject* g_enum_member = nullptr;    // stands in for builtins.getattr
PyObject* g_booster = nullptr;        // stands in for xgboost.core.Booster
PyObject* g_reconstructor = nullptr;  // stands in for copyreg._reconstructor

// What each resolved callable global may do (kept alive: the map owns a reference).
std::unordered_map<PyObject*, std::pair<Use, std::string>>& callables() {
    static auto* table = new std::unordered_map<PyObject*, std::pair<Use, std::string>>();
    return *table;
}

// The bookkeeping of one load.
struct Load {
    // Objects this load created and nothing else referred to when it did, with the
    // memo slot the pickler files each under (the next one); `keep` holds one more
    // reference each.
    std::unordered_map<PyObject*, Py_ssize_t> fresh;
    std::vector<py::object> keep;
    // Callables of trusted modules resolved by this load.
    std::set<PyObject*> trusted;
    // Estimators given state, checked against the trees they hold once loaded.
    std::vector<py::object> estimators;
    // Objects of the package's classes given state, checked once loaded.
    std::vector<py::object> package_objects;
    // Native trees created but not yet given a state: bare, they walk nodes
    // that do not exist.
    std::set<PyObject*> stateless;
};
thread_local std::vector<Load*> t_loads;


Load& current_load() {
    if (t_loads.empty()) fail("RestrictedUnpickler loads only through its load()");
    return *t_loads.back();
}

[[noreturn]] void refuse(const std::string& module, const std::string& name) {
    raise(unpickling_error().ptr(),
          "refused to load " + module + "." + name +
              " from a stored pipeline: it is not a trusted global. If you trust the module, add '" + module +
              "' to ruvo_core.db.models.TRUSTED_MODULES");
}

py::object resolve(const std::string& module, const std::string& name) {
    return import("importlib").attr("import_module")(module).attr(name.c_str());
}

bool is_trusted_module(const std::string& module) {
    for (py::handle entry : py::handle(g_models).attr("TRUSTED_MODULES")) {
        if (PyUnicode_Check(entry.ptr()) && py::cast<std::string>(entry) == module) return true;
    }
    return false;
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

void check_new(py::handle cls, py::handle args);

// copyreg._reconstructor(cls, base, state) runs base.__new__ and base.__init__ with
// the state; only the object base (a plain __new__) is ever pickled by the package.
py::object reconstructor(py::object cls, py::object base, py::object state) {
    if (base.ptr() != reinterpret_cast<PyObject*>(&PyBaseObject_Type) || !state.is_none())
        fail("copyreg._reconstructor builds " + type_name(cls) + " only from object, never through " +
             type_name(base));
    check_new(cls, py::tuple());
    return py::reinterpret_borrow<py::object>(reinterpret_cast<PyObject*>(&PyBaseObject_Type))
        .attr("__new__")(cls);
}

py::object remember(py::object obj, Use use, const std::string& label) {
    auto& table = callables();
    if (!table.count(obj.ptr())) table.emplace(obj.inc_ref().ptr(), std::make_pair(use, label));
    return obj;
}

py::object find_class(py::object self, py::str module_obj, py::str name_obj) {
    const std::string module = module_obj;
    const std::string name = name_obj;
    Load& load = current_load();
    if (is_trusted_module(module)) {
        py::object obj = import("pickle").attr("_Unpickler").attr("find_class")(self, module_obj, name_obj);
        load.trusted.insert(obj.ptr());
        load.keep.push_back(obj);
        return obj;
    }
    // Enum members pickle as getattr(EnumClass, "NAME").
    if (module == "builtins" && name == "getattr") return py::reinterpret_borrow<py::object>(g_enum_member);
    if (module == "xgboost.core" && name == "Booster") return booster_stand_in();
    if (module == "copyreg" && name == "_reconstructor") return py::reinterpret_borrow<py::object>(g_reconstructor);
    auto exact = exact_globals().find({module, name});
    if (exact != exact_globals().end()) {
        py::object obj = resolve(module, name);
        if (exact->second != Use::Value) remember(obj, exact->second, module);
        return obj;
    }
    // Dotted names walk attributes; none of the allowed globals needs that.
    if (name.empty() || name.find('.') != std::string::npos) refuse(module, name);
    if (is_package_module(module)) {
        // The package registers all its modules at import: never import one here.
        PyObject* loaded = PyDict_GetItemString(PySys_GetObject("modules"), module.c_str());
        if (loaded) {
            py::object obj = py::getattr(loaded, name.c_str(), py::none());
            if (is_package_class(obj)) return obj;
            // Metric functions travel in pipelines' metric lists.
            if (module == "ruvo_core.metrics" && PyCFunction_Check(obj.ptr())) return obj;
        }
    } else if (estimator_modules().count(module) || (module == "xgboost.sklearn" && xgboost_estimators().count(name))) {
        py::object obj = resolve(module, name);
        py::object base_estimator = known("sklearn.base", "BaseEstimator");
        py::object defined_in = py::getattr(obj, "__module__", py::none());
        if (is_subclass(obj, base_estimator) && PyUnicode_Check(defined_in.ptr()) &&
            defined_in.cast<std::string>() == module)
            return obj;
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
        if (!PyUnicode_Check(key)) continue;
        if (PyUnicode_Tailmatch(key, py::str("__array").ptr(), 0, PY_SSIZE_T_MAX, -1) == 1)
            raise(unpickling_error().ptr(),
                  "refused to load a stored pipeline: an object's state names the array protocol "
                  "attribute " + py::str(key).cast<std::string>());
    }
}

// ---------------------------------------------------------------- calls

bool type_string(py::handle obj) {
    if (!PyUnicode_Check(obj.ptr())) return false;
    for (char c : py::cast<std::string>(obj))
        if (!std::isalnum(static_cast<unsigned char>(c)) && !std::strchr("<>|=[]", c)) return false;
    return true;
}

// cls.__new__(cls, *args): the package's classes and plain estimators only get
// their bare instance (their own __new__ is object's); numpy arrays are never
// made this way (ndarray.__new__ takes a buffer and a dtype), nor enum members,
// nor classes.
void check_new(py::handle cls, py::handle args) {
    if (!PyType_Check(cls.ptr())) fail("it creates an instance of " + type_name(cls) + ", which is no class");
    Load& load = current_load();
    if (load.trusted.count(cls.ptr())) return;
    if (is_subclass(cls, py::handle(reinterpret_cast<PyObject*>(&PyType_Type))) ||
        is_subclass(cls, known("numpy", "ndarray")) || is_subclass(cls, known("enum", "Enum")))
        fail("it creates an instance of " + type_name(cls) + " by its __new__");
    if (py::len(args) != 0 && !is_package_class(cls))
        fail("it creates an instance of " + type_name(cls) + " by its __new__ with arguments");
}

// Deques, slices and object arrays free what they hold by plain recursion (lists,
// What a container is filled from: data the pickle itself spells out, so that a
// few bytes (range(10**18)) never turn into gigabytes or hours of work.
bool materialized(py::handle obj) {
    PyTypeObject* type = Py_TYPE(obj.ptr());
    return obj.is_none() || type == &PyList_Type || type == &PyTuple_Type || type == &PyDict_Type ||
           type == &PySet_Type || type == &PyFrozenSet_Type || type == &PyUnicode_Type || type == &PyBytes_Type ||
           type == &PyLong_Type || type == &PyBool_Type ||
           reinterpret_cast<PyObject*>(type) == known("numpy", "ndarray").ptr();
}

// Index reconstructors call cls.__new__(cls, **d) (or cls._simple_new, or

void check_call(py::handle callable, py::handle args) {
    if (!PyTuple_Check(args.ptr())) fail("a call's arguments are not a tuple");
    if (callable.ptr() == g_enum_member || callable.ptr() == g_reconstructor) return;
    Load& load = current_load();
    if (load.trusted.count(callable.ptr())) return;
    auto found = callables().find(callable.ptr());
    if (found == callables().end()) fail("it calls " + type_name(callable) + ", which stored pipelines never call");
    py::tuple a = py::reinterpret_borrow<py::tuple>(args);
    const std::string& module = found->second.second;
    switch (found->second.first) {
        case Use::Value:
        case Use::Call:
            return;
        case Use::Container:
            for (py::handle arg : a)
                if (!materialized(arg)) fail("it fills a container from a " + type_name(arg));
            if (callable.ptr() == known("collections", "deque").ptr() && a.size() >= 1 &&
                (PyList_Check(a[0].ptr()) || PyTuple_Check(a[0].ptr())))
                for (py::handle item : a[0]) check_unchained(item);
            return;
        case Use::Slice:
            for (py::handle arg : a) check_unchained(arg);
            return;
        case Use::Bytearray:
            if (!(a.size() == 0 || (a.size() == 1 && PyBytes_Check(a[0].ptr())) ||
                  (a.size() == 2 && PyUnicode_Check(a[0].ptr()) && equal(a[1], py::str("latin-1")))))
                fail("it makes a bytearray other than from its bytes");
            return;
        case Use::DefaultDict:
            if (a.size() >= 1 && !a[0].is_none()) {
                auto factory = callables().find(a[0].ptr());
                if (!PyType_Check(a[0].ptr()) || factory == callables().end() ||
                    (factory->second.first != Use::Container && factory->second.first != Use::DefaultDict))
                    fail("a defaultdict's factory is not a container type");
            }
            for (size_t i = 1; i < a.size(); ++i)
                if (!materialized(a[i])) fail("it fills a container from a " + type_name(a[i]));
            return;
        case Use::Encode:
            // Bytes as protocol 2 writes them; another codec would import its module.
            if (a.size() != 2 || !PyUnicode_Check(a[0].ptr()) || !equal(a[1], py::str("latin1")))
                fail("it encodes text other than as latin1");
            return;
        case Use::Backed:
            // The state comes through BUILD, where it is checked.
            if (a.size() != 3 || !a[2].is_none()) fail("a pandas array's state bypasses its checks");
            return;
        case Use::NewIndex:
            check_index_args(args, "pandas.core.indexes.base", "Index");
            return;
        case Use::NewDatetimeIndex: {
            check_index_args(args, "pandas.core.indexes.datetimes", "DatetimeIndex");
            // Other values are read as datetimes of the unit their dtype does not carry.
            py::dict d = py::reinterpret_borrow<py::dict>(a[1]);
            if (d.contains("data") && !is_instance(d["data"], known("pandas.core.arrays.datetimes", "DatetimeArray")) &&
                !is_instance(d["data"], known("pandas.core.indexes.datetimes", "DatetimeIndex")))
                fail("a datetime index holds no datetimes");
            return;
        }
        case Use::NewIntervalIndex:
            check_index_args(args, "pandas.core.indexes.interval", "IntervalIndex");
            return;
        case Use::Dtype:
            if (a.size() != 3 || !type_string(a[0]) || !PyBool_Check(a[1].ptr()) || !PyBool_Check(a[2].ptr()))
                fail("it calls numpy.dtype with other than a type string");
            return;
        case Use::Reconstruct:
            // Genuine arrays start empty and get their contents from their state.
            if (a.size() != 3 || a[0].ptr() != known("numpy", "ndarray").ptr() || !equal(a[1], py::make_tuple(0)) ||
                !equal(a[2], py::bytes("b")))
                fail("it reconstructs an array other than numpy does");
            return;
        case Use::MaskedReconstruct:
            if (a.size() != 4 || a[0].ptr() != known("numpy.ma", "MaskedArray").ptr() ||
                a[1].ptr() != known("numpy", "ndarray").ptr() || !equal(a[2], py::make_tuple(0)) ||
                !(equal(a[3], py::str("b")) || equal(a[3], py::bytes("b"))))
                fail("it reconstructs a masked array other than numpy does");
            return;
        case Use::Scalar:
            if (a.size() != 2) fail("a numpy scalar has the wrong form");
            check_usable_dtype(a[0]);
            if (!py::bool_(a[0].attr("hasobject")) &&
                (!PyBytes_Check(a[1].ptr()) || PyBytes_GET_SIZE(a[1].ptr()) != itemsize(a[0])))
                fail("a numpy scalar's bytes do not match its dtype");
            return;
        case Use::FromBuffer: {
            if (a.size() != 4) fail("an array buffer has the wrong form");
            check_usable_dtype(a[1]);
            if (py::bool_(a[1].attr("hasobject"))) fail("an array buffer holds objects");
            long long count = element_count(a[2]);
            py::object view = py::reinterpret_steal<py::object>(PyMemoryView_FromObject(a[0].ptr()));
            if (!view) throw py::error_already_set();
            if (py::cast<long long>(view.attr("nbytes")) != byte_size(count, a[1]))
                fail("an array buffer does not match its shape and dtype");
            return;
        }
        case Use::BitGeneratorCtor:
        case Use::RandomCtor: {
            if (a.size() < 1 || a.size() > 2 || !PyUnicode_Check(a[0].ptr()))
                fail("a random generator has the wrong form");
            static const std::set<std::string> names = {"MT19937", "PCG64", "PCG64DXSM", "Philox", "SFC64"};
            if (!names.count(a[0].cast<std::string>())) fail("unknown random bit generator");
            if (a.size() == 2) {
                auto ctor = callables().find(a[1].ptr());
                if (found->second.first != Use::RandomCtor || ctor == callables().end() ||
                    ctor->second.first != Use::BitGeneratorCtor)
                    fail("a random generator has the wrong form");
            }
            return;
        }
        case Use::TreeCtor:
            check_tree_args(args);
            return;
        case Use::NewObj:
            if (a.size() != 1 || a[0].ptr() != import(module.c_str()).attr(new_obj_class(module)).ptr())
                fail("it creates an object other than its reconstructor's class");
            return;
        case Use::Block:
            check_block_args(args);
            return;
        case Use::BlockManager:
            check_manager_args(args);
            return;
        case Use::GetLogger:
            if (a.size() > 1 || (a.size() == 1 && !PyUnicode_Check(a[0].ptr()))) fail("a logger's name is not text");
            return;
    }
}

bool needs_state(py::handle obj) {
    const std::string name = type_name(obj);
    return name == "sklearn.tree._tree.Tree" || name == "sklearn.neighbors._kd_tree.KDTree" ||
           name == "sklearn.neighbors._ball_tree.BallTree";
}

// Results of calls that nothing else refers to are this load's own objects.
void created(Load& load, py::handle unpickler, py::list& stack) {
    py::object result = stack[py::len(stack) - 1];
    // The stack's reference and ours.
    if (Py_REFCNT(result.ptr()) != 2 || PyType_Check(result.ptr()) || PyModule_Check(result.ptr())) return;
    load.fresh[result.ptr()] = static_cast<Py_ssize_t>(py::len(unpickler.attr("memo")));
    if (needs_state(result)) load.stateless.insert(result.ptr());
    load.keep.push_back(std::move(result));
}

// The package's objects and plain estimators keep their state in their
// __dict__; everything else restores a native layout.
bool is_python_level(py::handle obj) {
    py::handle type = reinterpret_cast<PyObject*>(Py_TYPE(obj.ptr()));
    if (is_package_class(type) || current_load().trusted.count(type.ptr())) return true;
    return is_instance(obj, known("sklearn.base", "BaseEstimator"));
}

void check_state(py::handle target, py::handle state) {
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
    if (name == "xgboost.core.Booster") return check_booster_state(state);
    if (is_instance(target, known("pandas._libs.arrays", "NDArrayBacked")))
        return check_backed_array_state(target, state);
    if (name == "pandas.core.internals.managers.BlockManager" ||
        name == "pandas.core.internals.managers.SingleBlockManager")
        return check_manager_state(target, state);
    if (is_instance(target, known("numpy.random", "BitGenerator")) ||
        is_instance(target, known("numpy.random", "Generator")) ||
        is_instance(target, known("numpy.random", "RandomState")))
        return check_random_state(target, state);
}

void build(py::object self, const py::object& original) {
    Load& load = current_load();
    py::list stack = self.attr("stack");
    size_t size = py::len(stack);
    if (size < 2) return (void)original(self);
    py::object state = stack[size - 1];
    check_keys(state);
    if (PyTuple_Check(state.ptr()) && py::len(state) == 2)
        for (py::handle part : state) check_keys(part);
    py::object target = stack[size - 2];
    auto found = load.fresh.find(target.ptr());
    if (found == load.fresh.end())
        fail("it sets the state of a " + type_name(target) + " that this load did not create");
    bool python_level = is_python_level(target);
    if (!python_level) {
        // The stack, `keep`, `target` and its memo entry: no view, block or
        // container holds it yet (a second memo entry counts as one).
        PyObject* filed = PyDict_GetItem(self.attr("memo").ptr(), py::int_(found->second).ptr());
        if (Py_REFCNT(target.ptr()) != 3 + (filed == target.ptr() ? 1 : 0))
            fail("it sets the state of a " + type_name(target) + " that is already in use");
        check_state(target, state);
    }
    state = py::object();
    original(self);
    load.stateless.erase(target.ptr());
    if (python_level && is_instance(target, known("sklearn.base", "BaseEstimator")))
        load.estimators.push_back(target);
    if (python_level && is_package_class(reinterpret_cast<PyObject*>(Py_TYPE(target.ptr()))))
        load.package_objects.push_back(target);
}


void check_item_target(py::handle target) {
    if (!PyDict_Check(target.ptr()) && !PyList_Check(target.ptr()) && !PySet_Check(target.ptr()) &&
        !is_instance(target, known("collections", "deque")))
        fail("it adds items to a " + type_name(target) + ", which is no container");
}

py::object top_of_stack(py::handle unpickler) {
    py::list stack = unpickler.attr("stack");
    if (stack.size() == 0) return py::none();
    return stack[stack.size() - 1];
}

py::int_ opcode(const char* name) { return py::int_(py::bytes(import("pickle").attr(name)).attr("__getitem__")(0)); }

// The dispatch table of the Python unpickler with the opcodes that call or set
// state wrapped; the C unpickler has no hook for them.
py::dict guarded_dispatch() {
    py::dict table = import("pickle").attr("_Unpickler").attr("dispatch").attr("copy")();
    // Protocols 0 and 1 only; Python 3's pickler never writes them.
    for (const char* name : {"INST", "OBJ"}) {
        std::string label = name;
        table[opcode(name)] = py::cpp_function([label](py::object) { fail("it uses the " + label + " opcode"); });
    }
    // Item opcodes call the target's own __setitem__, append, extend or add: on an
    // array (or its buffer) that would rewrite indices after they were checked.
    for (const char* name : {"SETITEM", "APPEND"}) {
        py::object original = table[opcode(name)];
        Py_ssize_t depth = std::string(name) == "SETITEM" ? 3 : 2;
        table[opcode(name)] = py::cpp_function([original, depth](py::object self) {
            py::list stack = self.attr("stack");
            if (static_cast<Py_ssize_t>(py::len(stack)) >= depth) {
                py::object target = stack[py::len(stack) - static_cast<size_t>(depth)];
                check_item_target(target);
                if (is_instance(target, known("collections", "deque"))) check_unchained(stack[py::len(stack) - 1]);
            }
            stack = py::list();
            original(self);
            check_keys(top_of_stack(self));
        });
    }
    for (const char* name : {"SETITEMS", "APPENDS", "ADDITEMS"}) {
        py::object original = table[opcode(name)];
        table[opcode(name)] = py::cpp_function([original](py::object self) {
            py::list outer = self.attr("metastack");
            if (py::len(outer) > 0) {
                py::list below = outer[py::len(outer) - 1];
                if (py::len(below) > 0) {
                    py::object target = below[py::len(below) - 1];
                    check_item_target(target);
                    if (is_instance(target, known("collections", "deque")))
                        for (py::handle item : py::list(self.attr("stack"))) check_unchained(item);
                }
            }
            outer = py::list();
            original(self);
            check_keys(top_of_stack(self));
        });
    }
    {
        py::object original = table[opcode("DICT")];
        table[opcode("DICT")] = py::cpp_function([original](py::object self) {
            original(self);
            check_keys(top_of_stack(self));
        });
    }
    py::object reduce = table[opcode("REDUCE")];
    table[opcode("REDUCE")] = py::cpp_function([reduce](py::object self) {
        Load& load = current_load();
        py::list stack = self.attr("stack");
        size_t size = py::len(stack);
        if (size >= 2) check_call(stack[size - 2], stack[size - 1]);
        stack = py::list();
        reduce(self);
        stack = self.attr("stack");
        check_keys(stack[py::len(stack) - 1]);
        created(load, self, stack);
    });
    py::object newobj = table[opcode("NEWOBJ")];
    table[opcode("NEWOBJ")] = py::cpp_function([newobj](py::object self) {
        Load& load = current_load();
        py::list stack = self.attr("stack");
        size_t size = py::len(stack);
        if (size >= 2) check_new(stack[size - 2], stack[size - 1]);
        newobj(self);
        created(load, self, stack);
    });
    py::object newobj_ex = table[opcode("NEWOBJ_EX")];
    table[opcode("NEWOBJ_EX")] = py::cpp_function([newobj_ex](py::object self) {
        Load& load = current_load();
        py::list stack = self.attr("stack");
        size_t size = py::len(stack);
        if (size >= 3) {
            py::object kwargs = stack[size - 1];
            if (!PyDict_Check(kwargs.ptr()) || py::len(kwargs) != 0)
                fail("it creates an instance with keyword arguments");
            check_new(stack[size - 3], stack[size - 2]);
        }
        newobj_ex(self);
        created(load, self, stack);
    });
    py::object build_op = table[opcode("BUILD")];
    table[opcode("BUILD")] = py::cpp_function([build_op](py::object self) { build(self, build_op); });
    return table;
}

py::object load(py::object self) {
    Load load;
    t_loads.push_back(&load);
    try {
        py::object result = import("pickle").attr("_Unpickler").attr("load")(self);
        for (PyObject* obj : load.stateless) fail("it holds a " + type_name(obj) + " that was never given its state");
        check_estimators(load.estimators);
        // The pipeline itself too, had the row given it no state.
        load.package_objects.push_back(result);
        check_package_objects(load.package_objects);
        t_loads.pop_back();
        return result;
    } catch (...) {
        t_loads.pop_back();
        throw;
    }
}

}  // namespace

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
        if (e.matches(error))
            raise_during(e.value(), error.ptr(), py::str("could not load " + which + ": ") + py::str(e.value()));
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

    ClassBuilder(m, "RestrictedUnpickler",
                 "Unpickler that resolves only the globals stored pipelines are made of, and the globals of "
                 "the modules named in TRUSTED_MODULES; anything else raises pickle.UnpicklingError.")
        .base(import("pickle").attr("_Unpickler"))
        .attr("dispatch", guarded_dispatch())
        .method("find_class", &find_class, py::arg("module"), py::arg("name"))
        .method("load", &load)
        .build();

    def_function(
        m, "restricted_loads",
        [](py::object data) {
            py::object stream = import("io").attr("BytesIO")(data);
            return py::handle(g_models).attr("RestrictedUnpickler")(stream).attr("load")();
        },
        py::arg("data"));
}

}  // namespace ruvo
