"""Handler sections, handler declarations and runs, and the clean section,
requested of a server object in the test's own process.

The contexts are real report elements, linked and pushed on the caller's
stack by the test, so that each request meets exactly the current context a
row names. The client stop that a Strict refusal runs is recorded instead of
run: what it closes belongs to the policy, tested with the server core.
"""

import os

import pytest

from kelvor.halvex import molvane
from kelvor.halvex.exceptions.fennore import InvalidOperationError, InvalidOptionError, UnknownClientError
from kelvor.halvex.exceptions.wembrix import MissingArgError, TypeMismatchError
from kelvor.halvex.molvane import Molvane

from request_contexts import DHS, HOST, PID, WHO, Server, Tree, log_text, release_package_handlers, stack


@pytest.fixture
def server(tmp_path):
    s = Server(str(tmp_path / "logs"), "halvex.log")
    s.register_client(HOST, PID, "runner", "0")
    yield s
    release_package_handlers()


@pytest.fixture
def tree(server, tmp_path):
    return Tree(server, tmp_path)


# ------------------------------------------------------------ handler sections

# tag, request stem, contexts that accept the start, where it is attached
# ("=" marks the suite's one report handler field).
HANDLERS = [
    ("setupHandler", "setuphandler", {"suite"}, "setuphandlers"),
    ("prerunHandler", "prerunhandler", {"suite"}, "prerunhandlers"),
    ("postrunHandler", "postrunhandler", {"suite"}, "postrunhandlers"),
    ("reportHandler", "reporthandler", {"suite"}, "=reporthandler"),
    ("pretestHandler", "pretesthandler", {"script"}, "pretesthandlers"),
    ("posttestHandler", "posttesthandler", {"script"}, "posttesthandlers"),
    ("pretestcaseHandler", "pretestcasehandler", {"testcase"}, "pretestcasehandlers"),
    ("posttestcaseHandler", "posttestcasehandler", {"testcase"}, "posttestcasehandlers"),
    ("kavrinHandler", "kavrinhandler", {"testcase", "subtest"}, "kavrinhandlers"),
]
WHERE = ["none", "suite", "job", "script", "testcase", "subtest", "section", "handler", "clean"]


def attached(ctx, attach):
    if ctx is None:
        return []
    if attach.startswith("="):
        value = getattr(ctx, attach[1:], None)
        return [] if value is None else [value]
    return list(getattr(ctx, attach, []))


@pytest.mark.parametrize("tag, stem, valid, attach", HANDLERS, ids=[h[1] for h in HANDLERS])
@pytest.mark.parametrize("where", WHERE)
@pytest.mark.parametrize("mode", ["strict", "lenient"])
def test_handler_start_and_stop_by_context(server, tree, tag, stem, valid, attach, where, mode):
    server.set_mode({"mode": mode})
    cur = tree.enter(server, where)
    before = stack(server)
    lists_before = {w: attached(tree.chains[w][-1] if tree.chains[w] else None, attach) for w in WHERE}
    request = dict(WHO, name="h1")

    if where not in valid:
        message = "INVALID_START_REQUEST. Cannot start %s context inside %r." % (DHS, cur)
        if mode == "strict":
            with pytest.raises(InvalidOperationError) as err:
                getattr(server, "start_" + stem)(request)
            assert err.value.faultCode == 111 and err.value.faultString.endswith(message)
            assert server.client_stops == [(HOST, PID)]
        else:
            assert getattr(server, "start_" + stem)(request) is None
            assert server.client_stops == []
        assert message in log_text(server)
        assert stack(server) == before
        for w in WHERE:
            assert attached(tree.chains[w][-1] if tree.chains[w] else None, attach) == lists_before[w]
        return

    logpath = cur.get_logfilepath()
    assert getattr(server, "start_" + stem)(request) is None
    section = server._get_current_context(HOST, PID)
    assert isinstance(section, molvane.DovrikHandlerSection)
    assert (section.tag, section.name, section.get_parent()) == (tag, "h1", cur)
    assert stack(server) == before + [section]
    assert attached(cur, attach)[-1] is section
    assert len(attached(cur, attach)) == len(lists_before[where]) + 1
    assert section.starttime is not None
    # The slice opens in the parent's log file at its current end.
    slice_ = section.initinfo.logfile
    assert slice_.filepath == logpath
    if logpath:
        assert slice_.attrs["begin"] == os.path.getsize(logpath)
        with open(logpath, "ab") as f:
            f.write(b"12345")

    assert getattr(server, "stop_" + stem)(dict(WHO, result={"mode": "auto", "value": "errored"})) is None
    assert stack(server) == before
    assert section.stoptime is not None and section.runtime is not None
    if logpath:
        assert slice_.attrs["size"] == 5
    assert attached(cur, attach)[-1] is section
    text = log_text(server)
    assert "Entering start_%s" % stem in text and "Entering stop_%s" % stem in text
    assert "Entering _stop_dovrikhandlersection" in text
    assert "Entering _start_dovrikhandlersection" not in text


