// ruvo_core.pipelines.repair_pipeline: the pipeline that repairs the training data
// by resampling the segments an identify pipeline did not flag.
#include "pipelines/common.hpp"

namespace ruvo::pipelines {
namespace {

ModuleGlobals global;

void repair_init(py::object self, py::object pipeline, py::object steps, py::object store, py::object debias_metrics,
                 py::object name, py::object random_seed) {
    // Stored as given; None is kept when no metrics are passed.
    self.attr("debias_metrics") = debias_metrics;
    self.attr("name") = name_or_generated(name, "RepairPipeline", global("randint"));
    self.attr("random_seed") = random_seed;
    // Precedence: an explicit store, else a child of the parent pipeline's store, else a new
    // Store.
    if (truthy(store))
        self.attr("store") = store;
    else if (truthy(pipeline))
        self.attr("store") = global("Store")(py::arg("parent_store") = pipeline.attr("store"));
    else
        self.attr("store") = global("Store")();
    // Seeding runs on whichever store was chosen, including one the caller passed.
    seed_metric_dicts(self.attr("store"));
    if (truthy(steps)) {
        self.attr("steps") = steps;
    } else {
        py::list defaults;
        // Each instance gets its own default step, built with ratio_resample 1.
        defaults.append(import_module("ruvo_core.pipelines.steps")
                            .attr("ResampleUnbiasedSegmentsStep")(py::arg("ratio_resample") = 1));
        self.attr("steps") = defaults;
    }
    // Read before base_init and assigned only after it, and only when a pipeline was passed.
    py::object parent_id = truthy(pipeline) ? py::object(pipeline.attr("id")) : py::object(py::none());

    base_init(self, self.attr("name"), self.attr("steps"));

    if (truthy(pipeline)) self.attr("parent_id") = parent_id;
}

void init_repair_pipeline(py::module_ m) {
    global.bind(m);
    m.attr("randint") = import("random").attr("randint");
    import_module("ruvo_core.pipelines.steps");
    import_names(m, {{"ruvo_core.store", "Store"}, {"ruvo_core.pipeline", "Pipeline"}});

    ClassBuilder(m, "RepairResamplePipeline",
                 "Repairs the training data by resampling the segments that were not flagged as biased.")
        .base(m.attr("Pipeline"))
        .attr("TYPE", py::str("repair"))
        .method("__init__", &repair_init, py::arg("pipeline") = py::none(), py::arg("steps") = py::none(),
                py::arg("store") = py::none(), py::arg("debias_metrics") = py::none(), py::arg("name") = py::none(),
                py::arg("random_seed") = 4)
        // A repair computes no metrics and holds no debias parameters of its own.
        .method(
            "get_debias_params_by_key", [](py::object, py::object) { return py::none(); }, py::arg("key"))
        .method("get_debias_params_all", [](py::object) { return py::list(); })
        .method("get_metrics_for_pipeline", [](py::object) { return py::list(); })
        .method("get_protected_metrics", [](py::object) { return py::list(); })
        .method("get_diff_metrics", [](py::object) { return py::list(); })
        .method("get_dataset", store_getter("dataset"))
        .method("auto_debias", [](py::object) {})
        .build();
}

// Registers init_repair_pipeline under this module name.
ModuleRegistrar registrar("ruvo_core.pipelines.repair_pipeline", init_repair_pipeline);

}  // namespace
}  // namespace ruvo::pipelines
