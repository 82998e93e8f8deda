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
from test_db_safe_load import ROW_ID, Raw, Reduce, array_state, bare, load_each, made_bare, op_global, spliced


def stored(value):
    """A bare pipeline row whose store holds `value` as its issues summary."""
    saved = {k: list(v) for k, v in events.EVENT_HANDLERS.items()}
    events.EVENT_HANDLERS.clear()
    try:
        pipeline = Pipeline("victim")
    finally:
        events.EVENT_HANDLERS.update(saved)
    pipeline.store._db["issues_summary"] = value
    return spliced(pipeline, 4)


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
        # Unverified: verifying looks for missing values along the whole level (10 GB).
        lambda: pd.MultiIndex(levels=[pd.RangeIndex(10**10), ["a"]], codes=[[0], [0]], verify_integrity=False),
        "a range index is longer than its row"),
    "interval index bounded by ranges of 10**10": (
        lambda: Reduce(pd.core.indexes.interval._new_IntervalIndex, (pd.IntervalIndex, {
            "left": pd.RangeIndex(10**10), "right": pd.RangeIndex(1, 10**10 + 1), "closed": "right", "name": None})),
        "a range index is longer than its row"),
    "range index longer than a length can hold": (
        lambda: new_index(pd.RangeIndex, start=0, stop=10**30, step=1, name=None), "a range index is longer"),
    "range of 10**12": (lambda: range(10**12), "a range is longer than its row"),
    # numpy works a range's length out in floating point: of this one it makes 3 labels, not
    # 4, and codes or values checked against the 4 read past them (to_csv died).
    **{f"{what} a range index numpy makes one label short of": (
        lambda make=make: make(pd.RangeIndex(-2**63, -2**63 + 3 * 2**62 + 1, 2**62)),
        "a range index holds 4 labels where numpy makes 3")
       for what, make in [
           ("categorical over", lambda r: pd.Series(pd.Categorical.from_codes([3, 3, 0], categories=r))),
           ("series under", lambda r: pd.Series(range(4), index=r)),
           ("multi-index level that is", lambda r: pd.MultiIndex(levels=[r], codes=[[3]], verify_integrity=False))]},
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
    # A frame's to_json of such a column killed the process (n of 0 and -1 alike).
    **{f"period array over {n} month ends": (
        lambda n=n: backed(pd.array(pd.period_range("2020", periods=2, freq="M")),
                           lambda s: (pd.PeriodDtype(pd.offsets.MonthEnd(n)),) + tuple(s[1:])),
        "a period array's frequency is not positive") for n in (0, -1)},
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


@pytest.mark.parametrize("bounds", [(10, -10, -3), (5, 0, 1), (-2**63, 2**63 - 1, 2**62), (2**62, -2**63, -2**61)])
def test_range_indexes_numpy_makes_as_counted_load(bounds):
    from ruvo_core.db import models

    value = pd.Series(pd.Categorical.from_codes([len(range(*bounds)) - 1] * 3 if len(range(*bounds)) else [],
                                                 categories=pd.RangeIndex(*bounds)))
    pd.testing.assert_series_equal(models.restricted_loads(pickle.dumps(value, 4)), value)


# ---------------------------------------------------------------- frequencies

OFFSETS = pd.offsets
# One offset of every class pandas pickles as a call of its constructor, its own
# fields away from their defaults.
GENUINE_OFFSETS = [
    OFFSETS.Day(3), OFFSETS.Hour(2), OFFSETS.Minute(15), OFFSETS.Second(30), OFFSETS.Milli(5), OFFSETS.Micro(7),
    OFFSETS.Nano(9), OFFSETS.MonthEnd(), OFFSETS.MonthBegin(2), OFFSETS.BusinessMonthEnd(), OFFSETS.BusinessMonthBegin(),
    OFFSETS.SemiMonthEnd(day_of_month=20), OFFSETS.SemiMonthBegin(day_of_month=5), OFFSETS.YearEnd(month=6),
    OFFSETS.YearBegin(), OFFSETS.BYearEnd(), OFFSETS.BYearBegin(month=4), OFFSETS.QuarterEnd(startingMonth=2),
    OFFSETS.QuarterBegin(), OFFSETS.BQuarterEnd(), OFFSETS.BQuarterBegin(startingMonth=3), OFFSETS.Week(weekday=2),
    OFFSETS.WeekOfMonth(week=1, weekday=3), OFFSETS.LastWeekOfMonth(weekday=4), OFFSETS.BusinessDay(2),
    OFFSETS.BusinessHour(start="08:30", end="17:00"), OFFSETS.CustomBusinessDay(holidays=["2020-01-01"], weekmask="Mon Wed Fri"),
    OFFSETS.CustomBusinessHour(start="10:00"), OFFSETS.CustomBusinessMonthEnd(), OFFSETS.CustomBusinessMonthBegin(),
    OFFSETS.FY5253(weekday=1, startingMonth=3, variation="last"),
    OFFSETS.FY5253Quarter(weekday=1, startingMonth=3, qtr_with_extra_week=2), OFFSETS.Easter(),
]


