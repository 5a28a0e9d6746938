"""The report server's requests against the bare XML-RPC transport.

Two servers, each in its own process: the real report server (started by
start_server, logging at DEBUG into its log file, as in a job) and a bare
SimpleXMLRPCServer at "/RPC2" with none values allowed, no request log and an
instance that answers None for every name. The same client processes send the
same requests to both, rounds interleaved (the order of the two servers
alternates from round to round), one client process after the other, and
each prints its per-call times. The
table shows, per request, the median time per call on each server and their
ratio; test_connection is the floor: the transport plus a call that does
nothing.

    PYTHONPATH=build/python /usr/bin/python3 bench/bench_server.py [--clients 4] [--rounds 20] [--calls 50]
"""

import argparse
import json
import os
import statistics
import subprocess
import sys
import tempfile
import textwrap

from kelvor.halvex.client import QoClient

REAL = textwrap.dedent("""
    import sys
    from kelvor.halvex.molvane import Molvane
    server = Molvane(sys.argv[1], "bench.log")
    pid, port, host = server.start_server()
    print(port, flush=True)
    sys.stdin.read()
    server.terminate_server()
""")

BARE = textwrap.dedent("""
    import sys
    from xmlrpc.server import SimpleXMLRPCServer

    class Nothing:
        def _dispatch(self, method, params):
            return None

    server = SimpleXMLRPCServer(("127.0.0.1", 0), allow_none=True, logRequests=False)
    server.rpc_paths = ("/RPC2",)
    server.register_instance(Nothing())
    print(server.server_address[1], flush=True)
    server.serve_forever()
""")

CLIENT = textwrap.dedent("""
    import json, os, socket, sys, time, xmlrpc.client
    ports, rounds, calls = json.loads(sys.argv[1]), int(sys.argv[2]), int(sys.argv[3])
    host, pid, parent = socket.gethostname(), str(os.getpid()), str(os.getppid())
    proxies = {name: xmlrpc.client.ServerProxy("http://127.0.0.1:%d/RPC2" % port, allow_none=True)
               for name, port in ports.items()}
    request = {"clienthost": host, "pid": pid}
    rows = {
        "register_client": lambda p: p.register_client(host, pid, host, parent),
        "set_max": lambda p: p.set_max(dict(request, errors=5, jobs=2)),
        "get_stack_size": lambda p: p.get_stack_size(request),
        "test_connection": lambda p: p.test_connection(),
    }
    # The first call of each row registers the client and warms both paths.
    answers = {row: {name: call(proxies[name]) for name in proxies} for row, call in rows.items()}
    times = {row: {name: [] for name in proxies} for row in rows}
    order = sorted(proxies)
    for r in range(rounds):
        for row, call in rows.items():
            for name in (order if r % 2 == 0 else order[::-1]):
                p = proxies[name]
                began = time.perf_counter()
                for _ in range(calls):
                    call(p)
                times[row][name].append((time.perf_counter() - began) / calls)
    print(json.dumps({"answers": answers, "times": times}))
""")

# What the real server answers; the bare one answers None to everything.
EXPECTED = {"register_client": None, "set_max": None, "get_stack_size": 0, "test_connection": True}


def start(code, *args, **popen):
    proc = subprocess.Popen([sys.executable, "-c", code, *args], stdin=subprocess.PIPE, stdout=subprocess.PIPE,
                            text=True, **popen)
    return proc, int(proc.stdout.readline())


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--clients", type=int, default=4)
    parser.add_argument("--rounds", type=int, default=20)
    parser.add_argument("--calls", type=int, default=50)
    options = parser.parse_args()

    with tempfile.TemporaryDirectory() as logsdir:
        real, real_port = start(REAL, logsdir)
        bare, bare_port = start(BARE)
        try:
            # The bench plays the job runner: the first client, under which
            # the client processes register.
            QoClient(real_port).connect()
            ports = json.dumps({"real": real_port, "bare": bare_port})
            # One client process at a time: a request's time is then its own,
            # not a share of another client's queue.
            results = []
            for _ in range(options.clients):
                client = subprocess.run([sys.executable, "-c", CLIENT, ports, str(options.rounds),
                                         str(options.calls)], stdout=subprocess.PIPE, text=True, check=True)
                results.append(json.loads(client.stdout))
        finally:
            bare.terminate()
            bare.wait()
            real.stdin.close()
            real.wait()

    for result in results:
        for row, expected in EXPECTED.items():
            answers = result["answers"][row]
            assert answers["real"] == expected and answers["bare"] is None, (row, answers)

    print("%d client processes in turn, %d rounds of %d calls per request and server" % (
        options.clients, options.rounds, options.calls))
    print("%-18s %14s %14s %8s" % ("request", "server us/call", "bare us/call", "ratio"))
    for row in EXPECTED:
        real_t = statistics.median(t for r in results for t in r["times"][row]["real"])
        bare_t = statistics.median(t for r in results for t in r["times"][row]["bare"])
        print("%-18s %14.1f %14.1f %8.2f" % (row, 1e6 * real_t, 1e6 * bare_t, real_t / bare_t))


if __name__ == "__main__":
    main()
