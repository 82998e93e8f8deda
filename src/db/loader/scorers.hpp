// The scorers HistGradientBoosting's early stopping keeps in its `_scorer`: those
// scikit-learn builds from a scoring name, and the passthrough of scoring=None.
#pragma once

#include <string>

#include "pyclass.hpp"

namespace ruvo {
namespace loader {

// A scorer class, score function or passthrough scorer that genuine pickles of such a
// scorer name, by the module and name they name it by; an empty object for anything
// else. Imports sklearn.metrics (never a module the row chooses).
py::object scorer_global(const std::string& module, const std::string& name);
// Whether the class is one of scikit-learn's scorer classes built from a scoring name.
// Never imports: false while sklearn.metrics is not loaded.
bool is_scorer_class(PyTypeObject* type);
// A scorer once given its state: exactly the class, score function, sign and
// keyword arguments that get_scorer builds for one scoring name.
void check_scorer(py::handle scorer);
// Whether `value` is what a genuine fit holds as the estimator's attribute `name`: a
// checked scorer or the passthrough scorer, in a HistGradientBoostingClassifier's `_scorer`.
bool held_scorer(py::handle estimator, const std::string& name, py::handle value);

}  // namespace loader
}  // namespace ruvo
