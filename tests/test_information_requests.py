"""Results and their counting, the unittest switch, the suite's package tree,
summary counts, run and init information, checkpoints and the abort of the
run, requested of a server object in the test's own process.

The contexts are real report elements pushed on the caller's stack; where a
row checks what a container receives, the container is replaced by one that
records its calls.
"""

import pytest

from kelvor.halvex import molvane
from kelvor.halvex.exceptions.fennore import InvalidOperationError, UnknownClientError
from kelvor.halvex.exceptions.wembrix import MissingArgError, TypeMismatchError

from request_contexts import HOST, PID, WHO, Server, Tree, log_text, release_package_handlers, stack

COUNTERS = ["aborted", "passed", "failed", "blocked", "skipped", "errored", "unknown", "passx", "never_ran"]


@pytest.fixture
def server(tmp_path):
    s = Server(str(tmp_path / "logs"), "halvex.log")
    s.register_client(HOST, PID, "runner", "0")
    yield s
    release_package_handlers()


@pytest.fixture
def tree(server, tmp_path):
    return Tree(server, tmp_path)


class Recorder:
    """Takes the place of a run- or init-information container."""

    def __init__(self):
        self.calls = []

    def set_args(self, **values):
        self.calls.append(values)

    def watch(self, container):
        """Record in place of the container's own set_args, keeping the
        container (its holder's printed form reads it)."""
        container.set_args = self.set_args
        return self


def counts(summary):
    return {name: getattr(summary, name) for name in COUNTERS}


def zero():
    return {name: 0 for name in COUNTERS}


def refused(server, mode, call, message):
    """Run a refused request in `mode`: the message is logged, Strict faults
    with 111 without closing the caller's contexts, Lenient answers none."""
    before = stack(server)
    if mode == "strict":
        with pytest.raises(InvalidOperationError) as err:
            call()
        assert err.value.faultCode == 111 and err.value.faultString.endswith(message)
    else:
        assert call() is None
    assert message in log_text(server)
    assert server.client_stops == [] and stack(server) == before


# ------------------------------------------------------------ results


# When a context's result counts: always, never, or under a switch.
COUNTED = {
    "testcase": "always", "subtest": "always", "script": "always",
    "common": "count common", "modify": "never",
    "section": "unittest", "setup": "never", "script section": "never",
    # The chain of these two reaches elements without a summary.
    "subtest section": "never", "testcase common": "never",
    "step": "never", "subsection": "never", "job": "never", "handler": "never", "qohandler": "never",
}
WITHOUT_RESULT = {"script", "handler", "qohandler"}


@pytest.mark.parametrize("where", list(COUNTED))
@pytest.mark.parametrize("value, stored, counter", [
    ("Passed", "passed", "passed"), ("NEVER_RAN", "never_ran", "never_ran"), ("pass", "pass", None),
])
@pytest.mark.parametrize("unittest", [False, True])
@pytest.mark.parametrize("count_common", [True, False])
def test_result_counting(server, tree, where, value, stored, counter, unittest, count_common):
    tree.suite.initinfo.params.report.count_common_result_summary = count_common
    server.set_sectiontype(dict(WHO, unittest=unittest))
    cur = tree.enter(server, where)
    request = dict(WHO, result={"mode": "override", "value": value})
    assert server.set_result(request) is None
    assert request["result"]["value"] == stored

    if where not in WITHOUT_RESULT:
        assert (cur.result.value, cur.result.attrs["mode"]) == (stored, "override")
    rule = COUNTED[where]
    counted = counter is not None and (rule == "always" or (rule == "count common" and count_common)
                                       or (rule == "unittest" and unittest))
    expected = zero()
    if counted:
        expected[counter] = 1
    assert counts(tree.script.summary) == expected
    assert counts(tree.suite.summary) == expected
    # The request is not lost on the way: the stack is as it was.
    assert stack(server)[-1] is cur


def test_each_call_counts(server, tree):
    tree.enter(server, "testcase")
    for _ in range(2):
        server.set_result(dict(WHO, result={"value": "passed"}))
    assert tree.script.summary.passed == 2 and tree.suite.summary.passed == 2


