import logging
import pathlib
import sys
import warnings

import numpy as np
import pandas as pd
import pytest
from sklearn.model_selection import train_test_split

import ruvo_core
from ruvo_core import (BiasParams, Dataset, DatasetLoader, Dropna, EncodeLabels, dataset_loader_from_csv,
                       dataset_loader_from_pandas, load_sample, metrics)

sys.path.insert(0, str(pathlib.Path(__file__).resolve().parents[1] / "tools"))
import synth  # noqa: E402

GAP = " " * 30
NOTICE = "The training dataset has more than 15 features. We included only the first 15 features in the dataset\n"


@pytest.fixture
def table():
    """Twelve rows: a label, a protected attribute and three features."""
    return pd.DataFrame({
        "age": np.arange(20.0, 32.0),
        "sex": ["M", "F"] * 6,
        "job": list("abcabcabcabc"),
        "hours": np.arange(12.0) * 2,
        "y": ["yes", "no", "no"] * 4,
    })


@pytest.fixture
def bias():
    return BiasParams("sex", "M", "F", "yes", "no")


def loader(table, bias, **kwargs):
    kwargs.setdefault("names_col", list(table.columns))
    return DatasetLoader(data=table, label=kwargs.pop("label", "y"), bias_params=bias, **kwargs)


@pytest.mark.parametrize("change, message", [
    (dict(data=None, label=None, names_col=None, bias_params=None),
     "'data' must not be empty. Please pass in the" + GAP + "dataset to be analyzed"),
    (dict(label=None, names_col=None, bias_params=None),
     "'label' must not be empty. Please pass in the" + GAP + "label to be predicted"),
    (dict(names_col=None, bias_params=None),
     "'names_col' must not be empty. Please pass in" + GAP + "the list of column names"),
    (dict(label="income", bias_params=None), "'label' column name is not found in the dataset"),
    (dict(bias_params=None),
     "'bias_params' must not be empty. Please pass in" + GAP + "the parameters for the debiasing analysis"),
    (dict(bias_params=BiasParams("gender", "M", "F", "yes", "no")),
     "'protected' column name from bias_params is not" + GAP + "found in the dataset"),
    (dict(bias_params=BiasParams("y", "yes", "no", "yes", "no")),
     "'protected' column 'y' from bias_params is the label column: the protected attribute must be another column "
     "of the dataset"),
])
def test_checks_run_in_order_with_exact_messages(table, bias, change, message):
    kwargs = dict(data=table, label="y", names_col=list(table.columns), bias_params=bias)
    kwargs.update(change)
    with pytest.raises(ValueError) as info:
        DatasetLoader(**kwargs)
    assert info.value.args == (message,)


def test_empty_table_and_names_pass_the_none_checks(bias):
    with pytest.raises(ValueError, match="'label' column name is not found"):
        DatasetLoader(data=pd.DataFrame(), label="y", names_col=[], bias_params=bias)


def test_attributes_parts_and_ownership(table, bias):
    ld = loader(table, bias, train_valid_test_splits=[[0, 1, 2], [3], [4, 5]], name="first")
    assert list(vars(ld)) == ["label", "random_seed", "encoder", "bias_params", "splits", "initial_dataset",
                              "history", "test_data", "repaired_datasets"]
    assert ld.splits == [0.5, 1 / 6, 1 / 3] and all(type(s) is float for s in ld.splits)
    assert ld.bias_params is bias and ld.encoder is None and ld.random_seed == 2
    ds = ld.initial_dataset
    assert isinstance(ds, Dataset) and ds.name == "first"
    assert list(ds.col["features_col"]) == ["age", "job", "hours"]
    np.testing.assert_array_equal(ds.x_train, table[["age", "job", "hours"]].to_numpy(object)[:3])
    assert list(ds.y_train) == ["yes", "no", "no"] and list(ds.protected_train) == ["M", "F", "M"]
    assert list(ds.y_valid) == ["yes"] and list(ds.protected_valid) == ["F"]
    x_test, y_test, protected_test = ld.get_test_data()
    assert list(x_test[:, 0]) == [24.0, 25.0] and list(y_test) == ["no", "no"]
    assert x_test.flags.writeable and not ds.x_train.flags.writeable
    assert ld.history == [ds.history] and ld.history[0] is ds.history
    assert table.shape == (12, 5)  # the caller's table is untouched


