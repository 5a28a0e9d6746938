"""The serving process: a real server forked by a runner process, driven over
XML-RPC by real client processes; the orphan check and the handshake; the
server's command line.

Every server binds the loopback address and is ended by the test (or ends by
itself); every wait is bounded.
"""

import http.client
import io
import json
import logging
import os
import pathlib
import shutil
import signal
import socket
import subprocess
import sys
import textwrap
import threading
import time
import xmlrpc.client

import pytest

from kelvor.halvex import molvane
from kelvor.halvex.client import QoClient

REPO = pathlib.Path(__file__).resolve().parents[1]
PYTHON = "/usr/bin/python3"

# A job runner: makes the server object, starts and ends the serving process
# on the commands it reads, one JSON answer per command.
RUNNER = textwrap.dedent("""
    import json, multiprocessing, select, signal, sys, time
    from kelvor.halvex import molvane
    from kelvor.halvex.molvane import Molvane

    class JobServer(Molvane):
        stuck = False

        def run_server(self):
            if type(self).stuck:
                select.select([], [], [])  # never publishes its port
            return super().run_server()

        def refuse_me(self, kwargs):
            return self._handle_invalid_request("invalid_operation", cur_ctx=None, operation="refuse me",
                                                clienthost=kwargs["clienthost"], pid=kwargs["pid"])

    options = json.loads(sys.argv[2])
    if options.get("sigterm"):
        # A runner's own handler, which the fork hands to the serving process.
        signal.signal(signal.SIGTERM, lambda *a: sys.exit(3))
    if "timeout" in options:
        molvane.RequestHandler.timeout = options["timeout"]
    if "deadline" in options:
        molvane.RequestHandler.request_deadline = options["deadline"]
    server = JobServer(sys.argv[1], "halvex.log", port=options.get("port", 0))

    def answer(value):
        print(json.dumps(value), flush=True)

    for line in sys.stdin:
        command = line.split()
        if command[0] == "start":
            pid, port, host = server.start_server()
            answer({"pid": pid, "port": port, "host": host, "property": server.port})
        elif command[0] == "start-stuck":
            JobServer.stuck = True
            pauses = []
            real_sleep = time.sleep
            time.sleep = pauses.append
            try:
                server.start_server()
                answer({"error": None})
            except Exception as e:
                answer({"error": getattr(e, "faultCode", repr(e)), "pauses": len(pauses),
                        "started": server._isserverstarted, "children": len(multiprocessing.active_children()),
                        "port": server._port})
            finally:
                time.sleep = real_sleep
                JobServer.stuck = False
        elif command[0] == "terminate":
            began = time.monotonic()
            server.terminate_server()
            answer({"exitcode": server._svr_process.exitcode, "started": server._isserverstarted,
                    "seconds": time.monotonic() - began})
        elif command[0] == "quit":
            break
""")

# A test-script process: registers under its parent (the process that
# started it) and sends the requests it is given; one JSON line of results.
CLIENT = textwrap.dedent("""
    import json, os, sys, xmlrpc.client
    from kelvor.halvex.client import QoClient
    client = QoClient(int(sys.argv[1]))
    out = []
    for method, kind, values in json.loads(sys.argv[2]):
        try:
            if kind == "connect":
                value = client.connect()
            elif kind == "named":
                value = getattr(client, method)(**values)
            else:
                value = client.call(method, *values)
            out.append({"ok": value})
        except xmlrpc.client.Fault as fault:
            out.append({"fault": fault.faultCode, "text": fault.faultString})
    print(json.dumps({"pid": str(os.getpid()), "out": out}))
""")

