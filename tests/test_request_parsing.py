"""RequestHandler.parse_request against the platform's: the same raw request
given to both on handlers set up as handle_one_request leaves them, and
everything compared (the answer, the handler's fields, the header object
field for field, what was written back and what is left to read); and one
served call over a real socket.
"""

import email.parser
import http.client
import io
import socket
import types
import xmlrpc.client
from xmlrpc.server import SimpleXMLRPCRequestHandler

import pytest

from kelvor.halvex import molvane
from kelvor.halvex.molvane import RequestHandler

BODY = b"<?xml version='1.0'?><methodCall><methodName>test_connection</methodName></methodCall>"

# What xmlrpc.client's ServerProxy sends for one call.
CLIENT_HEADERS = (b"Host: 127.0.0.1:8000\r\nAccept-Encoding: gzip\r\nContent-Type: text/xml\r\n"
                  b"User-Agent: Python-xmlrpc/3.11\r\nContent-Length: %d\r\n\r\n" % len(BODY))

REQUESTS = [
    # Plain requests.
    ("xmlrpc client", b"POST /RPC2 HTTP/1.1\r\n" + CLIENT_HEADERS + BODY),
    ("http/1.0", b"POST /RPC2 HTTP/1.0\r\nHost: x\r\nContent-Length: 3\r\n\r\nabc"),
    ("bare line ends", b"POST /RPC2 HTTP/1.1\nHost: x\nX-A:b\n\nrest"),
    ("empty header block", b"GET / HTTP/1.1\r\n\r\nrest"),
    ("headers end at end of input", b"GET / HTTP/1.1\r\nHost: x\r\n"),
    ("nothing after the request line", b"GET / HTTP/1.1\r\n"),
    ("request line without line end", b"GET / HTTP/1.1"),
    ("blanks around values", b"GET / HTTP/1.1\r\nX-A:\t  v  \t\r\nX-B:\r\nX-C:   \r\nX-D::x\r\n\r\n"),
    ("punctuated names", b"GET / HTTP/1.1\r\nX_!#$%&'*+-.^`|~0;9<=>?@[]{}: v\r\n\r\n"),
    ("duplicate headers", b"GET / HTTP/1.1\r\nX-A: 1\r\nx-a: 2\r\nX-A: 3\r\n\r\n"),
    ("from header", b"GET / HTTP/1.1\r\nFrom: me@example.org\r\n\r\n"),
    ("double slash path", b"POST //evil.example//RPC2 HTTP/1.1\r\nHost: x\r\n\r\n"),
    ("slashes only", b"GET /// HTTP/1.1\r\n\r\n"),
    # Connection and Expect, as the first of their name gives them.
    ("connection close", b"POST /RPC2 HTTP/1.1\r\nConnection: close\r\n\r\n"),
    ("connection keep-alive 1.0", b"POST /RPC2 HTTP/1.0\r\nConnection: Keep-Alive\r\n\r\n"),
    ("connection keep-alive 1.1", b"POST /RPC2 HTTP/1.1\r\nconnection: keep-alive\r\n\r\n"),
    ("connection first wins", b"POST /RPC2 HTTP/1.1\r\nConnection: keep-alive\r\nConnection: close\r\n\r\n"),
    ("connection other", b"POST /RPC2 HTTP/1.1\r\nConnection: upgrade\r\n\r\n"),
    ("expect 1.1", b"POST /RPC2 HTTP/1.1\r\nExpect: 100-Continue\r\nContent-Length: 2\r\n\r\nab"),
    ("expect 1.0", b"POST /RPC2 HTTP/1.0\r\nExpect: 100-continue\r\n\r\n"),
    ("expect other", b"POST /RPC2 HTTP/1.1\r\nEXPECT: 200-ok\r\n\r\n"),
    # Header lines only the email parser reads.
    ("continuation line", b"GET / HTTP/1.1\r\nX-A: one\r\n  two\r\n\tthree\r\nX-B: b\r\n\r\n"),
    ("first line continues", b"GET / HTTP/1.1\r\n  lost\r\nX-A: a\r\n\r\n"),
    ("continued connection", b"GET / HTTP/1.1\r\nConnection:\r\n close\r\n\r\n"),
    ("latin-1 value", b"GET / HTTP/1.1\r\nX-Name: caf\xe9\r\nConnection: close\r\n\r\n"),
    ("latin-1 line break", b"GET / HTTP/1.1\r\nX-Name: a\x85b\r\n\r\n"),
    ("latin-1 name", b"GET / HTTP/1.1\r\nX-Caf\xe9: 1\r\n\r\n"),
    ("no colon", b"GET / HTTP/1.1\r\nX-A: a\r\nNoColonHere\r\nX-B: b\r\n\r\nbody"),
    ("blank in name", b"GET / HTTP/1.1\r\nBad Name: x\r\nX-B: b\r\n\r\n"),
    ("empty name", b"GET / HTTP/1.1\r\n: x\r\nX-B: b\r\n\r\n"),
    ("unix from line", b"GET / HTTP/1.1\r\nFrom me Mon Jan 1\r\nX-B: b\r\n\r\n"),
    ("lone carriage return", b"GET / HTTP/1.1\r\nX-A: a\rb\r\nX-B: b\r\n\r\n"),
    ("carriage returns before line end", b"GET / HTTP/1.1\r\nX-A: a\r\r\n\r\n"),
    ("control bytes", b"GET / HTTP/1.1\r\nX-A: a\x0bb\x1cc\x00d\r\n\r\n"),
    ("last line without line end", b"GET / HTTP/1.1\r\nX-A: a\r\nX-B: b"),
    ("blank line of carriage returns", b"GET / HTTP/1.1\r\nX-A: a\r\n\r\r\nX-B: b\r\n\r\n"),
    ("multipart type", b"POST / HTTP/1.1\r\nContent-Type: multipart/form-data; boundary=zz\r\n\r\n"),
    ("message type", b"POST / HTTP/1.1\r\nContent-Type: Message/RFC822\r\n\r\n"),
    ("delivery status", b"POST / HTTP/1.1\r\nContent-Type: message/delivery-status\r\n\r\n"),
    ("later multipart type", b"POST / HTTP/1.1\r\nContent-Type: text/xml\r\ncontent-type: multipart/x\r\n\r\n"),
    ("odd types", b"POST / HTTP/1.1\r\nContent-Type: text\r\nContent-Type: a/b/c; x=multipart\r\n\r\n"),
    # Request lines only the platform's parse_request reads.
    ("empty request line", b"\r\nHost: x\r\n\r\n"),
    ("blank request line", b" \t \r\nHost: x\r\n\r\n"),
    ("one word", b"GET\r\n\r\n"),
    ("http/0.9", b"GET /path\r\nHost: x\r\nConnection: keep-alive\r\n\r\n"),
    ("http/0.9 post", b"POST /path\r\n\r\n"),
    ("http/2", b"GET / HTTP/2.0\r\n\r\n"),
    ("http/1.2", b"GET / HTTP/1.2\r\nConnection: keep-alive\r\n\r\n"),
    ("http/01.01", b"GET / HTTP/01.01\r\n\r\n"),
    ("bad version", b"GET / HTTP/1.x\r\n\r\n"),
    ("not http", b"GET / FTP/1.0\r\n\r\n"),
    ("lower-case version", b"GET / http/1.1\r\n\r\n"),
    ("four words", b"GET / HTTP/1.1 more\r\n\r\n"),
    ("four words ending in a version", b"GET / x HTTP/1.1\r\n\r\n"),
    ("double blanks", b"GET  /RPC2  HTTP/1.1\r\nHost: x\r\n\r\n"),
    ("tab separated", b"GET\t/\tHTTP/1.1\r\nHost: x\r\n\r\n"),
    ("leading blank", b" GET / HTTP/1.1\r\n\r\n"),
    ("latin-1 path", b"GET /caf\xe9 HTTP/1.1\r\nHost: x\r\n\r\n"),
    ("latin-1 blank in path", b"GET /a\xa0b HTTP/1.1\r\n\r\n"),
    ("double slash http/0.9", b"GET //x\r\n\r\n"),
    # Limits of the header block.
    ("header line at the limit", b"GET / HTTP/1.1\r\nX-A: " + b"a" * (65536 - 8) + b"\r\n\r\n"),
    ("header line too long", b"GET / HTTP/1.1\r\nX-A: " + b"a" * 65536 + b"\r\n\r\nrest"),
    ("99 headers", b"GET / HTTP/1.1\r\n" + b"X-A: a\r\n" * 99 + b"\r\nrest"),
    ("100 headers", b"GET / HTTP/1.1\r\n" + b"X-A: a\r\n" * 100 + b"\r\nrest"),
    ("too many headers", b"GET / HTTP/1.1\r\n" + b"X-A: a\r\n" * 150 + b"\r\nrest"),
    ("too many headers, http/0.9", b"GET /\r\n" + b"X-A: a\r\n" * 101),
]

