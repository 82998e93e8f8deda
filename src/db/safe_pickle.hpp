// The restricted unpickler through which stored pipelines are loaded.
#pragma once

#include "pyclass.hpp"

namespace ruvo {

// Defines TRUSTED_MODULES, RestrictedUnpickler and restricted_loads on
// ruvo_core.db.models.
void define_restricted_unpickler(py::module_ models);

}  // namespace ruvo
