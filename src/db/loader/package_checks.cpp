// The package's own objects as their constructors leave them. A load builds them
// by __new__ and state, never by their constructors, so a row can hand the library
// a dataset without x_train or a pipeline whose log is None; what the library then
// does with them (an estimator's fit of None kills the process) is out of its
// hands. Each class's guarantees are one table below, checked by one walk.
#include "db/loader/checks.hpp"
#include "db/loader/load.hpp"
#include "db/loader/names.hpp"
#include "db/loader/scorers.hpp"

#include <algorithm>
#include <string>
#include <unordered_map>
#include <unordered_set>
#include <utility>
#include <vector>

namespace ruvo {
namespace loader {
namespace {

enum class Kind {
    Text,             // a str
    TextOrNone,       // a str or None
    Id,               // a database id: an int or None
    Flag,             // a bool
    Date,             // a datetime or None
    Logger,           // a logging.Logger
    State,            // a member of PipelineState
    Uuid,             // a uuid.UUID as uuid4() makes it: its int and safety set
    Dict,             // a dict
    DictOrNone,       // a dict or None
    List,             // a list
    Steps,            // None or a list of steps and pipelines
    StepList,         // a list of steps and pipelines that is not empty
    Pipelines,        // a list of pipelines
    Datasets,         // a list of Datasets
    Object,           // an instance of the field's class
    ObjectOrNone,     // an instance of the field's class, or None
    Parent,           // a Store or None, whose chain of parents ends
    Model,            // a Model, or an object of a caller's trusted module
    ModelOrNone,      // the same, or None
    Estimator,        // a scikit-learn estimator, or an object of a caller's trusted module
    EstimatorOrNone,  // the same, or None
    Matrix,           // a two-dimensional numpy array
    Column,           // a one-dimensional numpy array
    Split,            // (x, y, protected): a matrix and two columns of its rows
    Callable,         // a function the package may call (see callable_allowed)
    Callables,        // a list or tuple of such functions
    CallablesOrNone,  // the same, or None
    Table,            // a pandas DataFrame, or a list (a step's records, an evaluation's placeholder)
    Segments,         // a dict of segment masks, or a list (an evaluation's placeholder)
    MetricResults,    // a dict of lists of metric results, as a run's record writes them to JSON
};

struct Field {
    const char* name;
    Kind kind;
    const char* module = nullptr;  // the class an Object field holds
    const char* type = nullptr;
    const char* rows = nullptr;     // arrays: the matrix whose rows this one has
    const char* columns = nullptr;  // matrices: the matrix whose columns this one has
    long long max_columns = -1;
    bool read_only = false;
    bool optional = false;
    bool or_trusted = false;  // an Object field may hold an object of a caller's trusted module instead

    Field of(const char* m, const char* t) const { return with([&](Field& f) { f.module = m, f.type = t; }); }
    Field rows_of(const char* other) const { return with([&](Field& f) { f.rows = other; }); }
    Field columns_of(const char* other) const { return with([&](Field& f) { f.columns = other; }); }
    Field at_most(long long width) const { return with([&](Field& f) { f.max_columns = width; }); }
    Field frozen() const { return with([](Field& f) { f.read_only = true; }); }
    Field maybe_absent() const { return with([](Field& f) { f.optional = true; }); }
    Field or_trusted_object() const { return with([](Field& f) { f.or_trusted = true; }); }

