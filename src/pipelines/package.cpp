// ruvo_core.pipelines: the package that gathers the pipeline and step names.
#include "pyclass.hpp"

namespace ruvo {
namespace {

// Copies each listed name from the given module onto the package. A name the module lacks raises
// when its attr is read.
void bind(py::module_ m, const char* module, std::initializer_list<const char*> names) {
    py::module_ source = import_module(module);
    for (const char* name : names) m.attr(name) = source.attr(name);
}

// Importing each submodule here runs its init, so all the classes exist once the package loads.
void init_pipelines(py::module_ m) {
    bind(m, "ruvo_core.pipelines.data_pipeline", {"DataPipeline"});
    bind(m, "ruvo_core.pipelines.debias_pipeline", {"DebiasPipeline", "EvaluateSourcesBiasStep"});
    bind(m, "ruvo_core.pipelines.identify_pipeline", {"IdentifyBiasSources", "IdentifyFeatureLeakPipeline"});
    bind(m, "ruvo_core.pipelines.repair_pipeline", {"RepairResamplePipeline"});
    bind(m, "ruvo_core.pipelines.evaluate_debias_pipeline", {"EvaluateDebiasPipeline"});
    // These are the 20 step names and helpers re-exported from the steps module.
    bind(m, "ruvo_core.pipelines.steps",
         {"CalculateMetricsStep", "FitModelStep", "FitSegmentStep", "GetGroupLabelStep", "RankBiasedSegmentsStep",
          "CalculateRepairedMetricsStep", "FitRepairedModelStep", "ResampleBiasedSegmentsStep",
          "ResampleCustomSegmentsStep", "ResampleUnbiasedSegmentsStep", "make_repaired_dataset", "resample_group",
          "CalculatePipelineChangeStatsStep", "BinningStep", "make_binned_dataset", "NearestNeighborsStep",
          "ProfilerStep", "ProtectedStatsStep", "TargetLeakageStep", "DemographicLeakageStep"});

    // Checked name by name, these 27 entries are exactly the names bound above, so a star import
    // of the package yields all of them.
    py::list all;
    for (const char* name :
         {"DataPipeline", "DebiasPipeline", "IdentifyBiasSources", "RepairResamplePipeline", "FitModelStep",
          "CalculateMetricsStep", "GetGroupLabelStep", "FitSegmentStep", "RankBiasedSegmentsStep",
          "ResampleBiasedSegmentsStep", "resample_group", "make_repaired_dataset", "ResampleUnbiasedSegmentsStep",
          "ResampleCustomSegmentsStep", "FitRepairedModelStep", "CalculateRepairedMetricsStep",
          "CalculatePipelineChangeStatsStep", "BinningStep", "make_binned_dataset", "NearestNeighborsStep",
          "ProfilerStep", "ProtectedStatsStep", "EvaluateSourcesBiasStep", "EvaluateDebiasPipeline",
          "TargetLeakageStep", "DemographicLeakageStep", "IdentifyFeatureLeakPipeline"})
        all.append(name);
    m.attr("__all__") = all;
}

// Marked as a package, so the submodule names above resolve beneath it.
ModuleRegistrar registrar("ruvo_core.pipelines", init_pipelines, /*is_package=*/true);

}  // namespace
}  // namespace ruvo
