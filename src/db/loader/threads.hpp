// Thread counts that loaded objects carry. Using an estimator or a booster starts
// as many threads as its count names, and a count no machine can run kills the
// process; a model saved on a larger machine names more than this one has. So every
// count is clamped to the CPUs this process may run on, wherever it lives.
#pragma once

#include <vector>

#include "db/loader/support.hpp"

namespace ruvo {
namespace loader {

// The CPUs this process may run on.
long long thread_limit();

// `count` within [-limit, limit]. Counts of 0 or below mean "all CPUs" (XGBoost) or
// "all CPUs but |count| - 1" (joblib), which every count below -limit means too.
long long clamp_threads(long long count);

// The thread counts each estimator holds (n_jobs, nthread, n_threads and their
// entries in parameter dicts and grids), clamped in place; a count that is not an
// integer or None is refused.
void clamp_estimator_threads(const std::vector<py::object>& estimators);

// Refuses an estimator whose verbose is not a bool or an integer of 0 or more, the
// range scikit-learn declares: joblib's progress report fails on a negative one.
void check_estimator_verbosity(const std::vector<py::object>& estimators);

}  // namespace loader
}  // namespace ruvo
