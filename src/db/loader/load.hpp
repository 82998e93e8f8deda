// The bookkeeping of one restricted load, shared by the guard of its opcodes
// and the checks of its calls.
#pragma once

#include <map>
#include <set>
#include <string>
#include <unordered_map>
#include <unordered_set>
#include <utility>
#include <vector>

#include "db/loader/names.hpp"
#include "db/loader/nesting.hpp"
#include "db/loader/seal.hpp"
#include "db/loader/support.hpp"
#include "db/loader/tree_size.hpp"

namespace ruvo {
namespace loader {

struct Load {
    // The row being loaded, which a refusal scans for every name it needs trusted.
    const unsigned char* row = nullptr;
    size_t row_size = 0;
    // Objects this load created and nothing else referred to when it did;
    // `keep` holds one more reference each.
    std::unordered_set<PyObject*> fresh;
    std::vector<py::object> keep;
    // Callables of trusted modules resolved by this load.
    std::set<PyObject*> trusted;
    // Whether each class met is of a trusted module (`keep` holds the classes).
    std::unordered_map<PyTypeObject*, bool> trusted_classes;
    // Estimators given state, checked against the trees they hold once loaded.
    std::vector<py::object> estimators;
    // Objects of the package's classes given state, checked once loaded.
    std::vector<py::object> package_objects;
    // Native trees created but not yet given a state: bare, they walk nodes
    // that do not exist.
    std::set<PyObject*> stateless;
    Nesting nesting;
    // What the row handed each object, walked as trees once the load ends.
    TreeSizes trees{fresh};
    // What checks have looked at, which no later opcode may change.
    Seal seal;
    // Seals what a check looked at (containers, and objects this load made).
    void seal_checked(py::handle root) {
        seal.seal(root, [this](PyObject* obj) { return fresh.count(obj) != 0; });
    }
};

// The load running on this thread.
Load& current_load();

// Charges, before it is done, what hashing, comparing or walking the items of
// `obj` costs: each item's walk as a tree, at every reference, whatever holds them.
inline void charge_walk(py::handle obj) { charge(current_load().trees.size(obj)); }

// Whether the caller named `module` in TRUSTED_MODULES (never a module of the package).
bool is_trusted_module(const std::string& module);
// Whether the object's class is defined in a trusted module. Such a class's state is
// the caller's to vouch for: no check of what a class holds applies to it (the
// loader-wide rules every object passes still do).
bool of_trusted_class(py::handle obj);
bool is_trusted_class(PyTypeObject* type);

// What each resolved callable global may do (kept alive: the map owns a reference).
std::unordered_map<PyObject*, std::pair<Use, std::string>>& callables();
void remember(py::handle obj, Use use, const std::string& module);

// REDUCE's callable and arguments, and NEWOBJ's class and arguments, checked
// before the call. `stand_ins` are the loader's own functions that genuine
// pickles name (enum members, copyreg's reconstructor), with the number of
// arguments each takes: they check for themselves.
void check_call(py::handle callable, py::handle args, const std::map<PyObject*, size_t>& stand_ins);
void check_new(py::handle cls, py::handle args);
// Whether an allowed callable hashes, compares or walks the items of what it is
// handed: such a call is charged what walking its arguments costs, before it runs.
bool walks_items(py::handle callable);

// The one gate of every BUILD state: a dict, (key, value) pairs or a (dict,
// slots) tuple becomes a new exact dict (or a tuple of them) with exact str
// keys, none of them a special name; other forms are refused, except for the
// native states (tuples) that their own checks take apart. What it returns is
// what the state's checks see and exactly what the object is handed.
py::object gate_state(py::handle target, py::handle state, bool python_level, bool trusted);
// BUILD's own semantics: the type's __setstate__, else the instance dict and slots.
void apply_state(py::handle target, py::handle state);
// Whether a dict key names an array-protocol attribute (numpy reads those from
// any object's instance or __getattr__).
bool names_array_protocol(PyObject* key);

}  // namespace loader
}  // namespace ruvo
