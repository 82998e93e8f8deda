// The calls a row may make: which globals genuine pickles call, and with what.
#include <cctype>
#include <cstdlib>
#include <cstring>

#include "db/loader/checks.hpp"
#include "db/loader/load.hpp"

namespace ruvo {
namespace loader {

std::unordered_map<PyObject*, std::pair<Use, std::string>>& callables() {
    static auto* table = new std::unordered_map<PyObject*, std::pair<Use, std::string>>();
    return *table;
}

void remember(py::handle obj, Use use, const std::string& module) {
    auto& table = callables();
    if (!table.count(obj.ptr())) table.emplace(py::reinterpret_borrow<py::object>(obj).release().ptr(), std::make_pair(use, module));
}

bool type_string(py::handle obj) {
    if (!PyUnicode_Check(obj.ptr())) return false;
    for (char c : py::cast<std::string>(obj))
        if (!std::isalnum(static_cast<unsigned char>(c)) && !std::strchr("<>|=[]", c)) return false;
    return true;
}

// cls.__new__(cls, *args): the package's classes and plain estimators only get
// their bare instance (their own __new__ is object's); numpy arrays are never
// made this way (ndarray.__new__ takes a buffer and a dtype), nor enum members,
// nor classes.
void check_new(py::handle cls, py::handle args) {
    if (!PyType_Check(cls.ptr())) fail("it creates an instance of " + type_name(cls) + ", which is no class");
    Load& load = current_load();
    if (load.trusted.count(cls.ptr())) return;
    if (is_subclass(cls, py::handle(reinterpret_cast<PyObject*>(&PyType_Type))) ||
        is_subclass(cls, known("numpy", "ndarray")) || is_subclass(cls, known("enum", "Enum")))
        fail("it creates an instance of " + type_name(cls) + " by its __new__");
    // An offset made bare skips its constructor's checks and holds no fields.
    if (is_subclass(cls, known("pandas._libs.tslibs.offsets", "BaseOffset")))
        fail("it creates a " + type_name(cls) + " in a way its pickles never do (by its __new__)");
    if (py::len(args) != 0 && !is_package_class(cls))
        fail("it creates an instance of " + type_name(cls) + " by its __new__ with arguments");
}

// What a container is filled from: data the pickle itself spells out, so that a
// few bytes (range(10**18)) never turn into gigabytes or hours of work.
bool materialized(py::handle obj) {
    PyTypeObject* type = Py_TYPE(obj.ptr());
    return obj.is_none() || type == &PyList_Type || type == &PyTuple_Type || type == &PyDict_Type ||
           type == &PySet_Type || type == &PyFrozenSet_Type || type == &PyUnicode_Type || type == &PyBytes_Type ||
           type == &PyLong_Type || type == &PyBool_Type ||
           reinterpret_cast<PyObject*>(type) == known("numpy", "ndarray").ptr();
}

// Callables that hash, compare or walk the items they are handed: containers
// filled from an iterable (a set or dict hashes each item, a Counter twice), the
// makers of plain values (an interval compares its ends, an offset sorts its
// holidays) and pandas' index reconstructors (an index's labels are hashed to
// check they are unique, a list of tuples becomes a multi-index). The others are
// handed buffers, names and arrays whose items they never read.
bool walks_items(py::handle callable) {
    auto found = callables().find(callable.ptr());
    if (found == callables().end()) return false;
    switch (found->second.first) {
        case Use::Container:
        case Use::DefaultDict:
        case Use::Call:
        case Use::Timestamp:
        case Use::Offset:
        case Use::NewIndex:
        case Use::NewDatetimeIndex:
        case Use::NewIntervalIndex:
            return true;
        default:
            return false;
    }
}

void check_call(py::handle callable, py::handle args, const std::map<PyObject*, size_t>& stand_ins) {
    if (!PyTuple_CheckExact(args.ptr())) fail("a call's arguments are not a tuple");
    auto stand_in = stand_ins.find(callable.ptr());
    if (stand_in != stand_ins.end()) {
        // Their own argument errors would be a binding's TypeError, not a refusal.
        if (static_cast<size_t>(PyTuple_GET_SIZE(args.ptr())) != stand_in->second)
            fail("it calls " + py::str(callable.attr("__name__")).cast<std::string>() + " with " +
                 std::to_string(PyTuple_GET_SIZE(args.ptr())) + " arguments, where it takes " +
                 std::to_string(stand_in->second));
        return;
    }
    Load& load = current_load();
    if (load.trusted.count(callable.ptr())) return;
    auto found = callables().find(callable.ptr());
    if (found == callables().end()) fail("it calls " + type_name(callable) + ", which stored pipelines never call");
    py::tuple a = py::reinterpret_borrow<py::tuple>(args);
    const std::string& module = found->second.second;
    switch (found->second.first) {
        case Use::Value:
            return;
        case Use::Call:
            check_plain_args(args);
            if (a.size() >= 2 && callable.ptr() == known("pandas._libs.tslibs.period", "Period").ptr())
                check_period_frequency(a[1], "a Period");
            return;
        case Use::Timestamp:
            check_plain_args(args);
            // pandas ignores a frequency that is not an offset, printing the error.
            if (a.size() >= 2 && !a[1].is_none() &&
                !is_instance(a[1], known("pandas._libs.tslibs.offsets", "BaseOffset")))
                fail("a Timestamp's frequency is not an offset (" + type_name(a[1]) + ")");
            return;
        case Use::Offset:
            check_offset_args(callable, args);
            return;
        case Use::Container:
            for (py::handle arg : a)
                if (!materialized(arg)) fail("it fills a container from a " + type_name(arg));
            return;
        case Use::Slice:
            return;
        case Use::Bytearray:
            if (!(a.size() == 0 || (a.size() == 1 && PyBytes_CheckExact(a[0].ptr())) ||
                  (a.size() == 2 && PyUnicode_CheckExact(a[0].ptr()) && PyUnicode_CheckExact(a[1].ptr()) &&
                   equal(a[1], py::str("latin-1")))))
                fail("it makes a bytearray other than from its bytes");
            return;
        case Use::DefaultDict:
            if (a.size() >= 1 && !a[0].is_none()) {
                auto factory = callables().find(a[0].ptr());
                if (!PyType_Check(a[0].ptr()) || factory == callables().end() ||
                    (factory->second.first != Use::Container && factory->second.first != Use::DefaultDict))
                    fail("a defaultdict's factory is not a container type");
            }
            for (size_t i = 1; i < a.size(); ++i)
                if (!materialized(a[i])) fail("it fills a container from a " + type_name(a[i]));
            return;
        case Use::Encode:
            // Bytes as protocol 2 writes them; another codec would import its module.
            if (a.size() != 2 || !PyUnicode_CheckExact(a[0].ptr()) || !PyUnicode_CheckExact(a[1].ptr()) ||
                !equal(a[1], py::str("latin1")))
                fail("it encodes text other than as latin1");
            return;
        case Use::Backed:
            // The state comes through BUILD, where it is checked.
            check_backed_args(args);
            return;
        case Use::NewIndex:
            check_index_args(args, "pandas.core.indexes.base", "Index");
            return;
        case Use::NewDatetimeIndex:
            check_index_args(args, "pandas.core.indexes.datetimes", "DatetimeIndex");
            return;
        case Use::NewIntervalIndex:
            check_index_args(args, "pandas.core.indexes.interval", "IntervalIndex");
            return;
        case Use::Dtype:
            if (a.size() != 3 || !type_string(a[0]) || !PyBool_Check(a[1].ptr()) || !PyBool_Check(a[2].ptr()))
                fail("it calls numpy.dtype with other than a type string");
            return;
        case Use::Reconstruct:
            // Genuine arrays start empty and get their contents from their state.
            if (a.size() != 3 || a[0].ptr() != known("numpy", "ndarray").ptr() || !PyTuple_CheckExact(a[1].ptr()) ||
                !equal(a[1], py::make_tuple(0)) || !PyBytes_CheckExact(a[2].ptr()) || !equal(a[2], py::bytes("b")))
                fail("it reconstructs an array other than numpy does");
            return;
        case Use::MaskedReconstruct:
            if (a.size() != 4 || a[0].ptr() != known("numpy.ma", "MaskedArray").ptr() ||
                a[1].ptr() != known("numpy", "ndarray").ptr() || !PyTuple_CheckExact(a[2].ptr()) ||
                !equal(a[2], py::make_tuple(0)) ||
                !((PyUnicode_CheckExact(a[3].ptr()) && equal(a[3], py::str("b"))) ||
                  (PyBytes_CheckExact(a[3].ptr()) && equal(a[3], py::bytes("b")))))
                fail("it reconstructs a masked array other than numpy does");
            return;
        case Use::Scalar:
            if (a.size() != 2) fail("a numpy scalar has the wrong form");
            check_usable_dtype(a[0]);
            // numpy makes no object scalars (it warns when asked to unpickle one).
            if (py::bool_(a[0].attr("hasobject"))) fail("a numpy scalar holds an object");
            if (!PyBytes_CheckExact(a[1].ptr()) || PyBytes_GET_SIZE(a[1].ptr()) != itemsize(a[0]))
                fail("a numpy scalar's bytes do not match its dtype");
            check_buffer_values(a[0], a[1]);
            return;
        case Use::FromBuffer: {
            if (a.size() != 4) fail("an array buffer has the wrong form");
            check_usable_dtype(a[1]);
            if (py::bool_(a[1].attr("hasobject"))) fail("an array buffer holds objects");
            long long count = element_count(a[2]);
            if (!PyBytes_CheckExact(a[0].ptr()) && !PyByteArray_CheckExact(a[0].ptr()))
                fail("an array buffer is not bytes");
            py::object view = py::reinterpret_steal<py::object>(PyMemoryView_FromObject(a[0].ptr()));
            if (!view) throw py::error_already_set();
            if (py::cast<long long>(view.attr("nbytes")) != byte_size(count, a[1]))
                fail("an array buffer does not match its shape and dtype");
            check_buffer_values(a[1], a[0]);
            return;
        }
        case Use::BitGeneratorCtor:
        case Use::RandomCtor: {
            if (a.size() < 1 || a.size() > 2 || !PyUnicode_Check(a[0].ptr()))
                fail("a random generator has the wrong form");
            static const std::set<std::string> names = {"MT19937", "PCG64", "PCG64DXSM", "Philox", "SFC64"};
            if (!names.count(a[0].cast<std::string>())) fail("unknown random bit generator");
            if (a.size() == 2) {
                auto ctor = callables().find(a[1].ptr());
                if (found->second.first != Use::RandomCtor || ctor == callables().end() ||
                    ctor->second.first != Use::BitGeneratorCtor)
                    fail("a random generator has the wrong form");
            }
            return;
        }
        case Use::TreeCtor:
            check_tree_args(args);
            return;
        case Use::NewObj:
            if (a.size() != 1 || a[0].ptr() != import(module.c_str()).attr(new_obj_class(module)).ptr())
                fail("it creates an object other than its reconstructor's class");
            return;
        case Use::CythonUnpickle:
            check_cython_unpickle_args(callable, args);
            return;
        case Use::Block:
            check_block_args(args);
            return;
        case Use::BlockManager:
            check_manager_args(args);
            return;
        case Use::Decimal: {
            // A Decimal pickles as its text; its digits and exponent are bounded like
            // an integer's, which converting either way costs the square of.
            if (a.size() != 1 || !PyUnicode_CheckExact(a[0].ptr()) ||
                static_cast<size_t>(PyUnicode_GET_LENGTH(a[0].ptr())) > kMaxDigits + 32)
                fail("it makes a Decimal other than from text of at most " + std::to_string(kMaxDigits) + " digits");
            py::object value = callable(a[0]);
            if (py::len(value.attr("as_tuple")().attr("digits")) > kMaxDigits ||
                (py::bool_(value.attr("is_finite")()) &&
                 std::abs(py::cast<long long>(value.attr("adjusted")())) > static_cast<long long>(kMaxDigits)))
                fail("it makes a Decimal of more than " + std::to_string(kMaxDigits) + " digits");
            return;
        }
        case Use::GetLogger: {
            // getLogger registers every new name for the life of the process: only
            // the package's loggers (and those of trusted modules) are stored.
            if (a.size() == 0) return;
            if (a.size() > 1 || !PyUnicode_CheckExact(a[0].ptr())) fail("a logger's name is not text");
            const std::string name = a[0].cast<std::string>();
            for (size_t end = 0; end != std::string::npos;) {
                end = name.find('.', end + 1);
                const std::string prefix = name.substr(0, end);
                if (prefix == "ruvo_core" || is_trusted_module(prefix)) return;
            }
            fail("it names the logger '" + name + "', which is not one of the package's");
        }
    }
}

}  // namespace loader
}  // namespace ruvo
