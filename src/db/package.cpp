// ruvo_core.db: the package of the persistence modules; its submodules bind everything.
#include "pyclass.hpp"

namespace ruvo {
namespace {

void init_db(py::module_) {}

ModuleRegistrar registrar("ruvo_core.db", init_db, /*is_package=*/true);

}  // namespace
}  // namespace ruvo