@pytest.mark.parametrize("stem, tag", [(h[1], h[0]) for h in HANDLERS])
@pytest.mark.parametrize("where", ["none", "suite", "testcase", "other handler"])
@pytest.mark.parametrize("mode", ["strict", "lenient"])
def test_handler_stop_in_a_wrong_context(server, tree, stem, tag, where, mode):
    server.set_mode({"mode": mode})
    if where == "other handler":
        other = "posttestHandler" if tag == "pretestHandler" else "pretestHandler"
        cur = molvane.DovrikHandlerSection(other, "x")
        made_stoptime = cur.stoptime
        tree.enter(server, "script")
        server._push_context(cur, HOST, PID)
        received = "DovrikHandlerSection(tag='%s', name='noname')" % tag
    else:
        cur = tree.enter(server, where)
        received = DHS
    before = stack(server)
    message = "INVALID_STOP_REQUEST. Received stop request for %s in a %r context." % (received, cur)
    if mode == "strict":
        with pytest.raises(InvalidOperationError) as err:
            getattr(server, "stop_" + stem)(dict(WHO))
        assert err.value.faultString.endswith(message)
        assert server.client_stops == [(HOST, PID)]
    else:
        assert getattr(server, "stop_" + stem)(dict(WHO)) is None
        if cur is not None:
            assert "Could not determine the relationship between " in log_text(server)
    assert message in log_text(server)
    assert stack(server) == before
    if where == "other handler":
        assert cur.stoptime == made_stoptime  # never stopped


def test_suite_handler_logfile_choice(server, tree, tmp_path):
    """An explicit path wins; none, absent or empty falls back to the parent's,
    and the suite has none, so its sections get no slice."""
    tree.enter(server, "suite")
    own = tmp_path / "own.log"
    own.write_bytes(b"abc")
    for n, extra in enumerate([{}, {"logfilepath": None}, {"logfilepath": ""}, {"logfilepath": str(own)}]):
        server.start_prerunhandler(dict(WHO, name="p%d" % n, **extra))
        server.stop_prerunhandler(dict(WHO))
    slices = [h.initinfo.logfile for h in tree.suite.prerunhandlers]
    assert [s.filepath for s in slices] == ["", "", "", str(own)]
    assert slices[3].attrs == {"begin": 3, "size": 0}
    assert slices[0].attrs["begin"] == 0


def test_report_handler_field_and_setup_handler_list(server, tree):
    tree.enter(server, "suite")
    for name in ("r1", "r2"):
        server.start_reporthandler(dict(WHO, name=name))
        server.stop_reporthandler(dict(WHO))
    assert tree.suite.reporthandler.name == "r2"
    for name in ("s1", "s2"):
        server.start_setuphandler(dict(WHO, name=name))
        server.stop_setuphandler(dict(WHO))
    assert [h.name for h in tree.suite.setuphandlers] == ["s1", "s2"]


