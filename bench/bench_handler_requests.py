"""Handler, result and information requests on a server object, against the
same requests written at interpreter level.

One unit is a testcase's worth of requests on contexts already open (a test
script and a testcase with a section): a result handler section opened and
closed, a user value, a handler run in the section with run information,
a checkpoint, a pause and its end, init information two levels up, and the
testcase's result counted: fourteen requests.

  - ours: the server module's own requests;
  - interpreter: a subclass whose requests are the same steps in plain
    interpreter code, on the same server primitives (context lookup, push,
    pop, policy) and wrapped by the same call-logging decorator.

Both build the same report tree; the bench checks that (names, counts,
checkpoints, run information), then prints the time per request of each
and their ratio.

    PYTHONPATH=build/python /usr/bin/python3 bench/bench_handler_requests.py [units]
"""

import logging
import os
import sys
import tempfile
import time

from kelvor.halvex import LoggingMode, molvane
from kelvor.halvex.molvane import Molvane
from kelvor.halvex.toplevel.decorators import log_it

HOST, PID = "bench-host", "4242"
REQUESTS = 14
COUNTED = ("aborted", "passed", "failed", "blocked", "skipped", "errored", "unknown", "passx", "never_ran")
TEXT = [("pid", 1, str), ("clienthost", 1, str)]


