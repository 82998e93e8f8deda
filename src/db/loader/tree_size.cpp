// A container's size as a tree is 1 plus the sizes of its items, counted once
// per object by pointer (the graph is final once the load ends). A back edge of
// a cycle counts 1: repr prints it as "...". The walk keeps its own stack, since
// lists and dicts may nest far deeper than C recursion allows.
#include "db/loader/tree_size.hpp"

#include <cstdint>
#include <string>
#include <unordered_map>
#include <vector>

#include "db/loader/support.hpp"

namespace ruvo {
namespace loader {
namespace {

constexpr size_t kWalking = SIZE_MAX;

size_t add(size_t a, size_t b) { return a > SIZE_MAX - 1 - b ? SIZE_MAX - 1 : a + b; }

bool is_object_array(PyObject* obj) {
    py::object ndarray = known("numpy", "ndarray");
    if (ndarray.is_none() || !PyObject_TypeCheck(obj, reinterpret_cast<PyTypeObject*>(ndarray.ptr()))) return false;
    return PyUnicode_READ_CHAR(py::handle(obj).attr("dtype").attr("kind").ptr(), 0) == 'O';
}

// The objects whose size counts toward `obj`'s; false for a leaf.
int collect(PyObject* obj, void* arg) {
    static_cast<std::vector<PyObject*>*>(arg)->push_back(obj);
    return 0;
}

bool items_of(PyObject* obj, std::vector<PyObject*>& items) {
    if (PyUnicode_Check(obj) || PyBytes_Check(obj) || PyLong_Check(obj) || PyFloat_Check(obj) || PyType_Check(obj) ||
        PyModule_Check(obj) || obj == Py_None)
        return false;
    if (PyTuple_Check(obj) || PyList_Check(obj)) {
        PyObject** at = PySequence_Fast_ITEMS(obj);
        items.assign(at, at + PySequence_Fast_GET_SIZE(obj));
        return true;
    }
    if (PyDict_Check(obj)) {
        PyObject *key, *value;
        Py_ssize_t pos = 0;
        while (PyDict_Next(obj, &pos, &key, &value)) {
            items.push_back(key);
            items.push_back(value);
        }
        return true;
    }
    if (PyAnySet_Check(obj)) {
        PyObject* key;
        Py_hash_t hash;
        Py_ssize_t pos = 0;
        while (_PySet_NextEntry(obj, &pos, &key, &hash)) items.push_back(key);
        return true;
    }
    if (PyObject_TypeCheck(obj, reinterpret_cast<PyTypeObject*>(known("collections", "deque").ptr()))) {
        // Iterating a deque runs no Python code.
        for (py::handle item : py::handle(obj)) items.push_back(item.ptr());
        return true;
    }
    if (is_object_array(obj)) {
        // The array's own items (the flat copy holds the same objects).
        py::object flat = py::handle(obj).attr("ravel")();
        charge(py::len(flat));
        for (py::handle item : flat) items.push_back(item.ptr());
        return true;
    }
    return false;
}

// An object the load made that is no container: its instance dict, slots and
// native fields lead to containers, but what walks a container as a tree (repr,
// hash, JSON) does not walk into it, so it counts 1 wherever it stands. Objects
// shared by many others, as a genuine pipeline's stores and datasets are, so
// count once.
bool holds_of(PyObject* obj, const std::unordered_set<PyObject*>& made, std::vector<PyObject*>& items) {
    if (!made.count(obj) || !PyType_IS_GC(Py_TYPE(obj)) || !Py_TYPE(obj)->tp_traverse) return false;
    Py_TYPE(obj)->tp_traverse(obj, collect, &items);
    return true;
}

struct Frame {
    PyObject* obj;
    std::vector<PyObject*> items;
    size_t next = 0;
    size_t size = 1;
    bool opaque = false;
};

}  // namespace

void check_tree_sizes(py::handle root, const std::unordered_set<PyObject*>& made) {
    const size_t limit = work_limit();
    // Finished sizes, and kWalking for objects on the stack.
    std::unordered_map<PyObject*, size_t> sizes;
    std::vector<Frame> stack;
    auto enter = [&](PyObject* obj) -> size_t {
        auto found = sizes.find(obj);
        if (found != sizes.end()) return found->second == kWalking ? 1 : found->second;
        Frame frame{obj, {}};
        if (!items_of(obj, frame.items)) {
            if (!holds_of(obj, made, frame.items)) return 1;
            frame.opaque = true;
        }
        charge(frame.items.size());
        sizes.emplace(obj, kWalking);
        stack.push_back(std::move(frame));
        return 0;
    };
    auto walk = [&]() {
        while (!stack.empty()) {
            Frame& top = stack.back();
            if (top.next < top.items.size()) {
                size_t size = enter(top.items[top.next++]);
                // A leaf or an object already walked; a child pushed (0) adds its
                // size when it ends (`top` may have moved).
                if (size) stack.back().size = add(stack.back().size, size);
                continue;
            }
            PyObject* obj = top.obj;
            size_t size = top.opaque ? 1 : top.size;
            if (size > limit)
                fail("it holds a " + type_name(obj) + " that counts more than " + std::to_string(limit) +
                     " items when walked as a tree (its items are referred to more than once)");
            sizes[obj] = size;
            stack.pop_back();
            if (!stack.empty()) stack.back().size = add(stack.back().size, size);
        }
    };
    enter(root.ptr());
    walk();
}

}  // namespace loader
}  // namespace ruvo