@pytest.mark.parametrize("script_count, suite_count, script_after, suite_after", [
    ("3", 5, 4, 6),
    (None, "x", 1, 1),
    ("2.5", " 7 ", 1, 8),
])
def test_counting_goes_on_from_summary_counts(server, tree, script_count, suite_count, script_after, suite_after):
    tree.enter(server, "script")
    server.set_summary(dict(WHO, passed=script_count))
    server._clients.find_client(HOST, PID).ctx_stack[:] = [tree.suite]
    server.set_summary(dict(WHO, passed=suite_count))
    assert (tree.script.summary.passed, tree.suite.summary.passed) == (script_count, suite_count)
    tree.enter(server, "testcase")
    server.set_result(dict(WHO, result={"value": "passed"}))
    assert tree.script.summary.passed == script_after and type(tree.script.summary.passed) is int
    assert tree.suite.summary.passed == suite_after and type(tree.suite.summary.passed) is int
    assert tree.script.summary.total == script_after


@pytest.mark.parametrize("where, sent, error", [
    ("none", dict(WHO, result={"value": "passed"}), AttributeError),
    ("testcase", dict(WHO), KeyError),
    ("testcase", dict(WHO, result=None), TypeError),
    ("testcase", dict(WHO, result={"value": 1}), TypeMismatchError),
    ("testcase", dict(WHO, result={"mode": "auto"}), MissingArgError),
    ("testcase", {"clienthost": HOST, "pid": 1, "result": {"value": "passed"}}, TypeMismatchError),
])
def test_result_requests_that_fail(server, tree, where, sent, error):
    tree.enter(server, where)
    with pytest.raises(error):
        server.set_result(sent)
    assert counts(tree.script.summary) == zero() and counts(tree.suite.summary) == zero()
    assert tree.testcase.result.value != "passed"
    assert "Entering set_result" in log_text(server)


def test_result_without_value_outside_every_row(server, tree):
    tree.enter(server, "step")
    tree.step.result.set_args(value="x")
    with pytest.raises(KeyError):
        server.set_result(dict(WHO))
    tree.enter(server, "handler")
    assert server.set_result(dict(WHO)) is None


def test_set_sectiontype(server, tree):
    tree.enter(server, "suite")
    for value in (True, False, None):
        assert server.set_sectiontype(dict(WHO, unittest=value)) is None
        assert server._unittest is value
    with pytest.raises(TypeMismatchError):
        server.set_sectiontype(dict(WHO, unittest=1))
    with pytest.raises(MissingArgError):
        server.set_sectiontype(dict(WHO))
    with pytest.raises(UnknownClientError):
        server.set_sectiontype({"clienthost": HOST, "pid": "9", "unittest": True})
    assert server._unittest is None
    assert "Entering set_sectiontype" not in log_text(server)


# ------------------------------------------------------------ package tree, summary, attributes


@pytest.mark.parametrize("mode", ["strict", "lenient"])
def test_package_tree(server, tree, mode):
    server.set_mode({"mode": mode})
    tree.enter(server, "suite")
    vund = tree.suite.initinfo.vund
    assert server.set_vund(dict(WHO, path="/pkgs", version="1.2")) is None
    assert (vund.path, vund.version) == ("/pkgs", "1.2")
    assert server.add_vund_packages(dict(WHO, packages=[["a", "1"], ("b", "2")])) is None
    assert server.add_vund_packages(dict(WHO, packages=None)) is None
    assert [(p.name, p.version) for p in vund.packages] == [("a", "1"), ("b", "2")]
    with pytest.raises(MissingArgError):
        server.add_vund_packages(dict(WHO))
    with pytest.raises(TypeMismatchError):
        server.add_vund_packages(dict(WHO, packages={"a": "1"}))

    tree.enter(server, "script")
    message = "INVALID_OPERATION. Cannot ' set vund ' in %r." % tree.script
    refused(server, mode, lambda: server.set_vund(dict(WHO, path="/x")), message)
    refused(server, mode, lambda: server.add_vund_packages(dict(WHO, packages=[["c", "3"]])), message)
    assert vund.path == "/pkgs" and len(vund.packages) == 2


@pytest.mark.parametrize("mode", ["strict", "lenient"])
def test_set_summary(server, tree, mode):
    server.set_mode({"mode": mode})
    tree.enter(server, "script")
    assert server.set_summary(dict(WHO, passed=3, unknown="2", never_ran=1, total=99)) is None
    assert (tree.script.summary.passed, tree.script.summary.unknown, tree.script.summary.never_ran) == (3, "2", 1)
    assert tree.suite.summary.passed == 0
    with pytest.raises(TypeMismatchError):
        server.set_summary(dict(WHO, failed=1.5))
    assert tree.script.summary.failed == 0

    tree.enter(server, "testcase")
    message = "INVALID_OPERATION. Cannot ' set summary ' in %r." % tree.testcase
    refused(server, mode, lambda: server.set_summary(dict(WHO, passed=7)), message)
    assert tree.script.summary.passed == 3


