// The pickle opcode machine of the restricted loader: it reads a row's opcodes
// and keeps the stack, marks and memo; every global, call, state and item it
// meets is handed to a Guard, which decides and does it.
#pragma once

#include <cstddef>
#include <string>

#include "pyclass.hpp"

namespace ruvo {
namespace loader {

enum class Items { Append, SetItem, Add };

class Guard {
public:
    virtual ~Guard() = default;
    // GLOBAL and STACK_GLOBAL, with the protocol the row declared.
    virtual py::object global(const std::string& module, const std::string& name, int protocol) = 0;
    // REDUCE.
    virtual py::object call(py::handle callable, py::handle args) = 0;
    // NEWOBJ and NEWOBJ_EX (kwargs is empty for NEWOBJ).
    virtual py::object make(py::handle cls, py::handle args, py::handle kwargs) = 0;
    // A container the machine itself built (tuple, list, dict, set, frozenset, bytes, ...).
    virtual void built_container(py::handle obj) = 0;
    // BUILD. `held` counts the references the machine holds on the target.
    virtual void build(py::handle target, py::object state, Py_ssize_t held) = 0;
    // APPEND(S), SETITEM(S), ADDITEMS (pairs are key, value, key, value, ...).
    virtual void add(py::handle target, Items kind, const py::object* items, size_t count, Py_ssize_t held) = 0;
};

// Runs the row's opcodes up to STOP and returns the object it leaves.
py::object run_machine(const unsigned char* data, size_t size, Guard& guard);

}  // namespace loader
}  // namespace ruvo
