import pickle

import numpy as np
import pandas as pd
import pytest

from ruvo_core import Dataset

NOTICE = "The training dataset has more than 15 features. We included only the first 15 features in the dataset\n"
ARRAYS = ["x_train", "y_train", "protected_train", "x_valid", "y_valid", "protected_valid"]


def make_parts(n_features, rows=6, valid_rows=3):
    rng = np.random.default_rng(n_features)
    names = np.array([f"f{i}" for i in range(n_features)])
    return dict(
        x_train=rng.normal(size=(rows, n_features)),
        y_train=rng.integers(0, 2, rows),
        protected_train=rng.integers(0, 2, rows),
        x_valid=rng.normal(size=(valid_rows, n_features)),
        y_valid=rng.integers(0, 2, valid_rows),
        protected_valid=rng.integers(0, 2, valid_rows),
        col={"features_col": names, "cat_col": list(names[::2]), "cont_col": list(names[1::2])},
    )


@pytest.mark.parametrize("width, kept, notice", [(15, 15, ""), (16, 15, NOTICE), (40, 15, NOTICE), (3, 3, "")])
def test_feature_cut_keeps_first_fifteen_and_prints_once(capsys, width, kept, notice):
    parts = make_parts(width)
    ds = Dataset(**parts)
    assert capsys.readouterr().out == notice
    assert ds.x_train.shape == (6, kept) and ds.x_valid.shape == (3, kept)
    np.testing.assert_array_equal(ds.x_train, parts["x_train"][:, :kept])
    assert list(ds.get_dataset_column_names()) == [f"f{i}" for i in range(kept)]
    if width > 15:
        assert np.shares_memory(ds.x_train, parts["x_train"])  # a view, not a copy
    else:
        assert ds.x_train is parts["x_train"]


def test_cut_rewrites_callers_col_and_a_second_dataset_cuts_nothing(capsys):
    parts = make_parts(18)
    parts["col"]["cat_col"] = np.array(["f16", "f0", "f3", "f0", "f17"])
    parts["col"]["cont_col"] = np.array(["f1", "f15", "f14"])
    col = parts["col"]
    old_features = col["features_col"]
    first = Dataset(**parts)
    assert first.col is col
    assert list(col["features_col"]) == [f"f{i}" for i in range(15)]
    assert list(old_features) == [f"f{i}" for i in range(18)]  # the old sequence is not changed
    assert col["cat_col"] == ["f0", "f3", "f0"]  # duplicates survive, order kept, lists now
    assert col["cont_col"] == ["f1", "f14"]
    capsys.readouterr()

    again = dict(parts, x_train=first.x_train, x_valid=first.x_valid)
    second = Dataset(**again)
    assert capsys.readouterr().out == ""
    assert second.x_train is first.x_train and second.col is col


def test_list_features_are_cut_to_a_new_list():
    parts = make_parts(16)
    names = [f"f{i}" for i in range(16)]
    parts["col"]["features_col"] = names
    ds = Dataset(**parts)
    assert ds.col["features_col"] == names[:15] and names == [f"f{i}" for i in range(16)]


@pytest.mark.parametrize("width", [15, 16])
def test_stored_arrays_are_read_only_and_callers_flags_follow_the_rules(width):
    parts = make_parts(width)
    neighbours = dict(distances_train=np.ones((6, 2)), indices_train=np.zeros((6, 2), int),
                      distances_valid=np.ones((3, 2)), indices_valid=np.zeros((3, 2), int))
    ds = Dataset(**parts, **neighbours)
    for name in ARRAYS:
        stored = getattr(ds, name)
        assert not stored.flags.writeable
        with pytest.raises(ValueError):
            stored[0] = 1
    cut = width > 15
    for name in ARRAYS:
        caller_writable = cut and name in ("x_train", "x_valid")
        assert parts[name].flags.writeable == caller_writable
    for name, value in neighbours.items():
        assert getattr(ds, name) is value and value.flags.writeable
        value[0, 0] = 7  # still writable


def test_attributes_in_constructor_order_and_getters_return_stored_objects():
    parts = make_parts(4)
    ds = Dataset(**parts, name="base")
    assert list(vars(ds)) == ARRAYS + ["col", "distances_train", "indices_train", "distances_valid",
                                       "indices_valid", "id", "checksum", "name", "history"]
    for name in ARRAYS:
        assert getattr(ds, "get_dataset_" + name)() is parts[name]
    assert ds.get_dataset_cat_col() is parts["col"]["cat_col"]
    assert ds.get_dataset_cont_col() is parts["col"]["cont_col"]
    assert ds.get_dataset_history() is ds.history and ds.get_dataset_checksum() is ds.checksum
    assert ds.get_dataset_id() is ds.id and ds.id.version == 4
    assert ds.name == "base" and ds.distances_train is None


