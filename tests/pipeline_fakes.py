"""Small datasets, models, stand-in phases and database probes shared by the pipeline and
persistence suites."""
import numpy as np
import sqlalchemy as sa

from ruvo_core import BiasParams, Dataset, Pipeline, Step

BIAS = BiasParams("sex", 1, 0, 1, 0)

# The keys an identify phase leaves that the evaluate step copies.
ANALYSIS_KEYS = ("segment_labels", "all_segment_labels", "repaired_datasets", "profiler_dataframe_clean",
                 "profiler_dataframe_top5", "sampling_dataframe_clean", "proxy_dataframe_clean",
                 "corr_dataframe_clean", "issues_dataframe_final", "issues_summary")


def make_dataset(rows=40, seed=0, name=None):
    """Two continuous features; the label follows the first, the protected value alternates."""
    rng = np.random.default_rng(seed)

    def part(n):
        x = rng.normal(size=(n, 2))
        return x, (x[:, 0] > 0).astype(int), np.arange(n) % 2

    x_train, y_train, p_train = part(rows)
    x_valid, y_valid, p_valid = part(rows // 2)
    col = {"features_col": ["a", "b"], "cat_col": [], "cont_col": ["a", "b"]}
    return Dataset(x_train=x_train, y_train=y_train, protected_train=p_train, x_valid=x_valid, y_valid=y_valid,
                   protected_valid=p_valid, col=col, name=name)


class FakeModel:
    """Predicts the sign of the first feature; records every fit."""

    def __init__(self, fitted=None):
        self.model_architecture = "rule"
        self.model_fitted = fitted
        self.fits = []

    def fit(self, x, y):
        self.fits.append(x)
        self.model_fitted = "fitted-%d" % len(self.fits)

    def predict(self, x):
        return (np.asarray(x)[:, 0] > 0).astype(int)


class WriteAnalysis(Step):
    """Leaves the segment keys and analysis tables an identify pipeline writes, and a threshold record."""

    def execute(self, log, pipeline):
        store = pipeline.store
        store.set_default("thresholds", [])
        store.thresholds.append(("WriteAnalysis", "cutoff", 0.4))
        rows = store.dataset.x_train.shape[0]
        store.segment_labels = {"low": np.arange(rows) < rows // 2, "high": np.arange(rows) >= rows // 2}
        store.all_segment_labels = ["low", "high"]
        for key in ANALYSIS_KEYS[3:]:
            setattr(store, key, {"table": key, "rows": rows})


class AppendRepaired(Step):
    """Appends a copy of the store's dataset as the repaired one (unless told to repair nothing)."""

    def __init__(self, produce=True):
        self.produce = produce

    def execute(self, log, pipeline):
        if not self.produce:
            return
        d = pipeline.store.dataset
        repaired = Dataset(x_train=d.x_train[::-1].copy(), y_train=d.y_train[::-1].copy(),
                           protected_train=d.protected_train[::-1].copy(), x_valid=d.x_valid, y_valid=d.y_valid,
                           protected_valid=d.protected_valid, col=d.col, history=d.history, name="repaired")
        pipeline.store.set_default("repaired_datasets", [])
        pipeline.store.repaired_datasets.append(repaired)


def fake_identify(name="FakeIdentify"):
    return Pipeline(name, steps=[WriteAnalysis()])


def fake_repair(produce=True, name="FakeRepair"):
    return Pipeline(name, steps=[AppendRepaired(produce)])


class Raise(Step):
    """Raises `error` (an exception class), with `message`, when run."""

    def __init__(self, error, message="stop"):
        self.error, self.message = error, message

    def execute(self, log, pipeline):
        raise self.error(self.message)


class Holder(Step):
    """A step that only keeps `thing`: a pipeline holding an unpicklable one cannot be serialized."""

    def __init__(self, thing):
        self.thing = thing

    def execute(self, log, pipeline):
        pass


def count(engine, table):
    with engine.connect() as conn:
        return conn.execute(sa.text(f'SELECT COUNT(*) FROM "{table}"')).scalar()


def versions(engine):
    with engine.connect() as conn:
        return sorted(r[0] for r in conn.execute(sa.text("SELECT version FROM schema_version")))
