// ProfilerStep: every segment's features against the whole training set.
#include <cmath>
#include <cstdint>
#include <optional>

#include "pipelines/steps/analysis.hpp"

namespace ruvo::steps {
namespace {

using namespace analysis;

const char* kProfilerDoc =
    " Calculate entropy for every group * feature combination\n"
    "\n"
    "    The features are expected to be binned beforehand; the computation uses the\n"
    "    training data.\n"
    "\n"
    "    descriptive_metric: the statistic that describes a feature for a group\n"
    "    index_threshold: the percentage difference of averages that is worth noting\n"
    "    limited_features_threshold: how large the difference of equal opportunity\n"
    "        between the demographic groups must be to matter\n"
    "    group_threshold: the number of rows a group needs to be reported\n";

// A pair's two statistics, as Python objects, and the index they give.
struct PairStats {
    py::object segment_statistic, all_statistic;
    py::object index;
};

py::object index_of_doubles(double s, double a) {
    double d = s - a;
    double q = a == 0 ? d / 0.1 : d / a;
    double t = 1 + q;
    double u = 100 * t;
    // int(u): ValueError for NaN, OverflowError for an infinity, as Python raises them.
    PyObject* i = PyLong_FromDouble(u);
    if (!i) throw py::error_already_set();
    return py::reinterpret_steal<py::object>(i);
}

py::object index_of_objects(py::handle s, py::handle a) {
    py::object d = s - a;
    py::object q = truthy(compare(a, py::int_(0), Py_EQ)) ? d / py::float_(0.1) : d / a;
    py::object t = py::int_(1) + q;
    py::object u = py::int_(100) * t;
    PyObject* i = PyNumber_Long(u.ptr());
    if (!i) throw py::error_already_set();
    return py::reinterpret_steal<py::object>(i);
}

// The training data as the kernels read it, prepared once per execution and only
// once a segment needs it.
struct Native {
    NumpyMode mode;
    std::optional<Matrix> x;
    bool mean_is_numpy = false;
    // Whole-column values, computed once per feature.
    std::vector<std::optional<double>> all_mean, all_entropy;
    std::size_t column_index = SIZE_MAX;
    std::vector<double> column_values;
    const std::vector<double>& whole_column(std::size_t j) {
        if (column_index != j) {
            column_values = kernels::column(x->view, j);
            column_index = j;
        }
        return column_values;
    }
};

void execute_profiler(py::object self, py::object pipeline) {
    py::object store = pipeline.attr("store");
    py::list records;
    records.append(record("ProfilerStep", "descriptive_metric", self.attr("descriptive_metric")));
    records.append(record("ProfilerStep", "index_threshold", self.attr("index_threshold")));
    records.append(record("ProfilerStep", "limited_features_threshold", self.attr("limited_features_threshold")));
    records.append(record("ProfilerStep", "group_threshold", self.attr("group_threshold")));
    append_thresholds(store, records);

    py::list entropy_failed, relative_entropy_failed, profiler_data;
    py::object index_threshold = self.attr("index_threshold");
    py::object above = py::int_(100) + index_threshold;
    py::object below = py::int_(100) - index_threshold;
    py::object metric = self.attr("descriptive_metric");
    py::object entropy = module_global("entropy");
    py::object absolute = np().attr("absolute");

    std::optional<Native> native;
    for (py::handle label : store.attr("segment_labels")) {
        py::object mask = store.attr("segment_labels")[label];
        py::object dataset = store.attr("dataset");
        py::object x_train = dataset.attr("x_train");
        const std::size_t n_features = py::len(dataset.attr("get_dataset_column_names")());

        if (!native) {
            native.emplace();
            native->mode = numpy_mode();
            if (native->mode.quiet) native->x = native_matrix(x_train, n_features);
            native->mean_is_numpy = metric.is(np().attr("mean"));
            if (native->x) {
                native->all_mean.resize(native->x->view.cols);
                native->all_entropy.resize(native->x->view.cols);
            }
        }
        std::optional<Mask> m;
        if (native->x && native->x->view.cols >= n_features) m = native_mask(mask, native->x->view.rows);
        const bool fast = m.has_value();

        // The segment's rows: row numbers for the kernels, the selected array for
        // the numpy formulation (made only when some pair needs it).
        py::object segment_rows;
        auto selected = [&]() -> py::object {
            if (!segment_rows) segment_rows = select_rows(x_train, mask);
            return segment_rows;
        };
        kernels::SegmentProfile profile;
        std::size_t group_volume;
        if (fast) {
            auto rows = kernels::selected_rows(m->data(), native->x->view.rows);
            group_volume = rows.size();
            profile = kernels::segment_profile(native->x->view, rows, true, native->mode.chunk);
        } else {
            group_volume = row_count(selected());
        }

        for (std::size_t i = 0; i < n_features; ++i) {
            py::object feature_name = dataset.attr("get_dataset_column_names")()[py::int_(i)];
            // Entropy checks: only failures are kept, and on numeric data in numpy's
            // warning mode neither entropy nor the ratio can raise.
            if (fast) {
                auto& whole = native->all_entropy.at(i);
                if (!whole) whole = kernels::scipy_entropy(native->whole_column(i).data(), native->x->view.rows,
                                                           native->mode.chunk);
                (void)(profile.entropy.at(i) / *whole);
            } else {
                py::object segment_entropy;
                try {
                    segment_entropy = entropy(column(selected(), i));
                } catch (py::error_already_set&) {
                    entropy_failed.append(py::make_tuple(label, feature_name));
                }
                bool ratio_made = false;
                if (segment_entropy) {
                    try {
                        py::object ratio = segment_entropy / entropy(column(x_train, i));
                        ratio_made = true;
                    } catch (py::error_already_set&) {
                    }
                }
                if (!ratio_made) relative_entropy_failed.append(py::make_tuple(label, feature_name));
            }

            PairStats st;
            if (fast && native->mean_is_numpy) {
                auto& whole = native->all_mean.at(i);
                if (!whole)
                    whole = kernels::numpy_mean(native->whole_column(i).data(), native->x->view.rows,
                                                native->mode.chunk);
                st.segment_statistic = as_float64(profile.mean.at(i));
                st.all_statistic = as_float64(*whole);
                st.index = index_of_doubles(profile.mean.at(i), *whole);
            } else {
                st.segment_statistic = metric(column(selected(), i));
                st.all_statistic = metric(column(x_train, i));
                st.index = index_of_objects(st.segment_statistic, st.all_statistic);
            }

            const char* comparison = "within_avg_interval";
            if (truthy(compare(st.index, above, Py_GT)))
                comparison = "above_average";
            else if (truthy(compare(st.index, below, Py_LT)))
                comparison = "below_average";
            py::object ranking = absolute(st.index - py::int_(100));
            profiler_data.append(py::make_tuple(label, feature_name, st.all_statistic, st.segment_statistic,
                                                st.index, ranking, comparison, group_volume));
        }
    }

    py::object profiler = frame(profiler_data, {"segment", "feature_name", "feature_all_statistic",
                                                "feature_segment_statistic", "feature_segment_index",
                                                "feature_index_ranking", "comparison_with_average", "group_volume"});
    profiler["rank_index"] = rank_in_segment(profiler, "feature_index_ranking", false);

    py::object bias_metrics =
        pd().attr("DataFrame").attr("from_dict")(store.attr("segment_bias_metrics"), py::arg("orient") = "index");
    bias_metrics["segment"] = bias_metrics.attr("index");
    profiler = profiler.attr("merge")(bias_metrics, py::arg("how") = "outer", py::arg("left_on") = names({"segment"}),
                                      py::arg("right_on") = names({"segment"}));
    py::dict renamed;
    renamed[py::int_(0)] = "equal_opp_diff";
    profiler = profiler.attr("rename")(py::arg("columns") = renamed);
    profiler["limited_features_issue"] =
        np().attr("where")(compare(profiler["equal_opp_diff"], self.attr("limited_features_threshold"), Py_GT),
                           "limited_features_issue", "no_issue");

    py::object sorted = sort_values(profiler, {"segment", "rank_index"}, false);
    py::object clean = clean_copy(sorted, self.attr("group_threshold"));
    py::object profiler_json = to_json(clean);
    py::object top5 = sort_values(clean, {"segment", "rank_index"}, true).attr("groupby")("segment").attr("head")(5);
    py::object top5_clean = top5[names({"segment", "feature_name", "feature_segment_statistic",
                                        "feature_segment_index", "comparison_with_average", "group_volume"})];
    py::object profiler_json_top5 = to_json(top5);

    store.attr("profiler_dataframe_clean") = clean;
    store.attr("profiler_dataframe_top5") = top5_clean;
    store_json(store, "profiler_json", profiler_json);
    store_json(store, "profiler_json_top5", profiler_json_top5);
    if (py::len(entropy_failed)) store.attr("entropy_segment_failed") = entropy_failed;
    if (py::len(relative_entropy_failed)) store.attr("relative_entropy_segment_failed") = relative_entropy_failed;
}

}  // namespace

void define_ProfilerStep(py::module_ m) {
    step_class(m, "ProfilerStep", kProfilerDoc)
        .method(
            "__init__",
            [](py::object self, py::object descriptive_metric, py::object index_threshold,
               py::object limited_features_threshold, py::object group_threshold) {
                self.attr("descriptive_metric") = descriptive_metric;
                self.attr("index_threshold") = index_threshold;
                self.attr("limited_features_threshold") = limited_features_threshold;
                self.attr("group_threshold") = group_threshold;
            },
            py::arg("descriptive_metric") = m.attr("np").attr("mean"), py::arg("index_threshold") = 20,
            py::arg("limited_features_threshold") = 0.2, py::arg("group_threshold") = 1000)
        .method(
            "execute", [](py::object self, py::object, py::object pipeline) { execute_profiler(self, pipeline); },
            py::arg("log"), py::arg("pipeline"))
        .build();
}

}  // namespace ruvo::steps
