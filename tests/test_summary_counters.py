"""The summary counters element on the real counter base."""

import xml.etree.ElementTree as ET

import pytest

from kelvor.halvex.exceptions.wembrix import TypeMismatchError
from kelvor.halvex.results.summary import Summary
from kelvor.halvex.toplevel.brastel import Brastel
from kelvor.results import ResultCounter

COUNTERS = ["aborted", "passed", "passx", "blocked", "skipped", "errored", "failed", "unknown", "never_ran"]
SUMMARY_TAGS = ["abort", "pass", "passx", "fail", "block", "skip", "error", "never_ran", "unknown",
                "total", "success_rate"]
RESULTSONLY_TAGS = ["aborted", "passed", "passx", "failed", "blocked", "skipped", "errored", "unknown",
                    "never_ran", "total", "success_rate"]


def summary_node(s):
    parent = ET.Element("parent")
    assert s.generate_dom(parent) is None
    (node,) = list(parent)
    assert node.tag == "summary" and node.attrib == {}
    return [(child.tag, child.text) for child in node]


def resultsonly(s):
    root = ET.Element("jobSummary")
    ET.SubElement(root, "jobName")
    assert s.generate_resultsonly_dom(root) is None
    return [(child.tag, child.text) for child in root][1:]


def test_fresh_summary():
    s = Summary()
    assert isinstance(s, Brastel) and isinstance(s, ResultCounter)
    assert Summary.__bases__ == (Brastel, ResultCounter)
    assert list(vars(s).items()) == [(name, 0) for name in COUNTERS]
    assert s.tag == "summary" and "tag" not in vars(s)
    expected_tail = [("total", str(s.total)), ("success_rate", str(s.success_rate))]
    assert summary_node(s) == [(tag, "0") for tag in SUMMARY_TAGS[:9]] + expected_tail
    assert resultsonly(s) == [(tag, "0") for tag in RESULTSONLY_TAGS[:9]] + expected_tail


@pytest.mark.parametrize(
    "values, summary_texts, resultsonly_texts",
    [
        # integer and text counters are written alike
        ({"passed": 3, "failed": "2"}, {"pass": "3", "fail": "2"}, {"passed": "3", "failed": "2"}),
        # never_ran before unknown in one form, after it in the other
        ({"unknown": 1, "never_ran": 4}, {"unknown": "1", "never_ran": "4"}, {"unknown": "1", "never_ran": "4"}),
        # none: plain text "None" in the summary node, empty in the results-only form
        ({"blocked": None}, {"block": "None"}, {"blocked": ""}),
        ({"never_ran": None}, {"never_ran": ""}, {"never_ran": ""}),
        # booleans are integers to the validator; written "True" or "1"
        ({"passed": True}, {"pass": "True"}, {"passed": "1"}),
        ({"unknown": False}, {"unknown": "0"}, {"unknown": "0"}),
    ],
)
def test_set_args_and_both_forms(values, summary_texts, resultsonly_texts):
    s = Summary()
    assert s.set_args(clienthost="h", pid="1", **values) is None
    for name, value in values.items():
        assert getattr(s, name) is value
    got = dict(summary_node(s))
    assert [tag for tag, _ in summary_node(s)] == SUMMARY_TAGS
    for tag, text in summary_texts.items():
        assert got[tag] == text
    assert got["total"] == str(s.total) and got["success_rate"] == str(s.success_rate)
    got = dict(resultsonly(s))
    assert [tag for tag, _ in resultsonly(s)] == RESULTSONLY_TAGS
    for tag, text in resultsonly_texts.items():
        assert got[tag] == text


def test_set_args_checks_every_counter_before_storing():
    s = Summary()
    s.set_args(passed=2)
    with pytest.raises(TypeMismatchError):
        s.set_args(aborted=7, skipped=1.5)
    with pytest.raises(TypeMismatchError):
        s.set_args(never_ran=[1])
    assert [getattr(s, n) for n in COUNTERS] == [0, 2, 0, 0, 0, 0, 0, 0, 0]
    s.set_args(clienthost="h", pid="1")
    assert [getattr(s, n) for n in COUNTERS] == [0, 2, 0, 0, 0, 0, 0, 0, 0]


def test_counter_base_access_and_weight():
    s = Summary()
    s.passed += 1
    s.failed += 1
    s.set_args(errored="2")
    assert s["passed"] == 1 and s["errored"] == "2"
    d = s.to_dict()
    assert {k: d[k] for k in COUNTERS} == {**{n: 0 for n in COUNTERS}, "passed": 1, "failed": 1, "errored": "2"}
    assert d["total"] == s.total == 4
    # weight is never set by the element itself, yet readable
    assert "weight" not in vars(s)
    assert isinstance(s.weight, float)
    s.weight = 0.5
    assert "weight" not in [tag for tag, _ in summary_node(s) + resultsonly(s)]


def test_base_chain_runs_before_counters():
    calls = []

    class Base:
        def __init__(self):
            calls.append(vars(self).copy())
            self.base_field = 1
            super().__init__()

    class Counted(Summary, Base):
        pass

    c = Counted()
    assert calls == [{}]
    assert list(vars(c))[0] == "base_field"
    with pytest.raises(TypeError, match="takes 1 positional argument"):
        Summary(1)