@pytest.mark.parametrize("mode", ["strict", "lenient"])
def test_duplicate_handler_sections(server, tree, mode):
    server.set_mode({"mode": mode})
    tc = tree.enter(server, "testcase")
    server.start_pretestcasehandler(dict(WHO, name="h"))
    server.stop_pretestcasehandler(dict(WHO))
    message = ("DUPLICATE_DOVRIKHANDLER. A(n) pretestcaseHandler DovrikHandlerSection named 'h' already "
               "exists in %r. " % tc)
    if mode == "strict":
        with pytest.raises(InvalidOperationError) as err:
            server.start_pretestcasehandler(dict(WHO, name="h"))
        assert err.value.faultString.endswith(message)
    else:
        assert server.start_pretestcasehandler(dict(WHO, name="h")) is None
    assert message in log_text(server)
    # A duplicate leaves the caller's contexts alone, in either mode.
    assert server.client_stops == [] and server._get_current_context(HOST, PID) is tc
    assert [h.name for h in tc.pretestcasehandlers] == ["h"]

    # The same name under another tag, or in a subtest of the testcase, is new.
    server.start_posttestcasehandler(dict(WHO, name="h"))
    server.stop_posttestcasehandler(dict(WHO))
    server.start_kavrinhandler(dict(WHO, name="h"))
    server.stop_kavrinhandler(dict(WHO))
    server._push_context(tree.subtest, HOST, PID)
    server.start_kavrinhandler(dict(WHO, name="h"))
    server.stop_kavrinhandler(dict(WHO))
    assert [h.name for h in tc.posttestcasehandlers] == ["h"]
    assert [h.name for h in tc.kavrinhandlers] == ["h"]
    assert [h.name for h in tree.subtest.kavrinhandlers] == ["h"]


def test_empty_name_is_noname_but_checked_as_given(server, tree):
    tree.enter(server, "script")
    server.start_pretesthandler(dict(WHO, name=""))
    server.stop_pretesthandler(dict(WHO))
    assert [h.name for h in tree.script.pretesthandlers] == ["noname"]
    # The check looks for "", which no section is called: no duplicate.
    server.start_pretesthandler(dict(WHO, name=""))
    server.stop_pretesthandler(dict(WHO))
    assert [h.name for h in tree.script.pretesthandlers] == ["noname", "noname"]
    with pytest.raises(InvalidOperationError):
        server.start_pretesthandler(dict(WHO, name="noname"))


def test_section_of_a_child_client_lands_in_the_parents_context(server, tree):
    """A child client with an empty stack opens its section in its parent's
    context, on its own stack; closing one that lies on the parent's stack
    stops it but pops nothing of the parent's."""
    server.register_client(HOST, "2", HOST, PID)
    tc = tree.enter(server, "testcase")
    server.start_kavrinhandler({"clienthost": HOST, "pid": "2", "name": "k"})
    section = tc.kavrinhandlers[-1]
    assert stack(server, HOST, "2") == [section] and stack(server)[-1] is tc
    server.stop_kavrinhandler({"clienthost": HOST, "pid": "2"})
    assert stack(server, HOST, "2") == []

    server.start_posttestcasehandler(dict(WHO, name="p"))
    mine = tc.posttestcasehandlers[-1]
    server.stop_posttestcasehandler({"clienthost": HOST, "pid": "2"})
    assert mine.stoptime is not None and stack(server)[-1] is mine


def test_client_stop_closes_a_section_of_any_tag(tmp_path):
    s = Molvane(str(tmp_path / "logs"), "halvex.log")
    try:
        s.register_client(HOST, PID, "runner", "0")
        t = Tree(s, tmp_path)
        t.enter(s, "script")
        s.start_pretesthandler(dict(WHO, name="p"))
        # Only the section: the rest of the chain is not the stop's business here.
        s._clients.find_client(HOST, PID).ctx_stack[:] = [t.script.pretesthandlers[0]]
        s.stop_client(HOST, PID)
        assert t.script.pretesthandlers[0].stoptime is not None
        with pytest.raises(UnknownClientError):
            s._get_current_context(HOST, PID)
        assert "Entering _stop_dovrikhandlersection" in log_text(s)
    finally:
        release_package_handlers()


