"""Stored rows holding pandas objects (and other values) that state a length in a few
bytes, or claim what pandas' public constructors would have checked. Each row is
refused naming it; rows that loaded would be used as a victim uses them. Each table
loads in one child process, under a 4 GB address-space limit and a 30 s watchdog
per row."""
import datetime
import decimal
import pickle

import numpy as np
import pandas as pd
import pytest

from ruvo_core.db import events, models
from ruvo_core.pipeline import Pipeline
from test_db_safe_load import ROW_ID, Reduce, array_state, load_each, made_bare


def stored(value):
    """A bare pipeline row whose store holds `value` as its issues summary."""
    saved = {k: list(v) for k, v in events.EVENT_HANDLERS.items()}
    events.EVENT_HANDLERS.clear()
    try:
        pipeline = Pipeline("victim")
    finally:
        events.EVENT_HANDLERS.update(saved)
    pipeline.store._db["issues_summary"] = value
    return pickle.dumps(pipeline, 4)


def huge_categorical(n=10**10):
    return pd.Categorical.from_codes([0, 1], dtype=pd.CategoricalDtype(pd.RangeIndex(n)))


def new_index(cls, **d):
    return Reduce(pd.core.indexes.base._new_Index, (cls, d))


def many_ranges(count=2000, length=60000):
    return [pd.RangeIndex(i, i + length) for i in range(count)]


def zero_size_arrays(count=3000, length=20000):
    return [array_state((length,), np.dtype("V0"), b"") for _ in range(count)]


# Each row states a length that its use spells out.
STATED_LENGTHS = {
    "frame whose row axis is a range of 10**12": (
        lambda: pd.DataFrame(index=pd.RangeIndex(10**12)), "a range index is longer than its row"),
    "categorical whose categories are a range of 10**10": (
        lambda: pd.Series(huge_categorical()), "a range index is longer than its row"),
    "categorical index over a range of 10**10": (
        lambda: pd.CategoricalIndex(huge_categorical()), "a range index is longer than its row"),
    "multi-index level that is a range of 10**10": (
        lambda: pd.MultiIndex(levels=[pd.RangeIndex(10**10), ["a"]], codes=[[0], [0]]),
        "a range index is longer than its row"),
    "interval index bounded by ranges of 10**10": (
        lambda: Reduce(pd.core.indexes.interval._new_IntervalIndex, (pd.IntervalIndex, {
            "left": pd.RangeIndex(10**10), "right": pd.RangeIndex(1, 10**10 + 1), "closed": "right", "name": None})),
        "a range index is longer than its row"),
    "range index longer than a length can hold": (
        lambda: new_index(pd.RangeIndex, start=0, stop=10**30, step=1, name=None), "a range index is longer"),
    "range of 10**12": (lambda: range(10**12), "a range is longer than its row"),
    "decimal with a billion-digit exponent": (
        lambda: decimal.Decimal("1e999999999"), "it makes a Decimal of more than 4300 digits"),
    "decimal with a billion zeros after its point": (
        lambda: decimal.Decimal("1e-999999999"), "it makes a Decimal of more than 4300 digits"),
    "empty array of gigabyte items": (
        lambda: array_state((0,), np.dtype("V1000000000"), b""), "an array's item is larger than its row"),
    "many ranges each within the row": (many_ranges, "more work than its size accounts for"),
    "many arrays of empty items each within the row": (zero_size_arrays, "more work than its size accounts for"),
}


def off_frequency(index):
    index._data._freq = pd.offsets.Second()
    return index


def two_dimensional_with_frequency():
    dates = pd.date_range("2020", periods=3, freq="D")
    frame = pd.DataFrame({"a": dates, "b": dates})
    frame._mgr.blocks[0].values._freq = pd.offsets.Day()
    return frame


def bare_categorical_dtype(categories):
    return made_bare(pd.CategoricalDtype, {"categories": categories, "ordered": False})


