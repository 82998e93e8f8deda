// The package root: creates the submodules in the order the package imports them,
// binds their public names on the root and publishes __version__ and __all__.
#include "pyclass.hpp"

#include <vector>

namespace ruvo {
namespace {

struct Binding {
    const char* module;
    std::vector<const char*> names;
};

// Import order of the root, with the names each step binds.
const std::vector<Binding>& import_steps() {
    static const std::vector<Binding> steps = {
        {"ruvo_core.biasparams", {"BiasParams"}},
        {"ruvo_core.dataset", {"Dataset"}},
        {"ruvo_core.dataset_loader", {"DatasetLoader", "dataset_loader_from_csv", "dataset_loader_from_pandas"}},
        {"ruvo_core.metrics",
         {"accuracy", "demographic_parity", "equal_odds_tnr", "equal_odds_tpr", "equal_opportunity", "metric_diff",
          "metric_protected", "true_neg_rate", "true_pos_rate", "predictions_changed"}},
        {"ruvo_core.model",
         {"DefaultLogisticRegression", "DefaultRandomForestClassifier", "DefaultXGBoostClassifier", "Model"}},
        {"ruvo_core.pipeline", {"Pipeline", "Step", "PipelineState"}},
        {"ruvo_core.pipelines",
         {"CalculateMetricsStep", "CalculateRepairedMetricsStep", "DataPipeline", "DebiasPipeline", "FitModelStep",
          "FitRepairedModelStep", "FitSegmentStep", "GetGroupLabelStep", "IdentifyBiasSources",
          "RankBiasedSegmentsStep", "RepairResamplePipeline", "ResampleBiasedSegmentsStep",
          "ResampleCustomSegmentsStep", "ResampleUnbiasedSegmentsStep", "make_repaired_dataset", "resample_group",
          "CalculatePipelineChangeStatsStep", "BinningStep", "make_binned_dataset", "NearestNeighborsStep",
          "ProfilerStep", "ProtectedStatsStep", "EvaluateSourcesBiasStep", "EvaluateDebiasPipeline",
          "TargetLeakageStep", "DemographicLeakageStep", "IdentifyFeatureLeakPipeline"}},
        {"ruvo_core.store", {"Store"}},
        {"ruvo_core.transforms", {"Dropna", "EncodeLabels"}},
        {"ruvo_core.utils",
         {"flag_biased_groups", "guess_cont_cat_col", "load_obj", "save_obj", "split_dataset", "load_sample"}},
        {"ruvo_core.project", {"get_current_project", "get_all_projects", "set_current_project", "Project"}},
        {"ruvo_core.db.handlers", {"startup"}},
    };
    return steps;
}

// The public names in the order of __all__; names whose module is not built yet
// are left out.
const std::vector<const char*>& public_names() {
    static const std::vector<const char*> names = {
        "BiasParams", "Dataset", "DatasetLoader", "dataset_loader_from_pandas", "dataset_loader_from_csv",
        "split_dataset", "guess_cont_cat_col", "save_obj", "load_obj", "flag_biased_groups", "Dropna",
        "EncodeLabels", "Pipeline", "Step", "DataPipeline", "DebiasPipeline", "IdentifyBiasSources",
        "RepairResamplePipeline", "ResampleBiasedSegmentsStep", "ResampleUnbiasedSegmentsStep",
        "ResampleCustomSegmentsStep", "resample_group", "make_repaired_dataset", "Model",
        "DefaultRandomForestClassifier", "DefaultXGBoostClassifier", "DefaultLogisticRegression", "accuracy",
        "true_pos_rate", "true_neg_rate", "equal_opportunity", "demographic_parity", "equal_odds_tnr",
        "equal_odds_tpr", "metric_diff", "metric_protected", "Store", "FitModelStep", "CalculateMetricsStep",
        "FitSegmentStep", "GetGroupLabelStep", "RankBiasedSegmentsStep", "FitRepairedModelStep",
        "CalculateRepairedMetricsStep", "load_sample", "predictions_changed", "CalculatePipelineChangeStatsStep",
        "BinningStep", "make_binned_dataset", "NearestNeighborsStep", "ProfilerStep", "ProtectedStatsStep",
        "EvaluateSourcesBiasStep", "EvaluateDebiasPipeline", "PipelineState", "TargetLeakageStep",
        "DemographicLeakageStep", "IdentifyFeatureLeakPipeline", "__version__", "get_current_project",
        "get_all_projects", "set_current_project", "Project",
    };
    return names;
}

void init_db(py::module_) {}

ModuleRegistrar db_registrar("ruvo_core.db", init_db, /*is_package=*/true);

}  // namespace
}  // namespace ruvo

PYBIND11_MODULE(ruvo_core, m) {
    using namespace ruvo;
    set_root_module(m);
    install_submodule_finder();
    m.attr("__path__") = py::list();
    m.attr("__package__") = "ruvo_core";

    for (const Binding& step : import_steps()) {
        py::module_ sub = import_module(step.module);
        for (const char* name : step.names) m.attr(name) = sub.attr(name);
    }

    // Every pipeline and project is recorded from here on, before any caller can
    // make one.
    m.attr("startup")();

    m.attr("__version__") = "1.1.0";
    py::list all;
    for (const char* name : public_names())
        if (py::hasattr(m, name)) all.append(name);
    m.attr("__all__") = all;
}