def test_set_attribute_in_a_handler_run(server, tree):
    run = tree.enter(server, "qohandler")
    assert server.set_attribute(dict(WHO, name="renamed", description="ignored")) is None
    assert run.name == "renamed"


# ------------------------------------------------------------ run information


@pytest.mark.parametrize("request_name, values, where, received", [
    ("set_runinfo", {"comment": "c", "diag": "d"}, "testcase",
     [{"comment": "c", "diag": "d", "clienthost": HOST, "pid": PID}]),
    ("pause", {"condition": "c", "pausefile": "f"}, "section", "pause"),
    ("abort", {"condition": "c", "abortfile": "f"}, "handler", "abort"),
    ("add_pelgrun", {"name": "n", "value": "v"}, "job", "pelgrun"),
    ("add_pelgrun", {"name": "n", "value": "v", "extra": 1}, "clean", "pelgrun"),
    ("unpause", {}, "step", [{"unpause": "1", "clienthost": HOST, "pid": PID}]),
    ("set_runinfo", {"comment": "c"}, "subsection", [{"comment": "c", "clienthost": HOST, "pid": PID}]),
])
def test_what_the_run_information_receives(server, tree, request_name, values, where, received):
    cur = tree.enter(server, where)
    cur.runinfo = Recorder()
    request = dict(WHO, **values)
    assert getattr(server, request_name)(request) is None
    if isinstance(received, str):
        # The entry holds the request itself.
        assert cur.runinfo.calls == [{received: request, "clienthost": HOST, "pid": PID}]
        assert cur.runinfo.calls[0][received] is request
    else:
        assert cur.runinfo.calls == received
    text = log_text(server)
    assert "Entering set_runinfo" in text
    assert ("Entering %s" % request_name in text) is (request_name != "unpause")


@pytest.mark.parametrize("where", ["section", "testcase", "subtest"])
def test_a_handler_run_keeps_its_last_run_information(server, tree, where):
    tree.enter(server, where)
    server.start_qohandler(dict(WHO, name="r"))
    run = stack(server)[-1]
    assert run.runinfo is None
    server.pause(dict(WHO, condition="c", pausefile="f"))
    first = run.runinfo
    assert len(first.pauses) == 1
    server.unpause(dict(WHO))
    assert run.runinfo is not first and run.runinfo.pauses == []
    server.set_runinfo(dict(WHO, comment="last"))
    assert run.runinfo.comments.items == ["last"]


@pytest.mark.parametrize("where", ["none", "suite", "script"])
@pytest.mark.parametrize("mode", ["strict", "lenient"])
def test_run_information_refusals(server, tree, where, mode):
    server.set_mode({"mode": mode})
    cur = tree.enter(server, where)
    refused(server, mode, lambda: server.set_runinfo(dict(WHO, comment="c")),
            "NO_RUNINFO. The current context %r does not have runinfo section." % cur)
    for request_name, values, text in [
        ("add_pelgrun", {"name": "n", "value": "v"}, " add pelgrun "),
        ("abort", {"condition": "c", "abortfile": "f"}, " abort "),
        ("pause", {"condition": "c", "pausefile": "f"}, " pause "),
        ("unpause", {}, " unpause "),
    ]:
        refused(server, mode, lambda: getattr(server, request_name)(dict(WHO, **values)),
                "INVALID_OPERATION. Cannot '%s' in %r." % (text, cur))
    assert "Entering set_runinfo" in log_text(server)


@pytest.mark.parametrize("request_name, values, key", [
    ("add_pelgrun", {"name": "n"}, "value"),
    ("add_pelgrun", {}, "name"),
    ("abort", {"condition": "c"}, "abortfile"),
    ("pause", {"pausefile": "f"}, "condition"),
    ("unpause", {"pid": PID}, "clienthost"),
    ("set_runinfo", {"clienthost": HOST}, "pid"),
    ("set_initinfo", {}, "pid"),
    ("set_ancestor_initinfo", {"pid": PID}, "clienthost"),
    ("add_checkpoint", {"name": "n"}, "result"),
    ("abort_testsuite", {"time": "t"}, "pid"),
    ("set_vund", {}, "pid"),
    ("set_summary", {"pid": PID}, "clienthost"),
    ("set_sectiontype", {"pid": PID, "clienthost": HOST}, "unittest"),
])
def test_missing_keys_fail_before_the_lookup(server, request_name, values, key):
    values = dict(values, pid="999") if "pid" in values else dict(values)  # an unknown client
    with pytest.raises(MissingArgError) as err:
        getattr(server, request_name)(values)
    assert err.value.message == "Argument %s not provided" % key


