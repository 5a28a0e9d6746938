"""The call-logging decorator of the report server's requests."""

import inspect
import sys
import logging
import traceback
import xmlrpc.client
from xmlrpc.server import SimpleXMLRPCDispatcher

import pytest

from kelvor.halvex.toplevel import decorators
from kelvor.halvex.toplevel.decorators import log_it

LOGGER = "kelvor.halvex.toplevel.decorators"
ENTER = "############### Entering %s ###############"
EXIT = "############### Exiting %s  ###############"


class Shown:
    """An argument with a fixed printed form, counting its renderings."""

    def __init__(self, name):
        self.name = name
        self.renderings = 0

    def __repr__(self):
        self.renderings += 1
        return "<%s>" % self.name

    __str__ = __repr__


class Server:
    """Shaped like the server object: requests take one dictionary."""

    def __repr__(self):
        return "<Server>"

    @log_it
    def start_testcase(self, kwargs):
        """Open a testcase context."""
        return None

    @log_it
    def add(self, x, y=0):
        return x + y

    @log_it
    def refuse(self, kwargs):
        """Refuse the request."""
        raise xmlrpc.client.Fault(111, "invalid operation")

    alias = log_it(add.__wrapped__)


@pytest.fixture
def lines(caplog):
    """The decorator's log records, as (format, arguments, text) triples."""
    caplog.set_level(logging.DEBUG, logger=LOGGER)

    def collect():
        return [(r.msg, r.args, r.getMessage()) for r in caplog.records if r.name == LOGGER]

    return collect


def texts(records):
    return [text for _, _, text in records]


def test_module_constants_and_public_names():
    assert decorators.in_log == ENTER
    assert decorators.out_log == EXIT
    assert {"log_it", "in_log", "out_log"} <= set(vars(decorators))


def test_successful_call_logs_four_lines_lazily(lines):
    assert Server().add(1, y=3) == 4
    records = lines()
    assert texts(records) == [
        "############### Entering add ###############",
        "Arguments are: (<Server>, 1), {'y': 3}",
        "Returning 4",
        "############### Exiting add  ###############",
    ]
    # The values go to the logger as separate arguments; only the arguments
    # line arrives as finished text.
    assert [(fmt, args) for fmt, args, _ in records] == [
        (ENTER, ("add",)), ("Arguments are: (<Server>, 1), {'y': 3}", ()), ("Returning %s", (4,)), (EXIT, ("add",))]


@pytest.mark.parametrize("args, kwargs, line", [
    ((), {}, "Arguments are: (), {}"),
    ((Shown("one"),), {}, "Arguments are: (<one>,), {}"),
    (("a", None, 2.5), {}, "Arguments are: ('a', None, 2.5), {}"),
    ((), {"b": [1], "a": "x"}, "Arguments are: (), {'b': [1], 'a': 'x'}"),
])
def test_arguments_line(lines, args, kwargs, line):
    @log_it
    def operation(*args, **kwargs):
        return None

    operation(*args, **kwargs)
    assert texts(lines())[1] == line


def test_request_dictionary_of_a_remote_call(lines):
    assert Server().start_testcase({"clienthost": "h", "pid": 7}) is None
    assert texts(lines())[1:3] == ["Arguments are: (<Server>, {'clienthost': 'h', 'pid': 7}), {}", "Returning None"]


def test_value_is_formatted_only_when_the_line_is_written(caplog):
    caplog.set_level(logging.INFO, logger=LOGGER)
    argument, value = Shown("arg"), Shown("value")

    @log_it
    def operation(x):
        return value

    assert operation(argument) is value
    assert argument.renderings == 1  # the arguments line is built on every call
    assert value.renderings == 0
    assert not [r for r in caplog.records if r.name == LOGGER]


def test_failing_call_logs_the_error_and_raises_the_same_object(lines):
    error = ValueError("bad value")

    @log_it
    def failing(x):
        raise error

    with pytest.raises(ValueError) as caught:
        failing(1)
    assert caught.value is error
    # Its own traceback: the frame that raised is still on it.
    assert traceback.extract_tb(caught.value.__traceback__)[-1].name == "failing"
    records = lines()
    assert texts(records) == [
        "############### Entering failing ###############",
        "Arguments are: (1,), {}",
        "Exception bad value",
        "############### Exiting failing  ###############",
    ]
    assert records[2][:2] == ("Exception %s", (error,))


@pytest.mark.parametrize("error", [KeyboardInterrupt(), SystemExit(3), GeneratorExit()])
def test_exit_requests_and_interrupts_log_no_exception_line(lines, error):
    @log_it
    def stopped():
        raise error

    with pytest.raises(BaseException) as caught:
        stopped()
    assert caught.value is error
    assert texts(lines()) == [
        "############### Entering stopped ###############",
        "Arguments are: (), {}",
        "############### Exiting stopped  ###############",
    ]


def test_wrapper_looks_like_the_wrapped_operation():
    def operation(a, b=1):
        """What the operation does."""

    operation.marker = "kept"
    wrapper = log_it(operation)
    assert wrapper.__wrapped__ is operation
    assert (wrapper.__name__, wrapper.__qualname__, wrapper.__module__, wrapper.__doc__) == (
        operation.__name__, operation.__qualname__, operation.__module__, "What the operation does.")
    assert wrapper.marker == "kept"
    assert str(inspect.signature(wrapper)) == "(a, b=1)"


def test_wrapper_binds_like_a_function(lines):
    server = Server()
    assert Server.__dict__["add"].__get__(None, Server) is Server.__dict__["add"]
    assert Server.add(server, 2) == 2  # through the class: not bound
    assert server.add.__self__ is server
    assert server.add(2, 3) == 5

    holder = Server()
    holder.plain = log_it(lambda *args: args)
    assert holder.plain(1) == (1,)  # stored on an instance: not bound