  private:
    template <typename Change>
    Field with(Change change) const {
        Field f = *this;
        change(f);
        return f;
    }
};

struct ClassFields {
    const char* module;
    const char* name;
    std::vector<Field> fields;
    // Holds its fields and nothing else: a Store answers every other name from its
    // dictionary, so an attribute beside the fields would hide an entry.
    bool closed = false;
};

const char* const kStore = "ruvo_core.store";
const char* const kDataset = "ruvo_core.dataset";
const char* const kPipeline = "ruvo_core.pipeline";
const char* const kSteps = "ruvo_core.pipelines.steps";
const char* const kNoMetric =
    "which is none of the package's metric functions, numpy.mean, numpy.corrcoef or a callable of a module in "
    "ruvo_core.db.models.TRUSTED_MODULES";

Field dataset(const char* name) { return Field{name, Kind::Object}.of(kDataset, "Dataset"); }
Field pipeline(const char* name) { return Field{name, Kind::Object}.of(kPipeline, "Pipeline"); }
Field pipeline_or_none(const char* name) { return Field{name, Kind::ObjectOrNone}.of(kPipeline, "Pipeline"); }

// What Pipeline.__init__ sets, after the fields a subclass sets before calling it
// (a subclass's own entry for a field replaces the base's).
std::vector<Field> pipeline_fields(std::vector<Field> own) {
    for (Field f : {Field{"name", Kind::Text}, Field{"steps", Kind::Steps}, Field{"store", Kind::Object}.of(kStore, "Store"),
                    Field{"state", Kind::State}, Field{"deleted", Kind::Flag}, Field{"child_pipelines", Kind::Pipelines},
                    Field{"id", Kind::Id}, Field{"log", Kind::Logger}, Field{"parent_id", Kind::Id},
                    Field{"start_date", Kind::Date}, Field{"project_id", Kind::Id}}) {
        bool replaced = false;
        for (const Field& mine : own) replaced = replaced || std::string(mine.name) == f.name;
        if (!replaced) own.push_back(f);
    }
    return own;
}

// The pipelines that make default steps for a falsy steps argument.
Field own_steps() { return Field{"steps", Kind::StepList}; }

// A default model wraps one estimator class; fitting it returns the estimator itself.
ClassFields default_model(const char* name, const char* estimator) {
    return {"ruvo_core.model", name,
            {Field{"model_architecture", Kind::Object}.of("ruvo_core.model", estimator),
             Field{"model_fitted", Kind::ObjectOrNone}.of("ruvo_core.model", estimator)}};
}

// Fields no constructor guarantees (a step's parameters, seeds) stay out, except the
// arrays a fitting step hands to its estimator's native code and the functions and
// models that the steps call with the row's data.
const std::vector<ClassFields>& class_fields() {
    static const auto* table = new std::vector<ClassFields>{
        {kDataset, "Dataset",
         {Field{"x_train", Kind::Matrix}.at_most(15).frozen(),
          Field{"y_train", Kind::Column}.rows_of("x_train").frozen(),
          Field{"protected_train", Kind::Column}.rows_of("x_train").frozen(),
          Field{"x_valid", Kind::Matrix}.columns_of("x_train").frozen(),
          Field{"y_valid", Kind::Column}.rows_of("x_valid").frozen(),
          Field{"protected_valid", Kind::Column}.rows_of("x_valid").frozen(), Field{"col", Kind::DictOrNone},
          Field{"id", Kind::Uuid}, Field{"checksum", Kind::Dict}, Field{"history", Kind::List}}},
        {"ruvo_core.dataset_loader", "DatasetLoader",
         {Field{"label", Kind::Text}, Field{"bias_params", Kind::Object}.of("ruvo_core.biasparams", "BiasParams"),
          dataset("initial_dataset"), Field{"history", Kind::List}, Field{"test_data", Kind::Split},
          Field{"repaired_datasets", Kind::List}}},
        {kStore, "Store",
         {Field{"_db", Kind::Dict}, Field{"_parent_store", Kind::Parent}, Field{"_pipeline_name", Kind::TextOrNone}},
         true},
        {"ruvo_core.model", "Model",
         {Field{"model_architecture", Kind::Estimator}, Field{"model_fitted", Kind::EstimatorOrNone}}},
        default_model("DefaultRandomForestClassifier", "RandomForestClassifier"),
        default_model("DefaultXGBoostClassifier", "XGBClassifier"),
        default_model("DefaultLogisticRegression", "LogisticRegression"),
        {kPipeline, "Pipeline", pipeline_fields({})},
        {"ruvo_core.pipelines.data_pipeline", "DataPipeline",
         pipeline_fields({Field{"model", Kind::Model}, Field{"metrics", Kind::Callables},
                          Field{"dataset_loader", Kind::Object}
                              .of("ruvo_core.dataset_loader", "DatasetLoader")
                              .maybe_absent()})},
        {"ruvo_core.pipelines.debias_pipeline", "DebiasPipeline",
         pipeline_fields({Field{"model", Kind::Model}, Field{"metrics", Kind::Callables}, pipeline("data_pipeline"),
                          pipeline_or_none("identify_pipeline"), pipeline_or_none("repair_pipeline")})},
        {"ruvo_core.pipelines.evaluate_debias_pipeline", "EvaluateDebiasPipeline",
         pipeline_fields({pipeline("debias_pipeline"), pipeline("data_pipeline"), pipeline_or_none("identify_pipeline"),
                          own_steps()})},
        {"ruvo_core.pipelines.identify_pipeline", "IdentifyBiasSources",
         pipeline_fields({Field{"model", Kind::Model}, Field{"fit_metrics", Kind::Callables},
                          Field{"bias_metric", Kind::Callable}.maybe_absent(), own_steps()})},
        {"ruvo_core.pipelines.identify_pipeline", "IdentifyFeatureLeakPipeline",
         pipeline_fields({Field{"issue_metric", Kind::Callable}.maybe_absent(), own_steps()})},
        {"ruvo_core.pipelines.repair_pipeline", "RepairResamplePipeline", pipeline_fields({own_steps()})},
        {kSteps, "FitModelStep", {Field{"x", Kind::Matrix}, Field{"y", Kind::Column}.rows_of("x")}},
        // The functions and models the steps call; a field that is absent is never called.
        {kSteps, "CalculateMetricsStep", {Field{"metrics", Kind::Callables}.maybe_absent()}},
        {kSteps, "CalculateRepairedMetricsStep", {Field{"step_metrics", Kind::CallablesOrNone}.maybe_absent()}},
        {kSteps, "CalculatePipelineChangeStatsStep",
         {Field{"metrics", Kind::Callables}.maybe_absent(), pipeline_or_none("baseline_pipeline").maybe_absent()}},
        {kSteps, "FitSegmentStep",
         {Field{"model", Kind::Model}.maybe_absent(), Field{"fit_metrics", Kind::CallablesOrNone}.maybe_absent(),
          Field{"bias_metric", Kind::Callable}.maybe_absent()}},
        {kSteps, "ProfilerStep", {Field{"descriptive_metric", Kind::Callable}.maybe_absent()}},
        {kSteps, "TargetLeakageStep", {Field{"issue_metric", Kind::Callable}.maybe_absent()}},
        {kSteps, "DemographicLeakageStep", {Field{"issue_metric", Kind::Callable}.maybe_absent()}},
    };
    return *table;
}

// The store entries the package reads, each of the kind its readers take, so that a
// loaded pipeline's run fails only where any run fails: in a step (logged), never
// in the code around the steps (the recording of its metrics) nor in a getter's
// caller. Keys only ever written are left out; a caller's own keys are any value.
const std::vector<Field>& store_keys() {
    static const auto* keys = [] {
        auto* all = new std::vector<Field>{
            dataset("dataset"), dataset("binned_dataset"), Field{"repaired_datasets", Kind::Datasets},
            Field{"bias_params", Kind::Object}.of("ruvo_core.biasparams", "BiasParams").or_trusted_object(),
            Field{"model", Kind::ModelOrNone}, Field{"segment_labels", Kind::Segments}};
        for (const char* key : {"computed_metrics", "protected_metrics", "diff_metrics"})
            all->push_back(Field{key, Kind::MetricResults});
        for (const char* key : {"compared_pred_metrics", "thresholds", "all_segment_labels", "biased_segment_labels",
                                "target_leakage_data", "target_leakage_issues", "demographic_leakage_data"})
            all->push_back(Field{key, Kind::List});
        all->push_back(Field{"segment_bias_metrics", Kind::Dict});
        for (const char* key : {"profiler_dataframe_clean", "profiler_dataframe_top5", "sampling_dataframe_clean",
                                "proxy_dataframe_clean", "corr_dataframe_clean", "issues_dataframe_final",
                                "issues_summary"})
            all->push_back(Field{key, Kind::Table});
        return all;
    }();
    return *keys;
}

// The store entries a pipeline's init_steps reads when it has no steps: run() calls
// it before its steps, where a failure would reach the caller.
struct StepsFromStore {
    const char* module;
    const char* name;
    std::vector<const char*> keys;
};

const std::vector<StepsFromStore>& steps_from_store() {
    static const auto* table =
        new std::vector<StepsFromStore>{{"ruvo_core.pipelines.data_pipeline", "DataPipeline", {"dataset", "bias_params"}}};
    return *table;
}

PyTypeObject* type_of(py::handle obj) { return Py_TYPE(obj.ptr()); }

py::object class_named(const char* module, const char* name) {
    py::object cls = known(module, name);
    if (!PyType_Check(cls.ptr())) fail(std::string("the class ") + module + "." + name + " is not loaded");
    return cls;
}

// The fields table's entry for exactly this class, or null.
const ClassFields* fields_of_class(PyObject* type) {
    static const auto* by_type = [] {
        auto* map = new std::unordered_map<PyObject*, const ClassFields*>();
        for (const ClassFields& c : class_fields()) (*map)[class_named(c.module, c.name).ptr()] = &c;
        return map;
    }();
    auto found = by_type->find(type);
    return found == by_type->end() ? nullptr : found->second;
}

// Instance tests by the type's bases alone: no metaclass hook runs.
bool of_class(py::handle obj, py::handle cls) {
    return PyObject_TypeCheck(obj.ptr(), reinterpret_cast<PyTypeObject*>(cls.ptr()));
}

std::string short_name(py::handle cls) { return py::str(py::handle(cls).attr("__name__")); }

bool is_ndarray(py::handle obj) { return reinterpret_cast<PyObject*>(type_of(obj)) == known("numpy", "ndarray").ptr(); }

// An object of a class whose module a caller trusts: their own step or model.
bool of_trusted_module(py::handle obj) { return of_trusted_class(obj); }

// The functions a step may hold and call with a row's data: the package's metric
// functions, the numpy statistics its steps default to, and what the caller's
// trusted modules define (a name this load resolved from one, or an instance of
// one of their classes). Anything else an allowed name reaches (a class, a
// reconstructor, a logger factory) is no metric, whatever it would do with one.
bool callable_allowed(py::handle value) {
    static const auto* own = [] {
        auto* set = new std::unordered_set<PyObject*>();
        py::object metrics = known("ruvo_core.metrics", "__dict__");
        if (!metrics.is_none())
            for (auto item : py::reinterpret_borrow<py::dict>(metrics))
                if (PyCFunction_Check(item.second.ptr())) set->insert(item.second.inc_ref().ptr());
        for (const char* name : {"mean", "corrcoef"}) {
            py::object function = known("numpy", name);
            if (!function.is_none()) set->insert(function.release().ptr());
        }
        return set;
    }();
    if (own->count(value.ptr()) || current_load().trusted.count(value.ptr())) return true;
    return !PyType_Check(value.ptr()) && PyCallable_Check(value.ptr()) && of_trusted_module(value);
}

// How an error names a value: a function or class by its own name, others by their class.
std::string named(py::handle value) {
    if (PyType_Check(value.ptr())) return "the class " + type_name(value);
    py::object module = py::getattr(value, "__module__", py::none());
    py::object name = py::getattr(value, "__qualname__", py::none());
    if ((PyCFunction_Check(value.ptr()) || PyFunction_Check(value.ptr())) && PyUnicode_Check(name.ptr()))
        return (PyUnicode_Check(module.ptr()) ? module.cast<std::string>() + "." : "") + name.cast<std::string>();
    return a(type_name(value));
}

// Where genuine fits of the checked estimators hold a callable: the boosting models'
// fitted loss, and an estimator class where a parameter takes an estimator (forests
// make their own tree, they take none). XGBoost's callbacks are no callables, and a
// hyperparameter a library calls (XGBoost's objective and eval_metric,
// HistGradientBoosting's scoring) holds none in a genuine fit: callables there come
// from trusted modules. HistGradientBoosting's `_scorer` is answered by held_scorer.
struct HeldCallable {
    const char* module;
    const char* estimator;
    std::vector<const char*> attributes;
    const char* kind_module;
    const char* kind;  // the value is an object of this class or, if a_class, a subclass of it
    bool a_class;
};

const std::vector<HeldCallable>& held_callables() {
    static const std::vector<HeldCallable> table = {
        {"sklearn.ensemble._gb", "GradientBoostingClassifier", {"_loss"}, "sklearn.ensemble._gb_losses",
         "LossFunction", false},
        {"sklearn.ensemble._hist_gradient_boosting.gradient_boosting", "HistGradientBoostingClassifier", {"_loss"},
         "sklearn._loss.loss", "BaseLoss", false},
        {"sklearn.ensemble._gb", "GradientBoostingClassifier", {"init", "init_"}, "sklearn.base", "BaseEstimator",
         true},
    };
    return table;
}

// Whether `value`, a callable the estimator's state holds as its attribute `name`
// (`top`: itself, not inside a container), may be there.
bool called_by_estimators(py::handle estimator, const std::string& name, py::handle value, bool top) {
    if (current_load().trusted.count(value.ptr()) || of_trusted_module(value)) return true;
    if (!top) return false;
    if (held_scorer(estimator, name, value)) return true;
    for (const HeldCallable& held : held_callables()) {
        if (!is_exact(estimator, known(held.module, held.estimator)) ||
            std::find(held.attributes.begin(), held.attributes.end(), name) == held.attributes.end())
            continue;
        py::object kind = known(held.kind_module, held.kind);
        if (held.a_class ? is_subclass(value, kind) && !is_package_class(value)
                         : !PyType_Check(value.ptr()) && is_instance(value, kind))
            return true;
    }
    return false;
}

const char* const kNotCalled =
    "a callable that genuine fits do not hold there and that no module in ruvo_core.db.models.TRUSTED_MODULES "
    "defines";

// The parts of a UUID that str(), hashing and comparing read: a bare one has none.
bool complete_uuid(py::handle value) {
    if (!is_exact(value, known("uuid", "UUID"))) return false;
    PyObject* number = PyObject_GenericGetAttr(value.ptr(), py::str("int").ptr());
    PyObject* safety = number ? PyObject_GenericGetAttr(value.ptr(), py::str("is_safe").ptr()) : nullptr;
    py::object held_number = py::reinterpret_steal<py::object>(number), held_safety = py::reinterpret_steal<py::object>(safety);
    if (!safety) {
        if (!PyErr_ExceptionMatches(PyExc_AttributeError)) throw py::error_already_set();
        PyErr_Clear();
        return false;
    }
    if (!PyLong_CheckExact(number) || _PyLong_Sign(number) < 0 || _PyLong_NumBits(number) > 128) return false;
    return is_exact(safety, known("uuid", "SafeUUID"));
}

// How deep a metric result may nest: the record's JSON writer recurses.
constexpr int kJsonDepth = 32;

// The height of a value the record's JSON writer takes (None, bools, numbers, numpy
// numbers, text, and lists, tuples and dicts of them keyed by text: the metric names), met
// `depth` levels below a root; -1 for anything else or deeper than kJsonDepth.
// Shared containers are measured once.
int json_height(py::handle value, int depth, std::unordered_map<PyObject*, int>& heights) {
    PyObject* v = value.ptr();
    if (v == Py_None || PyLong_Check(v) || PyFloat_Check(v) || PyUnicode_Check(v)) return 0;
    bool sequence = PyList_Check(v) || PyTuple_Check(v);
    if (!sequence && !PyDict_Check(v))
        return is_instance(value, known("numpy", "integer")) || is_instance(value, known("numpy", "floating")) ? 0 : -1;
    auto measured = heights.find(v);
    if (measured != heights.end()) return depth + measured->second <= kJsonDepth ? measured->second : -1;
    if (depth >= kJsonDepth) return -1;
    // A copy: the walk reads what it measured, whatever holds the container.
    py::object items = py::reinterpret_steal<py::object>(sequence ? PySequence_Tuple(v) : PyDict_Copy(v));
    if (!items) throw py::error_already_set();
    charge(static_cast<size_t>(PyObject_Size(items.ptr())));
    int height = 0;
    auto add = [&](PyObject* child) {
        int below = json_height(child, depth + 1, heights);
        if (below < 0) return false;
        height = std::max(height, below + 1);
        return true;
    };
    if (sequence) {
        for (py::handle child : items)
            if (!add(child.ptr())) return -1;
    } else {
        PyObject *key, *child;
        Py_ssize_t pos = 0;
        while (PyDict_Next(items.ptr(), &pos, &key, &child))
            if (!PyUnicode_Check(key) || !add(child))
                return -1;
    }
    heights[v] = height;
    return height;
}

class Checker {
  public:
    void check(const std::vector<py::object>& objects) {
        for (const py::object& obj : objects) queue(obj);
        while (!pending_.empty()) {
            py::object obj = std::move(pending_.back());
            pending_.pop_back();
            check_object(obj);
        }
    }

