import array
import decimal
import math
import pickle
import types
import warnings

import numpy as np
import pytest

import ruvo_core
from child_cases import outcomes_fixture
from ruvo_core import metrics

RATE_METRICS = ["true_pos_rate", "true_neg_rate", "equal_odds_tpr", "equal_odds_tnr", "equal_opportunity"]
ALL_METRICS = ["accuracy", "demographic_parity"] + RATE_METRICS
FUNCTIONS = ALL_METRICS + ["metric_diff", "metric_protected", "predictions_changed"]


# ---------------------------------------------------------------- a plain numpy reference
# The metrics written out with numpy masks and the host's sum, for comparison.


def ref_accuracy(pred=None, label=None, **kwargs):
    pred, label = np.asarray(pred), np.asarray(label)
    return {"accuracy": round(np.mean(pred == label), 2)}


def _ref_rate(pred, label, outcome):
    correct = sum((pred == label) & (label == outcome))
    total = sum(label == outcome)
    return correct / total if total != 0 else np.nan


def ref_true_pos_rate(pred=None, label=None, positive_outcome_label=None, **kwargs):
    return {"true_pos_rate": _ref_rate(pred, label, positive_outcome_label)}


def ref_true_neg_rate(pred=None, label=None, negative_outcome_label=None, **kwargs):
    return {"true_neg_rate": _ref_rate(pred, label, negative_outcome_label)}


def ref_demographic_parity(pred=None, positive_outcome_label=None, **kwargs):
    pos = sum(pred == positive_outcome_label)
    return {"demographic_parity": pos / len(pred) if len(pred) != 0 else np.nan}


def _renamed(name, base, outcome_kw):
    key = "true_pos_rate" if outcome_kw == "positive_outcome_label" else "true_neg_rate"

    def metric(pred=None, label=None, **kwargs):
        return {name: base(pred=pred, label=label, **{outcome_kw: kwargs.get(outcome_kw)})[key]}

    metric.__name__ = name
    return metric


REFERENCE = {
    "accuracy": ref_accuracy,
    "true_pos_rate": ref_true_pos_rate,
    "true_neg_rate": ref_true_neg_rate,
    "demographic_parity": ref_demographic_parity,
    "equal_odds_tpr": _renamed("equal_odds_tpr", ref_true_pos_rate, "positive_outcome_label"),
    "equal_odds_tnr": _renamed("equal_odds_tnr", ref_true_neg_rate, "negative_outcome_label"),
    "equal_opportunity": _renamed("equal_opportunity", ref_true_pos_rate, "positive_outcome_label"),
}
for _name, _fn in REFERENCE.items():
    _fn.__name__ = _name


def ref_groups(metric, pred, label, protected, privileged, unprivileged, pos, neg):
    out = []
    for value in (privileged, unprivileged):
        mask = protected == value
        result = metric(pred=pred[mask], label=label[mask], positive_outcome_label=pos, negative_outcome_label=neg)
        out.append(result[metric.__name__])
    return out


def ref_metric_diff(metric, *args):
    priv, unpriv = ref_groups(metric, *args)
    return {metric.__name__: np.nan if unpriv == 0 else priv - unpriv}


def ref_metric_protected(metric, *args):
    priv, unpriv = ref_groups(metric, *args)
    return {metric.__name__: ("privileged", priv, "unprivileged", unpriv)}


def ref_predictions_changed(predi, predf, pos, neg):
    a = sum((predi == pos) & (predf == neg))
    b = sum((predi == neg) & (predf == pos))
    return {
        "pos_outcome_changed": a,
        "neg_outcome_changed": b,
        "all_outcome_changed": a + b,
        "count_all_pos_changed": sum(predf == pos) - sum(predi == pos),
        "count_all_neg_changed": sum(predf == neg) - sum(predi == neg),
    }


def same(a, b):
    """Equal values, NaN equal to NaN, recursively through dicts and tuples."""
    if isinstance(a, dict):
        return isinstance(b, dict) and list(a) == list(b) and all(same(a[k], b[k]) for k in a)
    if isinstance(a, tuple):
        return isinstance(b, tuple) and len(a) == len(b) and all(same(x, y) for x, y in zip(a, b))
    if isinstance(a, float) and math.isnan(a):
        return isinstance(b, float) and math.isnan(b)
    return type(a) is not bool and a == b and isinstance(a, float) == isinstance(b, float)


def quiet(fn, *args, **kwargs):
    with warnings.catch_warnings(), np.errstate(all="ignore"):
        warnings.simplefilter("ignore")
        return fn(*args, **kwargs)


def outcome(fn, *args, **kwargs):
    """The result, or the type of the exception raised: both must match numpy's."""
    try:
        return "ok", quiet(fn, *args, **kwargs)
    except Exception as e:
        return "error", type(e)


def same_outcome(ours, theirs):
    return ours[0] == theirs[0] and (same(ours[1], theirs[1]) if ours[0] == "ok" else ours[1] is theirs[1])


# ---------------------------------------------------------------- worked examples

