// Small helpers shared by the loader's checks: look-ups that never import, type
// tests, and the refusal every check ends in.
#pragma once

#include <string>

#include "pyclass.hpp"

namespace ruvo {
namespace loader {

// A class of a module the process has already imported (None when it has not).
py::object known(const char* module, const char* name);

py::object unpickling_error();

// Raises pickle.UnpicklingError "refused to load a stored pipeline: <why>".
[[noreturn]] void fail(const std::string& why);

std::string type_name(py::handle obj);
bool is_subclass(py::handle cls, py::handle base);
bool is_instance(py::handle obj, py::handle type);
py::module_ np();
bool equal(py::handle a, py::handle b);
bool is_int(py::handle obj);
long long as_int(py::handle obj, const char* what);
long long int_in(py::handle obj, long long lo, long long hi, const char* what);
py::tuple tuple_of(py::handle obj, size_t size, const char* what);
// An exact, C-contiguous numpy array of the dtype and dimensions given.
py::object ndarray_of(py::handle obj, const char* dtype, int ndim, const char* what);
// numpy's all() of a condition array, charged by its size.
bool all_of(py::object condition);

// A load may do work, and allocate, only in proportion to its row: what the
// checks scan and what calls are handed is charged, and a load that outgrows
// its row is refused. Active while a Budget lives on this thread.
class Budget {
public:
    explicit Budget(size_t row_size);
    ~Budget();
    Budget(const Budget&) = delete;
    Budget& operator=(const Budget&) = delete;

private:
    Budget* outer_;
    friend void charge(size_t units);
    friend size_t row_size();
    size_t size_;
    size_t left_;
};
void charge(size_t units);
// The size in bytes of the row being loaded (0 outside a load).
size_t row_size();

}  // namespace loader
}  // namespace ruvo