  private:
    std::vector<py::object> pending_;
    std::unordered_set<PyObject*> seen_;
    // Stores whose chain of parents is known to end: how many stores it holds, the
    // store itself included.
    std::unordered_map<PyObject*, size_t> chain_lengths_;

    const ClassFields* fields_of(py::handle obj) { return fields_of_class(reinterpret_cast<PyObject*>(type_of(obj))); }

    void queue(py::handle obj) {
        if (!is_package_class(reinterpret_cast<PyObject*>(type_of(obj))) || !seen_.insert(obj.ptr()).second) return;
        pending_.push_back(py::reinterpret_borrow<py::object>(obj));
    }

    static py::dict attributes(py::handle obj) {
        PyObject* dict = PyObject_GenericGetDict(obj.ptr(), nullptr);
        if (!dict) {
            PyErr_Clear();
            return py::dict();
        }
        return py::reinterpret_steal<py::dict>(dict);
    }

    void check_object(py::handle obj) {
        py::dict attrs = attributes(obj);
        const std::string cls = short_name(reinterpret_cast<PyObject*>(type_of(obj)));
        check_names(obj, attrs, cls);
        const ClassFields* spec = fields_of(obj);
        if (!spec) return;
        for (const Field& f : spec->fields) {
            PyObject* value = PyDict_GetItemString(attrs.ptr(), f.name);
            if (!value) {
                if (f.optional) continue;
                fail(a(cls) + "'s " + f.name + " is missing");
            }
            check_field(f, value, attrs, cls);
        }
        if (spec->closed) {
            PyObject *key, *value;
            Py_ssize_t pos = 0;
            while (PyDict_Next(attrs.ptr(), &pos, &key, &value)) {
                bool listed = false;
                for (const Field& f : spec->fields) listed = listed || equal(key, py::str(f.name));
                if (!listed) fail(a(cls) + "'s " + py::str(key).cast<std::string>() + " is no field of " + a(cls));
            }
        }
        if (reinterpret_cast<PyObject*>(type_of(obj)) == class_named(kStore, "Store").ptr()) check_store_keys(attrs);
        check_steps_from_store(obj, attrs, cls);
        check_seeded_entries(obj, attrs, cls);
        check_phase_steps(obj, attrs, cls);
    }

