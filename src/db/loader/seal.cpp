// Sealing what checks looked at. A check is only as good as the moment it runs:
// a dict that a pandas array keeps as its cache, checked with the array, is still
// the row's own (in its memo) and could be filled afterwards by SETITEM.
#include "db/loader/seal.hpp"

#include "db/loader/support.hpp"

namespace ruvo {
namespace loader {
namespace {

// Objects that can hold nothing a row could change.
bool is_leaf(PyObject* obj) {
    return obj == Py_None || PyLong_CheckExact(obj) || PyFloat_CheckExact(obj) || PyUnicode_CheckExact(obj) ||
           PyBytes_CheckExact(obj) || PyBool_Check(obj) || PyType_Check(obj) || PyModule_Check(obj);
}

bool is_container(PyObject* obj) {
    return PyTuple_Check(obj) || PyList_Check(obj) || PyDict_Check(obj) || PyAnySet_Check(obj);
}

int add_pending(PyObject* obj, void* arg) {
    static_cast<std::vector<PyObject*>*>(arg)->push_back(obj);
    return 0;
}

}  // namespace

void Seal::visit(PyObject* obj, std::vector<PyObject*>& pending, bool made) {
    if (is_leaf(obj) || sealed_.count(obj)) return;
    // Objects neither made by this load nor containers (classes' instances that
    // libraries share, functions) are none of the row's to change.
    if (!made && !is_container(obj)) return;
    sealed_.insert(obj);
    alive_.push_back(py::reinterpret_borrow<py::object>(obj));
    charge(1);
    PyTypeObject* type = Py_TYPE(obj);
    if (PyType_IS_GC(type) && type->tp_traverse) type->tp_traverse(obj, add_pending, &pending);
}

void Seal::check_change(py::handle target, const char* change) const {
    if (sealed(target))
        fail(std::string("it ") + change + " a " + type_name(target) + " after a check looked at it");
}

}  // namespace loader
}  // namespace ruvo
