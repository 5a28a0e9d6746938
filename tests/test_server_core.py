"""The report server object in the test's own process: client tree, server
object, invalid-request policy, closing of open contexts, stack access and
report switches.

The stop requests of the contexts belong to other families of the server; the
closing is checked here against a subclass that records the stops it is asked
for and pops the caller's stack as a stop does.
"""

import json
import logging
import os
import subprocess
import sys
import xmlrpc.client

import pytest

import kelvor.halvex
from kelvor.halvex import LoggingMode, molvane
from kelvor.halvex.exceptions.fennore import (HalvexError, InvalidOperationError, UnknownClientError,
                                              UnknownParentClientError)
from kelvor.halvex.exceptions.wembrix import MissingArgError, TypeMismatchError
from kelvor.halvex.molvane import ClientNode, ClientsTree, Molvane

STOPS = [
    "stop_testsuite", "stop_grenvik", "stop_testscript", "stop_testcase", "stop_subtest", "stop_quarnel",
    "stop_rastavel", "stop_zorbel", "stop_qohandler", "stop_clean", "stop_commonsetup", "stop_commoncleanup",
    "stop_commonverify", "stop_commonmodify", "stop_setuphandler", "stop_prerunhandler", "stop_postrunhandler",
    "stop_reporthandler", "stop_pretesthandler", "stop_posttesthandler", "stop_pretestcasehandler",
    "stop_posttestcasehandler", "stop_kavrinhandler",
]


class Recording(Molvane):
    """A server whose stop requests record their call and pop the caller's
    own stack, as the real ones do when the context fits."""

    def __init__(self, *args, **kwargs):
        super().__init__(*args, **kwargs)
        self.calls = []

    def _record(self, name, host, pid, values):
        self.calls.append((name, values, self._get_current_context(host, pid)))
        self._pop_context(host, pid)

    def set_result(self, kwargs):
        self.calls.append(("set_result", dict(kwargs), None))

    def _stop_dovrikhandlersection(self, clienthost, pid, tag=""):
        self._record("_stop_dovrikhandlersection", clienthost, pid, (clienthost, pid))


def _stop(name):
    def stop(self, kwargs):
        self._record(name, kwargs["clienthost"], kwargs["pid"], dict(kwargs))

    stop.__name__ = name
    return stop


for _name in STOPS:
    setattr(Recording, _name, _stop(_name))


def release_package_handlers():
    package = logging.getLogger("kelvor.halvex")
    for handler in list(package.handlers):
        handler.close()
        package.removeHandler(handler)


@pytest.fixture
def make_server(tmp_path):
    def make(cls=Recording, logsdir=None, **kwargs):
        return cls(str(logsdir or tmp_path / "logs"), "halvex.log", **kwargs)

    yield make
    release_package_handlers()


@pytest.fixture
def server(make_server):
    return make_server()


def log_text(server):
    with open(server._logfile) as f:
        return f.read()


def names(calls):
    return [name for name, _, _ in calls]


def elements():
    """One of each context kind, made by the element classes themselves."""
    return {
        "suite": molvane.TestSuite(),
        "job": molvane.Grenvik(),
        "script": molvane.TestScript("/nonexistent/script.log", LoggingMode.SingleFile),
        "testcase": molvane.Kavrin("tc1"),
        "subtest": molvane.Mardovin("st1"),
        "section": molvane.Quarnel("sec1"),
        "setup": molvane.Quarnel("setup"),
        "commonSetup": molvane.Quarnel("commonSetup"),
        "subsection": molvane.Rastavel(),
        "step": molvane.Zorbel(),
        "qohandler": molvane.QoHandler(),
        "handler": molvane.DovrikHandlerSection("pretestcaseHandler", "h1"),
        "clean": molvane.Clean(),
    }


def push_all(server, host, pid, *contexts):
    for ctx in contexts:
        server._push_context(ctx, host, pid)


# ---------------------------------------------------------------- client tree


def test_registration_rules():
    tree = ClientsTree()
    root = tree.add_client("h", "1", "nowhere", "0")
    assert tree.root is root and tree.size == 1 and root.parent is None
    assert tree.add_client("h", "1", "elsewhere", "9") is root and tree.size == 1

    child = tree.add_client("h", "2", "h", "1")
    other = tree.add_client("h", "3", "h", "1")
    assert tree.add_client("h", "2", "h", "3") is child and child.parent is root
    assert root.children == [child, other] and tree.size == 3

    with pytest.raises(UnknownParentClientError) as err:
        tree.add_client("h", "4", "h", "99")
    assert err.value.faultCode == 106
    assert err.value.faultString == ("Client (host: h, pid: 99) parent of Client (host: h, pid: 4) "
                                     "not registered with the server (or has been terminated).")
    assert tree.size == 3 and tree.find_client("h", "4") is None


def test_pid_is_compared_as_received():
    tree = ClientsTree()
    tree.add_client("h", 7, "x", 0)
    tree.add_client("h", "7", "h", 7)
    assert tree.size == 2
    assert tree.find_client("h", 7) is not tree.find_client("h", "7")