@pytest.mark.parametrize("rows", [
    ([5, 5, 0], (7,), [2, 1]),
    ((5, 5, 0), [7], [2, 1]),
])
def test_row_positions_select_exact_rows_repeats_included(table, bias, rows):
    ld = loader(table, bias, train_valid_test_splits=[list(rows[0]), rows[1], rows[2]])
    assert list(ld.initial_dataset.x_train[:, 0]) == [25.0, 25.0, 20.0]
    assert list(ld.initial_dataset.x_valid[:, 0]) == [27.0]
    assert list(ld.test_data[0][:, 0]) == [22.0, 21.0]


@pytest.mark.parametrize("splits", [None, [0.6, 0.2, 0.2], (0.5, 0.25, 0.25), np.array([0.6, 0.2, 0.2]),
                                    ((0, 1), (2,), (3,))])
def test_split_forms_go_through_split_dataset(table, bias, monkeypatch, splits):
    calls = []

    def recording_split(df, shares, seed):
        calls.append((df, shares, seed))
        return (0, 1, 2), (3, 4), (5,)

    monkeypatch.setattr(ruvo_core.dataset_loader, "split_dataset", recording_split)
    ld = loader(table, bias, train_valid_test_splits=splits, random_seed=9)
    (df, shares, seed), = calls
    assert isinstance(df, np.ndarray) and df.shape == (12, 5) and seed == 9
    if splits is None:
        assert ld.splits == [0.6, 0.2, 0.2] and shares is ld.splits
    else:
        assert shares is splits  # the caller's object, while splits holds its slice
        assert list(ld.splits) == list(splits)
    assert ld.initial_dataset.x_train.shape == (3, 3)


def test_default_split_is_scikit_learns_with_seed_two(table, bias):
    ld = loader(table, bias)
    remaining, test = train_test_split(range(12), test_size=0.2, random_state=2)
    train, valid = train_test_split(remaining, test_size=0.25, random_state=2)
    assert list(ld.initial_dataset.x_train[:, 0]) == [20.0 + i for i in train]
    assert list(ld.initial_dataset.x_valid[:, 0]) == [20.0 + i for i in valid]
    assert list(ld.test_data[0][:, 0]) == [20.0 + i for i in test]


def test_label_given_as_an_integer():
    frame = pd.DataFrame({"a": [1.0, 2.0, 3.0, 4.0, 5.0, 6.0], "p": list("xyxyxy"), "7": [0, 1] * 3})
    bias = BiasParams("p", "x", "y", 1, 0)
    ld = DatasetLoader(data=frame, label=7, names_col=frame.columns, bias_params=bias,
                       train_valid_test_splits=[[0, 1], [2, 3], [4, 5]])
    assert ld.label == "7"
    assert list(ld.initial_dataset.y_train) == [0, 1]
    assert list(ld.initial_dataset.col["features_col"]) == ["a"]
    # The label's encoder is found by the label's text, as the encoders are keyed.
    ld = DatasetLoader(data=frame, label=7, names_col=frame.columns, cat_col=["p", "7"], cont_col=["a"],
                       bias_params=BiasParams("p", "x", "y", "1", "0"), transforms=[EncodeLabels])
    assert ld.bias_params == BiasParams("p", 0, 1, 1, 0) and list(ld.encoder) == ["p", "7"]
    with pytest.raises(ValueError, match="previously unseen labels") as info:
        DatasetLoader(data=frame, label=7, names_col=frame.columns, cat_col=["p", "7"], cont_col=["a"],
                      bias_params=bias, transforms=[EncodeLabels])
    assert "BiasParams.positive_outcome_label is 1 (int), but column '7'" in info.value.__notes__[0]


def test_column_lists_are_guessed_unless_both_given(table, bias):
    ld = loader(table, bias, cat_col=["age"])  # the lone list is ignored
    assert sorted(ld.initial_dataset.col["cat_col"]) == ["job"]
    assert sorted(ld.initial_dataset.col["cont_col"]) == ["age", "hours"]
    ld = loader(table, bias, cat_col=["job", "sex", "y"], cont_col=["age", "hours", "sex"])
    assert list(ld.initial_dataset.col["cat_col"]) == ["job"]
    assert list(ld.initial_dataset.col["cont_col"]) == ["age", "hours"]
    ld = loader(table, bias, cat_col=["job"], cont_col=["age"])  # names not listed are left alone
    assert list(ld.initial_dataset.col["cat_col"]) == ["job"]


def test_encode_labels_re_encodes_the_bias_question(table, bias):
    ld = loader(table, bias, transforms=[Dropna, EncodeLabels])
    assert ld.bias_params == BiasParams("sex", 1, 0, 1, 0)
    assert set(ld.encoder) == {"sex", "job", "y"}
    assert ld.initial_dataset.x_train.dtype == np.float64


