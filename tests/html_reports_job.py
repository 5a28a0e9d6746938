"""A job whose scripts write awkward log lines, told once, run two ways.

Over the remote-call interface, as separate processes: the runner opens the
suite and the job execution, runs two script processes one after the other,
stops the job execution, then asks for the log view and the xUnit files and
for the two log view requests that must be refused (a log that is a FIFO, a
target that is a FIFO). Each script writes its sections' lines to its own
log file between the section's start and stop.

On a server object in the calling process: the same requests, each process
played by a client registered in the same place.

Command line (the remote run):
    python html_reports_job.py runner --port N --dir PATH
"""

import os
import subprocess
import sys
import time
import xmlrpc.client

from local_client import LocalClient

SUITE_NAME = "nightly <img src=x onerror=\"console.log('suite')\"> &'"
LINK = "https://results.example/job?id=7&view=<all>"

# What the scripts write: per script its task id, then its items in the order
# the reports list them (common setup, testcases, common cleanup); per item
# its kind, id, result and sections, each section with the bytes it writes.
SCRIPTS = [
    {
        "taskid": "task-a",
        "items": [
            ("commonsetup", "commonSetup", "passed", [
                ("connect", b"connecting\r\nconnected to <dut>\r\n", "passed"),
            ]),
            ("testcase", "tc-login", "failed", [
                ("prepare", b"<script>console.log('injected script')</script>\r\n", "passed"),
                ("check", b"bad bytes \xff\xfe\xc3 here\r\nsecond\rthird\n", "failed"),
            ]),
            ("testcase", "tc-upload", "errored", [
                ("send", b"<img src=x onerror=\"console.log('injected img')\">\n", "errored"),
            ]),
            ("testcase", "tc-skip", "skipped", []),
            ("commoncleanup", "commonCleanup", "passed", [
                ("disconnect", b"", "passed"),
            ]),
        ],
    },
    {
        "taskid": "task-b",
        "items": [
            ("testcase", "tc-block", "blocked", [
                ("wait", b"waiting &amp; <waiting>\r\n", "blocked"),
            ]),
            ("testcase", "tc-abort", "aborted", [
                ("stop", "caf\u00e9 \u2713 done\n".encode("utf-8"), "aborted"),
            ]),
            ("testcase", "tc-pass", "passed", [
                ("run", b"ok\r\n", "passed"),
            ]),
            ("testcase", "tc-passx", "passx", []),
        ],
    },
]


def result(value):
    return {"mode": "auto", "value": value}


def write(log, data):
    with open(log, "ab") as f:
        f.write(data)


def run_script(client, index, log):
    script = SCRIPTS[index]
    client.start_testscript(logfilepath=log, taskid=script["taskid"])
    for kind, ident, outcome, sections in script["items"]:
        if kind == "testcase":
            client.start_testcase(tcid=ident, logfilepath=log)
            for name, data, section_result in sections:
                client.start_quarnel(sectionid=name, logfilepath=log)
                write(log, data)
                client.stop_quarnel(result=result(section_result))
            client.stop_testcase(result=result(outcome))
        else:
            getattr(client, "start_" + kind)(logfilepath=log)
            for name, data, section_result in sections:
                client.start_rastavel(name=name, logfilepath=log)
                write(log, data)
                client.stop_rastavel(result=result(section_result))
            getattr(client, "stop_" + kind)(result=result(outcome))
    client.stop_testscript()


def log_path(directory, index):
    return os.path.join(directory, "script-%d.log" % index)


def excerpts():
    """Every section's bytes, in the order the log view lists them."""
    return [data for script in SCRIPTS for _, _, _, sections in script["items"] for _, data, _ in sections]


def expected_counts(script):
    """(tests, failures, errors, skipped) of a script's xUnit suite."""
    results = [outcome for _, _, outcome, _ in script["items"]]
    return (len(results), results.count("failed"), results.count("errored") + results.count("aborted"),
            results.count("skipped") + results.count("blocked"))


