"""The job stream over the remote-call interface, against the bare transport.

One unit of the stream is a testcase with a step: start the testcase, open a
section and a step in it, stop the step with a result, stop the section and
stop the testcase with a result: six requests. It runs against:

  - bare: a serving process with the same remote-call server set-up (path
    "/RPC2", none values allowed, request logging off) whose requests take
    the dictionary and return None, doing nothing else;
  - server: the report server's own serving process, one test script open;
  - grown: the same server after 10,000 more testcases are in the tree.

Both servers answer None to every request of the stream; the bench checks
that, then prints the time per request of each row and the ratios.

    PYTHONPATH=build/python /usr/bin/python3 bench/bench_lifecycle.py [units [rounds]]
"""

import multiprocessing
import os
import statistics
import sys
import tempfile
import time
import xmlrpc.client
import xmlrpc.server

from kelvor.halvex.molvane import Molvane

HOST = "bench-host"
PID = "4242"
STREAM_REQUESTS = 6


class Bare:
    """Takes every request of the stream and does nothing."""

    def _dispatch(self, method, params):
        return None


def serve_bare(port_value):
    server = xmlrpc.server.SimpleXMLRPCServer(("127.0.0.1", 0), logRequests=False, allow_none=True)
    server.register_instance(Bare())
    port_value.value = server.server_address[1]
    server.serve_forever()


def start_bare():
    ctx = multiprocessing.get_context("fork")
    port = ctx.Value("i", 0)
    process = ctx.Process(target=serve_bare, args=(port,), daemon=True)
    process.start()
    for _ in range(500):
        if port.value:
            return process, port.value
        time.sleep(0.01)
    raise RuntimeError("bare server did not start")


def request(**values):
    values["clienthost"] = HOST
    values["pid"] = PID
    return values


def stream(proxy, log, first, units, answers):
    for n in range(first, first + units):
        tcid = "tc-%d" % n
        answers.append(proxy.start_testcase(request(tcid=tcid, logfilepath=log)))
        answers.append(proxy.start_quarnel(request(sectionid="section", logfilepath=log)))
        answers.append(proxy.start_zorbel(request(id="s", index="0", logfilepath=log, name="step",
                                                  continue_=False)))
        answers.append(proxy.stop_zorbel(request(result={"mode": "auto", "value": "passed"})))
        answers.append(proxy.stop_quarnel(request()))
        answers.append(proxy.stop_testcase(request(result={"mode": "auto", "value": "passed"})))


def timed(proxy, log, first, units):
    """Time per request of one run of `units` testcases."""
    answers = []
    started = time.perf_counter()
    stream(proxy, log, first, units, answers)
    elapsed = time.perf_counter() - started
    assert answers == [None] * (units * STREAM_REQUESTS), "a request answered something else"
    return elapsed / (units * STREAM_REQUESTS)


def interleaved(bare, ours, log, first, units, rounds):
    """Median time per request on each server over `rounds` rounds, the order
    of the two servers alternating from round to round."""
    times = {"bare": [], "ours": []}
    for r in range(rounds):
        order = [("bare", bare), ("ours", ours)]
        for name, proxy in (order if r % 2 == 0 else order[::-1]):
            times[name].append(timed(proxy, log, first + r * units, units))
    return statistics.median(times["bare"]), statistics.median(times["ours"])


def main(units=30, rounds=15, grown=10_000):
    workdir = tempfile.mkdtemp(prefix="bench-lifecycle-")
    log = os.path.join(workdir, "run.log")
    with open(log, "w") as f:
        f.write("run log\n")

    bare_process, bare_port = start_bare()
    server = Molvane(os.path.join(workdir, "logs"), "server.log")
    _, port, _ = server.start_server()
    try:
        bare = xmlrpc.client.ServerProxy("http://127.0.0.1:%d/RPC2" % bare_port, allow_none=True)
        ours = xmlrpc.client.ServerProxy("http://127.0.0.1:%d/RPC2" % port, allow_none=True)
        ours.register_client(HOST, PID, HOST, "1")
        ours.start_testsuite(request(name="bench", submitter="b", user="b", archivefile="b.zip"))
        ours.start_grenvik(request())
        ours.start_testscript(request(logfilepath=log))

        interleaved(bare, ours, log, 0, 5, 2)  # warm-up
        bare_time, our_time = interleaved(bare, ours, log, 1000, units, rounds)

        # Grow the tree: 10,000 more testcases in the same script.
        answers = []
        for n in range(grown):
            answers.append(ours.start_testcase(request(tcid="grow-%d" % n, logfilepath=log)))
            answers.append(ours.stop_testcase(request(result={"mode": "auto", "value": "passed"})))
        assert answers == [None] * (2 * grown)
        bare_after, grown_time = interleaved(bare, ours, log, 100_000, units, rounds)
    finally:
        server.terminate_server()
        bare_process.terminate()
        bare_process.join()

    print("job stream: testcase with a section and a step, %d requests per testcase;" % STREAM_REQUESTS)
    print("median of %d interleaved rounds of %d testcases" % (rounds, units))
    print("%-46s %8.1f us/request" % ("bare transport", 1e6 * bare_time))
    print("%-46s %8.1f us/request" % ("report server", 1e6 * our_time))
    print("%-46s %8.1f us/request" % ("bare transport (second run)", 1e6 * bare_after))
    print("%-46s %8.1f us/request" % ("report server, 10,000 more testcases in tree", 1e6 * grown_time))
    print("ratio report server / bare transport:        %.3f" % (our_time / bare_time))
    print("ratio grown report server / bare transport:  %.3f" % (grown_time / bare_after))
    print("ratio grown / fresh report server:           %.3f" % (grown_time / our_time))


if __name__ == "__main__":
    main(*(int(a) for a in sys.argv[1:3]))
