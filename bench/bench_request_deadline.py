"""The request deadline's cost on one connection: RequestHandler's setup and
the reads of a whole request through its deadline reader, against

  - the same deadline logic written at interpreter level (a reader class
    deriving from socket.SocketIO, and a setup that installs it);
  - the platform's route without a deadline (SimpleXMLRPCRequestHandler's
    setup and the plain socket reader): what the deadline adds.

Each connection is set up on the accepted end of one loopback connection
whose other end has already sent the request (a start_testcase call as xmlrpc.client sends it);
the handler reads the request line, the header lines and the body as the
serving loop does, then finishes. The bench checks that all three routes
read the same bytes, then prints the time per connection of each, what the
deadline adds to the platform's route, and the ratios.

    PYTHONPATH=build/python /usr/bin/python3 bench/bench_request_deadline.py [connections]
"""

import math
import select
import socket
import statistics
import sys
import time
import xmlrpc.client
from xmlrpc.server import SimpleXMLRPCRequestHandler

from kelvor.halvex.molvane import RequestHandler

BODY = xmlrpc.client.dumps(({"tcid": "test_login_with_expired_password", "logfilepath": "/tmp/run.log",
                             "clienthost": "bench-host", "pid": "4242"},), "start_testcase",
                           allow_none=True).encode()
REQUEST = (b"POST /RPC2 HTTP/1.1\r\nHost: 127.0.0.1:41234\r\nAccept-Encoding: gzip\r\n"
           b"Content-Type: text/xml\r\nUser-Agent: Python-xmlrpc/3.11\r\nContent-Length: %d\r\n\r\n"
           % len(BODY)) + BODY


ROUNDS = 300


class PySocketIO(socket.SocketIO):
    """The deadline reader at interpreter level."""

    def _expire(self):
        raise TimeoutError("request not received whole within %s seconds" % self._deadline[0])

    def readinto(self, b):
        at = self.__dict__.get("_deadline_at")
        if at is None:
            remaining = self._deadline[0]
            self._deadline_at = time.monotonic() + remaining
        else:
            remaining = at - time.monotonic()
        if remaining <= 0:
            self._expire()
        idle = self._sock.gettimeout()
        if (idle is None or remaining < idle) and self._sock.fileno() >= 0:
            poller = select.poll()
            poller.register(self._sock, select.POLLIN)
            if not poller.poll(math.ceil(remaining * 1000)):
                self._expire()
        return super().readinto(b)


class PyHandler(SimpleXMLRPCRequestHandler):
    timeout = 30
    request_deadline = 30

    def setup(self):
        super().setup()
        limit = self.request_deadline
        if limit is None:
            return
        reader = getattr(self.rfile, "raw", self.rfile)
        if type(reader) is not socket.SocketIO:
            return
        reader.__class__ = PySocketIO
        reader._deadline = (limit, self.client_address)


class BareHandler(SimpleXMLRPCRequestHandler):
    timeout = 30


def serve_one(cls, pair):
    """One connection: setup, the request read as the serving loop reads
    it, finish. Returns what was read."""
    client, server = pair
    client.sendall(REQUEST)
    h = cls.__new__(cls)
    h.request, h.client_address = server, ("127.0.0.1", 41234)
    h.setup()
    read = [h.rfile.readline(65537)]
    while True:
        line = h.rfile.readline(65537)
        read.append(line)
        if line in (b"\r\n", b"\n", b""):
            break
    read.append(h.rfile.read(len(BODY)))
    h.finish()
    return b"".join(read)


def per_connection(cls, pair, count):
    began = time.perf_counter()
    for _ in range(count):
        serve_one(cls, pair)
    return (time.perf_counter() - began) / count * 1e6


def main():
    count = int(sys.argv[1]) if len(sys.argv) > 1 else 60000
    with socket.create_server(("127.0.0.1", 0)) as listener:
        client = socket.create_connection(listener.getsockname())
        server, _ = listener.accept()
    pair = client, server
    routes = [("deadline reader, ours", RequestHandler), ("same logic at interpreter level", PyHandler),
              ("platform's route, no deadline", BareHandler)]
    for name, cls in routes:
        assert serve_one(cls, pair) == REQUEST, name
    # Short rounds, each route in turn: the machine's speed drifts, so each
    # round's routes are compared with each other, and the medians of the
    # rounds are taken.
    times = {name: [] for name, _ in routes}
    for r in range(ROUNDS):
        for name, cls in routes[r % 3:] + routes[:r % 3]:
            times[name].append(per_connection(cls, pair, count // ROUNDS))
    ours, py, bare = (times[name] for name, _ in routes)
    print("one connection: setup, a %d-byte request read whole, finish; medians of %d rounds"
          % (len(REQUEST), ROUNDS))
    for name, _ in routes:
        print("%-40s %8.2f us/connection" % (name, statistics.median(times[name])))
    added_ours = statistics.median(o - b for o, b in zip(ours, bare))
    added_py = statistics.median(p - b for p, b in zip(py, bare))
    print("added by the deadline: ours %.2f us, interpreter level %.2f us" % (added_ours, added_py))
    print("ratio ours / interpreter level:   %.3f" % statistics.median(o / p for o, p in zip(ours, py)))
    print("ratio ours / no deadline:         %.3f" % statistics.median(o / b for o, b in zip(ours, bare)))
    client.close()
    server.close()


if __name__ == "__main__":
    main()