# (function, arguments by keyword, expected result)
WORKED = [
    ("accuracy", dict(pred=[1, 0, 1], label=[1, 1, 1]), {"accuracy": 0.67}),
    ("accuracy", dict(pred=[1, 0, 1], label=[1, 0, 1]), {"accuracy": 1.0}),
    ("accuracy", dict(pred=[], label=[]), {"accuracy": np.nan}),
    ("true_pos_rate", dict(pred=[1, 0, 1, 0], label=[1, 1, 1, 0], positive_outcome_label=1), {"true_pos_rate": 2 / 3}),
    ("true_pos_rate", dict(pred=[1, 0], label=[0, 0], positive_outcome_label=1), {"true_pos_rate": np.nan}),
    ("true_pos_rate", dict(pred=[0, 0], label=[1, 1], positive_outcome_label=1), {"true_pos_rate": 0.0}),
    ("true_neg_rate", dict(pred=[0, 1, 2, 0], label=[0, 0, 2, 1], negative_outcome_label=0), {"true_neg_rate": 0.5}),
    ("demographic_parity", dict(pred=[1, 0, 1, 1], positive_outcome_label=1), {"demographic_parity": 0.75}),
    ("demographic_parity", dict(pred=[], positive_outcome_label=1), {"demographic_parity": np.nan}),
    ("equal_odds_tpr", dict(pred=[1, 0, 1, 0], label=[1, 1, 1, 0], positive_outcome_label=1), {"equal_odds_tpr": 2 / 3}),
    ("equal_opportunity", dict(pred=[1, 0], label=[0, 0], positive_outcome_label=1), {"equal_opportunity": np.nan}),
    ("equal_odds_tnr", dict(pred=[0, 1, 2, 0], label=[0, 0, 2, 1], negative_outcome_label=0), {"equal_odds_tnr": 0.5}),
    ("predictions_changed", dict(predi=[1, 1, 0], predf=[0, 1, 1], positive_outcome_label=1, negative_outcome_label=0),
     {"pos_outcome_changed": 1, "neg_outcome_changed": 1, "all_outcome_changed": 2,
      "count_all_pos_changed": 0, "count_all_neg_changed": 0}),
    ("predictions_changed", dict(predi=[1, 1, 1], predf=[0, 0, 1], positive_outcome_label=1, negative_outcome_label=0),
     {"pos_outcome_changed": 2, "neg_outcome_changed": 0, "all_outcome_changed": 2,
      "count_all_pos_changed": -2, "count_all_neg_changed": 2}),
    ("predictions_changed", dict(predi=[1, 0, 2], predf=[1, 0, 2], positive_outcome_label=1, negative_outcome_label=0),
     {"pos_outcome_changed": 0, "neg_outcome_changed": 0, "all_outcome_changed": 0,
      "count_all_pos_changed": 0, "count_all_neg_changed": 0}),
]

# Group data: privileged rows (protected 0) have a true positive rate of 0.8, the
# unprivileged (protected 1) 0.5, and rows with protected 2 belong to neither.
GROUP = dict(
    pred=[1, 1, 1, 1, 0, 1, 0, 1, 0, 0],
    label=[1, 1, 1, 1, 1, 1, 1, 0, 0, 0],
    protected=[0, 0, 0, 0, 0, 1, 1, 2, 2, 2],
    privileged=0, unprivileged=1, positive_outcome_label=1, negative_outcome_label=0,
)
SWAPPED = dict(GROUP, privileged=1, unprivileged=0)
ZERO_UNPRIV = dict(GROUP, pred=[1, 1, 1, 1, 0, 0, 0, 1, 0, 0])
NO_UNPRIV = dict(GROUP, protected=[0, 0, 0, 0, 0, 2, 2, 2, 2, 2])

WORKED += [
    ("metric_diff", dict(GROUP, metric="true_pos_rate"), {"true_pos_rate": 0.8 - 0.5}),
    ("metric_diff", dict(SWAPPED, metric="true_pos_rate"), {"true_pos_rate": 0.5 - 0.8}),
    ("metric_protected", dict(GROUP, metric="true_pos_rate"), {"true_pos_rate": ("privileged", 0.8, "unprivileged", 0.5)}),
    ("metric_diff", dict(ZERO_UNPRIV, metric="true_pos_rate"), {"true_pos_rate": np.nan}),
    ("metric_protected", dict(ZERO_UNPRIV, metric="true_pos_rate"),
     {"true_pos_rate": ("privileged", 0.8, "unprivileged", 0.0)}),
    ("metric_diff", dict(NO_UNPRIV, metric="true_pos_rate"), {"true_pos_rate": np.nan}),
    ("metric_protected", dict(NO_UNPRIV, metric="demographic_parity"),
     {"demographic_parity": ("privileged", 0.8, "unprivileged", np.nan)}),
    ("metric_protected", dict(NO_UNPRIV, metric="accuracy"), {"accuracy": ("privileged", 0.8, "unprivileged", np.nan)}),
    # 7/10 of one group right against 2/3 of the other: 0.7 - 0.67, not rounded again.
    ("metric_diff", dict(pred=[1] * 7 + [0] * 3 + [1, 1, 0], label=[1] * 13, protected=[0] * 10 + [1] * 3,
                         privileged=0, unprivileged=1, positive_outcome_label=1, negative_outcome_label=0,
                         metric="accuracy"), {"accuracy": 0.7 - 0.67}),
    ("metric_diff", dict(GROUP, metric="equal_odds_tnr"), {"equal_odds_tnr": np.nan}),
]

ARRAY_ARGS = ("pred", "label", "protected", "predi", "predf")


def as_dtype(kwargs, dtype):
    out = {}
    for key, value in kwargs.items():
        if key in ARRAY_ARGS:
            out[key] = np.array(value, dtype=dtype) if dtype is not None else value
        elif key == "metric":
            out[key] = getattr(metrics, value)
        else:
            out[key] = value
    return out


def fits_bool(kwargs):
    return all(set(v) <= {0, 1} for k, v in kwargs.items() if k in ARRAY_ARGS)


