// ruvo_core.store: the attribute store that a pipeline's steps share, with an
// optional parent store that answers what this one cannot.
#include "pyclass.hpp"

namespace ruvo {
namespace {

// The fields live in the instance dict and are reached with the base object's
// getter, so reading them can never recurse into the store's own look-up.
py::object field(py::handle self, const char* name) { return generic_getattr(self, py::str(name)); }

void set_field(py::handle self, const char* name, py::handle value) { generic_setattr(self, py::str(name), value); }

// Store.__getattr__ as its class holds it, set once the class is built.
PyObject* g_store_getattr = nullptr;

// Whether reading an attribute of `obj` is object's own look-up and, for a name it
// misses, Store's: a Store, or a subclass that changes neither.
bool reads_like_store(py::handle obj) {
    static PyObject* object_getattribute = [] {
        PyObject* found = _PyType_Lookup(&PyBaseObject_Type, py::str("__getattribute__").ptr());
        Py_XINCREF(found);
        return found;
    }();
    PyTypeObject* type = Py_TYPE(obj.ptr());
    if (!g_store_getattr || !PyType_HasFeature(type, Py_TPFLAGS_HEAPTYPE)) return false;
    // Borrowed from the type's cache: compared at once, never kept.
    return _PyType_Lookup(type, py::str("__getattr__").ptr()) == g_store_getattr &&
           _PyType_Lookup(type, py::str("__getattribute__").ptr()) == object_getattribute;
}

// Each store answers from its own dict, then its parent as `parent.<name>` would:
// the parent's class and instance attributes, then its own store look-up. Stores are
// walked by a loop, so a long chain never meets the recursion limit; any other parent
// is asked as it is.
py::object store_getattr(py::object self, py::str name) {
    py::object store = self;
    // Brent's cycle test: a chain that comes back on itself is found in a bounded
    // number of steps, with no memory of the stores walked.
    PyObject* mark = store.ptr();
    size_t steps = 0, lap = 1;
    for (;;) {
        py::object pipeline_name = field(store, "_pipeline_name");
        if (pipeline_name && !pipeline_name.is_none() && name.equal(pipeline_name)) return store;
        py::object db = field(store, "_db");
        py::object key_error;
        if (db) {
            if (py::object value = item_or_key_error(db, name, key_error)) return value;
        } else {
            key_error = py::reinterpret_borrow<py::object>(PyExc_KeyError)(name);
        }
        py::object parent = field(store, "_parent_store");
        if (!parent || !truthy(parent)) raise_during(key_error, PyExc_AttributeError, name);
        if (!reads_like_store(parent)) return parent.attr(name);
        if (py::object value = generic_getattr(parent, name)) return value;
        if (parent.ptr() == mark) raise(PyExc_RecursionError, "the store's chain of parent stores never ends");
        if (++steps == lap) {
            mark = parent.ptr();
            steps = 0;
            lap *= 2;
        }
        store = parent;
    }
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

    py::object store = ClassBuilder(m, "Store",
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
    g_store_getattr = _PyType_Lookup(reinterpret_cast<PyTypeObject*>(store.ptr()), py::str("__getattr__").ptr());
    Py_XINCREF(g_store_getattr);
}

ModuleRegistrar registrar("ruvo_core.store", init_store);

}  // namespace
}  // namespace ruvo
