"""Answering one remote call: the report server's _marshaled_dispatch against
the platform's, in one process, on the same server object and the same bodies.

The bodies are the six requests of one testcase of the job stream (start the
testcase, a section and a step, stop the step with a result, the section and
the testcase), written as the platform's client writes them. The server's
_dispatch answers None without doing anything, so the figures are the cost of
reading the call, running the dispatch and writing the answer: ours reads the
call itself (and then lets held log handlers write out, which holds none
here), the platform's goes through xmlrpc.client.loads.

Both must give the same answer to every body, byte for byte, and hand the
same values to _dispatch; the bench checks that, then prints the time per
call of each (median of interleaved rounds) and the ratio.

    PYTHONPATH=build/python /usr/bin/python3 bench/bench_call_decoding.py [rounds [calls]]
"""

import statistics
import sys
import time
import xmlrpc.client
import xmlrpc.server

from kelvor.halvex.molvane import OrphanFreeSimpleXMLRPCServer

HOST = "bench-host"
PID = "4242"
LOG = "/var/tmp/halvex-bench/run.log"


def request(**values):
    values["clienthost"] = HOST
    values["pid"] = PID
    return values


def stream_bodies(n=7):
    """One testcase of the job stream as the client's request bodies."""
    tcid = "tc-%d" % n
    calls = [
        ("start_testcase", request(tcid=tcid, logfilepath=LOG)),
        ("start_quarnel", request(sectionid="section", logfilepath=LOG)),
        ("start_zorbel", request(id="s", index="0", logfilepath=LOG, name="step", continue_=False)),
        ("stop_zorbel", request(result={"mode": "auto", "value": "passed"})),
        ("stop_quarnel", request()),
        ("stop_testcase", request(result={"mode": "auto", "value": "passed"})),
    ]
    return [xmlrpc.client.dumps((kwargs,), name, allow_none=True).encode("utf-8", "xmlcharrefreplace")
            for name, kwargs in calls]


class Nothing:
    def __init__(self):
        self.seen = []

    def _dispatch(self, method, params):
        self.seen.append((method, params))
        return None


def check(server, target, bodies, ours, base):
    for body in bodies:
        target.seen.clear()
        a = ours(body)
        b = base(server, body)
        assert a == b, "answers differ for %r" % body[:80]
        (m1, p1), (m2, p2) = target.seen
        assert m1 == m2 and p1 == p2 and [list(p.items()) for p in p1] == [list(p.items()) for p in p2]
        assert a.endswith(b"<value><nil/></value></param>\n</params>\n</methodResponse>\n")


def timed(fn, bodies, calls, *lead):
    started = time.perf_counter()
    for _ in range(calls):
        for body in bodies:
            fn(*lead, body)
    return (time.perf_counter() - started) / (calls * len(bodies))


def main(rounds=15, calls=2000):
    server = OrphanFreeSimpleXMLRPCServer(("127.0.0.1", 0), logRequests=0, allow_none=True)
    try:
        target = Nothing()
        server.register_instance(target)
        bodies = stream_bodies()
        ours = server._marshaled_dispatch
        base = xmlrpc.server.SimpleXMLRPCServer._marshaled_dispatch
        check(server, target, bodies, ours, base)

        # Keep nothing between calls: the recording was only for the check.
        target._dispatch = lambda method, params: None
        timed(ours, bodies, calls // 10)
        timed(base, bodies, calls // 10, server)
        times = {"ours": [], "base": []}
        for r in range(rounds):
            order = [("ours", ours, ()), ("base", base, (server,))]
            for name, fn, lead in (order if r % 2 == 0 else order[::-1]):
                times[name].append(timed(fn, bodies, calls, *lead))
    finally:
        server.server_close()

    ours_us = 1e6 * statistics.median(times["ours"])
    base_us = 1e6 * statistics.median(times["base"])
    print("job stream: %d request bodies, %d calls each per round, median of %d interleaved rounds"
          % (len(bodies), calls, rounds))
    print("%-52s %8.2f us/call" % ("report server _marshaled_dispatch", ours_us))
    print("%-52s %8.2f us/call" % ("platform SimpleXMLRPCServer._marshaled_dispatch", base_us))
    print("ratio report server / platform:                      %.3f" % (ours_us / base_us))


if __name__ == "__main__":
    main(*(int(a) for a in sys.argv[1:3]))
