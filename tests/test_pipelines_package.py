import subprocess
import sys

import ruvo_core
import ruvo_core.pipelines as pipelines

PACKAGE_ALL = ["DataPipeline", "DebiasPipeline", "IdentifyBiasSources", "RepairResamplePipeline", "FitModelStep",
               "CalculateMetricsStep", "GetGroupLabelStep", "FitSegmentStep", "RankBiasedSegmentsStep",
               "ResampleBiasedSegmentsStep", "resample_group", "make_repaired_dataset",
               "ResampleUnbiasedSegmentsStep", "ResampleCustomSegmentsStep", "FitRepairedModelStep",
               "CalculateRepairedMetricsStep", "CalculatePipelineChangeStatsStep", "BinningStep",
               "make_binned_dataset", "NearestNeighborsStep", "ProfilerStep", "ProtectedStatsStep",
               "EvaluateSourcesBiasStep", "EvaluateDebiasPipeline", "TargetLeakageStep", "DemographicLeakageStep",
               "IdentifyFeatureLeakPipeline"]

ROOT_ALL = ["BiasParams", "Dataset", "DatasetLoader", "dataset_loader_from_pandas", "dataset_loader_from_csv",
            "split_dataset", "guess_cont_cat_col", "save_obj", "load_obj", "flag_biased_groups", "Dropna",
            "EncodeLabels", "Pipeline", "Step", "DataPipeline", "DebiasPipeline", "IdentifyBiasSources",
            "RepairResamplePipeline", "ResampleBiasedSegmentsStep", "ResampleUnbiasedSegmentsStep",
            "ResampleCustomSegmentsStep", "resample_group", "make_repaired_dataset", "Model",
            "DefaultRandomForestClassifier", "DefaultXGBoostClassifier", "DefaultLogisticRegression", "accuracy",
            "true_pos_rate", "true_neg_rate", "equal_opportunity", "demographic_parity", "equal_odds_tnr",
            "equal_odds_tpr", "metric_diff", "metric_protected", "Store", "FitModelStep", "CalculateMetricsStep",
            "FitSegmentStep", "GetGroupLabelStep", "RankBiasedSegmentsStep", "FitRepairedModelStep",
            "CalculateRepairedMetricsStep", "load_sample", "predictions_changed",
            "CalculatePipelineChangeStatsStep", "BinningStep", "make_binned_dataset", "NearestNeighborsStep",
            "ProfilerStep", "ProtectedStatsStep", "EvaluateSourcesBiasStep", "EvaluateDebiasPipeline",
            "PipelineState", "TargetLeakageStep", "DemographicLeakageStep", "IdentifyFeatureLeakPipeline",
            "__version__", "get_current_project", "get_all_projects", "set_current_project", "Project"]
# The project API arrives with the persistence layer.
PROJECT_NAMES = {"get_current_project", "get_all_projects", "set_current_project", "Project"}

SUBMODULE_OF = {"DataPipeline": "data_pipeline", "DebiasPipeline": "debias_pipeline",
                "EvaluateSourcesBiasStep": "debias_pipeline", "IdentifyBiasSources": "identify_pipeline",
                "IdentifyFeatureLeakPipeline": "identify_pipeline", "RepairResamplePipeline": "repair_pipeline",
                "EvaluateDebiasPipeline": "evaluate_debias_pipeline"}


def star(module):
    code = "from %s import *; print(sorted(n for n in dir() if not n.startswith('__') or n == '__version__'))"
    out = subprocess.run([sys.executable, "-c", code % module], capture_output=True, text=True, check=True)
    return eval(out.stdout.strip().splitlines()[-1])


def test_package_names_come_from_their_submodules():
    assert pipelines.__all__ == PACKAGE_ALL and pipelines.__doc__ is None
    for name in PACKAGE_ALL:
        module = getattr(pipelines, SUBMODULE_OF.get(name, "steps"))
        assert getattr(pipelines, name) is getattr(module, name)
        assert sys.modules[module.__name__] is module
    assert not hasattr(pipelines, "make_cluster_labels")
    assert pipelines.debias_pipeline.DataPipeline is pipelines.DataPipeline
    assert pipelines.debias_pipeline.FitModelStep is pipelines.FitModelStep


def test_root_binds_the_public_names_in_order():
    assert ruvo_core.__version__ == "1.1.0"
    assert ruvo_core.__all__ == [n for n in ROOT_ALL if hasattr(ruvo_core, n)]
    assert set(ROOT_ALL) - set(ruvo_core.__all__) <= PROJECT_NAMES
    for name in PACKAGE_ALL:
        assert getattr(ruvo_core, name) is getattr(pipelines, name)
    assert ruvo_core.accuracy is ruvo_core.metrics.accuracy and ruvo_core.Store is ruvo_core.store.Store


def test_star_imports_bind_exactly_the_public_names():
    assert star("ruvo_core.pipelines") == sorted(PACKAGE_ALL)
    assert star("ruvo_core") == sorted(ruvo_core.__all__)
    assert "startup" not in star("ruvo_core")


def test_pipeline_classes_pickle_by_module_path():
    import pickle

    for name in SUBMODULE_OF:
        cls = getattr(ruvo_core, name)
        assert cls.__module__ == "ruvo_core.pipelines." + SUBMODULE_OF[name]
        assert pickle.loads(pickle.dumps(cls)) is cls