def test_the_last_transform_decides_the_encoder(table, bias):
    ld = loader(table, bias, transforms=[EncodeLabels, Dropna])
    assert ld.encoder is None and ld.bias_params is bias
    assert set(np.unique(ld.initial_dataset.y_train)) <= {0, 1}


def test_encode_labels_needs_the_label_among_categorical_columns(table, bias):
    with pytest.raises(KeyError):
        loader(table, bias, cat_col=["job", "sex"], cont_col=["age", "hours", "y"], transforms=[EncodeLabels])


BAD_NAME = "j\udcffb"  # a lone surrogate, as os.fsdecode makes of an undecodable byte


def from_csv_with_undecodable_header(table, bias, tmp_path):
    path = tmp_path / "t.csv"
    path.write_bytes(table.to_csv(index=False).replace("age", "j\xffb", 1).encode("latin-1"))
    return dataset_loader_from_csv(path, "y", bias_params=bias, encoding="utf-8", encoding_errors="surrogateescape")


@pytest.mark.parametrize("load", [
    lambda table, bias, tmp_path: dataset_loader_from_pandas(table.rename(columns={"age": BAD_NAME}), "y",
                                                             bias_params=bias),
    from_csv_with_undecodable_header,
    lambda table, bias, tmp_path: DatasetLoader(data=table.to_numpy(), label="y", bias_params=bias,
                                                names_col=[BAD_NAME, "sex", "job", "hours", "y"]),
    lambda table, bias, tmp_path: loader(table, bias, cat_col=["sex", "job", "y"], cont_col=["age", BAD_NAME]),
], ids=["frame", "csv", "names_col", "cont_col"])
def test_column_names_that_are_not_valid_text_are_refused(table, bias, tmp_path, load):
    with pytest.raises(ValueError, match=r"column name 'j\\udcffb' is not valid text"):
        load(table, bias, tmp_path)


def integer_label(table):
    return table.assign(y=(table["y"] == "yes").astype(int))


@pytest.mark.parametrize("load, error, message, note", [
    (lambda table, bias: loader(integer_label(table), bias._replace(positive_outcome_label=1, negative_outcome_label=0),
                                cat_col=["sex", "job", "y"], cont_col=["age", "hours"], transforms=[EncodeLabels]),
     ValueError, "y contains previously unseen labels: 1",
     "BiasParams.positive_outcome_label is 1 (int), but column 'y' holds the texts ['0', '1']: EncodeLabels compares "
     "the text forms of the values, so give it as text: '1'"),
    (lambda table, bias: loader(table, bias._replace(privileged="m"), transforms=[EncodeLabels]),
     ValueError, "y contains previously unseen labels: 'm'", "its text form 'm' is not among them"),
    (lambda table, bias: loader(table, bias, cat_col=["job", "sex"], cont_col=["age", "hours", "y"],
                                transforms=[EncodeLabels]),
     KeyError, "'y'", "which the transforms did not encode: EncodeLabels encodes the categorical columns only "
                      "(['job', 'sex']); name the column in cat_col"),
    (lambda table, bias: dataset_loader_from_pandas(table, "y", bias),
     ValueError, "'label' column name is not found in the dataset",
     "'names_col' got the BiasParams: give it by keyword, bias_params=..."),
    (lambda table, bias: loader(table, dict(bias._asdict())),
     AttributeError, "'dict' object has no attribute 'protected'",
     "not a dict: BiasParams(**mapping) makes one"),
    (lambda table, bias: dataset_loader_from_pandas("y", table, bias_params=bias),
     TypeError, "'data' must be a Pandas DataFrame object",
     "'label' got a pandas DataFrame: the table goes in 'data' (the first argument)"),
    (lambda table, bias: DatasetLoader(table, "y", table, bias_params=bias),
     ValueError, "'label' column name is not found in the dataset", "'names_col' got a pandas DataFrame"),
    (lambda table, bias: dataset_loader_from_csv(table, "y", bias_params=bias),
     ValueError, "The truth value of a DataFrame is ambiguous", "a DataFrame goes to dataset_loader_from_pandas"),
    (lambda table, bias: dataset_loader_from_pandas(table, label="y", bias_params=bias._replace(protected="Sex")),
     ValueError, "'protected' column name from bias_params is not" + GAP + "found in the dataset",
     "BiasParams.protected is 'Sex' (str); the dataset's columns are ['age', 'sex', 'job', 'hours', 'y']"),
], ids=["integer-label", "unknown-text", "label-not-encoded", "bias-as-names_col", "dict-bias", "table-as-label",
        "table-as-names_col", "table-to-csv-loader", "protected-not-a-column"])