# int64, float64 and bool are read natively; object arrays go through numpy's ==.
@pytest.mark.parametrize("dtype", [np.int64, np.float64, np.uint8, bool, object])
@pytest.mark.parametrize("name,kwargs,expected", WORKED)
def test_worked_examples_on_every_path(name, kwargs, expected, dtype):
    if dtype is bool and not fits_bool(kwargs):
        pytest.skip("values beyond 0 and 1")
    result = quiet(getattr(metrics, name), **as_dtype(kwargs, dtype))
    if name == "metric_diff" and not math.isnan(list(expected.values())[0]):
        (key, value), = result.items()
        assert list(result) == list(expected) and value == pytest.approx(expected[key], abs=1e-12)
    else:
        assert same(result, expected), result


@pytest.mark.parametrize("rows", [8, 200, 1000, 2001])
def test_accuracy_rounds_as_numpy_rounds_its_mean(rows):
    """numpy's round (times 100, to even, divided back), not Python's: 1/200 gives 0.0."""
    label = np.ones(rows, np.int64)
    for correct in range(rows + 1):
        pred = np.zeros(rows, np.int64)
        pred[:correct] = 1
        assert same(metrics.accuracy(pred, label), ref_accuracy(pred, label)), correct
        assert type(metrics.accuracy(pred, label)["accuracy"]) is np.float64


def test_accuracy_of_lists_equals_accuracy_of_arrays():
    assert metrics.accuracy([1, 0, 1], [1, 1, 1]) == metrics.accuracy(np.array([1, 0, 1]), np.array([1, 1, 1]))


# ---------------------------------------------------------------- same results as numpy

rng = np.random.RandomState(3)
BASE = {k: rng.randint(0, 3, 500) for k in ("pred", "label", "protected", "predf")}

# (pred dtype, label dtype, protected dtype): native, converted and fallback mixes.
DTYPES = [
    (np.int64, np.int64, np.int64),
    (np.float64, np.float64, np.float64),
    (np.int32, np.int8, np.uint16),
    (np.float32, np.int64, np.float32),
    (np.uint8, np.float64, np.int16),
    (np.int64, np.uint64, np.uint64),
    (np.uint64, np.uint64, np.int64),
    (object, np.int64, object),
    ("U1", "U1", "U1"),
]

# Outcome and group values of other types than the arrays, which numpy promotes.
VALUES = [
    (1, 0, 0, 1),
    (1.0, 0.0, np.float32(0), np.int8(1)),
    (np.uint8(1), np.int16(0), np.float64(0.0), 1.0),
    (True, False, False, True),
    (1.5, 0, 0.5, 1),
    (2**63, -1, 2**64, -(2**63)),
    ("1", "0", "0", "1"),
    (None, 0, None, 1),
    (np.nan, 0, np.nan, 1),
    (__import__("pandas").NA, 0, __import__("pandas").NA, 1),
    (1, __import__("pandas").NA, 0, __import__("pandas").NA),
]


def make_arrays(dtypes, rows=slice(None)):
    arrays = {}
    for key, dtype in zip(("pred", "label", "protected"), dtypes):
        arrays[key] = BASE[key][rows].astype(dtype)
    arrays["predf"] = BASE["predf"][rows].astype(dtypes[0])
    return arrays


@pytest.mark.parametrize("values", VALUES, ids=repr)
@pytest.mark.parametrize("dtypes", DTYPES, ids=lambda d: "-".join(np.dtype(t).str for t in d))
def test_results_equal_numpy_reference(dtypes, values):
    a = make_arrays(dtypes)
    # pd.NA given as a value is a missing value: it matches no row, as NaN.
    pos, neg, priv, unpriv = values
    ref_pos, ref_neg, ref_priv, ref_unpriv = [np.nan if v is __import__("pandas").NA else v for v in values]
    group_args = (a["pred"], a["label"], a["protected"], priv, unpriv, pos, neg)
    ref_group_args = (a["pred"], a["label"], a["protected"], ref_priv, ref_unpriv, ref_pos, ref_neg)
    for name in ALL_METRICS:
        ours, ref = getattr(metrics, name), REFERENCE[name]
        kwargs = dict(pred=a["pred"], label=a["label"], positive_outcome_label=pos, negative_outcome_label=neg)
        ref_kwargs = dict(kwargs, positive_outcome_label=ref_pos, negative_outcome_label=ref_neg)
        assert same_outcome(outcome(ours, **kwargs), outcome(ref, **ref_kwargs)), name
        assert same_outcome(outcome(metrics.metric_diff, ours, *group_args),
                            outcome(ref_metric_diff, ref, *ref_group_args)), name
        assert same_outcome(outcome(metrics.metric_protected, ours, *group_args),
                            outcome(ref_metric_protected, ref, *ref_group_args)), name
    changed = (a["pred"], a["predf"])
    assert same_outcome(outcome(metrics.predictions_changed, *changed, pos, neg),
                        outcome(ref_predictions_changed, *changed, ref_pos, ref_neg))


@pytest.mark.parametrize("layout", ["strided", "big-endian", "unaligned", "empty", "series"])
def test_unusual_array_layouts_equal_numpy_reference(layout):
    pd = pytest.importorskip("pandas")
    a = make_arrays((np.int64, np.int64, np.float64))
    if layout == "strided":
        a = {k: np.stack([v, v], axis=1)[:, 0] for k, v in a.items()}
    elif layout == "big-endian":
        a = {k: v.astype(v.dtype.newbyteorder(">")) for k, v in a.items()}
    elif layout == "unaligned":
        a = {k: np.frombuffer(b"\0" + v.tobytes(), dtype=v.dtype, offset=1) for k, v in a.items()}
    elif layout == "empty":
        a = {k: v[:0] for k, v in a.items()}
    else:
        a = {k: pd.Series(v) for k, v in a.items()}
    group_args = (a["pred"], a["label"], a["protected"], 0, 1, 1, 0)
    for name in ALL_METRICS:
        ours, ref = getattr(metrics, name), REFERENCE[name]
        kwargs = dict(pred=a["pred"], label=a["label"], positive_outcome_label=1, negative_outcome_label=0)
        assert same(quiet(ours, **kwargs), quiet(ref, **kwargs)), name
        assert same(quiet(metrics.metric_diff, ours, *group_args), quiet(ref_metric_diff, ref, *group_args)), name
    changed = (a["pred"], a["predf"], 1, 0)
    assert same(quiet(metrics.predictions_changed, *changed), quiet(ref_predictions_changed, *changed))


