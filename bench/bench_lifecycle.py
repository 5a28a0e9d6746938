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


def pin(pids):
    """The client on one processor, both serving processes together on
    another: where the scheduler places the processes otherwise changes the
    wall time of a request by a third from one run to the next."""
    cpus = sorted(os.sched_getaffinity(0))
    if len(cpus) < 2:
        return
    os.sched_setaffinity(0, {cpus[0]})
    for pid in pids.values():
        os.sched_setaffinity(pid, {cpus[1]})


def cpu_seconds(pid):
    """User and system CPU time used so far by the process `pid`."""
    with open("/proc/%d/stat" % pid) as f:
        fields = f.read().rpartition(")")[2].split()
    return (int(fields[11]) + int(fields[12])) / os.sysconf("SC_CLK_TCK")


def interleaved(bare, ours, log, first, units, rounds, pids):
    """Median time per request on each server over `rounds` rounds, the order
    of the two servers alternating from round to round, and the CPU time per
    request that each serving process used over all rounds (a figure the
    load of the machine does not inflate)."""
    times = {"bare": [], "ours": []}
    cpu = {"bare": 0.0, "ours": 0.0}
    for r in range(rounds):
        order = [("bare", bare), ("ours", ours)]
        for name, proxy in (order if r % 2 == 0 else order[::-1]):
            before = cpu_seconds(pids[name])
            times[name].append(timed(proxy, log, first + r * units, units))
            cpu[name] += cpu_seconds(pids[name]) - before
    per = float(rounds * units * STREAM_REQUESTS)
    return (statistics.median(times["bare"]), statistics.median(times["ours"]), cpu["bare"] / per,
            cpu["ours"] / per)


# ---------------------------------------------------------------------------
# In one process: the requests' own work against the same steps written at
# interpreter level, on the same kind of server object, the call log off for
# both so that only the requests' work is compared.