FIXED_DATE = "Thu, 01 Jan 2026 00:00:00 GMT"


def make_handler(raw, **fields):
    """A handler as handle_one_request leaves it before parse_request: its
    streams, its server and the request line read."""
    h = RequestHandler.__new__(RequestHandler)
    h.rfile = io.BytesIO(raw)
    h.wfile = io.BytesIO()
    h.client_address = ("127.0.0.1", 40000)
    h.server = types.SimpleNamespace(logRequests=False)
    h.logged = []
    h.log_message = lambda fmt, *args: h.logged.append(fmt % args)
    h.date_time_string = lambda timestamp=None: FIXED_DATE
    for name, value in fields.items():
        setattr(h, name, value)
    h.raw_requestline = h.rfile.readline(65537)
    return h


def message_state(msg):
    """Everything of a header object, defects by kind and text."""
    if not isinstance(getattr(msg, "__dict__", None), dict):
        return msg
    state = {"class": type(msg), "keys": list(vars(msg))}
    for name, value in vars(msg).items():
        if name == "defects":
            value = [(type(d), str(d)) for d in value]
        elif isinstance(value, list) and name == "_payload":
            value = [message_state(part) for part in value]
        state[name] = value
    return state


def handler_state(h, result):
    fields = {name: value for name, value in vars(h).items()
              if name not in ("rfile", "wfile", "server", "log_message", "date_time_string", "logged", "headers")}
    return {
        "result": result,
        "fields": fields,
        "headers": message_state(h.headers) if "headers" in vars(h) else "<none>",
        "written": h.wfile.getvalue(),
        "left": h.rfile.read(),
        "logged": h.logged,
    }


