// What pandas' public constructors guarantee of an object, checked on one a row built
// another way (bare and given its state, or by a reconstructor that skips the
// constructor's checks). pandas relies on these claims without checking them again:
// a frequency its values do not follow makes a union generate values from the
// frequency instead. Where pandas has its own validation routine, the check is that
// routine, charged by the length it reads and by what hashing the labels it reads costs.
#include "db/loader/checks.hpp"
#include "db/loader/load.hpp"

#include <string>

namespace ruvo {
namespace loader {
namespace {

// Runs a pandas validation routine: any exception it raises is a refusal.
template <typename F>
void validated(F&& routine, const std::string& why) {
    try {
        routine();
    } catch (py::error_already_set&) {
        fail(why);
    }
}

// The same values, of the same types (tuples item by item): 2.0 equals 2, and
// True equals 1, but a constructor handed them keeps other values.
bool same_values(py::handle a, py::handle b) {
    if (Py_TYPE(a.ptr()) != Py_TYPE(b.ptr())) return false;
    if (PyTuple_CheckExact(a.ptr())) {
        if (PyTuple_GET_SIZE(a.ptr()) != PyTuple_GET_SIZE(b.ptr())) return false;
        for (Py_ssize_t i = 0; i < PyTuple_GET_SIZE(a.ptr()); ++i)
            if (!same_values(PyTuple_GET_ITEM(a.ptr(), i), PyTuple_GET_ITEM(b.ptr(), i))) return false;
        return true;
    }
    return equal(a, b);
}

}  // namespace

// What a public constructor makes of `args`, its checks run: anything it raises is
// a refusal. Reading a dtype the object itself has no answer for too (pandas'
// masked arrays hold only the value types their dtypes cover).
py::object check_constructed(py::handle cls, py::handle args, const std::string& why) {
    py::object made;
    validated(
        [&] {
            made = cls(*py::reinterpret_borrow<py::tuple>(args));
            if (py::hasattr(cls, "dtype")) py::object dtype = made.attr("dtype");
        },
        why);
    return made;
}

// An offset pickles as its class called with its fields (n, normalize, then its
// own: weekday, month, startingMonth, holidays, ...). The constructor validates most
// of them (n an integer within bounds, a year's month, a week's weekday) and the
// offset it makes must list them back as given: what pandas itself would have
// stored. A quarter's and a fiscal year's months and weekdays it keeps unchecked,
// though its names, periods and steps read them through tables (a month 1-12, a
// weekday 0-6): the offset must name itself. A fiscal quarter's extra week indexes
// its four quarters (0 reads as the fourth, 5 and more fail a step).
void check_offset_args(py::handle cls, py::handle args) {
    check_plain_args(args);
    const std::string what = "a " + py::str(cls.attr("__name__")).cast<std::string>() + " offset";
    py::object made = check_constructed(cls, args, what + "'s fields are not what its constructor accepts");
    if (!same_values(made.attr("__reduce__")()[py::int_(1)], args))
        fail(what + "'s fields are not what its constructor keeps");
    validated([&] { py::object name = made.attr("freqstr"); }, what + "'s month or weekday is out of range");
    if (is_instance(made, known("pandas._libs.tslibs.offsets", "FY5253Quarter"))) {
        const long quarter = py::cast<long>(made.attr("qtr_with_extra_week"));
        if (quarter < 1 || quarter > 4) fail(what + "'s qtr_with_extra_week is not a quarter (1-4)");
    }
}

// A date or time-span array's frequency, against its values (what DatetimeArray and
// TimedeltaArray do when handed a frequency). pandas gives no frequency to the
// two-dimensional arrays of a frame's blocks.
void check_frequency(py::handle array, py::handle freq, const std::string& what) {
    if (freq.is_none()) return;
    if (py::cast<int>(array.attr("ndim")) != 1) fail(what + " of more than one dimension has a frequency");
    // pandas lays out a fixed span (a Tick) as one array; any other frequency it steps
    // through one value at a time (0.1-30 us a value here, SemiMonthEnd 5, custom
    // business hours 21, a 53-week fiscal quarter 73-120), a custom calendar's step
    // searching its holidays as well, and a business hour's each of its opening
    // intervals (1.5-3 us an interval).
    size_t per_value = 4;
    if (!is_instance(freq, known("pandas._libs.tslibs.offsets", "Tick"))) {
        per_value = is_instance(freq, known("pandas._libs.tslibs.offsets", "FY5253Quarter")) ? 512 : 128;
        per_value += holiday_count(freq) + 16 * opening_intervals(freq);
    }
    charge(per_value * py::len(array));
    py::object cls = py::reinterpret_borrow<py::object>(reinterpret_cast<PyObject*>(Py_TYPE(array.ptr())));
    validated([&] { cls.attr("_validate_frequency")(array, freq); }, what + "'s values do not follow its frequency");
}

// Categories hold no missing value and no label twice, and are never themselves
// categorical (CategoricalDtype takes a CategoricalIndex's categories instead).
void check_categories(py::handle categories) {
    if (is_exact(categories, known("pandas.core.indexes.category", "CategoricalIndex")))
        fail("a categorical dtype's categories are categorical");
    charge(2 * py::len(categories));
    charge_walk(categories);
    py::object dtype = known("pandas.core.dtypes.dtypes", "CategoricalDtype");
    validated([&] { dtype.attr("validate_categories")(categories, false); },
              "a categorical dtype's categories are missing or repeated");
}

// A string array holds text or pandas.NA (StringArray converts every other missing
// value to NA).
void check_strings(py::handle values) {
    charge(py::len(values));
    PyObject* na = known("pandas._libs.missing", "NA").ptr();
    py::list items = values.attr("tolist")();
    for (py::handle item : items)
        if (!PyUnicode_CheckExact(item.ptr()) && item.ptr() != na) fail("a string array holds other than text");
}

// Timestamp and Timedelta make nanosecond values only; others are read back as
// nanoseconds by the arrays and series that take them.
void check_nanoseconds(py::handle scalar) {
    static const long long nanoseconds = py::cast<long long>(known("pandas", "Timedelta")(1).attr("_reso"));
    if (py::cast<long long>(attribute(scalar, "_reso", "a date or time span")) != nanoseconds)
        fail("a date or time span is not in nanoseconds");
}

// pandas rebuilds a multi-index without verifying it ("valid at pickle time"): its
// levels hold no label twice and its sort order is one its codes have. Verifying
// reads each code and hashes each level's labels once, not a label at each code.
void check_multi_index_integrity(py::handle index) {
    py::object levels = index.attr("_levels");
    charge(2 * (py::len(index) + 1) * py::len(levels));
    for (py::handle level : levels) charge_walk(level);
    validated([&] { index.attr("_verify_integrity")(); }, "a multi-index's levels repeat a label or its sort order is not its codes'");
}

// IntervalDtype refuses text and object subtypes.
void check_interval_subtype(py::handle subtype) {
    if (py::bool_(known("pandas.core.dtypes.common", "is_string_dtype")(subtype)))
        fail("an interval dtype's subtype is text or objects");
}

// A frame or series that refuses repeated labels has none (what setting the flag
// checks).
void check_label_uniqueness(py::handle ndframe, py::handle flags, const std::string& what) {
    if (py::bool_(flags.attr("allows_duplicate_labels"))) return;
    for (py::handle axis : py::list(ndframe.attr("axes"))) {
        charge(2 * py::len(axis));
        charge_walk(axis);
        validated([&] { axis.attr("_maybe_check_unique")(); }, what + " that refuses repeated labels repeats one");
    }
}

}  // namespace loader
}  // namespace ruvo