    // A debias pipeline given an identify or repair phase runs the steps its
    // constructor makes of them; only one without either keeps the steps it was given.
    void check_phase_steps(py::handle obj, const py::dict& attrs, const std::string& cls) {
        if (reinterpret_cast<PyObject*>(type_of(obj)) !=
            class_named("ruvo_core.pipelines.debias_pipeline", "DebiasPipeline").ptr())
            return;
        PyObject* steps = PyDict_GetItemString(attrs.ptr(), "steps");
        if (steps && PyList_Check(steps) && PyList_GET_SIZE(steps) > 0) return;
        for (const char* phase : {"identify_pipeline", "repair_pipeline"}) {
            PyObject* held = PyDict_GetItemString(attrs.ptr(), phase);
            if (held && held != Py_None)
                fail(a(cls) + " holds no steps, which its constructor makes of its " + std::string(phase));
        }
    }

    // Each of the package's pipelines seeds its store with the metric dicts its run
    // then fills, outside its steps: a store chain without them makes run() raise.
    void check_seeded_entries(py::handle obj, const py::dict& attrs, const std::string& cls) {
        static const char* const seeding[][2] = {
            {"ruvo_core.pipelines.data_pipeline", "DataPipeline"},
            {"ruvo_core.pipelines.debias_pipeline", "DebiasPipeline"},
            {"ruvo_core.pipelines.evaluate_debias_pipeline", "EvaluateDebiasPipeline"},
            {"ruvo_core.pipelines.identify_pipeline", "IdentifyBiasSources"},
            {"ruvo_core.pipelines.identify_pipeline", "IdentifyFeatureLeakPipeline"},
            {"ruvo_core.pipelines.repair_pipeline", "RepairResamplePipeline"}};
        bool seeds = false;
        for (const auto& named : seeding)
            seeds = seeds || reinterpret_cast<PyObject*>(type_of(obj)) == class_named(named[0], named[1]).ptr();
        if (!seeds) return;
        for (const char* key : {"computed_metrics", "protected_metrics", "diff_metrics"})
            if (!store_chain_holds(PyDict_GetItemString(attrs.ptr(), "store"), key))
                fail(a(cls) + "'s store holds no " + key + ", which its constructor sets and its run fills");
    }