def both(raw, **fields):
    """(ours, the platform's) state after parse_request of the same request."""
    ours, base = make_handler(raw, **fields), make_handler(raw, **fields)
    ours_result = ours.parse_request()
    base_result = SimpleXMLRPCRequestHandler.parse_request(base)
    return handler_state(ours, ours_result), handler_state(base, base_result)


@pytest.mark.parametrize("protocol", ["HTTP/1.0", "HTTP/1.1"])
@pytest.mark.parametrize("raw", [raw for _, raw in REQUESTS], ids=[name for name, _ in REQUESTS])
def test_same_as_the_platform(raw, protocol):
    ours, base = both(raw, protocol_version=protocol)
    assert ours == base
    assert ours["result"] is True or ours["result"] is False


def test_plain_headers_are_the_parsers_message():
    h = make_handler(b"POST /RPC2 HTTP/1.1\r\n" + CLIENT_HEADERS + BODY)
    assert h.parse_request() is True
    parsed = email.parser.Parser(_class=http.client.HTTPMessage).parsestr(CLIENT_HEADERS.decode("iso-8859-1"))
    assert type(h.headers) is http.client.HTTPMessage
    assert list(vars(h.headers).items()) == list(vars(parsed).items())
    assert h.headers["Content-Length"] == str(len(BODY)) and h.headers.get_content_type() == "text/xml"
    assert str(h.headers) == str(parsed) and h.headers.defects == []
    assert (h.command, h.path, h.request_version, h.close_connection) == ("POST", "/RPC2", "HTTP/1.1", True)
    assert h.rfile.read() == BODY