def test_empty_tree():
    tree = ClientsTree()
    assert str(tree) == "Empty ClientsTree" and tree.is_empty()
    assert tree.get_num_ctxs() == 0 and tree.find_client("h", "1") is None
    for op in (tree.get_client_ctx, tree.pop_client_ctx, tree.terminate_client):
        with pytest.raises(UnknownClientError) as err:
            op("h", "1")
        assert err.value.faultCode == 108
        assert err.value.faultString == ("Client (host: h, pid: 1) not registered with the server "
                                         "(or has been terminated).")
    with pytest.raises(UnknownClientError):
        tree.push_client_ctx("h", "1", "A")


def test_child_sees_parent_context_but_pops_only_its_own():
    tree = ClientsTree()
    tree.add_client("h", "1", "x", "0")
    tree.add_client("h", "2", "h", "1")
    assert tree.get_client_ctx("h", "1") is None
    tree.push_client_ctx("h", "1", "A")
    tree.push_client_ctx("h", "1", "B")
    assert tree.get_client_ctx("h", "2") == "B"
    assert tree.pop_client_ctx("h", "2") is None
    assert tree.find_client("h", "1").ctx_stack == ["A", "B"]
    tree.push_client_ctx("h", "2", "C")
    assert tree.get_client_ctx("h", "2") == "C" and tree.get_num_ctxs() == 3
    assert tree.pop_client_ctx("h", "2") == "C"


def test_text_forms_and_verbose_printing(capsys):
    tree = ClientsTree(verbose=True)
    tree.add_client("host", 12, "x", 0)
    tree.push_client_ctx("host", 12, molvane.Kavrin("tc1"))
    tree.add_client("host", "13", "host", 12)
    expected = "Client (host, 12, stack [Testcase(id=tc1)])\n\tClient (host, 13, stack [])\n"
    assert str(tree) == expected
    assert repr(tree.root) == "Client (host, 12, stack [Testcase(id=tc1)])"
    assert tree.root.__str__(level=1, recursive=0) == "\tClient (host, 12, stack [Testcase(id=tc1)])\n"
    printed = capsys.readouterr().out
    # add, push, add: each change prints the tree and an empty line.
    assert printed.endswith(expected + "\n")
    assert printed.count("\n\n") == 3
    tree.pop_client_ctx("host", "13")
    assert capsys.readouterr().out == expected + "\n"


def test_tree_uses_replaced_node_operations():
    tree = ClientsTree()
    node = tree.add_client("h", "1", "x", "0")
    seen = []
    node.add_ctx = lambda ctx: seen.append(("add", ctx))
    node.pop_ctx = lambda: seen.append(("pop",)) or "popped"
    node.cur_ctx = lambda: "current"
    tree.push_client_ctx("h", "1", "A")
    assert tree.pop_client_ctx("h", "1") == "popped"
    assert tree.get_client_ctx("h", "1") == "current"
    assert seen == [("add", "A"), ("pop",)] and node.ctx_stack == []


def test_nodes_refuse_values_that_are_not_nodes():
    node = ClientNode("h", "1")
    for bad in (None, "h", object()):
        with pytest.raises(TypeError) as err:
            node.add_child(bad)
        assert str(err.value) == ""
        with pytest.raises(TypeError):
            node.set_parent(bad)
    assert node.children == [] and node.parent is None


def test_terminated_node(capsys):
    tree = ClientsTree()
    tree.add_client("h", "1", "x", "0")
    list(tree.terminate_client("h", "1"))
    node = tree.add_client("h", "1", "x", "0")
    assert node.terminated and tree.size == 1
    node.add_ctx("A")
    assert capsys.readouterr().out == "This client is terminated. Can't add ctx\n" and node.ctx_stack == []
    with pytest.raises(UnknownClientError):
        tree.get_client_ctx("h", "1")
    # Registering below a terminated client is allowed.
    assert tree.add_client("h", "2", "h", "1").parent is node


@pytest.mark.parametrize("consumer_pops", [False, True])
def test_unwinding_order(consumer_pops):
    tree = ClientsTree()
    tree.add_client("h", "1", "x", "0")
    tree.add_client("h", "2", "h", "1")
    node, child = tree.find_client("h", "1"), tree.find_client("h", "2")
    A, B, C, D = (object() for _ in range(4))
    node.ctx_stack.extend([A, B, C])
    child.ctx_stack.append(D)
    seen = []
    for owner, ctx in tree.terminate_client("h", "1"):
        seen.append((owner, ctx, child.terminated, node.terminated))
        if consumer_pops:
            assert owner.pop_ctx() is ctx
    assert [(o, c) for o, c, _, _ in seen] == [(child, D), (node, C), (node, B), (node, A)]
    # The child is done before the node's own stack is handed out.
    assert [t for _, _, t, _ in seen] == [False, True, True, True]
    assert node.ctx_stack == [] and child.ctx_stack == [] and node.terminated and child.terminated