def test_every_offset_class_pandas_exposes_is_in_the_table():
    # DateOffset keeps a dateutil relativedelta (no constructor call); BaseOffset and Tick are bases.
    exposed = {getattr(OFFSETS, name) for name in OFFSETS.__all__} - {OFFSETS.DateOffset, OFFSETS.BaseOffset,
                                                                       OFFSETS.Tick}
    assert {type(offset) for offset in GENUINE_OFFSETS} == exposed


def calendar_values(offset):
    """What a user's table keeps of `offset`: a date index of that frequency and, where
    pandas has periods of it, a period column, a period index and a period dtype."""
    dates = pd.date_range("2020-01-01", periods=6, freq=offset)
    values = {"dates": pd.DataFrame({"sales": np.arange(6.0)}, index=dates)}
    try:
        periods = pd.period_range("2020-01-01", periods=6, freq=offset)
    except (TypeError, ValueError, NotImplementedError):
        return values
    values["periods"] = pd.DataFrame({"period": periods, "sales": np.arange(6.0)}, index=periods)
    values["dtype"] = periods.dtype
    return values


@pytest.mark.parametrize("protocol", [2, 4])
@pytest.mark.parametrize("offset", GENUINE_OFFSETS, ids=lambda offset: type(offset).__name__)
def test_dates_and_periods_of_every_frequency_load(offset, protocol):
    values = calendar_values(offset)
    loaded = models.restricted_loads(pickle.dumps(values, protocol))
    pd.testing.assert_frame_equal(loaded["dates"], values["dates"])
    assert loaded["dates"].index.freq == offset
    if "periods" in values:
        pd.testing.assert_frame_equal(loaded["periods"], values["periods"])
        assert loaded["dtype"] == values["dtype"] and loaded["periods"].index.freq == values["periods"].index.freq


def offset_as_frequency(cls, *fields):
    """A monthly date array whose frequency is cls(*fields), as a row may state it."""
    return backed(pd.array(pd.date_range("2020", periods=3, freq="M")),
                  lambda s: s[:2] + ({"_freq": Reduce(cls, fields)},))


ACCEPTS = "fields are not what its constructor accepts"
KEEPS = "fields are not what its constructor keeps"
OUT_OF_RANGE = "month or weekday is out of range"

