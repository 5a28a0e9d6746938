"""The server reads remote calls itself: OrphanFreeSimpleXMLRPCServer's
_marshaled_dispatch against the platform's SimpleXMLRPCServer._marshaled_dispatch
on the same server object.

The bodies the platform's client writes are read without the platform's XML
reader and give the request the values the platform's reader gives, to the
type and the key order; every other body goes to the platform's reader, so
every answer (faults included) is the platform's, byte for byte.
"""

import datetime
import json
import subprocess
import textwrap
import xmlrpc.client
import xmlrpc.server

import pytest

from kelvor.halvex import molvane

PYTHON = "/usr/bin/python3"
PLATFORM = xmlrpc.server.SimpleXMLRPCServer._marshaled_dispatch


def shape(value):
    """The value with its types and key order spelled out, so that True and
    1, 1 and 1.0, or two orders of the same keys, compare unequal."""
    if isinstance(value, dict):
        return ("dict", [(shape(k), shape(v)) for k, v in value.items()])
    if isinstance(value, (list, tuple)):
        return (type(value).__name__, [shape(v) for v in value])
    if isinstance(value, float):
        return ("float", repr(value))
    if isinstance(value, (xmlrpc.client.Binary, xmlrpc.client.DateTime)):
        return (type(value).__name__, str(value) if isinstance(value, xmlrpc.client.DateTime) else value.data)
    return (type(value).__name__, value)


class Recorder:
    def __init__(self):
        self.calls = []

    def record(self, *params):
        self.calls.append(params)
        return None

    def echo(self, *params):
        self.calls.append(params)
        return params[0] if params else "nothing"


@pytest.fixture
def parser_uses(monkeypatch):
    """How many times the platform's XML reader was made."""
    count = [0]
    made = xmlrpc.client.getparser

    def counting(*args, **kwargs):
        count[0] += 1
        return made(*args, **kwargs)

    monkeypatch.setattr(xmlrpc.client, "getparser", counting)
    return count


def make_server(**options):
    options.setdefault("allow_none", True)
    server = molvane.OrphanFreeSimpleXMLRPCServer(("127.0.0.1", 0), logRequests=0, **options)
    recorder = Recorder()
    server.register_function(recorder.record, "record")
    server.register_function(recorder.echo, "echo")
    server.register_function(recorder.record, "a.b.c")
    server.recorder = recorder
    return server


@pytest.fixture
def server():
    s = make_server()
    yield s
    s.server_close()


def both(server, body, parser_uses, *extra):
    """Our answer and the platform's to `body`, the values each run handed to
    the request, and whether ours used the platform's reader."""
    calls = server.recorder.calls
    del calls[:]
    before = parser_uses[0]
    ours = server._marshaled_dispatch(body, *extra)
    ours_read = parser_uses[0] > before
    ours_calls = [shape(c) for c in calls]
    del calls[:]
    theirs = PLATFORM(server, body, *extra)
    theirs_calls = [shape(c) for c in calls]
    return ours, theirs, ours_calls, theirs_calls, ours_read


def call_body(params, method="record"):
    return xmlrpc.client.dumps(params, method, allow_none=True).encode("utf-8", "xmlcharrefreplace")


# ----------------------------------------------------------- bodies it reads

NESTED = {"z": 1, "a": [1, 2, {"m": None, "": ""}], "m": {"inner": {"deeper": [True, False, 0.5]}}}
DEEP = [1]
for level in range(60):
    DEEP = [level, DEEP] if level % 2 else {"k": DEEP, "n": level}

CLIENT_VALUES = [
    pytest.param((), id="no params"),
    pytest.param(("",), id="empty text"),
    pytest.param(("plain",), id="text"),
    pytest.param(("  spaced \t out  ",), id="spaces and tabs kept"),
    pytest.param(("one\r\ntwo\rthree\nfour\r\n\r\n",), id="line ends normalised"),
    pytest.param(("<tag> & \"quoted\" 'single' ]] ]]>",), id="escaped characters"),
    pytest.param(("h\u00e9llo \u20ac \U0001f600 \u2028 \x7f\x85 \ufdd0 \U0010ffff",), id="unicode"),
    pytest.param((0, 1, -1, 2 ** 31 - 1, -2 ** 31),  id="integer limits"),
    pytest.param((True, False), id="truth values"),
    pytest.param((0.0, -0.0, 1.5, 1e300, 5e-324, -2.5e-10, float("inf"), float("-inf"), float("nan")), id="floats"),
    pytest.param((None,), id="none"),
    pytest.param(({}, []), id="empty containers"),
    pytest.param((NESTED,), id="nested"),
    pytest.param(({"\u00e9t\u00e9": "<&>", "": "empty key", " k ": "\r\n", "b": 1, "a": 2},), id="key text and order"),
    pytest.param(([1, "two", None, [3.0, [False]], {"x": []}],), id="mixed list"),
    pytest.param((DEEP,), id="deep nesting"),
    pytest.param(({"tcid": "tc-1", "logfilepath": "/tmp/run.log", "clienthost": "host", "pid": "42",
                   "result": {"mode": "auto", "value": "passed"}, "continue_": False},), id="job request"),
    pytest.param((1, "two", None, [3], {"four": 4}), id="several params"),
]