LENGTH_METRICS = ["accuracy"] + RATE_METRICS


@pytest.mark.parametrize("call, message", [
    (lambda: metrics.accuracy([1, 1, 0, 1], [1, 1, 0]), "pred has 4, label has 3"),
    # a length-1 array would broadcast against the other
    *[(lambda name=name, pred=pred, label=label: getattr(metrics, name)(
        pred=np.array(pred), label=np.array(label), positive_outcome_label=1, negative_outcome_label=0),
       "pred has %d, label has %d" % (len(pred), len(label)))
      for name in LENGTH_METRICS for pred, label in [([1, 1, 0, 1], [1, 1, 0]), ([1], [1, 1, 0, 1])]],
    (lambda: metrics.metric_diff(metrics.true_pos_rate, np.ones(4), np.ones(3), np.ones(4), 1, 0, 1, 0),
     "pred has 4, label has 3, protected has 4"),
    (lambda: metrics.metric_protected(metrics.accuracy, np.ones(4), np.ones(4), np.ones(5), 1, 0, 1, 0),
     "pred has 4, label has 4, protected has 5"),
    (lambda: metrics.predictions_changed(np.ones(1), np.ones(3), 1, 0), "predi has 1, predf has 3"),
])
def test_arrays_of_different_lengths_are_refused_naming_the_lengths(call, message):
    with warnings.catch_warnings():
        warnings.simplefilter("error")  # numpy's failed element-wise comparison no longer comes first
        with pytest.raises(ValueError, match="must have the same length") as info:
            call()
    assert message in str(info.value)


# The plain definitions above under the public names.
REFERENCE_FUNCTIONS = types.SimpleNamespace(**REFERENCE, metric_diff=ref_metric_diff,
                                            metric_protected=ref_metric_protected,
                                            predictions_changed=ref_predictions_changed)


def array_calls(one=1, zero=0, functions=metrics):
    """Every public function with the arrays it reads, by name: (function, its array arguments).
    `one` is the positive outcome and the unprivileged value, `zero` the others."""
    f = functions
    return {
        **{name: (lambda a, name=name: getattr(f, name)(
            pred=a["pred"], label=a["label"], positive_outcome_label=one, negative_outcome_label=zero),
            ("pred", "label"))
           for name in ["accuracy"] + RATE_METRICS},
        "demographic_parity": (lambda a: f.demographic_parity(pred=a["pred"], positive_outcome_label=one),
                               ("pred",)),
        **{name: (lambda a, name=name: getattr(f, name)(f.true_pos_rate, a["pred"], a["label"], a["protected"],
                                                        zero, one, one, zero),
                  ("pred", "label", "protected"))
           for name in ("metric_diff", "metric_protected")},
        "predictions_changed": (lambda a: f.predictions_changed(a["predi"], a["predf"], one, zero),
                                ("predi", "predf")),
    }


ARRAY_CALLS = array_calls()
ARRAY_ARGUMENTS = [(name, arg) for name, (_, args) in ARRAY_CALLS.items() for arg in args]


def row_arrays(rows=40):
    """pred, label and protected as 1-D arrays; predi and predf alias pred and label."""
    rng = np.random.RandomState(11)
    a = {k: rng.randint(0, 2, rows) for k in ("pred", "label", "protected")}
    return dict(a, predi=a["pred"], predf=a["label"])


# (n, 1) forms of a 1-D array x: what df[["y"]].to_numpy() gives, a column of a wider
# array (read in place), the one-column frame itself and numpy's matrix.
COLUMNS = {
    "array": lambda x: x[:, None],
    "column of a wider array": lambda x: np.stack([x, 1 - x], axis=1)[:, :1],
    "frame": lambda x: __import__("pandas").DataFrame({"y": x}),
    "matrix": lambda x: quiet(np.asmatrix, x).T,
    "list of one-entry lists": lambda x: [[v] for v in x.tolist()],
}


@pytest.mark.parametrize("form", COLUMNS)
@pytest.mark.parametrize("name, arg", ARRAY_ARGUMENTS)
def test_a_column_is_read_as_the_entries_it_holds(name, arg, form):
    call, _ = ARRAY_CALLS[name]
    a = row_arrays()
    expected = call(a)
    a[arg] = COLUMNS[form](a[arg])
    assert same(call(a), expected)


@pytest.mark.parametrize("shape", [(40, 2), (1, 40), (40, 1, 1), ()])
@pytest.mark.parametrize("name, arg", ARRAY_ARGUMENTS)
def test_other_shapes_are_refused_naming_the_argument_and_shape(name, arg, shape):
    """numpy would broadcast them against the other arrays into pairs of rows."""
    call, _ = ARRAY_CALLS[name]
    a = row_arrays()
    a[arg] = np.resize(a[arg], shape) if shape else a[arg][0]
    with pytest.raises(ValueError, match="must be one-dimensional") as info:
        call(a)
    assert str(info.value).startswith(arg + " must") and str(shape) in str(info.value)


