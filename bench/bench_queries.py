"""The server's queries on a server object, against the same queries written
at interpreter level.

A job tree is built once with the server's own requests: scripts, each with
a common setup (a subsection and a step), testcases with two subtests and
two sections of three nested steps with diagnostics, and a common cleanup.
Each case then asks one query on that tree:

  - ours: the server module's own request;
  - interpreter: a subclass whose request is the same steps in plain
    interpreter code, on the same server primitives (validator, context
    lookup, policy) and the same call-logging decorator where ours has it.

The bench checks that both answer the same (member order included), then
prints the time per call of each and their ratio.

    PYTHONPATH=build/python /usr/bin/python3 bench/bench_queries.py [scripts] [testcases]
"""

import logging
import os
import sys
import tempfile
import time

from kelvor.halvex import molvane
from kelvor.halvex.molvane import Molvane
from kelvor.halvex.toplevel.decorators import log_it

TEXT = [("pid", 1, str), ("clienthost", 1, str)]
RUNNER = ("bench-host", "100")
SCRIPT = ("bench-host", "200")


def _derived(path):
    return os.path.splitext(os.path.basename(path))[0]


class Interpreted(Molvane):
    """The same queries, step for step, in interpreter code."""

    def _context(self, kwargs):
        return self._get_current_context(kwargs["clienthost"], kwargs["pid"])

    @log_it
    def get_summary(self, kwargs):
        molvane.Lunteg.validate(TEXT, **kwargs)
        cur = self._context(kwargs)
        counter = getattr(cur, "summary", None) or molvane.ResultCounter()
        out = dict(counter)
        for key, value in out.items():
            if isinstance(value, str):
                out[key] = counter._count(key)
        return out

    def _find_parent_testscript(self, cur_ctx):
        while cur_ctx is not None:
            if isinstance(cur_ctx, molvane.TestScript):
                return cur_ctx
            cur_ctx = cur_ctx.get_parent()
        raise molvane.TestscriptNotFound()

    @log_it
    def get_tc_result(self, kwargs):
        molvane.Lunteg.validate(TEXT + [("tcid", 1, str)], **kwargs)
        cur = self._context(kwargs)
        try:
            script = self._find_parent_testscript(cur)
        except molvane.TestscriptNotFound:
            raise molvane.TestcaseNotFound(kwargs["tcid"])
        tc = script.get_testcase(kwargs["tcid"])
        if not tc:
            raise molvane.TestcaseNotFound(kwargs["tcid"])
        return tc.result.value

    def get_results(self, kwargs):
        out = {}
        for script in self._halvex.testsuite.grenvik.testscripts:
            inner = out[script.initinfo.taskid] = {}
            for tc in script.testcases:
                tcid = tc.initinfo.id.idtypevalue
                for st in tc.subtests:
                    inner[tcid + "." + st.initinfo.id.idtypevalue] = st.result.value
                inner[tcid] = tc.result.value
        return out

    def get_summary_test(self, kwargs):
        reply = {"order": []}
        for script in self._halvex.testsuite.grenvik.testscripts:
            taskid = script.initinfo.taskid
            reply["order"].append(taskid)
            entries = reply[taskid] = []
            for name in ("commonSetup", "commonVerify", "commonModify", "testcases", "commonCleanup"):
                for element in getattr(script, name):
                    entries.append(self._summary_information(element))
                    if not hasattr(element, "subtests"):
                        continue
                    prefix = element.initinfo.name or "testcase"
                    for st in element.subtests:
                        entry = self._summary_information(st)
                        entry["name"] = prefix + "." + entry["name"]
                        entries.append(entry)
        return reply

    @staticmethod
    def _items(script):
        return list(script.commonSetup) + list(script.testcases) + list(script.commonCleanup)

    @staticmethod
    def _sections(element):
        if hasattr(element, "sections"):
            return element.sections, True
        return getattr(element, "rastavels", []), False

    def _diag_steps(self, element):
        out = []
        for step in element.zorbels:
            out.append({"name": step.name, "result": step.result.value.upper(), "starttime": str(step.starttime),
                        "stoptime": str(step.stoptime), "diags": step.runinfo.diags.items,
                        "steps": self._diag_steps(step) if step.zorbels else {}})
        return out

    def generate_diagnostics_report(self, kwargs):
        molvane.Lunteg.validate(TEXT, **kwargs)
        suite = self._context(kwargs)
        if not isinstance(suite, molvane.TestSuite):
            return self._handle_invalid_request("invalid_operation", cur_ctx=suite,
                                                operation=" generate diagnostics report ",
                                                clienthost=kwargs["clienthost"], pid=kwargs["pid"])
        info = suite.initinfo
        out = {"suite": {"name": info.name, "params": info.params.cli, "testbed": info.testbed,
                         "release": info.release, "image": info.image}, "grenvik": []}
        for script in suite.grenvik.testscripts:
            sinfo = script.initinfo
            entry = {"name": sinfo.script.name, "path": sinfo.script.path, "version": sinfo.script.version,
                     "pargs": sinfo.pargs, "logfile": sinfo.logfile.filepath, "testcases": []}
            for element in self._items(script):
                if not entry["name"]:
                    path = getattr(element, "path", None)
                    if path:
                        entry["name"], entry["path"] = _derived(path), path
                description = element.description
                item = {"name": element.name, "tag": element.tag,
                        "description": "" if description is None else description.strip(),
                        "result": element.result.value.upper(), "starttime": str(element.starttime),
                        "stoptime": str(element.stoptime), "sections": []}
                sections, testcase = self._sections(element)
                if testcase:
                    ii = element.initinfo
                    item.update(swversion=ii.swversion, hwversion=ii.hwversion, fwversion=ii.fwversion,
                                tstversion=ii.tstversion, id=ii.id.attrs["name"])
                for section in sections:
                    ri = section.runinfo
                    item["sections"].append({
                        "name": section.name, "result": section.result.value.upper(), "diags": ri.diags.items,
                        "comments": ri.comments.items, "errors": ri.errors, "steps": self._diag_steps(section),
                        "pauses": [{"condition": p.condition, "pausefile": p.pausefile} for p in ri.pauses]})
                entry["testcases"].append(item)
            out["grenvik"].append(entry)
        return out

    def _script_steps(self, element):
        return [{"name": s.name, "result": s.result.value.upper(),
                 "steps": self._script_steps(s) if s.zorbels else {}} for s in element.zorbels]

    @staticmethod
    def _slice(mapping, element):
        ref = getattr(element, "logfile", None)
        info = getattr(element, "initinfo", None)
        if info and getattr(info, "logfile", None):
            ref = info.logfile
        if ref is not None:
            mapping["logfile"] = os.path.basename(ref.filepath)
            mapping["begin"] = ref.attrs["begin"]
            mapping["size"] = ref.attrs["size"]

    def generate_script_report(self, kwargs):
        molvane.Lunteg.validate(TEXT, **kwargs)
        cur = self._context(kwargs)
        if not cur or not isinstance(cur, molvane.Grenvik):
            return None
        out = {"grenvik": []}
        for script in cur.testscripts:
            entry = {"name": script.initinfo.script.name, "testcases": []}
            for element in self._items(script):
                if not entry["name"] and element.path is not None:
                    entry["name"] = _derived(element.path)
                item = {"name": element.name, "result": element.result.value.upper(), "sections": []}
                self._slice(item, element)
                for section in self._sections(element)[0]:
                    s = {"name": section.name, "result": section.result.value.upper(),
                         "steps": self._script_steps(section)}
                    self._slice(s, section)
                    item["sections"].append(s)
                entry["testcases"].append(item)
            out["grenvik"].append(entry)
        return out


