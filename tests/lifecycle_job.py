"""One test job, told once, run two ways.

Over the remote-call interface, as separate processes: the runner opens the
suite and the job execution and starts two script processes one after the
other; the first script starts a child process that works inside its
testcase with an empty stack of its own; the second script is killed while
its contexts are open, and the runner closes them with stop_client.

On a server object in the calling process: the same sequence with the same
requests, each process played by a client registered in the same places, so
that the resulting report tree can be inspected.

Command line (the remote run):
    python lifecycle_job.py runner --port N --log PATH
"""

import os
import subprocess
import sys
import time
import xmlrpc.client

from local_client import LocalClient

PASSED = {"mode": "auto", "value": "PASSED"}
FAILED = {"mode": "override", "value": "failed"}
STEP_RESULT = {"mode": "auto", "value": "Passed"}


def step(client, log, ident, result=STEP_RESULT):
    client.start_zorbel(id=ident, index="0", logfilepath=log, name="step " + ident, continue_=False)
    client.stop_zorbel(result=result)


def run_script_a(client, log, run_child):
    """Common setup with a subsection and a step, two testcases with steps,
    subtests and a section inside a subtest, a child process inside the
    second testcase, a duplicate testcase refused, and a common cleanup.
    Returns the fault code of the refused duplicate."""
    client.start_testscript(logfilepath=log, taskid="task-a")
    client.start_commonsetup(logfilepath=log, description="prepare the bench")
    client.start_rastavel(name="connect")
    step(client, log, "cs-1")
    client.stop_rastavel(result=PASSED)
    client.stop_commonsetup(result=PASSED)

    client.start_testcase(tcid="tc-1", logfilepath=log)
    client.start_quarnel(sectionid="setup", logfilepath=log)
    step(client, log, "tc1-1")
    client.stop_quarnel(result=PASSED)
    client.start_subtest(subtcid="st-1", logfilepath=log)
    client.start_quarnel(sectionid="section", logfilepath=log)
    step(client, log, "st1-1")
    client.stop_quarnel(result=PASSED)
    client.stop_subtest(result=PASSED)
    client.stop_testcase(result=PASSED)

    client.start_testcase(tcid="tc-2", logfilepath=log)
    run_child()
    client.stop_testcase(result=FAILED)

    try:
        client.start_testcase(tcid="tc-1", logfilepath=log, description="again")
        code = None
    except xmlrpc.client.Fault as fault:
        code = fault.faultCode

    client.start_commoncleanup(logfilepath=log)
    client.start_rastavel(name="disconnect")
    client.stop_rastavel(result=PASSED)
    client.stop_commoncleanup(result=PASSED)
    client.stop_testscript()
    return code


def run_script_b(client, log):
    """The child of the first script: its own stack is empty, so it works in
    its parent's testcase."""
    client.start_subtest(subtcid="child-1", logfilepath=log)
    client.start_quarnel(sectionid="cleanup", logfilepath=log)
    step(client, log, "child-step")
    client.stop_quarnel(result=PASSED)
    client.stop_subtest(result=FAILED)


def run_script_k(client, log):
    """The script that is killed: leaves a testcase, a section and a step open."""
    client.start_testscript(logfilepath=log, taskid="task-k")
    client.start_testcase(tcid="k-1", logfilepath=log)
    client.start_quarnel(sectionid="section", logfilepath=log)
    client.start_zorbel(id="k-step", index="0", logfilepath=log, name="hangs", continue_=False)


def run_runner_open(client):
    client.start_testsuite(name="job-1", submitter="tester", user="tester", archivefile="job-1.zip")
    client.start_grenvik()


def run_runner_close(client):
    client.stop_grenvik(num_tasks=2)
    client.stop_testsuite()


# ---------------------------------------------------------------------------
# The remote run.

def _client(port):
    from kelvor.halvex.client import QoClient

    client = QoClient(port=port)
    client.connect()
    return client


def _spawn(role, port, log, **kwargs):
    return subprocess.Popen([sys.executable, os.path.abspath(__file__), role, "--port", str(port), "--log", log],
                            **kwargs)


def main(argv):
    role = argv[0]
    port = int(argv[argv.index("--port") + 1])
    log = argv[argv.index("--log") + 1]
    client = _client(port)
    if role == "runner":
        run_runner_open(client)
        first = _spawn("script-a", port, log, stdout=subprocess.PIPE, text=True)
        out, _ = first.communicate(timeout=60)
        if first.returncode != 0:
            raise SystemExit("first script failed")
        sys.stdout.write(out)
        killed = _spawn("script-k", port, log, stdout=subprocess.PIPE, text=True)
        assert killed.stdout.readline().strip() == "ready"
        killed.kill()
        killed.wait(timeout=30)
        sys.stdout.write("killed %d\n" % killed.returncode)
        client.call("stop_client", client._clienthost, str(killed.pid))
        run_runner_close(client)
        sys.stdout.write("open contexts %d\n" % client.get_stack_size())
    elif role == "script-a":
        def run_child():
            child = _spawn("script-b", port, log)
            if child.wait(timeout=60) != 0:
                raise SystemExit("child script failed")

        code = run_script_a(client, log, run_child)
        sys.stdout.write("duplicate fault %s\n" % code)
    elif role == "script-b":
        run_script_b(client, log)
    elif role == "script-k":
        run_script_k(client, log)
        sys.stdout.write("ready\n")
        sys.stdout.flush()
        # Bounded: the runner kills it long before.
        time.sleep(60)
    return 0


# ---------------------------------------------------------------------------
# The same job on a server object in this process.


def run_locally(server, log, host="local"):
    """Run the job on `server`; returns the fault code of the refused
    duplicate."""
    runner = LocalClient(server, host, "10", (host, "1"))
    run_runner_open(runner)
    script_a = LocalClient(server, host, "20", (host, "10"))
    code = run_script_a(script_a, log, lambda: run_script_b(LocalClient(server, host, "21", (host, "20")), log))
    run_script_k(LocalClient(server, host, "30", (host, "10")), log)
    server.stop_client(host, "30")
    run_runner_close(runner)
    return code


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