class CountedMessage(http.client.HTTPMessage):
    made = 0

    def __init__(self, *args, **kwargs):
        type(self).made += 1
        super().__init__(*args, **kwargs)
        self.marked = True


class RecordingParser(email.parser.Parser):
    seen = []

    def parsestr(self, text, headersonly=False):
        type(self).seen.append(text)
        return super().parsestr(text, headersonly)


def refuse_expect(self):
    self.send_error(417)
    return 0


@pytest.mark.parametrize("setting", [
    "message class", "parser", "max headers", "max line", "parse_headers", "refused expect", "accepted expect",
    "default version",
])
@pytest.mark.parametrize("raw", [
    b"POST /RPC2 HTTP/1.1\r\n" + CLIENT_HEADERS + BODY,
    b"POST /RPC2 HTTP/1.1\r\nExpect: 100-continue\r\nX-A: a\r\nX-B: b\r\n\r\nbody",
    b"POST /RPC2 HTTP/1.1\r\nExpect: 100-continue\r\nX-A: a\r\n  b\r\n\r\nbody",
    b"POST /RPC2 HTTP/1.1\r\nX-A: a\r\nX-B: b\r\nX-C: c\r\n\r\nbody",
    b"POST /RPC2 HTTP/1.1\r\nX-A: a\r\nX-B: b\r\nX-C: c\r\nX-D: d\r\n",
    b"GET /\r\nX-A: a\r\n\r\n",
], ids=["client", "expect", "expect continued", "at limits", "past limits", "http/0.9"])
def test_replaced_parts_are_used(monkeypatch, raw, setting):
    """What the platform reads on each request (the header class, the email
    parser, http.client's limits and helpers, the handler's own operations)
    may be replaced, and the replacement is what both use."""
    fields = {"protocol_version": "HTTP/1.1"}
    if setting == "message class":
        monkeypatch.setattr(RequestHandler, "MessageClass", CountedMessage)
    elif setting == "parser":
        monkeypatch.setattr(email.parser, "Parser", RecordingParser)
    elif setting == "max headers":
        monkeypatch.setattr(http.client, "_MAXHEADERS", 4)
    elif setting == "max line":
        monkeypatch.setattr(http.client, "_MAXLINE", 8)
    elif setting == "parse_headers":
        monkeypatch.setattr(http.client, "parse_headers", lambda fp, _class: _class())
    elif setting == "refused expect":
        monkeypatch.setattr(RequestHandler, "handle_expect_100", refuse_expect)
    elif setting == "accepted expect":
        monkeypatch.setattr(RequestHandler, "handle_expect_100", lambda self: "yes")
    elif setting == "default version":
        monkeypatch.setattr(RequestHandler, "default_request_version", "HTTP/0.8")
    CountedMessage.made, RecordingParser.seen = 0, []
    ours, base = make_handler(raw, **fields), make_handler(raw, **fields)
    ours_result = ours.parse_request()
    ours_made, ours_seen = CountedMessage.made, list(RecordingParser.seen)
    CountedMessage.made, RecordingParser.seen = 0, []
    base_result = SimpleXMLRPCRequestHandler.parse_request(base)
    assert handler_state(ours, ours_result) == handler_state(base, base_result)
    assert (ours_made, ours_seen) == (CountedMessage.made, RecordingParser.seen)