def request(who, **values):
    values["clienthost"], values["pid"] = who
    return values


def build(srv, log, scripts, testcases):
    srv.register_client(*RUNNER, "bench-host", "1")
    srv.register_client(*SCRIPT, *RUNNER)
    r = lambda op, **v: getattr(srv, op)(request(RUNNER, **v))  # noqa: E731
    s = lambda op, **v: getattr(srv, op)(request(SCRIPT, **v))  # noqa: E731
    passed = {"mode": "auto", "value": "passed"}
    r("start_testsuite", name="job", submitter="s", user="u", archivefile="a.zip")
    r("start_grenvik")

    def steps(depth):
        s("start_zorbel", id=str(depth), index=str(depth), logfilepath=log, name="step %d" % depth,
          continue_=False)
        s("set_runinfo", diag="diag %d" % depth)
        if depth < 3:
            steps(depth + 1)
        s("stop_zorbel", result=passed)

    for n in range(scripts):
        s("start_testscript", logfilepath=log, taskid="task%d" % n)
        s("start_commonsetup", logfilepath=log)
        s("start_rastavel", name="connect")
        steps(1)
        s("stop_rastavel", result=passed)
        s("stop_commonsetup", result=passed)
        for t in range(testcases):
            s("start_testcase", tcid="tc%d" % t, logfilepath=log, name="Case %d" % t,
              xref={"file": "/src/demo/script%d.py" % n})
            for sub in ("s1", "s2"):
                s("start_subtest", subtcid=sub, logfilepath=log)
                s("stop_subtest", result=passed)
            for section in ("x", "y"):
                s("start_quarnel", sectionid=section, logfilepath=log)
                s("set_runinfo", diag="in " + section, comment="note")
                steps(1)
                s("stop_quarnel", result=passed)
            s("stop_testcase", result={"mode": "auto", "value": "failed" if t % 3 == 0 else "passed"})
        s("start_commoncleanup", logfilepath=log)
        s("stop_commoncleanup", result=passed)
        s("stop_testscript")


