// ruvo_core.pipelines: the package that gathers the pipeline and step names.
#include "pyclass.hpp"

namespace ruvo {
namespace {

void init_pipelines(py::module_ m) {
    py::module_ steps = import_module("ruvo_core.pipelines.steps");
    for (const char* name : {"FitModelStep", "CalculateMetricsStep", "FitRepairedModelStep",
                             "CalculateRepairedMetricsStep", "CalculatePipelineChangeStatsStep",
                             "ResampleBiasedSegmentsStep", "ResampleUnbiasedSegmentsStep",
                             "ResampleCustomSegmentsStep", "resample_group", "make_repaired_dataset"})
        m.attr(name) = steps.attr(name);
    for (const char* name :
         {"ProfilerStep", "ProtectedStatsStep", "TargetLeakageStep", "DemographicLeakageStep"})
        m.attr(name) = steps.attr(name);
    for (const char* name : {"GetGroupLabelStep", "FitSegmentStep", "RankBiasedSegmentsStep", "BinningStep",
                             "make_binned_dataset", "NearestNeighborsStep"})
        m.attr(name) = steps.attr(name);
}

ModuleRegistrar registrar("ruvo_core.pipelines", init_pipelines, /*is_package=*/true);

}  // namespace
}  // namespace ruvo