@pytest.mark.parametrize("rows, says", [
    (lambda x: [[v, v] for v in x.tolist()], "shape (40, 2)"),
    (lambda x: [x.tolist()[:1]] + [[v, v] for v in x.tolist()[1:]], "rows of different lengths"),
], ids=["pairs", "uneven"])
@pytest.mark.parametrize("name, arg", ARRAY_ARGUMENTS)
def test_nested_sequences_are_refused_unless_a_column(name, arg, rows, says):
    """A list of lists compares against an array as pairs of rows, like a 2-D array."""
    call, _ = ARRAY_CALLS[name]
    a = row_arrays()
    a[arg] = rows(a[arg])
    with pytest.raises(ValueError, match="^" + arg + " must be one-dimensional") as info:
        call(a)
    assert says in str(info.value)


MISSING_ROWS = [3, 8]


def with_missing(x):
    """What a form with missing entries reads as: floats, NaN at MISSING_ROWS."""
    out = x.astype(float)
    out[MISSING_ROWS] = np.nan
    return out


def objects_with_missing(x):
    """What Series.to_numpy() gives for a nullable column: objects, pd.NA (and None) where missing."""
    out = x.astype(object)
    out[MISSING_ROWS] = [__import__("pandas").NA, None]
    return out


def masked(x, dtype=None):
    return np.ma.array(x, dtype=dtype, mask=np.isin(np.arange(len(x)), MISSING_ROWS))


# Forms an argument may come in: (the form, what it reads as by position), the reading
# None where the argument has no entries by position and a ValueError names it.
FORMS = {
    "objects with pd.NA and None": (objects_with_missing, with_missing),
    "column of objects with pd.NA": (lambda x: objects_with_missing(x)[:, None], with_missing),
    "list with pd.NA, protected only": (lambda x: objects_with_missing(x).tolist(), with_missing),
    "masked array": (masked, with_missing),
    "masked bools": (lambda x: masked(x, bool), with_missing),
    "masked column": (lambda x: masked(x)[:, None], with_missing),
    "masked array, nothing masked": (lambda x: np.ma.array(x, dtype=np.float32), lambda x: x),
    "range": (lambda x: range(len(x)), lambda x: np.arange(len(x))),
    "None": (lambda x: None, None),
    "scalar": (lambda x: 1, None),
    "text": (lambda x: "1", None),
    "generator": (lambda x: (v for v in x), None),
    "iterator": (lambda x: iter(x.tolist()), None),
    "set": (lambda x: set(x.tolist()), None),
}


@pytest.mark.parametrize("form", FORMS)
@pytest.mark.parametrize("name, arg", ARRAY_ARGUMENTS)
def test_every_form_is_read_by_position_or_refused_naming_the_argument(name, arg, form):
    """Missing entries equal nothing, as NaN in a float array; what has no positions is refused."""
    make, reads_as = FORMS[form]
    if "protected only" in form and arg != "protected":
        pytest.skip("plain lists of predictions and labels are read by accuracy alone")
    call, _ = ARRAY_CALLS[name]
    a = row_arrays()
    given = dict(a, **{arg: make(a[arg])})
    if reads_as is None:
        with pytest.raises(ValueError, match="^%s must be an array or a sequence with one entry per row" % arg):
            call(given)
        return
    expected = quiet(array_calls(functions=REFERENCE_FUNCTIONS)[name][0], dict(a, **{arg: reads_as(a[arg])}))
    assert same(call(given), expected)


@pytest.mark.parametrize("name, arg", ARRAY_ARGUMENTS)
def test_an_entry_that_cannot_be_compared_raises_its_own_error(name, arg):
    """numpy answers a failed element-wise == with one False for the whole array: every row unequal."""
    call, _ = ARRAY_CALLS[name]
    a = row_arrays()
    a[arg] = a[arg].astype(object)
    a[arg][5] = decimal.Decimal("sNaN")
    with pytest.raises(decimal.InvalidOperation):
        call(a)


@pytest.mark.parametrize("call, expected", [
    (lambda p, l: metrics.true_pos_rate(p, l, 1), {"true_pos_rate": 0.5}),
    # numpy reads a list beside an array, and pd.NA in it would fail the whole comparison.
    (lambda p, l: metrics.true_pos_rate(list(p), l, 1), {"true_pos_rate": 0.5}),
    (lambda p, l: metrics.true_neg_rate(tuple(p), l, 0), {"true_neg_rate": 0.5}),
    (lambda p, l: metrics.accuracy(p, l), {"accuracy": 0.5}),
    (lambda p, l: metrics.demographic_parity(p, 1), {"demographic_parity": 0.5}),
    (lambda p, l: metrics.metric_protected(metrics.demographic_parity, l, l, p, 1, 0, 1, 0),
     {"demographic_parity": ("privileged", 0.5, "unprivileged", 0.0)}),
    (lambda p, l: metrics.predictions_changed(p, l, 1, 0),
     {"pos_outcome_changed": 1, "neg_outcome_changed": 0, "all_outcome_changed": 1,
      "count_all_pos_changed": 0, "count_all_neg_changed": 1}),
])
def test_a_nullable_column_as_objects_reads_as_the_column(call, expected):
    """Series.to_numpy() of nullable predictions [1, <NA>, 0, 1] beside labels [1, 1, 0, 0]."""
    pd = pytest.importorskip("pandas")
    pred, label = pd.Series([1, None, 0, 1], dtype="Int64"), np.array([1, 1, 0, 0])
    assert same(call(pred.to_numpy(), label), expected) and same(call(pred, label), expected)


