// Helpers shared by the ready-made pipelines of ruvo_core.pipelines.
#pragma once

#include "pyclass.hpp"

namespace ruvo::pipelines {

// Logged when a pipeline is handed a model that is already fitted.
extern const char* const kDataLeakWarning;

// `name` when truthy, else `prefix` followed by randint(1, 1000) drawn through
// `randint` (the module's own binding, so callers can replace it).
py::object name_or_generated(py::handle name, const char* prefix, py::handle randint);

// Pipeline.__init__(self, name=..., steps=..., project=...), as a subclass calls it.
void base_init(py::handle self, py::handle name, py::handle steps, py::handle project = py::none());
// Pipeline.run(self).
void base_run(py::handle self);

// `model` and `metrics` of a data or debias pipeline: the arguments when truthy, else a
// new default random forest and a new list holding true_pos_rate, as the calling
// module binds them. A model that is no model wrapper raises TypeError first.
void set_model_and_metrics(py::handle self, py::handle model, py::handle metrics, const ModuleGlobals& global);

// The data-leak warning on the pipeline's log when its `model` is already fitted.
void warn_if_fitted(py::handle self);

// `from <from_module> import *` for a module without __all__.
void star_import(py::module_ into, py::handle from_module);

// The three metric dictionaries, seeded in the store where no store of the chain has them.
void seed_metric_dicts(py::handle store);

// getattr(bias_params, key, None) on the store's bias parameters.
py::object bias_param_by_key(py::handle store, py::handle key);

// The segment accessors of the debias and evaluate-debias pipelines.
py::object segment_all_labels(py::handle store);
py::tuple segment_rows(py::handle store, py::handle label);

// A getter method body that returns store.<key>.
inline auto store_getter(const char* key) {
    // py::object, not an accessor: the store read must happen before the temporary
    // that holds the store goes away.
    return [key](py::object self) -> py::object { return self.attr("store").attr(key); };
}

// One store getter method per (method name, store key) pair, in order.
void store_getters(ClassBuilder& b, std::initializer_list<std::pair<const char*, const char*>> getters);

}  // namespace ruvo::pipelines
