// Helpers shared by the checks of fitted estimators.
#pragma once

#include <string>

#include "db/loader/support.hpp"

namespace ruvo {
namespace loader {

// An attribute from the instance's own dict (no property, no __getattr__ runs); a
// use of one the instance lacks refuses the row, naming it.
Found own(py::handle obj, const char* name);

// Raises "a <Class>'s <what>".
[[noreturn]] void wrong(py::handle estimator, const std::string& what);

// A fitted classifier's class count: its classes_ is an exact 1-D ndarray, and its
// n_classes_ (when it has one) an integer equal to classes_' length.
long long class_count(py::handle estimator);

// A fitted ensemble with warm_start set is refused (unless its module is trusted).
void check_no_warm_start(py::handle estimator);

// An exact int or numpy integer.
bool is_number(py::handle obj);

// How a count that sizes a fit may stand to the count fitted.
enum class Stated {
    Equal,
    NoSmaller,  // a fit that may have stopped early
    NoLarger,   // a fit that may have continued from another model
};

// A hyperparameter that sizes a fit (n_estimators, max_iter) against the `fitted`
// count: an integer standing to it as `stated` says.
void check_fitted_count(py::handle estimator, const char* param, long long fitted, Stated stated,
                        const char* counted);

// The state of a scikit-learn estimator (a class of a `sklearn.` module) was saved by
// the installed scikit-learn: the checks know that version's layout, and scikit-learn
// warns while it restores another's.
void check_sklearn_version(py::handle estimator, py::handle state);

// HistGradientBoostingClassifier and what it holds.
void check_hist_gradient_boosting(py::handle estimator);
void check_bin_mapper(py::handle mapper);

}  // namespace loader
}  // namespace ruvo
