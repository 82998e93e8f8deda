// TargetLeakageStep and DemographicLeakageStep: features that, within a segment,
// almost determine the label or the protected attribute.
#include <cmath>
#include <optional>

#include "pipelines/steps/analysis.hpp"

namespace ruvo::steps {
namespace {

using namespace analysis;

// Constant texts that set one leakage check apart from the other: names for threshold records, the
// dataset attribute to correlate with, the issue label and the store keys for the results.
struct LeakageKind {
    const char* first_record_step;  // the records' step names differ in spelling
    const char* other_records_step;
    const char* compared;           // dataset attribute the features are measured against
    const char* issue;
    const char* data_key;
    const char* issues_key;
};

// "demograhic" and "DemographiLeakageStep" are the names stored results and
// threshold records have always carried.
const LeakageKind kTarget{"TargetLeakageStep",    "TargetLeakageStep",    "y_train",
                          "target_leakage_issue", "target_leakage_data", "target_leakage_issues"};
// Demographic leakage correlates features with `protected_train` instead of `y_train`.
const LeakageKind kDemographic{"DemographicLeakageStep",   "DemographiLeakageStep",    "protected_train",
                               "demograhic_leakage_issue", "demographic_leakage_data", "demographic_leakage_issues"};

// Three records are appended at every execution, before any segment is read, so they are stored
// even when reading the segments then fails.
void record_thresholds(py::handle self, py::handle store, const LeakageKind& kind) {
    py::list records;
    records.append(record(kind.first_record_step, "group_threshold", self.attr("group_threshold")));
    records.append(record(kind.other_records_step, "issue_threshold", self.attr("issue_threshold")));
    records.append(record(kind.other_records_step, "issue_metric", self.attr("issue_metric")));
    append_thresholds(store, records);
}

// Adds the dataset's column names, which give both the number of coefficients and the feature
// label of each entry.
struct Segment : SegmentRead {
    py::object feature_names;
};

// The default metric over data the kernels read: the matrix and compared vector.
struct Native {
    // `x` and `compared` stay empty when the kernels are not used, and each segment then falls
    // back to the Python metric.
    NumpyMode mode;
    std::optional<Matrix> x;
    std::optional<py::array> compared;
    std::size_t features = 0;
};

// Runs once, for the first segment. Its column count becomes `features`, which every later segment
// must match to be read natively.
Native native_setup(py::handle self, const Segment& seg, const LeakageKind& kind) {
    Native nat;
    nat.mode = numpy_mode();
    nat.features = py::len(seg.feature_names);
    // The kernel stands in for numpy's corrcoef only, never for a caller's metric.
    if (nat.mode.quiet && self.attr("issue_metric").is(np().attr("corrcoef"))) {
        // `issue_metric` is compared by identity, so even a wrapper around `corrcoef` goes through
        // Python. Numpy set to raise on floating-point errors also disables the kernels.
        nat.x = native_matrix(seg.x_train, nat.features);
        if (nat.x) nat.compared = native_vector(seg.dataset.attr(kind.compared), nat.x->view.rows);
    }
    return nat;
}

const char* const kNoCategoricalFeatureNote =
    "No segment to examine: GetGroupLabelStep writes segment_labels only when it makes at least one segment. "
    "IdentifyFeatureLeakPipeline's default group_def segments by \"feature_level\" alone, one segment per level "
    "of each categorical feature column, and this dataset has no categorical feature column besides the label "
    "and the protected attribute (its col[\"cat_col\"] is empty). Add one, or pass group_def=[\"unsupervised\"] "
    "to segment the rows into k-means clusters.";

// Any ordinary Python exception, such as a store without `dataset` or a `col` without `"cat_col"`,
// gives false, so no note is attached. Non-`Exception` errors propagate.
bool without_categorical_features(py::handle store) {
    try {
        return py::len(store.attr("dataset").attr("col")["cat_col"]) == 0;
    } catch (py::error_already_set& e) {
        if (!error_is(e, PyExc_Exception)) throw;
        return false;
    }
}

// The store's segments. Their absence is the store's bare AttributeError; when the
// dataset has nothing for feature-level segments, a note says so.
py::object segment_labels(py::handle store) {
    try {
        return store.attr("segment_labels");
    } catch (py::error_already_set& e) {
        // The note is added only to `AttributeError` when no categorical column exists. The error
        // is re-raised unchanged in every case.
        if (e.matches(PyExc_AttributeError) && without_categorical_features(store))
            add_note(e, [] { return py::str(kNoCategoricalFeatureNote); });
        throw;
    }
}

std::vector<Segment> read_segments(py::handle self, py::handle store, const LeakageKind& kind,
                                   std::optional<Native>& nat) {
    std::vector<Segment> segments;
    // Segments are read in label order. With no labels, `nat` stays empty and no kernel work
    // happens.
    for (py::handle label : segment_labels(store)) {
        Segment seg{read_segment(store, label), py::none()};
        seg.feature_names = seg.dataset.attr("get_dataset_column_names")();
        if (!nat) nat = native_setup(self, seg, kind);
        // A mask is prepared only when both native inputs exist and the segment has the first
        // segment's column count; otherwise `m` stays empty.
        if (nat->x && nat->compared && py::len(seg.feature_names) == nat->features)
            seg.m = native_mask(seg.mask, nat->x->view.rows);
        segments.push_back(std::move(seg));
    }
    return segments;
}

// The segment's entries, from the kernels' values when it has them.
void append_entries(py::handle self, const Segment& seg, const LeakageKind& kind, const double* native,
                    std::size_t native_volume, py::list& entries) {
    py::object absolute = np().attr("absolute");
    py::object threshold = self.attr("issue_threshold");
    Coefficients c = coefficients(seg, kind.compared, self.attr("issue_metric"), py::len(seg.feature_names), native,
                                  native_volume, threshold);
    // Compared with Python's `>`, so a volume equal to the threshold is flagged. Example: 1000
    // rows against the default 1000 gives "low_volume_group".
    const char* volume_issue = py::int_(c.group_volume) > self.attr("group_threshold")
                                   ? "no_issue"
                                   : "low_volume_group";
    std::size_t i = 0;
    for (py::handle feature_name : seg.feature_names) {
        py::object value = c.values.at(i++);
        // A coefficient whose magnitude equals the threshold is not flagged. Example: -0.9 against
        // 0.9 gives "no_issue".
        const char* issue = absolute(value) > threshold ? kind.issue : "no_issue";
        // Entry layout: label, feature, value, issue, volume, volume issue. Position 3 is read
        // again when the issue list is built.
        entries.append(py::make_tuple(seg.label, feature_name, value, issue, c.group_volume, volume_issue));
    }
}

// Writes both lists and returns the issue list.
py::list execute_leakage(py::handle self, py::handle pipeline, const LeakageKind& kind) {
    py::object store = pipeline.attr("store");
    record_thresholds(self, store, kind);

    std::optional<Native> nat;
    std::vector<Segment> segments = read_segments(self, store, kind, nat);
    std::vector<kernels::MaskPair> selections;
    // Only segments with a native mask become selections, in segment order. `k` below counts them
    // in the same order to find each segment's block.
    for (const Segment& seg : segments)
        if (seg.m) selections.push_back({seg.m->data()});
    Correlated c;
    // Every selection is compared with the same vector. `nat` is set whenever a selection exists,
    // because a mask requires it.
    if (!selections.empty())
        c = correlate(*nat->x, nat->features, std::vector<const double*>(selections.size(), doubles(*nat->compared)),
                      selections, nat->mode.chunk);

    py::list entries;
    std::size_t k = 0;
    for (const Segment& seg : segments) {
        if (seg.m) {
            // Each native segment owns a block of `features` values. Example: with 5 features, the
            // third native segment (`k = 2`) reads `values[10..14]`, and its volume is the size of
            // `rows[2]`.
            append_entries(self, seg, kind, c.values.data() + k * nat->features, c.rows[k].size(), entries);
            ++k;
        } else {
            append_entries(self, seg, kind, nullptr, 0, entries);
        }
    }
    py::list issues;
    for (py::handle entry : entries)
        if (py::object(entry[py::int_(3)]).equal(py::str(kind.issue))) issues.append(entry);
    // The store is written only after every segment succeeds, so an error leaves the previous
    // lists in place.
    store.attr(kind.data_key) = entries;
    store.attr(kind.issues_key) = issues;
    return issues;
}

template <typename Execute>
void define_leakage_step(py::module_ m, const char* name, const char* doc, Execute execute) {
    step_class(m, name, doc)
        .method(
            "__init__",
            [](py::object self, py::object issue_metric, py::object issue_threshold, py::object group_threshold) {
                self.attr("issue_metric") = issue_metric;
                self.attr("issue_threshold") = issue_threshold;
                self.attr("group_threshold") = group_threshold;
            },
            py::arg("issue_metric") = m.attr("np").attr("corrcoef"), py::arg("issue_threshold") = 0.9,
            py::arg("group_threshold") = 1000)
        .method("execute", execute, py::arg("log"), py::arg("pipeline"))
        .build();
}

}  // namespace

void define_TargetLeakageStep(py::module_ m) {
    define_leakage_step(m, "TargetLeakageStep", "Flag the features highly correlated with the label in each segment.",
                        [](py::object self, py::object, py::object pipeline) {
                            // The returned issue list is not used here.
                            execute_leakage(self, pipeline, kTarget);
                        });
}

void define_DemographicLeakageStep(py::module_ m) {
    define_leakage_step(
        m, "DemographicLeakageStep", "Flag the features highly correlated with the protected attribute in each segment.",
        [](py::object self, py::object, py::object pipeline) {
            py::list own = execute_leakage(self, pipeline, kDemographic);
            py::object store = pipeline.attr("store");
            // Requires `TargetLeakageStep` to have run on this store first. Otherwise this raises
            // `AttributeError` after the demographic lists have already been written.
            py::object stored = store.attr("target_leakage_issues");
            // Python `+` of the two lists: target issues first, then demographic ones.
            py::object summary = stored + own;
            store.attr("issues_summary") = summary;
        });
}

}  // namespace ruvo::steps