def test_history_without_a_parent_and_the_shared_default_stays_empty():
    datasets = [Dataset(**make_parts(3), name=i) for i in range(3)]
    for ds in datasets:
        assert len(ds.history) == 1
        (entry,) = ds.history
        assert entry[0] is ds.id and entry[1] is ds.name and entry[2] is ds.checksum


def test_history_extends_the_parents_without_changing_it():
    parent = Dataset(**make_parts(3), name="parent")
    parent_history = parent.get_dataset_history()
    child = Dataset(**make_parts(3), history=parent_history, name="child")
    assert len(parent_history) == 1
    assert child.history is not parent_history
    assert child.history[0] is parent_history[0]
    assert child.history[1] == (child.id, "child", child.checksum)
    grandchild = Dataset(**make_parts(3), history=child.history)
    assert [entry[1] for entry in grandchild.history] == ["parent", "child", None]


def test_checksums_follow_the_bytes_within_a_process():
    parts = make_parts(4)
    a = Dataset(**parts)
    b = Dataset(**parts)
    assert a.checksum == b.checksum and a.id != b.id
    assert list(a.checksum) == ARRAYS
    reshaped = dict(make_parts(8, rows=3), x_train=parts["x_train"].reshape(3, 8).copy())
    assert Dataset(**reshaped).checksum["x_train"] == a.checksum["x_train"]
    changed = dict(parts, y_train=parts["y_train"] + 1)
    assert Dataset(**changed).checksum["y_train"] != a.checksum["y_train"]


@pytest.mark.parametrize("x_train", [
    np.arange(40.0).reshape(5, 8),
    np.asfortranarray(np.arange(40.0).reshape(5, 8)),
    np.arange(80.0).reshape(5, 16),  # cut to a strided view
    np.arange(60, dtype=np.int32).reshape(10, 6)[::-2, ::2],
    np.empty((0, 4)),
    np.array([["a", 1], [None, 2.5]], dtype=object),
    np.arange(6, dtype=">i4").reshape(3, 2),
], ids=["c-order", "fortran", "cut-view", "negative-strides", "empty", "object", "big-endian"])
def test_checksum_is_the_hash_of_tobytes(x_train):
    parts = make_parts(x_train.shape[1], rows=len(x_train), valid_rows=len(x_train))
    parts["x_train"] = x_train
    parts["x_valid"] = x_train.copy()
    parts["col"] = {"features_col": np.array([f"f{i}" for i in range(x_train.shape[1])]), "cat_col": [],
                    "cont_col": []}
    ds = Dataset(**parts)
    for name in ARRAYS:
        assert ds.checksum[name] == hash(getattr(ds, name).tobytes())


def test_get_dataset_column_finds_the_first_match_and_fails_for_absent_names():
    parts = make_parts(17)
    parts["col"]["features_col"] = np.array(["a", "b", "a"] + [f"f{i}" for i in range(3, 17)])
    ds = Dataset(**parts)
    train, valid = ds.get_dataset_column("a")
    np.testing.assert_array_equal(train, parts["x_train"][:, 0])
    np.testing.assert_array_equal(valid, parts["x_valid"][:, 0])
    assert not train.flags.writeable
    for missing in ("zz", "f16"):  # f16 was cut away
        with pytest.raises(IndexError):
            ds.get_dataset_column(missing)


@pytest.mark.filterwarnings("ignore:Calling nonzero on 0d arrays:DeprecationWarning")
def test_get_dataset_column_with_a_list_of_names_never_matches():
    parts = make_parts(3)
    parts["col"]["features_col"] = ["f0", "f1", "f2"]
    with pytest.raises(IndexError):
        Dataset(**parts).get_dataset_column("f0")


def test_missing_x_train_message():
    with pytest.raises(ValueError) as info:
        Dataset()
    assert str(info.value) == ("DatasetLoader class is attempting to make an" + " " * 17
                               + "instance of Dataset class without x_train")


