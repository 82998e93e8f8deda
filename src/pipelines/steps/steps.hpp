// The one Python module ruvo_core.pipelines.steps, filled by several C++ files
// (one per family of steps), each defining its classes on the module.
#pragma once

#include "pyclass.hpp"

namespace ruvo::steps {

// Model fitting and metrics.
void define_FitModelStep(py::module_ m);
void define_CalculateMetricsStep(py::module_ m);
void define_FitRepairedModelStep(py::module_ m);
void define_CalculateRepairedMetricsStep(py::module_ m);
void define_CalculatePipelineChangeStatsStep(py::module_ m);

// Segmentation.
void define_GetGroupLabelStep(py::module_ m);
void define_generate_cluster_labels(py::module_ m);
void define_FitSegmentStep(py::module_ m);
void define_RankBiasedSegmentsStep(py::module_ m);
void define_BinningStep(py::module_ m);
void define_make_binned_dataset(py::module_ m);
void define_NearestNeighborsStep(py::module_ m);

// Shared helpers of the step families.
// A step class: base Step, the module's name, the class doc (may be null).
ClassBuilder step_class(py::module_ m, const char* name, const char* doc);
// The module's own global (what a Python step reads as a module-level name).
py::object module_global(const char* name);

}  // namespace ruvo::steps
