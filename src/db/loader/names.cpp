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
        {{"decimal", "Decimal"}, Use::Decimal},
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
        {{"pandas._libs.tslibs.timestamps", "_unpickle_timestamp"}, Use::Timestamp},
        {{"pandas.core.arrays.boolean", "BooleanArray"}, Use::Value},
        {{"pandas.core.arrays.boolean", "BooleanDtype"}, Use::Value},
        {{"pandas.core.arrays.categorical", "Categorical"}, Use::Value},
        {{"pandas.core.arrays.datetimes", "DatetimeArray"}, Use::Value},
        {{"pandas.core.arrays.floating", "FloatingArray"}, Use::Value},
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
        // what fitted estimators hold
        {{"sklearn.tree._tree", "Tree"}, Use::TreeCtor},
        {{"sklearn.neighbors._kd_tree", "KDTree"}, Use::Value},
        {{"sklearn.neighbors._kd_tree", "newObj"}, Use::NewObj},
        {{"sklearn.neighbors._ball_tree", "BallTree"}, Use::Value},
        {{"sklearn.neighbors._ball_tree", "newObj"}, Use::NewObj},
        {{"sklearn.metrics._dist_metrics", "EuclideanDistance"}, Use::Value},
        {{"sklearn.metrics._dist_metrics", "newObj"}, Use::NewObj},
        // what fitted gradient boosting models hold
        {{"sklearn.ensemble._gb_losses", "BinomialDeviance"}, Use::Value},
        {{"sklearn.ensemble._gb_losses", "ExponentialLoss"}, Use::Value},
        {{"sklearn.ensemble._gb_losses", "MultinomialDeviance"}, Use::Value},
        {{"sklearn.ensemble._hist_gradient_boosting.predictor", "TreePredictor"}, Use::Value},
        {{"sklearn._loss.loss", "HalfBinomialLoss"}, Use::Value},
        {{"sklearn._loss.loss", "HalfMultinomialLoss"}, Use::Value},
        {{"sklearn._loss.link", "Interval"}, Use::Value},
        {{"sklearn._loss.link", "LogitLink"}, Use::Value},
        {{"sklearn._loss.link", "MultinomialLogit"}, Use::Value},
        {{"sklearn._loss._loss", "CyHalfBinomialLoss"}, Use::Value},
        {{"sklearn._loss._loss", "CyHalfMultinomialLoss"}, Use::Value},
        {{"sklearn._loss._loss", "__pyx_unpickle_CyHalfBinomialLoss"}, Use::CythonUnpickle},
        {{"sklearn._loss._loss", "__pyx_unpickle_CyHalfMultinomialLoss"}, Use::CythonUnpickle},
    };
    return names;
}

// The class each newObj reconstructor may create.
const char* new_obj_class(const std::string& module) {
    if (module == "sklearn.neighbors._kd_tree") return "KDTree";
    if (module == "sklearn.neighbors._ball_tree") return "BallTree";
    return "EuclideanDistance";
}