def test_first_use_mistakes_keep_their_error_and_get_a_note(table, bias, load, error, message, note):
    with pytest.raises(error) as info:
        load(table, bias)
    assert str(info.value).startswith(message)
    assert any(note in text for text in info.value.__notes__), info.value.__notes__


class Returns:
    def __init__(self, value):
        self.value = value

    def encode(self, **kwargs):
        return self.value


@pytest.mark.parametrize("result, error, message", [
    ((1, 2, 3), ValueError, "too many values to unpack (expected 2)"),
    ((1,), ValueError, "not enough values to unpack (expected 2, got 1)"),
    (None, TypeError, "cannot unpack non-iterable NoneType object"),
])
def test_transform_results_must_unpack_into_two(table, bias, result, error, message):
    with pytest.raises(error) as info:
        loader(table, bias, transforms=[Returns(result)])
    assert str(info.value) == message


@pytest.mark.parametrize("splits, error", [
    ([], IndexError),
    ([[0, 1], [2]], ValueError),
    ([[], [], []], ZeroDivisionError),
    ([[0, 1], [2], [40]], IndexError),
])
def test_bad_splits(table, bias, splits, error):
    with pytest.raises(error):
        loader(table, bias, train_valid_test_splits=splits)


def test_wide_table_cuts_only_the_initial_dataset(bias, capsys):
    frame = pd.DataFrame({f"f{i}": np.arange(10.0) + i for i in range(18)})
    frame["sex"] = ["M", "F"] * 5
    frame["y"] = ["yes", "no"] * 5
    ld = loader(frame, bias)
    assert capsys.readouterr().out == NOTICE
    assert ld.initial_dataset.x_train.shape[1] == 15
    assert ld.test_data[0].shape[1] == 18


def test_repaired_datasets(table, bias):
    ld = loader(table, bias)
    with pytest.raises(IndexError, match="list index out of range"):
        ld.get_latest_repaired_dataset()
    assert list(ld.get_all_repaired_dataset()) == [] and len(ld.history) == 1
    repaired = ld.initial_dataset
    assert ld.insert_repaired_dataset(repaired) is None
    ld.insert_repaired_dataset(repaired)
    assert ld.repaired_datasets == [repaired, repaired] and len(ld.history) == 3
    assert ld.get_latest_repaired_dataset() is repaired
    iterator = ld.get_all_repaired_dataset()
    ld.repaired_datasets.append("later")  # the iterator walks the list itself
    assert list(iterator) == [repaired, repaired, "later"]


# ---------------------------------------------------------------- entry points

def test_from_pandas_checks_the_type_and_ignores_extras(table, bias):
    for data in (table.to_numpy(), None):
        with pytest.raises(TypeError) as info:
            dataset_loader_from_pandas(data, "y", bias_params=bias)
        assert str(info.value) == "'data' must be a Pandas DataFrame object"
    ld = dataset_loader_from_pandas(table, "y", bias_params=bias, sep=";", random_seed=3)
    assert list(ld.initial_dataset.col["features_col"]) == ["age", "job", "hours"] and ld.random_seed == 3


def test_from_pandas_with_integer_column_labels():
    frame = pd.DataFrame(np.column_stack([np.arange(10) % 2, np.arange(10) % 3, np.arange(10.0)]))
    ld = dataset_loader_from_pandas(frame, 0, bias_params=BiasParams("1", 0.0, 1.0, 1.0, 0.0))
    assert ld.label == "0"
    assert list(ld.initial_dataset.col["features_col"]) == ["2"]


def test_from_csv(tmp_path, bias, table):
    with pytest.raises(ValueError) as info:
        dataset_loader_from_csv("", "y", bias_params=bias)
    assert str(info.value) == "'filepath' must be a valid file path to a csv file"
    with pytest.raises(FileNotFoundError):
        dataset_loader_from_csv(str(tmp_path / "absent.csv"), "y", bias_params=bias)
    path = tmp_path / "t.csv"
    table.to_csv(path, sep=";", index=False)
    ld = dataset_loader_from_csv(path, "y", bias_params=bias, sep=";")
    assert list(ld.initial_dataset.col["features_col"]) == ["age", "job", "hours"]
    assert ld.initial_dataset.x_train.shape == (6, 3)