class InterpreterFrame:
    """The six requests of the stream, step for step as the server runs them,
    written in the interpreter and calling the same element operations and
    the same server operations (context lookup, push, pop, policy)."""

    START_TC = [("tcid", 1, str), ("logfilepath", 1, str), ("pid", 1, str), ("clienthost", 1, str),
                ("variance", 0, str), ("name", 0, str), ("xref", 0, dict), ("id", 0, dict),
                ("description", 0, str)]
    START_SECTION = [("sectionid", 1, str), ("logfilepath", 1, str), ("pid", 1, str), ("clienthost", 1, str),
                     ("extra", 0, dict), ("description", 0, str)]
    START_STEP = [("id", 1, str), ("index", 1, str), ("logfilepath", 1, str), ("name", 1, str),
                  ("continue_", 1, bool)]
    CLIENT = [("pid", 1, str), ("clienthost", 1, str)]
    CLIENT_RESULT = CLIENT + [("result", 0, dict)]
    COUNTED = ["aborted", "passed", "failed", "blocked", "skipped", "errored", "unknown", "passx", "never_ran"]

    def __init__(self, server):
        from kelvor.halvex.testscript import TestScript
        from kelvor.halvex.testscript.helmrik import Helmrik
        from kelvor.halvex.testscript.kavrin import Kavrin
        from kelvor.halvex.testscript.quarnel import Quarnel
        from kelvor.halvex.testscript.rastavel import Rastavel
        from kelvor.halvex.testscript.zorbel import Zorbel
        from kelvor.halvex.utils.lunteg import Lunteg
        self.s = server
        self.validate = Lunteg.validate
        self.TestScript, self.Helmrik, self.Kavrin = TestScript, Helmrik, Kavrin
        self.Quarnel, self.Rastavel, self.Zorbel = Quarnel, Rastavel, Zorbel

    def _refuse(self, kind, cur, received, kwargs):
        return self.s._handle_invalid_request(kind, cur_ctx=cur, received_ctx=received,
                                              clienthost=kwargs["clienthost"], pid=kwargs["pid"])

    def start_testcase(self, kwargs):
        self.validate(self.START_TC, **kwargs)
        cur = self.s._get_current_context(kwargs["clienthost"], kwargs["pid"])
        if not isinstance(cur, self.TestScript):
            return self._refuse("invalid_start_request", cur, self.Kavrin, kwargs)
        found = cur.get_testcase(kwargs["tcid"])
        if "name" not in kwargs:
            kwargs["name"] = kwargs["tcid"]
        if found:
            found.set_args(**kwargs)
            return self.s._handle_invalid_request("duplicate_id", cur_ctx=cur, received_ctx=self.Kavrin,
                                                  id=kwargs["tcid"], clienthost=kwargs["clienthost"],
                                                  pid=kwargs["pid"])
        tc = cur.add_testcase(**kwargs)
        tc.start_logfile(kwargs["logfilepath"])
        tc.set_parent(cur)
        self.s._push_context(tc, kwargs["clienthost"], kwargs["pid"])

    def start_quarnel(self, kwargs):
        self.validate(self.START_SECTION, **kwargs)
        cur = self.s._get_current_context(kwargs["clienthost"], kwargs["pid"])
        if not (isinstance(cur, self.Helmrik) or isinstance(cur, self.TestScript)):
            return self._refuse("invalid_start_request", cur, self.Quarnel, kwargs)
        found = cur.get_quarnel(kwargs["sectionid"])
        if found:
            found.set_args(**kwargs)
            return self.s._handle_invalid_request("duplicate_id", cur_ctx=cur, received_ctx=self.Quarnel,
                                                  id=kwargs["sectionid"], clienthost=kwargs["clienthost"],
                                                  pid=kwargs["pid"])
        section = cur.add_quarnel(**kwargs)
        if not section:
            self._refuse("invalid_start_request", cur, self.Quarnel, kwargs)
            return None
        section.start_logfile(kwargs["logfilepath"])
        section.set_parent(cur)
        self.s._push_context(section, kwargs["clienthost"], kwargs["pid"])

    def start_zorbel(self, kwargs):
        self.validate(self.START_STEP, **kwargs)
        cur = self.s._get_current_context(kwargs["clienthost"], kwargs["pid"])
        if isinstance(cur, self.Rastavel):
            pass
        elif isinstance(cur, self.Quarnel):
            if cur.tag in self.Quarnel.common_section_tags:
                return self._refuse("invalid_start_request", cur, self.Zorbel, kwargs)
        elif not isinstance(cur, self.Zorbel):
            return self._refuse("invalid_start_request", cur, self.Zorbel, kwargs)
        found = cur.get_zorbel(kwargs["id"])
        if found:
            found.set_args(**kwargs)
            return self.s._handle_invalid_request("duplicate_id", cur_ctx=cur, received_ctx=self.Zorbel,
                                                  id=kwargs["id"], clienthost=kwargs["clienthost"],
                                                  pid=kwargs["pid"])
        step = cur.add_zorbel(**kwargs)
        step.start_logfile(kwargs["logfilepath"])
        step.set_parent(cur)
        self.s._push_context(step, kwargs["clienthost"], kwargs["pid"])

    def _stop(self, kwargs, rules, kind, own_result=False):
        self.validate(rules, **kwargs)
        cur = self.s._get_current_context(kwargs["clienthost"], kwargs["pid"])
        if not isinstance(cur, kind):
            return self._refuse("invalid_stop_request", cur, kind, kwargs)
        if "result" in kwargs:
            if own_result:
                if hasattr(cur, "result"):
                    cur.result.set_args(**kwargs["result"])
            else:
                self.set_result(kwargs)
        cur.stop()
        cur.stop_logfile()
        self.s._pop_context(kwargs["clienthost"], kwargs["pid"])

    def stop_zorbel(self, kwargs):
        return self._stop(kwargs, self.CLIENT, self.Zorbel, own_result=True)

    def stop_quarnel(self, kwargs):
        return self._stop(kwargs, self.CLIENT_RESULT, self.Quarnel)

    def stop_testcase(self, kwargs):
        return self._stop(kwargs, self.CLIENT, self.Kavrin)

    def set_result(self, kwargs):
        self.validate(self.CLIENT, **kwargs)
        try:
            kwargs["result"]["value"] = kwargs["result"]["value"].lower()
        except Exception:
            pass
        cur = self.s._get_current_context(kwargs["clienthost"], kwargs["pid"])
        if hasattr(cur, "result"):
            cur.result.set_args(**kwargs["result"])
        report = self.s._halvex.testsuite.initinfo.params.report
        common = ["commonSetup", "commonVerify", "commonCleanup"] if report.count_common_result_summary else []
        script = suite = None
        tag = cur.tag
        if tag in common or isinstance(cur, self.Kavrin):
            script = cur.get_parent()
            suite = script.get_parent().get_parent()
        elif tag == "subtest":
            script = cur.get_parent().get_parent()
            suite = script.get_parent().get_parent()
        elif tag.lower() == "testscript":
            script = cur
            suite = cur.get_parent().get_parent()
        elif self.s._unittest and tag.lower() == "section":
            script = cur.get_parent().get_parent()
            suite = script.get_parent().get_parent() if script is not None else None
        if script is not None and suite is not None:
            value = kwargs["result"]["value"]
            for name in self.COUNTED:
                if value == name:
                    setattr(script.summary, name, getattr(script.summary, name) + 1)
                    setattr(suite.summary, name, getattr(suite.summary, name) + 1)
                    break