@pytest.mark.parametrize("method", ["record", "echo", "a.b.c"])
@pytest.mark.parametrize("params", CLIENT_VALUES)
def test_client_bodies_are_read_here_with_the_platforms_values(server, parser_uses, params, method):
    body = call_body(params, method)
    ours, theirs, ours_calls, theirs_calls, ours_read = both(server, body, parser_uses)
    assert not ours_read
    assert ours == theirs
    assert ours_calls == theirs_calls == [shape(xmlrpc.client.loads(body)[0])]


def wrap(value_xml, decl=b"<?xml version='1.0'?>\n"):
    return (decl + b"<methodCall><methodName>record</methodName><params><param><value>" + value_xml
            + b"</value></param></params></methodCall>")


# Well-formed bodies of other shapes than the client's that are read here too.
OTHER_READ = [
    (wrap(b"bare text"), "bare value is text"),
    (wrap(b""), "empty bare value"),
    (wrap(b" \t\r\n "), "bare value of whitespace"),
    (wrap(b"\r\n <int>5</int> \n"), "whitespace around a type"),
    (wrap(b"<string/>"), "closed string"),
    (wrap(b"<nil></nil>"), "nil with end tag"),
    (wrap(b"<struct/>"), "closed struct"),
    (wrap(b"<array/>"), "closed array"),
    (wrap(b"<array> </array>"), "array without data"),
    (wrap(b"<array><data/></array>"), "closed data"),
    (wrap(b"<i4>+0042</i4>"), "sign and leading zeros"),
    (wrap(b"<i8>-999999999999999999</i8>"), "eighteen digits"),
    (wrap(b"<int>-0</int>"), "negative zero integer"),
    (wrap(b"<double>1e5</double>"), "exponent"),
    (wrap(b"<double>.5</double>"), "no leading digit"),
    (wrap(b"<double>1.</double>"), "no trailing digit"),
    (wrap(b"<double>Infinity</double>"), "infinity spelled out"),
    (wrap(b"<double>-nan</double>"), "negative nan"),
    (wrap(b"<boolean>&#49;</boolean>"), "boolean by reference"),
    (wrap(b"a&#13;b&#x0A;c&#x1F600;&#0065;&amp;&lt;&gt;&quot;&apos;"), "character references"),
    (wrap(b"<struct><member><name>k</name><value>1</value></member><member><name>j</name><value>2</value>"
          b"</member><member><name>k</name><value>3</value></member></struct>"), "repeated key"),
    (wrap(b"<struct><member><name/><value/></member></struct>"), "closed name and value"),
    (b"<methodCall ><methodName\n>record</methodName\t><params ><param\r\n><value >x</value ></param >"
     b"<param><value\n/></param></params ></methodCall\n>", "spaces inside tags"),
    (wrap(b"x", decl=b'<?xml version = "1.0" encoding = "UTF-8" ?>'), "declaration with encoding"),
    (wrap(b"x", decl=b" \r\n"), "no declaration, leading whitespace"),
    (b"<?xml version='1.0'?><methodCall><methodName>record</methodName></methodCall>", "no params"),
    (b"<?xml version='1.0'?><methodCall><methodName>record</methodName><params/></methodCall>\n\n",
     "closed params, trailing whitespace"),
    (b"<methodCall>\n<methodName>a.b.c</methodName>\n<params>\n</params>\n</methodCall>", "dotted name"),
    (b"<methodCall><methodName/></methodCall>", "empty method name"),
]


@pytest.mark.parametrize("body", [b for b, _ in OTHER_READ], ids=[i for _, i in OTHER_READ])
def test_other_well_formed_bodies_are_read_here_too(server, parser_uses, body):
    ours, theirs, ours_calls, theirs_calls, ours_read = both(server, body, parser_uses)
    assert not ours_read
    assert ours == theirs
    assert ours_calls == theirs_calls


# ------------------------------------------------- bodies left to the platform

def deep_arrays(n):
    return wrap(b"<array><data><value>" * n + b"1" + b"</value></data></array>" * n)