def test_adult_sample_with_encoded_labels():
    adult = load_sample("adult")
    ld = dataset_loader_from_pandas(adult, "income", bias_params=BiasParams("sex", "Male", "Female", ">50K", "<=50K"),
                                    transforms=[EncodeLabels])
    assert ld.bias_params == BiasParams("sex", 1, 0, 1, 0)
    ds = ld.initial_dataset
    assert ds.x_train.shape == (19524, 13) and ds.x_valid.shape == (6508, 13)
    assert round(len(ds.y_train) / len(adult), 2) == 0.6
    assert ld.test_data[0].shape == (6509, 13)
    assert set(ds.y_train) == {0, 1} and set(ds.protected_train) == {0, 1}
    assert "sex" not in ds.col["features_col"] and "income" not in ds.col["features_col"]
    assert adult["sex"].iloc[0] == "Male"  # the sample frame is not re-encoded in place


def test_synthetic_table_matches_the_pandas_formulation():
    frame = synth.make_table(3000, seed=5)
    bias = BiasParams(*synth.bias_values())
    cat = [c for c in frame.columns if c.startswith("cat_")] + [synth.PROTECTED, synth.LABEL]
    cont = [c for c in frame.columns if c.startswith("cont_")]
    ld = dataset_loader_from_pandas(frame, synth.LABEL, cat_col=cat, cont_col=cont, bias_params=bias,
                                    transforms=[EncodeLabels], random_seed=7)

    encoded = frame.copy()
    for c in cat:
        encoded[c] = pd.Series(frame[c].astype(str)).astype("category").cat.codes.astype(np.int64)
    remaining, test = train_test_split(range(len(frame)), test_size=0.2, random_state=7)
    train, valid = train_test_split(remaining, test_size=0.25, random_state=7)
    features = [c for c in frame.columns if c not in (synth.PROTECTED, synth.LABEL)]
    values = encoded[features].to_numpy(np.float64)
    np.testing.assert_array_equal(ld.initial_dataset.x_train, values[train])
    np.testing.assert_array_equal(ld.initial_dataset.x_valid, values[valid])
    np.testing.assert_array_equal(ld.test_data[0], values[test])
    np.testing.assert_array_equal(ld.initial_dataset.y_valid, encoded[synth.LABEL].to_numpy()[valid])
    np.testing.assert_array_equal(ld.test_data[2], encoded[synth.PROTECTED].to_numpy()[test])
    # The planted bias survives the encoding: Male (1) rows are positive (1) more often.
    y, p = ld.initial_dataset.y_train, ld.initial_dataset.protected_train
    assert y[p == 1].mean() > y[p == 0].mean() + 0.1


# ---------------------------------------------------------------- tables the loader cannot use

def multiindex_csv(table, tmp_path):
    path = tmp_path / "two-header-rows.csv"
    two_levels = table.copy()
    two_levels.columns = pd.MultiIndex.from_tuples([("num", "age"), ("cat", "sex"), ("cat", "job"), ("num", "hours"),
                                                    ("out", "y")])
    two_levels.to_csv(path, index=False)
    return dataset_loader_from_csv(path, "y", bias_params=BiasParams("sex", "M", "F", "yes", "no"), header=[0, 1])


@pytest.mark.parametrize("load, names", [
    (lambda table, tmp_path: dataset_loader_from_pandas(pd.concat([table, table[["job", "y"]]], axis=1), "y",
                                                        bias_params=BiasParams("sex", "M", "F", "yes", "no")),
     ["duplicate column names", "'job' (2 columns), 'y' (2 columns)"]),
    (multiindex_csv, ["MultiIndex of 2 levels", "('num', 'age'), ('cat', 'sex')", "flatten"]),
    (lambda table, tmp_path: dataset_loader_from_pandas(table.iloc[:0], "y",
                                                        bias_params=BiasParams("sex", "M", "F", "yes", "no")),
     ["no rows", "'age', 'sex', 'job', 'hours', 'y'"]),
    (lambda table, tmp_path: DatasetLoader(table.to_numpy()[:0], "y", names_col=list(table.columns),
                                           bias_params=BiasParams("sex", "M", "F", "yes", "no")),
     ["no rows", "'age', 'sex', 'job', 'hours', 'y'"]),
], ids=["duplicate-names", "multiindex-csv", "no-rows", "no-rows-array"])
def test_tables_the_loader_cannot_use_are_refused_naming_the_columns(table, tmp_path, load, names):
    with pytest.raises(ValueError) as info:
        load(table, tmp_path)
    assert all(name in str(info.value) for name in names), str(info.value)


def test_duplicate_names_load_as_before_when_the_column_kinds_are_given(table, bias):
    twice = pd.concat([table, table[["hours"]]], axis=1)
    ld = dataset_loader_from_pandas(twice, "y", cat_col=["sex", "job", "y"], cont_col=["age", "hours"],
                                    bias_params=bias)
    assert list(ld.initial_dataset.col["features_col"]) == ["age", "job", "hours", "hours"]