# Makes itself a subreaper, starts a runner with a server, kills the runner
# and waits for the orphaned server, which the kernel hands to it.
SUBREAPER = textwrap.dedent("""
    import ctypes, json, os, signal, subprocess, sys, time
    PR_SET_CHILD_SUBREAPER = 36
    libc = ctypes.CDLL(None, use_errno=True)
    assert libc.prctl(PR_SET_CHILD_SUBREAPER, 1, 0, 0, 0) == 0
    runner = subprocess.Popen([sys.executable, sys.argv[1], sys.argv[2], "{}"], stdin=subprocess.PIPE,
                              stdout=subprocess.PIPE, text=True)
    runner.stdin.write("start\\n")
    runner.stdin.flush()
    server = json.loads(runner.stdout.readline())
    os.kill(runner.pid, signal.SIGKILL)
    runner.wait()
    began = time.monotonic()
    result = {"status": None}
    while time.monotonic() - began < 25:
        pid, status = os.waitpid(server["pid"], os.WNOHANG)
        if pid:
            result = {"status": os.waitstatus_to_exitcode(status), "seconds": time.monotonic() - began}
            break
        time.sleep(0.1)
    else:
        os.kill(server["pid"], signal.SIGKILL)
        os.waitpid(server["pid"], 0)
    print(json.dumps(result))
""")


@pytest.fixture
def scripts(tmp_path):
    paths = {}
    for name, text in (("runner", RUNNER), ("client", CLIENT), ("subreaper", SUBREAPER)):
        paths[name] = tmp_path / (name + ".py")
        paths[name].write_text(text)
    return paths


class Runner:
    def __init__(self, script, logsdir, env, **options):
        self.logsdir = logsdir
        self.errors = open(logsdir.parent / "runner.err", "w")
        self.proc = subprocess.Popen([PYTHON, str(script), str(logsdir), json.dumps(options)],
                                     stdin=subprocess.PIPE, stdout=subprocess.PIPE, stderr=self.errors, text=True,
                                     env=env)

    def send(self, command):
        self.proc.stdin.write(command + "\n")
        self.proc.stdin.flush()
        line = self.proc.stdout.readline()
        assert line, "runner ended: " + (self.logsdir.parent / "runner.err").read_text()
        return json.loads(line)

    def log(self):
        return (self.logsdir / "halvex.log").read_text()

    def close(self):
        if self.proc.poll() is None:
            try:
                self.proc.stdin.write("quit\n")
                self.proc.stdin.flush()
                self.proc.wait(timeout=20)
            except (OSError, subprocess.TimeoutExpired):
                self.proc.kill()
                self.proc.wait()
        self.errors.close()


@pytest.fixture
def runner(scripts, tmp_path, subprocess_env):
    made = []

    def make(**options):
        r = Runner(scripts["runner"], tmp_path / "logs", subprocess_env, **options)
        made.append(r)
        return r

    yield make
    for r in made:
        r.close()


@pytest.fixture
def served(runner):
    """A started server; the test process registers as its first client."""
    r = runner()
    info = r.send("start")
    QoClient(info["port"]).connect()
    yield r, info
    r.send("terminate")


def run_clients(scripts, env, port, calls, count=1):
    procs = [subprocess.Popen([PYTHON, str(scripts["client"]), str(port), json.dumps(calls)],
                              stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True, env=env)
             for _ in range(count)]
    results = []
    for p in procs:
        out, err = p.communicate(timeout=120)
        assert p.returncode == 0, err
        results.append(json.loads(out))
    return results


class BoundedTransport(xmlrpc.client.Transport):
    """A call that gets no answer fails instead of waiting for ever."""

    def __init__(self, timeout):
        super().__init__()
        self.timeout = timeout

    def make_connection(self, host):
        connection = super().make_connection(host)
        connection.timeout = self.timeout
        return connection


def proxy(port, path="/RPC2", timeout=30):
    return xmlrpc.client.ServerProxy("http://127.0.0.1:%d%s" % (port, path), allow_none=True,
                                     transport=BoundedTransport(timeout))


def listen_backlog(port):
    """The backlog of the socket listening on the port, as the kernel shows it."""
    out = subprocess.run(["ss", "-ltnH", "sport = :%d" % port], capture_output=True, text=True).stdout
    return int(out.split()[2])