    // The fields were checked: steps is None or a list, store a Store.
    void check_steps_from_store(py::handle obj, const py::dict& attrs, const std::string& cls) {
        PyObject* steps = PyDict_GetItemString(attrs.ptr(), "steps");
        if (!steps || (PyList_Check(steps) && PyList_GET_SIZE(steps) > 0)) return;
        for (const StepsFromStore& reads : steps_from_store()) {
            if (reinterpret_cast<PyObject*>(type_of(obj)) != class_named(reads.module, reads.name).ptr()) continue;
            for (const char* key : reads.keys)
                if (!store_chain_holds(PyDict_GetItemString(attrs.ptr(), "store"), key))
                    fail(a(cls) + " without steps reads " + key + " from its store, whose chain has none");
        }
    }

    // Whether a store, or a parent it reads through, holds `key` (a chain that never
    // ends is refused where the store is checked).
    static bool store_chain_holds(PyObject* store, const char* key) {
        py::object store_class = class_named(kStore, "Store");
        std::unordered_set<PyObject*> met;
        while (store && of_class(store, store_class) && met.insert(store).second) {
            py::dict attrs = attributes(store);
            PyObject* db = PyDict_GetItemString(attrs.ptr(), "_db");
            if (db && PyDict_Check(db) && PyDict_GetItemString(db, key)) return true;
            PyObject* parent = PyDict_GetItemString(attrs.ptr(), "_parent_store");
            store = parent;
        }
        return false;
    }