def test_banners_name_the_wrapped_operation(lines):
    assert Server().alias(5) == 5
    assert texts(lines())[0] == "############### Entering add ###############"


def test_remote_call_layer_sees_the_operation(lines):
    dispatcher = SimpleXMLRPCDispatcher(allow_none=True)
    dispatcher.register_instance(Server())
    dispatcher.register_introspection_functions()
    assert dispatcher.system_methodHelp("start_testcase") == "Open a testcase context."
    assert "start_testcase" in dispatcher.system_listMethods()

    request = xmlrpc.client.dumps(({"clienthost": "h", "pid": 1},), "start_testcase")
    assert xmlrpc.client.loads(dispatcher._marshaled_dispatch(request))[0] == (None,)

    # A fault keeps its code on its way to the caller.
    request = xmlrpc.client.dumps(({"pid": 1},), "refuse")
    with pytest.raises(xmlrpc.client.Fault) as caught:
        xmlrpc.client.loads(dispatcher._marshaled_dispatch(request))
    assert caught.value.faultCode == 111
    assert "Exception <Fault 111: 'invalid operation'>" in texts(lines())


def test_log_it_takes_exactly_one_operation():
    with pytest.raises(TypeError):
        log_it()
    with pytest.raises(TypeError):
        log_it(len, len)


# --- the task log's lines, written directly or through the logging facility --

class Mapped(dict):
    """A mapping argument: a lone non-empty mapping is the record's arguments."""


@pytest.fixture
def task_log(tmp_path):
    """The package logger writing to task log files only, as in a server; gives
    a function adding one more task log handler."""
    from kelvor.log import TaskLogHandler

    package = logging.getLogger("kelvor.halvex")
    package.setLevel(logging.DEBUG)
    package.propagate = False
    package.handlers[:] = []
    made = []

    def add(name, held=False):
        handler = TaskLogHandler(str(tmp_path / name))
        handler.flush_each_record = not held
        package.addHandler(handler)
        made.append(handler)
        return handler

    yield add
    for handler in made:
        handler.close()


def run_calls():
    """Calls whose four lines cover returned values of every printed kind,
    a lone mapping, a format sign in a value, and an error."""

    @log_it
    def operation(value, **named):
        if value == "boom":
            raise ValueError("bad %s value")
        return value

    for value in [None, {"a": 1}, {}, Mapped(k="v"), "50%s done", [1, 2], (3,), 1.5, True, "boom"]:
        try:
            operation(value, flag={"x": 1})
        except ValueError:
            pass


def without_times(text):
    return [line.split(": ", 1)[1] for line in text.splitlines()]


@pytest.mark.parametrize("held", [False, True])
def test_direct_lines_equal_the_logging_facility_lines(task_log, tmp_path, held):
    direct = task_log("direct.log", held)
    run_calls()
    direct.flush()
    # A filter that passes everything makes every record take the
    # facility's own route.
    logging.getLogger("kelvor.halvex").removeHandler(direct)
    task_log("facility.log", held).addFilter(lambda record: True)
    run_calls()
    for handler in logging.getLogger("kelvor.halvex").handlers:
        handler.flush()
    ours = (tmp_path / "direct.log").read_text()
    theirs = (tmp_path / "facility.log").read_text()
    assert without_times(ours) == without_times(theirs)
    assert len(ours.splitlines()) == 40
    assert "Returning {'k': 'v'}" in ours and "Returning 50%s done" in ours
    assert "Exception bad %s value" in ours
    stamp = ours.split(": ", 1)[0]
    assert len(stamp) == len("2026-01-01 00:00:00,000") and stamp[10] == " " and stamp[19] == ","


def test_other_handlers_filters_and_levels_see_their_records(task_log, tmp_path, caplog):
    task_log("task.log")
    package = logging.getLogger("kelvor.halvex")
    package.propagate = True  # caplog's handler sits on the root logger
    caplog.set_level(logging.DEBUG)
    run_calls()
    assert len([r for r in caplog.records if r.name == LOGGER]) == 40
    assert len((tmp_path / "task.log").read_text().splitlines()) == 40

    package.propagate = False
    logging.disable(logging.DEBUG)
    try:
        run_calls()
    finally:
        logging.disable(logging.NOTSET)
    assert len((tmp_path / "task.log").read_text().splitlines()) == 40


def test_a_logging_operation_replaced_on_the_logger_is_called(task_log, tmp_path, monkeypatch):
    task_log("task.log")
    seen = []
    monkeypatch.setattr(logging.getLogger(LOGGER), "debug", lambda msg, *args: seen.append(msg % args))
    assert Server().add(1, 2) == 3
    assert seen == ["############### Entering add ###############", "Arguments are: (<Server>, 1, 2), {}",
                    "Returning 3", "############### Exiting add  ###############"]
    assert (tmp_path / "task.log").read_text() == ""


def test_a_failed_write_is_reported_by_the_handler_and_the_call_goes_on(task_log, monkeypatch):
    handler = task_log("task.log")
    reported = []
    monkeypatch.setattr(type(handler), "handleError", lambda self, record: reported.append(
        (record.getMessage(), sys.exc_info()[0])))

    class Full:
        def write(self, text):
            raise OSError("disk full")

        def flush(self):
            pass

    handler.stream = Full()
    assert Server().add(1, 2) == 3
    assert reported == [
        ("############### Entering add ###############", OSError),
        ("Arguments are: (<Server>, 1, 2), {}", OSError),
        ("Returning 3", OSError),
        ("############### Exiting add  ###############", OSError),
    ]