def test_unwinding_is_lazy_and_partial():
    node = ClientNode("h", "1")
    child = ClientNode("h", "2")
    node.add_child(child)
    child.ctx_stack.append("D")
    node.ctx_stack.extend(["A", "B"])
    own_only = node.terminate(False)
    assert child.ctx_stack == ["D"]
    assert next(own_only) == (node, "B")
    assert node.ctx_stack == ["A", "B"]  # popped only when the next pair is asked for
    assert next(own_only) == (node, "A") and node.ctx_stack == ["A"]
    assert not node.terminated
    # A consumer that stops leaves the rest as it is.
    del own_only
    assert node.ctx_stack == ["A"] and child.ctx_stack == ["D"] and not child.terminated


# ------------------------------------------------------------- server object


def test_construction(make_server, tmp_path, capsys):
    logsdir = tmp_path / "a" / "b" / "c"
    server = make_server(Molvane, logsdir=logsdir, port=4321)
    assert capsys.readouterr().out == ""
    assert list(vars(server)) == [
        "_clients", "_halvex", "_verbose", "_logsdir", "_logfilename", "_logfile", "_log", "__port__",
        "_hostname", "_unittest", "_strictness", "_svr_process", "_hierarchy", "_error_msgs"]
    assert server._logfile == os.path.join(str(logsdir), "halvex.log") and logsdir.is_dir()
    assert server._port == 4321 and server.port == 4321 and server.host == "127.0.0.1"
    assert server._strictness == Molvane.Mode.Strict == 1 and Molvane.Mode.Lenient == 0
    assert server._hierarchy == [None, molvane.TestSuite, molvane.Grenvik, molvane.TestScript, molvane.Kavrin,
                                 molvane.Mardovin, molvane.Quarnel, molvane.Rastavel]
    assert len(server._error_msgs) == 7
    package = logging.getLogger("kelvor.halvex")
    assert package.level == logging.DEBUG and not package.propagate
    assert "Molvane logger initialized" in log_text(server)
    with pytest.raises(TypeError):
        server._port = "80"
    assert server._port == 4321


def test_verbose_banner_comes_first(make_server, capsys):
    server = make_server(verbose=True)
    server.register_client("h", "1", "x", "0")
    out = capsys.readouterr().out.split("\n")
    assert out[:3] == ["*" * 80, "Starting Molvane...", "*" * 80]
    assert out[3] == "Client (h, 1, stack [])"


def test_two_servers_log_to_both_files(make_server, tmp_path):
    first = make_server(logsdir=tmp_path / "one")
    second = make_server(logsdir=tmp_path / "two")
    first.register_client("h", "1", "x", "0")
    assert "Entering register_client" in log_text(first) and "Entering register_client" in log_text(second)


@pytest.mark.parametrize("before, mode, after", [
    ("strict", "LENIENT", 0),
    ("lenient", "Strict", 1),
    ("lenient", "lenient ", 1),
    ("lenient", "", 1),
])
def test_set_mode(server, before, mode, after):
    server.set_mode({"mode": before})
    assert server.set_mode({"mode": mode, "clienthost": "h", "pid": "1"}) is None
    assert server._strictness == after


def test_set_mode_refuses_bad_requests(server):
    server.set_mode({"mode": "lenient"})
    with pytest.raises(MissingArgError):
        server.set_mode({"clienthost": "h"})
    with pytest.raises(TypeMismatchError):
        server.set_mode({"mode": 1})
    with pytest.raises(TypeError):
        server.set_mode(None)
    assert server._strictness == 0


def test_register_client_is_logged_and_returns_none(server):
    assert server.register_client("h", "1", "nowhere", "0") is None
    assert server._clients.root.host == "h"
    with pytest.raises(UnknownParentClientError):
        server.register_client("h", "2", "h", "9")
    text = log_text(server)
    assert text.count("Entering register_client") == 2 and "Exception 'Client (host: h, pid: 9)" in text


def test_module_constants():
    assert molvane.ORPHAN_CHECK_INTERVAL == 10
    assert molvane.RequestHandler.rpc_paths == ("/RPC2",)
    assert [molvane.pad_number(n) for n in (1, 7, 42, 999, 1000, 12345)] == [
        "001", "007", "042", "999", "1000", "12345"]
    assert molvane.multiprocessing.get_start_method() == "fork"


def test_setup_logger_takes_the_logs_directory(tmp_path):
    root = logging.getLogger()
    level = root.level
    try:
        assert kelvor.halvex.setup_logger(str(tmp_path)) is root
        assert kelvor.halvex.setup_logger() is root
        kelvor.halvex.setup_logger(logging.WARNING)
        assert root.level == logging.WARNING
    finally:
        root.setLevel(level)


# ------------------------------------------------------------ stack access


