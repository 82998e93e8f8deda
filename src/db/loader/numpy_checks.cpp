// States of numpy arrays, dtypes and random generators, checked before numpy trusts them.
#include "db/loader/checks.hpp"

#include <algorithm>
#include <cctype>
#include <cstring>
#include <limits>
#include <map>
#include <set>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

namespace ruvo {
namespace loader {

// Elements of an array shape (a tuple of non-negative integers), bounded so that
// no product overflows.
long long element_count(py::handle shape) {
    if (!PyTuple_Check(shape.ptr()) || PyTuple_GET_SIZE(shape.ptr()) > 32) fail("an array shape has the wrong form");
    long long count = 1;
    for (py::handle n : py::reinterpret_borrow<py::tuple>(shape)) {
        long long v = int_in(n, 0, 1LL << 40, "an array dimension");
        count *= v;
        if (count > (1LL << 40)) fail("an array is larger than any stored pipeline holds");
    }
    return count;
}

// numpy's own dtypes: instances of the classes numpy makes, one per type.
bool is_dtype(py::handle obj) {
    py::object dtype = known("numpy", "dtype");
    return !dtype.is_none() && Py_TYPE(reinterpret_cast<PyObject*>(Py_TYPE(obj.ptr()))) == Py_TYPE(dtype.ptr());
}

// A dtype every array may be built with: numpy's own (a copy from a type string,
// or one whose state passed check_dtype_state), without sub-arrays, objects only as
// the plain object type.
void check_usable_dtype(py::handle dtype) {
    if (!is_dtype(dtype)) fail("an array's dtype is not a numpy dtype");
    if (!dtype.attr("subdtype").is_none()) fail("an array's dtype has a sub-array");
    if (py::bool_(dtype.attr("hasobject")) && std::string(py::str(dtype.attr("kind"))) != "O")
        fail("an array's dtype holds objects inside a record");
    if (!dtype.attr("fields").is_none() && std::string(py::str(dtype.attr("kind"))) == "O")
        fail("an array's dtype holds objects inside a record");
    // Spelled out by an array of it only once it has an item: an empty one states it.
    if (itemsize(dtype) > stated_limit()) fail("an array's item is larger than its row accounts for");
}

long long itemsize(py::handle dtype) { return py::cast<long long>(dtype.attr("itemsize")); }

// count x itemsize, refused where it would overflow (items can be 2**31 bytes each).
long long byte_size(long long count, py::handle dtype) {
    long long bytes;
    if (__builtin_mul_overflow(count, itemsize(dtype), &bytes)) fail("an array is larger than any stored pipeline holds");
    return bytes;
}

namespace {

// What numpy itself writes into a buffer and every use that reads an item relies on:
// text of Unicode characters (CPython makes no str past U+10FFFF) and dates of no
// unit that are NaT (numpy prints no other); a record's fields alike.
void check_values(py::handle values, py::handle dtype) {
    py::object names = dtype.attr("names");
    if (!names.is_none()) {
        py::object fields = dtype.attr("fields");
        for (py::handle name : names) check_values(values[name], fields[name][py::int_(0)]);
        return;
    }
    const std::string kind = py::str(dtype.attr("kind"));
    const bool text = kind == "U";
    const bool undated = kind == "M" && equal(np().attr("datetime_data")(dtype)[py::int_(0)], py::str("generic"));
    if (!text && !undated) return;
    py::object word = np().attr("dtype")(text ? "u4" : "i8").attr("newbyteorder")(dtype.attr("byteorder"));
    py::object words = values.attr("copy")().attr("view")(word);
    charge(py::len(words));
    if (py::len(words) == 0) return;
    if (text && py::cast<unsigned long long>(words.attr("max")()) > 0x10FFFF)
        fail("a text array holds a character beyond Unicode");
    if (undated && py::bool_(words.attr("__ne__")(std::numeric_limits<long long>::min()).attr("any")()))
        fail("a date of no unit is not NaT");
}

}  // namespace

void check_buffer_values(py::handle dtype, py::handle data) {
    if (itemsize(dtype) == 0) return;
    check_values(np().attr("frombuffer")(data, dtype), dtype);
}

// ndarray.__setstate__((shape, dtype, is_fortran, data)): numpy 1.24 trusts the
// lengths, and for object arrays reads raw bytes as pointers.
void check_array_parts(py::handle shape, py::handle dtype, py::handle fortran, py::handle data) {
    long long count = element_count(shape);
    check_usable_dtype(dtype);
    if (!PyBool_Check(fortran.ptr())) fail("an array's order flag is not a bool");
    if (py::bool_(dtype.attr("hasobject"))) {
        if (!PyList_CheckExact(data.ptr()) || PyList_GET_SIZE(data.ptr()) != count)
            fail("an object array's items do not match its shape");
    } else if (!PyBytes_CheckExact(data.ptr()) || PyBytes_GET_SIZE(data.ptr()) != byte_size(count, dtype)) {
        fail("an array's buffer does not match its shape and dtype");
    } else if (itemsize(dtype) == 0) {
        // Items of no size cost no bytes in the row but memory and time in use:
        // bounded one array at a time, and all of them together by the load's budget.
        if (count > static_cast<long long>(row_size())) fail("an array is larger than any stored pipeline holds");
        charge(static_cast<size_t>(count));
    } else {
        check_buffer_values(dtype, data);
    }
}

void check_array_state(py::handle state) {
    if (!PyTuple_CheckExact(state.ptr())) fail("an array's state has the wrong form");
    py::tuple s = py::reinterpret_borrow<py::tuple>(state);
    if (s.size() == 5) {
        int_in(s[0], 1, 1, "an array's state version");
        check_array_parts(s[1], s[2], s[3], s[4]);
    } else if (s.size() == 4) {
        check_array_parts(s[0], s[1], s[2], s[3]);
    } else {
        fail("an array's state has the wrong form");
    }
}

void check_masked_array_state(py::handle state) {
    py::tuple s = tuple_of(state, 7, "a masked array's state");
    int_in(s[0], 1, 1, "a masked array's state version");
    check_array_parts(s[1], s[2], s[3], s[4]);
    py::object mask_dtype = import("numpy.ma").attr("make_mask_descr")(s[2]);
    check_array_parts(s[1], mask_dtype, s[3], s[5]);
}

// dtype.__setstate__ can give a dtype any size, alignment and flags, and numpy's
// copy and item functions then read past every buffer (or take raw bytes for
// objects). Byte order aside, a state must say what numpy itself would.
void check_dtype_state(py::handle dtype, py::handle state) {
    if (!PyTuple_CheckExact(state.ptr())) fail("a dtype's state has the wrong form");
    py::tuple s = py::reinterpret_borrow<py::tuple>(state);
    if (s.size() != 8 && s.size() != 9) fail("a dtype's state has the wrong form");
    int_in(s[0], 3, 4, "a dtype's state version");
    const std::string kind = py::str(dtype.attr("kind"));
    const std::string order = PyUnicode_CheckExact(s[1].ptr()) ? s[1].cast<std::string>() : "";
    const std::string current = py::str(dtype.attr("byteorder"));
    bool swappable = current != "|";
    if (!(order == current || (swappable && (order == "<" || order == ">" || order == "=")) ||
          (!swappable && order == "|")))
        fail("a dtype's byte order does not fit its type");
    if (!s[2].is_none()) fail("a dtype's state has a sub-array");
    if (!dtype.attr("fields").is_none()) fail("a record dtype's state is set twice");
    long long elsize = as_int(s[5], "a dtype's item size");
    long long alignment = as_int(s[6], "a dtype's alignment");
    long long flags = as_int(s[7], "a dtype's flags");
    if (s[3].is_none() != s[4].is_none()) fail("a dtype's field names and fields do not match");
    if (s[3].is_none()) {
        if ((elsize != -1 && elsize != itemsize(dtype)) ||
            (alignment != -1 && alignment != py::cast<long long>(dtype.attr("alignment"))) ||
            flags != py::cast<long long>(dtype.attr("flags")))
            fail("a dtype's size, alignment or flags do not match its type");
    } else {
        // A record: fields inside the item, none holding objects.
        if (kind != "V" || elsize != itemsize(dtype)) fail("a record dtype's size does not match its type");
        if (!PyTuple_CheckExact(s[3].ptr()) || !PyDict_CheckExact(s[4].ptr()) || py::len(s[3]) != py::len(s[4]))
            fail("a record dtype's fields have the wrong form");
        py::list names, formats, offsets;
        py::set seen;
        for (py::handle field : py::reinterpret_borrow<py::tuple>(s[3])) {
            if (!PyUnicode_CheckExact(field.ptr()) || !py::reinterpret_borrow<py::dict>(s[4]).contains(field) ||
                seen.contains(field))
                fail("a record dtype's fields have the wrong form");
            seen.add(field);
            py::object entry = py::reinterpret_borrow<py::dict>(s[4])[field];
            if (!PyTuple_CheckExact(entry.ptr()) || py::len(entry) < 2 || py::len(entry) > 3)
                fail("a record dtype's fields have the wrong form");
            py::object sub = entry[py::int_(0)];
            check_usable_dtype(sub);
            if (py::bool_(sub.attr("hasobject"))) fail("a record dtype holds objects");
            long long offset = int_in(entry[py::int_(1)], 0, elsize, "a record field's offset");
            if (offset + itemsize(sub) > elsize) fail("a record field lies outside its item");
            names.append(field);
            formats.append(sub);
            offsets.append(py::int_(offset));
        }
        py::dict spec;
        spec["names"] = names;
        spec["formats"] = formats;
        spec["offsets"] = offsets;
        spec["itemsize"] = py::int_(elsize);
        // numpy's own refusal (titles that repeat names, ...) is this loader's too.
        PyObject* made = PyObject_CallOneArg(known("numpy", "dtype").ptr(), spec.ptr());
        if (!made) {
            if (!PyErr_ExceptionMatches(PyExc_ValueError) && !PyErr_ExceptionMatches(PyExc_TypeError))
                throw py::error_already_set();
            PyErr_Clear();
            fail("a record dtype's fields have the wrong form");
        }
        py::object reference = py::reinterpret_steal<py::object>(made);
        if (flags != py::cast<long long>(reference.attr("flags")) ||
            !(alignment == 1 || alignment == py::cast<long long>(reference.attr("alignment"))))
            fail("a record dtype's alignment or flags do not match its fields");
    }
    if (s.size() == 9) {
        // Date and time units; numpy parses the unit itself.
        if (kind != "M" && kind != "m") fail("a dtype's state has metadata its type has none of");
        py::tuple extra = tuple_of(s[8], 2, "a date dtype's metadata");
        if (!PyDict_CheckExact(extra[0].ptr()) || py::len(extra[0]) != 0) fail("a date dtype's metadata has the wrong form");
        py::tuple unit = tuple_of(extra[1], 4, "a date dtype's unit");
        if (!PyBytes_CheckExact(unit[0].ptr()) || PyBytes_GET_SIZE(unit[0].ptr()) > 8)
            fail("a date dtype's unit has the wrong form");
        int_in(unit[1], 1, 1LL << 31, "a date dtype's unit count");
        int_in(unit[2], 1, 1, "a date dtype's unit divisor");
        int_in(unit[3], 1, 1, "a date dtype's unit divisor");
    }
}

// numpy checks the names and lengths of most bit-generator states, but not that
// MT19937's position lies inside its key nor Philox's inside its buffer.
// Words are an exact array of integers or an exact list of exact ints: numpy
// converts them itself, and would take anything else by its array protocols.
void check_words(py::handle words, size_t size, const char* what) {
    if (PyList_CheckExact(words.ptr())) {
        if (static_cast<size_t>(PyList_GET_SIZE(words.ptr())) != size) fail(std::string(what) + " has the wrong length");
        for (py::handle word : words)
            if (!is_int(word)) fail(std::string(what) + " has the wrong form");
        return;
    }
    if (!is_ndarray(words)) fail(std::string(what) + " has the wrong form");
    char kind = kind_of(words);
    if (py::cast<int>(words.attr("ndim")) != 1 || py::len(words) != size || (kind != 'u' && kind != 'i'))
        fail(std::string(what) + " has the wrong length");
}

namespace {

bool text_is(py::handle obj, const char* text) {
    present(obj, "a text the loader checks");
    return PyUnicode_CheckExact(obj.ptr()) && PyUnicode_CompareWithASCIIString(obj.ptr(), text) == 0;
}

Found entry(py::handle dict, const char* key) {
    return dict_entry(dict, key, dict, "a random generator's state");
}

}  // namespace

void check_bit_generator_state(const std::string& name, py::handle state) {
    if (!PyDict_CheckExact(state.ptr())) fail("a random generator's state has the wrong form");
    py::dict d = py::reinterpret_borrow<py::dict>(state);
    if (!text_is(entry(d, "bit_generator"), name.c_str())) fail("a random generator's state names another generator");
    // numpy converts these itself; only exact ints are plain numbers to it. Every bit
    // generator but MT19937 keeps a spare 32-bit word, and numpy reads its two entries
    // as they stand.
    for (const char* key : {"has_uint32", "uinteger", "has_gauss"}) {
        const bool read = name != "MT19937" && std::string(key) != "has_gauss";
        if ((read || d.contains(key)) && !is_int(entry(d, key))) fail("a random generator's state has the wrong form");
    }
    if (d.contains("gauss") && !PyFloat_CheckExact(entry(d, "gauss")->ptr()))
        fail("a random generator's state has the wrong form");
    py::object inner = *entry(d, "state");
    if (!PyDict_CheckExact(inner.ptr())) fail("a random generator's state has the wrong form");
    py::dict st = py::reinterpret_borrow<py::dict>(inner);
    if (name == "MT19937") {
        if (!st.contains("key") || !st.contains("pos")) fail("an MT19937 state has the wrong form");
        check_words(st["key"], 624, "an MT19937 key");
        int_in(st["pos"], 0, 624, "an MT19937 position");
    } else if (name == "Philox") {
        if (!st.contains("counter") || !st.contains("key") || !d.contains("buffer") || !d.contains("buffer_pos"))
            fail("a Philox state has the wrong form");
        check_words(st["counter"], 4, "a Philox counter");
        check_words(st["key"], 2, "a Philox key");
        check_words(d["buffer"], 4, "a Philox buffer");
        int_in(d["buffer_pos"], 0, 4, "a Philox buffer position");
    } else if (name == "SFC64") {
        if (!st.contains("state")) fail("an SFC64 state has the wrong form");
        check_words(st["state"], 4, "an SFC64 state");
    } else if (name == "PCG64" || name == "PCG64DXSM") {
        if (!is_int(dict_entry(st, "state", st, "a PCG64 state")) || !is_int(dict_entry(st, "inc", st, "a PCG64 state")))
            fail("a PCG64 state has the wrong form");
    } else {
        fail("unknown random bit generator " + name);
    }
}

void check_random_state(py::handle target, py::handle state) {
    if (is_instance(target, known("numpy.random", "RandomState"))) {
        std::string name = type_name(target.attr("_bit_generator"));
        if (PyTuple_CheckExact(state.ptr())) {
            // The legacy form: ('MT19937', key, pos, has_gauss, gauss).
            py::tuple s = py::reinterpret_borrow<py::tuple>(state);
            if ((s.size() != 3 && s.size() != 5) || !text_is(s[0], "MT19937") ||
                name != "numpy.random._mt19937.MT19937" ||
                (s.size() == 5 && (!is_int(s[3]) || !PyFloat_CheckExact(s[4].ptr()))))
                fail("a random state has the wrong form");
            check_words(s[1], 624, "an MT19937 key");
            int_in(s[2], 0, 624, "an MT19937 position");
            return;
        }
        check_bit_generator_state(py::str(target.attr("_bit_generator").attr("__class__").attr("__name__")), state);
    } else if (is_instance(target, known("numpy.random", "Generator"))) {
        check_bit_generator_state(py::str(target.attr("bit_generator").attr("__class__").attr("__name__")), state);
    } else {
        check_bit_generator_state(py::str(target.attr("__class__").attr("__name__")), state);
    }
}



}  // namespace loader
}  // namespace ruvo
