// The gate every state passes on its way to the object it restores.
#include <cstring>

#include "db/loader/load.hpp"
#include "db/loader/support.hpp"

namespace ruvo {
namespace loader {
namespace {

bool starts_with(PyObject* text, const char* prefix) {
    Py_ssize_t size;
    const char* utf8 = PyUnicode_AsUTF8AndSize(text, &size);
    if (!utf8) throw py::error_already_set();
    size_t n = std::strlen(prefix);
    return static_cast<size_t>(size) >= n && std::memcmp(utf8, prefix, n) == 0;
}

// __name__: attributes that Python, numpy and pandas look up on an instance to
// decide what it is (its __class__, __dict__, __array_interface__, ...).
bool is_special(PyObject* key) {
    Py_ssize_t size;
    const char* utf8 = PyUnicode_AsUTF8AndSize(key, &size);
    if (!utf8) throw py::error_already_set();
    return size > 4 && utf8[0] == '_' && utf8[1] == '_' && utf8[size - 1] == '_' && utf8[size - 2] == '_';
}

void put_name(py::dict& out, PyObject* key, PyObject* value, py::handle target) {
    if (!PyUnicode_CheckExact(key)) fail("a " + type_name(target) + "'s state names an attribute that is not text");
    if (is_special(key) || names_array_protocol(key))
        fail("a " + type_name(target) + "'s state sets the special attribute " + py::str(key).cast<std::string>());
    if (PyDict_SetItem(out.ptr(), key, value) != 0) throw py::error_already_set();
}

bool is_pair(PyObject* item) {
    return (PyTuple_CheckExact(item) && PyTuple_GET_SIZE(item) == 2) ||
           (PyList_CheckExact(item) && PyList_GET_SIZE(item) == 2);
}

// (key, value) pairs, as dict.update takes them.
bool is_pairs(py::handle state) {
    if (!PyList_CheckExact(state.ptr()) && !PyTuple_CheckExact(state.ptr())) return false;
    py::sequence items = py::reinterpret_borrow<py::sequence>(state);
    for (py::handle item : items)
        if (!is_pair(item.ptr())) return false;
    return true;
}

py::dict names_of(py::handle mapping, py::handle target) {
    py::dict out;
    if (PyDict_Check(mapping.ptr())) {
        charge(static_cast<size_t>(PyDict_Size(mapping.ptr())));
        // A copy first: a dict subclass's iteration could run code.
        py::dict copy = py::reinterpret_steal<py::dict>(PyDict_Copy(mapping.ptr()));
        if (!copy) throw py::error_already_set();
        PyObject *key, *value;
        Py_ssize_t pos = 0;
        while (PyDict_Next(copy.ptr(), &pos, &key, &value)) put_name(out, key, value, target);
        return out;
    }
    py::list items = py::reinterpret_steal<py::list>(PySequence_List(mapping.ptr()));
    if (!items) throw py::error_already_set();
    charge(items.size());
    for (py::handle item : items) {
        py::object pair = py::reinterpret_borrow<py::object>(item);
        PyObject* key = PySequence_Fast_GET_ITEM(pair.ptr(), 0);
        PyObject* value = PySequence_Fast_GET_ITEM(pair.ptr(), 1);
        put_name(out, key, value, target);
    }
    return out;
}

bool is_slots_form(py::handle state) {
    if (!PyTuple_CheckExact(state.ptr()) || PyTuple_GET_SIZE(state.ptr()) != 2) return false;
    for (int i = 0; i < 2; ++i) {
        PyObject* part = PyTuple_GET_ITEM(state.ptr(), i);
        if (part != Py_None && !PyDict_Check(part)) return false;
    }
    return true;
}

[[noreturn]] void wrong_form(py::handle target) { fail("a " + type_name(target) + "'s state has the wrong form"); }

std::string a_class(PyTypeObject* type) {
    std::string name = type->tp_name;
    return a(name.substr(name.rfind('.') + 1));
}

// Whether an instance attribute may take the place of what its class defines under
// the same name. Never of a method, a property or any other descriptor, nor of a
// function the class keeps unbound. A class a class keeps as a default (a masked
// array's _baseclass) only by a subclass of it. Plain data freely: scikit-learn's
// estimators and pandas' frames (_typ, _metadata) shadow class-level defaults in
// genuine pickles.
bool may_shadow(PyObject* class_attribute, PyObject* value) {
    if (Py_TYPE(class_attribute)->tp_descr_get) return false;
    // By the bases alone: no __subclasscheck__ runs.
    if (PyType_Check(class_attribute))
        return PyType_Check(value) && PyType_IsSubtype(reinterpret_cast<PyTypeObject*>(value),
                                                       reinterpret_cast<PyTypeObject*>(class_attribute));
    return !PyCallable_Check(class_attribute);
}

// Checked on the instance dict as the state left it, whatever put the names there
// (the dict's update, a class's own __setstate__, slots set by name).
void check_nothing_hidden(py::handle target) {
    PyTypeObject* type = Py_TYPE(target.ptr());
    if (type->tp_dictoffset == 0) return;
    py::object dict = instance_dict(target);
    if (dict.is_none()) return;
    if (!PyDict_CheckExact(dict.ptr())) wrong_form(target);
    // Charged at every state: an object given state again and again is rescanned.
    charge(static_cast<size_t>(PyDict_GET_SIZE(dict.ptr())));
    PyObject *key, *value;
    Py_ssize_t pos = 0;
    while (PyDict_Next(dict.ptr(), &pos, &key, &value)) {
        if (!PyUnicode_CheckExact(key)) fail(a_class(type) + " holds an attribute whose name is not text");
        PyObject* own = _PyType_Lookup(type, key);
        if (own && !may_shadow(own, value))
            fail(a_class(type) + "'s " + py::str(key).cast<std::string>() + " hides the attribute of its class");
    }
}

}  // namespace

bool names_array_protocol(PyObject* key) { return PyUnicode_Check(key) && starts_with(key, "__array"); }

py::object gate_state(py::handle target, py::handle state, bool python_level, bool trusted) {
    static PyObject* setstate_name = PyUnicode_InternFromString("__setstate__");
    if (state.is_none()) {
        // Pickling writes no state at all for an object whose state is None: a None
        // handed to a class's own __setstate__ would reach code that expects its form.
        if (!trusted && _PyType_Lookup(Py_TYPE(target.ptr()), setstate_name)) wrong_form(target);
        return py::none();
    }
    if (PyDict_Check(state.ptr())) return names_of(state, target);
    // A class's own __setstate__ takes the dict it pickles: handed a (dict, slots)
    // pair, dict.update would read the first dict's keys as pairs.
    if (python_level && !trusted && is_slots_form(state) && _PyType_Lookup(Py_TYPE(target.ptr()), setstate_name))
        wrong_form(target);
    if (is_slots_form(state)) {
        py::tuple parts(2);
        for (size_t i = 0; i < 2; ++i) {
            py::handle part = PyTuple_GET_ITEM(state.ptr(), static_cast<Py_ssize_t>(i));
            parts[i] = part.is_none() ? py::object(py::none()) : py::object(names_of(part, target));
        }
        return std::move(parts);
    }
    if (python_level) {
        if (is_pairs(state)) return names_of(state, target);
        // A caller's own class may restore itself from any form it pickles.
        if (trusted) return py::reinterpret_borrow<py::object>(state);
        wrong_form(target);
    }
    // Native states are tuples that their checks take apart; names they carry
    // (a pandas array's attributes) pass the gate like any other.
    if (!PyTuple_CheckExact(state.ptr())) wrong_form(target);
    Py_ssize_t size = PyTuple_GET_SIZE(state.ptr());
    py::tuple out(static_cast<size_t>(size));
    for (Py_ssize_t i = 0; i < size; ++i) {
        PyObject* part = PyTuple_GET_ITEM(state.ptr(), i);
        out[static_cast<size_t>(i)] =
            PyDict_Check(part) ? py::object(names_of(part, target)) : py::reinterpret_borrow<py::object>(part);
    }
    return std::move(out);
}

void apply_state(py::handle target, py::handle state) {
    static PyObject* setstate_name = PyUnicode_InternFromString("__setstate__");
    if (_PyType_Lookup(Py_TYPE(target.ptr()), setstate_name)) {
        py::object done = py::reinterpret_steal<py::object>(
            PyObject_CallMethodOneArg(target.ptr(), setstate_name, state.ptr()));
        if (!done) throw py::error_already_set();
        check_nothing_hidden(target);
        return;
    }
    py::handle names = state, slots = py::none();
    if (PyTuple_CheckExact(state.ptr()) && PyTuple_GET_SIZE(state.ptr()) == 2) {
        names = PyTuple_GET_ITEM(state.ptr(), 0);
        slots = PyTuple_GET_ITEM(state.ptr(), 1);
    }
    if (!names.is_none()) {
        if (!PyDict_CheckExact(names.ptr())) wrong_form(target);
        py::object dict = py::reinterpret_steal<py::object>(PyObject_GenericGetDict(target.ptr(), nullptr));
        if (!dict) throw py::error_already_set();
        if (!PyDict_Check(dict.ptr())) wrong_form(target);
        PyObject *key, *value;
        Py_ssize_t pos = 0;
        while (PyDict_Next(names.ptr(), &pos, &key, &value)) {
            Py_INCREF(key);
            PyUnicode_InternInPlace(&key);
            int failed = PyDict_SetItem(dict.ptr(), key, value);
            Py_DECREF(key);
            if (failed) throw py::error_already_set();
        }
    }
    if (!slots.is_none()) {
        if (!PyDict_CheckExact(slots.ptr())) wrong_form(target);
        PyObject *key, *value;
        Py_ssize_t pos = 0;
        while (PyDict_Next(slots.ptr(), &pos, &key, &value))
            if (PyObject_SetAttr(target.ptr(), key, value) != 0) throw py::error_already_set();
    }
    check_nothing_hidden(target);
}

}  // namespace loader
}  // namespace ruvo
