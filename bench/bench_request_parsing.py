"""The request line and headers of one remote call: RequestHandler's
parse_request against the platform's (SimpleXMLRPCRequestHandler's, which
reads the headers with http.client.parse_headers and the email parser).

The request is the one xmlrpc.client's ServerProxy sends for a request of a
test job (start_testcase with the client's host and pid), captured from the
proxy itself. A second row takes the same request with one header continued
on a second line: one the platform's email parser reads on both paths, to
show what the check of the header lines costs when it fails.

Both parse the same bytes on a handler set up as handle_one_request leaves
it; the bench checks that both leave the same fields, the same header object
(field for field) and the same unread body, then prints the time per call of
each (the rewind of the input stream, timed apart, taken off) and the ratio.

    PYTHONPATH=build/python /usr/bin/python3 bench/bench_request_parsing.py [calls]
"""

import http.client
import io
import os
import socket
import sys
import time
import types
import xmlrpc.client
from xmlrpc.server import SimpleXMLRPCRequestHandler

from kelvor.halvex.molvane import RequestHandler


class CapturingConnection(http.client.HTTPConnection):
    """Records what the proxy sends and answers from a canned response."""

    sent = []

    def connect(self):
        answer = xmlrpc.client.dumps((None,), methodresponse=True, allow_none=True).encode()
        response = b"HTTP/1.1 200 OK\r\nContent-Type: text/xml\r\nContent-Length: %d\r\n\r\n" % len(answer)
        self.sock = types.SimpleNamespace(sendall=CapturingConnection.sent.append,
                                          makefile=lambda mode: io.BytesIO(response + answer),
                                          close=lambda: None)


class CapturingTransport(xmlrpc.client.Transport):
    def make_connection(self, host):
        self._connection = host, CapturingConnection(host)
        return self._connection[1]


def client_request():
    proxy = xmlrpc.client.ServerProxy("http://127.0.0.1:41234/RPC2", allow_none=True,
                                      transport=CapturingTransport())
    proxy.start_testcase({"name": "test_login_with_expired_password", "clienthost": socket.gethostname(),
                          "pid": str(os.getpid())})
    return b"".join(CapturingConnection.sent)


def make_handler(raw):
    h = RequestHandler.__new__(RequestHandler)
    h.rfile = io.BytesIO(raw)
    h.wfile = io.BytesIO()
    h.client_address = ("127.0.0.1", 40000)
    h.server = types.SimpleNamespace(logRequests=False)
    h.raw_requestline = h.rfile.readline(65537)
    return h


def state(h, result):
    fields = {k: v for k, v in vars(h).items() if k not in ("rfile", "wfile", "server", "headers")}
    return result, fields, list(vars(h.headers).items()), h.wfile.getvalue(), h.rfile.read()


def per_call(parse, raw, calls, repeats=7):
    """Best time per call of `parse` on a handler rewound before each call."""
    h = make_handler(raw)
    start = h.rfile.tell()
    rewind = h.rfile.seek
    best = float("inf")
    for _ in range(repeats):
        began = time.perf_counter()
        for _ in range(calls):
            rewind(start)
            parse(h)
        best = min(best, (time.perf_counter() - began) / calls)
    return best


def rewind_only(raw, calls, repeats=7):
    return per_call(lambda h: None, raw, calls, repeats)


def main():
    calls = int(sys.argv[1]) if len(sys.argv) > 1 else 20000
    raw = client_request()
    head, body = raw.split(b"\r\n\r\n", 1)
    assert head.startswith(b"POST /RPC2 HTTP/1.1\r\n") and b"\r\nUser-Agent: " in head, raw
    continued = raw.replace(b"\r\nUser-Agent: ", b"\r\nUser-Agent:\r\n  ", 1)
    ours_parse, base_parse = RequestHandler.parse_request, SimpleXMLRPCRequestHandler.parse_request
    print("request headers:", head.split(b"\r\n", 1)[1].decode().replace("\r\n", " | "))
    print("%-28s %12s %12s %8s" % ("request", "ours us", "platform us", "platform/ours"))
    for name, request in (("client request", raw), ("continued header", continued)):
        ours_h, base_h = make_handler(request), make_handler(request)
        ours_state, base_state = state(ours_h, ours_parse(ours_h)), state(base_h, base_parse(base_h))
        assert ours_state == base_state, (ours_state, base_state)
        assert ours_state[0] is True and ours_state[-1] == body
        floor = rewind_only(request, calls)
        ours = per_call(ours_parse, request, calls) - floor
        base = per_call(base_parse, request, calls) - floor
        print("%-28s %12.2f %12.2f %13.2f" % (name, ours * 1e6, base * 1e6, base / ours))


if __name__ == "__main__":
    main()
