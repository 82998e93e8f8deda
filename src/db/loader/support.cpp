// Small helpers shared by the loader's checks.
#include "db/loader/support.hpp"

#include <algorithm>
#include <cctype>
#include <cstdlib>
#include <cstdint>
#include <cstring>
#include <map>
#include <set>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

namespace ruvo {
namespace loader {

// A class of a module the process has already imported (never imports it), looked
// up once: the checks below run for every array and object of a load.
py::object known(const char* module, const char* name) {
    // Each (module, name) pair is looked up at most once; the cache keeps the new reference
    // PyObject_GetAttrString returned, so every later hit can be handed out as a borrowed object.
    static std::map<std::pair<std::string, std::string>, PyObject*> cache;
    auto key = std::make_pair(std::string(module), std::string(name));
    auto found = cache.find(key);
    if (found != cache.end()) return py::reinterpret_borrow<py::object>(found->second);
    // Only sys.modules is read, so a module not yet imported yields None and is not cached; a call
    // after that import looks again and finds the class. An imported module lacking the name
    // raises instead.
    PyObject* loaded = PyDict_GetItemString(PySys_GetObject("modules"), module);
    if (!loaded) return py::none();
    PyObject* obj = PyObject_GetAttrString(loaded, name);
    if (!obj) throw py::error_already_set();
    cache.emplace(key, obj);
    return py::reinterpret_borrow<py::object>(obj);
}

bool within_max_digits(PyObject* value) {
    size_t bits = _PyLong_NumBits(value);
    if (bits == static_cast<size_t>(-1) && PyErr_Occurred()) throw py::error_already_set();
    // Only integers of exactly kMaxIntBits bits need the costlier test below: fewer bits always
    // pass, more always fail.
    if (bits != kMaxIntBits) return bits < kMaxIntBits;
    // Integers of that many bits have 4,300 digits or 4,301.
    static PyObject* limit = [] {
        // 10**kMaxDigits is made once; a magnitude strictly below it has at most kMaxDigits
        // decimal digits.
        PyObject* power = PyNumber_Power(py::int_(10).ptr(), py::int_(kMaxDigits).ptr(), Py_None);
        if (!power) throw py::error_already_set();
        return power;
    }();
    py::object magnitude = py::reinterpret_steal<py::object>(PyNumber_Absolute(value));
    if (!magnitude) throw py::error_already_set();
    int below = PyObject_RichCompareBool(magnitude.ptr(), limit, Py_LT);
    if (below < 0) throw py::error_already_set();
    return below == 1;
}

py::object unpickling_error() { return import("pickle").attr("UnpicklingError"); }

PyObject* dict_entry(PyObject* dict, const std::string& key) {
    // The result is borrowed and is null when the key is absent; only a lookup that itself raised
    // is turned into a C++ exception.
    PyObject* found = PyDict_GetItemWithError(dict, py::str(key).ptr());
    if (!found && PyErr_Occurred()) throw py::error_already_set();
    return found;
}

[[noreturn]] void fail(const std::string& why) {
    // Every refusal surfaces as pickle's UnpicklingError carrying this prefix, so callers can
    // catch it as they would any failed unpickle.
    raise(unpickling_error().ptr(), "refused to load a stored pipeline: " + why);
}

void present(py::handle obj, const char* what) {
    // A null handle is how the helpers below see a value that was never there.
    if (!obj) fail(std::string(what) + " is missing");
}

// Helpers that take no text of their own name what they were handed this way.
constexpr const char* kValue = "a value the loader checks";

const py::object& Found::get() const {
    // The failure is deferred to the first get, so an optional entry costs nothing until it is
    // needed. With no holder text and a pandas DataFrame as owner, a missing "_mgr" reads "a
    // DataFrame holds no _mgr".
    if (!value_) {
        std::string holder = holder_ ? std::string(holder_)
                                     : "a " + py::str(py::type::of(owner_).attr("__name__")).cast<std::string>();
        fail(holder + " holds no " + name_);
    }
    return value_;
}

Found dict_entry(py::handle dict, const char* name, py::handle owner, const char* holder) {
    // Anything that is not a dict yields an empty Found rather than an error, and that error is
    // raised only by get.
    PyObject* value = dict && PyDict_Check(dict.ptr()) ? PyDict_GetItemString(dict.ptr(), name) : nullptr;
    return Found(value ? py::reinterpret_borrow<py::object>(value) : py::object(), owner, holder, name);
}

std::string type_name(py::handle obj) {
    present(obj, kValue);
    // Works on a class or on an instance of one, and falls back to "?" where a class lacks
    // __module__ or __qualname__.
    py::handle type = PyType_Check(obj.ptr()) ? obj : py::handle(reinterpret_cast<PyObject*>(Py_TYPE(obj.ptr())));
    py::object module = py::getattr(type, "__module__", py::str("?"));
    py::object name = py::getattr(type, "__qualname__", py::str("?"));
    return py::str(module).cast<std::string>() + "." + py::str(name).cast<std::string>();
}

std::string a(const std::string& noun) {
    // The article goes by the first character alone: "Index" gives "an Index", "Series" gives "a
    // Series".
    return (!noun.empty() && std::string("AEIOUX").find(noun[0]) != std::string::npos ? "an " : "a ") + noun;
}

// A base that is None belongs to a module not imported: nothing derives from it.
bool is_subclass(py::handle cls, py::handle base) {
    present(cls, kValue);
    // A value that is not a class is never a subclass, and PyObject_IsSubclass is reached only
    // with a class and a real base.
    if (!PyType_Check(cls.ptr()) || base.is_none()) return false;
    int r = PyObject_IsSubclass(cls.ptr(), base.ptr());
    if (r < 0) throw py::error_already_set();
    return r == 1;
}

bool is_instance(py::handle obj, py::handle type) {
    present(obj, kValue);
    if (type.is_none()) return false;
    int r = PyObject_IsInstance(obj.ptr(), type.ptr());
    if (r < 0) throw py::error_already_set();
    return r == 1;
}

bool is_exact(py::handle obj, py::handle type) {
    present(obj, kValue);
    // Exact type identity: an instance of a subclass of type does not match.
    return !type.is_none() && reinterpret_cast<PyObject*>(Py_TYPE(obj.ptr())) == type.ptr();
}

bool is_ndarray(py::handle obj) { return is_exact(obj, known("numpy", "ndarray")); }

py::object attribute(py::handle obj, const char* name, const char* what) {
    present(obj, what);
    // PyObject_GenericGetAttr skips any __getattr__ or __getattribute__ the class overrides, but
    // descriptors on the type, such as properties, still run.
    PyObject* value = PyObject_GenericGetAttr(obj.ptr(), py::str(name).ptr());
    if (!value) {
        if (!PyErr_ExceptionMatches(PyExc_AttributeError)) throw py::error_already_set();
        PyErr_Clear();
        // Only a missing attribute becomes a refusal; any other error raised on the way propagates
        // unchanged.
        fail(std::string(what) + " is incomplete");
    }
    return py::reinterpret_steal<py::object>(value);
}

py::object field(py::handle obj, const char* name) {
    // Unlike attribute, a missing value is an empty object (not None) and not a failure, so
    // callers test it with !.
    if (!obj.ptr() || obj.is_none()) return py::object();
    PyObject* value = PyObject_GenericGetAttr(obj.ptr(), py::str(name).ptr());
    if (value) return py::reinterpret_steal<py::object>(value);
    if (!PyErr_ExceptionMatches(PyExc_AttributeError)) throw py::error_already_set();
    PyErr_Clear();
    return py::object();
}

py::object index_values(py::handle index) {
    if (!index.ptr() || index.is_none()) return py::object();
    py::object range = known("pandas.core.indexes.range", "RangeIndex");
    // A RangeIndex, or any subclass of it, yields nothing here; every other index yields its
    // _data, or nothing if it has none.
    if (PyType_Check(range.ptr()) && PyObject_TypeCheck(index.ptr(), reinterpret_cast<PyTypeObject*>(range.ptr())))
        return py::object();
    return field(index, "_data");
}

py::object instance_dict(py::handle obj) {
    present(obj, kValue);
    // Reads the instance's dict slot without creating a dict, so an object whose dict was never
    // made gives None.
    PyObject** slot = _PyObject_GetDictPtr(obj.ptr());
    if (!slot || !*slot) return py::none();
    return py::reinterpret_borrow<py::object>(*slot);
}

py::module_ np() { return import("numpy"); }

bool equal(py::handle a, py::handle b) {
    present(a, kValue);
    present(b, kValue);
    if (a.ptr() == b.ptr()) return true;
    // A row's value may compare as an array, or raise: then it is not the value asked for.
    // An array is not compared at all: numpy warns where it cannot compare elementwise.
    static PyObject* const ndarray = known("numpy", "ndarray").ptr();
    if (PyObject_TypeCheck(a.ptr(), reinterpret_cast<PyTypeObject*>(ndarray)) ||
        PyObject_TypeCheck(b.ptr(), reinterpret_cast<PyTypeObject*>(ndarray)))
        return false;
    py::object r = py::reinterpret_steal<py::object>(PyObject_RichCompare(a.ptr(), b.ptr(), Py_EQ));
    if (!r) {
        // Errors outside Exception (KeyboardInterrupt, SystemExit) and MemoryError propagate; any
        // ordinary error from __eq__ counts as unequal.
        if (!PyErr_ExceptionMatches(PyExc_Exception) || PyErr_ExceptionMatches(PyExc_MemoryError))
            throw py::error_already_set();
        PyErr_Clear();
        return false;
    }
    // Only an exact True or a true numpy bool_ counts as equal; an array or any other object
    // returned by __eq__ counts as unequal.
    if (PyBool_Check(r.ptr())) return r.ptr() == Py_True;
    static PyObject* const numpy_bool = known("numpy", "bool_").ptr();
    return Py_TYPE(r.ptr()) == reinterpret_cast<PyTypeObject*>(numpy_bool) && PyObject_IsTrue(r.ptr()) == 1;
}

bool is_int(py::handle obj) {
    present(obj, kValue);
    // An exact check, so True and False, whose class subclasses int, are not integers here.
    return PyLong_CheckExact(obj.ptr());
}

long long as_int(py::handle obj, const char* what) {
    present(obj, what);
    if (!is_int(obj)) fail(std::string(what) + " is not an integer");
    int overflow = 0;
    long long v = PyLong_AsLongLongAndOverflow(obj.ptr(), &overflow);
    if (overflow || (v == -1 && PyErr_Occurred())) {
        PyErr_Clear();
        fail(std::string(what) + " is out of range");
    }
    return v;
}

long long int_in(py::handle obj, long long lo, long long hi, const char* what) {
    long long v = as_int(obj, what);
    // Both bounds are inclusive: int_in(x, 0, 10, ...) accepts 0 and 10.
    if (v < lo || v > hi) fail(std::string(what) + " is out of range");
    return v;
}

py::tuple tuple_of(py::handle obj, size_t size, const char* what) {
    present(obj, what);
    // A size of 0 accepts a tuple of any length; a tuple subclass is refused.
    if (!PyTuple_CheckExact(obj.ptr()) ||
        (size != 0 && PyTuple_GET_SIZE(obj.ptr()) != static_cast<Py_ssize_t>(size)))
        fail(std::string(what) + " has the wrong form");
    return py::reinterpret_borrow<py::tuple>(obj);
}

py::object ndarray_of(py::handle obj, const char* dtype, int ndim, const char* what) {
    present(obj, what);
    py::object ndarray = known("numpy", "ndarray");
    // Exact ndarray, the given rank, a dtype equal to numpy.dtype(dtype), and C-contiguous; a view
    // with strides fails the last.
    if (Py_TYPE(obj.ptr()) != reinterpret_cast<PyTypeObject*>(ndarray.ptr()) ||
        py::cast<int>(obj.attr("ndim")) != ndim ||
        !equal(obj.attr("dtype"), known("numpy", "dtype")(dtype)) || !py::bool_(obj.attr("flags").attr("c_contiguous")))
        fail(std::string(what) + " has the wrong type or layout");
    return py::reinterpret_borrow<py::object>(obj);
}

bool all_of(py::object condition) {
    // Charged by element count before numpy walks the array.
    charge(py::cast<size_t>(condition.attr("size")));
    return py::bool_(np().attr("all")(condition));
}

namespace {
thread_local Budget* t_budget = nullptr;
// Units a row's byte may buy, and a floor for the smallest rows.
constexpr size_t kUnitsPerByte = 16;
constexpr size_t kFloor = size_t(1) << 22;
}  // namespace

Budget::Budget(size_t row_size) : outer_(t_budget), size_(row_size) {
    // The work allowance is 16 units per row byte plus a floor of 2**22: a 1,000-byte row gets
    // 16,000 + 4,194,304 = 4,210,304 units. Sizes whose product would overflow get SIZE_MAX
    // instead.
    left_ = row_size > (SIZE_MAX - kFloor) / kUnitsPerByte ? SIZE_MAX : row_size * kUnitsPerByte + kFloor;
    bytes_left_ = row_size > (SIZE_MAX - kMemoryFloor) / kBytesPerRowByte ? SIZE_MAX
                                                                          : row_size * kBytesPerRowByte + kMemoryFloor;
    // Budgets nest per thread: this one shadows the enclosing budget until its destructor restores
    // outer_, so they must be destroyed in reverse order of construction.
    t_budget = this;
}

Budget::~Budget() { t_budget = outer_; }

void charge(size_t units) {
    Budget* budget = t_budget;
    if (!budget) return;
    // Checked before subtracting, so left_ never wraps below zero; without a budget, work is
    // unlimited.
    if (units > budget->left_) fail("it asks for more work than its size accounts for");
    budget->left_ -= units;
}

size_t work_limit() {
    Budget* budget = t_budget;
    if (!budget) return SIZE_MAX;
    // The whole allowance the budget started with, worked out as in the constructor, not what is
    // left of it.
    return budget->size_ > (SIZE_MAX - kFloor) / kUnitsPerByte ? SIZE_MAX : budget->size_ * kUnitsPerByte + kFloor;
}

size_t row_size() { return t_budget ? t_budget->size_ : 0; }

void allocate(size_t bytes) {
    Budget* budget = t_budget;
    if (!budget) return;
    // The byte allowance is spent separately from the work units charge spends.
    if (bytes > budget->bytes_left_)
        fail("it makes objects of more memory than its size accounts for (" + std::to_string(kBytesPerRowByte) +
             " bytes for each byte of the row)");
    budget->bytes_left_ -= bytes;
}

// What CPython puts before every object the collector tracks.
constexpr size_t kGcHeader = 2 * sizeof(PyObject*);

size_t footprint(PyObject* obj) {
    PyTypeObject* type = Py_TYPE(obj);
    // The object's fixed part plus its variable items: a tuple of 3 adds 3 * tp_itemsize.
    size_t size = static_cast<size_t>(type->tp_basicsize);
    if (type->tp_itemsize) size += static_cast<size_t>(std::abs(Py_SIZE(obj))) * static_cast<size_t>(type->tp_itemsize);
    if (PyType_IS_GC(type)) size += kGcHeader;
    if (PyUnicode_Check(obj)) {
        // The character data counts its terminator too: a 1-byte-kind "abc" adds (3 + 1) * 1 = 4
        // bytes.
        size += static_cast<size_t>(PyUnicode_GET_LENGTH(obj) + 1) * PyUnicode_KIND(obj);
    } else if (PyList_Check(obj)) {
        size += static_cast<size_t>(reinterpret_cast<PyListObject*>(obj)->allocated) * sizeof(PyObject*);
    } else if (PyDict_Check(obj)) {
        // A dict's size replaces rather than adds to the estimate, with the collector header added
        // back.
        size = static_cast<size_t>(_PyDict_SizeOf(reinterpret_cast<PyDictObject*>(obj))) + kGcHeader;
    } else if (PyAnySet_Check(obj)) {
        auto* set = reinterpret_cast<PySetObject*>(obj);
        if (set->table != set->smalltable) size += static_cast<size_t>(set->mask + 1) * sizeof(setentry);
    } else if (PyByteArray_Check(obj)) {
        size += static_cast<size_t>(PyByteArray_GET_SIZE(obj));
    } else if (!PyLong_CheckExact(obj) && !PyFloat_CheckExact(obj) && !PyBytes_CheckExact(obj) &&
               !PyTuple_CheckExact(obj)) {
        static PyObject* ndarray = nullptr;
        if (!ndarray) ndarray = known("numpy", "ndarray").ptr();
        if (ndarray != Py_None && PyObject_TypeCheck(obj, reinterpret_cast<PyTypeObject*>(ndarray))) {
            py::handle array(obj);
            // Only an array owning its buffer adds nbytes; a view adds only its header, so shared
            // data is not counted twice.
            if (py::bool_(array.attr("flags").attr("owndata"))) size += py::cast<size_t>(array.attr("nbytes"));
        }
    }
    return size;
}

char kind_of(py::handle array) {
    present(array, kValue);
    // The first character of dtype.kind, for instance 'i' for signed integers and 'f' for floats.
    return PyUnicode_READ_CHAR(array.attr("dtype").attr("kind").ptr(), 0);
}

size_t count_of(PyObject* value) {
    if (!PyLong_Check(value)) return 0;
    // PyLong_AsSize_t fails both on negative values and on values past size_t, and both give
    // SIZE_MAX - 1 below.
    const size_t n = PyLong_AsSize_t(value);
    if (n == static_cast<size_t>(-1) && PyErr_Occurred()) {
        PyErr_Clear();
        return SIZE_MAX - 1;
    }
    return n;
}

namespace {
template <typename Char>
size_t escaped_in(const Char* at, Py_ssize_t n) {
    size_t escaped = 0;
    for (Py_ssize_t i = 0; i < n; ++i) {
        // Characters below 0x20 or at or above 0x7f each count once; in 4-byte text one past
        // 0xffff counts once more. "é" counts 1, and a character past the 16-bit range counts 2.
        escaped += static_cast<size_t>(at[i] < 0x20 || at[i] >= 0x7f);
        if constexpr (sizeof(Char) == 4) escaped += static_cast<size_t>(at[i] > 0xffff);
    }
    return escaped;
}
}  // namespace

size_t json_escaped(PyObject* text) {
    if (!PyUnicode_Check(text)) return 0;
    const Py_ssize_t n = PyUnicode_GET_LENGTH(text);
    switch (PyUnicode_KIND(text)) {
        case PyUnicode_1BYTE_KIND: return escaped_in(PyUnicode_1BYTE_DATA(text), n);
        case PyUnicode_2BYTE_KIND: return escaped_in(PyUnicode_2BYTE_DATA(text), n);
        default: return escaped_in(PyUnicode_4BYTE_DATA(text), n);
    }
}

long long check_codes(py::handle codes, long long lo, long long hi, const char* what, const char* range) {
    present(codes, what);
    if (PyList_CheckExact(codes.ptr())) {
        Py_ssize_t n = PyList_GET_SIZE(codes.ptr());
        // Charged once per item before each one is read.
        charge(static_cast<size_t>(n));
        for (Py_ssize_t i = 0; i < n; ++i) {
            PyObject* item = PyList_GET_ITEM(codes.ptr(), i);
            if (!PyLong_CheckExact(item)) fail(std::string(what) + " have the wrong form");
            int overflow = 0;
            long long v = PyLong_AsLongLongAndOverflow(item, &overflow);
            // A code is valid in [lo, hi): hi itself is out of range, as is any value overflowing
            // long long.
            if (overflow || v < lo || v >= hi) fail(std::string(what) + " point outside " + range);
        }
        return n;
    }
    // Only a 1-d array of native-order signed integers is read; a big-endian or unsigned array is
    // refused as the wrong form.
    if (!is_ndarray(codes) || py::cast<int>(codes.attr("ndim")) != 1 || kind_of(codes) != 'i' ||
        !py::bool_(codes.attr("dtype").attr("isnative")))
        fail(std::string(what) + " have the wrong form");
    long long n = static_cast<long long>(py::len(codes));
    // Two passes, one for min and one for max, are charged.
    charge(2 * static_cast<size_t>(n));
    // An empty array skips min and max, which numpy refuses on zero elements.
    if (n != 0 && (py::cast<long long>(codes.attr("min")()) < lo || py::cast<long long>(codes.attr("max")()) >= hi))
        fail(std::string(what) + " point outside " + range);
    return n;
}


}  // namespace loader
}  // namespace ruvo
