// Checks of the states and arguments that numpy, pandas, scikit-learn and XGBoost
// trust: each raises pickle.UnpicklingError before the library sees a bad one.
#pragma once

#include <string>
#include <utility>
#include <vector>

#include "db/loader/support.hpp"

namespace ruvo {
namespace loader {

// numpy
long long element_count(py::handle shape);
void check_usable_dtype(py::handle dtype);
long long itemsize(py::handle dtype);
long long byte_size(long long count, py::handle dtype);
// A buffer's items (numpy made data of `dtype`): text within Unicode, undated dates NaT.
void check_buffer_values(py::handle dtype, py::handle data);
void check_array_parts(py::handle shape, py::handle dtype, py::handle fortran, py::handle data);
void check_array_state(py::handle state);
void check_masked_array_state(py::handle state);
void check_dtype_state(py::handle dtype, py::handle state);
void check_words(py::handle words, size_t size, const char* what);
void check_bit_generator_state(const std::string& name, py::handle state);
void check_random_state(py::handle target, py::handle state);

// scikit-learn
void check_tree_args(py::handle args);
void check_tree_state(py::handle tree, py::handle state);
void check_neighbour_tree_state(py::handle tree, py::handle state);
void check_distance_state(py::handle state);
// Estimators given state by a load: their trees must agree with their feature counts,
// and those of the classes checked whole hold what their use hands native code.
void check_estimators(const std::vector<py::object>& estimators);
// Their constructors' parameters hold an estimator only where the parameter takes one.
void check_estimator_parameters(const std::vector<py::object>& estimators);
// An estimator's state holds each parameter its constructors always set (through
// **kwargs to the next base's, as XGBoost's get_params reads them): repr, get_params,
// predicting and the clone that run() refits read them all.
void check_held_parameters(py::handle estimator, py::handle state);
// Every estimator's parameters, trusted classes' included, hold other estimators only
// as themselves or in lists, tuples and dicts, nested at most 4 deep.
void check_estimator_nesting(const std::vector<py::object>& estimators);
// What fitted gradient boosting models hold, by class once given state.
void check_tree_predictor(py::handle predictor);
void check_loss_object(py::handle loss);
// The arguments of Cython's reconstructor of a stateless native loss.
void check_cython_unpickle_args(py::handle callable, py::handle args);

// pandas: arguments of its reconstructors and states, before pandas sees them
void check_placements(py::handle axes, const std::vector<std::pair<py::object, py::object>>& blocks, size_t ndim);
void check_manager_args(py::handle args);
void check_manager_state(py::handle manager, py::handle state);
void check_block_args(py::handle args);
void check_backed_args(py::handle args);
void check_backed_array_state(py::handle target, py::handle state);
void check_index_args(py::handle args, const char* module, const char* base);
// The state of a pandas object, checked by its exact class; false for other classes.
bool check_pandas_state(py::handle target, py::handle state);

// pandas objects as they stand once made or given their state
void check_categorical(py::handle obj);
void check_datetime_array(py::handle obj);
void check_timedelta_array(py::handle obj);
void check_period_array(py::handle obj);
// Refuses a period frequency (`what`'s) that is not an offset pandas makes periods of.
void check_period_frequency(py::handle freq, const std::string& what);
void check_string_array(py::handle obj);
void check_masked_array(py::handle obj);
void check_categorical_dtype(py::handle obj);
void check_datetime_tz_dtype(py::handle obj);
void check_interval_dtype(py::handle obj);
void check_string_dtype(py::handle obj);
void check_numeric_dtype(py::handle obj);
void check_frame(py::handle obj);
void check_series(py::handle obj);
void check_block_manager(py::handle obj);
void check_single_manager(py::handle obj);
void check_index(py::handle obj);
// Values pandas is handed (by a block, an index): an exact ndarray of a usable
// dtype and at most `ndim` dimensions, or a pandas array that passes its checks.
void check_pandas_values(py::handle values, int ndim, const char* what);
// A date offset (a frequency) of pandas' own classes.
bool is_offset(py::handle obj);
// What a business offset holds that stepping, naming and showing it go through
// each time: its opening intervals (business hours) and its holidays.
size_t opening_intervals(py::handle offset);
size_t holiday_count(py::handle offset);
// One of the index classes pandas stores, exactly.
bool is_index(py::handle obj);
// A label (an index's or a series' name): plain data, never an object of a class
// that could answer for itself.
bool is_label(py::handle obj);
// Arguments of the callables that make plain values (Use::Call).
void check_plain_args(py::handle args);

// Lengths a row states in a few bytes that a later use spells out (a range's, an
// axis', a number's digits): at most the row's size, with a floor for small rows.
long long stated_limit();
void check_stated_length(long long length, const std::string& what);
// A count native code allocates by, bounded the same way; stated_count also takes it
// from an int or numpy integer no smaller than `lo`.
void check_stated_count(long long count, const std::string& what);
long long stated_count(py::handle obj, long long lo, const std::string& what);
// A range's length (of a range, or of the range a RangeIndex holds), bounded; `what`
// names the holder.
long long range_length(py::handle range, const std::string& what);
// The length of the range a RangeIndex holds, bounded, and refused where numpy would make
// fewer or more labels of it.
long long range_index_length(py::handle range);
// A range made by a load: bounded and charged.
void check_range(py::handle obj);
void check_decimal(py::handle obj);

// What pandas' public constructors guarantee, on objects a row built without them
void check_frequency(py::handle array, py::handle freq, const std::string& what);
// cls(*args), refused (`why`) where the constructor or the made object's dtype raises.
py::object check_constructed(py::handle cls, py::handle args, const std::string& why);
// An offset's class and fields: made by that constructor, they are kept as given.
void check_offset_args(py::handle cls, py::handle args);
void check_categories(py::handle categories);
void check_strings(py::handle values);
void check_nanoseconds(py::handle scalar);
void check_multi_index_integrity(py::handle index);
void check_interval_subtype(py::handle subtype);
void check_label_uniqueness(py::handle ndframe, py::handle flags, const std::string& what);

// The classes a load may give state to (besides the package's, trusted modules' and
// estimators' own classes, whose state is plain attributes) and the checks of each
// class once made or given its state, from one table.
bool takes_state(PyTypeObject* type);
// Made bare, unusable until BUILD gives it its state.
bool needs_state(py::handle obj);
// After BUILD: the object is still of the class it was created as, and holds what
// native code indexes with.
void check_after_state(py::handle target, PyTypeObject* created_as);
// After a call or __new__ made `result`: objects complete when made (indexes, block
// managers) hold what native code indexes with.
void check_made(py::handle result);
// Any object a check consumes: its class's check, whatever made it.
void check_object(py::handle obj);

// XGBoost: the state to restore instead, its model re-encoded from what was checked.
py::object check_booster_state(py::handle state);
// XGBoost's estimators: their booster is one, of the classes they were fitted to.
void check_boosted_estimators(const std::vector<py::object>& estimators);
// One of xgboost_callback_classes() once given its state: it holds plain data only.
void check_callback_state(py::handle callback);

// ruvo_core
// A package object of this class always pickles its state: its constructor sets a
// field the class always keeps.
bool always_stored_with_state(PyTypeObject* type);
// Objects of the package's classes that a load gave state to: each must hold what
// its constructor guarantees (and the objects their fields hold, in turn).
void check_package_objects(const std::vector<py::object>& objects);
// A UUID holds what str(), hashing and comparing read: a number of at most 128 bits
// and a SafeUUID.
void check_uuid(py::handle uuid);
// Estimators given state by a load: their state holds no callable but those their
// libraries' genuine fits hold there, or a trusted module's.
void check_estimator_callables(const std::vector<py::object>& estimators);

}  // namespace loader
}  // namespace ruvo
