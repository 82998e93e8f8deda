// How large the objects a load made are when walked as trees: repr, JSON and
// deep copies expand an object reached twice twice, so a few hundred bytes of
// memo references can stand for 2**40 items.
#pragma once

#include <unordered_set>

#include "pyclass.hpp"

namespace ruvo {
namespace loader {

// Refuses the load when a container reachable from `root` (lists, tuples,
// dicts, sets, deques, their subclasses, object arrays, and through the objects
// `made` holds) counts more items as a tree than the row's work budget allows.
void check_tree_sizes(py::handle root, const std::unordered_set<PyObject*>& made);

}  // namespace loader
}  // namespace ruvo
