// What other modules need of ruvo_core.pipeline.
#pragma once

#include <string>
#include <vector>

#include "pyclass.hpp"

namespace ruvo {

// A pipeline's run runs its phases: the pipelines among its steps, and its
// identify_pipeline and repair_pipeline (an evaluation runs the latter again).
// Returns a pipeline reached from `roots` that reaches itself through them, or None.
// Reads instance dicts only: no attribute hook of a stored object runs.
py::object pipeline_reaching_itself(const std::vector<py::object>& roots);

// "the pipeline 'Deb' reaches itself through its steps or phases".
std::string reaching_itself(py::handle pipeline);

// Raises ValueError when `pipeline` reaches a pipeline that reaches itself: its run
// would run that one inside its own run until the interpreter's recursion limit.
void refuse_reaching_itself(py::handle pipeline);

}  // namespace ruvo
