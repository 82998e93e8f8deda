// What a check has looked at stays as it was checked: containers and objects a
// check saw are sealed, and no later opcode may add to them or set their state.
#pragma once

#include <unordered_set>
#include <vector>

#include "pyclass.hpp"

namespace ruvo {
namespace loader {

class Seal {
public:
    // Seals `root` and what it holds: every container, and every object the load
    // made (`made` tells them), reached from it.
    template <class Made>
    void seal(py::handle root, const Made& made);
    bool sealed(py::handle obj) const { return sealed_.count(obj.ptr()) != 0; }
    // Refuses a change to a sealed object.
    void check_change(py::handle target, const char* change) const;

private:
    void visit(PyObject* obj, std::vector<PyObject*>& pending, bool made);
    std::unordered_set<PyObject*> sealed_;
    // Keeps every sealed object alive, so that its address is never reused.
    std::vector<py::object> alive_;
};

template <class Made>
void Seal::seal(py::handle root, const Made& made) {
    std::vector<PyObject*> pending{root.ptr()};
    while (!pending.empty()) {
        PyObject* obj = pending.back();
        pending.pop_back();
        visit(obj, pending, made(obj));
    }
}

}  // namespace loader
}  // namespace ruvo