# Each row hands an offset class fields its constructor refuses, or ones it would
# store otherwise; or names something of the offsets module that is no offset class.
OFFSET_CLAIMS = {
    "month end of 2**63 months": (lambda: Reduce(OFFSETS.MonthEnd, (2**63, False)), ACCEPTS),
    "month end of -2**63 - 1 months": (lambda: Reduce(OFFSETS.MonthEnd, (-2**63 - 1, False)), ACCEPTS),
    "month end of a text count": (lambda: Reduce(OFFSETS.MonthEnd, ("2", False)), ACCEPTS),
    "month end of 2.0 months": (lambda: Reduce(OFFSETS.MonthEnd, (2.0, False)), KEEPS),
    "month end of 2.5 months": (lambda: Reduce(OFFSETS.MonthEnd, (2.5, False)), ACCEPTS),
    "month end normalized by text": (lambda: Reduce(OFFSETS.MonthEnd, (1, "yes")), KEEPS),
    "month end normalized by 1": (lambda: Reduce(OFFSETS.MonthEnd, (1, 1)), KEEPS),
    "normalized days": (lambda: Reduce(OFFSETS.Day, (1, True)), ACCEPTS),
    "year end in month 13": (lambda: Reduce(OFFSETS.YearEnd, (1, False, 13)), ACCEPTS),
    "year end in month 0": (lambda: Reduce(OFFSETS.YearEnd, (1, False, 0)), ACCEPTS),
    "year end in month 6.0": (lambda: Reduce(OFFSETS.YearEnd, (1, False, 6.0)), KEEPS),
    "quarter end starting in month '3'": (lambda: Reduce(OFFSETS.QuarterEnd, (1, False, "3")), ACCEPTS),
    "week on day 7": (lambda: Reduce(OFFSETS.Week, (1, False, 7)), ACCEPTS),
    "week of month 4": (lambda: Reduce(OFFSETS.WeekOfMonth, (1, False, 4, 0)), ACCEPTS),
    "last week of month on day -1": (lambda: Reduce(OFFSETS.LastWeekOfMonth, (1, False, -1)), ACCEPTS),
    "semi-month end on day 28": (lambda: Reduce(OFFSETS.SemiMonthEnd, (1, False, 28)), ACCEPTS),
    "semi-month end on day 2.5": (lambda: Reduce(OFFSETS.SemiMonthEnd, (1, False, 2.5)), KEEPS),
    "fiscal year of variation 'middle'": (lambda: Reduce(OFFSETS.FY5253, (1, False, 1, 3, "middle")), ACCEPTS),
    # Kept by the constructor unchecked, read by the offset's name, its periods and steps.
    "quarter end starting in month 0": (lambda: Reduce(OFFSETS.QuarterEnd, (1, False, 0)), OUT_OF_RANGE),
    "business quarter start starting in month 13": (lambda: Reduce(OFFSETS.BQuarterBegin, (1, False, 13)), OUT_OF_RANGE),
    "fiscal year on weekday 7": (lambda: Reduce(OFFSETS.FY5253, (1, False, 7, 3, "nearest")), OUT_OF_RANGE),
    "fiscal quarter starting in month -1": (lambda: Reduce(OFFSETS.FY5253Quarter, (1, False, 1, -1, 1, "nearest")),
                                            OUT_OF_RANGE),
    **{f"fiscal quarter with its extra week in quarter {quarter}": (
        lambda q=quarter: Reduce(OFFSETS.FY5253Quarter, (1, False, 1, 3, q, "nearest")), "is not a quarter (1-4)")
       for quarter in (0, 5)},
    "quarter-end dates whose frequency starts in month 13": (
        lambda: offset_as_frequency(OFFSETS.QuarterEnd, 1, False, 13), OUT_OF_RANGE),
    "business hours opening and closing at 9:00": (
        lambda: Reduce(OFFSETS.BusinessHour, (1, False, (datetime.time(9),), (datetime.time(9),),
                                              datetime.timedelta(0))), ACCEPTS),
    "custom business days of an unknown weekmask": (
        lambda: Reduce(OFFSETS.CustomBusinessDay, (1, False, "Mon Fun", (), None, datetime.timedelta(0))), ACCEPTS),
    "month end of extra fields": (lambda: Reduce(OFFSETS.MonthEnd, (1, False, 3)), ACCEPTS),
    "month-end dates whose frequency has a text count": (
        lambda: offset_as_frequency(OFFSETS.MonthEnd, 1.0, False), KEEPS),
    "month-end dates whose frequency is normalized by text": (
        lambda: offset_as_frequency(OFFSETS.MonthEnd, 1, "yes"), KEEPS),
    "month-end dates of a bare frequency": (
        lambda: backed(pd.array(pd.date_range("2020", periods=3, freq="M")),
                       lambda s: s[:2] + ({"_freq": bare("pandas._libs.tslibs.offsets", "MonthEnd")},)),
        "in a way its pickles never do"),
    "bare month end": (lambda: bare("pandas._libs.tslibs.offsets", "MonthEnd"), "in a way its pickles never do"),
    # pandas drops such a frequency, printing an error it ignores.
    **{f"timestamp whose frequency is {freq!r}": (
        lambda f=freq: Reduce(pd._libs.tslibs.timestamps._unpickle_timestamp, (10**18, f, None, 10)),
        "a Timestamp's frequency is not an offset") for freq in (-1, "D")},
    "offsets.to_offset called": (lambda: Reduce(pd._libs.tslibs.offsets.to_offset, ("M",)), "not an offset class"),
    "the offsets module's numpy": (lambda: Raw(op_global("pandas._libs.tslibs.offsets", "np")),
                                   "it reaches the module numpy"),
    "DateOffset named": (lambda: Raw(op_global("pandas._libs.tslibs.offsets", "DateOffset")), "not an offset class"),
    "BaseOffset named": (lambda: Raw(op_global("pandas._libs.tslibs.offsets", "BaseOffset")), "not an offset class"),
}


@pytest.fixture(scope="module")
def offset_outcomes(tmp_path_factory):
    return outcomes_of(OFFSET_CLAIMS, tmp_path_factory.mktemp("offsets"))


@pytest.mark.parametrize("case", sorted(OFFSET_CLAIMS))
def test_an_offset_holds_what_its_constructor_makes(offset_outcomes, case):
    assert_refused(offset_outcomes, OFFSET_CLAIMS, case)


