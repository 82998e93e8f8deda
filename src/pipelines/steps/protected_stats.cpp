// ProtectedStatsStep: sampling, proxy, correlation, limited-feature and
// group-volume issues of the protected groups, segment by segment.
#include <cmath>
#include <optional>

#include "pipelines/steps/analysis.hpp"

namespace ruvo::steps {
namespace {

using namespace analysis;

// The class docstring that step_class attaches to ProtectedStatsStep.
const char* kProtectedStatsDoc =
    "Compare the privileged and the unprivileged group in every segment.\n"
    "\n"
    "    Finds segments with missing, small or skewed group samples, features that\n"
    "    stand in for the protected attribute (proxy_threshold), features whose\n"
    "    correlation with the label differs between the groups\n"
    "    (correlation_threshold), segments with limited features\n"
    "    (limited_features_threshold) and segments below group_threshold rows, and\n"
    "    summarises them as issue tables.\n";

// The data of one execution as the kernels read it; each part is prepared once,
// when the first segment needs it, and stays empty when the kernels cannot read it.
struct Native {
    // prepare is called once per segment in sampling_phase. This flag makes every call after the
    // first return at once, so the masks and arrays are built once per execution.
    bool prepared = false;
    NumpyMode mode;
    // Stays empty when array_rows cannot count the rows of x_train. In that case every mask,
    // matrix and vector stays empty too, and all segments take the numpy formulation.
    std::optional<std::size_t> rows;
    // Masks over all training rows, one for each outcome label and each protected group. Sampling
    // uses them natively only when all four are present.
    std::optional<Mask> positive, negative, privileged, unprivileged;
    // Set only in quiet numpy mode, and reset when the matrix read does not have the row count
    // that was counted first.
    std::optional<Matrix> x;
    std::optional<py::array> y, protected_values;
};

// The steps run in a fixed order: row count, then the four masks, then the quiet-mode check, then
// the matrix and the two vectors. An early return leaves the later parts empty.
void prepare(Native& nat, py::handle dataset, py::handle bias_params) {
    if (nat.prepared) return;
    nat.prepared = true;
    nat.mode = numpy_mode();
    py::object x_train = dataset.attr("x_train");
    nat.rows = array_rows(x_train);
    if (!nat.rows) return;
    const std::size_t n = *nat.rows;
    py::object y = dataset.attr("y_train"), prot = dataset.attr("protected_train");
    nat.positive = equality_mask(y, bias_params.attr("positive_outcome_label"), n);
    nat.negative = equality_mask(y, bias_params.attr("negative_outcome_label"), n);
    nat.privileged = equality_mask(prot, bias_params.attr("privileged"), n);
    nat.unprivileged = equality_mask(prot, bias_params.attr("unprivileged"), n);
    // Outside quiet mode, x, y and protected_values stay empty. read_phase then reads no segment
    // natively, but sampling can still use the masks.
    if (!nat.mode.quiet) return;
    nat.x = native_matrix(x_train, py::len(dataset.attr("get_dataset_column_names")()));
    // The calls above run Python code, which may have reshaped x_train in place: the
    // matrix is read only with masks and vectors of the rows counted before.
    if (nat.x && nat.x->view.rows != n) nat.x.reset();
    // Both vectors are read with the n rows counted before, matching the masks.
    nat.y = native_vector(y, n);
    nat.protected_values = native_vector(prot, n);
}

// ------------------------------------------------------------ sampling phase

struct Sampling {
    py::object table, clean, json;
};

// The numpy formulation of a segment's volumes: rows selected by combined masks.
kernels::GroupVolumes volumes_in_python(py::handle dataset, py::handle bias, py::handle mask) {
    py::object x_train = dataset.attr("x_train");
    kernels::GroupVolumes v;
    v.total = row_count(select_rows(x_train, mask));
    py::object y = dataset.attr("y_train"), prot = dataset.attr("protected_train");
    auto volume = [&](const char* outcome, const char* group) {
        py::object both = equal_to(y, bias.attr(outcome)) & equal_to(prot, bias.attr(group));
        return row_count(select_rows(x_train, both & mask));
    };
    v.priv_pos = volume("positive_outcome_label", "privileged");
    v.priv_neg = volume("negative_outcome_label", "privileged");
    v.unpriv_pos = volume("positive_outcome_label", "unprivileged");
    v.unpriv_neg = volume("negative_outcome_label", "unprivileged");
    return v;
}

// The sampling row of a segment: its volumes and the three sample issues.
py::tuple sampling_row(py::handle self, py::handle label, const kernels::GroupVolumes& v) {
    // If any of the four group-outcome volumes is zero, all three issues become "missing_sample",
    // and none of the ratios below is computed.
    const bool missing = v.priv_pos == 0 || v.priv_neg == 0 || v.unpriv_pos == 0 || v.unpriv_neg == 0;
    const char* issue1 = missing ? "missing_sample" : "no_issue";
    const char* issue2 = "missing_sample";
    const char* issue3 = "missing_sample";
    if (!missing) {
        // The sums are cast to signed long long so that unpriv - priv can go below zero instead of
        // wrapping.
        const auto priv = static_cast<long long>(v.priv_neg + v.priv_pos);
        const auto unpriv = static_cast<long long>(v.unpriv_neg + v.unpriv_pos);
        const double sum = static_cast<double>(unpriv + priv);
        // Example: priv = 300 and unpriv = 100 give sum 400. Then unpriv_index = 100*(1 - 200/400)
        // = 50 and priv_index = 150. The two indices always add up to 200, so at most one of them
        // can fall below a threshold under 100.
        const double unpriv_index = 100 * (1 + static_cast<double>(unpriv - priv) / sum);
        const double priv_index = 100 * (1 + static_cast<double>(priv - unpriv) / sum);
        py::object threshold = self.attr("sampling_threshold");
        // The comparison is made as a Python float against the threshold object, so a threshold of
        // any Python numeric type compares by Python's rules. With threshold 80 and the numbers
        // above, 50 < 80 gives "low_unpriv_sample".
        if (py::float_(unpriv_index) < threshold)
            issue2 = "low_unpriv_sample";
        else if (py::float_(priv_index) < threshold)
            issue2 = "low_priv_sample";
        else
            issue2 = "no_issue";

        // There is no division by zero here: missing is false, so both group sums are at least 2.
        // Example: 30 of 100 unprivileged and 120 of 300 privileged give 0.3 - 0.4 = -0.1. Neither
        // difference exceeds 0.2, so the result is "no_issue".
        const double rate_unpriv = static_cast<double>(v.unpriv_pos) / static_cast<double>(unpriv);
        const double rate_priv = static_cast<double>(v.priv_pos) / static_cast<double>(priv);
        py::object skew = self.attr("skew_threshold");
        if (py::float_(rate_unpriv - rate_priv) > skew)
            issue3 = "skewed_priv_sample";
        else if (py::float_(rate_priv - rate_unpriv) > skew)
            issue3 = "skewed_unpriv_sample";
        else
            issue3 = "no_issue";
    }
    // The field order matches the column names given to frame in sampling_phase.
    return py::make_tuple(label, v.priv_pos, v.priv_neg, v.unpriv_pos, v.unpriv_neg, issue1, issue2, issue3,
                          v.total);
}

// Adds the bias parameters and the feature count to the segment read. m, used below, is the
// segment's native mask when the kernels can read it.
struct Segment : SegmentRead {
    py::object bias;
    std::size_t features = 0;
};

// The first pass holds the GIL. It reads the segments in order and computes the numpy-formulation
// volumes at once. The second pass releases the GIL and fills in the native segments' volumes in
// parallel.
Sampling sampling_phase(py::handle self, py::handle store, Native& nat) {
    std::vector<Segment> segments;
    std::vector<kernels::GroupVolumes> volumes;
    for (py::handle label : store.attr("segment_labels")) {
        Segment seg{read_segment(store, label), store.attr("bias_params")};
        prepare(nat, seg.dataset, seg.bias);
        if (nat.rows && nat.positive && nat.negative && nat.privileged && nat.unprivileged)
            seg.m = native_mask(seg.mask, *nat.rows);
        // Native segments get an empty GroupVolumes placeholder. The parallel loop overwrites it,
        // and index k in volumes stays aligned with segments.
        volumes.push_back(seg.m ? kernels::GroupVolumes{} : volumes_in_python(seg.dataset, seg.bias, seg.mask));
        segments.push_back(std::move(seg));
    }
    {
        const std::size_t threads = kernels::thread_count();  // with the GIL: os.environ may be changing
        py::gil_scoped_release nogil;
        // Each task writes only volumes[k] and only reads the shared masks. No Python object is
        // touched, which is why the GIL can stay released.
        kernels::parallel_for(segments.size(), threads, [&](std::size_t k) {
            if (segments[k].m)
                volumes[k] = kernels::group_volumes(segments[k].m->data(), nat.positive->data(),
                                                    nat.negative->data(), nat.privileged->data(),
                                                    nat.unprivileged->data(), *nat.rows);
        });
    }
    py::list sampling_data;
    // The rows are built after the GIL is taken back, in segment order.
    for (std::size_t k = 0; k < segments.size(); ++k) sampling_data.append(sampling_row(self, segments[k].label, volumes[k]));
    Sampling s;
    s.table = frame(sampling_data, {"segment", "vol_priv_pos", "vol_priv_neg", "vol_unpriv_pos", "vol_unpriv_neg",
                                    "sample_issue1", "sample_issue2", "sample_issue3", "group_volume"});
    s.clean = clean_copy(s.table, self.attr("group_threshold"));
    s.json = to_json(s.clean);
    return s;
}

// ------------------------------------------------------------ proxy and correlation phases

struct Checked {
    py::object table, clean, json;
};

// A phase's table with the rank of `ranked` (largest first) within each segment as
// `rank`, sorted by segment and rank, its clean copy and that copy's JSON.
Checked checked(py::handle self, py::object table, const char* ranked, const char* rank, bool ascending) {
    Checked ch;
    ch.table = std::move(table);
    ch.table[rank] = rank_in_segment(ch.table, ranked, false);
    ch.table = sort_values(ch.table, {"segment", rank}, ascending);
    ch.clean = clean_copy(ch.table, self.attr("group_threshold"));
    ch.json = to_json(ch.clean);
    return ch;
}

// numpy.corrcoef(a, b)[0][1] through numpy itself.
py::object numpy_corr(py::handle a, py::handle b) { return element01(np().attr("corrcoef")(a, b)); }

// The segments of a phase, read in order; those the kernels read share one feature count.
struct Phase {
    std::vector<Segment> segments;
    std::size_t features = 0;
};

// groups is true for the correlation phase, which also needs the bias parameters and both group
// masks. other is the vector that the features are correlated with.
Phase read_phase(py::handle store, const Native& nat, const std::optional<py::array>& other, bool groups) {
    Phase phase;
    std::optional<std::size_t> features;
    for (py::handle label : store.attr("segment_labels")) {
        Segment seg{read_segment(store, label), py::none()};
        if (groups) seg.bias = store.attr("bias_params");
        seg.features = py::len(seg.dataset.attr("get_dataset_column_names")());
        if (nat.x && other && (!groups || (nat.privileged && nat.unprivileged)) &&
            nat.x->view.cols >= seg.features && features.value_or(seg.features) == seg.features) {
            seg.m = native_mask(seg.mask, nat.x->view.rows);
            // features is set only when the mask was actually made. A segment whose mask could not
            // be read therefore does not fix the count.
            if (seg.m) features = seg.features;
        }
        phase.segments.push_back(std::move(seg));
    }
    // A value of 0 means no segment in the phase is native.
    phase.features = features.value_or(0);
    return phase;
}

// Asks the dataset for its column names again on each call and indexes them by position.
py::object feature_name(const Segment& seg, std::size_t i) {
    return seg.dataset.attr("get_dataset_column_names")()[py::int_(i)];
}

// A proxy segment's rows, from the kernels' coefficients when it has them.
void proxy_rows(py::handle self, const Segment& seg, const double* native, std::size_t native_volume,
                py::list& proxy_data) {
    py::object absolute = np().attr("absolute");
    py::object threshold = self.attr("proxy_threshold");
    Coefficients c = coefficients(seg, "protected_train", np().attr("corrcoef"), seg.features, native, native_volume,
                                  threshold);
    for (std::size_t i = 0; i < seg.features; ++i) {
        py::object name = feature_name(seg, i);
        py::object corr = c.values[i];
        // The threshold is a strict bound: an absolute correlation equal to it is "no_issue".
        const char* issue = absolute(corr) > threshold ? "proxy_issue" : "no_issue";
        proxy_data.append(py::make_tuple(seg.label, name, corr, issue, c.group_volume));
    }
}

// k counts only native segments, matching the order in which phase_coefficients collected their
// masks. Example: with segments [native, numpy, native], the third segment reads values from
// offset 1 * features and rows[1].
Checked proxy_table(py::handle self, const Phase& phase, const Correlated& c) {
    py::list proxy_data;
    std::size_t k = 0;
    for (const Segment& seg : phase.segments) {
        if (seg.m) {
            proxy_rows(self, seg, c.values.data() + k * phase.features, c.rows[k].size(), proxy_data);
            ++k;
        } else {
            proxy_rows(self, seg, nullptr, 0, proxy_data);
        }
    }
    return checked(self, frame(proxy_data, {"segment", "feature_name", "correlation", "proxy_issue", "group_volume"}),
                   "correlation", "rank_proxy", true);
}

// A segment's two groups in numpy's formulation, selected when first needed.
struct GroupRows {
    py::object x_priv, y_priv, x_unpriv, y_unpriv;
};

// x and y are selected with the same combined mask, so their rows stay aligned for corrcoef.
GroupRows group_rows(const Segment& seg) {
    py::object prot = seg.dataset.attr("protected_train");
    py::object y = seg.dataset.attr("y_train");
    py::object mask_priv = equal_to(prot, seg.bias.attr("privileged")) & seg.mask;
    py::object mask_unpriv = equal_to(prot, seg.bias.attr("unprivileged")) & seg.mask;
    return {select_rows(seg.x_train, mask_priv), select_rows(y, mask_priv), select_rows(seg.x_train, mask_unpriv),
            select_rows(y, mask_unpriv)};
}

// The kernels' coefficients of a segment's groups, when it has them.
struct GroupCorr {
    // A null priv means the segment has no kernel coefficients, and every feature goes through
    // numpy.
    const double* priv = nullptr;
    const double* unpriv = nullptr;
    std::size_t n_priv = 0, n_unpriv = 0, volume = 0;
};

// A correlation segment's rows: the kernels' coefficients, or numpy's where there
// are none or where their difference lies at the correlation threshold.
void correlation_rows(py::handle self, const Segment& seg, const GroupCorr& native, py::list& correlation_data) {
    py::object absolute = np().attr("absolute");
    py::object threshold = self.attr("correlation_threshold");
    const std::optional<double> tie = plain_number(threshold);
    std::size_t group_volume = native.volume;
    // Non-native segments have a volume of 0 from phase_coefficients, so their rows are counted
    // here from the mask.
    if (!native.priv) group_volume = row_count(select_rows(seg.x_train, seg.mask));
    // The group rows are selected at most once per segment, and only if some feature needs numpy.
    std::optional<GroupRows> rows;
    // The tolerance grows with the two group row counts through correlation_tolerance. It matters
    // only when native.priv is set.
    const double tolerance = kernels::correlation_tolerance(native.n_priv) + kernels::correlation_tolerance(native.n_unpriv);
    for (std::size_t i = 0; i < seg.features; ++i) {
        py::object name = feature_name(seg, i);
        py::object corr_priv, corr_unpriv;
        // An empty tie, when the threshold is not a plain number, is passed to near as it is.
        if (native.priv && !near(std::fabs(std::fabs(native.unpriv[i]) - std::fabs(native.priv[i])), tie, tolerance)) {
            corr_priv = py::float_(std::fabs(native.priv[i]));
            corr_unpriv = py::float_(std::fabs(native.unpriv[i]));
        } else {
            if (!rows) rows = group_rows(seg);
            corr_priv = absolute(numpy_corr(column(rows->x_priv, i), rows->y_priv));
            corr_unpriv = absolute(numpy_corr(column(rows->x_unpriv, i), rows->y_unpriv));
        }
        py::object difference = absolute(corr_unpriv - corr_priv);
        // Here a difference equal to the threshold counts as a correlation issue, unlike the
        // strict bound in proxy_rows.
        const char* issue =
            difference < threshold ? "no_issue" : "correlation_issue";
        correlation_data.append(
            py::make_tuple(seg.label, name, corr_priv, corr_unpriv, difference, issue, group_volume));
    }
}

// Each native segment takes two consecutive batch entries: privileged at 2k and unprivileged at
// 2k+1, each holding f values. volumes is indexed by segment position s, not k. Example: with k =
// 1 and f = 3, the privileged values are at 6..8 and the unprivileged at 9..11.
Checked correlation_table(py::handle self, const Phase& phase, const Correlated& c,
                          const std::vector<std::size_t>& volumes) {
    py::list correlation_data;
    std::size_t k = 0;
    const std::size_t f = phase.features;
    for (std::size_t s = 0; s < phase.segments.size(); ++s) {
        GroupCorr g;
        if (phase.segments[s].m) {
            g = {c.values.data() + 2 * k * f, c.values.data() + (2 * k + 1) * f, c.rows[2 * k].size(),
                 c.rows[2 * k + 1].size(), volumes[s]};
            ++k;
        }
        correlation_rows(self, phase.segments[s], g, correlation_data);
    }
    return checked(self,
                   frame(correlation_data, {"segment", "feature_name", "corr_privileged", "corr_unprivileged",
                                            "correlation_difference", "correlation_issue", "group_volume"}),
                   "correlation_difference", "rank_corr_diff", false);
}

// The kernels' coefficients of both phases: each native proxy segment against the
// protected values, then each native correlation segment's privileged and
// unprivileged rows against the labels. One batch reads the matrix for all of them
// when both phases read the same features.
struct PhaseCoefficients {
    Correlated proxy, corr;
    std::vector<std::size_t> volumes;  // rows of each correlation segment
};

// Moves the row lists from index first onward and copies the values from first * features onward.
// The moved-from entries stay in all until the caller trims it.
Correlated split_off(Correlated& all, std::size_t first, std::size_t features) {
    Correlated part;
    part.rows.assign(std::make_move_iterator(all.rows.begin() + first), std::make_move_iterator(all.rows.end()));
    part.values.assign(all.values.begin() + first * features, all.values.end());
    return part;
}

PhaseCoefficients phase_coefficients(const Native& nat, const Phase& proxy, const Phase& corr) {
    PhaseCoefficients out;
    std::vector<kernels::MaskPair> proxy_sel, corr_sel;
    for (const Segment& seg : proxy.segments)
        if (seg.m) proxy_sel.push_back({seg.m->data()});
    for (const Segment& seg : corr.segments)
        if (seg.m) {
            // Privileged comes before unprivileged, which gives the 2k and 2k+1 layout that
            // correlation_table reads.
            corr_sel.push_back({seg.m->data(), nat.privileged->data()});
            corr_sel.push_back({seg.m->data(), nat.unprivileged->data()});
        }
    // Gives every selection the same vector pointer. The vector is dereferenced only for a
    // non-empty selection, and that selection exists only if read_phase found the vector present.
    auto others = [&](const std::vector<kernels::MaskPair>& sel, const std::optional<py::array>& v) {
        return std::vector<const double*>(sel.size(), sel.empty() ? nullptr : doubles(*v));
    };
    // One batch is used only when both phases have native segments with the same feature count.
    // Proxy entries come first, so the split falls at proxy_sel.size().
    if (!proxy_sel.empty() && !corr_sel.empty() && proxy.features == corr.features) {
        std::vector<kernels::MaskPair> both = proxy_sel;
        both.insert(both.end(), corr_sel.begin(), corr_sel.end());
        std::vector<const double*> vectors = others(proxy_sel, nat.protected_values);
        auto corr_vectors = others(corr_sel, nat.y);
        vectors.insert(vectors.end(), corr_vectors.begin(), corr_vectors.end());
        out.proxy = correlate(*nat.x, proxy.features, vectors, both, nat.mode.chunk);
        // split_off has to run before the two resizes, or the correlation part would be cut off
        // before it is taken.
        out.corr = split_off(out.proxy, proxy_sel.size(), proxy.features);
        out.proxy.rows.resize(proxy_sel.size());
        out.proxy.values.resize(proxy_sel.size() * proxy.features);
    } else {
        if (!proxy_sel.empty())
            out.proxy = correlate(*nat.x, proxy.features, others(proxy_sel, nat.protected_values), proxy_sel,
                                  nat.mode.chunk);
        if (!corr_sel.empty())
            out.corr = correlate(*nat.x, corr.features, others(corr_sel, nat.y), corr_sel, nat.mode.chunk);
    }
    // Sized for every correlation segment. Entries of non-native segments stay 0.
    out.volumes.resize(corr.segments.size());
    if (!corr_sel.empty()) {
        const std::size_t threads = kernels::thread_count();  // with the GIL: os.environ may be changing
        py::gil_scoped_release nogil;
        kernels::parallel_for(corr.segments.size(), threads, [&](std::size_t k) {
            // Counts the rows the segment mask selects out of all rows of the matrix.
            if (corr.segments[k].m) out.volumes[k] = kernels::count_selected(corr.segments[k].m->data(), nat.x->view.rows);
        });
    }
    return out;
}

// ------------------------------------------------------------ issue phase

// One row per (segment, issue value) with the feature names in row order, without
// the "no_issue" groups.
py::object features_by_issue(py::handle table, const char* issue_column) {
    // Groups by segment and issue value and collects feature_name into a list named Features,
    // keeping the order of the table's rows.
    py::object grouped = table.attr("groupby")(names({"segment", issue_column}))["feature_name"]
                             .attr("agg")(py::module_::import("builtins").attr("list"))
                             .attr("reset_index")(py::arg("name") = "Features");
    return grouped.attr("loc")[compare(grouped[issue_column], py::str("no_issue"), Py_NE)];
}

// table[[a, b(, c)]] with its columns renamed.
py::object issue_frame(py::handle table, const py::list& columns, const py::dict& renamed) {
    return table[columns].attr("rename")(py::arg("columns") = renamed);
}

// Keys that mix texts and cluster numbers make pandas 1.5 announce a future change in
// how it infers the merged key column: a notice about pandas, not about the data.
py::object outer_merge(py::handle left, py::handle right, const py::list& on) {
    // Only this category and message are silenced around the merge. Any other warning still
    // reaches the caller.
    return without_warning(PyExc_FutureWarning, "In a future version, the Index constructor will not infer", [&] {
        return left.attr("merge")(right, py::arg("how") = "outer", py::arg("on") = on);
    });
}

py::object rows_where(py::handle df, py::handle keep) { return df.attr("loc")[keep]; }

struct Issues {
    py::object list, json, summary, summary_json;
};

// The segments' bias-metric differences with their limited-features flags.
py::object limited_features(py::handle self, py::handle store) {
    // Column 0 of the bias-metrics frame is renamed before the flags, which read equal_opp_diff.
    py::dict to_diff;
    to_diff[py::int_(0)] = "equal_opp_diff";
    py::object bias_metrics = bias_metrics_frame(store).attr("rename")(py::arg("columns") = to_diff);
    bias_metrics["limited_features_issue"] =
        limited_features_flags(bias_metrics, self.attr("limited_features_threshold"));
    return bias_metrics;
}

// Builds the mapping that pandas rename takes, from column name to new name.
py::dict renamed(std::initializer_list<std::pair<const char*, const char*>> pairs) {
    py::dict d;
    for (auto& p : pairs) d[py::str(p.first)] = p.second;
    return d;
}

// One row per segment and issue, with the features of the proxy and correlation
// issues, sorted by segment and issue.
py::object issue_list(py::handle sampling, py::handle bias_metrics, py::handle proxy, py::handle corr) {
    py::object corr_issues = features_by_issue(corr, "correlation_issue");
    py::object proxy_issues = features_by_issue(proxy, "proxy_issue");
    py::object low_sample =
        issue_frame(sampling, names({"segment", "sample_issue2"}), renamed({{"sample_issue2", "issue"}}));
    // The sampling issues do not all filter the same way. Low-sample rows keep everything except
    // "no_issue", while skew rows keep only "skewed_unpriv_sample". group_issue keeps every row,
    // including "no_volume_issue", which issue_summary drops later.
    low_sample = rows_where(low_sample, compare(low_sample["issue"], py::str("no_issue"), Py_NE));
    py::object sample_skew =
        issue_frame(sampling, names({"segment", "sample_issue3"}), renamed({{"sample_issue3", "issue"}}));
    sample_skew = rows_where(sample_skew, equal_to(sample_skew["issue"], py::str("skewed_unpriv_sample")));
    py::object group_issue =
        issue_frame(sampling, names({"segment", "group_volume_issue"}), renamed({{"group_volume_issue", "issue"}}));
    py::object bias_issue = issue_frame(bias_metrics, names({"segment", "limited_features_issue"}),
                                        renamed({{"limited_features_issue", "issue"}}));
    bias_issue = rows_where(bias_issue, compare(bias_issue["issue"], py::str("no_issue"), Py_NE));
    py::object corr_issue =
        issue_frame(corr_issues, names({"segment", "correlation_issue", "Features"}),
                    renamed({{"correlation_issue", "issue"}, {"Features", "Features_correlation"}}));
    py::object proxy_issue = issue_frame(proxy_issues, names({"segment", "proxy_issue", "Features"}),
                                         renamed({{"proxy_issue", "issue"}, {"Features", "Features_proxy"}}));

    py::list on_segment = names({"segment"});
    py::list on_pair = names({"segment", "issue"});
    // The merge starts from every segment, so segments without issues still get a row. The first
    // merge is on segment alone because that frame has no issue column yet.
    py::object issues = outer_merge(sampling[on_segment], low_sample, on_segment);
    for (py::handle f : {sample_skew, group_issue, bias_issue, corr_issue, proxy_issue})
        issues = outer_merge(issues, f, on_pair);
    // Each row takes its proxy feature list, or the correlation list when the proxy one is
    // missing.
    issues["features"] = issues["Features_proxy"].attr("combine_first")(issues["Features_correlation"]);
    return sort_values(issues[names({"segment", "issue", "features"})], {"segment", "issue"}, true);
}

// Issues of the complete, large-enough segments by feature, then the segments that
// lack a group or rows.
py::object issue_summary(py::handle sampling, py::handle list) {
    py::object list_type = py::module_::import("builtins").attr("list");
    // Joins each issue row to its segment's volume and missing-sample flags, so that whole
    // segments can be filtered out.
    py::object init =
        outer_merge(list, sampling[names({"group_volume_issue", "segment", "sample_issue1"})], names({"segment"}));
    py::object keep = compare(init["sample_issue1"], py::str("missing_sample"), Py_NE) &
                      compare(init["group_volume_issue"], py::str("low_volume_group"), Py_NE);
    // explode gives one row per feature. Issues without features get NaN, which is then replaced
    // with "N/A".
    py::object summary = rows_where(init, keep).attr("explode")("features");
    summary["features"] = summary["features"].attr("fillna")("N/A");
    summary = summary[names({"segment", "issue", "features"})]
                  .attr("groupby")(names({"issue", "features"}))["segment"]
                  .attr("agg")(list_type)
                  .attr("reset_index")(py::arg("name") = "segments");
    py::object issue_col = list["issue"];
    // The segments without a full sample or enough rows are listed apart, one row per issue with
    // its segments.
    py::object lacking = rows_where(list, equal_to(issue_col, py::str("missing_sample")) |
                                                 equal_to(issue_col, py::str("low_volume_group")));
    lacking = lacking.attr("groupby")("issue")["segment"].attr("agg")(list_type).attr("reset_index")(
        py::arg("name") = "segments");
    py::list parts;
    parts.append(summary);
    parts.append(lacking);
    summary = pd().attr("concat")(parts);
    // Removes the "no_volume_issue" rows that group_issue carried into the list.
    return rows_where(summary, compare(summary["issue"], py::str("no_volume_issue"), Py_NE));
}

Issues issue_phase(py::handle self, py::handle store, py::handle sampling, py::handle proxy, py::handle corr) {
    py::object bias_metrics = limited_features(self, store);
    // This must run before issue_list and issue_summary, which read group_volume_issue. The bound
    // is inclusive: with a threshold of 1000, 1000 rows gives "no_volume_issue" and 999 gives
    // "low_volume_group".
    sampling["group_volume_issue"] =
        np().attr("where")(compare(sampling["group_volume"], self.attr("group_threshold"), Py_GE), "no_volume_issue",
                           "low_volume_group");
    Issues out;
    out.list = issue_list(sampling, bias_metrics, proxy, corr);
    out.json = to_json(out.list);
    out.summary = issue_summary(sampling, out.list);
    out.summary_json = to_json(out.summary);
    return out;
}

void execute_protected_stats(py::object self, py::object pipeline) {
    py::object store = pipeline.attr("store");
    py::list records;
    records.append(record("ProtectedStatsStep", "group_threshold", self.attr("group_threshold")));
    records.append(record("ProtectedStatsStep", "sampling_threshold", self.attr("sampling_threshold")));
    records.append(record("ProtectedStatsStep", "skew_threshold", self.attr("skew_threshold")));
    records.append(record("ProtectedStatsStep", "correlation_threshold", self.attr("correlation_threshold")));
    records.append(
        record("ProtectedStatsStep", "limited_features_threshold", self.attr("limited_features_threshold")));
    append_thresholds(store, records);

    Native nat;
    // sampling_phase runs prepare on nat, so read_phase must come after it. With no segments, nat
    // stays unprepared and the phases read nothing.
    Sampling sampling = sampling_phase(self, store, nat);
    // The proxy and correlation phases read their inputs, the kernels compute both,
    // then each phase makes its table.
    Phase proxy_in = read_phase(store, nat, nat.protected_values, false);
    Phase corr_in = read_phase(store, nat, nat.y, true);
    // Runs the kernel batches for both phases at once. Neither table is built until both are done.
    PhaseCoefficients native = phase_coefficients(nat, proxy_in, corr_in);
    Checked proxy = proxy_table(self, proxy_in, native.proxy);
    Checked corr = correlation_table(self, corr_in, native.corr, native.volumes);
    Issues issues = issue_phase(self, store, sampling.table, proxy.table, corr.table);

    store.attr("sampling_dataframe_clean") = sampling.clean;
    store_json(store, "sampling_json", sampling.json);
    store.attr("proxy_dataframe_clean") = proxy.clean;
    store_json(store, "proxy_json", proxy.json);
    store.attr("corr_dataframe_clean") = corr.clean;
    store_json(store, "corr_json", corr.json);
    store.attr("issues_dataframe_final") = issues.list;
    store_json(store, "issues_json", issues.json);
    store.attr("issues_summary") = issues.summary;
    store_json(store, "issues__summary_json", issues.summary_json);
}

}  // namespace

// The defaults are 80 for sampling, 0.2 for skew, limited features and correlation, 0.5 for proxy
// and 1000 for group rows. execute ignores its log argument.
void define_ProtectedStatsStep(py::module_ m) {
    step_class(m, "ProtectedStatsStep", kProtectedStatsDoc)
        .method(
            "__init__",
            [](py::object self, py::object sampling_threshold, py::object skew_threshold,
               py::object limited_features_threshold, py::object correlation_threshold, py::object proxy_threshold,
               py::object group_threshold) {
                self.attr("sampling_threshold") = sampling_threshold;
                self.attr("skew_threshold") = skew_threshold;
                self.attr("limited_features_threshold") = limited_features_threshold;
                self.attr("correlation_threshold") = correlation_threshold;
                self.attr("proxy_threshold") = proxy_threshold;
                self.attr("group_threshold") = group_threshold;
            },
            py::arg("sampling_threshold") = 80, py::arg("skew_threshold") = 0.2,
            py::arg("limited_features_threshold") = 0.2, py::arg("correlation_threshold") = 0.2,
            py::arg("proxy_threshold") = 0.5, py::arg("group_threshold") = 1000)
        .method(
            "execute",
            [](py::object self, py::object, py::object pipeline) { execute_protected_stats(self, pipeline); },
            py::arg("log"), py::arg("pipeline"))
        .build();
}

}  // namespace ruvo::steps
