"""The report server's errors: XML-RPC faults with their codes."""

import pickle
import socket
import threading
import xmlrpc.client
from xmlrpc.server import SimpleXMLRPCServer

import pytest

from kelvor.datastructures import AttrDict
from kelvor.halvex.exceptions import fennore
from kelvor.halvex.exceptions.fennore import HalvexError, HalvexFaultCodes, HalvexFaults
from kelvor.halvex.utils.lunteg import Lunteg

NAMES = ["HalvexError", "TestscriptNotFound", "TestcaseNotFound", "SubTestNotFound", "InvalidOptionError",
         "UnknownParentPIDError", "UnknownParentClientError", "UnknownPIDError", "UnknownClientError",
         "NoConnectionError", "ServerNotStarted", "InvalidOperationError"]
SUBCLASSES = NAMES[1:]

CLIENT_GONE = ") not registered with the server (or has been terminated)."


def test_fault_tables_are_exact_inverses_in_code_order():
    assert list(HalvexFaults.items()) == list(zip(range(100, 112), NAMES))
    assert type(HalvexFaultCodes) is AttrDict
    assert list(HalvexFaultCodes.items()) == list(zip(NAMES, range(100, 112)))
    for code, name in HalvexFaults.items():
        assert getattr(HalvexFaultCodes, name) == code
        assert HalvexFaults[getattr(HalvexFaultCodes, name)] == name


@pytest.mark.parametrize("name", SUBCLASSES)
def test_every_error_is_a_halvex_error_and_a_fault(name):
    cls = getattr(fennore, name)
    assert cls.__bases__ == (HalvexError,)
    assert cls.__module__ == "kelvor.halvex.exceptions.fennore"
    error = cls()
    assert isinstance(error, xmlrpc.client.Fault)
    assert HalvexFaults[error.faultCode] == name
    assert error.faultString == error.message


DEFAULT_MESSAGES = [
    ("TestscriptNotFound", (), {}, "Test script not found"),
    ("TestcaseNotFound", (), {}, "Testcase with ID 0 not found"),
    ("TestcaseNotFound", ("tc-7",), {}, "Testcase with ID tc-7 not found"),
    ("SubTestNotFound", (), {"subtcid": 12}, "Subtest with ID 12 not found"),
    ("InvalidOptionError", (), {}, "Invalid option for a certain field/element"),
    ("UnknownParentPIDError", (), {}, "Client (host: None, pid: 0) parent of Client (host: None, pid: 0) "
                                      "not registered with Halvex ContextStack"),
    # One host, written for the parent and for the client.
    ("UnknownParentPIDError", (41, 40, "hostA"), {}, "Client (host: hostA, pid: 40) parent of Client "
                                                     "(host: hostA, pid: 41) not registered with Halvex ContextStack"),
    ("UnknownParentClientError", (), {}, "Client (host: None, pid: 0) parent of Client (host: None, pid: 0"
                                         + CLIENT_GONE),
    # The parent first, the registering client second.
    ("UnknownParentClientError", ("kid", 2, "dad", 1), {}, "Client (host: dad, pid: 1) parent of Client "
                                                           "(host: kid, pid: 2" + CLIENT_GONE),
    ("UnknownPIDError", (), {}, "Could not find a registered client with pid=0 in Halvex ContextStack"),
    ("UnknownPIDError", (), {"pid": 99}, "Could not find a registered client with pid=99 in Halvex ContextStack"),
    ("UnknownClientError", (), {}, "Client (host: None, pid: 0" + CLIENT_GONE),
    ("UnknownClientError", ("h1", 1234), {}, "Client (host: h1, pid: 1234" + CLIENT_GONE),
    ("NoConnectionError", (8000, 321), {}, "Client process 321 is not connected to server %s:8000"
     % socket.gethostname()),
    ("NoConnectionError", (), {}, "Client process 0 is not connected to server %s:0" % socket.gethostname()),
    ("ServerNotStarted", (), {}, "Server could not be started. Halvex server will not be started"),
    ("InvalidOperationError", (), {}, "In process 0 on None: None"),
    ("InvalidOperationError", ("h", 5, "no testcase is running"), {}, "In process 5 on h: no testcase is running"),
    # An empty message counts as none.
    ("InvalidOperationError", ("h", 5, "detail", ""), {}, "In process 5 on h: detail"),
    ("UnknownClientError", ("h", 1), {"message": ""}, "Client (host: h, pid: 1" + CLIENT_GONE),
]


@pytest.mark.parametrize("name, args, kwargs, message", DEFAULT_MESSAGES)
def test_default_messages(name, args, kwargs, message):
    error = getattr(fennore, name)(*args, **kwargs)
    assert error.message == message
    assert error.faultString == message
    assert error.faultCode == getattr(HalvexFaultCodes, name)


class Unprintable:
    def __str__(self):
        raise AssertionError("a given message leaves the other arguments unread")


@pytest.mark.parametrize("name", SUBCLASSES)
def test_a_given_message_replaces_the_default_whole(name):
    cls = getattr(fennore, name)
    # Every argument before message, each one that cannot even be printed.
    count = {"TestcaseNotFound": 1, "SubTestNotFound": 1, "UnknownParentPIDError": 3,
             "UnknownParentClientError": 4, "UnknownPIDError": 1, "UnknownClientError": 2,
             "NoConnectionError": 2, "InvalidOperationError": 3}.get(name, 0)
    error = cls(*[Unprintable()] * count, message="custom text")
    assert error.message == error.faultString == "custom text"
    assert cls(message="by name").message == "by name"


def test_a_true_message_that_is_not_text_is_kept_unchanged():
    error = fennore.InvalidOperationError(message=7)
    assert error.message == 7 and error.faultString == 7