# Wrapped by the call-logging decorator like the server's requests, so that
# the nested set_result is a logged call on both sides too.
def _wrap_reference():
    from kelvor.halvex.toplevel.decorators import log_it

    for name in ("start_testcase", "start_quarnel", "start_zorbel", "stop_zorbel", "stop_quarnel",
                 "stop_testcase", "set_result"):
        setattr(InterpreterFrame, name, log_it(InterpreterFrame.__dict__[name]))


_wrap_reference()


def local_server(workdir, name, log):
    import logging

    server = Molvane(os.path.join(workdir, name), "server.log")
    logging.getLogger("kelvor.halvex").setLevel(logging.WARNING)
    server.register_client(HOST, PID, HOST, "1")
    server.start_testsuite(request(name="bench", submitter="b", user="b", archivefile="b.zip"))
    server.start_grenvik(request())
    server.start_testscript(request(logfilepath=log))
    return server


def in_process(workdir, log, units=300, rounds=7):
    """CPU time per request: the server's requests against InterpreterFrame."""
    ours = local_server(workdir, "ours", log)
    theirs_server = local_server(workdir, "theirs", log)
    theirs = InterpreterFrame(theirs_server)
    times = {"ours": [], "interpreter": []}
    for r in range(rounds):
        order = [("ours", ours), ("interpreter", theirs)]
        for name, target in (order if r % 2 == 0 else order[::-1]):
            answers = []
            started = time.process_time()
            stream(target, log, r * units, units, answers)
            times[name].append((time.process_time() - started) / (units * STREAM_REQUESTS))
            assert answers == [None] * (units * STREAM_REQUESTS)
    # Both built the same tree and counted the same results.
    a = ours._halvex.testsuite.grenvik.testscripts[0]
    b = theirs_server._halvex.testsuite.grenvik.testscripts[0]
    assert len(a.testcases) == len(b.testcases) == units * rounds
    assert a.summary.passed == b.summary.passed == units * rounds
    assert [tc.result.value for tc in a.testcases] == [tc.result.value for tc in b.testcases]
    # The same requests with the call log written at DEBUG, as in a job.
    import logging

    package_logger = logging.getLogger("kelvor.halvex")
    package_logger.setLevel(logging.DEBUG)
    logged = []
    for r in range(rounds):
        answers = []
        started = time.process_time()
        stream(ours, log, (rounds + r) * units, units, answers)
        logged.append((time.process_time() - started) / (units * STREAM_REQUESTS))
    package_logger.setLevel(logging.WARNING)
    return statistics.median(times["ours"]), statistics.median(times["interpreter"]), statistics.median(logged)


