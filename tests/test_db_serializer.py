import collections
import copy
import datetime
import json
import math
import pickle

import numpy as np
import pytest

from ruvo_core.db import serializer
from ruvo_core.db.serializer import NumpyJsonEncoder, json_serializer, substitute_named_floats

Pair = collections.namedtuple("Pair", "a b")


@pytest.mark.parametrize(
    "value, text",
    [
        (float("nan"), '"nan"'),
        (float("inf"), '"inf"'),
        (float("-inf"), '"-inf"'),
        (np.float64("nan"), '"nan"'),
        (np.float64("-inf"), '"-inf"'),
        # Every float type's NaN and infinities, as a float32 metric returns them.
        (np.float32("nan"), '"nan"'),
        (np.float16("inf"), '"inf"'),
        ({"m": [np.float32("-inf")]}, '{"m": ["-inf"]}'),
        (np.longdouble("nan"), '"nan"'),
        ((1, 2.5), "[1, 2.5]"),
        ({1: float("nan")}, '{"1": "nan"}'),
        ("nan", '"nan"'),
        (np.float64(1.5), "1.5"),
        (np.int64(7), "7"),
        (np.uint8(255), "255"),
        (np.int32(-3), "-3"),
        (np.float32(2.5), "2.5"),
        (np.float16(0.5), "0.5"),
        (True, "true"),
        (None, "null"),
        ("é", '"\\u00e9"'),
        ({"b": 1, "a": 2}, '{"b": 1, "a": 2}'),
        ([np.int64(3), np.int64(5), np.float64("nan")], '[3, 5, "nan"]'),
        (
            {"true_pos_rate": ("privileged", 0.75, "unprivileged", float("nan"))},
            '{"true_pos_rate": ["privileged", 0.75, "unprivileged", "nan"]}',
        ),
        (Pair(float("inf"), [(), {"x": (np.int8(1), float("-inf"))}]), '["inf", [[], {"x": [1, "-inf"]}]]'),
        (collections.OrderedDict([("z", float("nan"))]), '{"z": "nan"}'),
    ],
)
def test_json_text(value, text):
    assert json_serializer(value) == text


@pytest.mark.parametrize(
    "value, error",
    [
        ({float("nan"): 1}, ValueError),
        (np.bool_(True), TypeError),
        (np.array([1, 2]), TypeError),
        ({1, 2}, TypeError),
        (datetime.date(2020, 1, 1), TypeError),
        ({np.int64(1): 2}, TypeError),
        (object(), TypeError),
    ],
)
def test_refused_values_raise(value, error):
    with pytest.raises(error):
        json_serializer(value)


def test_refusal_names_the_type():
    with pytest.raises(TypeError, match="set is not JSON serializable"):
        json_serializer({"a": {3}})


def test_callers_value_is_left_unchanged():
    inner = [float("nan"), (1, float("inf"))]
    value = {"k": inner, "t": (float("-inf"),)}
    before = copy.deepcopy(value)
    json_serializer(value)
    out = substitute_named_floats(value)
    assert value["k"] is inner and isinstance(value["t"], tuple) and isinstance(inner[1], tuple)
    assert math.isnan(inner[0]) and repr(value) == repr(before)
    # The result shares nothing with the caller's value.
    assert out["k"] is not inner and out == {"k": ["nan", [1, "inf"]], "t": ["-inf"]}


def test_substitution_turns_tuples_into_lists_and_keeps_other_objects():
    marker = np.int64(4)
    out = substitute_named_floats((Pair(1, 2), {"m": marker}, 2.0))
    assert out == [[1, 2], {"m": 4}, 2.0]
    assert type(out[0]) is list and type(out[1]["m"]) is np.int64


def test_deep_nesting_raises_instead_of_crashing():
    value = []
    for _ in range(100_000):
        value = [value]
    with pytest.raises(RecursionError):
        serializer._walk_object_for_floats(value)


def test_encoder_default_converts_numpy_scalars_only():
    enc = NumpyJsonEncoder()
    assert enc.default(np.int16(5)) == 5 and type(enc.default(np.int16(5))) is int
    assert type(enc.default(np.float32(0.25))) is float
    with pytest.raises(TypeError):
        enc.default(np.array(1.0))
    # A real subclass of the standard encoder, usable wherever one is expected.
    assert issubclass(NumpyJsonEncoder, json.JSONEncoder)
    assert json.dumps({"a": np.uint64(9)}, cls=NumpyJsonEncoder) == '{"a": 9}'


def test_module_functions_pickle_by_reference():
    assert pickle.loads(pickle.dumps(json_serializer)) is json_serializer
