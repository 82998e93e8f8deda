/*
 * Shared helpers for the ready-made pipelines. They set a generated name when none is given, call
 * the base Pipeline's __init__ and run, copy a module's public names, and seed the store's metric
 * dictionaries. They also read store attributes, turning AttributeError into None or a clearer
 * message, and give a pipeline its default model and metrics. The base class is looked up from
 * ruvo_core.pipeline on each call rather than held.
 */
#include "pipelines/common.hpp"
#include "model.hpp"

namespace ruvo::pipelines {

const char* const kDataLeakWarning =
    "Warning: potential data leak. You are evaluating a fitted model. If you use the same dataset that you used "
    "to train the model and you pass on just the training/validation/test split without passing on which was "
    "your validation dataset when you fitted the model, some observations that were previously in train can now "
    "be in test - which can skew your results";

py::object name_or_generated(py::handle name, const char* prefix, py::handle randint) {
    if (truthy(name)) return py::reinterpret_borrow<py::object>(name);
    // With name None, prefix "DataPipeline" and randint returning 42, the result is
    // "DataPipeline42".
    return py::str(prefix) + py::str(randint(1, 1000));
}

namespace {
py::object pipeline_class() { return import_module("ruvo_core.pipeline").attr("Pipeline"); }
}  // namespace

void base_init(py::handle self, py::handle name, py::handle steps, py::handle project) {
    py::object init = pipeline_class().attr("__init__");
    // Without a project, the keyword is left out so the base initialiser's own default applies.
    if (project.is_none())
        init(self, py::arg("name") = name, py::arg("steps") = steps);
    else
        init(self, py::arg("name") = name, py::arg("steps") = steps, py::arg("project") = project);
}

void base_run(py::handle self) { pipeline_class().attr("run")(self); }

void warn_if_fitted(py::handle self) {
    if (truthy(self.attr("model").attr("model_fitted"))) self.attr("log").attr("warning")(kDataLeakWarning);
}

void star_import(py::module_ into, py::handle from_module) {
    py::dict source = from_module.attr("__dict__");
    for (auto item : source) {
        py::str key = py::reinterpret_borrow<py::str>(item.first);
        // A test for a leading underscore: such names are skipped, as a star import does without
        // __all__.
        if (key.cast<std::string>().rfind('_', 0) == 0) continue;
        into.attr(key) = item.second;
    }
}

void seed_metric_dicts(py::handle store) {
    for (const char* key : {"computed_metrics", "protected_metrics", "diff_metrics"})
        store.attr("set_default")(key, py::dict());
}

py::object bias_param_by_key(py::handle store, py::handle key) {
    py::object params = store.attr("bias_params");
    try {
        return params.attr(key);
    } catch (py::error_already_set& e) {
        // Only AttributeError becomes None; any other error propagates unchanged.
        if (!e.matches(PyExc_AttributeError)) throw;
        return py::none();
    }
}

py::object segment_all_labels(py::handle store) {
    try {
        return store.attr("all_segment_labels");
    } catch (py::error_already_set& e) {
        if (!e.matches(PyExc_AttributeError)) throw;
        raise_during(e.value(), PyExc_AttributeError, py::str("there is no mask available for the segment"));
    }
}

py::tuple segment_rows(py::handle store, py::handle label) {
    // Checked first, so an unknown label raises ValueError before any mask lookup.
    if (!contains(store.attr("all_segment_labels"), label))
        raise(PyExc_ValueError,
              py::str(label).cast<std::string>() + " not in the segments definedby the identify method");
    try {
        // The same mask selects train features, labels and protected values, so the three results
        // stay row-aligned.
        py::object mask = store.attr("segment_labels")[label];
        py::object x = store.attr("dataset").attr("x_train")[mask];
        py::object y = store.attr("dataset").attr("y_train")[mask];
        py::object protected_rows = store.attr("dataset").attr("protected_train")[mask];
        return py::make_tuple(x, y, protected_rows);
    } catch (py::error_already_set& e) {
        if (!e.matches(PyExc_AttributeError)) throw;
        raise_during(e.value(), PyExc_AttributeError, py::str("There is no mask available for the segment"));
    }
}

void set_model_and_metrics(py::handle self, py::handle model, py::handle metrics, const ModuleGlobals& global) {
    // Only a passed model is checked; the class name of self goes into the error message.
    if (given(model)) require_model(model, type_name_of(self), "model");
    self.attr("model") =
        given(model) ? py::reinterpret_borrow<py::object>(model) : global("DefaultRandomForestClassifier")();
    if (truthy(metrics)) {
        self.attr("metrics") = metrics;
    } else {
        // A new list on each call, so appending to one pipeline's metrics leaves the others
        // unchanged.
        py::list defaults;
        defaults.append(global("true_pos_rate"));
        self.attr("metrics") = defaults;
    }
}

void store_getters(ClassBuilder& b, std::initializer_list<std::pair<const char*, const char*>> getters) {
    for (const auto& [name, key] : getters) b.method(name, store_getter(key));
}

}  // namespace ruvo::pipelines
