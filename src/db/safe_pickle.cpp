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

PyObject* g_models = nullptr;         // ruvo_core.db.models, alive for the process
PyObject* g_enum_member = nullptr;    // stands in for builtins.getattr
PyObject* g_booster = nullptr;        // stands in for xgboost.core.Booster
PyObject* g_reconstructor = nullptr;  // stands in for copyreg._reconstructor

using Global = std::pair<std::string, std::string>;

// What a global may be used for. Most are only named (as the class of an object
// or an argument); the others are called by genuine pickles, several with
// arguments that are checked first.
enum class Use {
    Value,
    Call,
    Container,
    Slice,
    Bytearray,
    DefaultDict,
    Encode,
    Backed,
    NewIndex,
    NewDatetimeIndex,
    NewIntervalIndex,
    Dtype,
    Reconstruct,
    MaskedReconstruct,
    Scalar,
    FromBuffer,
    BitGeneratorCtor,
    RandomCtor,
    TreeCtor,
    NewObj,
    Block,
    BlockManager,
    GetLogger,
};

// Globals named by pickles of the package's objects and of what they hold
// (collected by walking the pickles of each pipeline kind with its default models,
// of datasets, loaders, stores, steps and the data frames kept in stores).
const std::map<Global, Use>& exact_globals() {
    static const std::map<Global, Use> names = {
        // standard library: plain data
        {{"builtins", "bytearray"}, Use::Bytearray},
        {{"builtins", "complex"}, Use::Call},
        {{"builtins", "frozenset"}, Use::Container},
        {{"builtins", "list"}, Use::Container},
        {{"builtins", "dict"}, Use::Container},
        {{"builtins", "range"}, Use::Call},
        {{"builtins", "set"}, Use::Container},
        {{"builtins", "slice"}, Use::Slice},
        {{"builtins", "object"}, Use::Call},
        {{"copyreg", "__newobj__"}, Use::Value},
        {{"copyreg", "__newobj_ex__"}, Use::Value},
        {{"_codecs", "encode"}, Use::Encode},
        {{"collections", "OrderedDict"}, Use::Container},
        {{"collections", "defaultdict"}, Use::DefaultDict},
        {{"collections", "deque"}, Use::Container},
        {{"collections", "Counter"}, Use::Container},
        {{"datetime", "date"}, Use::Call},
        {{"datetime", "datetime"}, Use::Call},
        {{"datetime", "time"}, Use::Call},
        {{"datetime", "timedelta"}, Use::Call},
        {{"datetime", "timezone"}, Use::Call},
        {{"decimal", "Decimal"}, Use::Call},
        {{"uuid", "UUID"}, Use::Call},
        {{"logging", "getLogger"}, Use::GetLogger},
        // numpy
        {{"numpy", "dtype"}, Use::Dtype},
        {{"numpy", "ndarray"}, Use::Value},
        {{"numpy.core.multiarray", "_reconstruct"}, Use::Reconstruct},
        {{"numpy.core.multiarray", "scalar"}, Use::Scalar},
        {{"numpy.core.numeric", "_frombuffer"}, Use::FromBuffer},
        {{"numpy.ma.core", "MaskedArray"}, Use::Value},
        {{"numpy.ma.core", "_mareconstruct"}, Use::MaskedReconstruct},
        {{"numpy.random._pickle", "__bit_generator_ctor"}, Use::BitGeneratorCtor},
        {{"numpy.random._pickle", "__generator_ctor"}, Use::RandomCtor},
        {{"numpy.random._pickle", "__randomstate_ctor"}, Use::RandomCtor},
        // the profiler's and the leakage check's default statistics
        {{"numpy", "mean"}, Use::Value},
        {{"numpy", "corrcoef"}, Use::Value},
        // pandas
        {{"pandas._libs.arrays", "__pyx_unpickle_NDArrayBacked"}, Use::Backed},
        {{"pandas._libs.internals", "_unpickle_block"}, Use::Block},
        {{"pandas._libs.interval", "Interval"}, Use::Call},
        {{"pandas._libs.missing", "NA"}, Use::Value},
        {{"pandas._libs.tslibs.nattype", "__nat_unpickle"}, Use::Call},
        {{"pandas._libs.tslibs.period", "Period"}, Use::Call},
        {{"pandas._libs.tslibs.timedeltas", "_timedelta_unpickle"}, Use::Call},
        {{"pandas._libs.tslibs.timestamps", "_unpickle_timestamp"}, Use::Call},
        {{"pandas.core.arrays.boolean", "BooleanArray"}, Use::Value},
        {{"pandas.core.arrays.boolean", "BooleanDtype"}, Use::Value},
        {{"pandas.core.arrays.categorical", "Categorical"}, Use::Value},
        {{"pandas.core.arrays.datetimes", "DatetimeArray"}, Use::Value},
        {{"pandas.core.arrays.floating", "Float64Dtype"}, Use::Value},
        {{"pandas.core.arrays.floating", "FloatingArray"}, Use::Value},
        {{"pandas.core.arrays.integer", "Int64Dtype"}, Use::Value},
        {{"pandas.core.arrays.integer", "IntegerArray"}, Use::Value},
        {{"pandas.core.arrays.interval", "IntervalArray"}, Use::Value},
        {{"pandas.core.arrays.period", "PeriodArray"}, Use::Value},
        {{"pandas.core.arrays.string_", "StringArray"}, Use::Value},
        {{"pandas.core.arrays.string_", "StringDtype"}, Use::Value},
        {{"pandas.core.arrays.timedeltas", "TimedeltaArray"}, Use::Value},
        {{"pandas.core.dtypes.dtypes", "CategoricalDtype"}, Use::Value},
        {{"pandas.core.dtypes.dtypes", "DatetimeTZDtype"}, Use::Value},
        {{"pandas.core.dtypes.dtypes", "IntervalDtype"}, Use::Value},
        {{"pandas.core.dtypes.dtypes", "PeriodDtype"}, Use::Call},
        {{"pandas.core.frame", "DataFrame"}, Use::Value},
        {{"pandas.core.indexes.base", "Index"}, Use::Value},
        {{"pandas.core.indexes.base", "_new_Index"}, Use::NewIndex},
        {{"pandas.core.indexes.category", "CategoricalIndex"}, Use::Value},
        {{"pandas.core.indexes.datetimes", "DatetimeIndex"}, Use::Value},
        {{"pandas.core.indexes.datetimes", "_new_DatetimeIndex"}, Use::NewDatetimeIndex},
        {{"pandas.core.indexes.interval", "IntervalIndex"}, Use::Value},
        {{"pandas.core.indexes.interval", "_new_IntervalIndex"}, Use::NewIntervalIndex},
        {{"pandas.core.indexes.multi", "MultiIndex"}, Use::Value},
        {{"pandas.core.indexes.numeric", "Float64Index"}, Use::Value},
        {{"pandas.core.indexes.numeric", "Int64Index"}, Use::Value},
        {{"pandas.core.indexes.numeric", "UInt64Index"}, Use::Value},
        {{"pandas.core.indexes.period", "PeriodIndex"}, Use::Value},
        {{"pandas.core.indexes.range", "RangeIndex"}, Use::Value},
        {{"pandas.core.indexes.timedeltas", "TimedeltaIndex"}, Use::Value},
        {{"pandas.core.internals.managers", "BlockManager"}, Use::BlockManager},
        {{"pandas.core.internals.managers", "SingleBlockManager"}, Use::Value},
        {{"pandas.core.series", "Series"}, Use::Value},
        {{"pandas._libs.tslibs.offsets", "Day"}, Use::Call},
        {{"pandas._libs.tslibs.offsets", "Second"}, Use::Call},
        // what fitted estimators hold
        {{"sklearn.tree._tree", "Tree"}, Use::TreeCtor},
        {{"sklearn.neighbors._kd_tree", "KDTree"}, Use::Value},
        {{"sklearn.neighbors._kd_tree", "newObj"}, Use::NewObj},
        {{"sklearn.neighbors._ball_tree", "BallTree"}, Use::Value},
        {{"sklearn.neighbors._ball_tree", "newObj"}, Use::NewObj},
        {{"sklearn.metrics._dist_metrics", "EuclideanDistance"}, Use::Value},
        {{"sklearn.metrics._dist_metrics", "newObj"}, Use::NewObj},
    };
    return names;
}