def test_stack_access(server, capsys):
    assert server.get_stack_size({}) == 0
    server.print_client_tree({})
    assert capsys.readouterr().out == "Empty ClientsTree\n"
    server.register_client("h", "1", "x", "0")
    server.register_client("h", "2", "h", "1")
    e = elements()
    server._push_context(e["suite"], "h", "1")
    server._push_context(e["job"], "h", "1")
    server._push_context(e["script"], "h", "2")
    assert server._pop_context("h", "2") is e["script"]
    assert server.get_stack_size({"ignored": 1}) == 2
    assert server._get_current_context("h", "2") is e["job"]
    server._push_context(e["job"], "h", "1")
    assert server.get_stack_size({}) == 3
    server.print_client_tree({})
    assert capsys.readouterr().out == ("Client (h, 1, stack [TestSuite, Grenvik, Grenvik])\n"
                                       "\tClient (h, 2, stack [])\n\n")
    server.stop_client("h", "2")
    with pytest.raises(UnknownClientError):
        server._get_current_context("h", "2")
    with pytest.raises(UnknownClientError):
        server._pop_context("h", "2")
    with pytest.raises(UnknownClientError):
        server._push_context(e["step"], "h", "2")


# ------------------------------------------------------------------ policy


def test_error_msg(server):
    grenvik = molvane.Grenvik()
    assert server._error_msg("invalid_operation", operation=" set summary ", cur_ctx=grenvik) == (
        "INVALID_OPERATION. Cannot ' set summary ' in Grenvik.")
    assert server._error_msg("invalid_start_request", received_ctx=molvane.Kavrin, cur_ctx=None) == (
        "INVALID_START_REQUEST. Cannot start <class 'kelvor.halvex.testscript.kavrin.Kavrin'> context "
        "inside None.")
    assert server._error_msg("something else") == "Unknown error."
    assert server._error_msg("quiet", log_error=False) == "Unknown error."
    assert log_text(server).count("Unknown error.") == 1
    assert "Cannot ' set summary ' in Grenvik." in log_text(server)
    with pytest.raises(KeyError):
        server._error_msg("invalid_stop_request", cur_ctx=None)
    with pytest.raises(UnknownClientError):
        server._error_msg("no_initinfo", clienthost="h", pid="1")


@pytest.mark.parametrize("elt1, elt2, ancestor, descendant", [
    (None, None, True, False),
    (None, "Kavrin", True, False),
    ("Kavrin", None, False, True),
    ("Kavrin", "Kavrin", False, False),
    ("TestScript", "Quarnel", True, False),
    ("Rastavel", "TestSuite", False, True),
    ("Kavrin", "Zorbel", False, False),
    ("Zorbel", "Kavrin", False, False),
])
def test_levels(server, elt1, elt2, ancestor, descendant):
    kinds = {"Kavrin": molvane.Kavrin("tc"), "Quarnel": molvane.Quarnel("s"), "Zorbel": molvane.Zorbel,
             "TestScript": molvane.TestScript, "Rastavel": molvane.Rastavel, "TestSuite": molvane.TestSuite()}
    a, b = kinds.get(elt1), kinds.get(elt2)
    assert server._is_ancestor(a, b) is ancestor
    assert server._is_descendant(a, b) is descendant


def test_a_subclass_of_a_listed_kind_has_no_level(server):
    class OwnTestcase(molvane.Kavrin):
        pass

    assert not server._is_ancestor(molvane.TestScript, OwnTestcase)
    assert not server._is_descendant(OwnTestcase, molvane.TestScript)


def refusal_details(kind, cur, client=("h", "1")):
    host, pid = client
    return {
        "invalid_start_request": dict(cur_ctx=cur, received_ctx=molvane.Kavrin, clienthost=host, pid=pid),
        "invalid_stop_request": dict(cur_ctx=cur, received_ctx=molvane.Kavrin, clienthost=host, pid=pid),
        "duplicate_id": dict(cur_ctx=cur, received_ctx=molvane.Zorbel, id="s1", clienthost=host, pid=pid),
        "no_initinfo": dict(clienthost=host, pid=pid),
        "no_runinfo": dict(clienthost=host, pid=pid),
        "duplicate_dovrikhandler": dict(tag="kavrinHandler", name="h1", clienthost=host, pid=pid),
        "invalid_operation": dict(cur_ctx=cur, operation=" set summary ", clienthost=host, pid=pid),
    }[kind]


EXPECTED_MESSAGES = {
    "invalid_start_request": ("INVALID_START_REQUEST. Cannot start <class 'kelvor.halvex.testscript.kavrin.Kavrin'>"
                              " context inside Quarnel(tag='section', name='sec1')."),
    "invalid_stop_request": ("INVALID_STOP_REQUEST. Received stop request for "
                             "<class 'kelvor.halvex.testscript.kavrin.Kavrin'> in a "
                             "Quarnel(tag='section', name='sec1') context."),
    "duplicate_id": ("DUPLICATE_ID. A Zorbel with ID s1 already exists in Quarnel(tag='section', name='sec1'). "
                     "Attributes of the existing one will be updated."),
    "no_initinfo": "NO_INITINFO. The current context Quarnel(tag='section', name='sec1') does not have initinfo "
                   "section.",
    "no_runinfo": "NO_RUNINFO. The current context Quarnel(tag='section', name='sec1') does not have runinfo "
                  "section.",
    "duplicate_dovrikhandler": ("DUPLICATE_DOVRIKHANDLER. A(n) kavrinHandler DovrikHandlerSection named 'h1' "
                                "already exists in Quarnel(tag='section', name='sec1'). "),
    "invalid_operation": "INVALID_OPERATION. Cannot ' set summary ' in Quarnel(tag='section', name='sec1').",
}