def run_runner_open(client):
    client.start_testsuite(name=SUITE_NAME, submitter="tester", user="tester", archivefile="job.zip")
    client.start_grenvik()


def run_runner_reports(client, directory):
    client.stop_grenvik(num_tasks=2)
    client.generate_html_logs(file=os.path.join(directory, "logview.html"))
    client.generate_xunit(trobel_url=LINK)


def run_runner_close(client):
    client.stop_testsuite()


# ---------------------------------------------------------------------------
# The remote run.

class _TimeoutTransport(xmlrpc.client.Transport):
    """A bounded wait for each answer: a request that blocks the server
    fails the run instead of hanging it."""

    def __init__(self, timeout):
        super().__init__()
        self._timeout = timeout

    def make_connection(self, host):
        connection = super().make_connection(host)
        connection.timeout = self._timeout
        return connection


def _client(port):
    from kelvor.halvex.client import QoClient

    client = QoClient(port=port)
    client._proxy = xmlrpc.client.ServerProxy("http://127.0.0.1:%d/RPC2" % port, allow_none=True,
                                              transport=_TimeoutTransport(30))
    client.connect()
    return client


def _refused(request):
    """'fault <seconds>' when the request is refused, else 'answered'."""
    started = time.monotonic()
    try:
        request()
    except xmlrpc.client.Fault as fault:
        return "fault %.1f %s" % (time.monotonic() - started, fault.faultString.splitlines()[-1][:120])
    return "answered"


def run_fifo_requests(client, directory, out):
    # The target is a FIFO: a writer opening it would wait for a reader.
    target = os.path.join(directory, "target.fifo")
    os.mkfifo(target)
    out.write("fifo target: %s\n" % _refused(lambda: client.generate_html_logs(file=target)))
    out.write("fifo target kept: %s\n" % os.path.exists(target))
    # The first script's log is a FIFO: a reader opening it would wait for a
    # writer.
    log = log_path(directory, 0)
    os.rename(log, log + ".saved")
    os.mkfifo(log)
    try:
        page = os.path.join(directory, "fifo-log.html")
        out.write("fifo log: %s\n" % _refused(lambda: client.generate_html_logs(file=page)))
        out.write("fifo log page written: %s\n" % os.path.exists(page))
    finally:
        os.unlink(log)
        os.rename(log + ".saved", log)
    out.write("stack after fifo requests: %d\n" % client.get_stack_size())


def main(argv):
    role = argv[0]
    port = int(argv[argv.index("--port") + 1])
    directory = argv[argv.index("--dir") + 1]
    client = _client(port)
    if role == "runner":
        run_runner_open(client)
        for index in range(len(SCRIPTS)):
            script = subprocess.Popen([sys.executable, os.path.abspath(__file__), "script-%d" % index, "--port",
                                       str(port), "--dir", directory])
            if script.wait(timeout=120) != 0:
                raise SystemExit("script %d failed" % index)
        run_runner_reports(client, directory)
        run_fifo_requests(client, directory, sys.stdout)
        run_runner_close(client)
    else:
        index = int(role.split("-")[1])
        run_script(client, index, log_path(directory, index))
    return 0


# ---------------------------------------------------------------------------
# The same job on a server object in this process.


def run_locally(server, directory, host="local", until="reports"):
    """Run the job until the job execution is still open ("running"), has
    stopped ("stopped") or the runner has asked for its reports ("reports");
    returns the runner's client."""
    runner = LocalClient(server, host, "10", (host, "1"))
    run_runner_open(runner)
    for index in range(len(SCRIPTS)):
        script = LocalClient(server, host, str(20 + index), (host, "10"))
        run_script(script, index, log_path(directory, index))
    if until == "reports":
        run_runner_reports(runner, directory)
    elif until == "stopped":
        runner.stop_grenvik(num_tasks=2)
    return runner


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