# ------------------------------------------------------------ missing keys

# request, values sent beside a registered client's none, the error and the
# key it names. The rules apply in each request's own order.
MISSING = [
    ("start_setuphandler", {}, MissingArgError, "pid"),
    ("start_setuphandler", {"clienthost": HOST}, MissingArgError, "pid"),
    ("start_setuphandler", {"pid": PID}, MissingArgError, "clienthost"),
    ("start_prerunhandler", {}, MissingArgError, "pid"),
    ("start_prerunhandler", dict(WHO), MissingArgError, "name"),
    ("start_postrunhandler", {}, MissingArgError, "pid"),
    ("start_reporthandler", dict(WHO), MissingArgError, "name"),
    ("start_pretesthandler", dict(WHO), MissingArgError, "name"),
    ("start_posttesthandler", {}, MissingArgError, "pid"),
    ("start_pretestcasehandler", dict(WHO), MissingArgError, "name"),
    ("start_kavrinhandler", dict(WHO), MissingArgError, "name"),
    ("stop_setuphandler", {}, MissingArgError, "pid"),
    ("stop_prerunhandler", {}, MissingArgError, "clienthost"),
    ("stop_postrunhandler", {}, MissingArgError, "clienthost"),
    ("stop_reporthandler", {}, MissingArgError, "clienthost"),
    ("stop_pretesthandler", {}, MissingArgError, "clienthost"),
    ("stop_posttesthandler", {}, MissingArgError, "pid"),
    ("stop_pretestcasehandler", {}, MissingArgError, "pid"),
    ("stop_posttestcasehandler", {}, MissingArgError, "pid"),
    ("stop_kavrinhandler", {}, MissingArgError, "pid"),
    ("stop_setuphandler", {"pid": PID}, KeyError, "clienthost"),
    ("stop_posttestcasehandler", {"pid": PID}, KeyError, "clienthost"),
    ("stop_kavrinhandler", {"pid": PID}, KeyError, "clienthost"),
    ("start_posttestcasehandler", {"pid": PID, "name": "n"}, KeyError, "clienthost"),
    ("add_testscript_qohandler", {}, MissingArgError, "pid"),
    ("add_testscript_qohandler", dict(WHO, name="n"), MissingArgError, "criteria"),
    ("start_qohandler", dict(WHO), MissingArgError, "name"),
    ("stop_qohandler", {"pid": PID}, MissingArgError, "clienthost"),
    ("start_clean", {}, MissingArgError, "pid"),
    ("stop_clean", {"pid": PID}, MissingArgError, "clienthost"),
]


@pytest.mark.parametrize("request_name, values, error, key", MISSING)
def test_missing_keys_name_their_key_before_any_lookup(server, request_name, values, error, key):
    # An unknown client: the validation must fail before the lookup would.
    values = dict(values)
    if "pid" in values:
        values["pid"] = "999"
    with pytest.raises(error) as err:
        getattr(server, request_name)(values)
    if error is MissingArgError:
        assert err.value.message == "Argument %s not provided" % key
    else:
        assert err.value.args == (key,)
    assert "Exception " in log_text(server) or request_name in ("start_clean", "stop_clean")


@pytest.mark.parametrize("request_name", ["start_setuphandler", "start_postrunhandler",
                                          "start_posttestcasehandler"])
def test_unchecked_name_fails_after_the_lookup(server, tree, request_name):
    tree.enter(server, "suite")
    with pytest.raises(KeyError) as err:
        getattr(server, request_name)(dict(WHO))
    assert err.value.args == ("name",)
    with pytest.raises(UnknownClientError):
        getattr(server, request_name)({"clienthost": HOST, "pid": "999"})
    assert stack(server) == [tree.suite] and not tree.suite.setuphandlers and not tree.suite.postrunhandlers