WRONG_PARTS = [
    # A stored dataset loads back only as plain numpy arrays of matching shapes.
    (dict(x_train=np.arange(3.0)), ValueError,
     "Dataset's x_train must be two-dimensional (rows by features), not of shape (3,)"),
    (dict(x_valid=np.zeros((3, 3, 1))), ValueError,
     "Dataset's x_valid must be two-dimensional (rows by features), not of shape (3, 3, 1)"),
    (dict(y_train=np.zeros((6, 1))), ValueError, "Dataset's y_train must be one-dimensional, not of shape (6, 1)"),
    (dict(protected_valid=np.zeros(())), ValueError,
     "Dataset's protected_valid must be one-dimensional, not of shape ()"),
    (dict(x_train=[[1.0, 2.0]]), TypeError, "Dataset's x_train must be a numpy.ndarray, not list"),
    (dict(x_train=pd.DataFrame(np.zeros((6, 3)))), TypeError, "Dataset's x_train must be a numpy.ndarray, not DataFrame"),
    (dict(y_train=pd.Series(np.zeros(6))), TypeError, "Dataset's y_train must be a numpy.ndarray, not Series"),
    (dict(protected_train=[0, 1]), TypeError, "Dataset's protected_train must be a numpy.ndarray, not list"),
    (dict(y_valid=None), TypeError, "Dataset's y_valid must be a numpy.ndarray, not None"),
    (dict(x_valid=None), TypeError, "Dataset's x_valid must be a numpy.ndarray, not None"),
    (dict(protected_valid=np.int64(1)), TypeError, "Dataset's protected_valid must be a numpy.ndarray, not int64"),
    (dict(x_train=np.ma.masked_array(np.zeros((6, 3)))), TypeError,
     "Dataset's x_train must be a numpy.ndarray, not MaskedArray"),
    (dict(protected_train=np.zeros(60)), ValueError, "Dataset's protected_train is 60 long for the 6 rows of x_train"),
    (dict(y_train=np.zeros(5)), ValueError, "Dataset's y_train is 5 long for the 6 rows of x_train"),
    (dict(y_valid=np.zeros(6)), ValueError, "Dataset's y_valid is 6 long for the 3 rows of x_valid"),
    (dict(protected_valid=np.zeros(0)), ValueError, "Dataset's protected_valid is 0 long for the 3 rows of x_valid"),
    (dict(x_valid=np.zeros((3, 4))), ValueError, "Dataset's x_valid is 4 wide for the 3 columns of x_train"),
    # Compared before the cut to fifteen features, which would hide the difference.
    (dict(x_train=np.zeros((6, 16)), x_valid=np.zeros((3, 17))), ValueError,
     "Dataset's x_valid is 17 wide for the 16 columns of x_train"),
    (dict(col=[["f0", "f1", "f2"]]), TypeError, "Dataset's col must be a dict or None, not list"),
    (dict(history=()), TypeError, "Dataset's history must be a list, not tuple"),
]


@pytest.mark.parametrize("change, error, message", WRONG_PARTS)
def test_parts_the_loader_would_refuse_are_refused_naming_the_field(capsys, change, error, message):
    parts = make_parts(3)
    parts.update(change)
    with pytest.raises(error) as info:
        Dataset(**parts)
    assert str(info.value) == message
    assert capsys.readouterr().out == ""  # refused before the cut's notice


@pytest.mark.parametrize("change, error", [
    (dict(col=None), TypeError),
    (dict(col={"features_col": np.arange(16)}), KeyError),
])
def test_the_cut_reads_the_feature_lists(change, error):
    parts = make_parts(16)
    parts.update(change)
    with pytest.raises(error):
        Dataset(**parts)


def test_pickles_by_module_path():
    ds = Dataset(**make_parts(3), name="p")
    back = pickle.loads(pickle.dumps(ds))
    assert type(back) is Dataset and back.name == "p" and back.id == ds.id
    np.testing.assert_array_equal(back.x_train, ds.x_train)


@pytest.mark.parametrize("seed", ["0", "123", "random"])
def test_checksum_matches_tobytes_under_any_hash_seed(seed):
    import os
    import subprocess
    import sys

    code = ("import numpy as np; from ruvo_core import Dataset\n"
            "x = np.arange(64.0).reshape(4, 16); y = np.arange(4)\n"
            "ds = Dataset(x_train=x, y_train=y, protected_train=y, x_valid=x, y_valid=y, protected_valid=y,"
            " col={'features_col': list('abcdefghijklmnop'), 'cat_col': [], 'cont_col': []})\n"
            "assert ds.checksum['x_train'] == hash(ds.x_train.tobytes()), 'x'\n"
            "assert ds.checksum['y_train'] == hash(y.tobytes()), 'y'\n")
    env = dict(os.environ, PYTHONHASHSEED=seed)
    subprocess.run([sys.executable, "-c", code], check=True, env=env, capture_output=True)