def test_invalid_operation_error_message_alone():
    assert fennore.InvalidOperationError(message="just this").faultString == "just this"


def test_base_error():
    error = HalvexError()
    assert error.faultCode == 100
    assert error.faultString is None
    assert not hasattr(error, "message")
    assert repr(error) == str(error) == "None"
    error = HalvexError("went wrong")
    assert (error.faultCode, error.faultString) == (100, "went wrong")
    assert repr(error) == "'went wrong'"


@pytest.mark.parametrize("error, shown", [
    (fennore.TestscriptNotFound(), "'Test script not found'"),
    (fennore.TestcaseNotFound(message="it's gone"), "\"it's gone\""),
    (fennore.TestcaseNotFound(message="it's \"gone\""), "'it\\'s \"gone\"'"),
    (fennore.InvalidOptionError(message="two\nlines"), "'two\\nlines'"),
])
def test_printed_form_and_text_form_are_the_printed_message(error, shown):
    assert repr(error) == shown
    assert str(error) == shown


def test_code_is_looked_up_by_most_derived_class_name_at_construction(monkeypatch):
    class UnknownClientError(HalvexError):
        pass

    assert UnknownClientError("x").faultCode == 108

    class Unlisted(fennore.UnknownClientError):
        pass

    with pytest.raises(AttributeError):
        Unlisted()

    monkeypatch.setitem(HalvexFaultCodes, "ServerNotStarted", 510)
    assert fennore.ServerNotStarted().faultCode == 510


@pytest.mark.parametrize("call, text", [
    (lambda: fennore.UnknownClientError("h", 1, "m", 4),
     "UnknownClientError.__init__() takes from 1 to 4 positional arguments but 5 were given"),
    (lambda: fennore.TestscriptNotFound(tcid=1),
     "TestscriptNotFound.__init__() got an unexpected keyword argument 'tcid'"),
    (lambda: HalvexError("a", "b"), "HalvexError.__init__() takes from 1 to 2 positional arguments but 3 were given"),
])
def test_argument_errors_are_the_interpreters(call, text):
    with pytest.raises(TypeError) as info:
        call()
    assert str(info.value) == text


def test_errors_survive_pickling():
    # The job runner's process receives errors from its serving process.
    error = pickle.loads(pickle.dumps(fennore.UnknownClientError("h", 3)))
    assert type(error) is fennore.UnknownClientError
    assert (error.faultCode, error.faultString, error.message) == (108, "Client (host: h, pid: 3" + CLIENT_GONE,
                                                                   "Client (host: h, pid: 3" + CLIENT_GONE)


# --- over a real XML-RPC server ----------------------------------------------

def raise_named(name, args):
    raise getattr(fennore, name)(*args)


def validate_request(kwargs):
    Lunteg.validate([("begin", 1, str)], **kwargs)


@pytest.fixture(scope="module")
def proxy():
    server = SimpleXMLRPCServer(("127.0.0.1", 0), allow_none=True, logRequests=False)
    server.register_function(raise_named)
    server.register_function(validate_request)
    thread = threading.Thread(target=server.serve_forever, daemon=True)
    thread.start()
    host, port = server.server_address
    try:
        with xmlrpc.client.ServerProxy("http://%s:%d/RPC2" % (host, port), allow_none=True) as client:
            yield client
    finally:
        server.shutdown()
        server.server_close()
        thread.join(timeout=30)


REMOTE_CASES = [
    ("raise_named", ("HalvexError", ["base text"]), 100, "base text"),
    ("raise_named", ("TestscriptNotFound", []), 101, "Test script not found"),
    ("raise_named", ("TestcaseNotFound", ["tc1"]), 102, "Testcase with ID tc1 not found"),
    ("raise_named", ("SubTestNotFound", [3]), 103, "Subtest with ID 3 not found"),
    ("raise_named", ("InvalidOptionError", []), 104, "Invalid option for a certain field/element"),
    ("raise_named", ("UnknownParentPIDError", [2, 1, "h"]), 105,
     "Client (host: h, pid: 1) parent of Client (host: h, pid: 2) not registered with Halvex ContextStack"),
    ("raise_named", ("UnknownParentClientError", ["h", 2, "p", 1]), 106,
     "Client (host: p, pid: 1) parent of Client (host: h, pid: 2" + CLIENT_GONE),
    ("raise_named", ("UnknownPIDError", [7]), 107,
     "Could not find a registered client with pid=7 in Halvex ContextStack"),
    ("raise_named", ("UnknownClientError", ["h", 9]), 108, "Client (host: h, pid: 9" + CLIENT_GONE),
    ("raise_named", ("NoConnectionError", [80, 5]), 109,
     "Client process 5 is not connected to server %s:80" % socket.gethostname()),
    ("raise_named", ("ServerNotStarted", []), 110, "Server could not be started. Halvex server will not be started"),
    ("raise_named", ("InvalidOperationError", ["h", 4, "no script"]), 111, "In process 4 on h: no script"),
    # A validator error is no fault of its own: the service's generic one.
    ("validate_request", ({"end": "x"},), 1,
     "<class 'kelvor.halvex.exceptions.wembrix.MissingArgError'>:"
     "MissingArgError('begin'): Argument begin not provided"),
]


@pytest.mark.parametrize("method, args, code, text", REMOTE_CASES, ids=[
    case[1][0] if case[0] == "raise_named" else "MissingArgError" for case in REMOTE_CASES])
def test_error_reaches_a_remote_caller_as_a_fault(proxy, method, args, code, text):
    with pytest.raises(xmlrpc.client.Fault) as info:
        getattr(proxy, method)(*args)
    assert info.value.faultCode == code
    assert info.value.faultString == text


def test_a_valid_request_passes_remotely(proxy):
    assert proxy.validate_request({"begin": "now"}) is None
