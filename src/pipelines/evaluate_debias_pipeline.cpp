// ruvo_core.pipelines.evaluate_debias_pipeline: reads every analysis table of a
// debias pipeline before and after its repair.
#include "pipelines/common.hpp"

namespace ruvo::pipelines {
namespace {

// Names read through global(...) below (Store, randint, EvaluateSourcesBiasStep) are the ones
// init_evaluate_debias_pipeline sets on the module right after binding it, so the constructor
// relies on that init having run.
ModuleGlobals global;

void evaluate_init(py::object self, py::object data_pipeline, py::object debias_pipeline,
                   py::object identify_pipeline, py::object name, py::object steps, py::object /*store*/,
                   py::object random_seed) {
    // The check comes first because the two fallbacks below read data_pipeline and
    // identify_pipeline off debias_pipeline.
    if (!truthy(debias_pipeline)) raise(PyExc_ValueError, "The debias_pipeline parameter cannot be None");
    self.attr("debias_pipeline") = debias_pipeline;
    // A None or other falsy data_pipeline is taken from the debias pipeline, and identify_pipeline
    // below falls back the same way.
    self.attr("data_pipeline") = truthy(data_pipeline) ? data_pipeline : debias_pipeline.attr("data_pipeline");
    self.attr("identify_pipeline") =
        truthy(identify_pipeline) ? identify_pipeline : debias_pipeline.attr("identify_pipeline");
    // name_or_generated gets the class prefix and random.randint, the same pattern the other
    // pipelines use with their own prefixes.
    self.attr("name") = name_or_generated(name, "EvaluateDebiasPipeline", global("randint"));
    self.attr("random_seed") = random_seed;
    // Always a store of its own: the after-repair tables must not mix with anyone else's.
    self.attr("store") = global("Store")();
    // Without steps, each instance gets its own list holding one new EvaluateSourcesBiasStep.
    if (truthy(steps)) {
        self.attr("steps") = steps;
    } else {
        py::list defaults;
        defaults.append(global("EvaluateSourcesBiasStep")());
        self.attr("steps") = defaults;
    }
    py::object store = self.attr("store");
    // A new py::list is built on each pass, so every key defaults to a list of its own and
    // appending to one table never shows up under another key.
    for (const char* key : {"segment_labels", "all_segment_labels", "repaired_datasets", "profiler_dataframe_clean",
                            "profiler_dataframe_top5", "sampling_dataframe_clean", "proxy_dataframe_clean",
                            "corr_dataframe_clean", "issues_dataframe_final", "issues_summary"})
        store.attr("set_default")(key, py::list());
    seed_metric_dicts(store);
    store.attr("set_default")("compared_pred_metrics", py::list());

    // base_init runs only after name, steps and store are set; parent_id is written afterwards, so
    // it holds the debias pipeline's id whatever base_init leaves there.
    base_init(self, self.attr("name"), self.attr("steps"));

    self.attr("parent_id") = debias_pipeline.attr("id");
}

// Each table's getters after the repair (this pipeline's store) and before it.
struct RepairTable {
    // Name of the method that reads key from this pipeline's own store.
    const char* after;
    // Name of the method that reads the same key from debias_pipeline.store.
    const char* before;
    // Store attribute read by both methods; each key is also defaulted to an empty list in
    // evaluate_init.
    const char* key;
};
// Each row yields two methods, twelve in all. For example, the first row makes
// get_issues_list_after_repair return self.store.issues_dataframe_final and
// get_issues_list_before_repair return self.debias_pipeline.store.issues_dataframe_final.
constexpr RepairTable kRepairTables[] = {
    {"get_issues_list_after_repair", "get_issues_list_before_repair", "issues_dataframe_final"},
    {"get_corr_summary_after_repair", "get_corr_summary_before_repair", "corr_dataframe_clean"},
    {"get_proxy_summary_after_repair", "get_proxy_summary_before_repair", "proxy_dataframe_clean"},
    {"get_profiler_after_repair", "get_profiler_before_repair", "profiler_dataframe_clean"},
    {"get_profiler_top5_after_repair", "get_profiler_top5_before_repair", "profiler_dataframe_top5"},
    {"get_issues_summary_after_repair", "get_issues_summary_before_repair", "issues_summary"},
};

// A getter of the evaluated debias pipeline's store (the findings before the repair).
auto before_repair(const char* key) {
    // key points at a string literal from kRepairTables, so capturing the pointer stays valid for
    // the program's life; debias_pipeline is looked up at each call, so reassigning it changes
    // what later calls read.
    return [key](py::object self) -> py::object { return self.attr("debias_pipeline").attr("store").attr(key); };
}

void init_evaluate_debias_pipeline(py::module_ m) {
    // Bound before any attribute is set, so later global(...) lookups see the names assigned
    // below.
    global.bind(m);
    m.attr("randint") = import("random").attr("randint");
    import_names(m, {{"ruvo_core.pipeline", "Pipeline"}, {"ruvo_core.store", "Store"},
                     {"ruvo_core.pipelines.data_pipeline", "DataPipeline"},
                     {"ruvo_core.pipelines.debias_pipeline", "DebiasPipeline"},
                     {"ruvo_core.pipelines.debias_pipeline", "EvaluateSourcesBiasStep"}});

    ClassBuilder b(m, "EvaluateDebiasPipeline",
                   "Pipeline evaluates the results of the debias process from the DebiasPipeline.\n\n"
                   "    data_pipeline: source of the initial dataset, used as a baseline\n"
                   "    model: the model we'd like to debias\n"
                   "    metrics: the metric functions computed on the repaired dataset\n"
                   "    steps: the steps that evaluate the repaired dataset\n");
    b.base(m.attr("Pipeline"))
        .attr("TYPE", py::str("evaluate-debias"))
        .method("__init__", &evaluate_init, py::arg("data_pipeline") = py::none(),
                py::arg("debias_pipeline") = py::none(), py::arg("identify_pipeline") = py::none(),
                py::arg("name") = py::none(), py::arg("steps") = py::none(), py::arg("store") = py::none(),
                py::arg("random_seed") = 4)
        .method("init_steps", [](py::object) {})
        .method("get_debias_params_all", store_getter("bias_params"),
                py::doc("used to return all bias params artefacts in project"))
        .method("get_dataset", store_getter("dataset"))
        .method(
            "auto_debias", [](py::object) {}, py::doc("Default place to generate a default debias pipeline."));
    // Registers the after/before getter pair for every row of kRepairTables.
    for (const RepairTable& table : kRepairTables)
        b.method(table.after, store_getter(table.key)).method(table.before, before_repair(table.key));
    // These segment getters read this pipeline's store, which holds results of the identify run on
    // the repaired data.
    b.method("get_identify_segment_labels", store_getter("segment_labels"),
             py::doc(" Return segment labels from the Identify method ran on the repaired dataset"))
        .method(
            "get_identify_segment_all_labels", [](py::object self) { return segment_all_labels(self.attr("store")); },
            py::doc(" Return all segment labels from the Identify method ran on the repaired dataset"))
        .method(
            "get_identify_segment_by_label",
            [](py::object self, py::object name) { return segment_rows(self.attr("store"), name); },
            py::arg("name"),
            py::doc(" Returns the rows in the dataset that were flagged by the Identify         method ran on the "
                    "repaired dataset based on segment label "))
        .build();
}

// A namespace-scope object whose constructor is handed the module name and its init function.
ModuleRegistrar registrar("ruvo_core.pipelines.evaluate_debias_pipeline", init_evaluate_debias_pipeline);

}  // namespace
}  // namespace ruvo::pipelines