@pytest.mark.parametrize("request_name, values", [
    ("start_prerunhandler", dict(WHO, name=3)),
    ("start_pretesthandler", dict(WHO, name="n", logfilepath=3)),
    ("stop_prerunhandler", {"clienthost": HOST, "pid": 1}),
    ("start_qohandler", dict(WHO, name="n", condition=1)),
    ("add_testscript_qohandler", dict(WHO, name="n", criteria="c", type=1)),
    ("start_clean", dict(WHO, logfilepath=1)),
])
def test_mistyped_values(server, tree, request_name, values):
    tree.enter(server, "suite")
    with pytest.raises(TypeMismatchError):
        getattr(server, request_name)(values)
    assert stack(server) == [tree.suite]


def test_unvalidated_values_pass_on(server, tree):
    tree.enter(server, "suite")
    server.start_postrunhandler(dict(WHO, name=7, logfilepath=None))
    assert tree.suite.postrunhandlers[0].name == 7
    server.stop_postrunhandler(dict(WHO))


# ------------------------------------------------------------ declarations and runs


def test_handler_declarations(server, tree, caplog):
    tree.enter(server, "script")
    declared = tree.script.initinfo.qohandlers
    request = dict(WHO, name="onfail", criteria="fail")
    assert server.add_testscript_qohandler(request) is None
    assert request["type"] == "testcase"
    server.add_testscript_qohandler(dict(WHO, name="onfail", criteria="error", type="section"))
    assert [(d.name, d.type, d.criteria) for d in declared] == [
        ("onfail", "testcase", "fail"), ("onfail", "section", "error")]
    assert stack(server)[-1] is tree.script

    for bad in ("subtest", None):
        with pytest.raises(InvalidOptionError):
            server.add_testscript_qohandler(dict(WHO, name="x", criteria="c", type=bad))
    assert len(declared) == 2


@pytest.mark.parametrize("mode", ["strict", "lenient"])
def test_declaration_outside_a_script_is_an_invalid_operation(server, tree, mode):
    server.set_mode({"mode": mode})
    tc = tree.enter(server, "testcase")
    message = "INVALID_OPERATION. Cannot 'add testscript qohandler' in %r." % tc
    if mode == "strict":
        with pytest.raises(InvalidOperationError) as err:
            server.add_testscript_qohandler(dict(WHO, name="x", criteria="c"))
        assert err.value.faultString.endswith(message)
    else:
        assert server.add_testscript_qohandler(dict(WHO, name="x", criteria="c")) is None
    assert message in log_text(server)
    assert server.client_stops == [] and stack(server)[-1] is tc
    assert tree.script.initinfo.qohandlers == []


@pytest.mark.parametrize("where, accepted", [
    ("testcase", True), ("subtest", True), ("section", True), ("common", True),
    ("none", False), ("suite", False), ("job", False), ("script", False), ("step", False),
    ("subsection", False), ("qohandler", False), ("handler", False), ("clean", False),
])
@pytest.mark.parametrize("mode", ["strict", "lenient"])
def test_handler_runs_by_context(server, tree, where, accepted, mode):
    server.set_mode({"mode": mode})
    cur = tree.enter(server, where)
    before = stack(server)
    if not accepted:
        message = ("INVALID_START_REQUEST. Cannot start <class 'kelvor.halvex.handlers.QoHandler'> context "
                   "inside %r." % cur)
        if mode == "strict":
            with pytest.raises(InvalidOperationError) as err:
                server.start_qohandler(dict(WHO, name="r"))
            assert err.value.faultString.endswith(message)
            assert server.client_stops == [(HOST, PID)]
        else:
            assert server.start_qohandler(dict(WHO, name="r")) is None
        assert message in log_text(server) and stack(server) == before
        return
    assert server.start_qohandler(dict(WHO, name="r", condition="fail")) is None
    run = stack(server)[-1]
    assert isinstance(run, molvane.QoHandler) and stack(server) == before + [run]
    assert cur.qohandlers == [run] and run.get_parent() is cur
    assert (run.name, run.condition) == ("r", "fail")
    assert server.stop_qohandler(dict(WHO, result={"mode": "auto", "value": "failed"})) is None
    assert stack(server) == before and run.stoptime is not None
    assert not hasattr(run, "result")


