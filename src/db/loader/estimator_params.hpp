// The parameters of the installed libraries' estimator classes, read from the classes.
#pragma once

#include <vector>

#include "pyclass.hpp"

namespace ruvo {
namespace loader {

struct ShownParameter {
    py::object name;
    bool compared;  // repr prints it only where it differs from its default, found by comparing
};

// What an estimator of class `type` prints as its parameters: every name its constructors
// take (through **kwargs to the next base's, as XGBoost's get_params reads them, and the
// **kwargs dict itself). Read once a process.
const std::vector<ShownParameter>& shown_parameters(py::handle type);

}  // namespace loader
}  // namespace ruvo