# ------------------------------------------------------------ remote calls


def test_served_names(served):
    r, info = served
    assert info["host"] == "127.0.0.1" and info["port"] == info["property"] > 0
    listed = set(proxy(info["port"]).system.listMethods())
    public = {n for n in dir(molvane.Molvane) if not n.startswith("_")}
    # The picture address of report.html is a setting of the class, not a request; the
    # results-service record builders take and give objects the remote-call layer cannot carry.
    expected = (public - {"start_server", "run_server", "terminate_server", "port", "host", "pid", "Mode",
                          "report_icon_url", "generate_quelt_results", "get_quelt_resultrecord",
                          "generate_resultsdetails_dom"}
                | {"refuse_me", "system.listMethods", "system.methodHelp", "system.methodSignature"})
    assert listed == expected
    assert {"register_client", "set_max", "get_stack_size", "test_connection", "stop_client"} <= listed
    assert "Choose the error policy" in proxy(info["port"]).system.methodHelp("set_mode")


@pytest.mark.parametrize("name", ["_push_context", "_get_current_context", "start_server", "run_server",
                                  "terminate_server", "port", "pid", "host", "Mode", "stuck", "no_such_request"])
def test_refused_names(served, name):
    r, info = served
    with pytest.raises(xmlrpc.client.Fault) as err:
        getattr(proxy(info["port"]), name)()
    assert err.value.faultCode == 1 and 'method "%s" is not supported' % name in err.value.faultString
    assert proxy(info["port"]).test_connection() is True


def test_only_the_rpc_path_is_served(served):
    r, info = served
    with pytest.raises(xmlrpc.client.ProtocolError) as err:
        proxy(info["port"], "/").test_connection()
    assert err.value.errcode == 404
    assert proxy(info["port"], "/RPC2").test_connection() is True


def test_faults_reach_client_processes(served, scripts, subprocess_env):
    r, info = served
    calls = [
        ["connect", "connect", []],
        ["register_client", "call", ["elsewhere", "1", "nowhere", "2"]],
        ["stop_client", "call", ["nowhere", "77"]],
        ["refuse_me", "named", {}],
        ["set_mode", "named", {}],
        ["test_connection", "call", [{}]],
        ["get_stack_size", "named", {}],
        ["log_file_contains", "named", {"msg": "ready to receive requests"}],
    ]
    (result,) = run_clients(scripts, subprocess_env, info["port"], calls)
    out = result["out"]
    assert out[0] == {"ok": None}
    assert out[1]["fault"] == 106 and "parent of Client (host: elsewhere, pid: 1)" in out[1]["text"]
    assert out[2]["fault"] == 108 and "Client (host: nowhere, pid: 77) not registered" in out[2]["text"]
    assert out[3] == {"fault": 111, "text": "In process %s on %s: INVALID_OPERATION. Cannot 'refuse me' in None."
                      % (result["pid"], socket.gethostname())}
    assert out[4]["fault"] == 1 and "Argument mode not provided" in out[4]["text"]
    assert out[5]["fault"] == 1 and "TypeError" in out[5]["text"]
    assert out[6] == {"ok": 0} and out[7] == {"ok": True}


def test_argument_count_faults_are_the_interpreters(served):
    """A served name called with no value or with three: a wrong count is
    answered with the interpreter's own argument error, naming the
    operation; never with the binding library's listing or an address."""
    r, info = served
    server = proxy(info["port"])
    names = [n for n in server.system.listMethods() if not n.startswith("system.")]
    wrong = []
    for name in names:
        for args in ((), ({}, {}, {})):
            try:
                getattr(server, name)(*args)
            except xmlrpc.client.Fault as fault:
                text = fault.faultString
                assert "incompatible function arguments" not in text and "0x" not in text, (name, text)
                if text.startswith("<class 'TypeError'>:"):
                    assert fault.faultCode == 1 and "%s()" % name in text, (name, text)
                    wrong.append((name, len(args)))
            else:
                assert not args, name  # no served name takes three values
    assert {name for name, count in wrong if count == 3} == set(names)
    assert {"unpause", "register_client", "start_testcase", "get_summary"} <= {
        name for name, count in wrong if count == 0}
    assert server.test_connection() is True