    // An instance attribute named like an attribute of its class would replace a
    // method (run, execute, fit) by whatever the row put there.
    static void check_names(py::handle obj, const py::dict& attrs, const std::string& cls) {
        PyObject* mro = type_of(obj)->tp_mro;
        PyObject *key, *value;
        Py_ssize_t pos = 0;
        while (PyDict_Next(attrs.ptr(), &pos, &key, &value)) {
            if (!PyUnicode_CheckExact(key)) fail(a(cls) + " has an attribute whose name is not text");
            for (Py_ssize_t i = 0; mro && i < PyTuple_GET_SIZE(mro); ++i) {
                PyObject* base_dict = reinterpret_cast<PyTypeObject*>(PyTuple_GET_ITEM(mro, i))->tp_dict;
                int has = base_dict ? PyDict_Contains(base_dict, key) : 0;
                if (has < 0) throw py::error_already_set();
                if (has)
                    fail(a(cls) + "'s " + py::str(key).cast<std::string>() + " hides the attribute of its class");
            }
        }
    }

    void check_store_keys(const py::dict& attrs) {
        PyObject* db = PyDict_GetItemString(attrs.ptr(), "_db");
        for (const Field& f : store_keys()) {
            PyObject* value = db ? PyDict_GetItemString(db, f.name) : nullptr;
            if (value) check_field(f, value, attrs, "Store");
        }
    }

