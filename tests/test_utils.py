import os
import pathlib
import pickle
import subprocess
import sys

import numpy as np
import pandas as pd
import pytest
from sklearn.model_selection import train_test_split

import ruvo_core
from ruvo_core import flag_biased_groups, guess_cont_cat_col, load_obj, load_sample, save_obj, split_dataset
from ruvo_core.utils import _get_sample_data_path


def kinds(data, names):
    cat, cont = guess_cont_cat_col(data=data, names_col=names)
    assert cat.dtype.kind == "U" and cont.dtype.kind == "U"
    return sorted(cat), sorted(cont)


# ---------------------------------------------------------------- column kinds

@pytest.mark.parametrize("rows, expected_cat", [(1000, []), (1001, ["c"])])
def test_ratio_test_marks_columns_only_beyond_a_thousand_rows(rows, expected_cat):
    frame = pd.DataFrame({"c": np.full(rows, 5, dtype=np.int64), "x": np.arange(rows, dtype=np.int64)})
    assert kinds(frame, list(frame.columns)) == (expected_cat, sorted({"c", "x"} - set(expected_cat)))


@pytest.mark.parametrize("column, categorical", [
    (np.arange(50) % 2 == 0, True),
    (np.array([f"t{i}" for i in range(50)], dtype=object), True),
    (np.arange(50, dtype=np.uint8), True),
    (np.arange(50, dtype=np.int8), True),
    (pd.Categorical([f"t{i}" for i in range(50)]), True),
    (pd.date_range("2020-01-01", periods=50), True),
    (np.arange(50, dtype=np.int16), False),
    (np.arange(50, dtype=np.int32), False),
    (np.linspace(0, 1, 50, dtype=np.float32), False),
    (np.linspace(0, 1, 50), False),
    (np.linspace(0, 1, 50).astype(np.float16), False),
    (pd.array(np.arange(50), dtype="Int64"), True),
    (pd.array(np.linspace(0, 1, 50), dtype="Float64"), True),
], ids=["bool", "object", "uint8", "int8", "category", "datetime", "int16", "int32", "float32", "float64",
        "float16", "Int64", "Float64"])
def test_frame_column_kind_by_dtype(column, categorical):
    frame = pd.DataFrame({"v": column})
    assert kinds(frame, ["v"]) == ((["v"], []) if categorical else ([], ["v"]))


def reference_below(series):
    return len(series.unique()) / len(series) < 0.001


# 2,001 rows: two distinct values are below the ratio, three are not.
@pytest.mark.parametrize("values", [
    [0.0, -0.0],
    [0.0, -0.0, np.nan],
    [np.nan, float("-nan"), 1.0],
    [1.0, 2.0, 3.0],
    [np.inf, -np.inf],
    [np.inf, -np.inf, 0.0],
], ids=["zeros", "zeros-nan", "nans", "three", "infs", "infs-zero"])
@pytest.mark.parametrize("dtype", [np.float64, np.float32])
def test_distinct_count_agrees_with_pandas_unique(values, dtype):
    column = np.resize(np.array(values, dtype=dtype), 2001)
    frame = pd.DataFrame({"v": column})
    expected = reference_below(frame["v"])
    assert kinds(frame, ["v"]) == ((["v"], []) if expected else ([], ["v"]))


def test_mixed_frame_matches_the_pandas_formulation():
    rng = np.random.default_rng(3)
    rows = 5000
    frame = pd.DataFrame({
        "few_ints": rng.integers(0, 4, rows),
        "many_ints": rng.integers(0, 10**6, rows),
        "four_floats": rng.integers(0, 4, rows).astype(float),  # 4 / 5000 is below 0.001
        "five_floats": rng.integers(0, 5, rows).astype(float),  # 5 / 5000 is not
        "uint16": rng.integers(0, 3, rows).astype(np.uint16),
        "text": rng.choice(["a", "b"], rows),
        "cont": rng.normal(size=rows),
    })
    expected_cat = {c for c in frame.columns
                    if reference_below(frame[c]) or str(frame[c].dtype) not in
                    ("int16", "int32", "int64", "float16", "float32", "float64")}
    assert kinds(frame, list(frame.columns)) == (sorted(expected_cat), sorted(set(frame.columns) - expected_cat))
    assert expected_cat == {"few_ints", "four_floats", "uint16", "text"}


def test_numeric_array_uses_the_ratio_only_and_object_array_is_all_categorical():
    numeric = np.column_stack([np.zeros(2500), np.arange(2500.0), np.arange(2500) % 2]).astype(np.float64)
    assert kinds(numeric, np.array(["z", "r", "b"])) == (["b", "z"], ["r"])
    strided = np.asfortranarray(numeric)[:, ::-1]
    assert kinds(strided, np.array(["b", "r", "z"])) == (["b", "z"], ["r"])
    obj = np.array([[1, "a"], [2, "b"]], dtype=object)
    assert kinds(obj, ["n", "t"]) == (["n", "t"], [])


