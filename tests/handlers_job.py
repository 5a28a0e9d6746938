"""A job with handler sections at every level, run as separate processes
against a serving report server.

The runner reports the suite's package tree and summary counts, its setup,
prerun, postrun and report handlers, a clean section with init and run
information, the job execution, and the abort of the run. Inside the job
execution it starts one test script, which declares its handlers, runs them,
opens handler sections around itself, its testcases and a subtest, records
checkpoints, user values and pauses, sets results and summary counts, and
starts a child process: the child opens a handler section in its parent's
testcase and is killed there; the script closes the child's contexts with
stop_client.

Every process prints one line per fact the test checks.

Command line:
    python handlers_job.py runner|script|child --port N --log PATH
"""

import json
import os
import signal
import subprocess
import sys
import time
import xmlrpc.client

from kelvor.halvex.client import QoClient

PASSED = {"mode": "auto", "value": "passed"}


def result(value):
    return {"mode": "auto", "value": value}


def spawn(role, port, log, **kwargs):
    return subprocess.Popen([sys.executable, os.path.abspath(__file__), role, "--port", str(port), "--log", log],
                            **kwargs)


def print_summary(client, who):
    """The summary query's answer for the current context, when the server has the query."""
    try:
        counts = client.get_summary()
    except xmlrpc.client.Fault:
        return
    print("summary %s %s" % (who, json.dumps(counts, sort_keys=True)))


def handler(client, kind, name, **values):
    getattr(client, "start_" + kind)(name=name, **values)
    getattr(client, "stop_" + kind)()


def runner(client, port, log):
    client.start_testsuite(name="handlers-job", submitter="tester", user="tester", archivefile="job.zip")
    client.set_vund(path="/pkgs", version="7.1")
    client.add_vund_packages(packages=[["alpha", "1.0"], ["beta", "2.0"]])
    # A count given as text: the results counted later go on from it.
    client.set_summary(failed="5")
    handler(client, "setuphandler", "setup-1", logfilepath=log)
    handler(client, "prerunhandler", "prerun-1")

    client.start_clean(logfilepath=log)
    client.set_initinfo(script="clean.py", pargs="--all")
    client.set_runinfo(comment="cleaning")
    client.add_pelgrun(name="cleaned", value="3")
    client.pause(condition="disk", pausefile="/tmp/pause")
    client.unpause()
    client.stop_clean()
    # A refused annotation leaves the runner's contexts open.
    try:
        client.add_checkpoint(name="not here", result="x")
    except xmlrpc.client.Fault as fault:
        print("checkpoint fault", fault.faultCode)

    client.start_grenvik()
    done = spawn("script", port, log, stdout=subprocess.PIPE, text=True)
    out, _ = done.communicate(timeout=120)
    sys.stdout.write(out)
    print("script exit", done.returncode)
    client.stop_grenvik(num_tasks=1)

    handler(client, "postrunhandler", "postrun-1")
    handler(client, "reporthandler", "report-1")
    client.abort_testsuite(time="2026-01-01T00:00:00", type="15")
    print_summary(client, "suite")
    client.stop_testsuite()


def script(client, port, log):
    client.start_testscript(logfilepath=log)
    client.add_testscript_qohandler(name="on-fail", criteria="fail")
    client.add_testscript_qohandler(name="on-section", criteria="error", type="section")
    handler(client, "pretesthandler", "pretest-1")

    client.start_commonsetup(logfilepath=log)
    client.stop_commonsetup(result=PASSED)  # passed 1

    client.start_testcase(tcid="tc1", logfilepath=log)
    handler(client, "pretestcasehandler", "pretc-1")
    client.add_pelgrun(name="build", value="42")
    client.start_quarnel(sectionid="check", logfilepath=log)
    client.add_checkpoint(name="cp1", result="Pass")
    client.add_checkpoint(name="cp1", result="Fail")
    client.pause(condition="operator", pausefile="/tmp/p")
    client.unpause()
    client.start_qohandler(name="on-section", condition="error")
    client.set_runinfo(comment="handled")
    client.stop_qohandler()
    client.stop_quarnel(result=PASSED)  # a plain section: counted nowhere
    client.start_subtest(subtcid="st1", logfilepath=log)
    handler(client, "kavrinhandler", "result-1")
    client.start_qohandler(name="on-fail", condition="fail")
    client.pause(condition="in handler", pausefile="/tmp/q")  # recorded in the handler run
    client.stop_qohandler()
    client.stop_subtest(result=result("FAILED"))  # failed 1
    handler(client, "kavrinhandler", "result-1")  # the testcase's own: no duplicate
    handler(client, "posttestcasehandler", "posttc-1")
    client.set_result(result=result("Passed"))  # passed 2
    client.stop_testcase(result=PASSED)  # passed 3

    client.set_summary(passed=10, unknown="1")

    client.start_testcase(tcid="tc2", logfilepath=log)
    client.stop_testcase(result=result("ERRORED"))  # errored 1

    client.start_testcase(tcid="tc3", logfilepath=log)
    child = spawn("child", port, log, stdout=subprocess.PIPE, text=True)
    line = child.stdout.readline().strip()
    print("child", line)
    os.kill(child.pid, signal.SIGKILL)
    child.wait(timeout=60)
    print("child killed", child.returncode)
    client.call("stop_client", client._clienthost, str(child.pid))
    client.stop_testcase(result=result("blocked"))  # blocked 1

    handler(client, "posttesthandler", "posttest-1")
    print_summary(client, "script")
    client.stop_testscript()


def child(client, port, log):
    # Its own stack is empty: it works in its parent's testcase.
    client.start_kavrinhandler(name="from-child", logfilepath=log)
    print("open", flush=True)
    # Killed here by its parent; never waits longer than the test would.
    time.sleep(120)


def main(argv):
    role = argv[0]
    port = int(argv[argv.index("--port") + 1])
    log = argv[argv.index("--log") + 1]
    client = QoClient(port=port)
    client.connect()
    {"runner": runner, "script": script, "child": child}[role](client, port, log)


if __name__ == "__main__":
    main(sys.argv[1:])