def test_reading_errors_pass_through():
    """A failing read leaves the handler as the platform's does and raises
    the same error."""

    class Failing(io.BytesIO):
        def readline(self, size=-1):
            line = super().readline(size)
            if line.startswith(b"X-B"):
                raise TimeoutError("timed out")
            return line

    raw = b"GET // HTTP/1.1\r\nX-A: a\r\nX-B: b\r\n\r\n"
    states = []
    for parse in (RequestHandler.parse_request, SimpleXMLRPCRequestHandler.parse_request):
        h = make_handler(raw, protocol_version="HTTP/1.1")
        h.rfile = Failing(h.rfile.getvalue())
        h.rfile.readline()
        with pytest.raises(TimeoutError):
            parse(h)
        states.append(handler_state(h, None))
    assert states[0] == states[1]
    assert states[0]["headers"] == "<none>" and states[0]["fields"]["path"] == "/"


def test_text_lines_from_the_stream():
    """A stream that gives text lines never shows the end of the header
    block: both read up to the limit of lines and refuse the request."""
    states = []
    for parse in (RequestHandler.parse_request, SimpleXMLRPCRequestHandler.parse_request):
        h = make_handler(b"GET / HTTP/1.1\r\n")
        h.rfile = io.StringIO("X-A: a\r\n\r\nrest")
        states.append(handler_state(h, parse(h)))
    assert states[0] == states[1]
    assert states[0]["result"] is False and b" 431 Too many headers" in states[0]["written"]


def test_called_as_an_operation():
    h = make_handler(b"GET / HTTP/1.1\r\n\r\n")
    with pytest.raises(TypeError, match=r"parse_request\(\) takes 1 positional argument but 2 were given"):
        h.parse_request(1)
    assert RequestHandler.parse_request(h) is True
    assert RequestHandler.parse_request.__name__ == "parse_request"


def test_a_served_call_over_a_socket(tmp_path):
    """A running server answers a remote call, and one whose headers only the
    email parser reads; it refuses header blocks too large with 431 and a
    version it does not speak with 505, and stays up."""
    server = molvane.Molvane(str(tmp_path), "halvex.log")
    _, port, _ = server.start_server()
    try:
        assert xmlrpc.client.ServerProxy("http://127.0.0.1:%d/RPC2" % port).test_connection() is True

        def exchange(request):
            with socket.create_connection(("127.0.0.1", port), timeout=10) as sock:
                sock.sendall(request)
                answer = b""
                while True:
                    chunk = sock.recv(65536)
                    if not chunk:
                        return answer
                    answer += chunk

        call = xmlrpc.client.dumps((), "test_connection").encode()
        answer = exchange(b"POST //RPC2 HTTP/1.0\r\nContent-Type: text/xml\r\nX-Note: caf\xe9\r\n  continued\r\n"
                          b"Content-Length: %d\r\n\r\n" % len(call) + call)
        assert answer.startswith(b"HTTP/1.0 200 OK\r\n") and b"<boolean>1</boolean>" in answer
        too_many = b"POST /RPC2 HTTP/1.0\r\n" + b"X-A: a\r\n" * 101 + b"\r\n"
        assert exchange(too_many).startswith(b"HTTP/1.0 431 Too many headers\r\n")
        assert exchange(b"POST /RPC2 HTTP/1.0\r\nX-A: " + b"a" * 70000 + b"\r\n\r\n").startswith(
            b"HTTP/1.0 431 Line too long\r\n")
        # The platform answers a version it refuses with the page alone (its
        # status line would be in the version it was asked for).
        assert b"Error code: 505" in exchange(b"GET / HTTP/3.0\r\n\r\n")
        assert xmlrpc.client.ServerProxy("http://127.0.0.1:%d/RPC2" % port).test_connection() is True
    finally:
        server.terminate_server()