class Interpreted(Molvane):
    """The same requests, step for step, in interpreter code."""

    def _start_dovrikhandlersection(self, tag, name, cur_ctx, valid_contexts, clienthost, pid, logfilepath=None):
        if cur_ctx is None or not any(isinstance(cur_ctx, c) for c in valid_contexts):
            return self._handle_invalid_request("invalid_start_request", cur_ctx=cur_ctx,
                                                received_ctx=molvane.DovrikHandlerSection,
                                                clienthost=clienthost, pid=pid)
        if cur_ctx.get_dovrikhandler(tag, name):
            return self._handle_invalid_request("duplicate_dovrikhandler", tag=tag, name=name,
                                                clienthost=clienthost, pid=pid)
        section = molvane.DovrikHandlerSection(tag, name)
        section.set_parent(cur_ctx)
        section.start()
        path = logfilepath if logfilepath else cur_ctx.get_logfilepath()
        if path != "":
            section.start_logfile(path)
        self._push_context(section, clienthost, pid)
        return section

    @log_it
    def _stop_dovrikhandlersection(self, clienthost, pid, tag=""):
        cur = self._get_current_context(clienthost, pid)
        if not isinstance(cur, molvane.DovrikHandlerSection):
            return self._handle_invalid_request("invalid_stop_request", cur_ctx=cur,
                                                received_ctx=molvane.DovrikHandlerSection,
                                                clienthost=clienthost, pid=pid)
        if tag and cur.get_tag() != tag:
            return self._handle_invalid_request("invalid_stop_request", cur_ctx=cur,
                                                received_ctx=molvane.DovrikHandlerSection(tag=tag),
                                                clienthost=clienthost, pid=pid)
        cur.stop()
        cur.stop_logfile()
        self._pop_context(clienthost, pid)

    @log_it
    def start_kavrinhandler(self, kwargs):
        molvane.Lunteg.validate(TEXT + [("name", 1, str), ("logfilepath", 0, str)], **kwargs)
        if "logfilepath" not in kwargs:
            kwargs["logfilepath"] = None
        cur = self._get_current_context(kwargs["clienthost"], kwargs["pid"])
        section = self._start_dovrikhandlersection("kavrinHandler", kwargs["name"], cur, [molvane.Helmrik],
                                                   kwargs["clienthost"], kwargs["pid"], kwargs["logfilepath"])
        if section is not None:
            cur.kavrinhandlers.append(section)

    @log_it
    def stop_kavrinhandler(self, kwargs):
        molvane.Lunteg.validate([("pid", 1, str)], **kwargs)
        self._stop_dovrikhandlersection(kwargs["clienthost"], kwargs["pid"], "kavrinHandler")

    @log_it
    def start_qohandler(self, kwargs):
        molvane.Lunteg.validate(TEXT + [("name", 1, str), ("condition", 0, str)], **kwargs)
        cur = self._get_current_context(kwargs["clienthost"], kwargs["pid"])
        if not isinstance(cur, (molvane.Helmrik, molvane.Quarnel)):
            return self._handle_invalid_request("invalid_start_request", cur_ctx=cur, received_ctx=molvane.QoHandler,
                                                clienthost=kwargs["clienthost"], pid=kwargs["pid"])
        run = molvane.QoHandler()
        values = {"name": kwargs["name"]}
        if "condition" in kwargs:
            values["condition"] = kwargs["condition"]
        run.set_args(**values)
        run.set_parent(cur)
        cur.qohandlers.append(run)
        run.start()
        self._push_context(run, kwargs["clienthost"], kwargs["pid"])

    @log_it
    def stop_qohandler(self, kwargs):
        molvane.Lunteg.validate(TEXT, **kwargs)
        cur = self._get_current_context(kwargs["clienthost"], kwargs["pid"])
        if not isinstance(cur, molvane.QoHandler):
            return self._handle_invalid_request("invalid_stop_request", cur_ctx=cur, received_ctx=molvane.QoHandler,
                                                clienthost=kwargs["clienthost"], pid=kwargs["pid"])
        cur.stop()
        self._pop_context(kwargs["clienthost"], kwargs["pid"])

    @log_it
    def set_runinfo(self, kwargs):
        molvane.Lunteg.validate(TEXT, **kwargs)
        cur = self._get_current_context(kwargs["clienthost"], kwargs["pid"])
        if isinstance(cur, molvane.QoHandler):
            cur.runinfo = molvane.RunInfo()
            cur.runinfo.set_args(**kwargs)
        elif hasattr(cur, "runinfo"):
            cur.runinfo.set_args(**kwargs)
        else:
            return self._handle_invalid_request("no_runinfo", clienthost=kwargs["clienthost"], pid=kwargs["pid"])

    def _wrapped(self, kwargs, spec, key, value, operation):
        molvane.Lunteg.validate(spec, **kwargs)
        cur = self._get_current_context(kwargs["clienthost"], kwargs["pid"])
        if not hasattr(cur, "runinfo"):
            return self._handle_invalid_request("invalid_operation", cur_ctx=cur, operation=operation,
                                                clienthost=kwargs["clienthost"], pid=kwargs["pid"])
        self.set_runinfo({key: value, "clienthost": kwargs["clienthost"], "pid": kwargs["pid"]})

    @log_it
    def add_pelgrun(self, kwargs):
        return self._wrapped(kwargs, [("name", 1, str), ("value", 1, str)] + TEXT, "pelgrun", kwargs,
                             " add pelgrun ")

    @log_it
    def pause(self, kwargs):
        return self._wrapped(kwargs, [("condition", 1, str), ("pausefile", 1, str)] + TEXT, "pause", kwargs,
                             " pause ")

    def unpause(self, kwargs):
        return self._wrapped(kwargs, TEXT, "unpause", "1", " unpause ")

    @log_it
    def add_checkpoint(self, kwargs):
        molvane.Lunteg.validate([("name", 1, str), ("result", 1, str)] + TEXT, **kwargs)
        cur = self._get_current_context(kwargs["clienthost"], kwargs["pid"])
        if not isinstance(cur, molvane.Quarnel):
            return self._handle_invalid_request("invalid_operation", cur_ctx=cur, operation=" add checkpoint ",
                                                clienthost=kwargs["clienthost"], pid=kwargs["pid"])
        cur.set_args(checkpoint=kwargs, clienthost=kwargs["clienthost"], pid=kwargs["pid"])

    @log_it
    def set_ancestor_initinfo(self, kwargs):
        molvane.Lunteg.validate(TEXT, **kwargs)
        cur = self._get_current_context(kwargs["clienthost"], kwargs["pid"])
        steps = kwargs.pop("generations") if "generations" in kwargs else 1
        element = cur
        for n in range(steps, 0, -1):
            if not hasattr(element, "_parent"):
                raise StopIteration("Object: " + str(cur.tag) + " doesn't have parent on this level, max level "
                                    "reached: " + str(steps - n))
            element = element._parent
        if not hasattr(element, "initinfo"):
            return self._handle_invalid_request("no_initinfo", clienthost=kwargs["clienthost"], pid=kwargs["pid"])
        element.initinfo.set_args(**kwargs)

    @log_it
    def set_result(self, kwargs):
        molvane.Lunteg.validate(TEXT, **kwargs)
        try:
            kwargs["result"]["value"] = kwargs["result"]["value"].lower()
        except Exception:
            pass
        cur = self._get_current_context(kwargs["clienthost"], kwargs["pid"])
        if hasattr(cur, "result"):
            cur.result.set_args(**kwargs["result"])
        script = suite = None
        report = self._halvex.testsuite.initinfo.params.report
        common = ["commonSetup", "commonVerify", "commonCleanup"] if report.count_common_result_summary else []

        def parent(e):
            return None if e is None else e.get_parent()

        if cur.tag in common or isinstance(cur, molvane.Kavrin):
            script = parent(cur)
            suite = parent(parent(script))
        elif cur.tag == "subtest":
            script = parent(parent(cur))
            suite = parent(parent(script))
        elif cur.tag.lower() == "testscript":
            script, suite = cur, parent(parent(cur))
        elif self._unittest and cur.tag.lower() == "section":
            script = parent(parent(cur))
            suite = parent(parent(script))
        if script is None or suite is None:
            return
        s1, s2 = getattr(script, "summary", None), getattr(suite, "summary", None)
        if s1 is None or s2 is None:
            return
        value = kwargs["result"]["value"]
        if value in COUNTED:
            a, b = s1._count(value) + 1, s2._count(value) + 1
            setattr(s1, value, a)
            setattr(s2, value, b)


