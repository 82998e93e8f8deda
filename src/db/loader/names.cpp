// The globals stored pipelines may name, decided by module and name alone.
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
namespace loader {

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


}  // namespace loader
}  // namespace ruvo
