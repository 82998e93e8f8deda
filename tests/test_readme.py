"""What README.md shows a user, checked against what the library does: its examples are
read out of the README itself and run, so that the two cannot drift apart."""
import ast
import contextlib
import io
import pathlib
import re
import textwrap

import pytest

README = (pathlib.Path(__file__).resolve().parents[1] / "README.md").read_text()


def code_block_after(marker):
    """The first indented code block after the line holding `marker`, dedented."""
    lines = README.splitlines()
    start = next(i for i, line in enumerate(lines) if marker in line)
    block, started = [], False
    for line in lines[start + 1:]:
        if line.startswith("    ") or (started and not line.strip()):
            started = True
            block.append(line)
        elif started:
            break
    return textwrap.dedent("\n".join(block)).strip("\n")


def rounded(value):
    """`value` with its floats rounded to the 2 decimals the README shows."""
    if isinstance(value, float):
        return round(value, 2)
    if isinstance(value, dict):
        return {k: rounded(v) for k, v in value.items()}
    if isinstance(value, (list, tuple)):
        return type(value)(rounded(v) for v in value)
    return value


def shown_results():
    """{method name: the dictionary the README prints for it} from "The numbers"."""
    block = code_block_after('named `"Base"` and `"Deb"`')
    pieces = re.findall(r"(get_\w+)\(\)\s+(\{.*?\})\s*(?=get_|\Z)", block, re.S)
    return {name: ast.literal_eval(text) for name, text in pieces}


def shown_metric_rows():
    """The (kind, result) pairs of the README's stored-metrics example, from its comments."""
    block = code_block_after("stored as lists, NaN as the text")
    rows = re.findall(r"^# (\w+) (\{.*\})$", block, re.M)
    return [(kind, ast.literal_eval(result)) for kind, result in rows], block


@pytest.fixture
def readme_example(recording_db, capsys):
    """The pipelines of the README's "Using it" example, run as the README runs them."""
    namespace = {}
    exec(code_block_after("## Using it"), namespace)
    capsys.readouterr()
    return namespace


def test_the_readme_example_returns_the_numbers_the_readme_prints(readme_example):
    shown = shown_results()
    assert sorted(shown) == ["get_diff_metrics", "get_metrics_for_pipeline", "get_protected_metrics"]
    baseline, debias = readme_example["baseline"], readme_example["debias"]
    assert (baseline.name, debias.name) == ("Base", "Deb")
    for pipeline in (baseline, debias):
        for method, expected in shown.items():
            assert rounded(getattr(pipeline, method)()) == expected, (pipeline.name, method)

    rows, snippet = shown_metric_rows()
    assert [kind for kind, _ in rows] == ["computed", "protected"]
    printed = io.StringIO()
    with contextlib.redirect_stdout(printed):
        exec(snippet, dict(readme_example))
    lines = [line.split(" ", 1) for line in printed.getvalue().splitlines()]
    assert [(kind, rounded(ast.literal_eval(result))) for kind, result in lines] == rows