    void check_field(const Field& f, py::handle value, const py::dict& attrs, const std::string& cls) {
        auto wrong = [&](const std::string& what) { fail(a(cls) + "'s " + f.name + " is " + what); };
        switch (f.kind) {
            case Kind::Text:
                if (!PyUnicode_Check(value.ptr())) wrong("not a str");
                return;
            case Kind::TextOrNone:
                if (!value.is_none() && !PyUnicode_Check(value.ptr())) wrong("not a str or None");
                return;
            case Kind::Id: {
                if (value.is_none()) return;
                if (!PyLong_CheckExact(value.ptr())) wrong("not an int or None");
                // A row id: run() writes it to an INTEGER column.
                int overflow = 0;
                PyLong_AsLongLongAndOverflow(value.ptr(), &overflow);
                if (overflow) wrong("not a row id (an int of 64 bits)");
                return;
            }
            case Kind::Flag:
                if (!PyBool_Check(value.ptr())) wrong("not a bool");
                return;
            case Kind::Date:
                if (!value.is_none() && !of_class(value, class_named("datetime", "datetime")))
                    wrong("not a datetime or None");
                return;
            case Kind::Logger:
                if (!of_class(value, class_named("logging", "Logger"))) wrong("not a logging.Logger");
                return;
            case Kind::State: {
                py::object states = class_named(kPipeline, "PipelineState");
                bool member = false;
                for (const char* name : {"IDLE", "RUNNING", "FAILED", "COMPLETE"})
                    member = member || states.attr(name).ptr() == value.ptr();
                if (!member) wrong("not a PipelineState");
                return;
            }
            case Kind::Uuid:
                if (!complete_uuid(value)) wrong("not a complete uuid.UUID");
                return;
            case Kind::Dict:
                if (!PyDict_Check(value.ptr())) wrong("not a dict");
                return;
            case Kind::DictOrNone:
                if (!value.is_none() && !PyDict_Check(value.ptr())) wrong("not a dict or None");
                return;
            case Kind::List:
                if (!PyList_Check(value.ptr())) wrong("not a list");
                return;
            case Kind::Steps:
            case Kind::StepList: {
                if (f.kind == Kind::Steps && value.is_none()) return;
                if (!PyList_Check(value.ptr()) ||
                    !all_items(value, {class_named(kPipeline, "Step"), class_named(kPipeline, "Pipeline")}))
                    wrong(f.kind == Kind::Steps ? "not None or a list of steps and pipelines"
                                                : "not a list of steps and pipelines");
                if (f.kind == Kind::StepList && PyList_GET_SIZE(value.ptr()) == 0) wrong("an empty list");
                return;
            }
            case Kind::Pipelines:
                if (!PyList_Check(value.ptr()) || !all_items(value, {class_named(kPipeline, "Pipeline")}))
                    wrong("not a list of pipelines");
                return;
            case Kind::Datasets:
                if (!PyList_Check(value.ptr()) || !all_items(value, {class_named(kDataset, "Dataset")}))
                    wrong("not a list of Datasets");
                return;
            case Kind::Object:
            case Kind::ObjectOrNone: {
                if (f.kind == Kind::ObjectOrNone && value.is_none()) return;
                py::object cls_object = class_named(f.module, f.type);
                if (!of_class(value, cls_object) && !(f.or_trusted && of_trusted_module(value)))
                    wrong("not " + a(short_name(cls_object)) + (f.kind == Kind::ObjectOrNone ? " or None" : ""));
                queue(value);
                return;
            }
            case Kind::Parent:
                if (!value.is_none()) {
                    if (!of_class(value, class_named(kStore, "Store"))) wrong("not a Store or None");
                    check_chain(value, wrong);
                    queue(value);
                }
                return;
            case Kind::Model:
            case Kind::ModelOrNone:
                if (f.kind == Kind::ModelOrNone && value.is_none()) return;
                if (!of_class(value, class_named("ruvo_core.model", "Model")) && !of_trusted_module(value))
                    wrong(f.kind == Kind::Model ? "not a Model" : "not a Model or None");
                queue(value);
                return;
            case Kind::Estimator:
            case Kind::EstimatorOrNone:
                if (f.kind == Kind::EstimatorOrNone && value.is_none()) return;
                if (!of_class(value, class_named("sklearn.base", "BaseEstimator")) && !of_trusted_module(value))
                    wrong(f.kind == Kind::Estimator ? "not an estimator" : "not an estimator or None");
                return;
            case Kind::Matrix:
            case Kind::Column:
                check_array(f, value, attrs, wrong);
                return;
            case Kind::Callable:
                if (!callable_allowed(value)) wrong(named(value) + ", " + kNoMetric);
                return;
            case Kind::Callables:
            case Kind::CallablesOrNone:
                if (f.kind == Kind::CallablesOrNone && value.is_none()) return;
                if (!PyList_CheckExact(value.ptr()) && !PyTuple_CheckExact(value.ptr()))
                    wrong(f.kind == Kind::Callables ? "not a list of functions" : "not None or a list of functions");
                for (py::handle item : py::reinterpret_borrow<py::sequence>(value))
                    if (!callable_allowed(item)) wrong("a list holding " + named(item) + ", " + kNoMetric);
                return;
            case Kind::Table: {
                py::object frame = known("pandas.core.frame", "DataFrame");
                if (!PyList_Check(value.ptr()) && !(PyType_Check(frame.ptr()) && of_class(value, frame)))
                    wrong("not a pandas DataFrame or a list");
                return;
            }
            case Kind::Segments:
                if (!PyDict_Check(value.ptr()) && !PyList_Check(value.ptr())) wrong("not a dict or a list");
                return;
            case Kind::MetricResults: {
                if (!PyDict_Check(value.ptr())) wrong("not a dict");
                PyObject *key, *results;
                Py_ssize_t pos = 0;
                std::unordered_map<PyObject*, int> heights;
                while (PyDict_Next(value.ptr(), &pos, &key, &results)) {
                    if (!PyList_Check(results)) wrong("a dict holding a " + type_name(results) + ", not a list of results");
                    if (json_height(results, 0, heights) < 0)
                        wrong("a dict whose results are not what a run's record writes (numbers, text, None, and "
                              "lists, tuples and dicts of them keyed by text, at most " + std::to_string(kJsonDepth) + " deep)");
                }
                return;
            }
            case Kind::Split: {
                if (!PyTuple_Check(value.ptr()) || PyTuple_GET_SIZE(value.ptr()) != 3)
                    wrong("not a tuple of x, y and protected values");
                py::tuple split = py::reinterpret_borrow<py::tuple>(value);
                py::dict parts;
                parts["x"] = split[0];
                const Field fields[] = {Field{"x", Kind::Matrix}, Field{"y", Kind::Column}.rows_of("x"),
                                        Field{"protected", Kind::Column}.rows_of("x")};
                for (size_t i = 0; i < 3; ++i)
                    check_array(fields[i], split[i], parts, [&](const std::string& what) {
                        wrong("a tuple whose " + std::string(fields[i].name) + " is " + what);
                    });
                return;
            }
        }
    }

    bool all_items(py::handle list, std::initializer_list<py::object> classes) {
        for (py::handle item : list) {
            bool any = false;
            for (const py::object& cls : classes) any = any || of_class(item, cls);
            if (!any) return false;
            queue(item);
        }
        return true;
    }

    // Shapes are read only from exact arrays; the read-only flag is set again,
    // since a pickled array comes back writeable.
    template <typename Wrong>
    static void check_array(const Field& f, py::handle value, const py::dict& attrs, Wrong&& wrong) {
        if (!is_ndarray(value)) wrong("not a numpy array");
        int ndim = py::cast<int>(value.attr("ndim"));
        py::tuple shape = value.attr("shape");
        if (f.kind == Kind::Matrix && ndim != 2) wrong("not two-dimensional");
        if (f.kind == Kind::Column && ndim != 1) wrong("not one-dimensional");
        if (f.max_columns >= 0 && py::cast<long long>(shape[1]) > f.max_columns)
            wrong("wider than " + std::to_string(f.max_columns) + " columns");
        if (f.rows || f.columns) {
            // The other array was checked before this one.
            const char* by = f.rows ? f.rows : f.columns;
            PyObject* sizing = PyDict_GetItemString(attrs.ptr(), by);
            if (!sizing) wrong(std::string("sized by ") + by + ", which it does not hold");
            py::tuple other = py::handle(sizing).attr("shape");
            size_t axis = f.rows ? 0 : 1;
            if (!equal(shape[axis], other[axis]))
                wrong(py::str(shape[axis]).cast<std::string>() + (f.rows ? " long for the " : " wide for the ") +
                      py::str(other[axis]).cast<std::string>() + (f.rows ? " rows of " : " columns of ") +
                      (f.rows ? f.rows : f.columns));
        }
        if (f.read_only) value.attr("flags").attr("writeable") = py::bool_(false);
    }