def test_other_data_is_all_continuous_and_names_are_deduplicated():
    assert kinds([[1, 2]], ["a", "b", "a"]) == ([], ["a", "b"])
    assert kinds(None, np.array(["a"])) == ([], ["a"])


def test_frame_labels_and_names_compare_as_values():
    frame = pd.DataFrame({3: np.array(["x", "y"], dtype=object), "v": [1.0, 2.0]})
    cat, cont = guess_cont_cat_col(data=frame, names_col=["3", "v", "ghost"])
    assert list(cat) == ["3"]  # the label, in its text form through dtype=str
    assert sorted(cont) == ["3", "ghost", "v"]  # "3" is not the integer label 3


def test_kinds_come_in_column_order_whatever_the_hash_seed():
    # Segments, bins and resampling draws follow this order: a set's order of strings
    # would make one seeded pipeline give other results in another process.
    code = ("import numpy as np, pandas as pd; from ruvo_core import guess_cont_cat_col; "
            "t = pd.DataFrame({n: ['a', 'b'] if n[0] == 'c' else [1.0, 2.0] for n in %r}); "
            "print([list(a) for a in guess_cont_cat_col(data=t, names_col=list(t.columns))])"
            % ["x9", "c3", "x1", "c7", "c1", "x5", "c0", "x2"])
    outputs = {subprocess.run([sys.executable, "-c", code], capture_output=True, text=True, check=True,
                              env=dict(os.environ, PYTHONHASHSEED=str(seed))).stdout.splitlines()[-1]
               for seed in range(4)}
    assert outputs == {str([["c3", "c7", "c1", "c0"], ["x9", "x1", "x5", "x2"]])}


@pytest.mark.parametrize("data, names, error", [
    (pd.DataFrame({"a": pd.Series([], dtype=float)}), ["a"], ZeroDivisionError),
    (pd.DataFrame({"a": pd.Series([], dtype=object)}), ["a"], ZeroDivisionError),
    (np.empty((0, 2)), ["a", "b"], ZeroDivisionError),
    (pd.DataFrame({"a": [1.0]}), None, TypeError),
    (np.arange(4.0), ["a"], IndexError),
    (np.zeros((2000, 2)), ["a"], IndexError),
])
def test_column_kind_failures(data, names, error):
    with pytest.raises(error):
        guess_cont_cat_col(data=data, names_col=names)


# ---------------------------------------------------------------- row splits

def reference_split(n, splits, seed):
    if splits[2] == 0:
        train, valid = train_test_split(range(n - 1), test_size=splits[1], random_state=seed)
        return tuple(train), tuple(valid), (n - 1,)
    remaining, test = train_test_split(range(n), test_size=splits[2], random_state=seed)
    train, valid = train_test_split(remaining, random_state=seed, test_size=splits[1] / (1 - splits[2]))
    return tuple(train), tuple(valid), tuple(test)


@pytest.mark.parametrize("n, splits, sizes", [
    (10, [0.6, 0.2, 0.2], (6, 2, 2)),
    (20, [0.7, 0.3, 0.0], (13, 6, 1)),
    (20, [0.7, 0.3, 0], (13, 6, 1)),
    (1001, [0.5, 0.25, 0.25], (500, 250, 251)),  # 0.25 / 0.75 * 750 rounds up to 250
])
@pytest.mark.parametrize("seed", [2, 4, 11])
def test_split_sizes_positions_and_cover(n, splits, sizes, seed):
    parts = split_dataset(range(n), splits, seed)
    assert tuple(len(p) for p in parts) == sizes
    assert parts == reference_split(n, splits, seed)
    assert sorted(parts[0] + parts[1] + parts[2]) == list(range(n))
    assert all(type(i) is int for p in parts for i in p)
    if splits[2] == 0:
        assert parts[2] == (n - 1,)
    assert split_dataset(list(range(n)), splits, seed) == parts


def test_training_share_is_not_read():
    frame = pd.DataFrame({"a": range(30)})
    assert split_dataset(frame, [0.0, 0.2, 0.2], 5) == split_dataset(frame, [0.6, 0.2, 0.2], 5)


@pytest.mark.parametrize("n, splits, error", [
    (10, [0.6, 0.2], IndexError),
    (10, [0.8, 0.0, 0.2], ValueError),
    (10, [0.0, 0.2, 1.0], ValueError),
    (10, [0.0, 0.8, 0.2], ValueError),
    (2, [0.7, 0.3, 0.0], ValueError),
])
def test_split_failures(n, splits, error):
    with pytest.raises(error):
        split_dataset(range(n), splits, 1)