# ---------------------------------------------------------------- column names

def test_integer_column_names_are_compared_without_a_warning(table, tmp_path):
    """read_csv(header=None) names the columns 0, 1, ...; the loader compares names by their text."""
    path = tmp_path / "no-header.csv"
    table.to_csv(path, header=False, index=False)
    with warnings.catch_warnings():
        warnings.simplefilter("error")
        with pytest.raises(ValueError) as info:
            dataset_loader_from_csv(path, 4, bias_params=BiasParams(1, "M", "F", "yes", "no"), header=None)
        ld = dataset_loader_from_csv(path, 4, bias_params=BiasParams("1", "M", "F", "yes", "no"), header=None)
    assert info.value.args == ("'protected' column name from bias_params is not" + GAP + "found in the dataset",)
    assert info.value.__notes__ == ["BiasParams.protected is 1 (int); the dataset's columns are "
                                    "['0', '1', '2', '3', '4']"]
    assert list(ld.initial_dataset.col["features_col"]) == ["0", "2", "3"]


@pytest.mark.parametrize("transforms", [None, [Dropna, EncodeLabels], [EncodeLabels]],
                         ids=["none", "dropna-encode", "encode"])
@pytest.mark.parametrize("read", ["csv", "pandas"])
def test_integer_column_names_go_through_the_transforms_by_their_text(table, tmp_path, transforms, read):
    table.loc[4, "hours"] = np.nan
    path = tmp_path / "no-header.csv"
    table.to_csv(path, header=False, index=False)
    bias = BiasParams("1", "M", "F", "yes", "no")
    if read == "csv":
        ld = dataset_loader_from_csv(path, 4, bias_params=bias, transforms=transforms, header=None)
    else:
        raw = pd.read_csv(path, header=None)
        ld = dataset_loader_from_pandas(raw, 4, bias_params=bias, transforms=transforms)
        assert list(raw.columns) == [0, 1, 2, 3, 4]  # the caller's frame keeps its names
    data = ld.initial_dataset
    assert list(data.col["features_col"]) == ["0", "2", "3"]
    assert (list(data.col["cat_col"]), list(data.col["cont_col"])) == (["2"], ["0", "3"])
    rows = len(data.y_train) + len(data.y_valid) + len(ld.test_data[1])
    assert rows == (11 if Dropna in (transforms or []) else 12)
    groups = set(np.concatenate([data.protected_train, data.protected_valid]).tolist())
    if transforms is None:
        assert ld.encoder is None and ld.bias_params == bias and groups == {"M", "F"}
        return
    assert list(ld.encoder) == ["1", "2", "4"]
    assert ld.bias_params == BiasParams("1", 1, 0, 1, 0)  # codes among ["F", "M"] and ["no", "yes"]
    assert groups == {0, 1}
    jobs = ld.encoder["2"].inverse_transform(data.x_train[:, 1].astype(int))
    assert set(jobs) <= {"a", "b", "c"}


# ---------------------------------------------------------------- warnings at load

def loader_warnings(caplog):
    return [r.getMessage() for r in caplog.records
            if r.name == "ruvo_core.dataset_loader" and r.levelno == logging.WARNING]


@pytest.mark.parametrize("transforms, nan_text", [
    (None, "nan"),
    ([EncodeLabels], "'nan'"),  # read back from its code
    ([Dropna, EncodeLabels], None),
])
def test_label_values_other_than_the_outcomes_are_reported_at_load(table, bias, caplog, transforms, nan_text):
    table = table.astype({"y": object})
    table.loc[[0, 3], "y"] = "yes."
    table.loc[5, "y"] = np.nan
    with caplog.at_level(logging.WARNING):
        ld = dataset_loader_from_pandas(table, "y", bias_params=bias, transforms=transforms)
    message, = loader_warnings(caplog)
    assert "Label column 'y' holds values other than the two outcomes 'yes' and 'no'" in message
    assert "'yes.' (2 rows)" in message
    assert (nan_text + " (1 row)" in message) if nan_text else "nan" not in message
    # what is loaded stays as it was: every row of the table, the odd ones included
    rows = len(ld.initial_dataset.y_train) + len(ld.initial_dataset.y_valid) + len(ld.test_data[1])
    assert rows == (11 if nan_text is None else 12)