# ---------------------------------------------------------------- time zones and intervals

PARIS = pd.Series(pd.date_range("2020-03-28", periods=3, tz="Europe/Paris"))


@pytest.mark.parametrize("make, refusal", [
    (lambda: PARIS.dt.tz_convert(datetime.timezone.utc), None),
    (lambda: PARIS.dt.tz_convert(datetime.timezone(datetime.timedelta(hours=2))).astype("category"), None),
    (lambda: pd.cut(pd.Series([1, 5, 9]), 3), None),
    (lambda: PARIS, "pytz"),
    (lambda: pd.Series(pd.date_range("2020", periods=3, tz="UTC")).astype("category"), "pytz"),
    (lambda: PARIS.dt.tz_convert(__import__("zoneinfo").ZoneInfo("Europe/Paris")), "zoneinfo"),
    (lambda: pd.Series(pd.interval_range(0, 3)), "pandas._libs.interval"),
], ids=["UTC", "a fixed offset, categorical", "intervals from cut", "pytz", "pytz UTC, categorical", "zoneinfo",
        "an interval array"])
def test_zones_load_as_datetime_timezones_and_intervals_as_categories(monkeypatch, make, refusal):
    """Zones given by name are pytz or zoneinfo objects, refused even when their module is trusted."""
    value = make()
    if refusal is None:
        pd.testing.assert_series_equal(models.restricted_loads(pickle.dumps(value, 4)), value)
        return
    with pytest.raises(pickle.UnpicklingError, match="refused to load"):
        models.restricted_loads(pickle.dumps(value, 4))
    monkeypatch.setattr(models, "TRUSTED_MODULES", [refusal])
    with pytest.raises(pickle.UnpicklingError, match="refused to load"):
        models.restricted_loads(pickle.dumps(value, 4))


# ---------------------------------------------------------------- masked arrays

MASKED_DTYPES = ["Int8", "Int16", "Int32", "Int64", "UInt8", "UInt16", "UInt32", "UInt64", "Float32", "Float64",
                 "boolean"]


@pytest.mark.parametrize("dtype", MASKED_DTYPES)
def test_masked_columns_of_every_dtype_load(dtype):
    frame = pd.DataFrame({"a": pd.array([1, None, 0], dtype=dtype), "b": pd.array([0, 1, 1], dtype=dtype)})
    values = (frame, frame["a"], frame["a"].array)
    displayed = [repr(value) for value in values]  # caches each array's dtype, which pickles with it
    loaded = models.restricted_loads(pickle.dumps(values, 4))
    assert [repr(value) for value in loaded] == displayed
    pd.testing.assert_frame_equal(loaded[0], frame)
    pd.testing.assert_series_equal(loaded[1], frame["a"])


def masked(cls, data, mask=None, **state):
    mask = np.zeros(np.shape(data), bool) if mask is None else mask
    return made_bare(cls, {"_data": data, "_mask": mask, **state})


MISMATCH = "values and mask do not match"

# Each row gives a masked array values or a mask its constructor refuses.
MASKED_CLAIMS = {
    "float16 floating array": (lambda: masked(pd.arrays.FloatingArray, np.zeros(3, np.float16)), MISMATCH),
    "long double floating array": (lambda: masked(pd.arrays.FloatingArray, np.zeros(3, np.longdouble)), MISMATCH),
    "floating array of integers": (lambda: masked(pd.arrays.FloatingArray, np.zeros(3, np.int64)), MISMATCH),
    "integer array of floats": (lambda: masked(pd.arrays.IntegerArray, np.zeros(3)), MISMATCH),
    "integer array of booleans": (lambda: masked(pd.arrays.IntegerArray, np.zeros(3, bool)), MISMATCH),
    "integer array of time spans": (lambda: masked(pd.arrays.IntegerArray, np.zeros(3, "m8[ns]")), MISMATCH),
    "boolean array of bytes": (
        lambda: masked(pd.arrays.BooleanArray, np.zeros(3, np.uint8), _dtype=pd.BooleanDtype()), MISMATCH),
    "mask of bytes": (lambda: masked(pd.arrays.IntegerArray, np.zeros(3, np.int64), np.zeros(3, np.uint8)), MISMATCH),
    "mask of another shape": (
        lambda: masked(pd.arrays.IntegerArray, np.zeros(4, np.int64), np.zeros((2, 2), bool)), MISMATCH),
    "mask that is a list": (lambda: masked(pd.arrays.IntegerArray, np.zeros(2, np.int64), [False, True]), MISMATCH),
    "abstract integer dtype named": (
        lambda: Raw(op_global("pandas.core.arrays.integer", "IntegerDtype")), "not a masked array dtype"),
    "numeric dtype named from the floating module": (
        lambda: Raw(op_global("pandas.core.arrays.floating", "NumericDtype")), "not a masked array dtype"),
    "boolean array whose dtype is text": (
        lambda: masked(pd.arrays.BooleanArray, np.zeros(3, bool), _dtype="boolean"), "dtype has the wrong type"),
    "boolean array of an integer dtype": (
        lambda: masked(pd.arrays.BooleanArray, np.zeros(3, bool), _dtype=pd.Int8Dtype()), "dtype has the wrong type"),
}


