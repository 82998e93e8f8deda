// Objects that refer to their parts by number: a categorical's codes pick its
// categories and a multi-index's codes its levels' labels. Showing, hashing,
// comparing or writing one out walks the part at each code, so each code is a
// reference to what it picks, whatever holds the codes (a series, a frame's
// block, a categorical index, a level that is itself categorical).
#pragma once

#include <vector>

#include "pyclass.hpp"

namespace ruvo {
namespace loader {

struct Referred {
    std::vector<PyObject*> parts;  // each object a code picks (held by `keep`)
    std::vector<size_t> counts;    // how many codes pick it
    size_t units = 0;              // codes that pick a part holding no object (a number, a date)
    std::vector<py::object> keep;
};

// What writing out one label of `values` (what holds an index's labels) costs, in
// units, against an integer label, which counts one.
size_t units_per_code(py::handle values);

// The classes whose codes refer to parts, looked up once a walk.
class CodedParts {
public:
    CodedParts();
    // Adds what `obj`'s codes pick to `out`; false when it holds no codes.
    bool operator()(PyObject* obj, Referred& out) const;

private:
    PyObject* categorical_;
    PyObject* multi_index_;
};

}  // namespace loader
}  // namespace ruvo
