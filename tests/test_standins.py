"""The product's outside packages, as far as the report server relies on them."""

import datetime
import json
import os
import subprocess
import sys
import threading
import xmlrpc.server

import pytest

from kelvor import results
from kelvor.datastructures import AttrDict
from kelvor.halvex import LoggingMode
from kelvor.halvex import utils as hutils
from kelvor.halvex.client import QoClient
from kelvor.ostrel import quelt
from kelvor.ostrel.quelt import utils as qutils


def test_results_combine_to_the_worse_and_print_their_name():
    assert results.Passed + results.Failed is results.Failed
    assert results.Errored + results.Passed is results.Errored
    assert sum([results.Passed, results.Skipped], results.Passed) is results.Skipped
    assert str(results.Blocked) == "blocked"


def test_result_counter_counts_nothing_when_new_and_never_divides_by_zero():
    counter = results.ResultCounter()
    assert counter.total == 0
    assert counter.success_rate == 0.0
    assert vars(counter) == {}  # deriving classes lay out their own fields
    assert dict(counter)["passed"] == 0
    assert bool(counter) is True


def test_result_counter_reads_the_fields_of_a_deriving_class():
    class Summary(results.ResultCounter):
        def __init__(self):
            super().__init__()
            self.passed = 3
            self.failed = "1"
            self.skipped = None

    summary = Summary()
    assert summary.total == 4
    assert summary.success_rate == 75.0
    assert summary["failed"] == "1"
    assert summary.to_dict()["total"] == 4
    assert isinstance(summary.weight, float)


def test_attrdict_reads_keys_as_attributes():
    codes = AttrDict([("UnknownClientError", 108)])
    assert codes.UnknownClientError == 108
    with pytest.raises(AttributeError):
        codes.Nothing


def test_file_size_does_not_open_the_file(tmp_path):
    fifo = tmp_path / "fifo"
    os.mkfifo(fifo)
    # Opening a FIFO for reading would block for ever; stat does not.
    assert hutils.get_file_size(str(fifo)) == 0
    with pytest.raises(OSError):
        hutils.get_file_size(str(tmp_path / "missing"))


@pytest.mark.parametrize("delta, text", [
    (datetime.timedelta(0), "0:00:00"),
    (datetime.timedelta(seconds=5, microseconds=900000), "0:00:05"),
    (datetime.timedelta(days=1, hours=2, minutes=3, seconds=4), "26:03:04"),
    (datetime.timedelta(seconds=-61), "-0:01:01"),
])
def test_format_timedelta(delta, text):
    assert hutils.format_timedelta(delta) == text


@pytest.mark.parametrize("path, name", [("", ""), (None, ""), ("/tmp/a/log.txt", "log.txt")])
def test_get_file_name(path, name):
    assert hutils.get_file_name(path) == name


def test_logging_modes():
    assert {m.name for m in LoggingMode} == {"SingleFile", "FilePerTestcase"}


class _Recorder:
    def __init__(self):
        self.calls = []

    def register_client(self, *values):
        self.calls.append(("register_client", values))

    def start_testcase(self, kwargs):
        self.calls.append(("start_testcase", kwargs))
        return True


@pytest.fixture
def recording_server():
    server = xmlrpc.server.SimpleXMLRPCServer(("127.0.0.1", 0), logRequests=False, allow_none=True)
    recorder = _Recorder()
    server.register_instance(recorder)
    thread = threading.Thread(target=server.serve_forever, daemon=True)
    thread.start()
    try:
        yield server.server_address[1], recorder
    finally:
        server.shutdown()
        server.server_close()


def test_client_registers_under_its_parent_and_names_itself_in_requests(recording_server):
    port, recorder = recording_server
    client = QoClient.create_from_cli(["--tcid", "x", "--port", str(port), "--servername", "127.0.0.1", "&"])
    assert client._serverport == port and client._servername == "127.0.0.1"
    client.connect()
    assert client.start_testcase(tcid="tc1") is True
    (_, reg), (_, request) = recorder.calls
    assert reg[1] == str(os.getpid()) and reg[3] == str(os.getppid())
    assert request == {"tcid": "tc1", "clienthost": reg[0], "pid": str(os.getpid())}


def test_record_file_holds_every_record_and_refuses_paths(tmp_path):
    path = qutils.write_quelt_file(str(tmp_path), "nightly", quelt.GlobalRecord(test_suite="s"),
                                   [quelt.ResultRecord(id="tc1", FOO=1)],
                                   quelt.SummaryRecord(start_time=datetime.datetime(2026, 1, 2)))
    assert path == str(tmp_path / "nightly.results")
    lines = [json.loads(line) for line in open(path)]
    assert [line["record"] for line in lines] == ["global", "result", "summary"]
    assert lines[1]["values"] == {"id": "tc1", "FOO": 1}
    for bad in ("../escape", "/tmp/abs", "sub/dir"):
        with pytest.raises(ValueError):
            qutils.write_quelt_file(str(tmp_path), bad, None, [], None)


def test_upload_fails_here():
    with pytest.raises(RuntimeError):
        qutils.call_importer("/tmp/x.results", dns="db")


def test_task_log_lines_and_held_writes(tmp_path):
    """The task log handler writes the lines of its layout, the same as the
    interpreter's formatter with that layout gives them; with
    flush_each_record off a record reaches the file on the next flush."""
    import logging
    import sys

    from kelvor.log import TaskLogHandler

    path = tmp_path / "task.log"
    handler = TaskLogHandler(str(path))
    reference = logging.Formatter("%(asctime)s: %%%(name)s-%(levelname)s: %(message)s")
    try:
        raise ValueError("bad")
    except ValueError:
        failure = sys.exc_info()
    records = []
    for created, level, msg, args, exc in [
        (1_700_000_000.25, logging.DEBUG, "Entering %s", ("x",), None),
        (1_700_000_000.999, logging.INFO, "50%% done", (), None),  # same second
        (1_700_000_001.0, logging.WARNING, "next second", (), None),
        (1_700_000_100.5, logging.ERROR, "failed: %s", ("y",), failure),
    ]:
        record = logging.LogRecord("kelvor.halvex.molvane", level, __file__, 1, msg, args, exc)
        record.created, record.msecs = created, (created - int(created)) * 1000
        records.append(record)
    try:
        for record in records:
            handler.handle(record)
            assert path.read_text().endswith(reference.format(record) + "\n")
        handler.flush_each_record = False
        size = path.stat().st_size
        handler.handle(records[0])
        assert path.stat().st_size == size
        handler.flush()
        assert path.read_text().endswith(reference.format(records[0]) + "\n")
    finally:
        handler.close()
