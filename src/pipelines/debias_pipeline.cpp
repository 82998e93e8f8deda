// ruvo_core.pipelines.debias_pipeline: the pipeline that finds and repairs bias over
// a data pipeline, and the step that repeats the analysis on its repaired data.
#include "pipelines/common.hpp"
#include "model.hpp"
#include "pipeline.hpp"

#include <array>
#include <cstddef>

namespace ruvo::pipelines {
namespace {

ModuleGlobals global;

// Where the debias pipeline remembers the first repaired dataset one of its own runs produced.
constexpr const char* kOwnRepaired = "_own_repaired_dataset";

// The given steps, unless an identify or repair pipeline fixes them: the repair then the
// repaired model's fit and metrics, or the identify then the model's fit and metrics.
py::object debias_steps(py::object self, py::object steps, py::object identify_pipeline,
                        py::object repair_pipeline) {
    bool identify = truthy(identify_pipeline);
    py::list list;
    if (truthy(repair_pipeline)) {
        if (identify) list.append(identify_pipeline);
        list.append(repair_pipeline);
        list.append(global("FitRepairedModelStep")());
        list.append(global("CalculateRepairedMetricsStep")(py::arg("pipeline_name") = self.attr("name")));
        return std::move(list);
    }
    if (!identify) return steps;
    py::object own_store = self.attr("store");
    py::object d = own_store.attr("dataset");
    list.append(identify_pipeline);
    list.append(global("FitModelStep")(d.attr("x_train"), d.attr("y_train"), py::arg("refit") = true));
    list.append(global("CalculateMetricsStep")(
        py::arg("x") = d.attr("x_valid"), py::arg("pred") = py::none(), py::arg("label") = d.attr("y_valid"),
        py::arg("protected") = d.attr("protected_valid"), py::arg("bias_params") = own_store.attr("bias_params"),
        py::arg("metrics") = self.attr("metrics"), py::arg("pipeline_name") = self.attr("name")));
    return std::move(list);
}

void debias_init(py::object self, py::object data_pipeline, py::object model, py::object metrics, py::object store,
                 py::object steps, py::object identify_pipeline, py::object repair_pipeline, py::object name,
                 py::object random_seed) {
    set_model_and_metrics(self, model, metrics, global);
    self.attr("name") = name_or_generated(name, "DebiasPipeline", global("randint"));
    if (!truthy(data_pipeline))
        raise(PyExc_ValueError, "The DebiasPipeline needs a DataPipeline object that stores the dataset to be evaluated");
    self.attr("random_seed") = random_seed;
    self.attr("data_pipeline") = data_pipeline;
    self.attr("identify_pipeline") = identify_pipeline;
    self.attr("repair_pipeline") = repair_pipeline;
    self.attr("store") =
        truthy(store) ? store : global("Store")(py::arg("parent_store") = data_pipeline.attr("store"));

    py::object chosen = debias_steps(self, steps, identify_pipeline, repair_pipeline);
    py::object own_store = self.attr("store");

    own_store.attr("set_default")("repaired_datasets", py::list());
    own_store.attr("set_default")("thresholds", py::list());
    seed_metric_dicts(own_store);
    // A list: CalculatePipelineChangeStatsStep appends its results to it.
    own_store.attr("set_default")("compared_pred_metrics", py::list());

    base_init(self, self.attr("name"), chosen);

    self.attr("parent_id") = data_pipeline.attr("id");
    warn_if_fitted(self);
}

// The list the repair steps append to, or None when the store chain has none.
py::object repaired_list(py::handle self) {
    try {
        return self.attr("store").attr("repaired_datasets");
    } catch (py::error_already_set& e) {
        if (!e.matches(PyExc_AttributeError)) throw;
        return py::none();
    }
}

// Runs the base loop, pointing the repaired-model steps at the dataset that this
// run's repair phase appends, so they never pick up one that an earlier run or
// another debias pipeline over the same data pipeline left at the end of the list.
void debias_run(py::object self) {
    refuse_reaching_itself(self);
    std::size_t before = 0;
    bool tracked = true;
    py::object list = repaired_list(self);
    if (!list.is_none()) {
        try {
            before = py::len(list);
        } catch (py::error_already_set&) {
            tracked = false;
        }
    }
    if (tracked && truthy(self.attr("repair_pipeline"))) {
        py::object steps = self.attr("steps");
        if (py::isinstance<py::list>(steps)) {
            py::object fit_step = global("FitRepairedModelStep");
            py::object metrics_step = global("CalculateRepairedMetricsStep");
            for (py::handle step : steps)
                if (py::isinstance(step, fit_step) || py::isinstance(step, metrics_step))
                    step.attr("repaired_dataset_index") = py::int_(before);
        }
    }

    base_run(self);

    if (!tracked || py::hasattr(self, kOwnRepaired)) return;
    list = repaired_list(self);
    if (list.is_none()) return;
    std::size_t after = 0;
    try {
        after = py::len(list);
    } catch (py::error_already_set&) {
        return;
    }
    if (after > before) self.attr(kOwnRepaired) = list[py::int_(before)];
}

// The first repaired dataset this pipeline's own runs produced; IndexError when
// none of them produced one (or it is no longer in the store's list).
py::object debias_repaired_dataset(py::object self) {
    py::object list = self.attr("store").attr("repaired_datasets");
    if (py::hasattr(self, kOwnRepaired)) {
        py::object own = self.attr(kOwnRepaired);
        for (py::handle dataset : list)
            if (dataset.is(own)) return own;
    }
    raise(PyExc_IndexError, "list index out of range");
}

// An unfitted copy of a model wrapper: the wrapper copied, its estimator cloned.
py::object unfitted_copy(py::handle model) {
    py::object copy = import("copy").attr("copy")(model);
    copy.attr("model_architecture") = build_estimator_quietly([&] {
        return import("sklearn.base").attr("clone")(model.attr("model_architecture"), py::arg("safe") = false);
    });
    copy.attr("model_fitted") = py::none();
    return copy;
}

constexpr std::array<const char*, 10> kEvaluatedKeys = {
    "segment_labels",          "all_segment_labels",      "repaired_datasets",     "profiler_dataframe_clean",
    "profiler_dataframe_top5", "sampling_dataframe_clean", "proxy_dataframe_clean", "corr_dataframe_clean",
    "issues_dataframe_final",  "issues_summary"};

// The debias pipeline's own repaired dataset; its bare IndexError gets a note on why
// there may be none.
py::object repaired_to_evaluate(py::handle debias) {
    try {
        return debias.attr("get_repaired_dataset")();
    } catch (py::error_already_set& e) {
        if (e.matches(PyExc_IndexError))
            add_note(e, [&] {
                return py::str("The debias pipeline {!r} has no repaired dataset of its own to evaluate. It makes one "
                               "when it runs with a repair_pipeline whose repair resamples at least one segment; "
                               "none is resampled when no segment was flagged as biased (its log says why).")
                    .format(py::getattr(debias, "name", py::none()));
            });
        throw;
    }
}

void evaluate_sources_execute(py::object, py::object /*log*/, py::object pipeline, py::kwargs) {
    py::object debias = pipeline.attr("debias_pipeline");
    py::object data = pipeline.attr("data_pipeline");
    py::object repaired_dataset = repaired_to_evaluate(debias);
    py::object bias_params = data.attr("store").attr("bias_params");

    // The caller's models stay as they are: the nested pipelines fit copies.
    py::object new_data_pipeline =
        global("DataPipeline")(py::arg("dataset") = repaired_dataset, py::arg("bias_params") = bias_params,
                               py::arg("model") = unfitted_copy(data.attr("model")),
                               py::arg("metrics") = data.attr("metrics"));
    new_data_pipeline.attr("run")();

    py::object new_debias_pipeline = global("DebiasPipeline")(
        py::arg("data_pipeline") = new_data_pipeline, py::arg("model") = unfitted_copy(debias.attr("model")),
        py::arg("metrics") = debias.attr("metrics"), py::arg("identify_pipeline") = pipeline.attr("identify_pipeline"));
    new_debias_pipeline.attr("run")();

    // Everything is read before anything is written, so a missing key leaves the
    // running pipeline's store as it was.
    py::object source = new_debias_pipeline.attr("store");
    std::array<py::object, kEvaluatedKeys.size()> values;
    for (std::size_t i = 0; i < kEvaluatedKeys.size(); ++i) values[i] = source.attr(kEvaluatedKeys[i]);
    py::object target = pipeline.attr("store");
    for (std::size_t i = 0; i < kEvaluatedKeys.size(); ++i) target.attr(kEvaluatedKeys[i]) = values[i];
    // The copied masks select rows of the evaluated dataset; keep it beside them.
    target.attr("dataset") = repaired_dataset;
    target.attr("bias_params") = bias_params;
}

void define_debias_pipeline(py::module_ m) {
    ClassBuilder b(m, "DebiasPipeline",
                   " The DebiasPipeline calculates metrics on the Repaired datasets\n\n"
                   "    data_pipeline: source of the initial dataset, used as a baseline\n"
                   "    model: the model we'd like to debias\n"
                   "    metrics: the metric functions computed on the repaired dataset\n"
                   "    steps: identify and repair pipelines used to debias\n");
    b.base(m.attr("Pipeline"))
        .attr("TYPE", py::str("debias"))
        .method("__init__", &debias_init, py::arg("data_pipeline") = py::none(), py::arg("model") = py::none(),
                py::arg("metrics") = py::none(), py::arg("store") = py::none(), py::arg("steps") = py::none(),
                py::arg("identify_pipeline") = py::none(), py::arg("repair_pipeline") = py::none(),
                py::arg("name") = py::none(), py::arg("random_seed") = 4)
        // The steps are fixed by the constructor.
        .method("init_steps", [](py::object) {})
        .method(
            "get_debias_params_by_key", [](py::object, py::object) { return py::none(); }, py::arg("key"),
            py::doc("used to return bias params artefacts logged by Name"))
        .method("get_debias_params_all", store_getter("bias_params"),
                py::doc("used to return all bias params artefacts in project"));
    store_getters(b, {{"get_metrics_for_pipeline", "computed_metrics"}, {"get_protected_metrics", "protected_metrics"},
                      {"get_diff_metrics", "diff_metrics"}, {"get_dataset", "dataset"}});
    b.method("get_repaired_dataset", &debias_repaired_dataset)
        .method("get_model_architecture",
                [](py::object self) -> py::object { return self.attr("model").attr("model_architecture"); })
        .method("get_model_fit", [](py::object self) -> py::object { return self.attr("model").attr("model_fitted"); })
        .method("get_model", [](py::object self) -> py::object { return self.attr("model"); })
        .method(
            "auto_debias", [](py::object) {}, py::doc("Default place to generate a default debias pipeline."));
    store_getters(b, {{"get_thresholds", "thresholds"}, {"get_profiler", "profiler_dataframe_clean"},
                      {"get_profiler_top5", "profiler_dataframe_top5"}, {"get_issues_summary", "issues_summary"},
                      {"get_issues_list", "issues_dataframe_final"}, {"get_sampling_summary", "sampling_dataframe_clean"},
                      {"get_proxy_summary", "proxy_dataframe_clean"}, {"get_corr_summary", "corr_dataframe_clean"}});
    b.method("get_identify_segment_all_labels", [](py::object self) { return segment_all_labels(self.attr("store")); })
        .method(
            "get_identify_segment_by_label",
            [](py::object self, py::object name) { return segment_rows(self.attr("store"), name); },
            py::arg("name"))
        .method("run", &debias_run)
        .build();
}

void init_debias_pipeline(py::module_ m) {
    global.bind(m);
    import_module("ruvo_core.pipelines.data_pipeline");
    star_import(m, import_module("ruvo_core.pipelines.steps"));
    import_names(m, {{"ruvo_core.pipelines.data_pipeline", "DataPipeline"}, {"ruvo_core.store", "Store"},
                     {"ruvo_core.metrics", "true_pos_rate"}, {"ruvo_core.model", "DefaultRandomForestClassifier"},
                     {"ruvo_core.model", "Model"}, {"ruvo_core.pipeline", "Pipeline"}, {"ruvo_core.pipeline", "Step"}});
    m.attr("randint") = import("random").attr("randint");

    define_debias_pipeline(m);
    ClassBuilder(m, "EvaluateSourcesBiasStep", " Apply an identify method on a repaired dataset")
        .base(m.attr("Step"))
        .method("__init__", [](py::object) {})
        .method("execute", &evaluate_sources_execute, py::arg("log"), py::arg("pipeline"))
        .build();
}

ModuleRegistrar registrar("ruvo_core.pipelines.debias_pipeline", init_debias_pipeline);

}  // namespace
}  // namespace ruvo::pipelines