# ---------------------------------------------------------------- object files

def test_save_and_load_object_files(tmp_path):
    save_obj({"a": [1, 2]}, "m", str(tmp_path) + "/")
    assert (tmp_path / "m.pkl").read_bytes()[:2] == b"\x80\x04"  # protocol 4
    assert load_obj("m", tmp_path) == {"a": [1, 2]}
    save_obj("second", "m", str(tmp_path) + "/")
    assert load_obj("m", tmp_path) == "second"
    save_obj(1, "m", str(tmp_path / "out"))  # no separator is added
    assert (tmp_path / "outm.pkl").exists()


@pytest.mark.parametrize("call, error", [
    (lambda d: save_obj(1, "m", d), TypeError),
    (lambda d: load_obj("m", str(d)), TypeError),
    (lambda d: load_obj("absent", d), FileNotFoundError),
    (lambda d: save_obj(1, "m", str(d / "no" / "such") + "/"), FileNotFoundError),
    (lambda d: save_obj(lambda: 0, "m", str(d) + "/"), (pickle.PicklingError, AttributeError)),
])
def test_object_file_failures(tmp_path, call, error):
    with pytest.raises(error):
        call(tmp_path)


def test_unpicklable_object_leaves_the_file_closed(tmp_path):
    with pytest.raises(Exception):
        save_obj([1, lambda: 0], "m", str(tmp_path) + "/")
    save_obj(2, "m", str(tmp_path) + "/")  # the half-written file can be rewritten
    assert load_obj("m", tmp_path) == 2


# ---------------------------------------------------------------- sample data

@pytest.fixture
def sample_folder(tmp_path, monkeypatch):
    """The package as one module file in tmp_path, with its sample folder beside it."""
    monkeypatch.setattr(ruvo_core, "__file__", str(tmp_path / "ruvo_core.cpython-311-x86_64-linux-gnu.so"))
    folder = tmp_path / "ruvo_core" / "sample_data"
    folder.mkdir(parents=True)
    return folder


def test_sample_path_beside_a_module_file_or_inside_a_source_package(tmp_path, sample_folder, monkeypatch):
    assert _get_sample_data_path() == sample_folder
    assert _get_sample_data_path("other") == sample_folder.parent / "other"
    monkeypatch.setattr(ruvo_core, "__file__", str(tmp_path / "pkg" / "__init__.py"))
    assert _get_sample_data_path() == tmp_path / "pkg" / "sample_data"


def test_load_sample_prefers_pkl_then_csv_then_the_name_itself(sample_folder):
    (sample_folder / "m.csv").write_text("a,b\n1,x\n2,y\n")
    expected = pd.DataFrame({"a": [1, 2], "b": ["x", "y"]})
    pd.testing.assert_frame_equal(load_sample("m"), expected)
    pd.testing.assert_frame_equal(load_sample("m.csv"), expected)
    with open(sample_folder / "m.pkl", "wb") as f:
        pickle.dump({"pickled": True}, f)
    assert load_sample("m") == {"pickled": True}
    (sample_folder / "m.txt").write_text("plain")
    handle = load_sample("m.txt")
    assert handle.closed and pathlib.Path(handle.name) == sample_folder / "m.txt"
    with pytest.raises(FileNotFoundError):
        load_sample("absent")


@pytest.fixture
def outside(sample_folder):
    """A pickle beside the sample folder that a load must never reach, and one inside it."""
    evil = sample_folder.parent / "evil.pkl"
    with open(evil, "wb") as f:
        pickle.dump("outside", f)
    (sample_folder / "sub").mkdir()
    (sample_folder / "sub" / "m.csv").write_text("a\n1\n")
    (sample_folder / "out.pkl").symlink_to(evil)
    return evil


@pytest.mark.parametrize("name", ["../evil", "../evil.pkl", "sub/../../evil", "out", "", ".", "sub/..",
                                  "../sample_data_x/m", "ABSOLUTE"])
def test_load_sample_refuses_names_outside_its_folder(sample_folder, outside, name):
    if name == "ABSOLUTE":
        name = str(outside.with_suffix(""))
    with pytest.raises(ValueError) as info:
        load_sample(name)
    assert str(info.value) == ("load_sample(%r): not the name of a file inside the sample folder; the bundled samples "
                               "are ['out']" % name)


def test_load_sample_inside_a_subfolder_and_unknown_names(sample_folder, outside):
    assert load_sample("sub/m").a.tolist() == [1]
    with pytest.raises(FileNotFoundError) as info:
        load_sample("absent")
    assert info.value.__notes__ == ["the bundled samples are ['out']"]


