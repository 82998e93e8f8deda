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

// Repair by resampling.
void define_ResampleBiasedSegmentsStep(py::module_ m);
void define_ResampleUnbiasedSegmentsStep(py::module_ m);
void define_resample_group(py::module_ m);
void define_make_repaired_dataset(py::module_ m);
void define_ResampleCustomSegmentsStep(py::module_ m);

// Bias-source and leakage analysis.
void define_ProfilerStep(py::module_ m);
void define_ProtectedStatsStep(py::module_ m);
void define_TargetLeakageStep(py::module_ m);
void define_DemographicLeakageStep(py::module_ m);

// Shared helpers of the step families.
// A step class: base Step, the module's name, the class doc (may be null).
ClassBuilder step_class(py::module_ m, const char* name, const char* doc);
// Runs `body`; a Python error of `type` is logged with `message` and its traceback
// and reported as false, anything else propagates. Steps use it around the store
// reads that earlier steps may not have produced.
template <typename Body>
bool guarded(py::handle log, PyObject* type, const char* message, Body&& body) {
    try {
        body();
        return true;
    } catch (py::error_already_set& e) {
        if (!e.matches(type)) throw;
        log_exception(log, py::str(message), e);
        return false;
    }
}

// The module's namespace, shared by the step files: global("np"), global("Dataset"), ...
extern ModuleGlobals global;

// The seven keyword arguments every metric call receives: the predictions, labels and
// protected values given, and the four values of the bias question `bias_params`.
py::dict metric_call_kwargs(py::handle pred, py::handle label, py::handle protected_values, py::handle bias_params);
// The module's `function` ("metric_diff" or "metric_protected") called with
// metric=metric and the keyword arguments `kw`.
py::object call_group_metric(const char* function, py::handle metric, const py::dict& kw);

}  // namespace ruvo::steps
