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
    Block,
    BlockManager,
    GetLogger,
};

const std::map<Global, Use>& exact_globals();
// The class each newObj reconstructor may create.
const char* new_obj_class(const std::string& module);
const std::set<std::string>& estimator_modules();
const std::set<std::string>& xgboost_estimators();
bool is_package_module(const std::string& module);
bool is_package_class(py::handle obj);

}  // namespace loader
}  // namespace ruvo
