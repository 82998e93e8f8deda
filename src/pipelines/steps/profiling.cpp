// ProfilerStep: every segment's features against the whole training set.
#include <cstdint>
#include <optional>
#include <vector>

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

py::object index_of_doubles(double s, double a) {
    double d = s - a;
    double q = a == 0 ? d / 0.1 : d / a;
    double t = 1 + q;
    double u = 100 * t;
    // int(u): ValueError for NaN, OverflowError for an infinity, as Python raises them.
    return int_of(py::float_(u));
}

py::object index_of_objects(py::handle s, py::handle a) {
    py::object d = s - a;
    py::object q = a.equal(py::int_(0)) ? d / py::float_(0.1) : d / a;
    py::object t = py::int_(1) + q;
    py::object u = py::int_(100) * t;
    return int_of(u);
}

void record_thresholds(py::handle self, py::handle store) {
    py::list records;
    for (const char* name : {"descriptive_metric", "index_threshold", "limited_features_threshold", "group_threshold"})
        records.append(record("ProfilerStep", name, self.attr(name)));
    append_thresholds(store, records);
}

// The training data as the kernels read it, prepared once per execution, when the
// first segment needs it.
struct Native {
    NumpyMode mode;
    std::optional<Matrix> x;
    bool mean_is_numpy = false;
};

Native native_setup(py::handle x_train, std::size_t n_features, py::handle metric) {
    Native native;
    native.mode = numpy_mode();
    if (native.mode.quiet) native.x = native_matrix(x_train, n_features);
    native.mean_is_numpy = metric.is(np().attr("mean"));
    return native;
}

// One segment as the first pass over the segments leaves it.
struct Segment : SegmentRead {
    std::size_t features = 0;
    py::list rows;  // the segment's finished profile rows
};

// The profile row of a pair from its two statistics.
py::tuple profile_row(py::handle label, py::handle feature_name, py::object segment_statistic,
                      py::object all_statistic, py::object index, std::size_t group_volume, py::handle above,
                      py::handle below) {
    const char* comparison = "within_avg_interval";
    if (index > above)
        comparison = "above_average";
    else if (index < below)
        comparison = "below_average";
    py::object ranking = np().attr("absolute")(index - py::int_(100));
    return py::make_tuple(label, feature_name, all_statistic, segment_statistic, index, ranking, comparison,
                          group_volume);
}

struct Bands {
    py::object above, below;
};

Bands bands(py::handle self) {
    py::object index_threshold = self.attr("index_threshold");
    return {py::int_(100) + index_threshold, py::int_(100) - index_threshold};
}

struct Failures {
    py::list entropy, relative_entropy;
};

// Entropy checks of one pair in the numpy formulation: only failures are kept.
void check_entropies(py::handle selected, py::handle x_train, std::size_t i, py::handle label, py::handle name,
                     Failures& failed) {
    py::object entropy = global("entropy");
    py::object segment_entropy;
    try {
        segment_entropy = entropy(column(selected, i));
    } catch (py::error_already_set&) {
        failed.entropy.append(py::make_tuple(label, name));
    }
    if (segment_entropy) {
        try {
            py::object ratio = segment_entropy / entropy(column(x_train, i));
            return;
        } catch (py::error_already_set&) {
        }
    }
    failed.relative_entropy.append(py::make_tuple(label, name));
}

// The numpy formulation of one segment: entropies and statistics through Python.
void profile_in_python(py::handle self, Segment& seg, const Bands& b, Failures& failed) {
    py::object metric = self.attr("descriptive_metric");
    py::object selected = select_rows(seg.x_train, seg.mask);
    const std::size_t volume = row_count(selected);
    for (std::size_t i = 0; i < seg.features; ++i) {
        py::object name = seg.dataset.attr("get_dataset_column_names")()[py::int_(i)];
        check_entropies(selected, seg.x_train, i, seg.label, name, failed);
        py::object s = metric(column(selected, i)), a = metric(column(seg.x_train, i));
        seg.rows.append(profile_row(seg.label, name, s, a, index_of_objects(s, a), volume, b.above, b.below));
    }
}

// The kernels' part of the native segments: row lists, and numpy's means of the
// segments' and the whole columns when the statistic is numpy's mean. Runs without
// the GIL, spread over the worker threads.
struct NativeResults {
    std::vector<std::vector<std::size_t>> rows;
    std::vector<double> means;  // segment by segment, then the whole columns
};

NativeResults native_profiles(const Native& native, const std::vector<kernels::MaskPair>& masks,
                              std::size_t features, std::size_t threads) {
    NativeResults r;
    const kernels::RowMatrix& x = native.x->view;
    r.rows = kernels::selected_rows_each(masks, x.rows, threads);
    if (native.mean_is_numpy) {
        auto sets = kernels::row_sets(r.rows);
        sets.push_back({nullptr, x.rows});
        r.means = kernels::column_means(x, features, sets, native.mode.chunk, threads);
    }
    return r;
}