// The estimator classes of scikit-learn 1.2.1 and XGBoost 1.7.4: for each module
// of sklearn.utils.all_estimators(), xgboost.sklearn and the parts of checked estimators, the
// BaseEstimator subclasses it defines, abstract bases included. Generated by tools/estimator_names.py.
const std::map<std::string, std::set<std::string>>& estimator_classes() {
    static const std::map<std::string, std::set<std::string>> classes = {
        {"sklearn.calibration", {"CalibratedClassifierCV", "_SigmoidCalibration"}},
        {"sklearn.cluster._affinity_propagation", {"AffinityPropagation"}},
        {"sklearn.cluster._agglomerative", {"AgglomerativeClustering", "FeatureAgglomeration"}},
        {"sklearn.cluster._bicluster", {"BaseSpectral", "SpectralBiclustering", "SpectralCoclustering"}},
        {"sklearn.cluster._birch", {"Birch"}},
        {"sklearn.cluster._bisect_k_means", {"BisectingKMeans"}},
        {"sklearn.cluster._dbscan", {"DBSCAN"}},
        {"sklearn.cluster._kmeans", {"KMeans", "MiniBatchKMeans", "_BaseKMeans"}},
        {"sklearn.cluster._mean_shift", {"MeanShift"}},
        {"sklearn.cluster._optics", {"OPTICS"}},
        {"sklearn.cluster._spectral", {"SpectralClustering"}},
        {"sklearn.compose._column_transformer", {"ColumnTransformer"}},
        {"sklearn.compose._target", {"TransformedTargetRegressor"}},
        {"sklearn.covariance._elliptic_envelope", {"EllipticEnvelope"}},
        {"sklearn.covariance._empirical_covariance", {"EmpiricalCovariance"}},
        {"sklearn.covariance._graph_lasso", {"BaseGraphicalLasso", "GraphicalLasso", "GraphicalLassoCV"}},
        {"sklearn.covariance._robust_covariance", {"MinCovDet"}},
        {"sklearn.covariance._shrunk_covariance", {"LedoitWolf", "OAS", "ShrunkCovariance"}},
        {"sklearn.cross_decomposition._pls", {"CCA", "PLSCanonical", "PLSRegression", "PLSSVD", "_PLS"}},
        {"sklearn.decomposition._dict_learning", {"DictionaryLearning", "MiniBatchDictionaryLearning", "SparseCoder"}},
        {"sklearn.decomposition._factor_analysis", {"FactorAnalysis"}},
        {"sklearn.decomposition._fastica", {"FastICA"}},
        {"sklearn.decomposition._incremental_pca", {"IncrementalPCA"}},
        {"sklearn.decomposition._kernel_pca", {"KernelPCA"}},
        {"sklearn.decomposition._lda", {"LatentDirichletAllocation"}},
        {"sklearn.decomposition._nmf", {"MiniBatchNMF", "NMF", "_BaseNMF"}},
        {"sklearn.decomposition._pca", {"PCA"}},
        {"sklearn.decomposition._sparse_pca", {"MiniBatchSparsePCA", "SparsePCA", "_BaseSparsePCA"}},
        {"sklearn.decomposition._truncated_svd", {"TruncatedSVD"}},
        {"sklearn.discriminant_analysis", {"LinearDiscriminantAnalysis", "QuadraticDiscriminantAnalysis"}},
        {"sklearn.dummy", {"DummyClassifier", "DummyRegressor"}},
        {"sklearn.ensemble._bagging", {"BaggingClassifier", "BaggingRegressor", "BaseBagging"}},
        {"sklearn.ensemble._forest", {"BaseForest", "ExtraTreesClassifier", "ExtraTreesRegressor", "ForestClassifier",
            "ForestRegressor", "RandomForestClassifier", "RandomForestRegressor", "RandomTreesEmbedding"}},
        {"sklearn.ensemble._gb", {"BaseGradientBoosting", "GradientBoostingClassifier", "GradientBoostingRegressor"}},
        {"sklearn.ensemble._hist_gradient_boosting.binning", {"_BinMapper"}},
        {"sklearn.ensemble._hist_gradient_boosting.gradient_boosting", {"BaseHistGradientBoosting",
            "HistGradientBoostingClassifier", "HistGradientBoostingRegressor"}},
        {"sklearn.ensemble._iforest", {"IsolationForest"}},
        {"sklearn.ensemble._stacking", {"StackingClassifier", "StackingRegressor", "_BaseStacking"}},
        {"sklearn.ensemble._voting", {"VotingClassifier", "VotingRegressor", "_BaseVoting"}},
        {"sklearn.ensemble._weight_boosting", {"AdaBoostClassifier", "AdaBoostRegressor", "BaseWeightBoosting"}},
        {"sklearn.feature_extraction._dict_vectorizer", {"DictVectorizer"}},
        {"sklearn.feature_extraction._hash", {"FeatureHasher"}},
        {"sklearn.feature_extraction.image", {"PatchExtractor"}},
        {"sklearn.feature_extraction.text", {"CountVectorizer", "HashingVectorizer", "TfidfTransformer",
            "TfidfVectorizer"}},
        {"sklearn.feature_selection._from_model", {"SelectFromModel"}},
        {"sklearn.feature_selection._rfe", {"RFE", "RFECV"}},
        {"sklearn.feature_selection._sequential", {"SequentialFeatureSelector"}},
        {"sklearn.feature_selection._univariate_selection", {"GenericUnivariateSelect", "SelectFdr", "SelectFpr",
            "SelectFwe", "SelectKBest", "SelectPercentile", "_BaseFilter"}},
        {"sklearn.feature_selection._variance_threshold", {"VarianceThreshold"}},
        {"sklearn.gaussian_process._gpc", {"GaussianProcessClassifier", "_BinaryGaussianProcessClassifierLaplace"}},
        {"sklearn.gaussian_process._gpr", {"GaussianProcessRegressor"}},
        {"sklearn.impute._base", {"MissingIndicator", "SimpleImputer", "_BaseImputer"}},
        {"sklearn.impute._knn", {"KNNImputer"}},
        {"sklearn.isotonic", {"IsotonicRegression"}},
        {"sklearn.kernel_approximation", {"AdditiveChi2Sampler", "Nystroem", "PolynomialCountSketch", "RBFSampler",
            "SkewedChi2Sampler"}},
        {"sklearn.kernel_ridge", {"KernelRidge"}},
        {"sklearn.linear_model._base", {"LinearModel", "LinearRegression"}},
        {"sklearn.linear_model._bayes", {"ARDRegression", "BayesianRidge"}},
        {"sklearn.linear_model._coordinate_descent", {"ElasticNet", "ElasticNetCV", "Lasso", "LassoCV", "LinearModelCV",
            "MultiTaskElasticNet", "MultiTaskElasticNetCV", "MultiTaskLasso", "MultiTaskLassoCV"}},
        {"sklearn.linear_model._glm.glm", {"GammaRegressor", "PoissonRegressor", "TweedieRegressor",
            "_GeneralizedLinearRegressor"}},
        {"sklearn.linear_model._huber", {"HuberRegressor"}},
        {"sklearn.linear_model._least_angle", {"Lars", "LarsCV", "LassoLars", "LassoLarsCV", "LassoLarsIC"}},
        {"sklearn.linear_model._logistic", {"LogisticRegression", "LogisticRegressionCV"}},
        {"sklearn.linear_model._omp", {"OrthogonalMatchingPursuit", "OrthogonalMatchingPursuitCV"}},
        {"sklearn.linear_model._passive_aggressive", {"PassiveAggressiveClassifier", "PassiveAggressiveRegressor"}},
        {"sklearn.linear_model._perceptron", {"Perceptron"}},
        {"sklearn.linear_model._quantile", {"QuantileRegressor"}},
        {"sklearn.linear_model._ransac", {"RANSACRegressor"}},
        {"sklearn.linear_model._ridge", {"Ridge", "RidgeCV", "RidgeClassifier", "RidgeClassifierCV", "_BaseRidge",
            "_BaseRidgeCV", "_RidgeGCV"}},
        {"sklearn.linear_model._stochastic_gradient", {"BaseSGD", "BaseSGDClassifier", "BaseSGDRegressor",
            "SGDClassifier", "SGDOneClassSVM", "SGDRegressor"}},
        {"sklearn.linear_model._theil_sen", {"TheilSenRegressor"}},
        {"sklearn.manifold._isomap", {"Isomap"}},
        {"sklearn.manifold._locally_linear", {"LocallyLinearEmbedding"}},
        {"sklearn.manifold._mds", {"MDS"}},
        {"sklearn.manifold._spectral_embedding", {"SpectralEmbedding"}},
        {"sklearn.manifold._t_sne", {"TSNE"}},
        {"sklearn.mixture._bayesian_mixture", {"BayesianGaussianMixture"}},
        {"sklearn.mixture._gaussian_mixture", {"GaussianMixture"}},
        {"sklearn.model_selection._search", {"BaseSearchCV", "GridSearchCV", "RandomizedSearchCV"}},
        {"sklearn.multiclass", {"OneVsOneClassifier", "OneVsRestClassifier", "OutputCodeClassifier",
            "_ConstantPredictor"}},
        {"sklearn.multioutput", {"ClassifierChain", "MultiOutputClassifier", "MultiOutputRegressor", "RegressorChain",
            "_BaseChain", "_MultiOutputEstimator"}},
        {"sklearn.naive_bayes", {"BernoulliNB", "CategoricalNB", "ComplementNB", "GaussianNB", "MultinomialNB",
            "_BaseDiscreteNB", "_BaseNB"}},
        {"sklearn.neighbors._classification", {"KNeighborsClassifier", "RadiusNeighborsClassifier"}},
        {"sklearn.neighbors._graph", {"KNeighborsTransformer", "RadiusNeighborsTransformer"}},
        {"sklearn.neighbors._kde", {"KernelDensity"}},
        {"sklearn.neighbors._lof", {"LocalOutlierFactor"}},
        {"sklearn.neighbors._nca", {"NeighborhoodComponentsAnalysis"}},
        {"sklearn.neighbors._nearest_centroid", {"NearestCentroid"}},
        {"sklearn.neighbors._regression", {"KNeighborsRegressor", "RadiusNeighborsRegressor"}},
        {"sklearn.neighbors._unsupervised", {"NearestNeighbors"}},
        {"sklearn.neural_network._multilayer_perceptron", {"BaseMultilayerPerceptron", "MLPClassifier",
            "MLPRegressor"}},
        {"sklearn.neural_network._rbm", {"BernoulliRBM"}},
        {"sklearn.pipeline", {"FeatureUnion", "Pipeline"}},
        {"sklearn.preprocessing._data", {"Binarizer", "KernelCenterer", "MaxAbsScaler", "MinMaxScaler", "Normalizer",
            "PowerTransformer", "QuantileTransformer", "RobustScaler", "StandardScaler"}},
        {"sklearn.preprocessing._discretization", {"KBinsDiscretizer"}},
        {"sklearn.preprocessing._encoders", {"OneHotEncoder", "OrdinalEncoder", "_BaseEncoder"}},
        {"sklearn.preprocessing._function_transformer", {"FunctionTransformer"}},
        {"sklearn.preprocessing._label", {"LabelBinarizer", "LabelEncoder", "MultiLabelBinarizer"}},
        {"sklearn.preprocessing._polynomial", {"PolynomialFeatures", "SplineTransformer"}},
        {"sklearn.random_projection", {"BaseRandomProjection", "GaussianRandomProjection", "SparseRandomProjection"}},
        {"sklearn.semi_supervised._label_propagation", {"BaseLabelPropagation", "LabelPropagation", "LabelSpreading"}},
        {"sklearn.semi_supervised._self_training", {"SelfTrainingClassifier"}},
        {"sklearn.svm._classes", {"LinearSVC", "LinearSVR", "NuSVC", "NuSVR", "OneClassSVM", "SVC", "SVR"}},
        {"sklearn.tree._classes", {"BaseDecisionTree", "DecisionTreeClassifier", "DecisionTreeRegressor",
            "ExtraTreeClassifier", "ExtraTreeRegressor"}},
        {"xgboost.sklearn", {"XGBClassifier", "XGBModel", "XGBRFClassifier", "XGBRFRegressor", "XGBRanker",
            "XGBRegressor"}},
    };
    return classes;
}

