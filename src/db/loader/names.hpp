// The globals stored pipelines may name, and what each may be used for.
#pragma once

#include <map>
#include <set>
#include <string>
#include <utility>

#include "pyclass.hpp"

namespace ruvo {
namespace loader {

using Global = std::pair<std::string, std::string>;

// What a global may be used for. Most are only named (as the class of an object
// or an argument); the others are called by genuine pickles, several with
// arguments that are checked first.
enum class Use {
    Value,
    Call,
    Container,
    Slice,
    Bytearray,
    DefaultDict,
    Encode,
    Backed,
    NewIndex,
    NewDatetimeIndex,
    NewIntervalIndex,
    Dtype,
    Reconstruct,
    MaskedReconstruct,
    Scalar,
    FromBuffer,
    BitGeneratorCtor,
    RandomCtor,
    TreeCtor,
    NewObj,
    CythonUnpickle,
    Block,
    BlockManager,
    GetLogger,
    Decimal,
    Offset,
    Timestamp,
};

const std::map<Global, Use>& exact_globals();
// The class each newObj reconstructor may create.
const char* new_obj_class(const std::string& module);
// The estimator classes of scikit-learn and XGBoost that loads may name, by module.
const std::map<std::string, std::set<std::string>>& estimator_classes();
// Those of them whose whole fitted state the loader checks: the others load only
// from a module the caller trusts.
const std::set<Global>& checked_estimator_classes();
// XGBoost's own training callbacks that hold plain data, which a genuine estimator
// keeps in its `callbacks` parameter: they load by default, their state checked.
const std::set<Global>& xgboost_callback_classes();
bool is_package_module(const std::string& module);
// Any module of the package, persistence layer included: never a trusted module, so
// the package's own objects are always checked.
bool is_own_module(const std::string& module);
bool is_package_class(py::handle obj);

// What a global named by a stored pipeline is, decided from its module and name
// (and the modules the caller trusts) before anything is imported.
enum class Kind {
    Refused,
    Trusted,        // a name of a module in TRUSTED_MODULES: what that module defines
    EnumMember,     // builtins.getattr, for enum members
    Booster,        // xgboost.core.Booster
    Reconstructor,  // copyreg._reconstructor
    Exact,          // a name of exact_globals(), for its Use
    Package,        // a class (or metric function) of an already imported package module
    Estimator,      // a class of checked_estimator_classes()
    Unchecked,      // another class of estimator_classes(): loads only from a trusted module
    Offset,         // a name of pandas' offsets module: loads if it is an offset class made by its constructor
    MaskedDtype,    // a ...Dtype of pandas' integer and floating arrays: loads if pandas maps a dtype to it
    Scorer,         // a name of sklearn.metrics: loads if it is a scorer class, score function or passthrough
                    // scorer that scikit-learn's scorers of a scoring name are made of
};

struct Decision {
    Kind kind;
    Use use = Use::Value;
};

Decision decide(const std::string& module, const std::string& name, py::handle trusted_modules);

// The name a row's GLOBAL or STACK_GLOBAL stands for: under protocols 0 to 2, Python 2's
// names mapped as pickle maps them.
Global python3_name(const std::string& module, const std::string& name, int protocol);

}  // namespace loader
}  // namespace ruvo
