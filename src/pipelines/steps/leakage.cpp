// TargetLeakageStep and DemographicLeakageStep: features that, within a segment,
// almost determine the label or the protected attribute.
#include <cmath>
#include <optional>

#include "pipelines/steps/analysis.hpp"

namespace ruvo::steps {
namespace {

using namespace analysis;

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
const LeakageKind kDemographic{"DemographicLeakageStep",   "DemographiLeakageStep",    "protected_train",
                               "demograhic_leakage_issue", "demographic_leakage_data", "demographic_leakage_issues"};

// Writes both lists and returns the issue list.
py::list execute_leakage(py::handle self, py::handle pipeline, const LeakageKind& kind) {
    py::object store = pipeline.attr("store");
    py::object metric = self.attr("issue_metric");
    py::list records;
    records.append(record(kind.first_record_step, "group_threshold", self.attr("group_threshold")));
    records.append(record(kind.other_records_step, "issue_threshold", self.attr("issue_threshold")));
    records.append(record(kind.other_records_step, "issue_metric", metric));
    append_thresholds(store, records);

    py::object absolute = np().attr("absolute");
    py::list entries;
    bool prepared = false;
    NumpyMode mode;
    std::optional<Matrix> x;
    std::optional<py::array> compared;
    for (py::handle label : store.attr("segment_labels")) {
        py::object mask = store.attr("segment_labels")[label];
        py::object dataset = store.attr("dataset");
        py::object x_train = dataset.attr("x_train");
        py::object feature_names = dataset.attr("get_dataset_column_names")();
        const std::size_t n_features = py::len(feature_names);
        if (!prepared) {
            prepared = true;
            mode = numpy_mode();
            // The kernel stands in for numpy's corrcoef only, never for a caller's metric.
            if (mode.quiet && metric.is(np().attr("corrcoef"))) {
                x = native_matrix(x_train, n_features);
                if (x) compared = native_vector(dataset.attr(kind.compared), x->view.rows);
            }
        }
        std::optional<Mask> m;
        if (x && compared && x->view.cols >= n_features) m = native_mask(mask, x->view.rows);

        std::size_t group_volume;
        std::vector<double> native_values;
        py::object selected, selected_compared;
        if (m) {
            auto rows = kernels::selected_rows(m->data(), x->view.rows);
            group_volume = rows.size();
            native_values = kernels::segment_correlations(x->view, doubles(*compared), rows, mode.chunk);
        } else {
            selected = select_rows(x_train, mask);
            group_volume = row_count(selected);
        }
        const char* volume_issue =
            truthy(compare(py::int_(group_volume), self.attr("group_threshold"), Py_GT)) ? "no_issue" : "low_volume_group";

        std::size_t i = 0;
        for (py::handle feature_name : feature_names) {
            py::object value;
            if (m) {
                value = as_float64(native_values.at(i));
            } else {
                if (!selected_compared) selected_compared = select_rows(dataset.attr(kind.compared), mask);
                value = element01(metric(column(selected, i), selected_compared));
            }
            const char* issue =
                truthy(compare(absolute(value), self.attr("issue_threshold"), Py_GT)) ? kind.issue : "no_issue";
            entries.append(py::make_tuple(label, feature_name, value, issue, group_volume, volume_issue));
            ++i;
        }
    }
    py::list issues;
    for (py::handle entry : entries)
        if (truthy(compare(entry[py::int_(3)], py::str(kind.issue), Py_EQ))) issues.append(entry);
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
                            execute_leakage(self, pipeline, kTarget);
                        });
}

void define_DemographicLeakageStep(py::module_ m) {
    define_leakage_step(
        m, "DemographicLeakageStep", "Flag the features highly correlated with the protected attribute in each segment.",
        [](py::object self, py::object, py::object pipeline) {
            py::list own = execute_leakage(self, pipeline, kDemographic);
            py::object store = pipeline.attr("store");
            py::object stored = store.attr("target_leakage_issues");
            py::object summary = stored + own;
            store.attr("issues_summary") = summary;
        });
}

}  // namespace ruvo::steps