# ------------------------------------------------------------ init information


@pytest.mark.parametrize("where, accepted", [
    ("testcase", True), ("subtest", True), ("script", True), ("suite", True), ("clean", True),
    ("section", False), ("step", False), ("subsection", False), ("qohandler", False), ("job", False),
    ("none", False),
])
@pytest.mark.parametrize("mode", ["strict", "lenient"])
def test_set_initinfo(server, tree, where, accepted, mode):
    server.set_mode({"mode": mode})
    cur = tree.enter(server, where)
    request = dict(WHO, script="s.py", pargs="-x")
    if not accepted:
        refused(server, mode, lambda: server.set_initinfo(request),
                "NO_INITINFO. The current context %r does not have initinfo section." % cur)
        return
    cur.initinfo = Recorder()
    assert server.set_initinfo(request) is None
    assert cur.initinfo.calls == [request]


def test_init_information_of_a_handler_section_takes_no_values(server, tree):
    section = tree.enter(server, "handler")
    with pytest.raises(AttributeError):
        server.set_initinfo(dict(WHO, script="s"))
    with pytest.raises(AttributeError):
        server.set_ancestor_initinfo(dict(WHO, script="s", generations=0))
    tree.script.initinfo = Recorder()
    server.set_ancestor_initinfo(dict(WHO, pargs="p"))
    assert tree.script.initinfo.calls == [dict(WHO, pargs="p")]
    assert section.initinfo.logfile.filepath == ""


# where, generations (absent: no key), the element that receives, or the
# outcome: a refusal naming the current context, or the end of the walk.
ANCESTORS = [
    ("section", "absent", "testcase"),
    ("step", 2, "testcase"),
    ("step", "absent", "refused"),
    ("testcase", 0, "testcase"),
    ("testcase", -3, "testcase"),
    ("testcase", 1, "script"),
    ("testcase", 3, "suite"),
    ("testcase", 4, "refused"),
    ("testcase", 5, "walk ends after 4"),
    ("testcase", 10 ** 30, "walk ends after 4"),
    ("subtest section", 2, "testcase"),
    ("qohandler", 2, "testcase"),
    ("detached", 1, "refused"),
    ("detached", 2, "walk ends after 1"),
    ("none", 0, "refused"),
]


@pytest.mark.parametrize("where, generations, outcome", ANCESTORS)
def test_ancestor_walk(server, tree, where, generations, outcome):
    server.set_mode({"mode": "lenient"})
    if where == "detached":
        cur = molvane.Kavrin("alone")
        alone = Recorder().watch(cur.initinfo)
        server._push_context(cur, HOST, PID)
    else:
        cur = tree.enter(server, where)
    targets = {name: Recorder().watch(element.initinfo)
               for name, element in [("testcase", tree.testcase), ("script", tree.script), ("suite", tree.suite)]}
    request = dict(WHO, script="s.py")
    if generations != "absent":
        request["generations"] = generations

    if outcome.startswith("walk ends"):
        with pytest.raises(StopIteration) as err:
            server.set_ancestor_initinfo(request)
        assert str(err.value) == ("Object: %s doesn't have parent on this level, max level reached: %s"
                                  % (cur.tag, outcome.split()[-1]))
    elif outcome == "refused":
        assert server.set_ancestor_initinfo(request) is None
        assert ("NO_INITINFO. The current context %r does not have initinfo section." % cur) in log_text(server)
    else:
        assert server.set_ancestor_initinfo(request) is None
        assert targets[outcome].calls == [dict(WHO, script="s.py")]
    for name, target in targets.items():
        if name != outcome:
            assert target.calls == []
    assert "generations" not in request
    if where == "detached":
        assert alone.calls == []


@pytest.mark.parametrize("generations, error", [(1, AttributeError), ("2", TypeError), (1.0, TypeError)])
def test_ancestor_walk_failures(server, tree, generations, error):
    if error is AttributeError:
        tree.enter(server, "none")  # no context, so no tag to name
    else:
        tree.enter(server, "section")
        tree.testcase.initinfo = Recorder()
    with pytest.raises(error):
        server.set_ancestor_initinfo(dict(WHO, generations=generations))
    if error is TypeError:
        assert tree.testcase.initinfo.calls == []


