// The restricted unpickler through which stored pipelines are loaded.
#pragma once

#include "pyclass.hpp"

namespace ruvo {

// Defines TRUSTED_MODULES, RestrictedUnpickler and restricted_loads on
// ruvo_core.db.models.
void define_restricted_unpickler(py::module_ models);

// The pipeline stored in a row's blob, given the row's id (None for a row not yet
// stored): anything else, or a failed load, raises pickle.UnpicklingError naming it.
py::object load_stored_pipeline(py::handle raw, py::handle id);

}  // namespace ruvo