@pytest.mark.parametrize("kind", list(EXPECTED_MESSAGES))
@pytest.mark.parametrize("mode", ["strict", "lenient"])
def test_policy_by_type_and_mode(server, kind, mode):
    """Message, fault and closings of every request type in both modes. The
    stack is script, testcase, section, so a Lenient stop of a testcase
    closes the section and then the testcase."""
    e = elements()
    server.register_client("h", "1", "x", "0")
    push_all(server, "h", "1", e["script"], e["testcase"], e["section"])
    server.set_mode({"mode": mode})
    message = EXPECTED_MESSAGES[kind]
    closes_all = kind in ("invalid_start_request", "invalid_stop_request")
    if mode == "strict":
        with pytest.raises(InvalidOperationError) as err:
            server._handle_invalid_request(kind, **refusal_details(kind, e["section"]))
        assert err.value.faultCode == 111
        assert err.value.faultString == "In process 1 on h: " + message
        if closes_all:
            assert names(server.calls) == ["stop_quarnel", "stop_testcase", "stop_testscript"]
            assert [values for _, values, _ in server.calls] == [{"clienthost": "h", "pid": "1"}] * 3
            with pytest.raises(UnknownClientError):
                server._get_current_context("h", "1")
        else:
            assert server.calls == [] and server._get_current_context("h", "1") is e["section"]
    else:
        assert server._handle_invalid_request(kind, **refusal_details(kind, e["section"])) is None
        if kind == "invalid_stop_request":
            assert [(n, c) for n, _, c in server.calls] == [("stop_quarnel", e["section"]),
                                                            ("stop_testcase", e["testcase"])]
        else:
            assert server.calls == []
    assert log_text(server).count(message) >= 1


def test_strict_refusal_closes_descendant_clients_first(server):
    e = elements()
    server.register_client("h", "1", "x", "0")
    server.register_client("h", "2", "h", "1")
    push_all(server, "h", "1", e["script"], e["testcase"])
    push_all(server, "h", "2", e["section"])
    with pytest.raises(InvalidOperationError):
        server._handle_invalid_request("invalid_start_request", **refusal_details(
            "invalid_start_request", e["testcase"]))
    assert [(n, v["pid"], c) for n, v, c in server.calls] == [
        ("stop_quarnel", "2", e["section"]), ("stop_testcase", "1", e["testcase"]),
        ("stop_testscript", "1", e["script"])]
    assert server._clients.find_client("h", "2").terminated


def test_duplicate_ids_name_the_kind(server):
    server.register_client("h", "1", "x", "0")
    server.set_mode({"mode": "lenient"})
    for kind, name in ((molvane.Kavrin, "Kavrin"), (molvane.Quarnel, "Quarnel"), (molvane.Rastavel, "Rastavel")):
        server._handle_invalid_request("duplicate_id", received_ctx=kind, id="x", clienthost="h", pid="1")
        assert "DUPLICATE_ID. A %s with ID x already exists in None." % name in log_text(server)


def test_unknown_type_and_pid_alias(server):
    server.register_client("h", "1", "x", "0")
    for mode in ("strict", "lenient"):
        server.set_mode({"mode": mode})
        assert server._handle_invalid_request("no_such_type", clienthost="h", pid="1") is None
    assert "no_such_type" not in log_text(server) and "Unknown error." not in log_text(server)
    server.set_mode({"mode": "strict"})
    with pytest.raises(InvalidOperationError) as err:
        server._handle_invalid_request("no_runinfo", clienthost="h", pid="1", client_pid="2")
    assert err.value.faultString.startswith("In process 1 on h: ")
    with pytest.raises(InvalidOperationError) as err:
        server._handle_invalid_request("no_runinfo", clienthost="h", client_pid="1")
    assert err.value.faultString.startswith("In process 1 on h: ")
    # A detail the message needs is missing: nothing is logged.
    before = log_text(server)
    with pytest.raises(KeyError):
        server._handle_invalid_request("invalid_operation", cur_ctx=None, clienthost="h", pid="1")
    assert log_text(server) == before


@pytest.mark.parametrize("stack, received, closed, twice, undetermined", [
    (["script", "testcase", "section"], "Kavrin", ["section", "testcase"], False, False),
    (["script", "testcase"], "Quarnel", [], True, False),
    (["script", "testcase", "section", "handler"], "Kavrin", [], False, True),
    ([], "Kavrin", [], True, False),
    (["script", "testcase"], "Zorbel", [], False, True),
    (["script", "testcase", "section", "step"], "Zorbel", [], False, True),
    (["script", "testcase", "subtest", "setup"], "Kavrin", ["setup", "subtest", "testcase"], False, False),
])
def test_lenient_unexpected_stop(server, stack, received, closed, twice, undetermined):
    e = elements()
    server.register_client("h", "1", "x", "0")
    push_all(server, "h", "1", *(e[k] for k in stack))
    server.set_mode({"mode": "lenient"})
    kind = getattr(molvane, received)
    assert server._handle_invalid_request("invalid_stop_request", cur_ctx=server._get_current_context("h", "1"),
                                          received_ctx=kind, clienthost="h", pid="1") is None
    assert [c for _, _, c in server.calls] == [e[k] for k in closed]
    text = log_text(server)
    assert (text.count("INVALID_STOP_REQUEST") == 2) is twice
    assert ("Could not determine the relationship between " in text) is undetermined


