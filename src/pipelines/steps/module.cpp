// ruvo_core.pipelines.steps: the imports every step family reads, then the step
// classes and module functions in their definition order.
#include "pipelines/steps/steps.hpp"

namespace ruvo::steps {

// The shared lookup object the step files read. init_steps binds it to the module before any step
// class is defined.
ModuleGlobals global;

namespace {

// Copies each listed attribute of the module that import returns onto m under the same name, so
// step code can read, for example, m.attr("DataFrame").
void bind(py::module_ m, const char* module, std::initializer_list<const char*> names) {
    py::module_ source = import(module);
    for (const char* n : names) m.attr(n) = source.attr(n);
}

// Does the same copying as bind, but gets the source module through import_module rather than
// import.
void bind_package(py::module_ m, const char* module, std::initializer_list<const char*> names) {
    py::module_ source = import_module(module);
    for (const char* n : names) m.attr(n) = source.attr(n);
}

// The order matters: step_class reads m.attr("Step"), which is only set by the bind_package call
// for ruvo_core.pipeline. Every define_ call therefore has to come after the imports.
void init_steps(py::module_ m) {
    global.bind(m);
    bind(m, "logging", {"Logger"});
    bind(m, "typing", {"Callable", "List", "Type"});
    m.attr("np") = import("numpy");
    bind(m, "pandas.core.frame", {"DataFrame"});
    bind(m, "sklearn.cluster", {"KMeans"});
    bind(m, "scipy.stats", {"entropy"});
    bind(m, "sklearn.neighbors", {"NearestNeighbors"});
    bind(m, "sklearn.preprocessing", {"StandardScaler"});
    m.attr("json") = import("json");
    m.attr("pd") = import("pandas");
    bind_package(m, "ruvo_core.metrics",
                 {"accuracy", "metric_diff", "predictions_changed", "true_pos_rate", "metric_protected"});
    bind_package(m, "ruvo_core.model", {"Model"});
    bind_package(m, "ruvo_core.pipeline", {"Step"});
    bind_package(m, "ruvo_core.dataset", {"Dataset"});
    bind_package(m, "ruvo_core.utils", {"flag_biased_groups", "split_dataset"});

    // The step classes and module functions are defined in their definition order. Each class
    // takes Step, bound above, as its base.
    define_FitModelStep(m);
    define_CalculateMetricsStep(m);
    define_GetGroupLabelStep(m);
    define_generate_cluster_labels(m);
    define_FitSegmentStep(m);
    define_RankBiasedSegmentsStep(m);
    define_ResampleBiasedSegmentsStep(m);
    define_ResampleUnbiasedSegmentsStep(m);
    define_resample_group(m);
    define_make_repaired_dataset(m);
    define_ResampleCustomSegmentsStep(m);
    define_FitRepairedModelStep(m);
    define_CalculateRepairedMetricsStep(m);
    define_CalculatePipelineChangeStatsStep(m);
    define_BinningStep(m);
    define_make_binned_dataset(m);
    define_NearestNeighborsStep(m);
    define_ProfilerStep(m);
    define_ProtectedStatsStep(m);
    define_TargetLeakageStep(m);
    define_DemographicLeakageStep(m);
}

// A static object that pairs the module name with init_steps when this translation unit is loaded.
ModuleRegistrar registrar("ruvo_core.pipelines.steps", init_steps);

}  // namespace

// Builds a class whose base is the module's Step attribute. It needs init_steps to have bound Step
// first.
ClassBuilder step_class(py::module_ m, const char* name, const char* doc) {
    ClassBuilder builder(m, name, doc);
    builder.base(m.attr("Step"));
    return builder;
}

}  // namespace ruvo::steps