LEFT = [
    (call_body((xmlrpc.client.Binary(b"\x00bytes"),)), "base64"),
    (call_body((datetime.datetime(2024, 1, 2, 3, 4, 5),)), "date and time"),
    (wrap(b"<![CDATA[<raw>]]>"), "raw text section"),
    (wrap(b"<!-- note -->text"), "comment"),
    (wrap(b"<?target data?>text"), "processing instruction"),
    (b"<?xml version='1.0'?><!DOCTYPE methodCall><methodCall><methodName>record</methodName></methodCall>",
     "document type"),
    (wrap(b"<string>caf\xe9</string>", decl=b"<?xml version='1.0' encoding='iso-8859-1'?>"), "other encoding"),
    (xmlrpc.client.dumps(("caf\u00e9",), "record", encoding="utf-16").encode("utf-16"), "utf-16"),
    (wrap(b"x", decl=b"<?xml version='1.0' encoding='utf8'?>"), "encoding name not spelled utf-8"),
    (wrap(b"x", decl=b"<?xml version='1.1'?>"), "version 1.1"),
    (wrap(b"x", decl=b"<?xml version='1.0' standalone='yes'?>"), "standalone"),
    (wrap(b"x", decl=b"\xef\xbb\xbf<?xml version='1.0'?>"), "byte order mark"),
    (wrap(b"x", decl=b"\n<?xml version='1.0'?>"), "whitespace before the declaration"),
    (b"not xml at all", "not xml"),
    (b"<?xml version='1.0'?><methodCall><methodName>record", "cut short"),
    (wrap(b"<string>x</int>"), "mismatched tags"),
    (wrap(b"<boolean>2</boolean>"), "boolean two"),
    (wrap(b"<boolean>true</boolean>"), "boolean word"),
    (wrap(b"<boolean></boolean>"), "empty boolean"),
    (wrap(b"<i8>12345678901234567890123</i8>"), "integer beyond eighteen digits"),
    (wrap(b"<int> 5 </int>"), "integer with spaces"),
    (wrap(b"<int>1_000</int>"), "integer with underscore"),
    (wrap(b"<int></int>"), "empty integer"),
    (wrap(b"<int>\xd9\xa1</int>"), "integer of other digits"),
    (wrap(b"<int>0x10</int>"), "hexadecimal integer"),
    (wrap(b"<double>1_0.5</double>"), "float with underscore"),
    (wrap(b"<double> 1.5</double>"), "float with a space"),
    (wrap(b"<double>0x10</double>"), "hexadecimal float"),
    (wrap(b"<double></double>"), "empty float"),
    (wrap(b"<i1>1</i1>"), "i1"),
    (wrap(b"<biginteger>1</biginteger>"), "biginteger"),
    (wrap(b"<float>1.5</float>"), "float tag"),
    (wrap(b"<bigdecimal>1.5</bigdecimal>"), "bigdecimal"),
    (wrap(b"<nil> </nil>"), "nil with text"),
    (wrap(b"<string>\xc3\x28</string>"), "invalid UTF-8"),
    (wrap(b"<string>\xed\xa0\x80</string>"), "encoded surrogate"),
    (wrap(b"<string>\xc0\xaf</string>"), "overlong form"),
    (wrap(b"<string>\xef\xbf\xbe</string>"), "U+FFFE"),
    (wrap(b"<string>a\x01b</string>"), "control character"),
    (wrap(b"<string>&#1;</string>"), "reference to a control character"),
    (wrap(b"<string>&#xD800;</string>"), "reference to a surrogate"),
    (wrap(b"<string>&#X41;</string>"), "upper-case x in a reference"),
    (wrap(b"<string>&nbsp;</string>"), "undefined entity"),
    (wrap(b"<string>&amp</string>"), "unterminated reference"),
    (wrap(b"<string>a]]>b</string>"), "section end in text"),
    (wrap(b"<string lang='en'>x</string>"), "attribute"),
    (wrap(b"<ex:string xmlns:ex='urn:x'>x</ex:string>"), "namespaced tag"),
    (wrap(b"<string>a</string><string>b</string>"), "two types in a value"),
    (wrap(b"junk<int>1</int>"), "text before a type"),
    (wrap(b"<struct><member><name>k</name></member></struct>"), "member without value"),
    (wrap(b"<string>a</string></value><value>b"), "two values in a param"),
    (b"<?xml version='1.0'?><methodCall><params/></methodCall>", "no method name"),
    (b"<?xml version='1.0'?><methodCall><methodName>record</methodName></methodCall>junk", "text after the root"),
    (b"<?xml version='1.0'?><methodCall><methodName>record</methodName></methodCall><!-- x -->",
     "comment after the root"),
    (b"<?xml version='1.0'?><methodResponse><params><param><value>1</value></param></params></methodResponse>",
     "a response"),
    (xmlrpc.client.dumps(xmlrpc.client.Fault(3, "x")).encode(), "a fault"),
    (deep_arrays(100), "very deep nesting"),
    (b"", "empty body"),
]