@pytest.mark.parametrize("call, text", [
    (lambda m: m.unpause({}, {}, {}), "Molvane.unpause() takes 2 positional arguments but 4 were given"),
    (lambda m: m.start_testcase(), "Molvane.start_testcase() missing 1 required positional argument: 'kwargs'"),
    (lambda m: m.start_testcase(kwargs={}, tcid="x"),
     "Molvane.start_testcase() got an unexpected keyword argument 'tcid'"),
    (lambda m: m.test_connection({}), "Molvane.test_connection() takes 1 positional argument but 2 were given"),
    (lambda m: m.register_client("a"), "Molvane.register_client() missing 3 required positional arguments: "
                                       "'pid', 'parenthost', and 'parentpid'"),
    (lambda m: m.stop_client("a", "1", "x"), "Molvane.stop_client() takes 3 positional arguments but 4 were given"),
    (lambda m: m.generate_resultsdetails(), "Molvane.generate_resultsdetails() missing 1 required positional "
                                            "argument: 'pid'"),
    (lambda m: m._push_context(None, "h"), "Molvane._push_context() missing 1 required positional argument: 'pid'"),
    (lambda m: m._stop_dovrikhandlersection("h", "1", "t", "x"),
     "Molvane._stop_dovrikhandlersection() takes from 3 to 4 positional arguments but 5 were given"),
])
def test_argument_errors_in_process_are_the_interpreters(tmp_path, call, text):
    server = molvane.Molvane(str(tmp_path), "halvex.log")
    with pytest.raises(TypeError) as info:
        call(server)
    assert str(info.value) == text


def test_a_request_is_on_file_when_it_is_answered(served):
    """The serving process writes a request's log lines in one go: all of
    them are in the file by the time its caller has the answer, fault or
    value, and a request read from the file in the same call sees those of
    the calls before it."""
    r, info = served
    server = proxy(info["port"])

    def lines_since(mark):
        return [line.split("-DEBUG: ", 1)[1] for line in r.log()[mark:].splitlines() if "-DEBUG: " in line]

    mark = len(r.log())
    assert server.enable_rerun({}) is None
    shown = lines_since(mark)
    assert shown[0] == "############### Entering enable_rerun ###############"
    assert shown[1].startswith("Arguments are: (<__main__.JobServer object at ") and shown[1].endswith(", {}), {}")
    assert shown[2:] == ["Returning None", "############### Exiting enable_rerun  ###############"]

    mark = len(r.log())
    with pytest.raises(xmlrpc.client.Fault):
        server.register_client("elsewhere", "1", "nowhere", "2")
    shown = lines_since(mark)
    assert shown[0] == "############### Entering register_client ###############"
    assert shown[2].startswith("Exception ") and "parent of Client (host: elsewhere, pid: 1)" in shown[2]
    assert shown[3] == "############### Exiting register_client  ###############"


def test_malformed_requests_get_faults(served):
    r, info = served
    for body in (b"not xml at all", b"<?xml version='1.0'?><methodCall><methodName>x"):
        conn = http.client.HTTPConnection("127.0.0.1", info["port"], timeout=10)
        conn.request("POST", "/RPC2", body, {"Content-Type": "text/xml"})
        response = conn.getresponse()
        text = response.read().decode()
        conn.close()
        assert response.status == 200 and "<fault>" in text
    assert proxy(info["port"]).test_connection() is True


