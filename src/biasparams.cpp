// ruvo_core.biasparams: the bias question as a collections.namedtuple.
#include "pyclass.hpp"

namespace ruvo {
namespace {

void init_biasparams(py::module_ m) {
    m.attr("__doc__") = py::none();
    py::object namedtuple = import("collections").attr("namedtuple");
    m.attr("namedtuple") = namedtuple;
    py::list fields;
    // The order here is the positional order of BiasParams(...) and of its tuple unpacking; the
    // loader builds instances positionally.
    for (const char* f : {"protected", "privileged", "unprivileged", "positive_outcome_label", "negative_outcome_label"})
        fields.append(f);
    // module= sets the class's __module__ to this module's name, so pickle looks BiasParams up
    // here rather than in collections.
    m.attr("BiasParams") = namedtuple("BiasParams", fields, py::arg("module") = m.attr("__name__"));
}

ModuleRegistrar registrar("ruvo_core.biasparams", init_biasparams);

}  // namespace
}  // namespace ruvo