// The estimator classes whose whole fitted state the loader checks; the others load only
// from a module named in TRUSTED_MODULES. Generated by tools/estimator_names.py.
const std::set<Global>& checked_estimator_classes() {
    static const std::set<Global> classes = {
        {"sklearn.dummy", "DummyClassifier"},
        {"sklearn.ensemble._forest", "ExtraTreesClassifier"},
        {"sklearn.ensemble._forest", "RandomForestClassifier"},
        {"sklearn.ensemble._gb", "GradientBoostingClassifier"},
        {"sklearn.ensemble._hist_gradient_boosting.binning", "_BinMapper"},
        {"sklearn.ensemble._hist_gradient_boosting.gradient_boosting", "HistGradientBoostingClassifier"},
        {"sklearn.linear_model._logistic", "LogisticRegression"},
        {"sklearn.preprocessing._label", "LabelEncoder"},
        {"sklearn.tree._classes", "DecisionTreeClassifier"},
        {"sklearn.tree._classes", "DecisionTreeRegressor"},
        {"sklearn.tree._classes", "ExtraTreeClassifier"},
        {"xgboost.sklearn", "XGBClassifier"},
    };
    return classes;
}

// Not the checkpoint, which writes files where its state says, nor the learning rate
// scheduler, which holds a function.
const std::set<Global>& xgboost_callback_classes() {
    static const std::set<Global> classes = {
        {"xgboost.callback", "EarlyStopping"},
        {"xgboost.callback", "EvaluationMonitor"},
    };
    return classes;
}