def test_handler_run_details(server, tree):
    tree.enter(server, "section")
    server.start_qohandler(dict(WHO, name="a"))
    server.stop_qohandler(dict(WHO))
    server.start_qohandler(dict(WHO, name="a", condition=None))
    server.stop_qohandler(dict(WHO))
    first, second = tree.section.qohandlers
    assert (first.condition, second.condition) == ("", None)
    assert tree.testcase.qohandlers == []


@pytest.mark.parametrize("mode", ["strict", "lenient"])
def test_handler_run_stop_outside_a_run(server, tree, mode):
    server.set_mode({"mode": mode})
    cur = tree.enter(server, "section")
    message = ("INVALID_STOP_REQUEST. Received stop request for <class 'kelvor.halvex.handlers.QoHandler'> in a "
               "%r context." % cur)
    if mode == "strict":
        with pytest.raises(InvalidOperationError):
            server.stop_qohandler(dict(WHO))
    else:
        assert server.stop_qohandler(dict(WHO)) is None
    assert message in log_text(server) and stack(server)[-1] is cur


# ------------------------------------------------------------ clean section


def test_clean_section(server, tree, tmp_path):
    tree.enter(server, "suite")
    log = tmp_path / "clean.log"
    log.write_bytes(b"abc")
    assert server.start_clean(dict(WHO, logfilepath=str(log))) is None
    clean = tree.suite.clean
    assert isinstance(clean, molvane.Clean) and stack(server)[-1] is clean
    assert clean.get_parent() is None and clean.starttime is not None
    assert server.stop_clean(dict(WHO, result={"mode": "auto", "value": "errored"})) is None
    assert stack(server)[-1] is tree.suite and clean.stoptime is not None
    # Neither request is logged on its own.
    assert "Entering start_clean" not in log_text(server) and "Entering stop_clean" not in log_text(server)


@pytest.mark.parametrize("where, first, debug_line", [
    ("job", False, False), ("script", False, False), ("none", False, False),
    ("suite", "stopped", True), ("job", "stopped", True), ("clean", "open", True),
])
@pytest.mark.parametrize("mode", ["strict", "lenient"])
def test_clean_refusals(server, tree, caplog, where, first, debug_line, mode):
    server.set_mode({"mode": mode})
    if first:
        tree.enter(server, "suite")
        server.start_clean(dict(WHO))
        if first == "stopped":
            server.stop_clean(dict(WHO))
        server._clients.find_client(HOST, PID).ctx_stack[:] = []
    existing = tree.suite.clean
    cur = tree.enter(server, where) if where != "clean" else None
    if where == "clean":
        tree.enter(server, "suite")
        server._push_context(existing, HOST, PID)
        cur = existing
    message = "INVALID_START_REQUEST. Cannot start <class 'kelvor.halvex.clean.Clean'> context inside %r." % cur
    if mode == "strict":
        with pytest.raises(InvalidOperationError) as err:
            server.start_clean(dict(WHO))
        assert err.value.faultString.endswith(message)
        assert server.client_stops == [(HOST, PID)]
    else:
        assert server.start_clean(dict(WHO)) is None
    text = log_text(server)
    assert message in text
    assert ("Clean already exists. Only 1 clean is permitted." in text) is debug_line
    assert tree.suite.clean is existing


@pytest.mark.parametrize("mode", ["strict", "lenient"])
def test_clean_stop_outside_the_clean_section(server, tree, mode):
    server.set_mode({"mode": mode})
    tree.enter(server, "suite")
    message = ("INVALID_STOP_REQUEST. Received stop request for <class 'kelvor.halvex.clean.Clean'> in a %r "
               "context." % tree.suite)
    if mode == "strict":
        with pytest.raises(InvalidOperationError):
            server.stop_clean(dict(WHO))
    else:
        assert server.stop_clean(dict(WHO)) is None
    assert message in log_text(server) and stack(server) == [tree.suite]