def test_a_stalled_connection_is_dropped(runner):
    r = runner(timeout=1)
    info = r.send("start")
    try:
        stalled = socket.create_connection(("127.0.0.1", info["port"]))
        stalled.sendall(b"POST /RPC2 HTTP/1.0\r\n")  # and then nothing
        began = time.monotonic()
        assert proxy(info["port"], timeout=10).test_connection() is True
        assert time.monotonic() - began < 10
        stalled.close()
    finally:
        r.send("terminate")


class Dripper:
    """A client that sends the start of a request, then one byte every half
    second until the server closes the connection or the test stops it."""

    def __init__(self, port, head):
        self.sock = socket.create_connection(("127.0.0.1", port))
        self.sock.sendall(head)
        self.stopped = threading.Event()
        self.thread = threading.Thread(target=self._drip, daemon=True)
        self.thread.start()

    def _drip(self):
        while not self.stopped.wait(0.5):
            try:
                self.sock.sendall(b"x")
            except OSError:
                return

    def answer(self):
        """What the server sent back before it closed the connection."""
        self.sock.settimeout(10)
        received = b""
        try:
            while chunk := self.sock.recv(4096):
                received += chunk
        except ConnectionResetError:
            pass
        return received

    def close(self):
        self.stopped.set()
        self.thread.join(timeout=10)
        self.sock.close()


DEADLINE_WARNING = "did not arrive whole within 3 seconds: connection closed without an answer"


BODY_DRIPS = b"POST /RPC2 HTTP/1.0\r\nContent-Length: 100000\r\n\r\n"


@pytest.mark.parametrize("head, options", [
    (BODY_DRIPS, {}),
    (b"POST /RPC2 HTTP/1.0\r\nX-Slow: ", {}),
    # The deadline as long as the silence a connection is allowed, as served by default.
    (BODY_DRIPS, {"timeout": 3}),
], ids=["body", "header", "deadline-equals-timeout"])
def test_a_slow_sender_cannot_hold_the_server(runner, head, options):
    """Requests are served one at a time: a client whose request trickles in
    is cut off at the request deadline, without an answer and with one
    warning in the server log, and the call waiting behind it is served."""
    r = runner(deadline=3, **options)
    info = r.send("start")
    dripper = Dripper(info["port"], head)
    try:
        time.sleep(1)
        began = time.monotonic()
        assert proxy(info["port"], timeout=30).test_connection() is True
        waited = time.monotonic() - began
        assert 1 <= waited < 3 + 3, waited
        assert dripper.answer() == b""
    finally:
        dripper.close()
    assert proxy(info["port"]).log_file_contains({"msg": DEADLINE_WARNING}) is True
    assert r.log().count(DEADLINE_WARNING) == 1
    r.send("terminate")


def test_a_request_in_pieces_within_the_deadline_is_answered(runner):
    r = runner(deadline=3)
    info = r.send("start")
    body = xmlrpc.client.dumps((), "test_connection").encode()
    try:
        with socket.create_connection(("127.0.0.1", info["port"]), timeout=10) as sock:
            sock.sendall(b"POST /RPC2 HTTP/1.0\r\nContent-Type: text/xml\r\n")
            time.sleep(1)
            sock.sendall(b"Content-Length: %d\r\n\r\n" % len(body) + body[:10])
            time.sleep(1)
            sock.sendall(body[10:])
            answer = b""
            while chunk := sock.recv(4096):
                answer += chunk
        head, _, payload = answer.partition(b"\r\n\r\n")
        assert head.startswith(b"HTTP/1.0 200 ")
        assert xmlrpc.client.loads(payload) == ((True,), None)
        assert DEADLINE_WARNING not in r.log()
    finally:
        r.send("terminate")


def test_a_large_request_at_loopback_speed_is_answered(served):
    r, info = served
    assert molvane.RequestHandler.request_deadline == 30
    assert proxy(info["port"]).log_file_contains({"msg": "z" * 40_000_000}) is False
    assert "did not arrive whole" not in r.log()


