"""A small job with hostile texts, told once and run two ways: as separate
processes against a serving report server, or on a server object in the
calling process (each process played by a client registered in the same
place), so that its report tree can be compared with the interpreter's
route.

The runner opens the suite, with init information, a package tree, a mail
attachment, handler sections and a clean section, starts the job execution
and runs two test scripts one after the other, then aborts the run;
each script reports common sections with subsections and nested steps,
testcases with sections, steps, checkpoints, user values, pauses, a result
handler and subtests. The texts hold markup characters, quotation marks,
line ends, tabs, characters beyond ASCII and empty texts; testcase ids
(written as an attribute) hold a tab and a line feed.

Command line (the remote run):
    python reports_job.py runner --port N --log PATH
"""

import os
import subprocess
import sys

from local_client import LocalClient

HOSTILE = 'a & b <c> "q" \'s\' \r\nline 2\ttab é ☃ 𝄞'
# Written as the id attribute of a testcase: a tab and a line feed that a
# raw attribute value would lose.
TCIDS = {"task-a": ["tc\t1", "tc\n2", "tc-3"], "task-b": ["b-1"]}
SUITE_NAME = 'job & <1> "quoted"'
HOSTS = ["host-a", "hôst-b"]

# The results each script sets, in order, on what it counts (testcases,
# subtests and the common setup, verify and cleanup sections while the
# suite counts common results, which it does by default).
COUNTED = {
    "task-a": ["passed", "passed", "passed", "failed", "passed", "errored", "passed"],
    "task-b": ["blocked"],
}


def result(value, mode="auto"):
    return {"mode": mode, "value": value}


def steps(client, log, prefix, depth):
    """A step holding `depth` - 1 nested steps."""
    if depth == 0:
        return
    client.start_zorbel(id=prefix, index=str(depth), logfilepath=log, name=prefix + " " + HOSTILE,
                        continue_=False)
    steps(client, log, prefix + ".1", depth - 1)
    client.stop_zorbel(result=result("Passed"))


def script_a(client, log):
    client.start_testscript(logfilepath=log, taskid="task-a")
    client.add_testscript_qohandler(name="on <fail>", criteria="fail")
    client.start_commonsetup(logfilepath=log, description=HOSTILE)
    client.start_rastavel(name="connect & <login>")
    steps(client, log, "cs", 3)
    client.stop_rastavel(result=result("passed"))
    client.stop_commonsetup(result=result("PASSED"))  # counted: passed

    client.start_commonverify(logfilepath=log)
    client.stop_commonverify(result=result("passed"))  # counted: passed

    first, second, third = TCIDS["task-a"]
    client.start_testcase(tcid=first, logfilepath=log, name="First " + HOSTILE, description="",
                          xref={"file": "/src/suite_a.py", "line": 12})
    client.add_pelgrun(name="build", value='"42" & <up>')
    client.start_quarnel(sectionid="check", logfilepath=log, description="\t")
    client.add_checkpoint(name="cp <1>", result="Pass")
    client.pause(condition="operator & co", pausefile="/tmp/p")
    client.unpause()
    steps(client, log, "st", 2)
    client.stop_quarnel(result=result("passed", mode='manual "override"'))
    client.start_pretestcasehandler(name="pre " + HOSTILE, logfilepath=log)
    client.stop_pretestcasehandler()
    client.start_subtest(subtcid="sub & 1", logfilepath=log, name="Sub")
    client.stop_subtest(result=result("passed"))  # counted: passed
    client.stop_testcase(result=result("FAILED"))  # counted: failed

    client.start_testcase(tcid=second, logfilepath=log)
    client.stop_testcase(result=result("passed"))  # counted: passed

    client.start_testcase(tcid=third, logfilepath=log, description="€ only")
    client.stop_testcase(result=result("errored"))  # counted: errored

    client.start_commoncleanup(logfilepath=log)
    client.stop_commoncleanup(result=result("passed"))  # counted: passed
    client.stop_testscript()


def script_b(client, log):
    client.start_testscript(logfilepath=log, taskid="task-b")
    client.start_testcase(tcid=TCIDS["task-b"][0], logfilepath=log, name="")
    client.set_runinfo(comment=HOSTILE)
    client.stop_testcase(result=result("blocked"))  # counted: blocked
    client.stop_testscript()


def runner_open(client, log):
    client.start_testsuite(name=SUITE_NAME, submitter="tester", user="tëster", archivefile="job & 1.zip")
    client.set_initinfo(image="image <x>", testbed="bed \"7\"", release="")
    for host in HOSTS:
        client.set_initinfo(host=host)
    client.set_vund(path="/pkgs/<tree>", version="7.1")
    client.add_vund_packages(packages=[["alpha & co", "1.0"], ["bêta", ""]])
    client.set_attribute(sibbrins=["/mail/a & b.txt"])
    client.start_setuphandler(name="setup <1>", logfilepath=log)
    client.stop_setuphandler()
    client.start_clean(logfilepath=log)
    client.set_initinfo(script="clean.py", pargs='--all "x"')
    client.set_runinfo(comment=HOSTILE)
    client.stop_clean()
    client.start_grenvik()


def runner_close(client):
    client.stop_grenvik(num_tasks=2)
    client.start_reporthandler(name="report")
    client.stop_reporthandler()
    client.abort_testsuite(time="2026-01-01T00:00:00", type="15")
    client.stop_testsuite()


# ---------------------------------------------------------------------------
# The remote run.

def _spawn(role, port, log):
    return subprocess.run([sys.executable, os.path.abspath(__file__), role, "--port", str(port), "--log", log],
                          timeout=120)


def main(argv):
    from kelvor.halvex.client import QoClient

    role = argv[0]
    port = int(argv[argv.index("--port") + 1])
    log = argv[argv.index("--log") + 1]
    client = QoClient(port=port)
    client.connect()
    if role == "runner":
        runner_open(client, log)
        for script in ("script-a", "script-b"):
            if _spawn(script, port, log).returncode != 0:
                raise SystemExit(script + " failed")
        runner_close(client)
    elif role == "script-a":
        script_a(client, log)
    elif role == "script-b":
        script_b(client, log)
    return 0


# ---------------------------------------------------------------------------
# The same job on a server object in this process.

def run_locally(server, log, host="local"):
    runner = LocalClient(server, host, "10", (host, "1"))
    runner_open(runner, log)
    script_a(LocalClient(server, host, "20", (host, "10")), log)
    script_b(LocalClient(server, host, "30", (host, "10")), log)
    runner_close(runner)


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
