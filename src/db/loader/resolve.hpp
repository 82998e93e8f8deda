// Resolving the globals that decide() allowed: their modules are imported here, after the decision.
#pragma once

#include <string>

#include "pyclass.hpp"

namespace ruvo {
namespace loader {

// module.name, imported now. A module that does not import, or lacks the name,
// raises pickle.UnpicklingError with the import's error as its cause.
py::object import_global(const std::string& module, const std::string& name);

// A name of a trusted module: only a class or function that module itself defines,
// never what it imports or re-exports (the package's modules and persistence layer
// included), nor a module.
py::object trusted_global(const std::string& module, const std::string& name);

// A class of an already imported package module, or a metric function of
// ruvo_core.metrics; an empty object for anything else. Never imports.
py::object package_global(const std::string& module, const std::string& name);

// An estimator class of the table, imported now; refused unless the installed
// module still defines it as an estimator class.
py::object estimator_class(const std::string& module, const std::string& name);

// An offset class of pandas (one that pickles as a call of its constructor with
// its fields), imported now; refused for any other name of the offsets module.
py::object offset_class(const std::string& module, const std::string& name);

// The dtype class of integer or floating masked arrays named, imported now; refused
// unless pandas maps a numpy dtype to it.
py::object masked_dtype_class(const std::string& module, const std::string& name);

}  // namespace loader
}  // namespace ruvo