def test_lenient_stop_never_closes_a_parent_clients_context(server):
    """A client with an empty own stack sees its parent's context: a Lenient
    stop from it closes nothing of the parent and returns."""
    e = elements()
    server.register_client("h", "1", "x", "0")
    server.register_client("h", "2", "h", "1")
    push_all(server, "h", "1", e["script"], e["testcase"], e["section"])
    server.set_mode({"mode": "lenient"})
    server._handle_unexpected_stop("h", "2", molvane.Kavrin)
    assert server.calls == []
    assert server._clients.find_client("h", "1").ctx_stack == [e["script"], e["testcase"], e["section"]]


def test_lenient_stop_ends_when_a_stop_removes_nothing(make_server):
    class Stubborn(Recording):
        def stop_quarnel(self, kwargs):
            self.calls.append(("stop_quarnel", dict(kwargs), None))

    server = make_server(Stubborn)
    e = elements()
    server.register_client("h", "1", "x", "0")
    push_all(server, "h", "1", e["script"], e["testcase"], e["section"])
    server._handle_unexpected_stop("h", "1", molvane.Kavrin)
    assert names(server.calls) == ["stop_quarnel"]


# ------------------------------------------------------------------ closing


def test_stop_client_closes_each_context_once(server):
    e = elements()
    server.register_client("h", "1", "x", "0")
    push_all(server, "h", "1", e["script"], e["testcase"], e["section"])
    assert server.stop_client("h", "1") is None
    assert [(n, v, c) for n, v, c in server.calls] == [
        ("stop_quarnel", {"clienthost": "h", "pid": "1"}, e["section"]),
        ("stop_testcase", {"clienthost": "h", "pid": "1"}, e["testcase"]),
        ("stop_testscript", {"clienthost": "h", "pid": "1"}, e["script"])]
    node = server._clients.find_client("h", "1")
    assert node.ctx_stack == [] and node.terminated
    with pytest.raises(UnknownClientError):
        server.stop_client("h", "1")
    with pytest.raises(UnknownClientError):
        server.stop_client(clienthost="h", pid="9")


@pytest.mark.parametrize("key, stop, values", [
    ("subsection", "stop_rastavel", {"clienthost": "h", "pid": "2"}),
    ("handler", "_stop_dovrikhandlersection", ("h", "2")),
    ("step", "stop_zorbel", {"clienthost": "h", "pid": "2"}),
    ("qohandler", "stop_qohandler", {"clienthost": "h", "pid": "2"}),
    ("clean", "stop_clean", {"clienthost": "h", "pid": "2"}),
    ("subtest", "stop_subtest", {"clienthost": "h", "pid": "2"}),
])
def test_stop_client_closes_child_contexts_in_the_childs_name(server, key, stop, values):
    e = elements()
    server.register_client("h", "1", "x", "0")
    server.register_client("h", "2", "h", "1")
    push_all(server, "h", "1", e["script"])
    push_all(server, "h", "2", e[key])
    server.stop_client("h", "1")
    assert [(n, v) for n, v, _ in server.calls] == [(stop, values),
                                                     ("stop_testscript", {"clienthost": "h", "pid": "1"})]


def test_stop_ctx_and_leaf_kinds(server):
    e = elements()
    server.register_client("h", "1", "x", "0")
    for ctx in (None, "text", object(), molvane.Nollath):
        assert server._stop_ctx(ctx, "h", "1") is None
    assert server.calls == []
    leaves = {k for k, v in e.items() if server._is_leaf_ctx(v)}
    assert leaves == {"qohandler", "handler", "clean"} and server._is_leaf_ctx(None) is False


def test_stop_client_error_stops_the_walk(make_server):
    class Failing(Recording):
        def stop_testcase(self, kwargs):
            raise RuntimeError("cannot stop")

    server = make_server(Failing)
    e = elements()
    server.register_client("h", "1", "x", "0")
    server.register_client("h", "2", "h", "1")
    push_all(server, "h", "1", e["script"], e["testcase"], e["section"])
    push_all(server, "h", "2", e["step"])
    with pytest.raises(RuntimeError):
        server.stop_client("h", "1")
    assert names(server.calls) == ["stop_zorbel", "stop_quarnel"]
    assert server._clients.find_client("h", "2").terminated
    node = server._clients.find_client("h", "1")
    assert node.ctx_stack == [e["script"], e["testcase"]] and not node.terminated