// Profile rows of the native segments. Entropies are not computed: on this data
// (numbers, numpy's errors only warning) neither entropy nor their ratio can fail,
// and their values are not kept.
void profile_natively(py::handle self, std::vector<Segment*>& segs, const Native& native, const Bands& b) {
    if (segs.empty()) return;
    const std::size_t features = segs.front()->features;
    std::vector<kernels::MaskPair> masks;
    for (Segment* seg : segs) masks.push_back({seg->m->data()});
    NativeResults r;
    const std::size_t threads = kernels::thread_count();  // with the GIL: os.environ may be changing
    {
        py::gil_scoped_release nogil;
        r = native_profiles(native, masks, features, threads);
    }
    const double* whole = native.mean_is_numpy ? r.means.data() + segs.size() * features : nullptr;
    py::object metric = self.attr("descriptive_metric");
    for (std::size_t k = 0; k < segs.size(); ++k) {
        Segment& seg = *segs[k];
        const std::size_t volume = r.rows[k].size();
        py::object selected;
        for (std::size_t i = 0; i < features; ++i) {
            py::object name = seg.dataset.attr("get_dataset_column_names")()[py::int_(i)];
            py::object s, a, index;
            if (native.mean_is_numpy) {
                const double sv = r.means[k * features + i];
                s = as_float64(sv);
                a = as_float64(whole[i]);
                index = index_of_doubles(sv, whole[i]);
            } else {
                if (!selected) selected = select_rows(seg.x_train, seg.mask);
                s = metric(column(selected, i));
                a = metric(column(seg.x_train, i));
                index = index_of_objects(s, a);
            }
            seg.rows.append(profile_row(seg.label, name, s, a, index, volume, b.above, b.below));
        }
    }
}

struct Profile {
    py::list rows;
    Failures failed;
};

// Every segment's profile rows, in segment order: the numpy formulation at once,
// the segments the kernels can read together afterwards.
Profile profile_segments(py::handle self, py::handle store) {
    const Bands b = bands(self);
    Profile p;
    std::vector<Segment> segments;
    std::optional<Native> native;
    std::optional<std::size_t> native_features;  // one feature count for the kernels' batch
    for (py::handle label : store.attr("segment_labels")) {
        Segment seg{read_segment(store, label), 0, py::list()};
        seg.features = py::len(seg.dataset.attr("get_dataset_column_names")());
        if (!native) native = native_setup(seg.x_train, seg.features, self.attr("descriptive_metric"));
        if (native->x && native->x->view.cols >= seg.features && native_features.value_or(seg.features) == seg.features)
            seg.m = native_mask(seg.mask, native->x->view.rows);
        if (seg.m)
            native_features = seg.features;
        else
            profile_in_python(self, seg, b, p.failed);
        segments.push_back(std::move(seg));
    }
    std::vector<Segment*> natives;
    for (Segment& seg : segments)
        if (seg.m) natives.push_back(&seg);
    profile_natively(self, natives, *native, b);
    for (Segment& seg : segments)
        for (py::handle row : seg.rows) p.rows.append(row);
    return p;
}

// The profile table with its rank column, joined to the segments' bias-metric
// differences and their limited-features flags.
py::object profile_frame(py::handle self, py::handle store, const py::list& rows) {
    py::object profiler = frame(rows, {"segment", "feature_name", "feature_all_statistic", "feature_segment_statistic",
                                       "feature_segment_index", "feature_index_ranking", "comparison_with_average",
                                       "group_volume"});
    profiler["rank_index"] = rank_in_segment(profiler, "feature_index_ranking", false);
    profiler = profiler.attr("merge")(bias_metrics_frame(store), py::arg("how") = "outer", py::arg("left_on") = names({"segment"}),
                                      py::arg("right_on") = names({"segment"}));
    py::dict renamed;
    renamed[py::int_(0)] = "equal_opp_diff";
    profiler = profiler.attr("rename")(py::arg("columns") = renamed);
    profiler["limited_features_issue"] = limited_features_flags(profiler, self.attr("limited_features_threshold"));
    return profiler;
}

// Sorting, the group-volume cut, the top five, the JSON texts and the store writes.
void store_profile(py::handle self, py::handle store, py::handle profiler, const Failures& failed) {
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
    if (py::len(failed.entropy)) store.attr("entropy_segment_failed") = failed.entropy;
    if (py::len(failed.relative_entropy)) store.attr("relative_entropy_segment_failed") = failed.relative_entropy;
}

void execute_profiler(py::object self, py::object pipeline) {
    py::object store = pipeline.attr("store");
    record_thresholds(self, store);
    Profile p = profile_segments(self, store);
    store_profile(self, store, profile_frame(self, store, p.rows), p.failed);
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