# pandas' nullable numbers, with and without a missing value: read as the numpy column
# they hold, a missing value NaN as in a float column. Their own == answers pd.NA (an
# accuracy of 0.0) and a Series of them cannot select a numpy array's rows.
NULLABLE = {
    "Int64": lambda x: __import__("pandas").Series(x, dtype="Int64"),
    "UInt8 array": lambda x: __import__("pandas").array(x.astype(np.uint8), dtype="UInt8"),
    "boolean": lambda x: __import__("pandas").Series(x.astype(bool), dtype="boolean"),
    "Float32 frame column": lambda x: __import__("pandas").DataFrame({"y": x}, dtype="Float32"),
    "Int64 with a missing value": lambda x: __import__("pandas").Series([None] + x.tolist()[1:], dtype="Int64"),
    "boolean with a missing value": lambda x: __import__("pandas").Series([None] + x.astype(bool).tolist()[1:],
                                                                          dtype="boolean"),
}


def numbers_held(x, form):
    if "missing" not in form:
        return x.astype(bool) if form == "boolean" else x
    return np.concatenate([[np.nan], x[1:]])


@pytest.mark.parametrize("form", NULLABLE)
@pytest.mark.parametrize("name, arg", ARRAY_ARGUMENTS)
def test_nullable_numbers_are_read_as_the_numbers_they_hold(name, arg, form):
    call, _ = ARRAY_CALLS[name]
    a = row_arrays()
    expected = call(dict(a, **{arg: numbers_held(a[arg], form)}))
    a[arg] = NULLABLE[form](a[arg])
    assert same(call(a), expected)


# pandas objects whose row labels are not 0..n-1: a frame shuffled by df.sample(frac=1)
# or split by train_test_split, beside predictions as pd.Series(model.predict(x)).
# pandas would pair their rows by label; every function reads them by position.
def shuffled(n):
    return np.random.RandomState(5).permutation(n)


def split_labels(n):
    from sklearn.model_selection import train_test_split

    return train_test_split(np.arange(3 * n), train_size=n, random_state=5)[0]


INDEXED = {
    "shuffled Series": lambda x: __import__("pandas").Series(x, index=shuffled(len(x))),
    "split Series": lambda x: __import__("pandas").Series(x, index=split_labels(len(x))),
    "one-column frame, shuffled index": lambda x: __import__("pandas").DataFrame({"y": x}, index=shuffled(len(x))),
    "nullable Series, shuffled index": lambda x: __import__("pandas").Series(x, dtype="Int64",
                                                                             index=shuffled(len(x))),
    "boolean Series, shuffled index": lambda x: __import__("pandas").Series(x.astype(bool), index=shuffled(len(x))),
    "repeated labels": lambda x: __import__("pandas").Series(x, index=np.arange(len(x)) % 4),
}


@pytest.mark.parametrize("form", INDEXED)
@pytest.mark.parametrize("name, arg", ARRAY_ARGUMENTS)
def test_arguments_are_read_by_position_whatever_their_index(name, arg, form):
    pd = pytest.importorskip("pandas")
    call, _ = ARRAY_CALLS[name]
    a = row_arrays()
    expected = call(dict(a, **{arg: a[arg].astype(bool) if form.startswith("boolean") else a[arg]}))
    # The other arguments as a model's predictions come: a Series indexed 0..n-1.
    indexed = {k: pd.Series(v) for k, v in a.items()}
    indexed[arg] = INDEXED[form](a[arg])
    assert same(call(indexed), expected)


@pytest.mark.parametrize("name, arg", ARRAY_ARGUMENTS)
def test_text_with_a_missing_value_is_read_as_in_an_object_column(name, arg):
    """pd.NA's == answers neither True nor False; NaN, as in an object column, equals nothing."""
    pd = pytest.importorskip("pandas")
    call, _ = array_calls("1", "0")[name]
    a = {k: v.astype(str).astype(object) for k, v in row_arrays().items()}
    objects = a[arg].copy()
    objects[3] = np.nan
    expected = call(dict(a, **{arg: objects}))
    a[arg] = pd.Series(objects, dtype="string", index=shuffled(len(objects)))
    assert same(call(a), expected)


@pytest.mark.parametrize("fn", [metrics.metric_diff, metrics.metric_protected])
@pytest.mark.parametrize("form", [list, tuple, lambda v: array.array("l", v)], ids=["list", "tuple", "array.array"])
def test_group_functions_read_a_sequence_of_protected_values_as_an_array(fn, form):
    """Compared as a whole, a list is never the privileged value: both groups would be empty."""
    a = row_arrays()
    expected = fn(metrics.accuracy, a["pred"], a["label"], a["protected"], 0, 1, 1, 0)
    assert same(fn(metrics.accuracy, a["pred"], a["label"], form(a["protected"].tolist()), 0, 1, 1, 0), expected)


NATIVE_DTYPES = [bool, np.int8, np.int16, np.int32, np.int64, np.uint8, np.uint16, np.uint32, np.uint64,
                 np.float32, np.float64]


def coded_arrays(dtype, rows, seed):
    """pred, label, protected and predf of `dtype` from codes 0..2, NaN among the floats."""
    rng = np.random.RandomState(seed)
    out = {}
    for key in ("pred", "label", "protected", "predf"):
        codes = rng.randint(0, 3, rows)
        a = (codes % 2 if dtype is bool else codes).astype(dtype)
        if np.dtype(dtype).kind == "f":
            a[rng.rand(rows) < 0.05] = np.nan
        out[key] = a
    return out


def every_result(a, pos=1, neg=0, priv=0, unpriv=1, functions=ALL_METRICS):
    """Every function's result on the arrays, ours then the reference's."""
    group_args = (a["pred"], a["label"], a["protected"], priv, unpriv, pos, neg)
    kwargs = dict(pred=a["pred"], label=a["label"], positive_outcome_label=pos, negative_outcome_label=neg)
    ours, ref = [], []
    for name in functions:
        ours += [quiet(getattr(metrics, name), **kwargs),
                 quiet(metrics.metric_diff, getattr(metrics, name), *group_args),
                 quiet(metrics.metric_protected, getattr(metrics, name), *group_args)]
        ref += [quiet(REFERENCE[name], **kwargs),
                quiet(ref_metric_diff, REFERENCE[name], *group_args),
                quiet(ref_metric_protected, REFERENCE[name], *group_args)]
    changed = (a["pred"], a["predf"], pos, neg)
    ours.append(quiet(metrics.predictions_changed, *changed))
    ref.append(quiet(ref_predictions_changed, *changed))
    return ours, ref