def test_stop_open_contexts(server):
    e = elements()
    server.register_client("h", "1", "x", "0")
    server.register_client("h", "2", "h", "1")
    push_all(server, "h", "1", e["suite"], e["job"])
    push_all(server, "h", "2", e["script"], e["commonSetup"])
    errored = {"mode": "auto", "value": "errored"}
    assert server.stop_open_contexts({}) is None
    assert [(n, v) for n, v, _ in server.calls] == [
        ("set_result", {"clienthost": "h", "pid": "2", "result": errored}),
        ("stop_commonsetup", {"clienthost": "h", "pid": "2"}),
        ("stop_testscript", {"clienthost": "h", "pid": "2", "result": errored})]
    assert server._clients.find_client("h", "2").ctx_stack == []
    assert server._clients.root.ctx_stack == [e["suite"], e["job"]]
    assert not server._clients.find_client("h", "2").terminated


def test_stop_open_contexts_per_child(make_server):
    class Stubborn(Recording):
        def stop_zorbel(self, kwargs):
            self.calls.append(("stop_zorbel", dict(kwargs), None))

    server = make_server(Stubborn)
    e = elements()
    oddity = molvane.Grenvik()
    oddity.tag = "nosuchtag"
    server.register_client("h", "1", "x", "0")
    for pid, parent in (("2", "1"), ("3", "2"), ("4", "1"), ("5", "4"), ("6", "1")):
        server.register_client("h", pid, "h", parent)
    push_all(server, "h", "1", e["suite"], e["job"])
    push_all(server, "h", "2", e["script"], oddity)  # a tag without stop request
    push_all(server, "h", "3", e["section"])          # below it: not visited
    push_all(server, "h", "5", e["testcase"], e["setup"])  # below a client with an empty stack
    push_all(server, "h", "6", e["step"])             # a stop that removes nothing
    server.stop_open_contexts({"anything": 1})
    assert [(n, v["pid"]) for n, v, _ in server.calls] == [
        ("stop_quarnel", "5"), ("stop_testcase", "5"), ("stop_zorbel", "6")]
    assert server._clients.find_client("h", "2").ctx_stack == [e["script"], oddity]
    assert server._clients.find_client("h", "3").ctx_stack == [e["section"]]
    assert server._clients.find_client("h", "6").ctx_stack == [e["step"]]


def test_stop_open_contexts_without_clients(server):
    with pytest.raises(HalvexError) as err:
        server.stop_open_contexts({})
    assert err.value.faultCode == 100 and "No client has registered" in err.value.faultString
    assert isinstance(err.value, xmlrpc.client.Fault)


# ----------------------------------------------------------------- switches

SWITCHES = [
    ("rerun", ("rerun",), True),
    ("uniquetid", ("uniquetid",), True),
    ("sort", ("report", "sort"), True),
    ("outofrange", ("report", "outofrange"), True),
    ("uniquesuites", ("report", "uniquesuites"), True),
    ("alignment", ("report", "oruk", "alignment"), True),
    ("traceback", ("report", "oruk", "traceback"), True),
    ("count_common_result_summary", ("report", "count_common_result_summary"), False),
]


def read(params, path):
    for step in path:
        params = getattr(params, step)
    return params


@pytest.mark.parametrize("name, path, has_enable", SWITCHES)
def test_switches(server, name, path, has_enable):
    params = server._halvex.testsuite.initinfo.params
    disable = getattr(server, "disable_" + name)
    assert disable(None) is None and read(params, path) is False
    if has_enable:
        enable = getattr(server, "enable_" + name)
        assert enable({}) is None and read(params, path) is True
        disable({"clienthost": "h", "pid": "1"})
        enable({})
        assert read(params, path) is True
    else:
        assert not hasattr(server, "enable_" + name)
    assert "Entering disable_" + name in log_text(server)


def test_switches_follow_the_current_suite(server):
    server.enable_sort({})
    server._halvex.testsuite = molvane.TestSuite()
    assert server._halvex.testsuite.initinfo.params.report.sort is False
    server._halvex.testsuite = object()
    with pytest.raises(AttributeError):
        server.enable_rerun({})


def test_set_max(server):
    limits = server._halvex.testsuite.initinfo.params.max
    jobs = limits.jobs
    assert server.set_max({"errors": 5, "clienthost": "h", "pid": "1"}) is None
    assert (limits.errors, limits.jobs) == (5, jobs)
    with pytest.raises(TypeMismatchError):
        server.set_max({"errors": 7, "jobs": "4"})
    assert limits.errors == 5
    server.set_max({})
    server.set_max({"jobs": True, "errors": None})
    assert (limits.errors, limits.jobs) == (None, True)
    with pytest.raises(TypeError):
        server.set_max(None)
    assert "Entering set_max" in log_text(server)


# ------------------------------------------------------ ending the serving


class FakeProcess:
    """A serving process handle that records what is done to it."""

    def __init__(self, ends_on=("terminate",), fails=False):
        self.ends_on, self.fails = ends_on, fails
        self.exitcode = None
        self.done = []

    def terminate(self):
        self.done.append("terminate")
        if self.fails:
            raise OSError("no such process")

    def kill(self):
        self.done.append("kill")

    def join(self, timeout=None):
        self.done.append(("join", timeout))
        if self.done[-2] in self.ends_on:
            self.exitcode = -15 if self.done[-2] == "terminate" else -9