@pytest.mark.parametrize("values, message, encoded", [
    (("sex", "M", "M", "yes", "no"), "BiasParams gives 'M' as both the privileged and the unprivileged value of 'sex'",
     ("sex", 1, 1, 1, 0)),
    (("sex", "M", "F", "yes", "yes"), "BiasParams gives 'yes' as both the positive and the negative outcome",
     ("sex", 1, 0, 1, 1)),
])
def test_bias_params_repeating_a_value_are_reported_at_load(table, caplog, values, message, encoded):
    with caplog.at_level(logging.WARNING):
        ld = dataset_loader_from_pandas(table, "y", bias_params=BiasParams(*values), transforms=[EncodeLabels])
    assert message in loader_warnings(caplog)[0]
    assert ld.bias_params == encoded  # loaded as before


def test_a_clean_table_loads_without_a_report(table, bias, caplog):
    with caplog.at_level(logging.WARNING):
        dataset_loader_from_pandas(table, "y", bias_params=bias, transforms=[Dropna, EncodeLabels])
    assert loader_warnings(caplog) == []


# ---------------------------------------------------------------- column dtypes

def loaded(ds):
    return [getattr(ds, k) for k in ("x_train", "y_train", "protected_train", "x_valid", "y_valid",
                                     "protected_valid")]


NA = pd.NA
KINDS = dict(cat_col=["sex", "job", "y"], cont_col=["age", "hours"])
WHOLE = [20, 21, 22, 23, 24, 25, 26, 27, 28, 29, 30, 31]

# (change to the fixture's table, the same table in numpy's dtypes, loader options): a
# column of numbers in a nullable dtype loads as the numpy column pandas would hold
# without it, missing values as NaN in floats.
NULLABLE = {
    "Int64 feature": (dict(age=pd.array(WHOLE, dtype="Int64")), dict(age=np.array(WHOLE, np.int64)), {}),
    "Int64 feature with a missing value": (dict(age=pd.array([NA] + WHOLE[1:], dtype="Int64")),
                                           dict(age=np.array([np.nan] + WHOLE[1:])), {}),
    "UInt8 feature": (dict(age=pd.array(WHOLE, dtype="UInt8")), dict(age=np.array(WHOLE, np.uint8)), {}),
    "Float32 feature with a missing value": (dict(hours=pd.array([0.5, NA] * 6, dtype="Float32")),
                                             dict(hours=np.array([0.5, np.nan] * 6, np.float32)), {}),
    "boolean feature": (dict(age=pd.array([True, False, False] * 4, dtype="boolean")),
                        dict(age=np.array([1.0, 0.0, 0.0] * 4)), {}),
    "boolean feature with a missing value": (dict(age=pd.array([True, NA, False] * 4, dtype="boolean")),
                                             dict(age=np.array([1.0, np.nan, 0.0] * 4)), {}),
    "bool feature beside floats": (dict(age=np.array([True, False, False] * 4)),
                                   dict(age=np.array([1.0, 0.0, 0.0] * 4)), {}),
    "feature of number objects": (dict(age=np.array([1, 2.5, None] * 4, dtype=object)),
                                  dict(age=np.array([1, 2.5, np.nan] * 4)), {}),
    "feature of number objects with pd.NA": (dict(age=np.array([1, 2.5, NA] * 4, dtype=object)),
                                             dict(age=np.array([1, 2.5, np.nan] * 4)), {}),
    "feature of bool objects with pd.NA": (dict(age=np.array([True, False, NA] * 4, dtype=object)),
                                           dict(age=np.array([1.0, 0.0, np.nan] * 4)), {}),
    "Int64 label and boolean protected column, not encoded": (
        dict(y=pd.array([1, 0, 0] * 4, dtype="Int64"), sex=pd.array([True, False] * 6, dtype="boolean"),
             job=np.arange(12.0)),
        dict(y=np.array([1, 0, 0] * 4), sex=np.array([1.0, 0.0] * 6), job=np.arange(12.0)),
        dict(bias_params=BiasParams("sex", True, False, 1, 0), transforms=None)),
    "Int64 label, encoded": (dict(y=pd.array([1, 0, 0] * 4, dtype="Int64")), dict(y=np.array([1, 0, 0] * 4)),
                             dict(transforms=[EncodeLabels], bias_params=BiasParams("sex", "M", "F", "1", "0"))),
    "boolean and string features, encoded": (
        dict(job=pd.array([True, False, NA] * 4, dtype="boolean"), sex=pd.array(["M", "F"] * 6, dtype="string")),
        dict(job=np.array(["True", "False", "<NA>"] * 4, dtype=object), sex=np.array(["M", "F"] * 6)),
        dict(transforms=[EncodeLabels])),
}