// The class each newObj reconstructor may create.
const char* new_obj_class(const std::string& module) {
    if (module == "sklearn.neighbors._kd_tree") return "KDTree";
    if (module == "sklearn.neighbors._ball_tree") return "BallTree";
    return "EuclideanDistance";
}

// Modules of scikit-learn that define estimators (sklearn.utils.all_estimators):
// estimator classes load from these only, so a refused name never imports
// anything (sklearn.experimental.* changes other modules on import).
const std::set<std::string>& estimator_modules() {
    static const std::set<std::string> names = {
        "sklearn.calibration", "sklearn.cluster._affinity_propagation", "sklearn.cluster._agglomerative",
        "sklearn.cluster._bicluster", "sklearn.cluster._birch", "sklearn.cluster._bisect_k_means",
        "sklearn.cluster._dbscan", "sklearn.cluster._kmeans", "sklearn.cluster._mean_shift",
        "sklearn.cluster._optics", "sklearn.cluster._spectral", "sklearn.compose._column_transformer",
        "sklearn.compose._target", "sklearn.covariance._elliptic_envelope",
        "sklearn.covariance._empirical_covariance", "sklearn.covariance._graph_lasso",
        "sklearn.covariance._robust_covariance", "sklearn.covariance._shrunk_covariance",
        "sklearn.cross_decomposition._pls", "sklearn.decomposition._dict_learning",
        "sklearn.decomposition._factor_analysis", "sklearn.decomposition._fastica",
        "sklearn.decomposition._incremental_pca", "sklearn.decomposition._kernel_pca", "sklearn.decomposition._lda",
        "sklearn.decomposition._nmf", "sklearn.decomposition._pca", "sklearn.decomposition._sparse_pca",
        "sklearn.decomposition._truncated_svd", "sklearn.discriminant_analysis", "sklearn.dummy",
        "sklearn.ensemble._bagging", "sklearn.ensemble._forest", "sklearn.ensemble._gb",
        "sklearn.ensemble._hist_gradient_boosting.gradient_boosting", "sklearn.ensemble._iforest",
        "sklearn.ensemble._stacking", "sklearn.ensemble._voting", "sklearn.ensemble._weight_boosting",
        "sklearn.feature_extraction._dict_vectorizer", "sklearn.feature_extraction._hash",
        "sklearn.feature_extraction.image", "sklearn.feature_extraction.text",
        "sklearn.feature_selection._from_model", "sklearn.feature_selection._rfe",
        "sklearn.feature_selection._sequential", "sklearn.feature_selection._univariate_selection",
        "sklearn.feature_selection._variance_threshold", "sklearn.gaussian_process._gpc",
        "sklearn.gaussian_process._gpr", "sklearn.impute._base", "sklearn.impute._knn", "sklearn.isotonic",
        "sklearn.kernel_approximation", "sklearn.kernel_ridge", "sklearn.linear_model._base",
        "sklearn.linear_model._bayes", "sklearn.linear_model._coordinate_descent", "sklearn.linear_model._glm.glm",
        "sklearn.linear_model._huber", "sklearn.linear_model._least_angle", "sklearn.linear_model._logistic",
        "sklearn.linear_model._omp", "sklearn.linear_model._passive_aggressive", "sklearn.linear_model._perceptron",
        "sklearn.linear_model._quantile", "sklearn.linear_model._ransac", "sklearn.linear_model._ridge",
        "sklearn.linear_model._stochastic_gradient", "sklearn.linear_model._theil_sen", "sklearn.manifold._isomap",
        "sklearn.manifold._locally_linear", "sklearn.manifold._mds", "sklearn.manifold._spectral_embedding",
        "sklearn.manifold._t_sne", "sklearn.mixture._bayesian_mixture", "sklearn.mixture._gaussian_mixture",
        "sklearn.model_selection._search", "sklearn.multiclass", "sklearn.multioutput", "sklearn.naive_bayes",
        "sklearn.neighbors._classification", "sklearn.neighbors._graph", "sklearn.neighbors._kde",
        "sklearn.neighbors._lof", "sklearn.neighbors._nca", "sklearn.neighbors._nearest_centroid",
        "sklearn.neighbors._regression", "sklearn.neighbors._unsupervised",
        "sklearn.neural_network._multilayer_perceptron", "sklearn.neural_network._rbm", "sklearn.pipeline",
        "sklearn.preprocessing._data", "sklearn.preprocessing._discretization", "sklearn.preprocessing._encoders",
        "sklearn.preprocessing._function_transformer", "sklearn.preprocessing._label",
        "sklearn.preprocessing._polynomial", "sklearn.random_projection",
        "sklearn.semi_supervised._label_propagation", "sklearn.semi_supervised._self_training",
        "sklearn.svm._classes", "sklearn.tree._classes",
    };
    return names;
}

const std::set<std::string>& xgboost_estimators() {
    static const std::set<std::string> names = {"XGBClassifier", "XGBModel",   "XGBRFClassifier",
                                                "XGBRFRegressor", "XGBRanker", "XGBRegressor"};
    return names;
}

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
    // Native trees created but not yet given a state: bare, they walk nodes
    // that do not exist.
    std::set<PyObject*> stateless;
};
thread_local std::vector<Load*> t_loads;

// A class of a module the process has already imported (never imports it), looked
// up once: the checks below run for every array and object of a load.
py::object known(const char* module, const char* name) {
    static std::map<std::pair<std::string, std::string>, PyObject*> cache;
    auto key = std::make_pair(std::string(module), std::string(name));
    auto found = cache.find(key);
    if (found != cache.end()) return py::reinterpret_borrow<py::object>(found->second);
    PyObject* loaded = PyDict_GetItemString(PySys_GetObject("modules"), module);
    if (!loaded) return py::none();
    PyObject* obj = PyObject_GetAttrString(loaded, name);
    if (!obj) throw py::error_already_set();
    cache.emplace(key, obj);
    return py::reinterpret_borrow<py::object>(obj);
}

py::object unpickling_error() { return import("pickle").attr("UnpicklingError"); }

[[noreturn]] void fail(const std::string& why) {
    raise(unpickling_error().ptr(), "refused to load a stored pipeline: " + why);
}

Load& current_load() {
    if (t_loads.empty()) fail("RestrictedUnpickler loads only through its load()");
    return *t_loads.back();
}