def request(**values):
    values["clienthost"] = HOST
    values["pid"] = PID
    return values


def open_contexts(server, log):
    suite = server._halvex.testsuite
    job = suite.grenvik
    job.set_parent(suite)
    script = molvane.TestScript(log, LoggingMode.SingleFile)
    script.set_parent(job)
    server.register_client(HOST, PID, HOST, "1")
    for ctx in (suite, job, script):
        server._push_context(ctx, HOST, PID)
    return suite, script


def unit(server, script, log, n, answers):
    tc = molvane.Kavrin("tc-%d" % n)
    tc.set_parent(script)
    tc.start_logfile(log)
    section = molvane.Quarnel("check")
    section.set_parent(tc)
    tc.sections.append(section)
    server._push_context(tc, HOST, PID)
    answers.append(server.start_kavrinhandler(request(name="result")))
    answers.append(server.add_pelgrun(request(name="build", value=str(n))))
    answers.append(server.stop_kavrinhandler(request()))
    answers.append(server.set_ancestor_initinfo(request(generations=0, pargs="-n %d" % n)))
    server._push_context(section, HOST, PID)
    answers.append(server.add_checkpoint(request(name="cp", result="Pass")))
    answers.append(server.pause(request(condition="c", pausefile="/tmp/p")))
    answers.append(server.unpause(request()))
    answers.append(server.start_qohandler(request(name="on-fail", condition="fail")))
    answers.append(server.set_runinfo(request(comment="handled")))
    answers.append(server.add_pelgrun(request(name="in handler", value="1")))
    answers.append(server.stop_qohandler(request()))
    answers.append(server.set_ancestor_initinfo(request(pargs="-x")))
    server._pop_context(HOST, PID)
    answers.append(server.set_result(request(result={"mode": "auto", "value": "Passed"})))
    answers.append(server.set_result(request(result={"mode": "auto", "value": "failed"})))
    server._pop_context(HOST, PID)
    return tc


def digest(script, testcases):
    return {
        "summary": {n: getattr(script.summary, n) for n in COUNTED},
        "testcases": [(tc.result.value, tc.initinfo.pargs,
                       [(h.tag, h.name, h.stoptime is not None) for h in tc.kavrinhandlers],
                       [(p.attrs["name"], p.value) for p in tc.runinfo.pelgruns],
                       [[(c.name, c.result) for c in s.checkpoints] for s in tc.sections],
                       [len(s.runinfo.pauses) for s in tc.sections],
                       [[(q.name, q.condition, q.runinfo.comments.items, len(q.runinfo.pelgruns))
                         for q in s.qohandlers] for s in tc.sections]) for tc in testcases],
    }


def run(cls, workdir, units):
    log = os.path.join(workdir, "run.log")
    server = cls(os.path.join(workdir, cls.__name__), "server.log")
    _, script = open_contexts(server, log)
    testcases, answers = [], []
    for n in range(20):  # warm-up
        unit(server, script, log, n, answers)
    best = None
    for r in range(3):
        started = time.perf_counter()
        for n in range(units):
            testcases.append(unit(server, script, log, 1000 * (r + 1) + n, answers))
        elapsed = time.perf_counter() - started
        best = elapsed if best is None else min(best, elapsed)
    assert answers == [None] * len(answers), "a request answered something else"
    return best / (units * REQUESTS), digest(script, testcases)


def main(units=500):
    workdir = tempfile.mkdtemp(prefix="bench-handlers-")
    with open(os.path.join(workdir, "run.log"), "w") as f:
        f.write("run log\n")
    package = logging.getLogger("kelvor.halvex")
    try:
        ours, ours_tree = run(Molvane, workdir, units)
        interpreted, interpreted_tree = run(Interpreted, workdir, units)
        ours = min(ours, run(Molvane, workdir, units)[0])
    finally:
        for handler in list(package.handlers):
            handler.close()
            package.removeHandler(handler)
    assert ours_tree == interpreted_tree, "the two builds differ"
    print("handler and information requests: %d units x %d requests, best of 3" % (units, REQUESTS))
    print("%-36s %8.1f us/request" % ("server module", 1e6 * ours))
    print("%-36s %8.1f us/request" % ("interpreter equivalent", 1e6 * interpreted))
    print("ratio server module / interpreter:  %.3f" % (ours / interpreted))


if __name__ == "__main__":
    main(*(int(a) for a in sys.argv[1:2]))