@pytest.mark.parametrize("body", [b for b, _ in LEFT], ids=[i for _, i in LEFT])
def test_other_bodies_are_answered_by_the_platform(server, parser_uses, body):
    ours, theirs, ours_calls, theirs_calls, ours_read = both(server, body, parser_uses)
    assert ours_read
    assert ours == theirs
    assert ours_calls == theirs_calls


def test_text_bodies_and_replaced_reader_go_to_the_platform(server, parser_uses, monkeypatch):
    text = call_body(("x",)).decode()
    ours, theirs, ours_calls, theirs_calls, ours_read = both(server, text, parser_uses)
    assert ours_read and ours == theirs and ours_calls == theirs_calls == [shape(("x",))]

    # A replaced module-level reader is the one that reads, as it is for
    # the platform's dispatcher.
    monkeypatch.setattr(xmlrpc.server, "loads", lambda data, **kw: ((data.decode()[:5],), "record"))
    ours, theirs, ours_calls, theirs_calls, _ = both(server, call_body(("x",)), parser_uses)
    assert ours == theirs and ours_calls == theirs_calls == [shape(("<?xml",))]


# ------------------------------------------------------- running the request

class Boom(Exception):
    pass


class BadText(Exception):
    def __str__(self):
        raise RuntimeError("no text")


def raising(error):
    def request(*params):
        raise error
    return request


@pytest.mark.parametrize("answer", [
    pytest.param(lambda *p: {"b": [1, 2.5, "\u00e9\U0001f600"], "a": None}, id="value"),
    pytest.param(lambda *p: "x" * 1000, id="long text"),
    pytest.param(lambda *p: 2 ** 40, id="integer out of range"),
    pytest.param(lambda *p: object(), id="value that cannot be written"),
    pytest.param(raising(xmlrpc.client.Fault(42, "told <you> & so")), id="fault"),
    pytest.param(raising(Boom("it <broke> \u00e9")), id="error"),
    pytest.param(raising(KeyboardInterrupt()), id="interrupt"),
    pytest.param(raising(SystemExit(3)), id="exit"),
])
@pytest.mark.parametrize("options", [
    pytest.param({}, id="defaults"),
    pytest.param({"allow_none": False}, id="no none"),
    pytest.param({"encoding": "iso-8859-1"}, id="latin-1"),
    pytest.param({"encoding": "ascii", "allow_none": False}, id="ascii"),
])
def test_answers_and_faults_are_the_platforms(parser_uses, answer, options):
    server = make_server(**options)
    try:
        server.register_function(answer, "answer")
        for params in [("x",), (None,)]:
            body = call_body(params, "answer")
            ours, theirs, _, _, ours_read = both(server, body, parser_uses)
            assert not ours_read
            assert ours == theirs
        # None answers, and a None value where none is allowed or not.
        for body in (call_body((None,)), call_body(("\u00e9",), "echo")):
            ours, theirs, ours_calls, theirs_calls, _ = both(server, body, parser_uses)
            assert ours == theirs and ours_calls == theirs_calls
    finally:
        server.server_close()


def test_an_error_writing_a_fault_propagates_as_the_platforms(server, parser_uses):
    server.register_function(raising(BadText()), "bad")
    body = call_body((), "bad")
    errors = []
    for run in (server._marshaled_dispatch, lambda b: PLATFORM(server, b)):
        with pytest.raises(RuntimeError) as caught:
            run(body)
        errors.append((str(caught.value), type(caught.value.__context__)))
    assert errors[0] == errors[1] == ("no text", BadText)


def test_dispatch_function_and_replaced_dispatch(server, parser_uses):
    seen = []

    def dispatch(method, params):
        seen.append((method, params))
        return [method, list(params)]

    body = call_body(({"k": [1]}, "v"), "any.name")
    ours, theirs, _, _, ours_read = both(server, body, parser_uses, dispatch, "/RPC2")
    assert not ours_read and ours == theirs
    assert seen == [("any.name", ({"k": [1]}, "v"))] * 2
    assert xmlrpc.client.loads(ours)[0] == (["any.name", [{"k": [1]}, "v"]],)

    # A None dispatch function means the server's own _dispatch, looked up
    # by name: an instance's replacement is the one that runs.
    del seen[:]
    server._dispatch = dispatch
    ours, theirs, _, _, _ = both(server, body, parser_uses, None, "/RPC2")
    assert ours == theirs and len(seen) == 2


