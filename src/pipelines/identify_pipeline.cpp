// ruvo_core.pipelines.identify_pipeline: the pipelines that find where bias comes
// from (segments, profiles, protected-group statistics) and which features leak.
#include "pipelines/common.hpp"

namespace ruvo::pipelines {
namespace {

PyObject* g_module = nullptr;  // the module, alive for the process

py::object global(const char* name) { return py::handle(g_module).attr(name); }
py::object step(const char* name) { return import_module("ruvo_core.pipelines.steps").attr(name); }

// The store given, else a child of the pipeline's store, else a new one.
py::object chosen_store(py::handle pipeline, py::handle store) {
    if (truthy(store)) return py::reinterpret_borrow<py::object>(store);
    if (truthy(pipeline)) return global("Store")(py::arg("parent_store") = pipeline.attr("store"));
    return global("Store")();
}

void identify_init(py::object self, py::object pipeline, py::object identify_model, py::object train_model_segment,
                   py::object nr_groups, py::object cluster_labels, py::object group_def, py::object steps,
                   py::object store, py::object fit_metrics, py::object bias_metric, py::object cutoff,
                   py::object name, py::object random_seed) {
    self.attr("model") = truthy(identify_model) ? identify_model : global("DefaultRandomForestClassifier")();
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
    if (truthy(steps)) {
        self.attr("steps") = steps;
    } else {
        py::list defaults;
        defaults.append(step("GetGroupLabelStep")(py::arg("group_def") = group_def, py::arg("nr_groups") = nr_groups,
                                                  py::arg("cluster_labels") = cluster_labels));
        defaults.append(step("FitSegmentStep")(py::arg("model") = self.attr("model"),
                                               py::arg("fit_metrics") = self.attr("fit_metrics"),
                                               py::arg("bias_metric") = self.attr("bias_metric"),
                                               py::arg("train_model_segment") = train_model_segment));
        defaults.append(step("RankBiasedSegmentsStep")(py::arg("cutoff") = cutoff));
        defaults.append(step("ProfilerStep")(py::arg("descriptive_metric") = global("np").attr("mean"),
                                             py::arg("index_threshold") = 20,
                                             py::arg("limited_features_threshold") = 0.2,
                                             py::arg("group_threshold") = 1000));
        defaults.append(step("ProtectedStatsStep")(
            py::arg("sampling_threshold") = 80, py::arg("skew_threshold") = 0.2,
            py::arg("limited_features_threshold") = 0.2, py::arg("correlation_threshold") = 0.2,
            py::arg("proxy_threshold") = 0.5, py::arg("group_threshold") = 1000));
        self.attr("steps") = defaults;
    }
    self.attr("store") = chosen_store(pipeline, store);
    seed_metric_dicts(self.attr("store"));

    base_init(self, self.attr("name"), self.attr("steps"));

    if (truthy(pipeline)) self.attr("parent_id") = pipeline.attr("id");
    warn_if_fitted(self);
}

py::object identify_from_debias(py::object cls, py::object debias_pipeline, py::object identify_model,
                                py::kwargs kwargs) {
    // The dataset this debias pipeline repaired, not the newest one in the list that
    // every debias pipeline over the same data pipeline appends to.
    py::object repaired = debias_pipeline.attr("get_repaired_dataset")();
    py::object store = global("Store")(py::arg("parent_store") = debias_pipeline.attr("store"));
    store.attr("dataset") = repaired;
    for (const char* key : {"pipeline", "identify_model", "store"})
        if (kwargs.contains(key))
            raise(PyExc_TypeError, py::str(cls.attr("__qualname__")).cast<std::string>() +
                                       "() got multiple values for keyword argument '" + key + "'");
    kwargs["pipeline"] = debias_pipeline.attr("data_pipeline");
    kwargs["identify_model"] = identify_model;
    kwargs["store"] = store;
    return cls(**kwargs);
}

void leak_init(py::object self, py::object pipeline, py::object /*train_model_segment*/, py::object nr_groups,
               py::object cluster_labels, py::object group_def, py::object steps, py::object store,
               py::object issue_metric, py::object name, py::object random_seed) {
    self.attr("name") = name_or_generated(name, "IdentifyPipeline", global("randint"));
    if (!truthy(issue_metric)) issue_metric = global("np").attr("corrcoef");
    self.attr("issue_metric") = issue_metric;
    self.attr("random_seed") = random_seed;
    if (truthy(steps)) {
        self.attr("steps") = steps;
    } else {
        py::list defaults;
        defaults.append(step("GetGroupLabelStep")(py::arg("group_def") = group_def, py::arg("nr_groups") = nr_groups,
                                                  py::arg("cluster_labels") = cluster_labels));
        for (const char* leak : {"TargetLeakageStep", "DemographicLeakageStep"})
            defaults.append(step(leak)(py::arg("issue_metric") = issue_metric, py::arg("issue_threshold") = 0.9,
                                       py::arg("group_threshold") = 1000));
        self.attr("steps") = defaults;
    }
    self.attr("store") = chosen_store(pipeline, store);
    seed_metric_dicts(self.attr("store"));
    py::object parent_id = truthy(pipeline) ? py::object(pipeline.attr("id")) : py::object(py::none());

    base_init(self, self.attr("name"), self.attr("steps"));

    if (truthy(pipeline)) self.attr("parent_id") = parent_id;
}

void init_identify_pipeline(py::module_ m) {
    g_module = m.inc_ref().ptr();
    m.attr("np") = import("numpy");
    m.attr("randint") = import("random").attr("randint");
    import_module("ruvo_core.pipelines.steps");
    py::module_ metrics = import_module("ruvo_core.metrics");
    m.attr("accuracy") = metrics.attr("accuracy");
    m.attr("true_pos_rate") = metrics.attr("true_pos_rate");
    py::module_ model = import_module("ruvo_core.model");
    m.attr("DefaultRandomForestClassifier") = model.attr("DefaultRandomForestClassifier");
    m.attr("Model") = model.attr("Model");
    m.attr("Store") = import_module("ruvo_core.store").attr("Store");
    m.attr("Pipeline") = import_module("ruvo_core.pipeline").attr("Pipeline");

    auto run = [](py::object self) { base_run(self); };

    // Defaults made once, shared by every call that relies on them.
    py::list identify_group_def;
    identify_group_def.append("unsupervised");
    identify_group_def.append("feature_level");
    py::object shared_identify_model = m.attr("DefaultRandomForestClassifier")();

    ClassBuilder(m, "IdentifyBiasSources", "Finds the segments on which the model is biased and the sources of bias.")
        .base(m.attr("Pipeline"))
        .attr("TYPE", py::str("identify"))
        .method("__init__", &identify_init, py::arg("pipeline") = py::none(), py::arg("identify_model") = py::none(),
                py::arg("train_model_segment") = false, py::arg("nr_groups") = py::none(),
                py::arg("cluster_labels") = py::none(), py::arg("group_def") = identify_group_def,
                py::arg("steps") = py::none(), py::arg("store") = py::none(), py::arg("fit_metrics") = py::none(),
                py::arg("bias_metric") = py::none(), py::arg("cutoff") = 0.4, py::arg("name") = py::none(),
                py::arg("random_seed") = 4)
        .class_method("from_debias_pipeline", &identify_from_debias, py::arg("debias_pipeline"),
                      py::arg("identify_model") = shared_identify_model)
        .method(
            "get_debias_params_by_key",
            [](py::object self, py::object key) { return bias_param_by_key(self.attr("store"), key); },
            py::arg("key"))
        .method("get_debias_params_all", store_getter("bias_params"))
        .method("get_metrics_for_pipeline", store_getter("computed_metrics"))
        .method("get_protected_metrics", store_getter("protected_metrics"))
        .method("get_diff_metrics", store_getter("diff_metrics"))
        .method("get_issues", store_getter("issues_summary"))
        .method("get_profile", store_getter("profiler_dataframe_top5"))
        .method("get_dataset", store_getter("dataset"))
        .method("auto_debias", [](py::object) {})
        .method("run", run)
        .build();

    py::list leak_group_def;
    leak_group_def.append("cluster_level");
    leak_group_def.append("feature_level");

    ClassBuilder(m, "IdentifyFeatureLeakPipeline",
                 "Flags features that leak the label or the protected attribute, segment by segment.")
        .base(m.attr("Pipeline"))
        .attr("TYPE", py::str("identify-feature-leak"))
        .method("__init__", &leak_init, py::arg("pipeline") = py::none(), py::arg("train_model_segment") = false,
                py::arg("nr_groups") = py::none(), py::arg("cluster_labels") = py::none(),
                py::arg("group_def") = leak_group_def, py::arg("steps") = py::none(), py::arg("store") = py::none(),
                py::arg("issue_metric") = py::none(), py::arg("name") = py::none(), py::arg("random_seed") = 4)
        .method(
            "get_debias_params_by_key",
            [](py::object self, py::object key) { return bias_param_by_key(self.attr("store"), key); },
            py::arg("key"))
        .method("get_debias_params_all", store_getter("bias_params"))
        .method("get_metrics_for_pipeline", store_getter("computed_metrics"))
        .method("get_protected_metrics", store_getter("protected_metrics"))
        .method("get_diff_metrics", store_getter("diff_metrics"))
        .method("get_profile", store_getter("profiler_dataframe_top5"))
        .method("get_dataset", store_getter("dataset"))
        .method("get_issues_all",
                [](py::object self) {
                    py::object store = self.attr("store");
                    return py::make_tuple(store.attr("target_leakage_data"), store.attr("demographic_leakage_data"));
                })
        .method("get_issues", store_getter("issues_summary"))
        .method("run", run)
        .build();
}

ModuleRegistrar registrar("ruvo_core.pipelines.identify_pipeline", init_identify_pipeline);

}  // namespace
}  // namespace ruvo::pipelines
