import pytest

from child_cases import outcomes_fixture, run_cases

CODE = r"""
import ctypes, os, sys, time

def run(case):
    if case == "crash":
        sys.stderr.write("before the crash\n")
        ctypes.string_at(0)
    if case == "raise":
        raise ValueError("raised by the case")
    if case == "hang":
        time.sleep(60)
    if case == "exit":
        os._exit(3)
    print("a line of the case's own")
    return case
"""

# A case that kills or stops its child is reported, and every case after it still runs.
EXPECTED = {
    "first": ("done", "first"),
    "crash": ("died (signal 11)", None),
    ("a", 1): ("done", ["a", 1]),
    "raise": ("raised", "ValueError: raised by the case"),
    "hang": ("timed out", None),
    "exit": ("died (exit status 3)", None),
    "last": ("done", "last"),
}


outcomes = outcomes_fixture(CODE, EXPECTED, timeout=3)


@pytest.mark.parametrize("case", EXPECTED)
def test_each_case_ends_as_its_child_did(outcomes, case):
    outcome = outcomes[case]
    status, value = EXPECTED[case]
    assert (outcome.case, outcome.status) == (case, status), outcome
    if outcome.status == "raised":
        assert value in outcome.value
    else:
        assert outcome.value == value


@pytest.mark.parametrize("case, text", [("crash", "before the crash"), ("crash", "in run"), ("hang", "in run")])
def test_stderr_holds_what_the_child_wrote_during_the_case(outcomes, case, text):
    assert text in outcomes[case].stderr and "@@ case" not in outcomes[case].stderr, outcomes[case].stderr


def test_a_child_that_cannot_start_fails_every_case():
    found = run_cases("import a_module_that_is_not_there\n", ["x", "y"])
    assert [o.status for o in found.values()] == ["died (exit status 1)"] * 2
    assert all("a_module_that_is_not_there" in o.stderr for o in found.values())


def test_a_crash_as_the_child_exits_is_blamed_on_its_case():
    code = "import atexit, os\n\ndef run(case):\n    if case == 'at exit':\n        atexit.register(os.abort)\n"
    found = run_cases(code, ["before", "at exit", "after"])
    assert {case: o.status for case, o in found.items()} == {
        "before": "done", "at exit": "died at exit (signal 6)", "after": "done"}
