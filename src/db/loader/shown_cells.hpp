// What showing a frame's, a series' or an index's object cells takes: pandas'
// pretty-printer formats each cell it shows, and within three levels of it each
// list, tuple, set, dict, array or other sequence it meets looks up two display
// options, matching every option's name against a pattern (80-140 us a sequence
// in a frame's repr, 40-75 in a series' or an index's, and 1.5-4 us an item it
// shows); what lies three levels down it shows with str, an array by numpy's printer.
// Each value it shows is written out as text, an item a sequence makes (a range's)
// as much as one the load made.
#pragma once

#include <functional>
#include <unordered_map>
#include <utility>
#include <vector>

#include "db/loader/printed_values.hpp"
#include "pyclass.hpp"

namespace ruvo {
namespace loader {

class ShownCells {
public:
    // `written`: what writing a value out as text takes beyond its length.
    ShownCells(const PrintedValues& printed, std::function<size_t(PyObject*)> written)
        : printed_(printed), written_(std::move(written)) {}
    // Units that showing the cells of `values` takes, an object array a frame's
    // block (columns by rows), a series or an index holds: the cells a repr shows.
    size_t operator()(PyObject* values) const;
    // The same for cells that `codes` pick from the object array `labels` (a
    // categorical's categories, a multi-index's level): the first 100 codes and the
    // last 50 count.
    size_t picked(PyObject* labels, PyObject* codes) const;

private:
    size_t cell(PyObject* obj, size_t level) const;
    size_t shown_whole(PyObject* obj) const;
    size_t numbers(PyObject* dtype, const std::vector<size_t>& shape, size_t level) const;

    const PrintedValues& printed_;
    std::function<size_t(PyObject*)> written_;
    mutable std::unordered_map<PyObject*, size_t> seen_[3];  // by level
    mutable std::vector<py::object> keep_;  // items made to read a cell by
};

}  // namespace loader
}  // namespace ruvo