def test_a_large_job_reports_at_once(served, scripts, subprocess_env):
    """32 script processes register and report at the same moment: the
    listen queue takes them all and every request is answered."""
    r, info = served
    calls = [["connect", "connect", []]] + [["get_stack_size", "named", {}]] * 20
    results = run_clients(scripts, subprocess_env, info["port"], calls, count=32)
    assert all(res["out"] == [{"ok": None}] + [{"ok": 0}] * 20 for res in results)
    if shutil.which("ss"):
        assert listen_backlog(info["port"]) >= 128


# --------------------------------------------------------- process control


def test_restart_answers_on_its_new_port(runner):
    r = runner(port=5)  # a port given to the constructor is never returned
    first = r.send("start")
    assert first["port"] not in (0, 5) and proxy(first["port"]).test_connection()
    ended = r.send("terminate")
    assert ended["exitcode"] == -signal.SIGTERM and ended["started"] is False
    second = r.send("start")
    assert second["pid"] != first["pid"]
    assert proxy(second["port"]).test_connection() is True
    if second["port"] != first["port"]:
        with pytest.raises(OSError):
            proxy(first["port"]).test_connection()
    r.send("terminate")


def test_second_start_returns_the_running_server(runner):
    r = runner()
    first = r.send("start")
    assert "Attempt" not in r.log()  # published within the first pause
    assert r.send("start") == first
    assert "Server has already been started with pid %s." % first["pid"] in r.log()
    r.send("terminate")


def test_terminate_ends_a_server_that_inherited_a_handler(runner):
    r = runner(sigterm=True)
    info = r.send("start")
    ended = r.send("terminate")
    assert ended["exitcode"] == -signal.SIGTERM and ended["seconds"] < 10
    with pytest.raises(OSError):
        proxy(info["port"]).test_connection()


def test_a_server_that_never_publishes_is_ended(runner):
    r = runner()
    failed = r.send("start-stuck")
    assert failed == {"error": 110, "pauses": 29, "started": False, "children": 0, "port": 0}
    text = r.log()
    assert [n for n in range(1, 31) if "Attempt %d out of 30 to launch Halvex server" % n in text] == list(
        range(6, 30))
    assert "Halvex server could not start after 30 attempts." in text
    retry = r.send("start")
    assert proxy(retry["port"]).test_connection() is True
    r.send("terminate")


def test_orphaned_server_exits_under_a_subreaper(scripts, tmp_path, subprocess_env):
    logsdir = tmp_path / "logs"
    out = subprocess.run([PYTHON, str(scripts["subreaper"]), str(scripts["runner"]), str(logsdir)],
                         capture_output=True, text=True, env=subprocess_env, timeout=60)
    result = json.loads(out.stdout)
    assert result["status"] == 0 and result["seconds"] < 15
    assert "exiting orphan Halvex server process" in (logsdir / "halvex.log").read_text()


# -------------------------------------------------- in-process serving parts


class FakeClock:
    def __init__(self, now):
        self.now = now

    def time(self):
        return self.now


class FakeOs:
    def __init__(self, ppid, pid):
        self.ppid, self.pid = ppid, pid

    def getppid(self):
        return self.ppid

    def getpid(self):
        return self.pid


@pytest.fixture
def bound_server(monkeypatch):
    clock, fake_os = FakeClock(1000.0), FakeOs(ppid=50, pid=60)
    monkeypatch.setattr(molvane, "time", clock)
    monkeypatch.setattr(molvane, "os", fake_os)
    server = molvane.OrphanFreeSimpleXMLRPCServer(("127.0.0.1", 0), requestHandler=molvane.RequestHandler,
                                                  logRequests=0)
    yield server, clock, fake_os
    server.server_close()


