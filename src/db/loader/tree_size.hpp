// What walking the objects a load made costs. repr, hash and JSON walk an object
// once for each reference to it, and so do an ensemble's predict (each member)
// and anything that prints a store's entries: a few hundred bytes of memo
// references can stand for 2**40 slices, or for one tree predicted 50,000 times.
// Deep copies and pickling memoise what they walk, as the package reads its own
// objects by attribute.
#pragma once

#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "pyclass.hpp"

namespace ruvo {
namespace loader {

class TreeSizes {
public:
    // `fresh`: the objects the load made that nothing else held; the load keeps
    // them alive.
    explicit TreeSizes(const std::unordered_set<PyObject*>& fresh) : fresh_(fresh) {}

    // What the row handed an object: the arguments of the call or NEWOBJ that
    // made it, its BUILD state, the items added to an object a call made (a
    // container the row's opcodes built holds its items itself).
    void made(py::handle obj, py::handle args);
    void given_state(py::handle target, py::handle state);
    void added(py::handle target, const py::object* items, size_t count);

    // Refuses the load when an object reachable from `root` costs more than the
    // row's work budget when walked as a tree: one unit for itself and one for
    // each 8 bytes of text, bytes or integer digits it is, plus the cost of each
    // object the row handed it and each item it holds as a list, tuple, dict or
    // set (or as an object array pandas made), counted at every reference; a
    // categorical's or a multi-index's code counts what it picks. The package's
    // own objects that `root` reaches through own objects' attributes count once,
    // and what repr prints of them at each further reference there.
    // What `root` counted.
    size_t check(py::handle root) const;
    // What walking `obj` costs now, counted as check() counts it (and refused
    // above the work budget as check() refuses): what hashing, comparing or
    // showing each of its items costs, at every reference. Calls that walk what
    // they are handed are charged this before they run.
    size_t size(py::handle obj) const;
    // What the walk takes `obj` to hold: what the row handed it, and the items it
    // holds as a list, tuple, dict or set (or as an object array pandas made); adds
    // to `units` what the leaves handed to it cost.
    std::vector<py::object> parts(py::handle obj, size_t* units = nullptr) const;

private:
    // `from_package`: the root is what the load returns, whose own objects the
    // package reaches by attribute.
    size_t walk(PyObject* root, bool from_package) const;
    struct Handed {
        size_t units = 0;  // what its leaves (text, bytes, numbers) cost
        std::vector<PyObject*> parts;
    };
    Handed& record(PyObject* obj);
    void take(Handed& into, PyObject* part);
    void take_all(Handed& into, py::handle parts);
    const Handed* handed(PyObject* obj) const;

    const std::unordered_set<PyObject*>& fresh_;
    std::unordered_map<PyObject*, Handed> handed_;
    // Parts the load does not keep alive anyway, kept here so that no address
    // is reused for another object before the walk.
    std::unordered_map<PyObject*, py::object> alive_;
};

}  // namespace loader
}  // namespace ruvo
