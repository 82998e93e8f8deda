/*
 * Shared helpers for the analysis steps: each reader returns nullopt unless its input is a plain
 * numpy array of the required shape and dtype, and the caller then takes the numpy or pandas
 * formulation below instead. Accepted arrays are made contiguous, cast where needed and pinned
 * with a weak reference so kernels can keep raw pointers into them. correlate runs the native
 * kernels with the GIL released, and coefficients keeps native results except where a value lies
 * close enough to the threshold to tip the comparison, where it recomputes through the metric. The
 * pandas helpers build, rank, filter and serialise the result tables, and append_thresholds logs
 * the parameters used into the store.
 */
#include "pipelines/steps/analysis.hpp"

namespace ruvo::steps::analysis {

py::object np() { return global("np"); }
py::object pd() { return global("pd"); }

// One threshold log entry as (step, parameter, value).
py::tuple record(const char* step, const char* parameter, py::handle value) {
    return py::make_tuple(step, parameter, value);
}

// set_default makes sure the list exists before extend, and repeated calls keep adding to the same
// list.
void append_thresholds(py::handle store, const py::list& records) {
    store.attr("set_default")("thresholds", py::list());
    store.attr("thresholds").attr("extend")(records);
}

// ------------------------------------------------------------ native data

NumpyMode numpy_mode() {
    NumpyMode mode;
    py::object n = np();
    // A non-positive buffer size leaves NumpyMode's own chunk value in place.
    long chunk = n.attr("getbufsize")().cast<long>();
    if (chunk > 0) mode.chunk = static_cast<std::size_t>(chunk);
    py::dict err = n.attr("geterr")();
    for (auto item : err) {
        // quiet is only ever cleared here: any error category set to something other than ignore,
        // warn or print, for example invalid set to raise, clears it.
        std::string how = py::str(item.second);
        if (how != "ignore" && how != "warn" && how != "print") mode.quiet = false;
    }
    return mode;
}

namespace {

// Only numpy's own array type: a subclass (a masked array, a matrix) may give its
// mean, its rows or its comparisons another meaning, so it takes numpy's formulation.
bool is_ndarray(py::handle a) {
    // The handle is released on purpose so it is never decref'd; the check on a also rejects a
    // null handle.
    static const py::handle ndarray = py::object(py::module_::import("numpy").attr("ndarray")).release();
    return a && a.get_type().is(ndarray);
}

char kind(const py::array& a) { return a.dtype().kind(); }

// Kinds whose float64 cast numpy's mean and corrcoef use as well.
bool numeric_kind(const py::array& a, bool any_float) {
    char k = kind(a);
    if (k == 'b' || k == 'i' || k == 'u') return true;
    return k == 'f' && (any_float ? a.dtype().itemsize() <= 8 : a.dtype().itemsize() == 8);
}

// The kernels keep pointers into these arrays across Python code (callbacks, the
// store's reads), which may call ndarray.resize(refcheck=False) on them. numpy
// refuses to resize an array that has a weak reference, so one is held for as
// long as the view is.
py::object pinned(const py::array& a) {
    PyObject* ref = PyWeakref_NewRef(a.ptr(), nullptr);
    // Creation can fail, for instance on a type without weak reference support, and the Python
    // error is raised as is.
    if (!ref) throw py::error_already_set();
    return py::reinterpret_steal<py::object>(ref);
}

}  // namespace

std::optional<std::size_t> array_rows(py::handle a) {
    if (!is_ndarray(a)) return std::nullopt;
    auto arr = py::reinterpret_borrow<py::array>(a);
    // A 0-d array has no rows to count, so it returns nullopt.
    if (arr.ndim() < 1) return std::nullopt;
    return static_cast<std::size_t>(arr.shape(0));
}

std::optional<Mask> native_mask(py::handle mask, std::size_t rows) {
    if (!is_ndarray(mask)) return std::nullopt;
    auto arr = py::reinterpret_borrow<py::array>(mask);
    // Only a 1-D, one-byte boolean array with exactly rows entries passes; an int 0/1 mask or a
    // wrong length falls back.
    if (arr.ndim() != 1 || kind(arr) != 'b' || arr.dtype().itemsize() != 1 ||
        static_cast<std::size_t>(arr.shape(0)) != rows)
        return std::nullopt;
    // numpy returns the same object when it is already contiguous, so the pin may then sit on the
    // caller's own array.
    py::array contiguous = np().attr("ascontiguousarray")(arr);
    return Mask{contiguous, pinned(contiguous)};
}

std::optional<Mask> equality_mask(py::handle values, py::handle value, std::size_t rows) {
    if (!is_ndarray(values)) return std::nullopt;
    // The comparison result still has to pass every native_mask test, so a non-boolean or
    // mis-sized result gives nullopt.
    return native_mask(equal_to(values, value), rows);
}

std::optional<Matrix> native_matrix(py::handle x, std::size_t features) {
    if (!is_ndarray(x)) return std::nullopt;
    auto arr = py::reinterpret_borrow<py::array>(x);
    // Needs at least features columns; extra columns are allowed and simply not read.
    if (arr.ndim() != 2 || !numeric_kind(arr, false) || static_cast<std::size_t>(arr.shape(1)) < features)
        return std::nullopt;
    py::array f = np().attr("ascontiguousarray")(arr, py::arg("dtype") = np().attr("float64"));
    // The Matrix keeps f alive, so the raw pointer set on the next line stays valid as long as the
    // Matrix does.
    Matrix m{f, {}, pinned(f)};
    m.view.data = doubles(f);
    m.view.rows = static_cast<std::size_t>(f.shape(0));
    m.view.cols = static_cast<std::size_t>(f.shape(1));
    return m;
}

std::optional<py::array> native_vector(py::handle v, std::size_t rows) {
    if (!is_ndarray(v)) return std::nullopt;
    auto arr = py::reinterpret_borrow<py::array>(v);
    if (arr.ndim() != 1 || !numeric_kind(arr, true) || static_cast<std::size_t>(arr.shape(0)) != rows)
        return std::nullopt;
    py::array c = np().attr("ascontiguousarray")(arr, py::arg("dtype") = np().attr("float64"));
    // A private copy where numpy made none: see pinned() (a vector has no place for a pin).
    if (c.is(arr)) c = np().attr("array")(arr);
    return c;
}

Correlated correlate(const Matrix& x, std::size_t features, const std::vector<const double*>& others,
                     const std::vector<kernels::MaskPair>& selections, std::size_t chunk) {
    Correlated c;
    // Read with the GIL held: Python code may be changing os.environ.
    const std::size_t threads = kernels::thread_count();
    // Below this point only the kernels run, and they must not touch Python objects.
    py::gil_scoped_release nogil;
    // Row sets come first because the correlation call reads them back through row_sets.
    c.rows = kernels::selected_rows_each(selections, x.view.rows, threads);
    c.values = kernels::correlations(x.view, features, others, kernels::row_sets(c.rows), chunk, threads);
    return c;
}

std::optional<double> plain_number(py::handle v) {
    // Bool also passes, since Python bools are ints, and becomes 0.0 or 1.0; anything else, such
    // as a string threshold, gives no tie value.
    if (!py::isinstance<py::float_>(v) && !py::isinstance<py::int_>(v) && !py::isinstance(v, np().attr("floating")) &&
        !py::isinstance(v, np().attr("integer")))
        return std::nullopt;
    try {
        return v.cast<double>();
    } catch (py::cast_error&) {
        return std::nullopt;  // an int too large for a double: no tie to look for
    }
}

SegmentRead read_segment(py::handle store, py::handle label) {
    SegmentRead seg;
    seg.label = py::reinterpret_borrow<py::object>(label);
    // Read at call time, so later writes to the store show up in the next read.
    seg.mask = store.attr("segment_labels")[label];
    seg.dataset = store.attr("dataset");
    seg.x_train = seg.dataset.attr("x_train");
    return seg;
}

Coefficients coefficients(const SegmentRead& seg, const char* compared, py::handle metric, std::size_t features,
                          const double* native, std::size_t native_volume, py::handle threshold) {
    Coefficients c;
    py::object selected, selected_compared;
    // With native values the caller's row count is used; otherwise the rows are selected here and
    // counted.
    c.group_volume = native_volume;
    if (!native) {
        selected = select_rows(seg.x_train, seg.mask);
        c.group_volume = row_count(selected);
    }
    const std::optional<double> tie = plain_number(threshold);
    const double tolerance = kernels::correlation_tolerance(c.group_volume);
    // Example with threshold 0.9: a native 0.3 is kept, while a native 0.9000001 that near()
    // counts within tolerance is recomputed through the metric so the comparison matches numpy's
    // result.
    for (std::size_t i = 0; i < features; ++i) {
        if (native && !near(std::fabs(native[i]), tie, tolerance)) {
            c.values.push_back(as_float64(native[i]));
            continue;
        }
        // Row selection is lazy and done at most once per call, however many features fall back.
        if (!selected) selected = select_rows(seg.x_train, seg.mask);
        if (!selected_compared) selected_compared = select_rows(seg.dataset.attr(compared), seg.mask);
        // Takes entry [0][1] of the metric result, which for np.corrcoef of two vectors is their
        // correlation.
        c.values.push_back(element01(metric(column(selected, i), selected_compared)));
    }
    return c;
}

// ------------------------------------------------------------ numpy formulations

py::object select_rows(py::handle a, py::handle mask) { return a[mask]; }

// Column i across all rows.
py::object column(py::handle a, std::size_t i) {
    return a[py::make_tuple(full_slice(), py::int_(i))];
}

py::object element01(py::handle result) { return result[py::int_(0)][py::int_(1)]; }

// Length of the first axis.
std::size_t row_count(py::handle a) { return a.attr("shape")[py::int_(0)].cast<std::size_t>(); }

py::object as_float64(double v) { return np().attr("float64")(v); }

// ------------------------------------------------------------ pandas

py::list names(std::initializer_list<const char*> columns) {
    py::list l;
    for (const char* c : columns) l.append(c);
    return l;
}

py::object frame(const py::list& rows, std::initializer_list<const char*> columns) {
    return pd().attr("DataFrame")(rows, py::arg("columns") = names(columns));
}

// pandas rank defaults to average ties, so two equal values in one segment each get 1.5 rather
// than 1 and 2.
py::object rank_in_segment(py::handle df, const char* column, bool ascending) {
    return df.attr("groupby")(names({"segment"}))[column].attr("rank")(py::arg("ascending") = ascending);
}

py::object sort_values(py::handle df, std::initializer_list<const char*> by, bool ascending) {
    return df.attr("sort_values")(names(by), py::arg("ascending") = ascending);
}

py::object clean_copy(py::handle df, py::handle threshold) {
    // Rows whose group_volume equals the threshold are kept, since the comparison is
    // greater-or-equal.
    py::object keep = compare(df["group_volume"], threshold, Py_GE);
    // The copy detaches the result from df, so later column writes do not reach the original.
    return df.attr("loc")[keep].attr("copy")();
}

// The split orientation writes columns, index and data as separate lists.
py::object to_json(py::handle df) { return df.attr("to_json")(py::arg("orient") = "split"); }

py::object bias_metrics_frame(py::handle store) {
    py::object df =
        pd().attr("DataFrame").attr("from_dict")(store.attr("segment_bias_metrics"), py::arg("orient") = "index");
    // Copies the dict keys from the index into a segment column, which rank_in_segment groups by.
    df["segment"] = df.attr("index");
    return df;
}

py::object limited_features_flags(py::handle df, py::handle threshold) {
    // Strictly greater: an equal_opp_diff exactly at the threshold is marked no_issue.
    return np().attr("where")(compare(df["equal_opp_diff"], threshold, Py_GT), "limited_features_issue", "no_issue");
}

void store_json(py::handle store, const char* key, py::handle text) {
    // Falsy text, None or empty, leaves whatever the store already held under key.
    if (truthy(text)) store.attr(key) = text;
}

}  // namespace ruvo::steps::analysis
