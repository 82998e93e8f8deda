// Loading a stored pipeline runs whatever callables its pickle names, so loading
// resolves only the globals that the package's own pickles use: classes of the
// package, estimator classes of scikit-learn and XGBoost, the reconstructors of
// numpy and pandas and a few plain data types of the standard library, each by
// exact name. Whole packages are never trusted: numpy.load, pandas.read_pickle and
// the like sit next to the reconstructors.
#include "db/safe_pickle.hpp"

#include <set>
#include <string>
#include <utility>

namespace ruvo {
namespace {

PyObject* g_models = nullptr;        // ruvo_core.db.models, alive for the process
PyObject* g_enum_member = nullptr;   // stands in for builtins.getattr
PyObject* g_booster = nullptr;       // stands in for xgboost.core.Booster

using Global = std::pair<std::string, std::string>;

// Globals named by pickles of the package's objects and of what they hold
// (collected by walking the pickles of each pipeline kind with its default models,
// of datasets, loaders, stores, steps and the data frames kept in stores).
const std::set<Global>& exact_globals() {
    static const std::set<Global> names = {
        // standard library: plain data
        {"builtins", "bytearray"},
        {"builtins", "complex"},
        {"builtins", "frozenset"},
        {"builtins", "list"},
        {"builtins", "dict"},
        {"builtins", "range"},
        {"builtins", "set"},
        {"builtins", "slice"},
        {"builtins", "object"},
        {"copyreg", "_reconstructor"},
        {"copyreg", "__newobj__"},
        {"copyreg", "__newobj_ex__"},
        {"_codecs", "encode"},
        {"collections", "OrderedDict"},
        {"collections", "defaultdict"},
        {"collections", "deque"},
        {"collections", "Counter"},
        {"datetime", "date"},
        {"datetime", "datetime"},
        {"datetime", "time"},
        {"datetime", "timedelta"},
        {"datetime", "timezone"},
        {"decimal", "Decimal"},
        {"uuid", "UUID"},
        {"logging", "getLogger"},
        // numpy
        {"numpy", "dtype"},
        {"numpy", "ndarray"},
        {"numpy.core.multiarray", "_reconstruct"},
        {"numpy.core.multiarray", "scalar"},
        {"numpy.core.numeric", "_frombuffer"},
        {"numpy.ma.core", "MaskedArray"},
        {"numpy.ma.core", "_mareconstruct"},
        {"numpy.random._pickle", "__bit_generator_ctor"},
        {"numpy.random._pickle", "__generator_ctor"},
        {"numpy.random._pickle", "__randomstate_ctor"},
        // the profiler's and the leakage check's default statistics
        {"numpy", "mean"},
        {"numpy", "corrcoef"},
        // pandas
        {"pandas._libs.arrays", "__pyx_unpickle_NDArrayBacked"},
        {"pandas._libs.internals", "_unpickle_block"},
        {"pandas._libs.interval", "Interval"},
        {"pandas._libs.missing", "NA"},
        {"pandas._libs.tslibs.nattype", "__nat_unpickle"},
        {"pandas._libs.tslibs.period", "Period"},
        {"pandas._libs.tslibs.timedeltas", "_timedelta_unpickle"},
        {"pandas._libs.tslibs.timestamps", "_unpickle_timestamp"},
        {"pandas.core.arrays.boolean", "BooleanArray"},
        {"pandas.core.arrays.boolean", "BooleanDtype"},
        {"pandas.core.arrays.categorical", "Categorical"},
        {"pandas.core.arrays.datetimes", "DatetimeArray"},
        {"pandas.core.arrays.floating", "Float64Dtype"},
        {"pandas.core.arrays.floating", "FloatingArray"},
        {"pandas.core.arrays.integer", "Int64Dtype"},
        {"pandas.core.arrays.integer", "IntegerArray"},
        {"pandas.core.arrays.interval", "IntervalArray"},
        {"pandas.core.arrays.period", "PeriodArray"},
        {"pandas.core.arrays.string_", "StringArray"},
        {"pandas.core.arrays.string_", "StringDtype"},
        {"pandas.core.arrays.timedeltas", "TimedeltaArray"},
        {"pandas.core.dtypes.dtypes", "CategoricalDtype"},
        {"pandas.core.dtypes.dtypes", "DatetimeTZDtype"},
        {"pandas.core.dtypes.dtypes", "IntervalDtype"},
        {"pandas.core.dtypes.dtypes", "PeriodDtype"},
        {"pandas.core.frame", "DataFrame"},
        {"pandas.core.indexes.base", "Index"},
        {"pandas.core.indexes.base", "_new_Index"},
        {"pandas.core.indexes.category", "CategoricalIndex"},
        {"pandas.core.indexes.datetimes", "DatetimeIndex"},
        {"pandas.core.indexes.datetimes", "_new_DatetimeIndex"},
        {"pandas.core.indexes.interval", "IntervalIndex"},
        {"pandas.core.indexes.interval", "_new_IntervalIndex"},
        {"pandas.core.indexes.multi", "MultiIndex"},
        {"pandas.core.indexes.numeric", "Float64Index"},
        {"pandas.core.indexes.numeric", "Int64Index"},
        {"pandas.core.indexes.numeric", "UInt64Index"},
        {"pandas.core.indexes.period", "PeriodIndex"},
        {"pandas.core.indexes.range", "RangeIndex"},
        {"pandas.core.indexes.timedeltas", "TimedeltaIndex"},
        {"pandas.core.internals.managers", "BlockManager"},
        {"pandas.core.internals.managers", "SingleBlockManager"},
        {"pandas.core.series", "Series"},
        {"pandas._libs.tslibs.offsets", "Day"},
        {"pandas._libs.tslibs.offsets", "Second"},
        // what fitted estimators hold
        {"sklearn.tree._tree", "Tree"},
        {"sklearn.neighbors._kd_tree", "KDTree"},
        {"sklearn.neighbors._kd_tree", "newObj"},
        {"sklearn.neighbors._ball_tree", "BallTree"},
        {"sklearn.neighbors._ball_tree", "newObj"},
        {"sklearn.metrics._dist_metrics", "EuclideanDistance"},
        {"sklearn.metrics._dist_metrics", "newObj"},
    };
    return names;
}

// The persistence layer's own classes are never part of a stored pipeline, and
// constructing some of them (Project) writes to the database.
bool is_package_module(const std::string& module) {
    if (module != "ruvo_core" && module.rfind("ruvo_core.", 0) != 0) return false;
    return module != "ruvo_core.project" && module.rfind("ruvo_core.db", 0) != 0;
}

bool starts_with(const std::string& s, const char* prefix) { return s.rfind(prefix, 0) == 0; }

// A class that a package module defines, as opposed to one it imports or re-exports.
bool is_package_class(py::handle obj) {
    if (!PyType_Check(obj.ptr())) return false;
    py::object module = py::getattr(obj, "__module__", py::none());
    return PyUnicode_Check(module.ptr()) && is_package_module(module.cast<std::string>());
}

[[noreturn]] void refuse(const std::string& module, const std::string& name) {
    raise(import("pickle").attr("UnpicklingError").ptr(),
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

py::object find_class(py::object self, py::str module_obj, py::str name_obj) {
    const std::string module = module_obj;
    const std::string name = name_obj;
    if (is_trusted_module(module))
        return import("pickle").attr("_Unpickler").attr("find_class")(self, module_obj, name_obj);
    // Enum members pickle as getattr(EnumClass, "NAME").
    if (module == "builtins" && name == "getattr") return py::reinterpret_borrow<py::object>(g_enum_member);
    if (module == "xgboost.core" && name == "Booster") return booster_stand_in();
    if (exact_globals().count({module, name})) return resolve(module, name);
    // Dotted names walk attributes; none of the allowed globals needs that.
    if (name.empty() || name.find('.') != std::string::npos) refuse(module, name);
    if (is_package_module(module)) {
        py::object obj = resolve(module, name);
        if (is_package_class(obj)) return obj;
        // Metric functions travel in pipelines' metric lists.
        if (module == "ruvo_core.metrics" && PyCFunction_Check(obj.ptr())) return obj;
    } else if (starts_with(module, "sklearn.") || starts_with(module, "xgboost.")) {
        py::object obj = resolve(module, name);
        py::object base_estimator = import("sklearn.base").attr("BaseEstimator");
        if (PyType_Check(obj.ptr()) && PyObject_IsSubclass(obj.ptr(), base_estimator.ptr()) == 1) return obj;
    }
    refuse(module, name);
}

py::object enum_member(py::object cls, py::object name) {
    py::object Enum = import("enum").attr("Enum");
    bool is_enum = PyType_Check(cls.ptr()) && PyObject_IsSubclass(cls.ptr(), Enum.ptr()) == 1;
    if (!is_enum || !PyUnicode_Check(name.ptr()))
        raise(import("pickle").attr("UnpicklingError").ptr(),
              "refused to load a stored pipeline: getattr is allowed only for members of enumerations");
    py::object members = cls.attr("__members__");
    if (!members.contains(name))
        raise(import("pickle").attr("UnpicklingError").ptr(),
              "refused to load a stored pipeline: " + py::str(cls.attr("__qualname__")).cast<std::string>() +
                  " has no member " + name.cast<std::string>());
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
            raise(import("pickle").attr("UnpicklingError").ptr(),
                  "refused to load a stored pipeline: an object's state names the array protocol "
                  "attribute " + py::str(key).cast<std::string>());
    }
}

py::object top_of_stack(py::handle unpickler) {
    py::list stack = unpickler.attr("stack");
    if (stack.size() == 0) return py::none();
    return stack[stack.size() - 1];
}

// The dispatch table of the Python unpickler with the opcodes that build dicts,
// call callables or set state wrapped by the key check; the C unpickler has no
// hook for them.
py::dict guarded_dispatch() {
    py::dict table = import("pickle").attr("_Unpickler").attr("dispatch").attr("copy")();
    py::module_ pickle = import("pickle");
    // Opcodes whose result (on top of the stack) may be a dict.
    for (const char* opcode : {"DICT", "SETITEM", "SETITEMS", "REDUCE", "NEWOBJ", "NEWOBJ_EX", "INST", "OBJ"}) {
        py::int_ code(py::bytes(pickle.attr(opcode)).attr("__getitem__")(0));
        py::object original = table[code];
        table[code] = py::cpp_function([original](py::object self) {
            original(self);
            check_keys(top_of_stack(self));
        });
    }
    py::int_ build(py::bytes(pickle.attr("BUILD")).attr("__getitem__")(0));
    py::object original_build = table[build];
    table[build] = py::cpp_function([original_build](py::object self) {
        py::object state = top_of_stack(self);
        check_keys(state);
        if (PyTuple_Check(state.ptr()) && py::len(state) == 2)
            for (py::handle part : state) check_keys(part);
        original_build(self);
    });
    return table;
}

}  // namespace

void define_restricted_unpickler(py::module_ m) {
    g_models = m.ptr();
    g_enum_member = py::cpp_function(&enum_member, py::name("getattr"), py::arg("cls"), py::arg("name"))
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
