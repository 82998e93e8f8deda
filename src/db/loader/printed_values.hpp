// What numpy's printer takes to show an array or a record: repr and str format
// every value of an array of up to 1,000 (a larger one is summarized to three at
// each end of each axis), every field of every record and every item of a field's
// sub-array, padded to the widest; a frame's to_csv writes an array cell with
// str, and a list's repr shows its items with repr, at every reference.
#pragma once

#include <functional>
#include <unordered_map>
#include <vector>

#include "pyclass.hpp"

namespace ruvo {
namespace loader {

class PrintedValues {
public:
    // `tree_units`: what an object counts as a tree, whose repr an object array
    // shows as an item (some 8 characters a unit at most).
    explicit PrintedValues(std::function<size_t(PyObject*)> tree_units) : tree_units_(std::move(tree_units)) {}
    // Units (of some 174 ns) that showing `obj` takes, if it is an array or a
    // record (0 for anything else: a plain numpy scalar shows in a microsecond or two).
    size_t operator()(PyObject* obj) const;
    // The same for an array of `dtype` and `shape` (a record alone when empty).
    size_t of_shape(PyObject* dtype, const std::vector<size_t>& shape) const;
    // The characters showing an array of values (not objects) or a record takes at most.
    size_t chars(PyObject* obj) const;
    // Whether showing `holder` shows what it holds with repr or str: containers,
    // object arrays and objects of other libraries than numpy, pandas, SciPy,
    // scikit-learn and XGBoost, whose objects keep arrays as state they compute
    // with and show in their own way (an estimator's parameters are counted where
    // its repr is, shown_items).
    bool shows_items(PyObject* holder) const;
    // What `obj` counts as a tree.
    size_t tree_units(PyObject* obj) const { return tree_units_ ? tree_units_(obj) : 1; }
    // The characters an item's repr takes: text and bytes by what each character or
    // byte escapes to, an integer by its digits, anything else 8 a unit it counts as a tree.
    size_t text_width(PyObject* item) const;

private:
    struct Kind {
        size_t units = 0;  // formatting one value
        size_t width = 0;  // the characters it may take
        bool record = false;
    };
    const Kind& kind(PyObject* dtype, size_t depth) const;
    // Units that showing an object array takes: each item's repr, as wide as it is.
    size_t objects(PyObject* array, const std::vector<size_t>& shape) const;

    std::function<size_t(PyObject*)> tree_units_;

    mutable std::unordered_map<PyObject*, Kind> kinds_;         // by dtype
    mutable std::unordered_map<PyObject*, size_t> shown_;       // by object, while a walk runs
    mutable std::unordered_map<PyTypeObject*, bool> holders_;   // by class
};

}  // namespace loader
}  // namespace ruvo
