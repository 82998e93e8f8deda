// Checks of the states and arguments that numpy, pandas, scikit-learn and XGBoost
// trust: each raises pickle.UnpicklingError before the library sees a bad one.
#pragma once

#include <utility>
#include <vector>

#include "db/loader/support.hpp"

namespace ruvo {
namespace loader {

// numpy
long long element_count(py::handle shape);
void check_usable_dtype(py::handle dtype);
long long itemsize(py::handle dtype);
long long byte_size(long long count, py::handle dtype);
void check_array_parts(py::handle shape, py::handle dtype, py::handle fortran, py::handle data);
void check_array_state(py::handle state);
void check_masked_array_state(py::handle state);
void check_dtype_state(py::handle dtype, py::handle state);
void check_words(py::handle words, size_t size, const char* what);
void check_bit_generator_state(const std::string& name, py::handle state);
void check_random_state(py::handle target, py::handle state);
// Refuses containers that free what they hold by plain recursion nested in one another.
void check_unchained(py::handle item);

// scikit-learn
void check_tree_args(py::handle args);
void check_tree_state(py::handle tree, py::handle state);
void check_neighbour_tree_state(py::handle tree, py::handle state);
void check_distance_state(py::handle state);
// Estimators given state by a load: their trees must agree with their feature counts.
void check_estimators(const std::vector<py::object>& estimators);

// pandas
void check_placements(py::handle axes, const std::vector<std::pair<py::object, py::object>>& blocks, size_t ndim);
void check_manager_args(py::handle args);
void check_manager_state(py::handle manager, py::handle state);
void check_block_args(py::handle args);
void check_backed_array_state(py::handle target, py::handle state);
void check_index_args(py::handle args, const char* module, const char* base);

// XGBoost
void check_booster_state(py::handle state);

// ruvo_core
// Objects of the package's classes that a load gave state to: each must hold what
// its constructor guarantees (and the objects their fields hold, in turn).
void check_package_objects(const std::vector<py::object>& objects);

}  // namespace loader
}  // namespace ruvo