@pytest.mark.parametrize("elapsed, ppid, pid, exits", [
    (10.0, 1, 60, False),     # exactly the interval: no check yet
    (10.5, 50, 60, False),    # the starter is still the parent
    (10.5, 1, 60, True),      # orphaned: reparented to init
    (10.5, 77, 60, True),     # orphaned: reparented to a subreaper
    (10.5, 1, 1, False),      # a server that is itself process 1 never ends so
])
def test_orphan_check(bound_server, elapsed, ppid, pid, exits):
    server, clock, fake_os = bound_server
    fake_os.ppid, fake_os.pid = ppid, pid
    clock.now += elapsed
    if exits:
        with pytest.raises(SystemExit) as err:
            server.service_actions()
        assert err.value.code == 0
    else:
        server.service_actions()


def test_orphan_check_waits_a_full_interval_again(bound_server):
    server, clock, fake_os = bound_server
    clock.now += 10.5
    server.service_actions()
    fake_os.ppid = 1
    clock.now += 5
    server.service_actions()  # checked 5 seconds ago: no check
    clock.now += 6
    with pytest.raises(SystemExit):
        server.service_actions()


def test_serving_holds_log_lines_until_each_answer(tmp_path, monkeypatch):
    """While serving, the log file gets a request's lines when the request is
    answered, a read of the log file first writes out what is held, and the
    end of serving, even by an interrupt, leaves nothing held and the
    logging facility as it was."""
    server = molvane.Molvane(str(tmp_path), "halvex.log")
    log = tmp_path / "halvex.log"
    handler, = logging.getLogger("kelvor.halvex").handlers
    seen = {}

    class OneRequest(molvane.OrphanFreeSimpleXMLRPCServer):
        def serve_forever(self):
            seen["record fields"] = (logging.logThreads, logging.logProcesses, logging.logMultiprocessing,
                                     logging._srcfile)
            seen["held"] = not handler.flush_each_record
            body = xmlrpc.client.dumps(({},), "enable_rerun", allow_none=True).encode()
            answer = self._marshaled_dispatch(body)
            seen["answer"] = xmlrpc.client.loads(answer)[0]
            seen["on file"] = "Exiting enable_rerun" in log.read_text()
            logging.getLogger("kelvor.halvex.molvane").debug("line held by the handler")
            seen["held line on file"] = "line held by the handler" in log.read_text()
            seen["found"] = server.log_file_contains({"msg": "line held by the handler"})
            logging.getLogger("kelvor.halvex.molvane").debug("last line")
            raise KeyboardInterrupt()

    monkeypatch.setattr(molvane, "OrphanFreeSimpleXMLRPCServer", OneRequest)
    before = (logging.logThreads, logging.logProcesses, logging.logMultiprocessing, logging._srcfile)
    try:
        with pytest.raises(KeyboardInterrupt):
            server.run_server()
        assert seen == {"record fields": (False, False, False, None), "held": True, "answer": (None,),
                        "on file": True, "held line on file": False, "found": True}
        assert (logging.logThreads, logging.logProcesses, logging.logMultiprocessing, logging._srcfile) == before
        assert handler.flush_each_record is True
        text = log.read_text()
        assert text.index("last line") < text.index("Exiting run_server")
    finally:
        package = logging.getLogger("kelvor.halvex")
        for h in list(package.handlers):
            h.close()
            package.removeHandler(h)


def test_terminate_releases_every_handler_of_the_package_logger(tmp_path):
    """However many handlers the package logger has, terminate_server closes
    and removes them all."""

    class Ended:
        """A serving process that has already ended."""
        exitcode = 0

        def terminate(self):
            pass

        def join(self, timeout=None):
            pass

    server = molvane.Molvane(str(tmp_path), "halvex.log")
    package = logging.getLogger("kelvor.halvex")
    streams = [io.StringIO() for _ in range(3)]
    for stream in streams:
        package.addHandler(logging.StreamHandler(stream))
    server._svr_process, server._serverpid = Ended(), 4321
    server.terminate_server()
    assert package.handlers == []
    assert "Halvex server (pid 4321) terminated." in (tmp_path / "halvex.log").read_text()
    assert all("Terminate server invoked on pid 4321" in stream.getvalue() for stream in streams)