def refusing_repeats(frame):
    state = frame.__reduce_ex__(4)[2]
    return made_bare(type(frame), dict(state, _flags={"allows_duplicate_labels": False}))


def backed(array, change):
    """A pandas array of NDArrayBacked, its state (dtype, values, attributes) changed."""
    fn, args, state = array.__reduce_ex__(2)[:3]
    return Reduce(fn, args, change(state))


def with_values(values):
    return lambda s: (s[0], np.array(values, dtype=object), s[2])


# Each row claims what pandas' public constructors refuse to make.
CONSTRUCTOR_CLAIMS = {
    "datetime index off its one-second frequency": (
        lambda: off_frequency(pd.DatetimeIndex(["2020-01-01", "2020-01-02", "2020-01-05"])),
        "a datetime array's values do not follow its frequency"),
    "time-zone datetimes off their frequency": (
        lambda: off_frequency(pd.DatetimeIndex(["2020-01-01", "2020-03-01"], tz=datetime.timezone.utc)),
        "a datetime array's values do not follow its frequency"),
    "time-span index off its frequency": (
        lambda: off_frequency(pd.TimedeltaIndex(["1s", "5s", "6s"])),
        "a time-span array's values do not follow its frequency"),
    "two-dimensional datetime block with a frequency": (
        two_dimensional_with_frequency, "a datetime array of more than one dimension has a frequency"),
    "period array whose frequency is not its dtype's": (
        lambda: backed(pd.array(pd.period_range("2020", periods=2, freq="D")),
                       lambda s: s[:2] + ({"_freq": pd.offsets.Second()},)),
        "a period array's frequency is not its dtype's"),
    "categories repeating a label": (
        lambda: bare_categorical_dtype(pd.Index(["a", "a"])), "categories are missing or repeated"),
    "categories holding a missing value": (
        lambda: bare_categorical_dtype(pd.Index(["a", None])), "categories are missing or repeated"),
    "categories that are categorical": (
        lambda: bare_categorical_dtype(pd.CategoricalIndex(["a", "b"])), "categories are categorical"),
    "range index of step zero": (
        lambda: new_index(pd.RangeIndex, start=0, stop=5, step=0, name=None), "a range index's step is zero"),
    "string array holding a number": (
        lambda: backed(pd.array(["a", "b"], "string"), with_values(["a", 5])), "holds other than text"),
    "string array holding None for a missing value": (
        lambda: backed(pd.array(["a", "b"], "string"), with_values(["a", None])), "holds other than text"),
    "interval dtype of objects": (
        lambda: made_bare(pd.IntervalDtype, {"subtype": np.dtype("O"), "closed": "right"}), "text or objects"),
    "multi-index claiming a sort order its codes lack": (
        lambda: new_index(pd.MultiIndex, levels=[pd.Index(["a", "b"])], codes=[[1, 0]], names=[None], sortorder=1),
        "a multi-index's levels repeat a label or its sort order is not its codes'"),
    "multi-index level repeating a label": (
        lambda: new_index(pd.MultiIndex, levels=[pd.Index(["a", "a"])], codes=[[0, 1]], names=[None], sortorder=None),
        "a multi-index's levels repeat a label or its sort order is not its codes'"),
    "timestamp in seconds": (
        lambda: Reduce(pd._libs.tslibs.timestamps._unpickle_timestamp, (10**9, None, None, 7)),
        "a date or time span is not in nanoseconds"),
    "time span in seconds": (
        lambda: Reduce(pd._libs.tslibs.timedeltas._timedelta_unpickle, (10**9, 7)),
        "a date or time span is not in nanoseconds"),
    "frame refusing repeated labels that repeats one": (
        lambda: refusing_repeats(pd.DataFrame({"a": [1, 2]}, index=["x", "x"])),
        "a data frame that refuses repeated labels repeats one"),
    "series refusing repeated labels that repeats one": (
        lambda: refusing_repeats(pd.Series([1, 2], index=["x", "x"])),
        "a series that refuses repeated labels repeats one"),
}