# Lengths that are no multiple of the 64-row word nor of the vector width; views
# that step over or walk backwards through their buffer are read in place.
@pytest.mark.parametrize("layout", ["packed", "every third", "reversed", "broadcast"])
@pytest.mark.parametrize("dtype", NATIVE_DTYPES, ids=lambda d: np.dtype(d).name)
def test_every_native_dtype_and_layout_equals_numpy_reference(dtype, layout):
    rows = 2113
    a = coded_arrays(dtype, 3 * rows if layout == "every third" else rows, seed=5)
    if layout == "every third":
        a = {k: v[1::3] for k, v in a.items()}
    elif layout == "reversed":
        a = {k: v[::-1] for k, v in a.items()}
    elif layout == "broadcast":
        a["protected"] = np.broadcast_to(a["protected"][:1], (rows,))
    ours, ref = every_result(a)
    assert all(same(x, y) for x, y in zip(ours, ref)), (ours, ref)


@pytest.mark.parametrize("dtype", [np.int64, np.int16, np.float64])
def test_results_do_not_depend_on_the_thread_count(dtype, monkeypatch):
    """Large enough to be shared among threads: the counts are the same for any count of them."""
    a = coded_arrays(dtype, 300_001, seed=9)
    results = []
    for threads in ("1", "3", "8"):
        monkeypatch.setenv("OMP_NUM_THREADS", threads)
        results.append(every_result(a, functions=["accuracy", "true_neg_rate", "demographic_parity"])[0])
    assert all(same(x, y) for r in results[1:] for x, y in zip(r, results[0]))
    monkeypatch.setenv("OMP_NUM_THREADS", "1")
    ref = every_result(a, functions=["true_pos_rate"])
    assert all(same(x, y) for x, y in zip(*ref))


def test_bool_bytes_other_than_one_read_as_true():
    pred = np.array([0, 1, 2, 255, 7, 0, 1], np.uint8).view(bool)
    label = np.array([1, 2, 1, 0, 0, 0, 255], np.uint8).view(bool)
    protected = np.array([3, 1, 0, 2, 9, 0, 1], np.uint8).view(bool)
    a = dict(pred=pred, label=label, protected=protected, predf=label)
    for values in [(True, False, False, True), (1, 0, 0, 1), (2, 0, 1, 0)]:
        ours, ref = every_result(a, *values)
        assert all(same(x, y) for x, y in zip(ours, ref)), values


@pytest.mark.parametrize("fn", [metrics.metric_diff, metrics.metric_protected])
def test_pred_rows_are_selected_before_label_rows(fn):
    """When neither pred nor label can take the group mask, the caller sees pred's error."""
    protected = np.array([0, 1, 0, 1])

    class Rows:
        def __init__(self, error):
            self.error = error

        def __getitem__(self, mask):
            raise self.error

    with pytest.raises(KeyError, match="pred"):
        fn(metrics.true_pos_rate, Rows(KeyError("pred")), Rows(LookupError("label")), protected, 0, 1, 1, 0)


def test_inputs_are_not_modified():
    a = make_arrays((np.int64, np.float32, np.int64))
    before = {k: v.copy() for k, v in a.items()}
    for name in ALL_METRICS:
        metrics.metric_diff(getattr(metrics, name), a["pred"], a["label"], a["protected"], 0, 1, 1, 0)
    metrics.predictions_changed(a["pred"], a["predf"], 1, 0)
    assert all(np.array_equal(before[k], a[k]) for k in a)


# ---------------------------------------------------------------- protocol

def test_metrics_ignore_extra_keywords_and_group_functions_refuse_them():
    p, l = np.array([1, 0, 1]), np.array([1, 1, 1])
    extras = dict(protected=np.array([0, 0, 1]), privileged=0, unprivileged=1, whatever=object())
    for name in ALL_METRICS:
        fn = getattr(metrics, name)
        plain = fn(pred=p, label=l, positive_outcome_label=1, negative_outcome_label=0)
        assert same(fn(pred=p, label=l, positive_outcome_label=1, negative_outcome_label=0, **extras), plain)
        assert list(plain) == [name] and fn.__name__ == name
    group = (metrics.accuracy, p, l, np.array([0, 0, 1]), 0, 1, 1, 0)
    for fn in (metrics.metric_diff, metrics.metric_protected):
        with pytest.raises(TypeError):
            fn(*group, extra=1)
        with pytest.raises(TypeError):
            fn(*group[:-1])
    with pytest.raises(TypeError):
        metrics.predictions_changed(p, l, 1, 0, extra=1)
    with pytest.raises(TypeError):
        metrics.predictions_changed(p, l, 1)


def test_plain_sequences_fail_outside_accuracy():
    for call in (
        lambda: metrics.true_pos_rate(pred=[1, 0], label=[1, 1], positive_outcome_label=1),
        lambda: metrics.demographic_parity(pred=[1, 0], positive_outcome_label=1),
        lambda: metrics.predictions_changed([1, 0], [0, 1], 1, 0),
    ):
        with pytest.raises(TypeError):
            call()


