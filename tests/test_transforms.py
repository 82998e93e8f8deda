import numpy as np
import pandas as pd
import pytest

from ruvo_core import Dropna, EncodeLabels

CAT_MESSAGE = ("'cat_col' must not be empty. Please pass in the" + " " * 30
               + "list of columns with categorical data ")
CONT_MESSAGE = ("'cont_col' must not be empty. Please pass in the" + " " * 29
                + "list of columns with continuous data ")


@pytest.fixture
def people():
    return pd.DataFrame({
        "age": [30.0, 41.0, 25.0, 52.0],
        "sex": ["Male", "Female", "female", "Male"],
        "income": [1, 2, 10, 2],
    })


@pytest.mark.parametrize("transform", [Dropna, Dropna()])
def test_dropna_on_a_frame_keeps_labels_and_leaves_the_input(transform):
    frame = pd.DataFrame({"a": [1.0, np.nan, 3.0, 4.0, 5.0], "b": ["x", "y", "z", None, "w"]})
    cleaned, encoder = transform.encode(data=frame, cat_col=["b"], bias_params=None)
    assert encoder is None
    assert list(cleaned.index) == [0, 2, 4] and list(cleaned["b"]) == ["x", "z", "w"]
    assert len(frame) == 5


def test_dropna_on_an_array():
    array = np.array([[1.0, 2.0], [3.0, 4.0], [np.nan, 6.0], [7.0, 8.0]])
    cleaned, encoder = Dropna.encode(array)
    assert encoder is None
    np.testing.assert_array_equal(cleaned, array[[0, 1, 3]])
    assert not np.shares_memory(cleaned, array)


@pytest.mark.parametrize("data", [None, [[1.0, np.nan]], pd.Series([1.0, np.nan])])
def test_dropna_on_anything_else_returns_none(data):
    assert Dropna.encode(data=data) is None


def test_dropna_refuses_positional_extras():
    with pytest.raises(TypeError):
        Dropna.encode(np.zeros((1, 1)), "extra")


def test_encode_keeps_column_order_rows_and_dtypes(people):
    encoded, encoder = EncodeLabels.encode(data=people, cont_col=["age"], cat_col=["sex", "income"],
                                           bias_params=None)
    assert list(encoded.columns) == ["age", "sex", "income"]
    assert list(encoded["sex"]) == [1, 0, 2, 1]  # Female, Male, female: capitals sort first
    assert list(encoded["income"]) == [0, 2, 1, 2]  # texts sort as 1, 10, 2
    assert encoded["age"].dtype == np.float64 and list(encoded["age"]) == list(people["age"])
    assert list(encoder) == ["sex", "income"]
    assert list(encoder["income"].classes_) == ["1", "10", "2"]
    assert encoder["income"].transform(["10"])[0] == 1
    assert not np.shares_memory(encoded["age"].to_numpy(), people["age"].to_numpy())
    assert list(people["sex"]) == ["Male", "Female", "female", "Male"]


def test_missing_value_becomes_its_own_category():
    frame = pd.DataFrame({"c": ["b", None, "a", np.nan]})
    encoded, encoder = EncodeLabels.encode(data=frame, cont_col=[], cat_col=["c"])
    assert list(encoder["c"].classes_) == ["None", "a", "b", "nan"]
    assert list(encoded["c"]) == [2, 0, 1, 3]


def test_codes_stay_with_their_rows_after_dropna():
    frame = pd.DataFrame({"x": [1.0, np.nan, 3.0, 4.0, np.nan, 6.0], "c": ["u", "v", "w", "u", "v", "w"]})
    cleaned, _ = Dropna.encode(data=frame)
    encoded, _ = EncodeLabels.encode(data=cleaned, cont_col=["x"], cat_col=["c"])
    assert list(encoded.index) == [0, 2, 3, 5]
    assert list(encoded["x"]) == [1.0, 3.0, 4.0, 6.0]
    assert list(encoded["c"]) == [0, 1, 0, 1]  # "v" went with its rows


def test_positional_call_takes_cont_col_first(people):
    encoded, encoder = EncodeLabels.encode(people, ["age"], ["sex", "income"])
    assert list(encoder) == ["sex", "income"]


def test_decode_returns_continuous_then_categorical_texts(people):
    encoded, encoder = EncodeLabels.encode(data=people, cont_col=["age"], cat_col=["income", "sex"])
    decoded = EncodeLabels.decode(encoder=encoder, data=encoded, cont_col=["age"], cat_col=["income", "sex"])
    assert list(decoded.columns) == ["age", "income", "sex"]
    assert list(decoded["income"]) == ["1", "2", "10", "2"]
    assert list(decoded["sex"]) == list(people["sex"])
    assert list(decoded.index) == list(people.index)


@pytest.mark.parametrize("kwargs, error, message", [
    (dict(data=None, cat_col=None), TypeError, "'data' must be a Pandas DataFrame object"),
    (dict(data=np.zeros((2, 2)), cat_col=["a"], cont_col=[]), TypeError,
     "'data' must be a Pandas DataFrame object"),
    (dict(cat_col=None, cont_col=None), ValueError, CAT_MESSAGE),
    (dict(cat_col=["sex"], cont_col=None), ValueError, CONT_MESSAGE),
])
def test_encode_checks_in_order(people, kwargs, error, message):
    kwargs.setdefault("data", people)
    with pytest.raises(error) as info:
        EncodeLabels.encode(**kwargs)
    assert str(info.value) == message


@pytest.mark.parametrize("kwargs, message", [
    (dict(cat_col=None, cont_col=None), CAT_MESSAGE),
    (dict(cat_col=["sex"]), CONT_MESSAGE),
])
def test_decode_checks(kwargs, message):
    with pytest.raises(ValueError) as info:
        EncodeLabels.decode(**kwargs)
    assert str(info.value) == message


@pytest.mark.parametrize("call, error", [
    (lambda f: EncodeLabels.encode(data=f, cont_col=["age", "income"], cat_col=[]), ValueError),
    (lambda f: EncodeLabels.encode(data=f, cont_col=["age"], cat_col=["ghost"]), KeyError),
    (lambda f: EncodeLabels.encode(data=f, cont_col=["age"], cat_col=["sex"]), KeyError),
    (lambda f: EncodeLabels.decode(encoder={}, data=f, cont_col=["age"], cat_col=["sex"]), KeyError),
])
def test_failures_from_pandas_and_the_encoders(people, call, error):
    with pytest.raises(error):
        call(people)


def test_decode_rejects_unknown_codes(people):
    encoded, encoder = EncodeLabels.encode(data=people, cont_col=["age", "income"], cat_col=["sex"])
    encoded.loc[0, "sex"] = 9
    with pytest.raises(ValueError):
        EncodeLabels.decode(encoder=encoder, data=encoded, cont_col=["age"], cat_col=["sex"])