def test_bundled_adult_table():
    adult = load_sample("adult")
    assert adult.shape == (32541, 15)
    assert list(adult.columns[[0, 9, 14]]) == ["age", "sex", "income"]
    assert set(adult["income"]) == {">50K", "<=50K"}
    assert (_get_sample_data_path() / "README.md").exists()


# ---------------------------------------------------------------- biased groups

SCORES = {"A": 5.0, "B": float("nan"), "C": 3.0, "D": -1.0, "E": 4.0}


@pytest.mark.parametrize("scores, cutoff, expected", [
    (SCORES, 0.5, ["A", "E"]),
    (SCORES, 1.0, ["A", "E", "C"]),
    (SCORES, 1, ["A", "E", "C"]),
    ({f"g{i}": 7.0 - i for i in range(7)}, 0.3, ["g0", "g1"]),
    ({i: 100.0 - i for i in range(100)}, 0.29, list(range(28))),
    (SCORES, 0, []),
    ({}, 0.5, []),
    ({"a": float("nan"), "b": np.nan}, 1.0, []),
    ({"x": 1.0, "y": 2.0, "z": 1.0, "w": 2.0}, 1.0, ["y", "w", "x", "z"]),
    ({"a": 0.0, "b": 2.0, "c": -3.0}, 1.0, ["b"]),
    ({k: float(v) for k, v in zip("abcde", range(5, 0, -1))}, -0.2, ["a", "b", "c", "d"]),
    ({"a": np.float64(0.5), "b": np.float32(0.7)}, 1.0, ["b", "a"]),
])
def test_flag_biased_groups(scores, cutoff, expected):
    before = dict(scores)
    assert flag_biased_groups(scores, cutoff) == expected
    assert list(scores) == list(before)


FIVE = {k: float(v) for k, v in zip("abcde", range(5, 0, -1))}


@pytest.mark.parametrize("scores, cutoff, error", [
    ({"a": None}, 1.0, TypeError),
    ({"a": "x"}, 1.0, TypeError),
])
def test_flag_biased_groups_failures(scores, cutoff, error):
    with pytest.raises(error):
        flag_biased_groups(scores, cutoff)


# Anything but a real number would still multiply: text "3" is repeated ten times and
# read as 3333333333, a bool counts as 0 or 1.
@pytest.mark.parametrize("cutoff", ["3", "0.5", b"3", [1], (0.5,), None, True, False, np.True_, 1j,
                                    __import__("decimal").Decimal("0.5"), np.array([0.5]),
                                    np.timedelta64(1)],
                         ids=lambda c: type(c).__name__ + ":" + repr(c))
def test_flag_biased_groups_refuses_a_cutoff_that_is_not_a_number(cutoff):
    with pytest.raises(TypeError, match=r"^cutoff must be a number") as info:
        flag_biased_groups(FIVE, cutoff)
    assert str(info.value).endswith("not " + type(cutoff).__name__)


def test_flag_biased_groups_refuses_a_nan_cutoff():
    with pytest.raises(ValueError, match=r"^cutoff must be a number, not nan"):
        flag_biased_groups(FIVE, float("nan"))


@pytest.mark.parametrize("cutoff, expected", [
    (np.int64(1), ["a", "b", "c", "d", "e"]),
    (np.float32(0.4), ["a", "b"]),
    (np.float64(0.4), ["a", "b"]),
    (__import__("fractions").Fraction(3, 5), ["a", "b", "c"]),
    # above 1 takes all; below 0 leaves out that many from the low end
    (2.5, ["a", "b", "c", "d", "e"]),
    (float("inf"), ["a", "b", "c", "d", "e"]),
    (-0.2, ["a", "b", "c", "d"]),
    (np.float64(-0.4), ["a", "b", "c"]),
    (float("-inf"), []),
    # shares whose product with the count overflows an int conversion
    (1e308, ["a", "b", "c", "d", "e"]),
    (np.float32(3e38), ["a", "b", "c", "d", "e"]),
    (-1e308, []),
    (__import__("fractions").Fraction(10 ** 400, 3), ["a", "b", "c", "d", "e"]),
])
def test_flag_biased_groups_takes_any_real_cutoff(cutoff, expected):
    assert flag_biased_groups(FIVE, cutoff) == expected


@pytest.mark.parametrize("name", ["guess_cont_cat_col", "split_dataset", "save_obj", "load_obj", "load_sample",
                                  "flag_biased_groups"])
def test_functions_pickle_by_reference(name):
    func = getattr(ruvo_core, name)
    assert func is getattr(ruvo_core.utils, name)
    assert pickle.loads(pickle.dumps(func)) is func