@pytest.mark.parametrize("host, warns", [
    ("127.0.0.1", False), ("localhost", False), ("::1", False), ("127.0.0.9", False),
    ("", True), ("0.0.0.0", True), ("192.0.2.1", True), ("somehost.example", True),
])
def test_binding_beyond_loopback_warns(tmp_path, monkeypatch, host, warns):
    class NoBind(Exception):
        pass

    def refuse(*args, **kwargs):
        raise NoBind()

    monkeypatch.setattr(molvane, "OrphanFreeSimpleXMLRPCServer", refuse)
    server = molvane.Molvane(str(tmp_path), "halvex.log", hostname=host)
    try:
        with pytest.raises(NoBind):
            server.run_server()
        text = (tmp_path / "halvex.log").read_text()
        assert ("no authentication" in text) is warns
    finally:
        package = logging.getLogger("kelvor.halvex")
        for handler in list(package.handlers):
            handler.close()
            package.removeHandler(handler)


# ------------------------------------------------------------- command line

ASSERT_PORT = "Port is not provided. Use -p or --port <value>"
ASSERT_DIR = "Logs directory path not provided. Use -d or --logsdir <value>"


@pytest.mark.parametrize("args, error", [
    ([], "AssertionError: " + ASSERT_PORT),
    (["-d", "x", "-f", "y"], "AssertionError: " + ASSERT_PORT),
    (["-p", "0", "-d", "x", "-f", "y"], "AssertionError: " + ASSERT_PORT),
    (["-p", "", "-d", "x", "-f", "y"], "AssertionError: " + ASSERT_PORT),
    (["-v"], "AssertionError: " + ASSERT_PORT),
    (["-p", "5"], "AssertionError: " + ASSERT_DIR),
    (["-p", "5", "-d", "", "-f", "y"], "AssertionError: " + ASSERT_DIR),
    (["-p", "5", "-d", "x"], "AssertionError: Log file name not provided"),
    (["-p", "5", "-d", "x", "-f", ""], "AssertionError: Log file name not provided"),
    (["-p", "abc"], "ValueError: invalid literal for int()"),
])
def test_command_line_refusals(args, error, subprocess_env, tmp_path):
    out = subprocess.run([PYTHON, str(REPO / "bin" / "halvex-server")] + args, capture_output=True, text=True,
                         env=subprocess_env, cwd=tmp_path, timeout=60)
    assert out.returncode == 1 and error in out.stderr.strip().splitlines()[-1]
    assert not (tmp_path / "x").exists()


def test_command_line_serves(subprocess_env, tmp_path):
    logsdir = tmp_path / "deep" / "logs"
    proc = subprocess.Popen([PYTHON, str(REPO / "bin" / "halvex-server"), "--stray", "-p", "-3", "-d",
                             str(logsdir), "-f", "server.log", "extra"], stdout=subprocess.PIPE,
                            stderr=subprocess.PIPE, env=subprocess_env)
    try:
        log = logsdir / "server.log"
        deadline = time.monotonic() + 30
        port = None
        while port is None and time.monotonic() < deadline and proc.poll() is None:
            text = log.read_text() if log.exists() else ""
            for line in text.splitlines():
                if "ready to receive requests" in line:
                    port = int(line.split("(port ")[1].split(")")[0])
            time.sleep(0.1)
        assert port, proc.stderr.read().decode() if proc.poll() is not None else "no ready line"
        assert proxy(port).test_connection() is True
        assert proxy(port).get_stack_size({}) == 0
        text = log.read_text()
        assert text.index("Entering run_server") < text.index("Starting Halvex XML-RPC server")
    finally:
        proc.terminate()
        proc.wait(timeout=20)
