// What a refusal by name tells the caller to trust: only modules whose trust would
// make the loader resolve the refused names.
#pragma once

#include <string>

#include "pyclass.hpp"

namespace ruvo {
namespace loader {

struct Load;

// The trust rule: what a trusted module's name may resolve to, a class or function
// that the module itself defines.
bool defined_by(py::handle obj, const std::string& module);

// What follows a refusal of `module.name` by name in a row: ". If you trust the
// module, add 'M' to ruvo_core.db.models.TRUSTED_MODULES" naming every module whose
// trust would resolve a name the row's opcodes name and the loader refuses (this one
// first), where trusting `module` would resolve `name`; else where the named object
// is defined, if elsewhere; else nothing. Runs no code of a module not yet imported.
std::string trust_hint(const Load& load, const std::string& module, const std::string& name);

}  // namespace loader
}  // namespace ruvo