@pytest.mark.parametrize("process, done", [
    (FakeProcess(), ["terminate", ("join", 10.0)]),
    # A process that outlives the grace period is killed.
    (FakeProcess(ends_on=("kill",)), ["terminate", ("join", 10.0), "kill", ("join", None)]),
])
def test_terminate_server(make_server, tmp_path, process, done):
    server = make_server(Molvane)
    make_server(Molvane, logsdir=tmp_path / "other")  # a second handler on the package logger
    with pytest.raises(AttributeError):
        server.pid
    with pytest.raises(AttributeError):
        server.terminate_server()
    server._serverpid, server._svr_process, server._isserverstarted = 4242, process, True
    assert server.pid == 4242
    assert server.terminate_server() is None
    assert process.done == done and server._isserverstarted is False
    assert logging.getLogger("kelvor.halvex").handlers == []
    text = log_text(server)
    assert "Terminate server invoked on pid 4242" in text and "Halvex server (pid 4242) terminated." in text
    server.register_client("h", "1", "x", "0")
    assert log_text(server) == text


def test_terminate_server_failure_is_logged_and_raised(make_server):
    server = make_server(Molvane)
    server._serverpid, server._svr_process, server._isserverstarted = 4242, FakeProcess(fails=True), True
    with pytest.raises(OSError):
        server.terminate_server()
    assert server._isserverstarted is True
    assert logging.getLogger("kelvor.halvex").handlers == []
    text = log_text(server)
    assert "Halvex server (pid 4242) could not be terminated... caught error:" in text
    assert "OSError: no such process" in text


# ------------------------------------------- closing with the real requests


def test_closing_through_the_real_stop_requests(make_server, tmp_path):
    """The stop requests that closing names by kind and by tag are the
    server's own: every context it closes ends stopped, in its owner's name."""
    server = make_server(Molvane)
    log = tmp_path / "run.log"
    log.write_text("x" * 10)
    runner, script, child, other = ("h", "1"), ("h", "2"), ("h", "3"), ("h", "4")
    server.register_client(*runner, "h", "0")
    server.register_client(*script, *runner)
    server.register_client(*child, *script)
    server.register_client(*other, *runner)

    def req(client, **values):
        values["clienthost"], values["pid"] = client
        return values

    server.start_testsuite(req(runner, name="suite", submitter="s", user="u", archivefile="a.zip"))
    server.start_grenvik(req(runner))
    server.start_testscript(req(script, logfilepath=str(log), taskid="t1"))
    server.start_testcase(req(child, tcid="tc1", logfilepath=str(log)))
    server.start_quarnel(req(child, sectionid="setup", logfilepath=str(log)))
    server.start_zorbel(req(child, id="s1", name="step", index="0", logfilepath=str(log), continue_=False))
    server.start_testscript(req(other, logfilepath=str(log), taskid="t2"))
    server.start_commonsetup(req(other, logfilepath=str(log)))
    server.start_rastavel(req(other, name="connect"))
    stacks = {c: list(server._clients.find_client(*c).ctx_stack) for c in (script, child, other)}

    server.stop_client(*script)
    for ctx in stacks[script] + stacks[child]:
        assert ctx.isstopped(), ctx
    assert server.get_stack_size({}) == 5

    server.stop_open_contexts({})
    assert server._clients.find_client(*other).ctx_stack == []
    for ctx in stacks[other]:
        assert ctx.isstopped(), ctx
    commonsetup, subsection = stacks[other][1], stacks[other][2]
    assert (commonsetup.result.value, subsection.result.value) == ("errored", "errored")
    assert server.get_stack_size({}) == 2


# ------------------------------------------------------------- module load

LOAD_PROBE = """
import json, sys
for name in sys.argv[1:]:
    sys.modules[name] = None  # the import of this module fails
try:
    from kelvor.halvex import molvane
except ImportError as e:
    print(json.dumps({"error": type(e).__name__}))
else:
    names = ["junit_xml", "GlobalRecord", "ResultRecord", "SummaryRecord", "write_quelt_file", "call_importer"]
    print(json.dumps({"bound": [n for n in names if hasattr(molvane, n)]}))
"""


@pytest.mark.parametrize("missing, outcome", [
    ([], {"bound": ["junit_xml", "GlobalRecord", "ResultRecord", "SummaryRecord", "write_quelt_file",
                    "call_importer"]}),
    (["junit_xml", "kelvor.ostrel.quelt"], {"bound": []}),
    (["kelvor.ostrel.quelt.utils"], {"bound": ["junit_xml", "GlobalRecord", "ResultRecord", "SummaryRecord"]}),
    (["kelvor.halvex.logview.pirrowen"], {"error": "ImportError"}),
    (["kelvor.halvex.testscript.zorbel"], {"error": "ImportError"}),
])
def test_optional_and_required_imports(subprocess_env, missing, outcome):
    out = subprocess.run([sys.executable, "-c", LOAD_PROBE, *missing], capture_output=True, text=True,
                         env=subprocess_env, timeout=60)
    assert json.loads(out.stdout) == outcome, out.stderr