# ------------------------------------------------------------ checkpoints and the abort of the run


@pytest.mark.parametrize("where", ["section", "setup", "common", "modify", "subtest section", "testcase common"])
def test_checkpoints(server, tree, where):
    section = tree.enter(server, where)
    result_before = section.result.value
    assert server.add_checkpoint(dict(WHO, name="cp", result="Pass", extra="ignored")) is None
    server.add_checkpoint(dict(WHO, name="cp", result="Fail"))
    server.add_checkpoint(dict(WHO, name=None, result="x"))
    assert [(c.name, c.result) for c in section.checkpoints] == [("cp", "Pass"), ("cp", "Fail"), (None, "x")]
    assert not hasattr(section.checkpoints[0], "extra")
    assert section.result.value == result_before
    assert counts(tree.script.summary) == zero() and stack(server)[-1] is section


@pytest.mark.parametrize("where", ["step", "subsection", "testcase", "none", "qohandler"])
@pytest.mark.parametrize("mode", ["strict", "lenient"])
def test_checkpoint_outside_a_section(server, tree, where, mode):
    server.set_mode({"mode": mode})
    cur = tree.enter(server, where)
    refused(server, mode, lambda: server.add_checkpoint(dict(WHO, name="cp", result="Pass")),
            "INVALID_OPERATION. Cannot ' add checkpoint ' in %r." % cur)
    assert tree.section.checkpoints == []


@pytest.mark.parametrize("mode", ["strict", "lenient"])
def test_abort_of_the_run(server, tree, mode):
    server.set_mode({"mode": mode})
    for where in ("job", "script", "none"):
        cur = tree.enter(server, where)
        refused(server, mode, lambda: server.abort_testsuite(dict(WHO, time="t", type="15")),
                "INVALID_OPERATION. Cannot ' abort testsuite ' in %r." % cur)
        server._clients.find_client(HOST, PID).ctx_stack[:] = []
    assert tree.suite.abort is None
    tree.enter(server, "suite")
    with pytest.raises(TypeMismatchError):
        server.abort_testsuite(dict(WHO, type=15))
    assert server.abort_testsuite(dict(WHO, time="t", type="15")) is None
    assert (tree.suite.abort.time, tree.suite.abort.type) == ("t", "15")
    assert stack(server)[-1] is tree.suite


def test_abort_without_time_or_type(server, tree):
    tree.enter(server, "suite")
    assert server.abort_testsuite(dict(WHO)) is None
    assert (tree.suite.abort.time, tree.suite.abort.type) == ("", "")


# ------------------------------------------------------------ which requests are logged

LOGGED = {
    "set_result": True, "set_attribute": True, "set_sectiontype": False, "set_vund": True,
    "add_vund_packages": True, "set_summary": True, "set_runinfo": True, "add_pelgrun": True, "abort": True,
    "pause": True, "unpause": False, "set_initinfo": True, "set_ancestor_initinfo": True,
    "add_checkpoint": True, "abort_testsuite": True, "start_clean": False, "stop_clean": False,
    "add_testscript_qohandler": True, "start_qohandler": True, "stop_qohandler": True,
    "start_kavrinhandler": True, "stop_kavrinhandler": True, "start_posttestcasehandler": True,
}


@pytest.mark.parametrize("request_name, logged", list(LOGGED.items()))
def test_which_requests_are_logged(server, request_name, logged):
    with pytest.raises(Exception):
        getattr(server, request_name)({})
    text = log_text(server)
    assert ("Entering %s " % request_name in text) is logged
    if logged:
        assert "Exiting %s " % request_name in text and "Exception " in text


@pytest.mark.parametrize("where, stop", [("subtest section", "stop_quarnel"), ("testcase common", "stop_quarnel")])
def test_a_stop_whose_result_counts_nowhere_still_closes(server, tree, where, stop):
    server.set_sectiontype(dict(WHO, unittest=True))
    section = tree.enter(server, where)
    section.start()
    parent = stack(server)[-2]
    assert getattr(server, stop)(dict(WHO, result={"mode": "auto", "value": "Failed"})) is None
    assert stack(server)[-1] is parent and section.stoptime is not None
    assert section.result.value == "failed"
    assert counts(tree.script.summary) == zero() and counts(tree.suite.summary) == zero()