// The persistence layer's own classes are never part of a stored pipeline, and
// constructing some of them (Project) writes to the database.
bool is_package_module(const std::string& module) {
    if (!is_own_module(module)) return false;
    return module != "ruvo_core.project" && module.rfind("ruvo_core.db", 0) != 0;
}

bool is_own_module(const std::string& module) { return module == "ruvo_core" || module.rfind("ruvo_core.", 0) == 0; }

// A class that a package module defines, as opposed to one it imports or re-exports.
bool is_package_class(py::handle obj) {
    if (!PyType_Check(obj.ptr())) return false;
    py::object module = py::getattr(obj, "__module__", py::none());
    return PyUnicode_Check(module.ptr()) && is_package_module(module.cast<std::string>());
}

Global python3_name(const std::string& module, const std::string& name, int protocol) {
    if (protocol < 3) {
        // Python 2's names, mapped as pickle maps them.
        py::module_ compat = import("_compat_pickle");
        py::tuple key = py::make_tuple(module, name);
        py::dict names = compat.attr("NAME_MAPPING"), modules = compat.attr("IMPORT_MAPPING");
        if (names.contains(key)) {
            py::tuple mapped = names[key];
            return {py::cast<std::string>(mapped[0]), py::cast<std::string>(mapped[1])};
        }
        if (modules.contains(py::str(module))) return {py::cast<std::string>(modules[py::str(module)]), name};
    }
    return {module, name};
}