    // The parents a store may read through. Creating a pipeline pickles its store with
    // the whole chain, and pickle recurses: at the interpreter's default recursion limit
    // the package's own pickling fails past about 320 stores, and copy.deepcopy of a
    // pipeline past about 240, fewer for a caller already deep in its stack; no row
    // deeper than that was ever stored. Genuine chains add one store per pipeline built
    // on another (data, debias, identify or repair, evaluation): a handful. The bound
    // leaves a loaded pipeline room to be copied and built on from a deep caller.
    static constexpr size_t kMaxParents = 100;

    template <typename Wrong>
    void check_chain(py::handle parent, Wrong&& wrong) {
        std::vector<PyObject*> path;
        std::unordered_set<PyObject*> on_path;
        py::object store_class = class_named(kStore, "Store");
        py::object at = py::reinterpret_borrow<py::object>(parent);
        size_t beyond = 0;  // the stores past the walk, known from an earlier one
        while (!at.is_none() && of_class(at, store_class)) {
            auto known_length = chain_lengths_.find(at.ptr());
            if (known_length != chain_lengths_.end()) {
                beyond = known_length->second;
                break;
            }
            if (!on_path.insert(at.ptr()).second) wrong("a chain of stores that never ends");
            path.push_back(at.ptr());
            py::dict attrs = attributes(at);
            PyObject* next = PyDict_GetItemString(attrs.ptr(), "_parent_store");
            if (!next) break;
            at = py::reinterpret_borrow<py::object>(next);
        }
        size_t length = beyond + path.size();
        if (length > kMaxParents)
            wrong("a chain of " + std::to_string(length) + " stores, more than " + std::to_string(kMaxParents));
        for (size_t i = 0; i < path.size(); ++i) chain_lengths_[path[i]] = length - i;
    }
};

// Every callable an estimator's state holds, at any depth of its lists, tuples,
// dicts, sets, deques and object arrays; other objects (estimators included) are
// walked as their own.
void check_state_callables(py::handle estimator, std::unordered_set<PyObject*>& walked) {
    py::object attrs = instance_dict(estimator);
    if (!PyDict_Check(attrs.ptr())) return;
    const std::string cls = short_name(reinterpret_cast<PyObject*>(type_of(estimator)));
    py::object deque = known("collections", "deque");
    PyObject *name, *value;
    Py_ssize_t pos = 0;
    while (PyDict_Next(attrs.ptr(), &pos, &name, &value)) {
        const std::string attribute = py::str(name).cast<std::string>();
        std::vector<py::object> pending{py::reinterpret_borrow<py::object>(value)};
        while (!pending.empty()) {
            py::object item = std::move(pending.back());
            pending.pop_back();
            bool top = item.is(py::handle(value));
            if (PyCallable_Check(item.ptr()) && !called_by_estimators(estimator, attribute, item, top))
                fail(a(cls) + "'s " + attribute + " holds " + named(item) + ", " + kNotCalled);
            PyObject* v = item.ptr();
            bool container = PyList_Check(v) || PyTuple_Check(v) || PyDict_Check(v) || PyAnySet_Check(v) ||
                             (PyType_Check(deque.ptr()) && of_class(item, deque)) ||
                             (is_ndarray(item) && kind_of(item) == 'O');
            if (!container || !walked.insert(v).second) continue;
            py::object items;
            if (PyDict_Check(v)) {
                items = py::reinterpret_steal<py::object>(PyDict_Items(v));
            } else if (is_ndarray(item)) {
                items = item.attr("ravel")("K").attr("tolist")();
            } else {
                items = py::reinterpret_steal<py::object>(PySequence_List(v));
            }
            if (!items) throw py::error_already_set();
            charge(static_cast<size_t>(PyList_GET_SIZE(items.ptr())));
            for (py::handle child : items) {
                if (PyDict_Check(v)) {
                    pending.push_back(py::reinterpret_borrow<py::object>(PyTuple_GET_ITEM(child.ptr(), 0)));
                    pending.push_back(py::reinterpret_borrow<py::object>(PyTuple_GET_ITEM(child.ptr(), 1)));
                } else {
                    pending.push_back(py::reinterpret_borrow<py::object>(child));
                }
            }
        }
    }
}

}  // namespace

void check_package_objects(const std::vector<py::object>& objects) { Checker().check(objects); }

void check_uuid(py::handle uuid) {
    if (!complete_uuid(uuid)) fail("a UUID's int is not a number of at most 128 bits, or its is_safe no SafeUUID");
}

bool always_stored_with_state(PyTypeObject* type) {
    const ClassFields* spec = fields_of_class(reinterpret_cast<PyObject*>(type));
    if (!spec) return false;
    for (const Field& field : spec->fields)
        if (!field.optional) return true;
    return false;
}

void check_estimator_callables(const std::vector<py::object>& estimators) {
    std::unordered_set<PyObject*> walked;
    for (const py::object& estimator : estimators) {
        // Trusted classes load with their state unchecked.
        py::object module = py::getattr(reinterpret_cast<PyObject*>(type_of(estimator)), "__module__", py::none());
        if (PyUnicode_CheckExact(module.ptr()) && is_trusted_module(module.cast<std::string>())) continue;
        check_state_callables(estimator, walked);
    }
}

}  // namespace loader
}  // namespace ruvo
