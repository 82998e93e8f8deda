#include "db/loader/printed_values.hpp"

#include <algorithm>
#include <cstdint>
#include <string>
#include <utility>
#include <vector>

#include "db/loader/support.hpp"

namespace ruvo {
namespace loader {
namespace {

constexpr size_t kMaxDepth = 160;
// numpy's defaults: arrays of more values than this are summarized to kEdge at each end of each axis.
constexpr size_t kThreshold = 1000, kEdge = 3;

size_t add(size_t a, size_t b) { return a > SIZE_MAX - 1 - b ? SIZE_MAX - 1 : a + b; }
size_t times(size_t a, size_t n) { return n != 0 && a > (SIZE_MAX - 1) / n ? SIZE_MAX - 1 : a * n; }

PyObject* type_of(const char* module, const char* name) {
    py::object found = known(module, name);
    return PyType_Check(found.ptr()) ? found.ptr() : nullptr;  // kept alive by known()'s cache
}

bool of_type(PyObject* obj, PyObject* type) {
    return type && PyObject_TypeCheck(obj, reinterpret_cast<PyTypeObject*>(type));
}

// The values of an array of `shape`, and those numpy's printer shows (a larger array
// summarized to kEdge at each end of each axis).
std::pair<size_t, size_t> shown_values(const std::vector<size_t>& shape) {
    size_t values = 1, shown = 1;
    for (size_t n : shape) {
        values = times(values, n);
        shown = times(shown, std::min(n, 2 * kEdge));
    }
    return {values, values <= kThreshold ? values : shown};
}

}  // namespace

// Measured with numpy 1.24 (str of 1,000 random values, worst of repr and str):
// a bool 0.85 us, an integer 1.0-1.5, a float 3.7-4.2 (a long double 27, of an extreme
// exponent 88-140), a complex 6-11 (of long doubles 53, extreme twice that), a date
// 6.8, a duration 3.8; text and bytes grow with
// their length. In an array of records a field takes what its kind does and a
// record some 8 us more (one float16 field 11 us a record, fifty 4-5.5 us a
// field); a record shown alone takes some eight times its fields and 45 us
// (float16 fields 26-55 us each). A width is the most characters a value shows
// in (floats have 8 digits of precision).
const PrintedValues::Kind& PrintedValues::kind(PyObject* dtype, size_t depth) const {
    auto found = kinds_.find(dtype);
    if (found != kinds_.end()) return found->second;
    if (depth > kMaxDepth)
        fail("it nests records more than " + std::to_string(kMaxDepth) +
             " deep, deeper than a stored pipeline can be copied");
    py::handle type(dtype);
    const size_t itemsize = count_of(py::getattr(type, "itemsize", py::none()).ptr());
    py::object kind_code = py::getattr(type, "kind", py::none());
    const char code = PyUnicode_Check(kind_code.ptr()) && PyUnicode_GET_LENGTH(kind_code.ptr()) == 1
                              ? static_cast<char>(PyUnicode_READ_CHAR(kind_code.ptr(), 0))
                              : 'V';
    py::object names = py::getattr(type, "names", py::none());
    py::object fields = py::getattr(type, "fields", py::none());
    Kind kind;
    if (PyTuple_Check(names.ptr()) && fields.ptr() != Py_None) {
        kind.record = true;
        kind.width = 2;
        charge(1 + static_cast<size_t>(PyTuple_GET_SIZE(names.ptr())));
        for (py::handle name : names) {
            py::object field = fields[name];
            py::object field_type = field[py::int_(0)];
            // A field of sub-arrays shows every item, however many.
            size_t items = 1;
            py::object base = field_type;
            py::object sub = py::getattr(field_type, "subdtype", py::none());
            if (PyTuple_Check(sub.ptr()) && PyTuple_GET_SIZE(sub.ptr()) == 2) {
                base = py::reinterpret_borrow<py::object>(PyTuple_GET_ITEM(sub.ptr(), 0));
                PyObject* shape = PyTuple_GET_ITEM(sub.ptr(), 1);
                if (PyTuple_Check(shape))
                    for (Py_ssize_t k = 0; k < PyTuple_GET_SIZE(shape); ++k)
                        items = times(items, count_of(PyTuple_GET_ITEM(shape, k)));
            }
            const Kind& part = this->kind(base.ptr(), depth + 1);
            kind.units = add(kind.units, times(part.units, items));
            // ", " after each; a sub-array's items in brackets.
            const size_t shown = times(add(part.width, 2), items);
            kind.width = add(kind.width, items == 1 ? shown : add(shown, 2));
        }
    } else {
        switch (code) {
            case 'b': kind = {6, 5}; break;
            case 'i':
            case 'u': kind = {10, itemsize <= 1 ? 4u : itemsize <= 2 ? 6u : itemsize <= 4 ? 11u : 20u}; break;
            case 'f': kind = itemsize <= 8 ? Kind{32, 18} : Kind{768, 20}; break;
            case 'c': kind = itemsize <= 16 ? Kind{80, 40} : Kind{1536, 44}; break;
            case 'M': kind = {48, 36}; break;
            case 'm': kind = {32, 21}; break;
            case 'O': kind = {1, 8}; break;  // its items are walked as what they are
            case 'U': kind = {add(8, itemsize / 4), add(times(10, itemsize / 4), 2)}; break;  // \U0010ffff at worst
            default: kind = {add(8, itemsize), add(times(4, itemsize), 8)}; break;  // bytes as \xNN
        }
    }
    return kinds_.emplace(dtype, kind).first->second;
}

size_t PrintedValues::operator()(PyObject* obj) const {
    static PyObject* const ndarray = type_of("numpy", "ndarray");
    static PyObject* const record = type_of("numpy", "void");
    const bool array = of_type(obj, ndarray);
    if (!array && !of_type(obj, record)) return 0;
    auto found = shown_.find(obj);
    if (found != shown_.end()) return found->second;
    py::object dtype = py::getattr(obj, "dtype", py::none());
    std::vector<size_t> extents;
    py::object shape = py::getattr(obj, "shape", py::none());
    if (array && !PyTuple_Check(shape.ptr())) return shown_.emplace(obj, 0).first->second;
    if (array)
        for (py::handle extent : shape) extents.push_back(count_of(extent.ptr()));
    const bool items = array && py::bool_(py::getattr(dtype, "hasobject", py::bool_(false))) &&
                       py::getattr(dtype, "names", py::none()).is_none();
    return shown_.emplace(obj, items ? objects(obj, extents) : of_shape(dtype.ptr(), extents)).first->second;
}

size_t PrintedValues::objects(PyObject* array, const std::vector<size_t>& shape) const {
    const auto [values, shown] = shown_values(shape);
    py::list items = py::handle(array).attr("ravel")("K").attr("tolist")();
    charge(items.size());
    // Every item shown of an array of up to 1,000; of a larger one, the widest counts
    // for each shown.
    size_t chars = 0, widest = 0;
    for (py::handle item : items) {
        const size_t width = add(text_width(item.ptr()), 2);
        chars = add(chars, width);
        widest = std::max(widest, width);
    }
    if (values > kThreshold) chars = times(shown, widest);
    // Copying the text so far at each line, as for any array (of_shape).
    constexpr size_t kLarge = 65536, kPerCopied = 128, kLine = 37;
    size_t units = shown;
    if (chars > kLarge) units = add(units, times(std::min(shown, chars / kLine + 1), chars / kPerCopied));
    return units;
}

size_t PrintedValues::text_width(PyObject* item) const {
    if (PyUnicode_Check(item)) {
        const Py_ssize_t n = PyUnicode_GET_LENGTH(item);
        charge(1 + static_cast<size_t>(n) / 64);
        const int kind = PyUnicode_KIND(item);
        const void* data = PyUnicode_DATA(item);
        size_t width = 2;
        for (Py_ssize_t i = 0; i < n; ++i) {
            const Py_UCS4 c = PyUnicode_READ(kind, data, i);
            if (c == '\\' || c == '\'' || c == '\t' || c == '\n' || c == '\r') width += 2;
            else if (c < 0x7f ? c >= 0x20 : Py_UNICODE_ISPRINTABLE(c)) width += 1;
            else width += c < 0x100 ? 4 : c < 0x10000 ? 6 : 10;
        }
        return width;
    }
    if (PyBytes_Check(item) || PyByteArray_Check(item)) {
        const bool bytes = PyBytes_Check(item);
        const size_t n = static_cast<size_t>(bytes ? PyBytes_GET_SIZE(item) : PyByteArray_GET_SIZE(item));
        const unsigned char* data =
            reinterpret_cast<const unsigned char*>(bytes ? PyBytes_AS_STRING(item) : PyByteArray_AS_STRING(item));
        charge(1 + n / 64);
        size_t width = bytes ? 3 : 14;  // b'' or bytearray(b'')
        for (size_t i = 0; i < n; ++i) {
            const unsigned char c = data[i];
            width += c == '\\' || c == '\'' || c == '\t' || c == '\n' || c == '\r' ? 2 : c >= 0x20 && c < 0x7f ? 1 : 4;
        }
        return width;
    }
    if (PyLong_Check(item)) {
        const size_t bits = _PyLong_NumBits(item);
        if (bits == static_cast<size_t>(-1) && PyErr_Occurred()) {
            PyErr_Clear();
            return SIZE_MAX - 1;
        }
        return 2 + bits * 31 / 100;
    }
    if (PyFloat_Check(item) || item == Py_None) return 24;
    return times(8, tree_units_ ? tree_units_(item) : 1);
}

size_t PrintedValues::of_shape(PyObject* dtype, const std::vector<size_t>& shape) const {
    static PyObject* const dtype_type = type_of("numpy", "dtype");
    if (!of_type(dtype, dtype_type)) return 0;
    const Kind& of = kind(dtype, 0);
    // A record alone: a line of its fields.
    if (shape.empty()) return of.record ? add(256, times(8, of.units)) : 0;
    const size_t shown = shown_values(shape).second;
    size_t units = times(shown, of.record ? add(48, of.units) : of.units);
    // numpy's printer appends each line to the text so far, a new string each
    // time unless the allocator grows it in place: a line copies what came
    // before, 1-2.4 ns a character once the text is large (1,000 strings of
    // 1,000 bytes took 5-7.2 s, 1,000 records of 50 floats 0.2-0.87 s), where a
    // few kilobytes stay in cache.
    const size_t chars = times(shown, add(of.width, 2));
    constexpr size_t kLarge = 65536, kPerCopied = 128, kLine = 37;
    if (chars > kLarge) units = add(units, times(std::min(shown, chars / kLine + 1), chars / kPerCopied));
    return units;
}

size_t PrintedValues::chars(PyObject* obj) const {
    static PyObject* const ndarray = type_of("numpy", "ndarray");
    static PyObject* const record = type_of("numpy", "void");
    static PyObject* const dtype_type = type_of("numpy", "dtype");
    const bool array = of_type(obj, ndarray);
    if (!array && !of_type(obj, record)) return 0;
    py::object dtype = py::getattr(obj, "dtype", py::none());
    if (!of_type(dtype.ptr(), dtype_type)) return 0;
    const Kind& of = kind(dtype.ptr(), 0);
    if (!array) return of.width;
    py::object shape = py::getattr(obj, "shape", py::none());
    if (!PyTuple_Check(shape.ptr())) return 0;
    std::vector<size_t> extents;
    for (py::handle extent : shape) extents.push_back(count_of(extent.ptr()));
    return times(shown_values(extents).second, add(of.width, 2));
}

bool PrintedValues::shows_items(PyObject* holder) const {
    if (PyList_Check(holder) || PyTuple_Check(holder) || PyDict_Check(holder) || PyAnySet_Check(holder)) return true;
    static PyObject* const ndarray = type_of("numpy", "ndarray");
    if (of_type(holder, ndarray)) {
        py::object dtype = py::getattr(holder, "dtype", py::none());
        return py::bool_(py::getattr(dtype, "hasobject", py::bool_(false)));
    }
    PyTypeObject* type = Py_TYPE(holder);
    auto found = holders_.find(type);
    if (found != holders_.end()) return found->second;
    py::object module = py::getattr(reinterpret_cast<PyObject*>(type), "__module__", py::none());
    std::string name = PyUnicode_Check(module.ptr()) ? module.cast<std::string>() : std::string();
    name = name.substr(0, name.find('.'));
    const bool shows = name != "numpy" && name != "pandas" && name != "scipy" && name != "sklearn" && name != "xgboost";
    return holders_.emplace(type, shows).first->second;
}

}  // namespace loader
}  // namespace ruvo