Decision decide(const std::string& module, const std::string& name, py::handle trusted_modules) {
    if (!is_own_module(module))
        for (py::handle entry : trusted_modules)
            if (PyUnicode_Check(entry.ptr()) && py::cast<std::string>(entry) == module) return {Kind::Trusted};
    // Enum members pickle as getattr(EnumClass, "NAME").
    if (module == "builtins" && name == "getattr") return {Kind::EnumMember};
    if (module == "xgboost.core" && name == "Booster") return {Kind::Booster};
    if (module == "copyreg" && name == "_reconstructor") return {Kind::Reconstructor};
    auto exact = exact_globals().find({module, name});
    if (exact != exact_globals().end()) return {Kind::Exact, exact->second};
    if (xgboost_callback_classes().count({module, name})) return {Kind::Exact, Use::Value};
    // Dotted names walk attributes; none of the allowed globals needs that.
    if (name.empty() || name.find('.') != std::string::npos) return {Kind::Refused};
    // Frequencies: every offset class pandas defines, checked when made.
    if (module == "pandas._libs.tslibs.offsets") return {Kind::Offset, Use::Offset};
    // The dtypes of integer and floating masked arrays (Int8Dtype, ..., Float64Dtype).
    if ((module == "pandas.core.arrays.integer" || module == "pandas.core.arrays.floating") &&
        name.size() > 5 && name.compare(name.size() - 5, 5, "Dtype") == 0)
        return {Kind::MaskedDtype};
    // The package registers all its modules at import, so its names are looked up
    // among them rather than listed here.
    if (is_package_module(module)) return {Kind::Package};
    // What HistGradientBoosting's early stopping on a score holds.
    if (module.rfind("sklearn.metrics.", 0) == 0) return {Kind::Scorer};
    auto estimators = estimator_classes().find(module);
    if (estimators != estimator_classes().end() && estimators->second.count(name))
        return {checked_estimator_classes().count({module, name}) ? Kind::Estimator : Kind::Unchecked};
    return {Kind::Refused};
}


}  // namespace loader
}  // namespace ruvo
