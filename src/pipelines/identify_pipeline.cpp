// ruvo_core.pipelines.identify_pipeline: the pipelines that find where bias comes
// from (segments, profiles, protected-group statistics) and which features leak.
#include "pipelines/common.hpp"
#include "model.hpp"

#include <utility>

namespace ruvo::pipelines {
namespace {

// Resolves DefaultRandomForestClassifier, accuracy, true_pos_rate, np, Store and randint, which
// init_identify_pipeline sets on the module before either class is defined.
ModuleGlobals global;

// Imports the steps module by name at each call and returns the requested step class.
py::object step(const char* name) { return import_module("ruvo_core.pipelines.steps").attr(name); }

// The store given, else a child of the pipeline's store, else a new one.
py::object chosen_store(py::handle pipeline, py::handle store) {
    // Precedence example: chosen_store(p, s) returns s; chosen_store(p, None) returns
    // Store(parent_store=p.store); chosen_store(None, None) returns a bare Store().
    if (truthy(store)) return py::reinterpret_borrow<py::object>(store);
    if (truthy(pipeline)) return global("Store")(py::arg("parent_store") = pipeline.attr("store"));
    return global("Store")();
}

// The segmentation step both pipelines start with.
py::object group_label_step(py::handle group_def, py::handle nr_groups, py::handle cluster_labels) {
    // Both pipelines begin with this step, built from the same three user arguments.
    return step("GetGroupLabelStep")(py::arg("group_def") = group_def, py::arg("nr_groups") = nr_groups,
                                     py::arg("cluster_labels") = cluster_labels);
}

// The default steps of IdentifyBiasSources, for its model and metrics.
py::list identify_steps(py::handle self, py::handle group_def, py::handle nr_groups, py::handle cluster_labels,
                        py::handle train_model_segment, py::handle cutoff) {
    // Reads model, fit_metrics and bias_metric off self, so identify_init must assign those before
    // calling it. Steps run in the order group labels, segment fit, ranking, profiling, protected
    // statistics.
    py::list steps;
    steps.append(group_label_step(group_def, nr_groups, cluster_labels));
    steps.append(step("FitSegmentStep")(py::arg("model") = self.attr("model"),
                                        py::arg("fit_metrics") = self.attr("fit_metrics"),
                                        py::arg("bias_metric") = self.attr("bias_metric"),
                                        py::arg("train_model_segment") = train_model_segment));
    steps.append(step("RankBiasedSegmentsStep")(py::arg("cutoff") = cutoff));
    // Fixed thresholds: ProfilerStep uses np.mean as its descriptive metric and a group threshold
    // of 1000, matching ProtectedStatsStep and the leak steps.
    steps.append(step("ProfilerStep")(py::arg("descriptive_metric") = global("np").attr("mean"),
                                      py::arg("index_threshold") = 20, py::arg("limited_features_threshold") = 0.2,
                                      py::arg("group_threshold") = 1000));
    steps.append(step("ProtectedStatsStep")(
        py::arg("sampling_threshold") = 80, py::arg("skew_threshold") = 0.2, py::arg("limited_features_threshold") = 0.2,
        py::arg("correlation_threshold") = 0.2, py::arg("proxy_threshold") = 0.5, py::arg("group_threshold") = 1000));
    return steps;
}

// The default steps of IdentifyFeatureLeakPipeline.
py::list leak_steps(py::handle group_def, py::handle nr_groups, py::handle cluster_labels, py::handle issue_metric) {
    py::list steps;
    steps.append(group_label_step(group_def, nr_groups, cluster_labels));
    // Both leak steps share the issue metric and the same 0.9 issue and 1000 group thresholds.
    for (const char* leak : {"TargetLeakageStep", "DemographicLeakageStep"})
        steps.append(step(leak)(py::arg("issue_metric") = issue_metric, py::arg("issue_threshold") = 0.9,
                                py::arg("group_threshold") = 1000));
    return steps;
}

void identify_init(py::object self, py::object pipeline, py::object identify_model, py::object train_model_segment,
                   py::object nr_groups, py::object cluster_labels, py::object group_def, py::object steps,
                   py::object store, py::object fit_metrics, py::object bias_metric, py::object cutoff,
                   py::object name, py::object random_seed) {
    // A model is validated only when one is passed; otherwise a new DefaultRandomForestClassifier
    // is made for this instance.
    if (given(identify_model)) require_model(identify_model, type_name_of(self), "identify_model");
    self.attr("model") = given(identify_model) ? identify_model : global("DefaultRandomForestClassifier")();
    // An empty or missing fit_metrics list becomes [accuracy].
    if (truthy(fit_metrics)) {
        self.attr("fit_metrics") = fit_metrics;
    } else {
        py::list defaults;
        defaults.append(global("accuracy"));
        self.attr("fit_metrics") = defaults;
    }
    self.attr("name") = name_or_generated(name, "IdentifyPipeline", global("randint"));
    self.attr("bias_metric") = truthy(bias_metric) ? bias_metric : global("true_pos_rate");
    self.attr("random_seed") = random_seed;
    // Default steps are built only now, after model, fit_metrics and bias_metric are set on self,
    // because identify_steps reads them from there.
    self.attr("steps") = truthy(steps) ? steps
                                       : py::object(identify_steps(self, group_def, nr_groups, cluster_labels,
                                                                   train_model_segment, cutoff));
    self.attr("store") = chosen_store(pipeline, store);
    // The metric dictionaries are seeded in whichever store was chosen, including a caller's
    // store.
    seed_metric_dicts(self.attr("store"));

    base_init(self, self.attr("name"), self.attr("steps"));

    // Without a parent pipeline, parent_id is not assigned here.
    if (truthy(pipeline)) self.attr("parent_id") = pipeline.attr("id");
    warn_if_fitted(self);
}

// Builds a child of the debias pipeline's store holding only the repaired dataset and passes it as
// store. Because a store is given, chosen_store uses it as is, and the data pipeline passed as
// pipeline only supplies parent_id.
py::object identify_from_debias(py::object cls, py::object debias_pipeline, py::object identify_model,
                                py::kwargs kwargs) {
    // The dataset this debias pipeline repaired, not the newest one in the list that
    // every debias pipeline over the same data pipeline appends to.
    py::object repaired = debias_pipeline.attr("get_repaired_dataset")();
    py::object store = global("Store")(py::arg("parent_store") = debias_pipeline.attr("store"));
    store.attr("dataset") = repaired;
    // These three keywords are filled in below, so passing any of them raises the same TypeError
    // Python gives for a repeated keyword argument.
    for (const char* key : {"pipeline", "identify_model", "store"})
        if (kwargs.contains(key))
            raise(PyExc_TypeError, py::str(cls.attr("__qualname__")).cast<std::string>() +
                                       "() got multiple values for keyword argument '" + key + "'");
    kwargs["pipeline"] = debias_pipeline.attr("data_pipeline");
    kwargs["identify_model"] = identify_model;
    kwargs["store"] = store;
    // Constructs through the class given, so a subclass calling from_debias_pipeline gets an
    // instance of itself.
    return cls(**kwargs);
}

// train_model_segment is accepted for a matching signature but unused.
void leak_init(py::object self, py::object pipeline, py::object /*train_model_segment*/, py::object nr_groups,
               py::object cluster_labels, py::object group_def, py::object steps, py::object store,
               py::object issue_metric, py::object name, py::object random_seed) {
    self.attr("name") = name_or_generated(name, "IdentifyPipeline", global("randint"));
    // The resolved metric, np.corrcoef by default, is both stored on self and handed to each leak
    // step.
    if (!truthy(issue_metric)) issue_metric = global("np").attr("corrcoef");
    self.attr("issue_metric") = issue_metric;
    self.attr("random_seed") = random_seed;
    self.attr("steps") =
        truthy(steps) ? steps : py::object(leak_steps(group_def, nr_groups, cluster_labels, issue_metric));
    self.attr("store") = chosen_store(pipeline, store);
    seed_metric_dicts(self.attr("store"));
    // parent_id is read before base_init and assigned after it, only when a pipeline was passed.
    py::object parent_id = truthy(pipeline) ? py::object(pipeline.attr("id")) : py::object(py::none());

    base_init(self, self.attr("name"), self.attr("steps"));

    if (truthy(pipeline)) self.attr("parent_id") = parent_id;
}

// The readers both pipelines give of their store: the bias parameters, the metric
// dictionaries, the profile, the dataset and the issues.
ClassBuilder& store_readers(ClassBuilder& builder) {
    // Each pair maps a method name to the store attribute it returns.
    static constexpr std::pair<const char*, const char*> kGetters[] = {
        {"get_debias_params_all", "bias_params"},   {"get_metrics_for_pipeline", "computed_metrics"},
        {"get_protected_metrics", "protected_metrics"}, {"get_diff_metrics", "diff_metrics"},
        {"get_issues", "issues_summary"},           {"get_profile", "profiler_dataframe_top5"},
        {"get_dataset", "dataset"},
    };
    builder.method(
        "get_debias_params_by_key",
        [](py::object self, py::object key) { return bias_param_by_key(self.attr("store"), key); }, py::arg("key"));
    // Adds all seven plain getters through store_getter.
    for (const auto& [method, key] : kGetters) builder.method(method, store_getter(key));
    return builder;
}

void define_identify_bias_sources(py::module_ m) {
    // Defaults made once, shared by every call that relies on them.
    py::list group_def;
    group_def.append("unsupervised");
    group_def.append("feature_level");
    // Needs DefaultRandomForestClassifier already on the module, which init_identify_pipeline sets
    // before calling here.
    py::object shared_identify_model = m.attr("DefaultRandomForestClassifier")();

    ClassBuilder builder(m, "IdentifyBiasSources",
                         "Finds the segments on which the model is biased and the sources of bias.");
    // Defaults include cutoff 0.4 for RankBiasedSegmentsStep and random_seed 4;
    // train_model_segment defaults to false.
    builder.base(m.attr("Pipeline"))
        .attr("TYPE", py::str("identify"))
        .method("__init__", &identify_init, py::arg("pipeline") = py::none(), py::arg("identify_model") = py::none(),
                py::arg("train_model_segment") = false, py::arg("nr_groups") = py::none(),
                py::arg("cluster_labels") = py::none(), py::arg("group_def") = group_def,
                py::arg("steps") = py::none(), py::arg("store") = py::none(), py::arg("fit_metrics") = py::none(),
                py::arg("bias_metric") = py::none(), py::arg("cutoff") = 0.4, py::arg("name") = py::none(),
                py::arg("random_seed") = 4)
        .class_method("from_debias_pipeline", &identify_from_debias, py::arg("debias_pipeline"),
                      py::arg("identify_model") = shared_identify_model);
    // run delegates to base_run; auto_debias does nothing.
    store_readers(builder)
        .method("auto_debias", [](py::object) {})
        .method("run", [](py::object self) { base_run(self); })
        .build();
}

void define_identify_feature_leak(py::module_ m) {
    // Differs from IdentifyBiasSources, whose default group_def starts with unsupervised.
    py::list group_def;
    group_def.append("cluster_level");
    group_def.append("feature_level");

    ClassBuilder builder(m, "IdentifyFeatureLeakPipeline",
                         "Flags features that leak the label or the protected attribute, segment by segment.");
    builder.base(m.attr("Pipeline"))
        .attr("TYPE", py::str("identify-feature-leak"))
        .method("__init__", &leak_init, py::arg("pipeline") = py::none(), py::arg("train_model_segment") = false,
                py::arg("nr_groups") = py::none(), py::arg("cluster_labels") = py::none(),
                py::arg("group_def") = group_def, py::arg("steps") = py::none(), py::arg("store") = py::none(),
                py::arg("issue_metric") = py::none(), py::arg("name") = py::none(), py::arg("random_seed") = 4);
    store_readers(builder)
        .method("get_issues_all",
                [](py::object self) {
                    py::object store = self.attr("store");
                    // Returns both leakage tables as one pair, target leakage first.
                    return py::make_tuple(store.attr("target_leakage_data"), store.attr("demographic_leakage_data"));
                })
        .method("run", [](py::object self) { base_run(self); })
        .build();
}

// Every module attribute must be set before the define_* calls, which read them at definition time
// and from the constructors.
void init_identify_pipeline(py::module_ m) {
    global.bind(m);
    m.attr("np") = import("numpy");
    m.attr("randint") = import("random").attr("randint");
    // Imported once up front; step() imports it again by name whenever it builds a step.
    import_module("ruvo_core.pipelines.steps");
    py::module_ metrics = import_module("ruvo_core.metrics");
    m.attr("accuracy") = metrics.attr("accuracy");
    m.attr("true_pos_rate") = metrics.attr("true_pos_rate");
    py::module_ model = import_module("ruvo_core.model");
    m.attr("DefaultRandomForestClassifier") = model.attr("DefaultRandomForestClassifier");
    m.attr("Model") = model.attr("Model");
    m.attr("Store") = import_module("ruvo_core.store").attr("Store");
    m.attr("Pipeline") = import_module("ruvo_core.pipeline").attr("Pipeline");

    define_identify_bias_sources(m);
    define_identify_feature_leak(m);
}

// Registers init_identify_pipeline under this module name.
ModuleRegistrar registrar("ruvo_core.pipelines.identify_pipeline", init_identify_pipeline);

}  // namespace
}  // namespace ruvo::pipelines