def test_differences_of_rounded_accuracies_are_not_rounded_again():
    """7 of 10 right among the privileged (0.7), 7 of 9 among the unprivileged (0.78)."""
    pred = np.array([1] * 7 + [0] * 3 + [1] * 7 + [0] * 2)
    label, protected = np.ones(19, int), np.array([0] * 10 + [1] * 9)
    groups = metrics.metric_protected(metrics.accuracy, pred, label, protected, 0, 1, 1, 0)
    assert groups == {"accuracy": ("privileged", 0.7, "unprivileged", 0.78)}
    diff = metrics.metric_diff(metrics.accuracy, pred, label, protected, 0, 1, 1, 0)["accuracy"]
    assert repr(diff) == "-0.08000000000000007"


def test_parameters_by_position_and_defaults():
    p, l = np.array([1, 0, 1, 1]), np.array([1, 1, 0, 1])
    assert metrics.true_pos_rate(p, l, 1) == metrics.true_pos_rate(pred=p, label=l, positive_outcome_label=1)
    assert metrics.demographic_parity(p, 1) == {"demographic_parity": 0.75}
    # the default outcome None matches no row
    assert same(metrics.true_pos_rate(pred=p, label=l), {"true_pos_rate": np.nan})


def test_group_functions_with_a_caller_metric():
    seen = []

    def share_of_ones(pred=None, label=None, **kwargs):
        seen.append((pred.tolist(), label.tolist(), sorted(kwargs)))
        return {"share_of_ones": float(np.mean(pred == 1)) if len(pred) else 0.0}

    a = dict(pred=np.array([1, 1, 0, 1]), label=np.array([0, 1, 0, 1]), protected=np.array(["a", "a", "b", "c"]),
             privileged="a", unprivileged="b", positive_outcome_label=1, negative_outcome_label=0)
    assert metrics.metric_protected(share_of_ones, **a) == {"share_of_ones": ("privileged", 1.0, "unprivileged", 0.0)}
    assert seen == [([1, 1], [0, 1], ["negative_outcome_label", "positive_outcome_label"]),
                    ([0], [0], ["negative_outcome_label", "positive_outcome_label"])]
    assert same(metrics.metric_diff(share_of_ones, **a), {"share_of_ones": np.nan})

    with pytest.raises(KeyError):
        metrics.metric_diff(lambda **kw: {"other": 1.0}, **a)

    class Nameless:
        def __call__(self, **kwargs):
            return {}

    with pytest.raises(AttributeError):
        metrics.metric_diff(Nameless(), **a)


def test_fairness_metrics_follow_the_module_rate_functions(monkeypatch):
    p, l, r = np.array([1, 0, 1, 0]), np.array([1, 1, 1, 0]), np.array([0, 0, 1, 1])

    def fake_rate(pred=None, label=None, positive_outcome_label=None, **kwargs):
        assert not kwargs
        return {"true_pos_rate": 0.25 * len(pred)}

    monkeypatch.setattr(metrics, "true_pos_rate", fake_rate)
    assert metrics.equal_odds_tpr(pred=p, label=l, positive_outcome_label=1, other=2) == {"equal_odds_tpr": 1.0}
    assert metrics.metric_protected(metrics.equal_opportunity, p, l, r, 0, 1, 1, 0) == {
        "equal_opportunity": ("privileged", 0.5, "unprivileged", 0.5)}


def test_metric_labels():
    assert list(metrics.METRIC_LABELS.items()) == [
        ("accuracy", "Accuracy"), ("true_pos_rate", "True Positive Rate"), ("true_neg_rate", "True Negative Rate"),
        ("demographic_parity", "Demographic Parity"), ("equal_odds_tpr", "Equal Odds TPR"),
        ("equal_odds_tnr", "Equal Odds TNR"), ("equal_opportunity", "Equal Opportunity")]
    assert metrics.np is np


@pytest.mark.parametrize("name", FUNCTIONS)
def test_functions_pickle_by_reference_and_are_exported(name):
    fn = getattr(metrics, name)
    assert pickle.loads(pickle.dumps(fn)) is fn
    assert getattr(ruvo_core, name) is fn
    assert name in ruvo_core.__all__


# ---------------------------------------------------------------- inputs changed mid-call

RESIZED_MID_CALL = """
import numpy as np
from ruvo_core import metrics

arrays = []


def shrink():
    for a in arrays:
        a.resize(1, refcheck=False)


class Value(np.float64):
    def __float__(self):
        shrink()
        return 1.0

    def __index__(self):
        shrink()
        return 1

    __int__ = __index__


def fresh():
    arrays[:] = [np.arange(1 << 21, dtype=np.int64) % 3 for _ in range(3)]
    return arrays


v = Value(1.0)
calls = {
    "demographic_parity": lambda p, l, g: metrics.demographic_parity(p, v),
    "true_pos_rate": lambda p, l, g: metrics.true_pos_rate(p, l, v),
    "metric_diff": lambda p, l, g: metrics.metric_diff(metrics.true_pos_rate, p, l, g, v, 0, v, 0),
    "metric_protected": lambda p, l, g: metrics.metric_protected(metrics.accuracy, p, l, g, 1, v, 1, 0),
    "predictions_changed": lambda p, l, g: metrics.predictions_changed(p, l, v, 0),
}


def run(call):
    try:
        calls[call](*fresh())
    except Exception:
        pass
"""

RESIZED_CALLS = ["demographic_parity", "true_pos_rate", "metric_diff", "metric_protected", "predictions_changed"]


resized_mid_call = outcomes_fixture(RESIZED_MID_CALL, RESIZED_CALLS)


@pytest.mark.parametrize("call", RESIZED_CALLS)
def test_arrays_resized_by_a_value_mid_call_do_not_crash(call, resized_mid_call):
    """A value's __float__ resizes the arrays after they were checked: the pass reads them as they are now."""
    assert resized_mid_call[call].done, resized_mid_call[call]
