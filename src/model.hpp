// What other modules need of ruvo_core.model.
#pragma once

#include <functional>

#include "pyclass.hpp"

namespace ruvo {

// Builds an estimator with XGBoost's deprecation notice for `use_label_encoder`
// silenced: the default XGBoost wrapper must pass that setting, so the notice would
// reach users who never chose it.
py::object build_estimator_quietly(const std::function<py::object()>& build);

}  // namespace ruvo