@pytest.fixture(scope="module")
def masked_outcomes(tmp_path_factory):
    return outcomes_of(MASKED_CLAIMS, tmp_path_factory.mktemp("masked"))


@pytest.mark.parametrize("case", sorted(MASKED_CLAIMS))
def test_a_masked_array_holds_what_its_constructor_accepts(masked_outcomes, case):
    assert_refused(masked_outcomes, MASKED_CLAIMS, case)


# ---------------------------------------------------------------- a user's calendar tables

# Tables a user keeps in a pipeline's store next to its results (monthly, yearly,
# quarterly, weekly and business-day dates and periods), stored with the pipeline by
# the debias pipeline made over it.
CALENDAR_TABLES = {
    "monthly_sales": """pd.DataFrame({"month": pd.period_range("2019-01", periods=24, freq="M"),
                                       "sales": np.arange(24.0)},
                                      index=pd.date_range("2019-01-31", periods=24, freq="M"))""",
    "yearly_budget": """pd.Series(np.arange(5.0), index=pd.date_range("2015", periods=5, freq="A-JUN"))""",
    "quarters": """pd.DataFrame({"q": pd.period_range("2020Q1", periods=8, freq="Q-MAR")})""",
    "weekly": """pd.DataFrame({"visits": np.arange(10)}, index=pd.date_range("2021-01-03", periods=10, freq="W-SUN"))""",
    "business_days": """pd.DataFrame({"x": np.arange(10)}, index=pd.bdate_range("2021-01-01", periods=10))""",
}

CALENDAR = r"""
import json, sys
import numpy as np, pandas as pd
import ruvo_core
from ruvo_core.db import models
models.set_dsn(sys.argv[1])
sys.path.insert(0, sys.argv[2])
from test_db_safe_load import small_table
tables = {name: eval(code) for name, code in json.loads(sys.argv[3]).items()}
loader = ruvo_core.dataset_loader_from_pandas(
    small_table(n=120), "income", bias_params=ruvo_core.BiasParams("sex", "Male", "Female", ">50K", "<=50K"),
    transforms=[ruvo_core.EncodeLabels])
pipeline = ruvo_core.DataPipeline(loader, model=ruvo_core.DefaultLogisticRegression(), name="Calendar")
for name, table in tables.items():
    setattr(pipeline.store, name, table)
pipeline.run()
# A debias pipeline's row holds the ran baseline it is made over, store included.
debias = ruvo_core.DebiasPipeline(pipeline, name="Debias calendar")
listed = [p.name for p in ruvo_core.get_current_project().get_all_data_pipelines()]
loaded = ruvo_core.get_current_project().get_data_pipeline(debias.id).data_pipeline
x = np.random.default_rng(0).normal(size=(20, pipeline.model.model_fitted.n_features_in_))
same_tables = []
for name, table in tables.items():
    kept = getattr(loaded.store, name)
    (pd.testing.assert_frame_equal if isinstance(table, pd.DataFrame) else pd.testing.assert_series_equal)(kept, table)
    same_tables.append(getattr(kept.index, "freq", None) == getattr(table.index, "freq", None))
same = bool(np.array_equal(loaded.model.model_fitted.predict_proba(x), pipeline.model.model_fitted.predict_proba(x)))
loaded.run()
print(json.dumps([listed, same, same_tables, loaded.state.name]))
"""


def test_a_pipeline_keeping_calendar_tables_round_trips(tmp_path, module_db_url):
    import json
    import os

    from test_db_safe_load import run_child

    done = run_child(CALENDAR, module_db_url, os.path.dirname(__file__), json.dumps(CALENDAR_TABLES), tmp_path=tmp_path)
    assert done.returncode == 0, done.stderr[-3000:]
    listed, same, same_tables, state = json.loads(done.stdout.splitlines()[-1])
    assert "Debias calendar" in listed and same and state == "COMPLETE"
    assert same_tables == [True] * len(CALENDAR_TABLES)
