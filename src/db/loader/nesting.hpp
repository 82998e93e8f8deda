// How deep the objects a row builds nest, counted where CPython frees or hashes
// them by plain C recursion: a chain of a few hundred thousand defaultdicts,
// deques, tuples, slices or array views kills the process when it is freed.
#pragma once

#include <unordered_map>
#include <vector>

#include "pyclass.hpp"

namespace ruvo {
namespace loader {

class Nesting {
public:
    // The longest chain a row may build.
    static constexpr int kLimit = 64;

    // An object the load made: its height from what it holds now.
    void made(py::handle obj);
    // Objects added to `target` (items of a container, elements of an object array).
    void added(py::handle target, const py::object* items, size_t count);
    // Whether `obj` is freed with the trashcan (which bounds the recursion itself)
    // and may change after it was made: its height is not counted.
    static bool resets(PyTypeObject* type);
    // 1 when the object is counted (and so held alive here), else 0.
    Py_ssize_t holds(py::handle obj) const { return heights_.count(obj.ptr()) ? 1 : 0; }
    // What hashing `obj` costs: CPython caches the hash of text and bytes but
    // rehashes a tuple's items (and a big integer's digits) at every use.
    size_t hash_cost(py::handle obj) const;

private:
    int height(PyObject* obj) const;
    void record(py::handle obj, int height);

    std::unordered_map<PyObject*, int> heights_;
    std::unordered_map<PyObject*, size_t> tuple_costs_;
    // Keeps every counted object alive, so that its address is never reused.
    std::vector<py::object> alive_;
};

}  // namespace loader
}  // namespace ruvo
