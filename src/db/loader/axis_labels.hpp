// What a frame's axis labels cost when a frame is written out once per value of
// the other axis: to_json encodes each label to text once, then copies that text
// for each column (its default orient) or each row ("records", "index", "table"),
// some 10 ns a byte.
#pragma once

#include <functional>

#include "pyclass.hpp"

namespace ruvo {
namespace loader {

// The units (one a label, plus one for each 8 bytes of text) the labels of the
// index `axis` are written as: text and bytes by their length, numbers, dates and
// other fixed-width labels one each, and an object label by `object_units`, its
// size as a tree. A multi-index's or categorical index's codes each count the label
// they pick.
size_t label_text_units(py::handle axis, const std::function<size_t(PyObject*)>& object_units);

}  // namespace loader
}  // namespace ruvo
