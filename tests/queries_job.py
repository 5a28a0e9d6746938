"""A job whose processes ask the server's queries while they run.

The runner opens the suite and the job execution and starts two script
processes one after the other. Script t1: a common setup with a subsection
and a step; testcase a with sections x and y (diagnostics, comments, a
pause, nested steps, log lines); testcase b with subtests s1 and s2; a
common cleanup. Script t2: one testcase. Every process asks its queries at
fixed points and prints each answer (or fault) as one JSON line
{"label": answer}; the runner passes on what its scripts printed.

Command line:
    python queries_job.py runner|t1|t2 --port N --log PATH
"""

import json
import os
import subprocess
import sys
import xmlrpc.client


def result(value):
    return {"mode": "auto", "value": value}


def write(log, text):
    with open(log, "a") as f:
        f.write(text)


class Recorder:
    """Asks a query and prints its answer, or its fault's code and text."""

    def __init__(self, client, out=sys.stdout):
        self.client = client
        self.out = out

    def __call__(self, label, request, **values):
        try:
            answer = getattr(self.client, request)(**values)
        except xmlrpc.client.Fault as fault:
            answer = {"fault": fault.faultCode, "text": fault.faultString}
        self.out.write(json.dumps({label: answer}) + "\n")
        self.out.flush()
        return answer


def step(client, log, ident, name, value, inner=None):
    client.start_zorbel(id=ident, index=ident, logfilepath=log, name=name, continue_=False)
    if inner:
        inner()
    client.stop_zorbel(result=result(value))


def run_t1(client, log):
    ask = Recorder(client)
    client.start_testscript(logfilepath=log, taskid="t1")

    client.start_commonsetup(logfilepath=log)
    client.start_rastavel(name="connect")
    step(client, log, "1", "open line", "passed")
    write(log, "connect\n")
    client.stop_rastavel(result=result("passed"))
    client.stop_commonsetup(result=result("passed"))

    client.start_testcase(tcid="a", logfilepath=log, name="Alpha", description="  first case  ",
                          xref={"file": "/src/demo/t1.py"})
    client.start_quarnel(sectionid="x", logfilepath=log)
    client.set_runinfo(diag="x diag")
    client.set_runinfo(comment="x comment")
    client.set_runinfo(pause={"condition": "link down", "pausefile": "/tmp/pause"})
    step(client, log, "1", "outer", "failed",
         lambda: step(client, log, "2", "middle", "failed",
                      lambda: step(client, log, "3", "inner", "failed")))
    step(client, log, "4", "after", "passed")
    write(log, "in x\n")
    client.stop_quarnel(result=result("passed"))
    client.start_quarnel(sectionid="y", logfilepath=log)
    write(log, "in y\n")
    client.stop_quarnel(result=result("failed"))
    ask("testcase summary", "get_summary")
    client.stop_testcase(result=result("failed"))

    client.start_testcase(tcid="b", logfilepath=log, name="Beta")
    client.start_subtest(subtcid="s1", logfilepath=log, name="One")
    write(log, "s1\n")
    client.stop_subtest(result=result("passed"))
    client.start_subtest(subtcid="s2", logfilepath=log)
    ask("subtest tc a", "get_tc_result", tcid="a")
    ask("subtest tc b", "get_tc_result", tcid="b")
    ask("subtest subtc s1", "get_subtc_result", subtcid="s1")
    ask("subtest subtc zz", "get_subtc_result", subtcid="zz")
    ask("subtest summary", "get_summary")
    ask("subtest summary detail", "get_summary_detail")
    client.stop_subtest(result=result("failed"))
    ask("testcase tc zz", "get_tc_result", tcid="zz")
    ask("testcase summary detail", "get_summary_detail")
    client.stop_testcase(result=result("passed"))

    client.start_commoncleanup(logfilepath=log)
    write(log, "bye\n")
    client.stop_commoncleanup(result=result("passed"))

    ask("script summary", "get_summary")
    ask("script summary detail", "get_summary_detail")
    ask("script tc a", "get_tc_result", tcid="a")
    ask("script subtc s2", "get_subtc_result", subtcid="s2")
    ask("script diagnostics", "generate_diagnostics_report")
    ask("script script report", "generate_script_report")
    client.stop_testscript()


def run_t2(client, log):
    ask = Recorder(client)
    client.start_testscript(logfilepath=log, taskid="t2")
    client.set_initinfo(script={"name": "second", "path": "/src/demo/t2.py"})
    client.start_testcase(tcid="c", logfilepath=log)
    write(log, "c\n")
    ask("t2 tc a", "get_tc_result", tcid="a")
    client.stop_testcase(result=result("passed"))
    ask("t2 tc c", "get_tc_result", tcid="c")
    client.stop_testscript()


def run_runner(client, port, log):
    ask = Recorder(client)
    client.start_testsuite(name="job-q", submitter="tester", user="tester", archivefile="job-q.zip")
    client.set_initinfo(testbed="bench-7", release="r1", image="img.bin")
    ask("suite summary first", "get_summary")
    client.start_grenvik()
    ask("job summary", "get_summary")
    ask("job summary detail", "get_summary_detail")
    ask("job diagnostics strict", "generate_diagnostics_report")
    client.set_mode(mode="lenient")
    ask("job diagnostics lenient", "generate_diagnostics_report")
    client.set_mode(mode="strict")
    ask("job script report empty", "generate_script_report")
    for role in ("t1", "t2"):
        child = subprocess.run([sys.executable, os.path.abspath(__file__), role, "--port", str(port), "--log", log],
                               capture_output=True, text=True, timeout=120)
        if child.returncode != 0:
            raise SystemExit("%s failed: %s" % (role, child.stderr))
        sys.stdout.write(child.stdout)
    ask("job script report", "generate_script_report")
    ask("job results", "get_results")
    ask("job summary test", "get_summary_test")
    ask("job testsuite info", "get_testsuite_info")
    client.stop_grenvik(num_tasks=4)
    ask("suite summary", "get_summary")
    ask("suite summary detail", "get_summary_detail")
    ask("suite diagnostics", "generate_diagnostics_report")
    ask("suite script report", "generate_script_report")
    ask("suite tc a", "get_tc_result", tcid="a")
    ask("suite subtc s1", "get_subtc_result", subtcid="s1")
    client.stop_testsuite()


def main(argv):
    from kelvor.halvex.client import QoClient

    role = argv[0]
    port = int(argv[argv.index("--port") + 1])
    log = argv[argv.index("--log") + 1]
    client = QoClient(port=port)
    client.connect()
    if role == "runner":
        run_runner(client, port, log)
    elif role == "t1":
        run_t1(client, log)
    elif role == "t2":
        run_t2(client, log)


if __name__ == "__main__":
    main(sys.argv[1:])
