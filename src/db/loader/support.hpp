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

// dict[key] borrowed, by the whole text of `key` (a name holding NUL is none of the
// names it starts with); null when absent.
PyObject* dict_entry(PyObject* dict, const std::string& key);

// Raises pickle.UnpicklingError "refused to load a stored pipeline: <why>".
[[noreturn]] void fail(const std::string& why);

std::string type_name(py::handle obj);
// "a Dataset", "an XGBClassifier".
std::string a(const std::string& noun);
bool is_subclass(py::handle cls, py::handle base);
bool is_instance(py::handle obj, py::handle type);
// The object's class is `type` itself, not a subclass (None: a module not imported).
bool is_exact(py::handle obj, py::handle type);
bool is_ndarray(py::handle obj);
// An attribute found the way object.__getattribute__ finds it (never a class's
// __getattr__); a missing one is refused as `what` being incomplete.
py::object attribute(py::handle obj, const char* name, const char* what);
// The instance dict (None when the object has none).
py::object instance_dict(py::handle obj);
// An attribute as the object itself holds it (null when it holds none, or for a null
// or None object).
py::object field(py::handle obj, const char* name);
// The values an index or a categorical's categories hold as an array (null when it
// holds none). A range index holds none: pandas would make every label to answer,
// and past int64 it cannot.
py::object index_values(py::handle index);

// What a look-up of an entry a row may lack found. Testing it (`if (found)`) reads an
// entry the row may leave out; every other use of an absent one refuses the row,
// naming what it lacks ("a <Class> holds no <name>", or "<holder> holds no <name>"),
// so that nothing the row did not hold reaches a check.
class Found {
public:
    Found() = default;
    Found(py::object value, py::handle owner, const char* holder, const char* name)
        : value_(std::move(value)), owner_(owner), holder_(holder), name_(name) {}
    explicit operator bool() const { return static_cast<bool>(value_); }
    operator py::handle() const { return get(); }
    const py::object& operator*() const { return get(); }
    const py::object* operator->() const { return &get(); }
    const py::object& get() const;

private:
    py::object value_;
    py::handle owner_;            // named by its class when there is no holder text
    const char* holder_ = nullptr;
    const char* name_ = "";
};
// The entry `name` of `dict` (nothing found when it is not a dict).
Found dict_entry(py::handle dict, const char* name, py::handle owner, const char* holder = nullptr);
// An object that must be there: a null one is refused as `what` missing.
void present(py::handle obj, const char* what);
py::module_ np();
// Whether a == b is True (a bool or numpy bool, never an array compared).
bool equal(py::handle a, py::handle b);
// An exact int (bool and other subclasses are not).
bool is_int(py::handle obj);
long long as_int(py::handle obj, const char* what);
long long int_in(py::handle obj, long long lo, long long hi, const char* what);
py::tuple tuple_of(py::handle obj, size_t size, const char* what);
// An exact, C-contiguous numpy array of the dtype and dimensions given.
py::object ndarray_of(py::handle obj, const char* dtype, int ndim, const char* what);
// numpy's all() of a condition array, charged by its size.
bool all_of(py::object condition);
// The one-character kind of an exact ndarray's dtype.
char kind_of(py::handle array);
// A count an attribute states (0 if it is no integer), past counting as many as can be.
size_t count_of(PyObject* value);
// The characters of a text that pandas' JSON writer escapes as \uXXXX (controls and,
// as it writes ASCII by default, all past it; a character past U+FFFF twice, as a
// surrogate pair): some 150 ns each, where plain text copies at 10 ns a byte.
size_t json_escaped(PyObject* text);
// Integer codes (an exact 1-D ndarray of signed integers, or an exact list of exact
// ints) that all lie in [lo, hi) (`range` names it); returns their count.
long long check_codes(py::handle codes, long long lo, long long hi, const char* what, const char* range);

// The most decimal digits of a number a row may spell out (an integer, a Decimal's
// digits or exponent): what Python itself converts to text by default. Converting
// numbers between bases costs the square of their length, and no genuine pickle
// holds a longer one.
constexpr size_t kMaxDigits = 4300;
// The most bits of an integer of kMaxDigits digits (10**4300 - 1 has 14,285).
constexpr size_t kMaxIntBits = 14285;
// |value| < 10**kMaxDigits, for an int.
bool within_max_digits(PyObject* value);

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
    friend void allocate(size_t bytes);
    friend size_t row_size();
    friend size_t work_limit();
    size_t size_;
    size_t left_;
    size_t bytes_left_;
};
void charge(size_t units);
// All the work the row being loaded may buy (SIZE_MAX outside a load).
size_t work_limit();
// Memory the row's opcodes make objects of, in bytes: at most kBytesPerRowByte
// for each byte of the row (and kMemoryFloor for the smallest rows).
constexpr size_t kBytesPerRowByte = 64;
constexpr size_t kMemoryFloor = size_t(64) << 20;
void allocate(size_t bytes);
// What an object takes in memory, as sys.getsizeof counts it (without the
// objects it refers to; an array with the buffer it owns).
size_t footprint(PyObject* obj);
// The size in bytes of the row being loaded (0 outside a load).
size_t row_size();

}  // namespace loader
}  // namespace ruvo

namespace pybind11 {
namespace detail {
// A Found handed to Python (as a call's argument, or set as an item) is the object it found,
// or refuses the row as any other use does.
template <>
struct type_caster<ruvo::loader::Found> {
    PYBIND11_TYPE_CASTER(ruvo::loader::Found, const_name("object"));
    bool load(handle, bool) { return false; }
    static handle cast(const ruvo::loader::Found& found, return_value_policy, handle) {
        return found.get().inc_ref();
    }
};
}  // namespace detail
}  // namespace pybind11