LIMIT = "import resource\nresource.setrlimit(resource.RLIMIT_AS, (4 << 30, 4 << 30))\n"

USE = r"""
def use_summary(value):
    # What a victim does with a summary it reads back.
    repr(value)
    len(value)
    if hasattr(value, "to_numpy"):
        value.to_numpy()
    if hasattr(value, "assign"):
        value.assign(added=1).reset_index()
    if hasattr(value, "union"):
        value.union(value[1:])
    int(value) if hasattr(value, "is_finite") else list(value)


def use(load):
    try:
        summary = load().store._db["issues_summary"]
    except Exception as error:
        return refusal(error)
    try:
        use_summary(summary)
        return ["loaded and used", ""]
    except Exception as error:
        return ["loaded, its use raised", type(error).__name__ + ": " + str(error)]
"""


def outcomes_of(table, tmp):
    """{case: (outcome, message)} of loading (and using) every row of `table`, in one child unless one kills it."""
    return load_each({case: stored(make()) for case, (make, _) in table.items()}, tmp, prelude=LIMIT, use=USE,
                     timeout=30)


@pytest.fixture(scope="module")
def stated_length_outcomes(tmp_path_factory):
    return outcomes_of(STATED_LENGTHS, tmp_path_factory.mktemp("stated"))


@pytest.fixture(scope="module")
def claim_outcomes(tmp_path_factory):
    return outcomes_of(CONSTRUCTOR_CLAIMS, tmp_path_factory.mktemp("claims"))


def assert_refused(outcomes, table, case):
    outcome, message = outcomes.get(case, ("not reached", ""))
    assert outcome == "UnpicklingError" and table[case][1] in message, (outcome, message)
    assert message.startswith(f"could not load stored pipeline {ROW_ID}: "), message


@pytest.mark.parametrize("case", sorted(STATED_LENGTHS))
def test_a_length_a_row_states_is_bounded_by_the_row(stated_length_outcomes, case):
    assert_refused(stated_length_outcomes, STATED_LENGTHS, case)


@pytest.mark.parametrize("case", sorted(CONSTRUCTOR_CLAIMS))
def test_what_pandas_constructors_guarantee_holds_after_a_load(claim_outcomes, case):
    assert_refused(claim_outcomes, CONSTRUCTOR_CLAIMS, case)


# A small row may state up to 2**16; a bigger one as much as its size in bytes. A
# decimal's exponent has the fixed bound of every number a row spells out.
LONGER = "longer than its row accounts for"
DIGITS = "it makes a Decimal of more than 4300 digits"


@pytest.mark.parametrize("make, refusal", [
    (lambda n: range(n), None),
    (lambda n: decimal.Decimal("1e4300"), None),
    (lambda n: decimal.Decimal("-1.5e-4300"), None),
    (lambda n: pd.DataFrame(index=pd.RangeIndex(n)), None),
    (lambda n: pd.DataFrame({"a": np.zeros(n * 16, "i1")}), None),
    (lambda n: range(n + 1), LONGER),
    (lambda n: decimal.Decimal("1e4301"), DIGITS),
    (lambda n: pd.DataFrame(index=pd.RangeIndex(n + 1)), LONGER),
], ids=["range", "decimal", "small decimal", "frame of no columns", "frame of its row's size",
        "range past", "decimal past", "frame of no columns past"])
def test_lengths_the_row_accounts_for_still_load(make, refusal):
    value = make(2**16)
    blob = pickle.dumps(value, 4)
    if refusal:
        with pytest.raises(pickle.UnpicklingError, match=refusal):
            models.restricted_loads(blob)
        return
    loaded = models.restricted_loads(blob)
    if isinstance(value, pd.DataFrame):
        pd.testing.assert_frame_equal(loaded, value)
    else:
        assert loaded == value and type(loaded) is type(value)