std::string type_name(py::handle obj) {
    py::handle type = PyType_Check(obj.ptr()) ? obj : py::handle(reinterpret_cast<PyObject*>(Py_TYPE(obj.ptr())));
    py::object module = py::getattr(type, "__module__", py::str("?"));
    py::object name = py::getattr(type, "__qualname__", py::str("?"));
    return py::str(module).cast<std::string>() + "." + py::str(name).cast<std::string>();
}

// The persistence layer's own classes are never part of a stored pipeline, and
// constructing some of them (Project) writes to the database.
bool is_package_module(const std::string& module) {
    if (module != "ruvo_core" && module.rfind("ruvo_core.", 0) != 0) return false;
    return module != "ruvo_core.project" && module.rfind("ruvo_core.db", 0) != 0;
}

// A class that a package module defines, as opposed to one it imports or re-exports.
bool is_package_class(py::handle obj) {
    if (!PyType_Check(obj.ptr())) return false;
    py::object module = py::getattr(obj, "__module__", py::none());
    return PyUnicode_Check(module.ptr()) && is_package_module(module.cast<std::string>());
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

// A base that is None belongs to a module not imported: nothing derives from it.
bool is_subclass(py::handle cls, py::handle base) {
    if (!PyType_Check(cls.ptr()) || base.is_none()) return false;
    int r = PyObject_IsSubclass(cls.ptr(), base.ptr());
    if (r < 0) throw py::error_already_set();
    return r == 1;
}

bool is_instance(py::handle obj, py::handle type) {
    if (type.is_none()) return false;
    int r = PyObject_IsInstance(obj.ptr(), type.ptr());
    if (r < 0) throw py::error_already_set();
    return r == 1;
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
void check_unchained(py::handle item);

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

// ---------------------------------------------------------------- state checks

py::module_ np() { return import("numpy"); }


bool equal(py::handle a, py::handle b) {
    int r = PyObject_RichCompareBool(a.ptr(), b.ptr(), Py_EQ);
    if (r < 0) throw py::error_already_set();
    return r == 1;
}

bool is_int(py::handle obj) { return PyLong_Check(obj.ptr()) && !PyBool_Check(obj.ptr()); }

long long as_int(py::handle obj, const char* what) {
    if (!is_int(obj)) fail(std::string(what) + " is not an integer");
    int overflow = 0;
    long long v = PyLong_AsLongLongAndOverflow(obj.ptr(), &overflow);
    if (overflow || (v == -1 && PyErr_Occurred())) {
        PyErr_Clear();
        fail(std::string(what) + " is out of range");
    }
    return v;
}

long long int_in(py::handle obj, long long lo, long long hi, const char* what) {
    long long v = as_int(obj, what);
    if (v < lo || v > hi) fail(std::string(what) + " is out of range");
    return v;
}

py::tuple tuple_of(py::handle obj, size_t size, const char* what) {
    if (!PyTuple_Check(obj.ptr()) || (size != 0 && PyTuple_GET_SIZE(obj.ptr()) != static_cast<Py_ssize_t>(size)))
        fail(std::string(what) + " has the wrong form");
    return py::reinterpret_borrow<py::tuple>(obj);
}

// Elements of an array shape (a tuple of non-negative integers), bounded so that
// no product overflows.
long long element_count(py::handle shape) {
    if (!PyTuple_Check(shape.ptr()) || PyTuple_GET_SIZE(shape.ptr()) > 32) fail("an array shape has the wrong form");
    long long count = 1;
    for (py::handle n : py::reinterpret_borrow<py::tuple>(shape)) {
        long long v = int_in(n, 0, 1LL << 40, "an array dimension");
        count *= v;
        if (count > (1LL << 40)) fail("an array is larger than any stored pipeline holds");
    }
    return count;
}

bool is_dtype(py::handle obj) { return is_instance(obj, known("numpy", "dtype")); }

// A dtype every array may be built with: numpy's own (a copy from a type string,
// or one whose state passed check_dtype_state), without sub-arrays, objects only as
// the plain object type.
void check_usable_dtype(py::handle dtype) {
    if (!is_dtype(dtype)) fail("an array's dtype is not a numpy dtype");
    if (!dtype.attr("subdtype").is_none()) fail("an array's dtype has a sub-array");
    if (py::bool_(dtype.attr("hasobject")) && std::string(py::str(dtype.attr("kind"))) != "O")
        fail("an array's dtype holds objects inside a record");
    if (!dtype.attr("fields").is_none() && std::string(py::str(dtype.attr("kind"))) == "O")
        fail("an array's dtype holds objects inside a record");
}

long long itemsize(py::handle dtype) { return py::cast<long long>(dtype.attr("itemsize")); }

// count x itemsize, refused where it would overflow (items can be 2**31 bytes each).
long long byte_size(long long count, py::handle dtype) {
    long long bytes;
    if (__builtin_mul_overflow(count, itemsize(dtype), &bytes)) fail("an array is larger than any stored pipeline holds");
    return bytes;
}

// ndarray.__setstate__((shape, dtype, is_fortran, data)): numpy 1.24 trusts the
// lengths, and for object arrays reads raw bytes as pointers.
void check_array_parts(py::handle shape, py::handle dtype, py::handle fortran, py::handle data) {
    long long count = element_count(shape);
    check_usable_dtype(dtype);
    if (!PyBool_Check(fortran.ptr())) fail("an array's order flag is not a bool");
    if (py::bool_(dtype.attr("hasobject"))) {
        if (!PyList_Check(data.ptr()) || PyList_GET_SIZE(data.ptr()) != count)
            fail("an object array's items do not match its shape");
        for (py::handle item : data) check_unchained(item);
    } else if (!PyBytes_Check(data.ptr()) || PyBytes_GET_SIZE(data.ptr()) != byte_size(count, dtype)) {
        fail("an array's buffer does not match its shape and dtype");
    } else if (itemsize(dtype) == 0 && count > (1LL << 20)) {
        // Items of no size cost no bytes in the pickle but memory and time in use.
        fail("an array is larger than any stored pipeline holds");
    }
}

void check_array_state(py::handle state) {
    if (!PyTuple_Check(state.ptr())) fail("an array's state has the wrong form");
    py::tuple s = py::reinterpret_borrow<py::tuple>(state);
    if (s.size() == 5) {
        int_in(s[0], 1, 1, "an array's state version");
        check_array_parts(s[1], s[2], s[3], s[4]);
    } else if (s.size() == 4) {
        check_array_parts(s[0], s[1], s[2], s[3]);
    } else {
        fail("an array's state has the wrong form");
    }
}

void check_masked_array_state(py::handle state) {
    py::tuple s = tuple_of(state, 7, "a masked array's state");
    int_in(s[0], 1, 1, "a masked array's state version");
    check_array_parts(s[1], s[2], s[3], s[4]);
    py::object mask_dtype = import("numpy.ma").attr("make_mask_descr")(s[2]);
    check_array_parts(s[1], mask_dtype, s[3], s[5]);
}

// dtype.__setstate__ can give a dtype any size, alignment and flags, and numpy's
// copy and item functions then read past every buffer (or take raw bytes for
// objects). Byte order aside, a state must say what numpy itself would.
void check_dtype_state(py::handle dtype, py::handle state) {
    if (!PyTuple_Check(state.ptr())) fail("a dtype's state has the wrong form");
    py::tuple s = py::reinterpret_borrow<py::tuple>(state);
    if (s.size() != 8 && s.size() != 9) fail("a dtype's state has the wrong form");
    int_in(s[0], 3, 4, "a dtype's state version");
    const std::string kind = py::str(dtype.attr("kind"));
    const std::string order = py::isinstance<py::str>(s[1]) ? std::string(py::str(s[1])) : "";
    const std::string current = py::str(dtype.attr("byteorder"));
    bool swappable = current != "|";
    if (!(order == current || (swappable && (order == "<" || order == ">" || order == "=")) ||
          (!swappable && order == "|")))
        fail("a dtype's byte order does not fit its type");
    if (!s[2].is_none()) fail("a dtype's state has a sub-array");
    if (!dtype.attr("fields").is_none()) fail("a record dtype's state is set twice");
    long long elsize = as_int(s[5], "a dtype's item size");
    long long alignment = as_int(s[6], "a dtype's alignment");
    long long flags = as_int(s[7], "a dtype's flags");
    if (s[3].is_none() != s[4].is_none()) fail("a dtype's field names and fields do not match");
    if (s[3].is_none()) {
        if ((elsize != -1 && elsize != itemsize(dtype)) ||
            (alignment != -1 && alignment != py::cast<long long>(dtype.attr("alignment"))) ||
            flags != py::cast<long long>(dtype.attr("flags")))
            fail("a dtype's size, alignment or flags do not match its type");
    } else {
        // A record: fields inside the item, none holding objects.
        if (kind != "V" || elsize != itemsize(dtype)) fail("a record dtype's size does not match its type");
        if (!PyTuple_Check(s[3].ptr()) || !PyDict_Check(s[4].ptr()) || py::len(s[3]) != py::len(s[4]))
            fail("a record dtype's fields have the wrong form");
        py::list names, formats, offsets;
        for (py::handle field : py::reinterpret_borrow<py::tuple>(s[3])) {
            if (!PyUnicode_Check(field.ptr()) || !py::reinterpret_borrow<py::dict>(s[4]).contains(field))
                fail("a record dtype's fields have the wrong form");
            py::object entry = py::reinterpret_borrow<py::dict>(s[4])[field];
            if (!PyTuple_Check(entry.ptr()) || py::len(entry) < 2 || py::len(entry) > 3)
                fail("a record dtype's fields have the wrong form");
            py::object sub = entry[py::int_(0)];
            check_usable_dtype(sub);
            if (py::bool_(sub.attr("hasobject"))) fail("a record dtype holds objects");
            long long offset = int_in(entry[py::int_(1)], 0, elsize, "a record field's offset");
            if (offset + itemsize(sub) > elsize) fail("a record field lies outside its item");
            names.append(field);
            formats.append(sub);
            offsets.append(py::int_(offset));
        }
        py::dict spec;
        spec["names"] = names;
        spec["formats"] = formats;
        spec["offsets"] = offsets;
        spec["itemsize"] = py::int_(elsize);
        py::object reference = known("numpy", "dtype")(spec);
        if (flags != py::cast<long long>(reference.attr("flags")) ||
            !(alignment == 1 || alignment == py::cast<long long>(reference.attr("alignment"))))
            fail("a record dtype's alignment or flags do not match its fields");
    }
    if (s.size() == 9) {
        // Date and time units; numpy parses the unit itself.
        if (kind != "M" && kind != "m") fail("a dtype's state has metadata its type has none of");
        py::tuple extra = tuple_of(s[8], 2, "a date dtype's metadata");
        if (!PyDict_Check(extra[0].ptr()) || py::len(extra[0]) != 0) fail("a date dtype's metadata has the wrong form");
        py::tuple unit = tuple_of(extra[1], 4, "a date dtype's unit");
        if (!PyBytes_Check(unit[0].ptr()) || PyBytes_GET_SIZE(unit[0].ptr()) > 8)
            fail("a date dtype's unit has the wrong form");
        int_in(unit[1], 1, 1LL << 31, "a date dtype's unit count");
        int_in(unit[2], 1, 1, "a date dtype's unit divisor");
        int_in(unit[3], 1, 1, "a date dtype's unit divisor");
    }
}

py::object ndarray_of(py::handle obj, const char* dtype, int ndim, const char* what) {
    py::object ndarray = known("numpy", "ndarray");
    if (Py_TYPE(obj.ptr()) != reinterpret_cast<PyTypeObject*>(ndarray.ptr()) ||
        py::cast<int>(obj.attr("ndim")) != ndim ||
        !equal(obj.attr("dtype"), known("numpy", "dtype")(dtype)) || !py::bool_(obj.attr("flags").attr("c_contiguous")))
        fail(std::string(what) + " has the wrong type or layout");
    return py::reinterpret_borrow<py::object>(obj);
}

bool all_of(py::object condition) { return py::bool_(np().attr("all")(condition)); }

// Tree(n_features, n_classes, n_outputs) reads n_classes[k] for every output.
void check_tree_args(py::handle args) {
    py::tuple a = tuple_of(args, 3, "a decision tree's arguments");
    int_in(a[0], 1, 1LL << 31, "a decision tree's feature count");
    long long outputs = int_in(a[2], 1, 1LL << 20, "a decision tree's output count");
    py::object classes = ndarray_of(a[1], "intp", 1, "a decision tree's class counts");
    if (py::len(classes) != static_cast<size_t>(outputs) || !all_of(classes.attr("__ge__")(1)) ||
        !all_of(classes.attr("__le__")(1LL << 20)))
        fail("a decision tree's class counts do not match its outputs");
}

// Predicting walks the nodes from the root by the child indices and reads the
// feature of each split: every index must lie inside the arrays, and children
// after their parent (so that every walk ends).
void check_tree_state(py::handle tree, py::handle state) {
    if (!PyDict_Check(state.ptr())) fail("a decision tree's state has the wrong form");
    py::dict d = py::reinterpret_borrow<py::dict>(state);
    for (const char* key : {"max_depth", "node_count", "nodes", "values"})
        if (!d.contains(key)) fail("a decision tree's state has the wrong form");
    long long count = int_in(d["node_count"], 1, 1LL << 40, "a decision tree's node count");
    int_in(d["max_depth"], 0, 1LL << 31, "a decision tree's depth");
    py::object nodes = d["nodes"];
    py::object node_dtype = import("sklearn.tree._tree").attr("NODE_DTYPE");
    if (Py_TYPE(nodes.ptr()) != reinterpret_cast<PyTypeObject*>(known("numpy", "ndarray").ptr()) ||
        py::cast<int>(nodes.attr("ndim")) != 1 || !equal(nodes.attr("dtype"), node_dtype) ||
        !py::bool_(nodes.attr("flags").attr("c_contiguous")) || py::len(nodes) != static_cast<size_t>(count))
        fail("a decision tree's nodes have the wrong type, layout or count");
    py::object values = ndarray_of(d["values"], "float64", 3, "a decision tree's values");
    py::tuple expected = py::make_tuple(count, tree.attr("n_outputs"), tree.attr("max_n_classes"));
    if (!equal(values.attr("shape"), expected)) fail("a decision tree's values do not match its nodes");
    // NODE_DTYPE starts with left_child, right_child and feature (intp each).
    long long features = py::cast<long long>(tree.attr("n_features"));
    Py_buffer view;
    if (PyObject_GetBuffer(nodes.ptr(), &view, PyBUF_C_CONTIGUOUS) != 0) throw py::error_already_set();
    bool ok = view.len == count * static_cast<Py_ssize_t>(py::cast<long long>(node_dtype.attr("itemsize")));
    const char* base = static_cast<const char*>(view.buf);
    Py_ssize_t stride = ok ? view.len / count : 0;
    for (long long i = 0; ok && i < count; ++i) {
        Py_intptr_t node[3];
        std::memcpy(node, base + i * stride, sizeof node);
        bool leaf = node[0] == -1 && node[1] == -1;
        ok = leaf || (node[0] > i && node[0] < count && node[1] > i && node[1] < count && node[2] >= 0 &&
                      node[2] < features);
    }
    PyBuffer_Release(&view);
    if (!ok) fail("a decision tree's nodes point outside the tree or its features");
}

// KDTree / BallTree: queries descend to nodes 2i+1 and 2i+2 below every inner
// node, take the index range of each node out of idx_array, and the sample of
// each index out of data.
void check_neighbour_tree_state(py::handle tree, py::handle state) {
    py::tuple s = tuple_of(state, 13, "a neighbour tree's state");
    py::object data = ndarray_of(s[0], "float64", 2, "a neighbour tree's data");
    long long samples = py::cast<long long>(data.attr("shape")[py::int_(0)]);
    long long features = py::cast<long long>(data.attr("shape")[py::int_(1)]);
    py::object idx = ndarray_of(s[1], "intp", 1, "a neighbour tree's index array");
    if (py::len(idx) != static_cast<size_t>(samples) || !all_of(idx.attr("__ge__")(0)) ||
        !all_of(idx.attr("__lt__")(samples)))
        fail("a neighbour tree's index array points outside its data");
    py::object node_data = s[2];
    std::string module = py::str(py::type::of(tree).attr("__module__"));
    py::object layout = import(module.c_str()).attr("NodeData");
    if (Py_TYPE(node_data.ptr()) != reinterpret_cast<PyTypeObject*>(known("numpy", "ndarray").ptr()) ||
        py::cast<int>(node_data.attr("ndim")) != 1 || !equal(node_data.attr("dtype"), layout) ||
        !py::bool_(node_data.attr("flags").attr("c_contiguous")))
        fail("a neighbour tree's nodes have the wrong type or layout");
    int_in(s[4], 1, 1LL << 40, "a neighbour tree's leaf size");
    long long levels = int_in(s[5], 1, 40, "a neighbour tree's level count");
    long long nodes = int_in(s[6], 1, 1LL << 40, "a neighbour tree's node count");
    if (nodes != (1LL << levels) - 1 || py::len(node_data) != static_cast<size_t>(nodes))
        fail("a neighbour tree's node count does not match its levels");
    py::object bounds = ndarray_of(s[3], "float64", 3, "a neighbour tree's node bounds");
    long long rows = std::string(py::str(py::type::of(tree).attr("__name__"))) == "KDTree" ? 2 : 1;
    if (!equal(bounds.attr("shape"), py::make_tuple(rows, nodes, features)))
        fail("a neighbour tree's node bounds do not match its nodes");
    py::object start = node_data["idx_start"], end = node_data["idx_end"], is_leaf = node_data["is_leaf"];
    py::object index = np().attr("arange")(nodes);
    py::object inner_ok = is_leaf.attr("__ne__")(0).attr("__or__")(
        index.attr("__mul__")(2).attr("__add__")(2).attr("__lt__")(nodes));
    py::object range_ok = start.attr("__ge__")(0).attr("__and__")(start.attr("__le__")(end)).attr("__and__")(
        end.attr("__le__")(samples));
    if (!all_of(inner_ok.attr("__and__")(range_ok)))
        fail("a neighbour tree's nodes point outside the tree or its data");
    for (int i = 7; i < 11; ++i) as_int(s[i], "a neighbour tree's counter");
    py::object metric = s[11];
    if (type_name(metric) != "sklearn.metrics._dist_metrics.EuclideanDistance")
        fail("a neighbour tree's metric is not Euclidean");
    if (!s[12].is_none()) {
        py::object weight = ndarray_of(s[12], "float64", 1, "a neighbour tree's sample weights");
        if (py::len(weight) != static_cast<size_t>(samples))
            fail("a neighbour tree's sample weights do not match its data");
    }
}

void check_distance_state(py::handle state) {
    py::tuple s = tuple_of(state, 3, "a distance metric's state");
    if (!PyFloat_Check(s[0].ptr())) fail("a distance metric's state has the wrong form");
    ndarray_of(s[1], "float64", 1, "a distance metric's vector");
    ndarray_of(s[2], "float64", 2, "a distance metric's matrix");
}

// numpy checks the names and lengths of most bit-generator states, but not that
// MT19937's position lies inside its key nor Philox's inside its buffer.
void check_words(py::handle words, size_t size, const char* what) {
    py::object array = np().attr("asarray")(words);
    if (py::cast<int>(array.attr("ndim")) != 1 || py::len(array) != size ||
        (std::string(py::str(array.attr("dtype").attr("kind"))) != "u" &&
         std::string(py::str(array.attr("dtype").attr("kind"))) != "i"))
        fail(std::string(what) + " has the wrong length");
}

void check_bit_generator_state(const std::string& name, py::handle state) {
    if (!PyDict_Check(state.ptr())) fail("a random generator's state has the wrong form");
    py::dict d = py::reinterpret_borrow<py::dict>(state);
    if (!d.contains("bit_generator") || !d.contains("state") || !py::str(d["bit_generator"]).equal(py::str(name)) ||
        !PyUnicode_Check(py::object(d["bit_generator"]).ptr()))
        fail("a random generator's state names another generator");
    py::object inner = d["state"];
    if (!PyDict_Check(inner.ptr())) fail("a random generator's state has the wrong form");
    py::dict st = py::reinterpret_borrow<py::dict>(inner);
    if (name == "MT19937") {
        if (!st.contains("key") || !st.contains("pos")) fail("an MT19937 state has the wrong form");
        check_words(st["key"], 624, "an MT19937 key");
        int_in(st["pos"], 0, 624, "an MT19937 position");
    } else if (name == "Philox") {
        if (!st.contains("counter") || !st.contains("key") || !d.contains("buffer") || !d.contains("buffer_pos"))
            fail("a Philox state has the wrong form");
        check_words(st["counter"], 4, "a Philox counter");
        check_words(st["key"], 2, "a Philox key");
        check_words(d["buffer"], 4, "a Philox buffer");
        int_in(d["buffer_pos"], 0, 4, "a Philox buffer position");
    } else if (name == "SFC64") {
        if (!st.contains("state")) fail("an SFC64 state has the wrong form");
        check_words(st["state"], 4, "an SFC64 state");
    } else if (name != "PCG64" && name != "PCG64DXSM") {
        fail("unknown random bit generator " + name);
    }
}

void check_random_state(py::handle target, py::handle state) {
    if (is_instance(target, known("numpy.random", "RandomState"))) {
        std::string name = type_name(target.attr("_bit_generator"));
        if (PyTuple_Check(state.ptr())) {
            // The legacy form: ('MT19937', key, pos, has_gauss, gauss).
            py::tuple s = py::reinterpret_borrow<py::tuple>(state);
            if (s.size() < 3 || !py::str(s[0]).equal(py::str("MT19937")) || name != "numpy.random._mt19937.MT19937")
                fail("a random state has the wrong form");
            check_words(s[1], 624, "an MT19937 key");
            int_in(s[2], 0, 624, "an MT19937 position");
            return;
        }
        check_bit_generator_state(py::str(target.attr("_bit_generator").attr("__class__").attr("__name__")), state);
    } else if (is_instance(target, known("numpy.random", "Generator"))) {
        check_bit_generator_state(py::str(target.attr("bit_generator").attr("__class__").attr("__name__")), state);
    } else {
        check_bit_generator_state(py::str(target.attr("__class__").attr("__name__")), state);
    }
}

// Every row of the frame in exactly one block: pandas writes each block's
// positions into arrays of the frame's length without checking them.
void check_placements(py::handle axes, const std::vector<std::pair<py::object, py::object>>& blocks, size_t ndim) {
    py::object Index = import("pandas").attr("Index");
    if (!PyList_Check(axes.ptr()) || py::len(axes) != ndim) fail("a frame's axes have the wrong form");
    for (py::handle axis : axes)
        if (!is_instance(axis, Index)) fail("a frame's axes have the wrong form");
    long long items = static_cast<long long>(py::len(axes[py::int_(0)]));
    // Columns of no rows and a range for an axis cost the pickle nothing, but
    // pandas spells out an array of every column's position.
    if (ndim == 2 && items > (1LL << 24)) fail("a frame has more columns than any stored pipeline holds");
    py::object covered = np().attr("zeros")(items, "int64");
    py::object BlockPlacement = import("pandas._libs.internals").attr("BlockPlacement");
    py::object ExtensionArray = import("pandas.api.extensions").attr("ExtensionArray");
    py::object ndarray = known("numpy", "ndarray");
    for (const auto& [values, locs] : blocks) {
        py::object placement = is_instance(locs, BlockPlacement) ? locs : BlockPlacement(locs);
        // Counted before a slice's positions are spelled out.
        if (static_cast<long long>(py::len(placement)) > items) fail("a frame's block covers rows outside the frame");
        py::object positions = placement.attr("as_array");
        if (py::len(positions) != 0 &&
            (!all_of(positions.attr("__ge__")(0)) || !all_of(positions.attr("__lt__")(items))))
            fail("a frame's block covers rows outside the frame");
        np().attr("add").attr("at")(covered, positions, 1);
        long long placed = static_cast<long long>(py::len(positions));
        long long length = ndim == 2 ? static_cast<long long>(py::len(axes[py::int_(1)])) : items;
        if (!is_instance(values, ndarray) && !is_instance(values, ExtensionArray))
            fail("a frame's block holds no array");
        // Extension arrays of a frame may be one-dimensional, in a block of one column.
        py::tuple shape = values.attr("shape");
        bool ok = ndim == 2 ? (shape.size() == 2 && py::cast<long long>(shape[0]) == placed &&
                               py::cast<long long>(shape[1]) == length) ||
                                  (shape.size() == 1 && placed == 1 && is_instance(values, ExtensionArray) &&
                                   py::cast<long long>(shape[0]) == length)
                            : shape.size() == 1 && py::cast<long long>(shape[0]) == length;
        if (!ok) fail("a frame's block does not match its rows");
    }
    if (!all_of(covered.attr("__eq__")(1))) fail("a frame's blocks do not cover each row once");
}

void check_manager_args(py::handle args) {
    py::tuple a = tuple_of(args, 2, "a block manager's arguments");
    py::object Block = import("pandas.core.internals.blocks").attr("Block");
    if (!PyTuple_Check(a[0].ptr()) && !PyList_Check(a[0].ptr())) fail("a block manager's blocks have the wrong form");
    std::vector<std::pair<py::object, py::object>> blocks;
    for (py::handle block : a[0]) {
        if (!is_instance(block, Block)) fail("a block manager's blocks have the wrong form");
        blocks.emplace_back(block.attr("values"), block.attr("mgr_locs"));
    }
    check_placements(a[1], blocks, 2);
}

void check_manager_state(py::handle manager, py::handle state) {
    if (!PyTuple_Check(state.ptr()) || py::len(state) < 4 || !PyDict_Check(state[py::int_(3)].ptr()))
        fail("a block manager's state has the wrong form");
    py::dict extra = state[py::int_(3)];
    if (!extra.contains("0.14.1") || !PyDict_Check(py::object(extra["0.14.1"]).ptr()))
        fail("a block manager's state has the wrong form");
    py::dict d = extra["0.14.1"];
    if (!d.contains("axes") || !d.contains("blocks") || !PyList_Check(py::object(d["blocks"]).ptr()))
        fail("a block manager's state has the wrong form");
    std::vector<std::pair<py::object, py::object>> blocks;
    for (py::handle block : py::object(d["blocks"])) {
        if (!PyDict_Check(block.ptr()) || !block.contains("values") || !block.contains("mgr_locs"))
            fail("a block manager's state has the wrong form");
        blocks.emplace_back(block["values"], block["mgr_locs"]);
    }
    size_t ndim = py::cast<size_t>(manager.attr("ndim"));
    if (ndim == 1 && blocks.size() != 1) fail("a series' state has the wrong form");
    check_placements(d["axes"], blocks, ndim);
}

void check_block_args(py::handle args) {
    py::tuple a = tuple_of(args, 3, "a block's arguments");
    int_in(a[2], 1, 2, "a block's dimension");
    if (!PySlice_Check(a[1].ptr())) {
        py::object positions = ndarray_of(a[1], "intp", 1, "a block's positions");
        if (py::len(positions) != 0 && !all_of(positions.attr("__ge__")(0)))
            fail("a block's positions are negative");
    }
}

// XGBoost serializes a booster as UBJSON, and neither its reader nor its trees
// check what they are given: the lengths and counts must stay within the buffer,
// and each tree's node arrays must point inside the tree and the features.
class Ubjson {
public:
    Ubjson(const unsigned char* data, size_t size) : data_(data), size_(size) {}

    // The decoded document, or None when the bytes are not one well-formed object.
    py::object document() {
        if (size_ < 1 || data_[0] != '{') return py::none();
        pos_ = 1;
        py::object doc;
        if (!container('}', 0, doc) || pos_ != size_) return py::none();
        return doc;
    }

private:
    const unsigned char* data_;
    size_t size_;
    size_t pos_ = 0;

    bool skip(size_t n) {
        if (n > size_ - pos_) return false;
        pos_ += n;
        return true;
    }
    static int fixed_size(unsigned char marker) {
        switch (marker) {
            case 'Z': case 'N': case 'T': case 'F': return 0;
            case 'i': case 'U': case 'C': return 1;
            case 'I': return 2;
            case 'l': case 'd': return 4;
            case 'L': case 'D': return 8;
            default: return -1;
        }
    }
    // numpy's name of a fixed-size UBJSON type (big-endian).
    static const char* numpy_type(unsigned char marker) {
        switch (marker) {
            case 'i': return "i1";
            case 'U': case 'C': return "u1";
            case 'I': return ">i2";
            case 'l': return ">i4";
            case 'L': return ">i8";
            case 'd': return ">f4";
            case 'D': return ">f8";
            default: return nullptr;
        }
    }
    bool integer(long long& value) {
        if (pos_ >= size_) return false;
        unsigned char marker = data_[pos_++];
        int width = marker == 'U' || marker == 'i' ? 1 : marker == 'I' ? 2 : marker == 'l' ? 4 : marker == 'L' ? 8 : 0;
        if (width == 0 || width > static_cast<int>(size_ - pos_)) return false;
        unsigned long long raw = 0;
        for (int i = 0; i < width; ++i) raw = (raw << 8) | data_[pos_ + i];
        pos_ += width;
        if (marker == 'U') value = static_cast<long long>(raw);
        else if (width == 1) value = static_cast<signed char>(raw);
        else if (width == 2) value = static_cast<short>(raw);
        else if (width == 4) value = static_cast<int>(raw);
        else value = static_cast<long long>(raw);
        return true;
    }
    bool text(py::object& out) {
        long long n;
        if (!integer(n) || n < 0 || static_cast<unsigned long long>(n) > size_ - pos_) return false;
        out = py::reinterpret_steal<py::object>(
            PyUnicode_DecodeLatin1(reinterpret_cast<const char*>(data_ + pos_), static_cast<Py_ssize_t>(n), nullptr));
        pos_ += static_cast<size_t>(n);
        return static_cast<bool>(out);
    }
    bool value(unsigned char marker, int depth, py::object& out) {
        int fixed = fixed_size(marker);
        if (fixed >= 0) {
            if (static_cast<size_t>(fixed) > size_ - pos_) return false;
            if (const char* type = numpy_type(marker))
                out = np().attr("frombuffer")(py::bytes(reinterpret_cast<const char*>(data_ + pos_), fixed), type)
                          .attr("__getitem__")(0).attr("item")();
            else
                out = marker == 'T'   ? py::object(py::bool_(true))
                      : marker == 'F' ? py::object(py::bool_(false))
                                      : py::none();
            pos_ += static_cast<size_t>(fixed);
            return true;
        }
        if (marker == 'S' || marker == 'H') return text(out);
        if (marker == '[') return container(']', depth + 1, out);
        if (marker == '{') return container('}', depth + 1, out);
        return false;
    }
    bool entry(bool object, py::object& into, unsigned char type, int depth) {
        py::object key, item;
        if (object && !text(key)) return false;
        if (type ? !value(type, depth, item) : !(pos_ < size_ && value(data_[pos_++], depth, item))) return false;
        const int failed = object ? PyDict_SetItem(into.ptr(), key.ptr(), item.ptr())
                                  : PyList_Append(into.ptr(), item.ptr());
        if (failed) throw py::error_already_set();
        return true;
    }
    bool container(unsigned char end, int depth, py::object& out) {
        if (depth > 64) return false;
        bool object = end == '}';
        out = object ? py::object(py::dict()) : py::object(py::list());
        unsigned char type = 0;
        if (pos_ < size_ && data_[pos_] == '$') {
            if (size_ - pos_ < 3) return false;
            type = data_[pos_ + 1];
            if (fixed_size(type) < 0 && type != 'S') return false;
            pos_ += 2;
            if (data_[pos_] != '#') return false;
        }
        if (pos_ < size_ && data_[pos_] == '#') {
            ++pos_;
            long long count;
            if (!integer(count) || count < 0) return false;
            int fixed = type ? fixed_size(type) : -1;
            if (fixed != 0 && static_cast<unsigned long long>(count) > size_ - pos_) return false;
            if (!object && numpy_type(type)) {
                // Typed numeric arrays (the trees' node arrays) as numpy arrays.
                size_t bytes = static_cast<size_t>(count) * static_cast<size_t>(fixed);
                if (bytes > size_ - pos_) return false;
                out = np().attr("frombuffer")(py::bytes(reinterpret_cast<const char*>(data_ + pos_), bytes),
                                              numpy_type(type));
                pos_ += bytes;
                return true;
            }
            if (fixed == 0 && count > (1LL << 20)) return false;
            for (long long i = 0; i < count; ++i)
                if (!entry(object, out, type, depth)) return false;
            return true;
        }
        while (pos_ < size_ && data_[pos_] != end)
            if (!entry(object, out, 0, depth)) return false;
        return skip(1);
    }
};

py::object field(py::handle mapping, const char* key) {
    if (!PyDict_Check(mapping.ptr())) fail("a booster's model is damaged");
    PyObject* item = PyDict_GetItemString(mapping.ptr(), key);
    if (!item) fail("a booster's model is damaged");
    return py::reinterpret_borrow<py::object>(item);
}

long long counted(py::handle value, const char* what) {
    // XGBoost keeps its parameters as text.
    if (!PyUnicode_Check(value.ptr())) fail(std::string("a booster's ") + what + " is damaged");
    std::string digits = py::cast<std::string>(value);
    if (digits.empty() || digits.size() > 12 || digits.find_first_not_of("0123456789") != std::string::npos)
        fail(std::string("a booster's ") + what + " is damaged");
    return std::stoll(digits);
}

py::object node_array(py::handle tree, const char* key, long long nodes) {
    py::object array = field(tree, key);
    if (!is_instance(array, known("numpy", "ndarray")) || static_cast<long long>(py::len(array)) != nodes)
        fail(std::string("a booster's tree has a damaged ") + key);
    return array;
}

// Walks from the root follow the child indices and read each split's feature.
void check_booster_trees(py::handle model) {
    py::object learner = field(field(model, "Model"), "learner");
    long long features = counted(field(field(learner, "learner_model_param"), "num_feature"), "feature count");
    py::object gbtree = field(field(learner, "gradient_booster"), "model");
    py::object trees = field(gbtree, "trees");
    if (!PyList_Check(trees.ptr())) fail("a booster's trees are damaged");
    long long count = static_cast<long long>(py::len(trees));
    if (counted(field(field(gbtree, "gbtree_model_param"), "num_trees"), "tree count") != count ||
        static_cast<long long>(py::len(field(gbtree, "tree_info"))) != count)
        fail("a booster's tree count is damaged");
    // XGBoost files each tree at its id and each tree's output at its group.
    long long classes = counted(field(field(learner, "learner_model_param"), "num_class"), "class count");
    py::object groups = np().attr("asarray")(field(gbtree, "tree_info"));
    if (count != 0 && (std::string(py::str(groups.attr("dtype").attr("kind"))) != "i" &&
                       std::string(py::str(groups.attr("dtype").attr("kind"))) != "u"))
        fail("a booster's tree groups are damaged");
    if (count != 0 && (!all_of(groups.attr("__ge__")(0)) || !all_of(groups.attr("__lt__")(std::max(1LL, classes)))))
        fail("a booster's tree groups are damaged");
    long long position = 0;
    for (py::handle tree : trees) {
        py::object id = field(tree, "id");
        if (!is_int(id) || as_int(id, "a booster's tree id") != position++) fail("a booster's tree ids are damaged");
        py::object param = field(tree, "tree_param");
        long long nodes = counted(field(param, "num_nodes"), "node count");
        if (nodes < 1 || counted(field(param, "num_feature"), "feature count") != features ||
            counted(field(param, "num_deleted"), "node count") != 0)
            fail("a booster's tree has a damaged node count");
        py::object index = np().attr("arange")(nodes);
        py::object left = node_array(tree, "left_children", nodes), right = node_array(tree, "right_children", nodes);
        py::object parents = node_array(tree, "parents", nodes), split = node_array(tree, "split_indices", nodes);
        for (const char* key : {"split_conditions", "default_left", "base_weights", "loss_changes", "sum_hessian"})
            node_array(tree, key, nodes);
        py::object leaf = left.attr("__eq__")(-1).attr("__and__")(right.attr("__eq__")(-1));
        py::object inside = left.attr("__gt__")(index).attr("__and__")(left.attr("__lt__")(nodes)).attr("__and__")(
            right.attr("__gt__")(index)).attr("__and__")(right.attr("__lt__")(nodes)).attr("__and__")(
            split.attr("__ge__")(0)).attr("__and__")(split.attr("__lt__")(features));
        py::object parent_ok = parents.attr("__ge__")(0).attr("__and__")(parents.attr("__lt__")(index));
        parent_ok.attr("__setitem__")(0, true);
        if (!all_of(leaf.attr("__or__")(inside)) || !all_of(parent_ok))
            fail("a booster's tree points outside its nodes or features");
        py::object types = field(tree, "split_type");
        if (py::len(types) != 0 &&
            (static_cast<long long>(py::len(types)) != nodes || !all_of(types.attr("__eq__")(0))))
            fail("a booster's tree has categorical splits");
        for (const char* key : {"categories", "categories_nodes", "categories_segments", "categories_sizes"})
            if (py::len(field(tree, key)) != 0) fail("a booster's tree has categorical splits");
    }
}

// Categorical codes index the categories, and the date, time-span and period
// arrays read their buffer as 64-bit integers: pandas trusts both.
void check_backed_array_state(py::handle target, py::handle state) {
    py::tuple s = tuple_of(state, 3, "a pandas array's state");
    py::object values = s[1];
    if (Py_TYPE(values.ptr()) != reinterpret_cast<PyTypeObject*>(known("numpy", "ndarray").ptr()))
        fail("a pandas array's state holds no array");
    std::string kind = py::str(values.attr("dtype").attr("kind"));
    const std::string name = type_name(target);
    if (name == "pandas.core.arrays.categorical.Categorical") {
        if (!is_instance(s[0], known("pandas.core.dtypes.dtypes", "CategoricalDtype")) || kind != "i" ||
            py::cast<int>(values.attr("ndim")) != 1)
            fail("a categorical's state has the wrong form");
        long long categories = static_cast<long long>(py::len(s[0].attr("categories")));
        if (py::len(values) != 0 &&
            (!all_of(values.attr("__ge__")(-1)) || !all_of(values.attr("__lt__")(categories))))
            fail("a categorical's codes point outside its categories");
    } else if ((name == "pandas.core.arrays.datetimes.DatetimeArray" && kind != "M") ||
               (name == "pandas.core.arrays.timedeltas.TimedeltaArray" && kind != "m") ||
               (name == "pandas.core.arrays.period.PeriodArray" &&
                !equal(values.attr("dtype"), known("numpy", "dtype")("int64")))) {
        fail("a pandas array's values have the wrong type");
    }
}

void check_booster_state(py::handle state) {
    if (!PyDict_Check(state.ptr()) || !state.contains("handle") ||
        !PyByteArray_Check(py::object(state["handle"]).ptr()))
        fail("a booster's state has the wrong form");
    py::object raw = state["handle"];
    // A copy: the reader runs Python code (numpy, str), which could resize the bytearray.
    const std::string bytes(PyByteArray_AS_STRING(raw.ptr()), static_cast<size_t>(PyByteArray_GET_SIZE(raw.ptr())));
    Ubjson reader(reinterpret_cast<const unsigned char*>(bytes.data()), bytes.size());
    py::object model = reader.document();
    if (model.is_none()) fail("a booster's model is damaged");
    check_booster_trees(model);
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
// tuples, dicts and instances defer deep chains): one nested in another, a
// hundred thousand deep, overflows the C stack when the load's objects are freed.
void check_unchained(py::handle item) {
    bool chains = PySlice_Check(item.ptr()) || is_instance(item, known("collections", "deque"));
    if (!chains && Py_TYPE(item.ptr()) == reinterpret_cast<PyTypeObject*>(known("numpy", "ndarray").ptr()))
        chains = py::bool_(item.attr("dtype").attr("hasobject"));
    if (chains) fail("it nests a " + type_name(item) + " directly in a deque, slice or object array");
}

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
// cls.from_arrays) for whatever class they are handed, and MultiIndex takes its
// codes without checking them against its levels.
void check_index_args(py::handle args, const char* module, const char* base) {
    py::tuple a = tuple_of(args, 2, "an index's arguments");
    if (!is_subclass(a[0], known(module, base)) || !PyDict_Check(a[1].ptr()))
        fail("it rebuilds an index of " + type_name(a[0]) + " through " + base);
    PyObject *key, *value;
    Py_ssize_t pos = 0;
    while (PyDict_Next(a[1].ptr(), &pos, &key, &value))
        if (!PyUnicode_Check(key) || PyRange_Check(value)) fail("an index's attributes have the wrong form");
    py::dict d = py::reinterpret_borrow<py::dict>(a[1]);
    if (is_subclass(a[0], known("pandas.core.indexes.multi", "MultiIndex"))) {
        if (!d.contains("levels") || !d.contains("codes")) fail("a multi-index's levels or codes are missing");
        py::object levels = d["levels"], codes = d["codes"];
        if (!PyList_Check(levels.ptr()) && !PyTuple_Check(levels.ptr())) fail("a multi-index's levels have the wrong form");
        if (!PyList_Check(codes.ptr()) && !PyTuple_Check(codes.ptr())) fail("a multi-index's codes have the wrong form");
        if (py::len(levels) != py::len(codes)) fail("a multi-index's codes do not match its levels");
        for (size_t i = 0; i < py::len(codes); ++i) {
            py::object level = levels[py::int_(i)];
            if (!is_instance(level, known("pandas.core.indexes.base", "Index")) &&
                !PyList_Check(level.ptr()) && !is_instance(level, known("numpy", "ndarray")))
                fail("a multi-index's levels have the wrong form");
            py::object code = np().attr("asarray")(codes[py::int_(i)]);
            std::string kind = py::str(code.attr("dtype").attr("kind"));
            if (py::cast<int>(code.attr("ndim")) != 1 || (kind != "i" && kind != "u"))
                fail("a multi-index's codes have the wrong form");
            if (py::len(code) != 0 && (!all_of(code.attr("__ge__")(-1)) || !all_of(code.attr("__lt__")(py::len(level)))))
                fail("a multi-index's codes point outside its levels");
        }
    }
}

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
}

// Predicting reads each sample's columns at the features a tree names, checked
// only against the estimator's own n_features_in_: the trees must agree with it.
void check_estimators(Load& load) {
    py::object Tree = import("sklearn.tree._tree").attr("Tree");
    py::object BaseDecisionTree = import("sklearn.tree._classes").attr("BaseDecisionTree");
    auto tree_fits = [&](py::handle estimator, py::handle features) {
        py::object tree = py::getattr(estimator, "tree_", py::none());
        if (tree.is_none()) return;
        if (!is_instance(tree, Tree) || !equal(tree.attr("n_features"), features))
            fail("a decision tree's features do not match its estimator");
    };
    for (const py::object& estimator : load.estimators) {
        py::object features = py::getattr(estimator, "n_features_in_", py::none());
        if (is_instance(estimator, BaseDecisionTree)) {
            if (!features.is_none() || !py::getattr(estimator, "tree_", py::none()).is_none())
                tree_fits(estimator, features);
            continue;
        }
        py::object members = py::getattr(estimator, "estimators_", py::none());
        if (members.is_none()) continue;
        py::object flat = np().attr("ravel")(np().attr("asarray")(members, py::arg("dtype") = "object"));
        for (py::handle member : flat)
            if (is_instance(member, BaseDecisionTree)) tree_fits(member, features);
    }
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
        check_estimators(load);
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
