// What other modules need of ruvo_core.model.
#pragma once

#include <functional>
#include <string>

#include "pyclass.hpp"

namespace ruvo {

// Builds an estimator with XGBoost's deprecation notice for `use_label_encoder`
// silenced: the default XGBoost wrapper must pass that setting, so the notice would
// reach users who never chose it.
py::object build_estimator_quietly(const std::function<py::object()>& build);

// Refuses with TypeError what a pipeline or step cannot use as its model: an estimator
// not wrapped in Model, or a class given for an instance. `owner` and `argument` name
// the call ("DataPipeline", "model"). Run before anything is recorded.
void require_model(py::handle value, const std::string& owner, const char* argument);

}  // namespace ruvo
