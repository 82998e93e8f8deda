// The connection pool of an in-memory SQLite database.
#pragma once

#include "pyclass.hpp"

namespace ruvo {

// Defines _SharedConnectionPool on ruvo_core.db.models and returns it.
py::object define_shared_connection_pool(py::module_ models, double wait_seconds);

}  // namespace ruvo
