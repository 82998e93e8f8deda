// The package root: creates the submodules in the order the package imports them,
// binds their public names on the root and publishes __version__ and __all__.
#include "pyclass.hpp"

#include <string>

#ifndef RUVO_VERSION
#error "RUVO_VERSION is defined by the build, from the VERSION file"
#endif

namespace ruvo {
namespace {

constexpr const char* kDoc =
    "Assess and reduce bias in tabular binary-classification data and in the models trained on it.\n\n"
    "A DataPipeline fits a model on a dataset and measures it per protected group; an IdentifyBiasSources\n"
    "pipeline finds the segments where it is biased and a RepairResamplePipeline resamples the training\n"
    "data, both run by a DebiasPipeline. Projects, pipelines and their metrics are recorded in a database.";

// The order in which the root imports its submodules.
constexpr const char* kImportOrder[] = {
    "biasparams", "dataset", "dataset_loader", "metrics", "model",   "pipeline",
    "pipelines",  "store",   "transforms",     "utils",   "project", "db.handlers",
};

struct PublicName {
    const char* name;
    const char* module;  // the submodule that binds it; null for the root's own
};

// __all__, in order, with where each name comes from.
constexpr PublicName kPublicNames[] = {
    {"BiasParams", "biasparams"},
    {"Dataset", "dataset"},
    {"DatasetLoader", "dataset_loader"},
    {"dataset_loader_from_pandas", "dataset_loader"},
    {"dataset_loader_from_csv", "dataset_loader"},
    {"split_dataset", "utils"},
    {"guess_cont_cat_col", "utils"},
    {"save_obj", "utils"},
    {"load_obj", "utils"},
    {"flag_biased_groups", "utils"},
    {"Dropna", "transforms"},
    {"EncodeLabels", "transforms"},
    {"Pipeline", "pipeline"},
    {"Step", "pipeline"},
    {"DataPipeline", "pipelines"},
    {"DebiasPipeline", "pipelines"},
    {"IdentifyBiasSources", "pipelines"},
    {"RepairResamplePipeline", "pipelines"},
    {"ResampleBiasedSegmentsStep", "pipelines"},
    {"ResampleUnbiasedSegmentsStep", "pipelines"},
    {"ResampleCustomSegmentsStep", "pipelines"},
    {"resample_group", "pipelines"},
    {"make_repaired_dataset", "pipelines"},
    {"Model", "model"},
    {"DefaultRandomForestClassifier", "model"},
    {"DefaultXGBoostClassifier", "model"},
    {"DefaultLogisticRegression", "model"},
    {"accuracy", "metrics"},
    {"true_pos_rate", "metrics"},
    {"true_neg_rate", "metrics"},
    {"equal_opportunity", "metrics"},
    {"demographic_parity", "metrics"},
    {"equal_odds_tnr", "metrics"},
    {"equal_odds_tpr", "metrics"},
    {"metric_diff", "metrics"},
    {"metric_protected", "metrics"},
    {"Store", "store"},
    {"FitModelStep", "pipelines"},
    {"CalculateMetricsStep", "pipelines"},
    {"FitSegmentStep", "pipelines"},
    {"GetGroupLabelStep", "pipelines"},
    {"RankBiasedSegmentsStep", "pipelines"},
    {"FitRepairedModelStep", "pipelines"},
    {"CalculateRepairedMetricsStep", "pipelines"},
    {"load_sample", "utils"},
    {"predictions_changed", "metrics"},
    {"CalculatePipelineChangeStatsStep", "pipelines"},
    {"BinningStep", "pipelines"},
    {"make_binned_dataset", "pipelines"},
    {"NearestNeighborsStep", "pipelines"},
    {"ProfilerStep", "pipelines"},
    {"ProtectedStatsStep", "pipelines"},
    {"EvaluateSourcesBiasStep", "pipelines"},
    {"EvaluateDebiasPipeline", "pipelines"},
    {"PipelineState", "pipeline"},
    {"TargetLeakageStep", "pipelines"},
    {"DemographicLeakageStep", "pipelines"},
    {"IdentifyFeatureLeakPipeline", "pipelines"},
    {"__version__", nullptr},
    {"get_current_project", "project"},
    {"get_all_projects", "project"},
    {"set_current_project", "project"},
    {"Project", "project"},
};

py::module_ submodule(const char* name) { return import_module(std::string("ruvo_core.") + name); }

// A public name its module does not bind is a build fault: fail the import, naming it.
py::object public_value(const PublicName& entry) {
    py::module_ source = submodule(entry.module);
    if (!has_attr(source, entry.name))
        raise(PyExc_ImportError, std::string("cannot import name '") + entry.name + "' from 'ruvo_core." +
                                     entry.module + "'");
    return source.attr(entry.name);
}

}  // namespace
}  // namespace ruvo

// PYBIND11_MODULE, except that a Python error of the initialisation leaves the import as
// it is: pybind11 would replace it by "ImportError: initialization failed", and an
// OSError naming the data folder that cannot be made is what the caller needs to see.
static ::pybind11::module_::module_def ruvo_core_module_def;
static void init_ruvo_core(::pybind11::module_& m);
PYBIND11_PLUGIN_IMPL(ruvo_core) {
    PYBIND11_CHECK_PYTHON_VERSION
    PYBIND11_ENSURE_INTERNALS_READY
    auto m = ::pybind11::module_::create_extension_module("ruvo_core", nullptr, &ruvo_core_module_def);
    try {
        init_ruvo_core(m);
        return m.ptr();
    } catch (pybind11::error_already_set& e) {
        e.restore();
        return nullptr;
    } catch (const std::exception& e) {
        PyErr_SetString(PyExc_ImportError, e.what());
        return nullptr;
    }
}

void init_ruvo_core(::pybind11::module_& m) {
    using namespace ruvo;
    set_root_module(m);
    install_submodule_finder();
    m.doc() = kDoc;
    m.attr("__path__") = py::list();
    m.attr("__package__") = "ruvo_core";
    m.attr("__version__") = RUVO_VERSION;

    for (const char* name : kImportOrder) submodule(name);
    py::list all;
    for (const PublicName& entry : kPublicNames) {
        if (entry.module) m.attr(entry.name) = public_value(entry);
        all.append(entry.name);
    }

    // Every pipeline and project is recorded from here on, before any caller can
    // make one.
    py::object startup = submodule("db.handlers").attr("startup");
    m.attr("startup") = startup;
    startup();

    m.attr("__all__") = all;
}