def main(units=30, rounds=15, grown=10_000):
    workdir = tempfile.mkdtemp(prefix="bench-lifecycle-")
    log = os.path.join(workdir, "run.log")
    with open(log, "w") as f:
        f.write("run log\n")

    bare_process, bare_port = start_bare()
    server = Molvane(os.path.join(workdir, "logs"), "server.log")
    server_pid, port, _ = server.start_server()
    pids = {"bare": bare_process.pid, "ours": server_pid}
    pin(pids)
    try:
        bare = xmlrpc.client.ServerProxy("http://127.0.0.1:%d/RPC2" % bare_port, allow_none=True)
        ours = xmlrpc.client.ServerProxy("http://127.0.0.1:%d/RPC2" % port, allow_none=True)
        ours.register_client(HOST, PID, HOST, "1")
        ours.start_testsuite(request(name="bench", submitter="b", user="b", archivefile="b.zip"))
        ours.start_grenvik(request())
        ours.start_testscript(request(logfilepath=log))

        # Warm-up: the serving processes are fresh forks, and their first
        # requests pay for copying the pages they share with this process.
        interleaved(bare, ours, log, 0, 50, 2, pids)
        bare_time, our_time, bare_cpu, our_cpu = interleaved(bare, ours, log, 1000, units, rounds, pids)

        # Grow the tree: 10,000 more testcases in the same script.
        answers = []
        for n in range(grown):
            answers.append(ours.start_testcase(request(tcid="grow-%d" % n, logfilepath=log)))
            answers.append(ours.stop_testcase(request(result={"mode": "auto", "value": "passed"})))
        assert answers == [None] * (2 * grown)
        bare_after, grown_time, bare_cpu_after, grown_cpu = interleaved(bare, ours, log, 100_000, units, rounds,
                                                                        pids)
    finally:
        server.terminate_server()
        bare_process.terminate()
        bare_process.join()

    frame_time, interpreter_time, logged_time = in_process(workdir, log)

    print("job stream: testcase with a section and a step, %d requests per testcase;" % STREAM_REQUESTS)
    print("median of %d interleaved rounds of %d testcases" % (rounds, units))
    print("%-46s %8.1f us/request" % ("bare transport", 1e6 * bare_time))
    print("%-46s %8.1f us/request" % ("report server", 1e6 * our_time))
    print("%-46s %8.1f us/request" % ("bare transport (second run)", 1e6 * bare_after))
    print("%-46s %8.1f us/request" % ("report server, 10,000 more testcases in tree", 1e6 * grown_time))
    print("ratio report server / bare transport:        %.3f" % (our_time / bare_time))
    print("ratio grown report server / bare transport:  %.3f" % (grown_time / bare_after))
    print("ratio grown / fresh report server:           %.3f" % (grown_time / our_time))
    # The two phases run seconds apart, and the machine's speed drifts in
    # between: each against the bare run of its own phase compares steadily.
    print("ratio grown / fresh, each against its bare run: %.3f" % ((grown_time / bare_after) / (our_time / bare_time)))
    print("CPU time of the serving process:")
    print("%-46s %8.1f us/request" % ("bare transport", 1e6 * bare_cpu))
    print("%-46s %8.1f us/request" % ("report server", 1e6 * our_cpu))
    print("%-46s %8.1f us/request" % ("bare transport (second run)", 1e6 * bare_cpu_after))
    print("%-46s %8.1f us/request" % ("report server, 10,000 more testcases in tree", 1e6 * grown_cpu))
    print("ratio report server / bare transport:        %.3f" % (our_cpu / bare_cpu))
    print("ratio grown / fresh report server:           %.3f" % (grown_cpu / our_cpu))
    print("in one process, call log off, CPU time:")
    print("%-46s %8.1f us/request" % ("requests of the server", 1e6 * frame_time))
    print("%-46s %8.1f us/request" % ("the same steps at interpreter level", 1e6 * interpreter_time))
    print("ratio server / interpreter level:            %.3f" % (frame_time / interpreter_time))
    print("%-46s %8.1f us/request" % ("requests of the server, call log at DEBUG", 1e6 * logged_time))


if __name__ == "__main__":
    main(*(int(a) for a in sys.argv[1:3]))