@pytest.mark.parametrize("case", NULLABLE)
def test_columns_of_numbers_load_as_the_numbers_they_hold(table, bias, case):
    change, reference, options = NULLABLE[case]
    options = dict(KINDS, **{"bias_params": bias, "transforms": [EncodeLabels], **options})
    bias_params = options.pop("bias_params")
    ours = loaded(loader(table.assign(**change), bias_params, **options).get_initial_dataset())
    expected = loaded(loader(table.assign(**reference), bias_params, **options).get_initial_dataset())
    for got, want in zip(ours, expected):
        np.testing.assert_array_equal(got, want)
        assert got.dtype.kind in "biuf" and got.dtype == want.dtype


# A label or protected column of text with a missing value, as each form gives it; each
# loads as the object column with NaN in its place (kept without Dropna, not encoded).
TEXT_MISSING = {
    "None in objects": lambda values: np.array([None if pd.isna(v) else v for v in values], dtype=object),
    "pd.NA in objects": lambda values: np.array([NA if pd.isna(v) else v for v in values], dtype=object),
    "string dtype": lambda values: pd.Series(values, dtype="string"),
    "category": lambda values: pd.Series(values, dtype="category"),
}


def same_entries(got, want):
    """Equal arrays of the same dtype, a missing entry the float NaN in both."""
    assert got.dtype == want.dtype and got.shape == want.shape
    missing = pd.isna(want)
    assert (pd.isna(got) == missing).all() and all(type(v) is float for v in got[missing].ravel())
    assert (got[~missing] == want[~missing]).all()


@pytest.mark.parametrize("form", TEXT_MISSING)
@pytest.mark.parametrize("column", ["y", "sex"])
def test_a_missing_text_value_in_the_label_or_protected_column_loads_as_nan(table, bias, column, form):
    values = table[column].to_numpy(dtype=object)
    values[[1, 4]] = np.nan
    options = dict(KINDS, transforms=None, train_valid_test_splits=[[0, 1, 2, 3], [4, 5, 6, 7], [8, 9, 10, 11]])
    ours = loader(table.assign(**{column: TEXT_MISSING[form](values)}), bias, **options)
    expected = loader(table.assign(**{column: values}), bias, **options)
    for got, want in zip(loaded(ours.get_initial_dataset()) + list(ours.get_test_data()),
                         loaded(expected.get_initial_dataset()) + list(expected.get_test_data())):
        same_entries(got, want)
    ds = ours.get_initial_dataset()
    protected = metrics.metric_protected(metrics.demographic_parity, ds.y_valid, ds.y_valid, ds.protected_valid,
                                         "M", "F", "yes", "no")
    assert not any(pd.isna(v) for v in protected["demographic_parity"][1::2])


# (column, values, loader options, what the message says the column holds)
NOT_NUMBERS = {
    "dates": ("age", pd.date_range("2020-01-01", periods=12), {}, "dates (dtype datetime64[ns])"),
    "dates with a time zone": ("age", pd.date_range("2020-01-01", periods=12, tz="UTC"), {},
                               "dates (dtype datetime64[ns, UTC])"),
    "durations": ("hours", pd.to_timedelta(np.arange(12), unit="h"), {}, "durations (dtype timedelta64[ns])"),
    "periods": ("age", pd.period_range("2020-01", periods=12, freq="M"), {}, "periods (dtype period[M])"),
    "intervals": ("age", pd.arrays.IntervalArray.from_breaks(np.arange(13)), {}, "intervals"),
    "text": ("age", [str(v) for v in WHOLE], {}, "text (dtype object)"),
    "string dtype": ("hours", pd.array([str(v) for v in WHOLE], dtype="string"), {}, "text (dtype string)"),
    "dates as objects": ("age", [__import__("datetime").date(2020, 1, d) for d in range(1, 13)], {},
                         "dates (dtype object)"),
    "mixed objects": ("age", [1, "a", 2.0] * 4, {}, "values of mixed kinds"),
    "label of dates": ("y", pd.date_range("2020-01-01", periods=12), dict(transforms=None), "dates"),
    "protected column of periods": ("sex", pd.period_range("2020-01", periods=12, freq="M"),
                                    dict(transforms=None), "periods"),
}


@pytest.mark.parametrize("case", NOT_NUMBERS)
def test_columns_no_model_can_take_are_refused_at_load_naming_them(table, bias, case):
    column, values, options, holds = NOT_NUMBERS[case]
    options = dict(KINDS, **{"transforms": [EncodeLabels], **options})
    with pytest.raises(ValueError, match="column %r holds " % column) as info:
        loader(table.assign(**{column: values}), bias, **options)
    assert holds in str(info.value)