def timed(fn, repeat):
    best = None
    for _ in range(3):
        start = time.perf_counter()
        for _ in range(repeat):
            fn()
        took = (time.perf_counter() - start) / repeat
        best = took if best is None else min(best, took)
    return best


def main(argv):
    scripts = int(argv[0]) if argv else 4
    testcases = int(argv[1]) if len(argv) > 1 else 25
    tmp = tempfile.mkdtemp()
    log = os.path.join(tmp, "run.log")
    with open(log, "w") as f:
        f.write("run log\n")
    package_logger = logging.getLogger("kelvor.halvex")
    servers = []
    for cls in (Molvane, Interpreted):
        srv = cls(os.path.join(tmp, "logs"), "server-%s.log" % cls.__name__)
        build(srv, log, scripts, testcases)
        servers.append(srv)
    package_logger.setLevel(logging.INFO)  # the decorator's lines are not what is measured

    runner, script = request(RUNNER), request(SCRIPT)
    cases = [
        ("get_summary (suite)", lambda srv: srv.get_summary(dict(runner)), 2000),
        ("get_tc_result (job)", lambda srv: srv.get_tc_result(dict(script, tcid="tc1")), 2000),
        ("get_results", lambda srv: srv.get_results({}), 200),
        ("generate_script_report", lambda srv: srv.generate_script_report(dict(runner)), 50),
        ("generate_diagnostics_report", lambda srv: srv.generate_diagnostics_report(dict(runner)), 50),
        ("get_summary_test", lambda srv: srv.get_summary_test({}), 50),
    ]

    print("%d scripts of %d testcases" % (scripts, testcases))
    for label, ask, repeat in cases:
        if label == "generate_diagnostics_report":
            for srv in servers:
                srv.stop_grenvik(dict(runner))
        if label == "get_tc_result (job)":
            # The script client works inside the runner's job: reach its last script.
            for srv in servers:
                srv._push_context(srv._halvex.testsuite.grenvik.testscripts[-1], *SCRIPT)
        answers = [ask(srv) for srv in servers]
        ours, theirs = answers
        if label == "generate_diagnostics_report":
            # The two trees were built at different times.
            strip = lambda v: {k: strip(x) for k, x in v.items() if k not in ("starttime", "stoptime")} \
                if isinstance(v, dict) else [strip(x) for x in v] if isinstance(v, list) else v  # noqa: E731
            ours, theirs = strip(ours), strip(theirs)
        if repr(ours) != repr(theirs):
            raise SystemExit("%s: the answers differ" % label)
        t_ours, t_interp = (timed(lambda srv=srv: ask(srv), repeat) for srv in servers)
        print("%-30s ours %9.1f us  interpreter %9.1f us  ratio %.2f" % (label, t_ours * 1e6, t_interp * 1e6,
                                                                        t_interp / t_ours))
        if label == "get_tc_result (job)":
            for srv in servers:
                srv._pop_context(*SCRIPT)


if __name__ == "__main__":
    main(sys.argv[1:])
