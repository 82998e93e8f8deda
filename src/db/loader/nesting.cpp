// Heights of the objects a load builds. What CPython recurses on in C is decided
// by the layout a type inherits, not by the language its class is written in:
// hashing any tuple (a namedtuple too) hashes its items by plain recursion, and
// deques, defaultdicts, slices and native objects free what they hold by plain
// recursion. Lists, dicts, sets and OrderedDicts are freed with CPython's
// trashcan, which unwinds deep chains by itself, and so are instances of Python
// classes; only those may change after another object holds them, and they are
// not counted unless their layout is a tuple's or a native object's. Every other
// object is counted from what it holds, and a chain of them longer than the
// limit is refused before it can grow further.
#include "db/loader/nesting.hpp"

#include <algorithm>
#include <cstdint>

#include "db/loader/support.hpp"

namespace ruvo {
namespace loader {
namespace {

destructor subtype_dealloc() {
    static destructor found = [] {
        py::object cls = import("builtins").attr("type")("_Probe", py::make_tuple(), py::dict());
        return reinterpret_cast<PyTypeObject*>(cls.ptr())->tp_dealloc;
    }();
    return found;
}

destructor odict_dealloc() {
    static destructor found = [] {
        py::object cls = import("collections").attr("OrderedDict");
        return reinterpret_cast<PyTypeObject*>(cls.ptr())->tp_dealloc;
    }();
    return found;
}

// Native containers whose only recursion in C is their freeing, which a Python
// subclass does with the trashcan.
bool frees_only(PyTypeObject* base) {
    static PyObject* deque = import("collections").attr("deque").ptr();
    static PyObject* defaultdict = import("collections").attr("defaultdict").ptr();
    PyObject* b = reinterpret_cast<PyObject*>(base);
    return base == &PyBaseObject_Type || base == &PyList_Type || base == &PyDict_Type || base == &PySet_Type ||
           base == &PyFrozenSet_Type || base->tp_dealloc == odict_dealloc() || b == deque || b == defaultdict;
}

struct Visit {
    const std::unordered_map<PyObject*, int>* heights;
    int highest = 0;
};

int visit(PyObject* obj, void* arg) {
    auto* v = static_cast<Visit*>(arg);
    auto found = v->heights->find(obj);
    if (found != v->heights->end()) v->highest = std::max(v->highest, found->second);
    return 0;
}

}  // namespace

// The native type whose layout and slots a Python class inherits.
static PyTypeObject* static_base(PyTypeObject* type) {
    while (type->tp_dealloc == subtype_dealloc() && type->tp_base) type = type->tp_base;
    return type;
}

bool Nesting::resets(PyTypeObject* type) {
    destructor d = type->tp_dealloc;
    if (d == subtype_dealloc()) {
        // Freed with the trashcan; but hashed, compared and freed by its native
        // base's slots otherwise, which only object's and the containers' leave
        // without recursion in C.
        if (!PyType_IS_GC(type)) return false;
        return frees_only(static_base(type));
    }
    return d == PyList_Type.tp_dealloc || d == PyDict_Type.tp_dealloc || d == PySet_Type.tp_dealloc ||
           d == odict_dealloc();
}

int Nesting::height(PyObject* obj) const {
    auto found = heights_.find(obj);
    return found == heights_.end() ? 0 : found->second;
}

void Nesting::record(py::handle obj, int h) {
    if (h > kLimit)
        fail("it nests " + type_name(obj) + " objects more than " + std::to_string(kLimit) + " deep");
    auto [slot, inserted] = heights_.emplace(obj.ptr(), h);
    if (inserted)
        alive_.push_back(py::reinterpret_borrow<py::object>(obj));
    else
        slot->second = std::max(slot->second, h);
}

size_t Nesting::hash_cost(py::handle obj) const {
    PyObject* o = obj.ptr();
    if (PyLong_CheckExact(o)) return 1 + static_cast<size_t>(_PyLong_NumBits(o) / 64);
    if (!PyTuple_Check(o)) return 1;
    auto found = tuple_costs_.find(o);
    return found == tuple_costs_.end() ? 1 + static_cast<size_t>(PyTuple_GET_SIZE(o)) : found->second;
}

void Nesting::made(py::handle obj) {
    PyTypeObject* type = Py_TYPE(obj.ptr());
    if (resets(type)) return;
    Visit v{&heights_};
    if (PyTuple_Check(obj.ptr())) {
        size_t cost = 1;
        for (Py_ssize_t i = 0; i < PyTuple_GET_SIZE(obj.ptr()); ++i) {
            size_t item = hash_cost(PyTuple_GET_ITEM(obj.ptr(), i));
            cost = cost > SIZE_MAX - item ? SIZE_MAX : cost + item;
        }
        // A tuple never changes: what hashing it costs is known now, whoever hashes it later.
        charge(cost);
        tuple_costs_[obj.ptr()] = cost;
    }
    if (type == reinterpret_cast<PyTypeObject*>(known("numpy", "ndarray").ptr())) {
        // A view frees its base when it is freed.
        py::object base = obj.attr("base");
        v.highest = height(base.ptr());
    } else if (PyObject_TypeCheck(obj.ptr(), reinterpret_cast<PyTypeObject*>(known("numpy", "dtype").ptr()))) {
        // A record's fields are dtypes too, compared and hashed by plain recursion.
        py::object fields = obj.attr("fields");
        if (fields.is_none()) return;
        for (py::handle entry : fields.attr("values")())
            if (PyTuple_Check(entry.ptr()) && PyTuple_GET_SIZE(entry.ptr()) > 0)
                v.highest = std::max(v.highest, height(PyTuple_GET_ITEM(entry.ptr(), 0)));
    } else if (PyType_IS_GC(type) && type->tp_traverse) {
        type->tp_traverse(obj.ptr(), visit, &v);
    } else {
        return;
    }
    record(obj, v.highest + 1);
}

void Nesting::added(py::handle target, const py::object* items, size_t count) {
    if (resets(Py_TYPE(target.ptr()))) return;
    int highest = 0;
    for (size_t i = 0; i < count; ++i) highest = std::max(highest, height(items[i].ptr()));
    record(target, std::max(height(target.ptr()), highest + 1));
}

}  // namespace loader
}  // namespace ruvo