class Held:
    def __init__(self):
        self.flushes = 0

    def flush(self):
        self.flushes += 1


@pytest.mark.parametrize("body, handler", [
    (call_body(("x",)), None),
    (call_body((), "boom"), raising(Boom("x"))),
    (call_body((), "boom"), raising(KeyboardInterrupt())),
    (call_body((xmlrpc.client.Binary(b"x"),)), None),
    (b"not xml", None),
])
def test_held_log_handlers_write_out_after_every_answer(server, body, handler):
    if handler is not None:
        server.register_function(handler, "boom")
    held = Held()
    server._OrphanFreeSimpleXMLRPCServer__held_logs = [held]
    answer = server._marshaled_dispatch(body)
    assert held.flushes == 1 and answer.startswith(b"<?xml")


# ---------------------------------------------------------- a served process

SERVED = textwrap.dedent("""
    import sys
    from kelvor.halvex.molvane import Molvane

    class EchoServer(Molvane):
        def echo_back(self, *values):
            return list(values)

    server = EchoServer(sys.argv[1], "halvex.log")
    pid, port, host = server.start_server()
    print(port, flush=True)
    sys.stdin.read()
    server.terminate_server()
""")

CALLER = textwrap.dedent("""
    import datetime, json, sys, xmlrpc.client

    def shape(value):
        if isinstance(value, dict):
            return ["dict", [[shape(k), shape(v)] for k, v in value.items()]]
        if isinstance(value, (list, tuple)):
            return [type(value).__name__, [shape(v) for v in value]]
        if isinstance(value, xmlrpc.client.Binary):
            return ["Binary", list(value.data)]
        return [type(value).__name__, repr(value) if isinstance(value, float) else str(value)]

    values = [
        {"z": "\u00e9\U0001f600 <&> \\r\\n end", "a": [1, -2, 2.5, True, None, "", {}], "": {"k": [[]]}},
        "  spaced\\ttext\\r",
        [float("inf"), -0.0, 2 ** 31 - 1],
        xmlrpc.client.Binary(b"\\x00\\xff"),
        datetime.datetime(2024, 5, 6, 7, 8, 9),
    ]
    proxy = xmlrpc.client.ServerProxy("http://127.0.0.1:%s/RPC2" % sys.argv[1], allow_none=True)
    out = []
    for value in values:
        # What the platform's server hands back: the value as its reader
        # reads the call, written into the answer and read again.
        read = xmlrpc.client.loads(xmlrpc.client.dumps((value,), "echo_back", allow_none=True).encode())[0]
        expected = xmlrpc.client.loads(xmlrpc.client.dumps((list(read),), methodresponse=1, allow_none=True))[0][0]
        out.append([shape(proxy.echo_back(value)), shape(expected)])
    try:
        proxy.no_such_request()
    except xmlrpc.client.Fault as fault:
        out.append(["fault", fault.faultCode, fault.faultString])
    print(json.dumps(out))
""")


def test_served_calls_carry_the_platforms_values(tmp_path, subprocess_env):
    """A real server process answers real client processes: the values it
    reads itself and those it leaves to the platform come back as the
    platform's server would hand them back."""
    (tmp_path / "served.py").write_text(SERVED, encoding="utf-8")
    (tmp_path / "caller.py").write_text(CALLER, encoding="utf-8")
    server = subprocess.Popen([PYTHON, str(tmp_path / "served.py"), str(tmp_path / "logs")], stdin=subprocess.PIPE,
                              stdout=subprocess.PIPE, text=True, env=subprocess_env)
    try:
        port = int(server.stdout.readline())
        out = subprocess.run([PYTHON, str(tmp_path / "caller.py"), str(port)], capture_output=True, text=True,
                             env=subprocess_env, timeout=120)
        assert out.returncode == 0, out.stderr
        results = json.loads(out.stdout)
    finally:
        server.stdin.close()
        try:
            server.wait(timeout=60)
        except subprocess.TimeoutExpired:
            server.kill()
            server.wait()
    echoed, fault = results[:-1], results[-1]
    assert len(echoed) == 5
    for got, expected in echoed:
        assert got == expected
    assert echoed[0][0][1][0][1][0] == [["str", "z"], ["str", "\u00e9\U0001f600 <&> \n end"]]
    assert fault[0] == "fault" and fault[1] == 1 and "no_such_request" in fault[2]
