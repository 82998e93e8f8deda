// ruvo_core.pipelines.data_pipeline: the baseline pipeline that fits a model on one
// dataset and measures it.
#include "pipelines/common.hpp"

namespace ruvo::pipelines {
namespace {

// The methods look up Store, the step classes and randint through this by name at call time;
// init_data_pipeline binds it to the module.
ModuleGlobals global;

// The truth test of a table given in the loader's place fails in pandas, naming nothing.
bool loader_given(py::handle dataset_loader) {
    // Truth-testing a pandas DataFrame raises ValueError. The note is attached and the same
    // exception re-raised.
    try {
        return truthy(dataset_loader);
    } catch (py::error_already_set& e) {
        add_note(e, [] {
            return py::str("DataPipeline's dataset_loader is a DatasetLoader, not a table: build one with "
                           "dataset_loader_from_pandas(table, label=..., bias_params=...)");
        });
        throw;
    }
}

void data_init(py::object self, py::object dataset_loader, py::object dataset, py::object bias_params,
               py::object model, py::object metrics, py::object store, py::object steps, py::object name,
               py::object project) {
    // Runs first, so a model that is not a model wrapper raises TypeError before any attribute is
    // set.
    set_model_and_metrics(self, model, metrics, global);
    self.attr("name") = name_or_generated(name, "DataPipeline", global("randint"));
    // A falsy store argument is replaced by a new Store.
    self.attr("store") = truthy(store) ? store : global("Store")();

    py::object own_store = self.attr("store");
    // A truthy loader wins: the dataset and bias_params arguments are then ignored.
    if (loader_given(dataset_loader)) {
        self.attr("dataset_loader") = dataset_loader;
        own_store.attr("dataset") = dataset_loader.attr("initial_dataset");
        own_store.attr("bias_params") = dataset_loader.attr("bias_params");
    } else if (truthy(dataset)) {
        own_store.attr("dataset") = dataset;
        own_store.attr("bias_params") = bias_params;
        // The store is written before this check, so with dataset given and bias_params None the
        // store holds both values when the ValueError is raised.
        if (!truthy(bias_params))
            raise(PyExc_ValueError, "A DataPipeline object needs bias parameters passed in the bias_params variable");
    } else {
        // Neither a truthy loader nor a truthy dataset: nothing is read.
        raise(PyExc_ValueError, "A DataPipeline object needs a Dataset or a Dataset Loader object to read data from");
    }
    own_store.attr("model") = model;
    own_store.attr("set_default")("repaired_datasets", py::list());
    seed_metric_dicts(own_store);

    // Uses self.name, which may be the generated one. The two warnings are logged only after the
    // base initialiser has run.
    base_init(self, self.attr("name"), steps, project);

    warn_if_fitted(self);
    self.attr("log").attr("warning")(
        "Ruvo removed the column encoding the protected attribute values from the dataset. The models are fitted "
        "and metrics are computed on a dataset without the protected attribute column. The protected attribute "
        "values can be found in the protected_train or protected_valid fields of each dataset");
}

void data_init_steps(py::object self) {
    // Steps already set are kept; only an empty or missing list gets the defaults.
    if (truthy(self.attr("steps"))) return;
    py::object store = self.attr("store");
    py::object d = store.attr("dataset");
    py::list steps;
    // Fits on the train split, then measures on the valid split with pred None and the protected
    // valid values. Binning runs last.
    steps.append(global("FitModelStep")(d.attr("x_train"), d.attr("y_train"), py::arg("refit") = true));
    steps.append(global("CalculateMetricsStep")(
        py::arg("x") = d.attr("x_valid"), py::arg("pred") = py::none(), py::arg("label") = d.attr("y_valid"),
        py::arg("protected") = d.attr("protected_valid"), py::arg("bias_params") = store.attr("bias_params"),
        py::arg("metrics") = self.attr("metrics"), py::arg("pipeline_name") = self.attr("name")));
    steps.append(global("BinningStep")());
    self.attr("steps") = steps;
}

// Binds the globals, then copies the public names of the steps module and imports the classes and
// functions the methods look up. It also exposes randint as a module attribute, where
// global("randint") finds it.
void init_data_pipeline(py::module_ m) {
    global.bind(m);
    star_import(m, import_module("ruvo_core.pipelines.steps"));
    import_names(m, {{"ruvo_core.biasparams", "BiasParams"}, {"ruvo_core.store", "Store"},
                     {"ruvo_core.dataset_loader", "DatasetLoader"}, {"ruvo_core.metrics", "true_pos_rate"},
                     {"ruvo_core.model", "DefaultRandomForestClassifier"}, {"ruvo_core.model", "Model"},
                     {"ruvo_core.pipeline", "Pipeline"}});
    m.attr("randint") = import("random").attr("randint");

    // DataPipeline subclasses the imported Pipeline with TYPE "data". Its getters read the store
    // or the pipeline's model at call time.
    ClassBuilder(m, "DataPipeline", "The Data Pipeline")
        .base(m.attr("Pipeline"))
        .attr("TYPE", py::str("data"))
        .method("__init__", &data_init, py::arg("dataset_loader") = py::none(), py::arg("dataset") = py::none(),
                py::arg("bias_params") = py::none(), py::arg("model") = py::none(), py::arg("metrics") = py::none(),
                py::arg("store") = py::none(), py::arg("steps") = py::none(), py::arg("name") = py::none(),
                py::arg("project") = py::none())
        .method("init_steps", &data_init_steps)
        // The baseline has no debias parameters of its own to look up.
        .method(
            "get_debias_params_by_key", [](py::object, py::object) { return py::none(); }, py::arg("key"),
            py::doc("used to return bias params artefacts logged by Name"))
        .method("get_debias_params_all", store_getter("bias_params"),
                py::doc("used to return all bias params artefacts in project"))
        .method("get_metrics_for_pipeline", store_getter("computed_metrics"),
                py::doc("return metrics calculated on dataset in pipeline"))
        .method("get_diff_metrics", store_getter("diff_metrics"),
                py::doc("return metrics calculated as the difference between privileged and\n        unprivileged"))
        .method("get_protected_metrics", store_getter("protected_metrics"),
                py::doc("return dict with protected metrics"))
        .method("get_dataset", store_getter("dataset"))
        .method(
            "get_model_architecture", [](py::object self) -> py::object { return self.attr("model").attr("model_architecture"); },
            py::doc("Return the model's architecture"))
        .method(
            "get_model_fit", [](py::object self) -> py::object { return self.attr("model").attr("model_fitted"); },
            py::doc("Return the model's fit"))
        .method(
            "get_model", [](py::object self) -> py::object { return self.attr("model"); },
            py::doc("Get the model from the pipeline"))
        .method(
            "auto_debias", [](py::object) {}, py::doc("Default place to generate a default debias pipeline."))
        .build();
}

// Ties init_data_pipeline to the module name ruvo_core.pipelines.data_pipeline.
ModuleRegistrar registrar("ruvo_core.pipelines.data_pipeline", init_data_pipeline);

}  // namespace
}  // namespace ruvo::pipelines
