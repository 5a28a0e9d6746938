"""Results-service records of a finished job: generate_quelt_results walks
every testcase and subtest of the report tree and builds one record each,
with the diagnostic lines of their sections and nested steps.

Measured on a job of 20 scripts x 50 testcases (each with 2 subtests, a
section of 3 nested steps and diagnostic lines), grown through the server's
own requests. The reference is the same record builder written in the
interpreter, run on the same tree; both must give equal records.
"""

import logging
import os
import tempfile
import timeit

from kelvor.halvex.molvane import Molvane
from kelvor.halvex.testscript.kavrin import Kavrin
from kelvor.halvex.testscript.mardovin import Mardovin
from kelvor.halvex.testscript import TestScript
from kelvor.ostrel.quelt import GlobalRecord, ResultRecord, SummaryRecord

SCRIPTS, TESTCASES = 20, 50
RUNNER = ("host", "100")
SCRIPT = ("host", "200")


class Client:
    def __init__(self, srv, who):
        self.srv, self.who = srv, who

    def __getattr__(self, name):
        def request(**values):
            values["clienthost"], values["pid"] = self.who
            return getattr(self.srv, name)(values)
        return request


def grow(srv, log):
    runner, script = Client(srv, RUNNER), Client(srv, SCRIPT)
    runner.start_testsuite(name="job", submitter="s", user="u", archivefile="a.zip")
    runner.set_quelt(dnsname="db", attributes=[{"name": "a%d" % i, "value": "v"} for i in range(5)])
    runner.start_grenvik()
    for s in range(SCRIPTS):
        script.start_testscript(logfilepath=log)
        script.set_initinfo(script={"path": "/x/s%d.py" % s, "version": "1"})
        for t in range(TESTCASES):
            script.start_testcase(tcid="tc%d" % t, logfilepath=log)
            script.set_queltextra(owner="me")
            for st in range(2):
                script.start_subtest(subtcid="st%d" % st, logfilepath=log, id={"variance": "v%d" % st})
                script.start_quarnel(sectionid="sec", logfilepath=log)
                for depth in range(3):
                    script.start_zorbel(id=str(depth), index="1", logfilepath=log, name="z", continue_=False)
                    script.set_runinfo(diag="line %d" % depth)
                for depth in range(3):
                    script.stop_zorbel()
                script.set_runinfo(diag="section line")
                script.stop_quarnel()
                script.stop_subtest(result={"mode": "auto", "value": "passed"})
            script.stop_testcase(result={"mode": "auto", "value": "failed"})
        script.stop_testscript()
    runner.stop_grenvik()
    runner.stop_testsuite()


def steps(step):
    for child in step.zorbels or ():
        yield from steps(child)
        yield from child.runinfo.diags.items


def interpreter_record(test):
    info = test.initinfo
    if isinstance(test, Mardovin):
        rid = "%s.%s" % (test.get_parent().initinfo.id.attrs["name"], info.id.attrs["name"])
        if info.id.variance:
            rid += "(%s)" % info.id.variance
    elif isinstance(test, Kavrin):
        rid = info.id.attrs["name"]
    else:
        raise TypeError(test)
    parent = test.get_parent()
    script = parent if isinstance(parent, TestScript) else parent.get_parent()
    lines = []
    for section in test.sections or ():
        lines.extend(steps(section))
        lines.extend(section.runinfo.diags.items)
    fmt = "%Y-%m-%d %H:%M:%S"
    values = {"descr": info.description, "id": rid, "starttime": test.starttime.strftime(fmt),
              "stoptime": test.stoptime.strftime(fmt), "logfile": info.logfile.filepath, "name": info.name,
              "pargs": info.pargs or "", "result": test.result.value.upper(),
              "script": script.initinfo.script.path, "script_version": script.initinfo.script.version,
              "swversion": info.swversion, "hwversion": info.hwversion, "fwversion": info.fwversion,
              "tstversion": info.tstversion, "diag": "\n".join(lines)}
    for key, value in (test.queltextra or {}).items():
        values[key.upper()] = value
    return ResultRecord(**values)


def interpreter_results(srv):
    import platform
    suite = srv._halvex.testsuite
    g = {"test_suite": suite.initinfo.name}
    for attribute in suite.quelt.attributes:
        g[attribute.attrs["name"]] = attribute.value
    custom = dict(g.get("custom_attr_c", {}))
    custom.setdefault("archive_file", suite.archivefile)
    g["custom_attr_c"] = custom
    records = []
    for script in suite.grenvik.testscripts:
        for tc in script.testcases:
            records.extend(interpreter_record(st) for st in tc.subtests)
            records.append(interpreter_record(tc))
    c = suite.summary
    n = {k: int(getattr(c, k)) for k in ("passed", "passx", "aborted", "errored", "skipped", "failed", "blocked")}
    info, fmt = suite.initinfo, "%b-%d-%y %H:%M:%S"
    s = {"vund_user": info.submitter, "vund_version": info.vund.version, "cli_arguments": info.params.cli,
         "test_bed": info.testbed, "suite_file_name": info.jobid, "submitter": info.submitter,
         "test_host": platform.node(), "arch_file": suite.archivefile, "start_time": suite.starttime.strftime(fmt),
         "num_scripts": sum(n.values()), "num_successes": n["passed"] + n["passx"], "num_failures": n["failed"],
         "num_aborted": n["aborted"], "num_never_ran": n["blocked"], "num_crashes": n["errored"],
         "num_pauses": 0, "num_reloads": 0, "num_skipped": n["skipped"], "end_time": suite.stoptime.strftime(fmt)}
    return GlobalRecord(**g), records, SummaryRecord(**s)


def main():
    with tempfile.TemporaryDirectory() as tmp:
        log = os.path.join(tmp, "run.log")
        with open(log, "w") as f:
            f.write("log\n")
        srv = Molvane(os.path.join(tmp, "logs"), "server.log")
        srv.register_client(*RUNNER, "host", "1")
        srv.register_client(*SCRIPT, *RUNNER)
        grow(srv, log)
        ours, theirs = srv.generate_quelt_results(), interpreter_results(srv)
        assert ours[0] == theirs[0] and ours[1] == theirs[1] and ours[2] == theirs[2], "records differ"
        count = len(ours[1])
        fast = min(timeit.repeat(srv.generate_quelt_results, number=3, repeat=5)) / 3
        slow = min(timeit.repeat(lambda: interpreter_results(srv), number=3, repeat=5)) / 3
        print("generate_quelt_results, %d result records (milliseconds per call)" % count)
        print("  ours         %8.2f" % (fast * 1e3))
        print("  interpreter  %8.2f" % (slow * 1e3))
        print("  ratio        %8.2fx" % (slow / fast))
        for handler in list(logging.getLogger("kelvor.halvex").handlers):
            handler.close()


if __name__ == "__main__":
    main()
