// How large the containers a load made are when walked as trees: repr, hash and
// JSON expand an object reached twice twice, so a few hundred bytes of memo
// references can stand for 2**40 items.
#pragma once

#include <unordered_set>

#include "pyclass.hpp"

namespace ruvo {
namespace loader {

// Refuses the load when a container reachable from `root` (a list, tuple, dict,
// set, deque, one of their subclasses, an object array; reached through the
// objects `made` holds too) counts more items as a tree than the row's work
// budget allows; any other object counts as one item.
void check_tree_sizes(py::handle root, const std::unordered_set<PyObject*>& made);

}  // namespace loader
}  // namespace ruvo
