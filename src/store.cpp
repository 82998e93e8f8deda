// ruvo_core.store: the attribute store that a pipeline's steps share, with an
// optional parent store that answers what this one cannot.
#include "pyclass.hpp"

namespace ruvo {
namespace {

// The fields live in the instance dict and are reached with the base object's
// getter, so reading them can never recurse into the store's own look-up.
py::object field(py::handle self, const char* name) { return generic_getattr(self, py::str(name)); }

void set_field(py::handle self, const char* name, py::handle value) { generic_setattr(self, py::str(name), value); }

py::object store_getattr(py::object self, py::str name) {
    py::object pipeline_name = field(self, "_pipeline_name");
    if (pipeline_name && !pipeline_name.is_none() && name.equal(pipeline_name)) return self;
    py::object db = field(self, "_db");
    py::object key_error;
    if (db) {
        if (py::object value = item_or_key_error(db, name, key_error)) return value;
    } else {
        key_error = py::reinterpret_borrow<py::object>(PyExc_KeyError)(name);
    }
    py::object parent = field(self, "_parent_store");
    if (parent && truthy(parent)) return parent.attr(name);
    raise_during(key_error, PyExc_AttributeError, name);
}

void store_setattr(py::object self, py::str name, py::object value) {
    if (name.equal(py::str("_pipeline_name"))) {
        set_field(self, "_pipeline_name", value);
        return;
    }
    py::object db = field(self, "_db");
    if (!db) raise(PyExc_AttributeError, "_db");
    db[name] = value;
}

void store_delattr(py::object self, py::str name) {
    py::object db = field(self, "_db");
    if (!db) raise(PyExc_AttributeError, "_db");
    try {
        del_item(db, name);
    } catch (py::error_already_set& e) {
        if (!e.matches(PyExc_KeyError)) throw;
        raise_during(caught(e), PyExc_AttributeError, name);
    }
}

void init_store(py::module_ m) {
    m.attr("Any") = import("typing").attr("Any");

    ClassBuilder(m, "Store",
                 "Attribute store shared by the steps of a pipeline.\n\n"
                 "Reads fall back to the parent store; writes always land in this store.")
        .method(
            "__init__",
            [](py::object self, py::object parent_store) {
                set_field(self, "_db", py::dict());
                set_field(self, "_parent_store", parent_store);
                set_field(self, "_pipeline_name", py::none());
            },
            py::arg("parent_store") = py::none())
        .method(
            "set_default",
            [](py::object self, py::object field_name, py::object default_value) {
                if (!has_attr(self, field_name)) py::setattr(self, field_name, default_value);
            },
            py::arg("field"), py::arg("default_value"))
        .method(
            "set_pipeline",
            [](py::object self, py::object pipeline) {
                self.attr("_pipeline_name") = pipeline.attr("name").attr("lower")();
            },
            py::arg("pipeline"))
        .method("__setattr__", &store_setattr, py::arg("name"), py::arg("value"))
        .method("__getattr__", &store_getattr, py::arg("name"))
        .method("__delattr__", &store_delattr, py::arg("name"))
        .method("__getstate__",
                [](py::object self) {
                    py::dict state;
                    py::object db = field(self, "_db");
                    // A new dict holding the same values, whatever mapping _db holds.
                    state["_db"] = db ? import("builtins").attr("dict")(db) : py::dict();
                    py::object name = field(self, "_pipeline_name");
                    state["_pipeline_name"] = name ? name : py::none();
                    py::object parent = field(self, "_parent_store");
                    state["_parent_store"] = parent ? parent : py::none();
                    return state;
                })
        .method(
            "__setstate__",
            [](py::object self, py::object state) {
                py::object dict = field(self, "__dict__");
                if (!dict) raise(PyExc_AttributeError, "__dict__");
                dict.attr("update")(state);
            },
            py::arg("state"))
        .build();
}

ModuleRegistrar registrar("ruvo_core.store", init_store);

}  // namespace
}  // namespace ruvo
