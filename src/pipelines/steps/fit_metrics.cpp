// Steps that fit the pipeline's model and file its fairness metrics.
#include <functional>
#include <initializer_list>
#include <optional>
#include <string>
#include <utility>

#include "pipelines/steps/steps.hpp"

namespace ruvo::steps {
namespace {

// Compares `name` with each listed C string in turn and stops at the first match; an empty list
// gives false.
bool in(const std::string& name, std::initializer_list<const char*> names) {
    for (const char* n : names)
        if (name == n) return true;
    return false;
}

// Metrics whose plain value repeats another one, and those whose group difference
// says nothing about bias.
bool computed_excluded(const std::string& name) {
    // Metrics are matched by their `__name__` alone, so any callable carrying one of these names
    // is treated the same way, whatever its module.
    return in(name, {"equal_opportunity", "equal_odds_tpr", "equal_odds_tnr"});
}
// These names are left out of the difference list only. They still get a `metric_protected` entry,
// and `computed_excluded` decides their plain value separately.
bool diff_excluded(const std::string& name) { return in(name, {"accuracy", "true_pos_rate", "true_neg_rate"}); }

// Reads `__name__` from the callable. A metric object without that attribute raises
// `AttributeError`, which leaves the step before anything is filed.
std::string metric_name(py::handle metric) { return py::str(metric.attr("__name__")); }

// Fit an unfitted model; refit a fitted one only when asked.
void fit_or_refit(py::handle log, py::handle model, py::handle x, py::handle y, py::handle refit) {
    // Only a model whose `model_fitted` is false is fitted unconditionally. A fitted model is
    // fitted again only when `refit` is truthy. With `refit` false it is left as it is and nothing
    // is logged.
    if (!truthy(model.attr("model_fitted"))) {
        log.attr("info")("Fitting model");
        model.attr("fit")(x, y);
    } else if (truthy(model.attr("model_fitted")) && truthy(refit)) {
        log.attr("info")("Refitting model");
        model.attr("fit")(x, y);
    }
}

// Predictions the step made itself are made again at every execution (the model
// may have been refitted, or the data replaced); predictions given by the caller
// are kept. The marker attribute remembers which object the step made.
py::object predictions(py::handle self, const std::function<py::object()>& predict) {
    // `pred` and `_own_pred` are compared by identity, not by value. Example: constructed with
    // `pred=None`, the first execution predicts and stores the result in both attributes. A second
    // execution finds them identical and predicts again. If the caller later assigns its own array
    // to `pred`, the identity test fails and that array is kept.
    py::object pred = self.attr("pred");
    bool own = py::hasattr(self, "_own_pred") && pred.is(self.attr("_own_pred"));
    if (pred.is_none() || own) {
        pred = predict();
        self.attr("pred") = pred;
        self.attr("_own_pred") = pred;
    }
    return pred;
}

// The repaired dataset a step works on: the newest unless the step names one by
// position or by id. Raises IndexError when there is none to take.
py::object chosen_repaired_dataset(py::handle self, py::handle pipeline) {
    // A truthy `repaired_dataset_id` takes precedence over the index. The first dataset whose `id`
    // compares equal (Python `==`) is returned, and an id with no match raises `IndexError`
    // itself. Without an id, the index or `-1` is passed straight to Python indexing, so an empty
    // list or an out-of-range index raises `IndexError` from there.
    py::object datasets = pipeline.attr("store").attr("repaired_datasets");
    py::object index = self.attr("repaired_dataset_index");
    py::object wanted_id = self.attr("repaired_dataset_id");
    if (truthy(wanted_id)) {
        for (py::handle dataset : datasets)
            if (py::object(dataset.attr("id")).equal(wanted_id)) return py::reinterpret_borrow<py::object>(dataset);
        raise(PyExc_IndexError, "no repaired dataset with id " + py::str(wanted_id).cast<std::string>());
    }
    if (truthy(index)) return datasets[index];
    return datasets[py::int_(-1)];
}

// The metric lists filed in the pipeline's store under the step's pipeline name, in
// the order given.
void file_metrics(py::handle self, py::handle pipeline,
                  std::initializer_list<std::pair<const char*, const py::list&>> lists) {
    // Each store attribute named in `lists` is indexed by the step's `pipeline_name`. Executing
    // again under the same name replaces the lists filed before.
    py::object name = self.attr("pipeline_name");
    py::object store = pipeline.attr("store");
    for (const auto& [key, list] : lists) store.attr(key)[name] = list;
}

// The model comes from `get_model()` and is trained on the step's own `x` and `y`, not on any
// dataset in the store.
void execute_fit_model(py::object self, py::object log, py::object pipeline, py::kwargs) {
    py::object model = pipeline.attr("get_model")();
    fit_or_refit(log, model, self.attr("x"), self.attr("y"), self.attr("refit"));
}

void execute_calculate_metrics(py::object self, py::object log, py::object pipeline, py::kwargs) {
    // `predict` runs on the step's `x` only when `predictions` decides the stored `pred` must be
    // remade.
    py::object pred = predictions(self, [&] { return pipeline.attr("model").attr("predict")(self.attr("x")); });
    py::list computed, protected_list, diff;
    // Builds a fresh keyword dict at each call, from the step's own `label`, `protected` and
    // `bias_params`.
    auto kwargs = [&] {
        return metric_call_kwargs(pred, self.attr("label"), self.attr("protected"), self.attr("bias_params"));
    };
    // Each metric gets a protected entry, and a plain value unless its name is excluded. The
    // differences come from a second pass over `metrics`, which must therefore be iterable twice.
    // The default list is.
    for (py::handle metric : self.attr("metrics")) {
        if (!computed_excluded(metric_name(metric))) computed.append(metric(**kwargs()));
        protected_list.append(call_group_metric("metric_protected", metric, kwargs()));
    }
    for (py::handle metric : self.attr("metrics"))
        if (!diff_excluded(metric_name(metric))) diff.append(call_group_metric("metric_diff", metric, kwargs()));
    // The lists are filed under the step's `pipeline_name`, which defaults to the string
    // "pipeline_name", not the pipeline's own name.
    file_metrics(self, pipeline,
                 {{"computed_metrics", computed}, {"protected_metrics", protected_list}, {"diff_metrics", diff}});
    log.attr("info")("Computed metrics for the initial dataset");
}

void execute_fit_repaired_model(py::object self, py::object log, py::object pipeline, py::kwargs) {
    // Only touches `store.repaired_datasets`. When `guarded` reports false for the
    // `AttributeError`, the step ends without fitting anything.
    if (!guarded(log, PyExc_AttributeError,
                 "No repaired datasets are available in the                pipeline store for the "
                 "FitRepairedModelStep",
                 [&] { (void)py::object(pipeline.attr("store").attr("repaired_datasets")); }))
        return;
    py::object dataset;
    // An `IndexError` from choosing the dataset, whether from a missing id, an empty list or a bad
    // index, likewise ends the step without fitting.
    if (!guarded(log, PyExc_IndexError, "There were no repaired datasets available",
                 [&] { dataset = chosen_repaired_dataset(self, pipeline); }))
        return;
    py::object model = pipeline.attr("get_model")();
    // The repaired dataset's training split is used, with the same fit-or-refit rule as
    // `FitModelStep`.
    fit_or_refit(log, model, dataset.attr("x_train"), dataset.attr("y_train"), self.attr("refit"));
}

// The pipeline's metrics, then the step's extra ones, each function once.
py::list repaired_step_metrics(py::handle self, py::handle pipeline) {
    // Merges the pipeline's metrics with the step's extras, removing repeats by set membership.
    // Example: pipeline `[a, b]` with step `[b, c]` gives `[a, b, c]`. Without extras, the
    // pipeline's list is copied as is, repeats included.
    py::list metrics;
    py::object pipeline_metrics = pipeline.attr("metrics");
    if (!truthy(self.attr("step_metrics"))) {
        for (py::handle f : pipeline_metrics) metrics.append(f);
        return metrics;
    }
    py::list both;
    for (py::handle f : pipeline_metrics) both.append(f);
    for (py::handle f : self.attr("step_metrics")) both.append(f);
    py::set seen;
    for (py::handle f : both)
        if (!seen.contains(f)) {
            seen.add(f);
            metrics.append(f);
        }
    return metrics;
}

void execute_calculate_repaired_metrics(py::object self, py::object log, py::object pipeline, py::kwargs) {
    // The fallback is written back to the step, so later executions keep the first pipeline's
    // name.
    if (!truthy(self.attr("pipeline_name"))) self.attr("pipeline_name") = pipeline.attr("name");
    // One message serves both failure paths below.
    const char* missing = " There is no repaired dataset available for CalculateRepairedMetricsStep";
    if (!guarded(log, PyExc_AttributeError, missing,
                 [&] { (void)py::object(pipeline.attr("store").attr("repaired_datasets")); }))
        return;
    py::object dataset;
    if (!guarded(log, PyExc_IndexError, missing, [&] { dataset = chosen_repaired_dataset(self, pipeline); }))
        return;
    // Predictions use the chosen dataset's validation features, and are remade under the same rule
    // as in `CalculateMetricsStep`.
    py::object pred =
        predictions(self, [&] { return pipeline.attr("model").attr("predict")(dataset.attr("x_valid")); });

    py::list computed, diff, protected_list;
    // Unlike the initial metrics step, no name is excluded here: every metric yields a plain
    // value, a difference and a protected entry. The labels and protected values are the dataset's
    // validation ones, and `bias_params` comes from the store, not the step.
    for (py::handle metric : repaired_step_metrics(self, pipeline)) {
        auto kwargs = [&] {
            return metric_call_kwargs(pred, dataset.attr("y_valid"), dataset.attr("protected_valid"),
                                      pipeline.attr("store").attr("bias_params"));
        };
        computed.append(metric(**kwargs()));
        diff.append(call_group_metric("metric_diff", metric, kwargs()));
        protected_list.append(call_group_metric("metric_protected", metric, kwargs()));
    }
    // The three lists are filed in this order under `pipeline_name`.
    file_metrics(self, pipeline,
                 {{"computed_metrics", computed}, {"diff_metrics", diff}, {"protected_metrics", protected_list}});
    log.attr("info")("Computed metrics for the repaired dataset");
}

// The owner's model, fitted on the dataset's training part when it is not fitted
// yet; a fitted model is used as it is, whatever it was fitted on.
py::object fitted_model(py::handle log, py::handle owner, py::handle dataset, const char* notice) {
    // `refit` plays no part here: a model that is already fitted is used without checking what
    // data it saw.
    py::object model = owner.attr("get_model")();
    if (!truthy(model.attr("model_fitted"))) {
        log.attr("info")(notice);
        model.attr("fit")(dataset.attr("x_train"), dataset.attr("y_train"));
    }
    return model;
}

// The running pipeline's validation predictions on its newest repaired dataset, or
// nothing (logged) when it has none or no model to fit.
std::optional<py::object> repaired_predictions(py::handle log, py::handle pipeline) {
    // Always takes the newest repaired dataset; this step has no index or id of its own.
    py::object repaired;
    if (!guarded(log, PyExc_IndexError, "No repaired dataset is available for CalculatePipelineChangeStatsStep",
                 [&] { repaired = pipeline.attr("store").attr("repaired_datasets")[py::int_(-1)]; }))
        return std::nullopt;
    py::object model;
    // Any `AttributeError` raised while getting or fitting the model is reported with this one
    // message.
    if (!guarded(log, PyExc_AttributeError,
                 "The running pipeline has no model that can be fitted for CalculatePipelineChangeStatsStep",
                 [&] { model = fitted_model(log, pipeline, repaired, "Fitting model on the repaired dataset"); }))
        return std::nullopt;
    return model.attr("predict")(repaired.attr("x_valid"));
}

// The step's baseline pipeline's validation predictions, or nothing (logged) when it has no
// dataset or no model to fit.
std::optional<py::object> baseline_predictions(py::handle self, py::handle log) {
    // A `baseline_pipeline` left at `None`, or a store without `dataset`, raises `AttributeError`
    // here. The step then logs and returns.
    py::object dataset;
    if (!guarded(log, PyExc_AttributeError,
                 "No baseline pipeline dataset is available for CalculatePipelineChangeStatsStep",
                 [&] { dataset = self.attr("baseline_pipeline").attr("store").attr("dataset"); }))
        return std::nullopt;
    py::object model;
    if (!guarded(log, PyExc_AttributeError,
                 "The baseline pipeline has no model that can be fitted for CalculatePipelineChangeStatsStep", [&] {
                     model = fitted_model(log, self.attr("baseline_pipeline"), dataset,
                                          "Fitting model on the baseline pipeline dataset");
                 }))
        return std::nullopt;
    return model.attr("predict")(dataset.attr("x_valid"));
}

// The running pipeline is tried first. If it yields nothing, the baseline is never read or fitted.
void execute_pipeline_change_stats(py::object self, py::object log, py::object pipeline, py::kwargs) {
    auto predf = repaired_predictions(log, pipeline);
    if (!predf) return;
    auto predi = baseline_predictions(self, log);
    if (!predi) return;
    // Unlike the missing-data cases above, which only log, a length mismatch raises an error out
    // of the step.
    if (py::len(*predf) != py::len(*predi))
        raise(PyExc_IndexError,
              "The length of the array with model predictions for the baseline pipeline validation "
              "dataset is different than the length of the array with model predictions for the "
              "pipeline validation dataset. The two arrays with predictions cannot be compared");

    // `bias_params` is reread for each metric. Each result is appended to the store's existing
    // `compared_pred_metrics` list, so repeated executions add further entries rather than
    // replacing them.
    for (py::handle metric : self.attr("metrics")) {
        py::object bias_params = pipeline.attr("store").attr("bias_params");
        py::object result = metric(py::arg("predi") = *predi, py::arg("predf") = *predf,
                                   py::arg("positive_outcome_label") = bias_params.attr("positive_outcome_label"),
                                   py::arg("negative_outcome_label") = bias_params.attr("negative_outcome_label"));
        pipeline.attr("store").attr("compared_pred_metrics").attr("append")(result);
        log.attr("info")("compare pipeline predictions");
    }
}

}  // namespace

// The keys are the keyword names every metric function is called with. `bias_params` must provide
// all four label and group attributes, or the call fails with `AttributeError`.
py::dict metric_call_kwargs(py::handle pred, py::handle label, py::handle protected_values, py::handle bias_params) {
    py::dict kw;
    kw["pred"] = pred;
    kw["label"] = label;
    kw["protected"] = protected_values;
    kw["positive_outcome_label"] = bias_params.attr("positive_outcome_label");
    kw["negative_outcome_label"] = bias_params.attr("negative_outcome_label");
    kw["privileged"] = bias_params.attr("privileged");
    kw["unprivileged"] = bias_params.attr("unprivileged");
    return kw;
}

// Looks up the module-level function named `function` and calls it with the metric plus the
// keyword dict, such as `metric_diff(metric=..., pred=..., ...)`.
py::object call_group_metric(const char* function, py::handle metric, const py::dict& kw) {
    return global(function)(py::arg("metric") = metric, **kw);
}

// `refit` defaults to true, so executing again on a fitted model retrains it on `x` and `y`.
void define_FitModelStep(py::module_ m) {
    step_class(m, "FitModelStep", "Step for training the model")
        .method(
            "__init__",
            [](py::object self, py::object x, py::object y, py::object refit) {
                self.attr("x") = x;
                self.attr("y") = y;
                self.attr("refit") = refit;
            },
            py::arg("x"), py::arg("y"), py::arg("refit") = true)
        .method("execute", &execute_fit_model, py::arg("log"), py::arg("pipeline"))
        .build();
}

void define_CalculateMetricsStep(py::module_ m) {
    // This list is created once, when the class is defined. Every step built without `metrics`
    // shares this one list object.
    py::list default_metrics;
    default_metrics.append(m.attr("true_pos_rate"));
    step_class(m, "CalculateMetricsStep", nullptr)
        .method(
            "__init__",
            [](py::object self, py::object x, py::object pred, py::object label, py::object protected_values,
               py::object bias_params, py::object metrics, py::object pipeline_name) {
                // The constructor only stores its arguments, and all of them default to `None`
                // except `metrics` and `pipeline_name`.
                self.attr("metrics") = metrics;
                self.attr("x") = x;
                self.attr("pred") = pred;
                self.attr("label") = label;
                self.attr("protected") = protected_values;
                self.attr("bias_params") = bias_params;
                self.attr("pipeline_name") = pipeline_name;
            },
            py::arg("x") = py::none(), py::arg("pred") = py::none(), py::arg("label") = py::none(),
            py::arg("protected") = py::none(), py::arg("bias_params") = py::none(),
            py::arg("metrics") = default_metrics, py::arg("pipeline_name") = "pipeline_name")
        .method("execute", &execute_calculate_metrics, py::arg("log"), py::arg("pipeline"))
        .build();
}

// With neither index nor id given, the newest repaired dataset is fitted.
void define_FitRepairedModelStep(py::module_ m) {
    step_class(m, "FitRepairedModelStep", "Fit the model to a repaired dataset in the pipeline store.")
        .method(
            "__init__",
            [](py::object self, py::object index, py::object id, py::object refit) {
                self.attr("refit") = refit;
                self.attr("repaired_dataset_index") = index;
                self.attr("repaired_dataset_id") = id;
            },
            py::arg("repaired_dataset_index") = py::none(), py::arg("repaired_dataset_id") = py::none(),
            py::arg("refit") = true)
        .method("execute", &execute_fit_repaired_model, py::arg("log"), py::arg("pipeline"))
        .build();
}

// `pipeline_name` left at `None` is filled from the running pipeline at execution; `step_metrics`
// left at `None` uses the pipeline's metrics alone.
void define_CalculateRepairedMetricsStep(py::module_ m) {
    step_class(m, "CalculateRepairedMetricsStep", nullptr)
        .method(
            "__init__",
            [](py::object self, py::object index, py::object id, py::object pred, py::object step_metrics,
               py::object pipeline_name) {
                self.attr("step_metrics") = step_metrics;
                self.attr("pred") = pred;
                self.attr("repaired_dataset_index") = index;
                self.attr("repaired_dataset_id") = id;
                self.attr("pipeline_name") = pipeline_name;
            },
            py::arg("repaired_dataset_index") = py::none(), py::arg("repaired_dataset_id") = py::none(),
            py::arg("pred") = py::none(), py::arg("step_metrics") = py::none(),
            py::arg("pipeline_name") = py::none())
        .method("execute", &execute_calculate_repaired_metrics, py::arg("log"), py::arg("pipeline"))
        .build();
}

void define_CalculatePipelineChangeStatsStep(py::module_ m) {
    step_class(m, "CalculatePipelineChangeStatsStep",
               "Compare the validation predictions of a baseline pipeline with those of the running pipeline.")
        .method(
            "__init__",
            [](py::object self, py::object baseline_pipeline, py::object metrics) {
                // Both `None` and an empty list are replaced by a new list holding the module's
                // `predictions_changed`, looked up when the step is constructed.
                if (!truthy(metrics)) {
                    py::list fresh;
                    fresh.append(global("predictions_changed"));
                    metrics = fresh;
                }
                self.attr("metrics") = metrics;
                self.attr("baseline_pipeline") = baseline_pipeline;
            },
            py::arg("baseline_pipeline") = py::none(), py::arg("metrics") = py::none())
        .method("execute", &execute_pipeline_change_stats, py::arg("log"), py::arg("pipeline"))
        .build();
}

}  // namespace ruvo::steps
