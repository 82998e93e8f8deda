// What a frame's axis labels cost when a frame is written out once per value of
// the other axis: to_json encodes each label to text once, then copies that text
// for each column (its default orient) or each row ("records", "index", "table"),
// some 10 ns a byte.
#pragma once

#include <functional>

#include "pyclass.hpp"

namespace ruvo {
namespace loader {

// The bytes of text the labels of the index `axis` are written as, about: text and
// bytes their length, an integer its digits, another number or date 8, and an
// object label 8 for each unit `object_units` (its size as a tree) counts. A
// multi-index's or categorical index's codes each count the label they pick.
size_t label_text_bytes(py::handle axis, const std::function<size_t(PyObject*)>& object_units);

}  // namespace loader
}  // namespace ruvo
