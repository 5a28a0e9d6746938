"""Opening and closing execution contexts on a server object in this process.

The requests are driven the way the remote-call layer drives them: one
request dictionary per call, on a Molvane made with a temporary log
directory, with registered clients.
"""


import pytest

from kelvor.halvex import LoggingMode
from kelvor.halvex.exceptions.fennore import InvalidOperationError, UnknownClientError
from kelvor.halvex.exceptions.wembrix import MissingArgError, TypeMismatchError
from kelvor.halvex.molvane import Molvane
from kelvor.halvex import testscript as script_package
from kelvor.halvex.testscript.kavrin import Kavrin
from kelvor.halvex.testscript.mardovin import Mardovin
from kelvor.halvex.testscript.quarnel import Quarnel
from kelvor.halvex.testscript.rastavel import Rastavel
from kelvor.halvex.testscript.zorbel import Zorbel
from kelvor.halvex import testsuite as suite_package
from kelvor.halvex.testsuite.grenvik import Grenvik

# Bound under other names: pytest would take Test* names for test classes.
Suite = suite_package.TestSuite
Script = script_package.TestScript

HOST = "hostA"
RUNNER = (HOST, "100")
SCRIPT = (HOST, "200")
CHILD = (HOST, "300")


@pytest.fixture
def server(tmp_path):
    srv = Molvane(str(tmp_path / "logs"), "server.log")
    srv.register_client(*RUNNER, HOST, "1")
    srv.register_client(*SCRIPT, *RUNNER)
    srv.register_client(*CHILD, *SCRIPT)
    yield srv


@pytest.fixture
def logfile(tmp_path):
    path = tmp_path / "run.log"
    path.write_bytes(b"x" * 100)
    return str(path)


def req(client=RUNNER, **values):
    values["clienthost"], values["pid"] = client
    return values


def current(srv, client=RUNNER):
    return srv._get_current_context(*client)


def lenient(srv):
    srv.set_mode({"mode": "lenient"})


def grow(path, count):
    with open(path, "ab") as f:
        f.write(b"y" * count)


# ---------------------------------------------------------------------------
# Reaching each kind of current context with requests.

def open_suite(srv, log, client=RUNNER):
    srv.start_testsuite(req(client, name="suite", submitter="sub", user="usr", archivefile="a.zip"))


def open_job(srv, log, client=RUNNER):
    open_suite(srv, log, client)
    srv.start_grenvik(req(client))


def open_script(srv, log, client=RUNNER):
    open_job(srv, log, client)
    srv.start_testscript(req(client, logfilepath=log))


def open_testcase(srv, log, client=RUNNER):
    open_script(srv, log, client)
    srv.start_testcase(req(client, tcid="tc1", logfilepath=log))


def open_subtest(srv, log, client=RUNNER):
    open_testcase(srv, log, client)
    srv.start_subtest(req(client, subtcid="st1", logfilepath=log))


def open_section(sectionid):
    def reach(srv, log, client=RUNNER):
        open_testcase(srv, log, client)
        srv.start_quarnel(req(client, sectionid=sectionid, logfilepath=log))
    return reach


def open_common(word):
    def reach(srv, log, client=RUNNER):
        open_script(srv, log, client)
        getattr(srv, "start_common" + word)(req(client, logfilepath=log))
    return reach


def open_subsection(srv, log, client=RUNNER):
    open_common("setup")(srv, log, client)
    srv.start_rastavel(req(client, name="sub1"))


def open_step(srv, log, client=RUNNER):
    open_section("section")(srv, log, client)
    srv.start_zorbel(req(client, id="s1", index="0", logfilepath=log, name="step", continue_=False))


CONTEXTS = {
    "none": lambda srv, log, client=RUNNER: None,
    "suite": open_suite,
    "job": open_job,
    "script": open_script,
    "testcase": open_testcase,
    "subtest": open_subtest,
    "section": open_section("section"),
    "setup": open_section("setup"),
    "cleanup": open_section("cleanup"),
    "commonSetup": open_common("setup"),
    "commonVerify": open_common("verify"),
    "commonCleanup": open_common("cleanup"),
    "commonModify": open_common("modify"),
    "subsection": open_subsection,
    "step": open_step,
}
COMMON_TAGS = ["commonSetup", "commonVerify", "commonCleanup", "commonModify"]


def start_values(log):
    """A valid request of every start, with identifiers no context holds yet."""
    common = dict(logfilepath=log)
    return {
        "start_testsuite": dict(name="suite2", submitter="s", user="u", archivefile="b.zip"),
        "start_grenvik": {},
        "start_testscript": dict(logfilepath=log),
        "start_testcase": dict(tcid="tc-new", logfilepath=log),
        "start_subtest": dict(subtcid="st-new", logfilepath=log),
        # A common id: a script takes it, and the kind test is what counts.
        "start_quarnel": dict(sectionid="commonModify", logfilepath=log),
        "start_zorbel": dict(id="s-new", index="1", logfilepath=log, name="n", continue_=True),
        "start_rastavel": dict(name="sub-new"),
        "start_commonsetup": common,
        "start_commonverify": common,
        "start_commoncleanup": common,
        "start_commonmodify": common,
    }


# Request: (kinds of current context it accepts, class named in its refusal).
ACCEPTS = {
    "start_testsuite": ({"none"}, Suite),
    "stop_testsuite": ({"suite"}, Suite),
    "start_grenvik": ({"suite"}, Grenvik),
    "stop_grenvik": ({"job"}, Grenvik),
    "start_testscript": ({"job"}, Script),
    "stop_testscript": ({"script"}, Script),
    "start_testcase": ({"script"}, Kavrin),
    "stop_testcase": ({"testcase"}, Kavrin),
    "start_subtest": ({"testcase"}, Mardovin),
    "stop_subtest": ({"subtest"}, Mardovin),
    "start_quarnel": ({"script", "testcase", "subtest"}, Quarnel),
    "stop_quarnel": ({"section", "setup", "cleanup", *COMMON_TAGS}, Quarnel),
    "start_zorbel": ({"section", "setup", "cleanup", "subsection", "step"}, Zorbel),
    "stop_zorbel": ({"step"}, Zorbel),
    "start_rastavel": (set(COMMON_TAGS), Rastavel),
    "stop_rastavel": ({"subsection"}, Rastavel),
}
for _word, _tag in zip(["setup", "verify", "cleanup", "modify"], COMMON_TAGS):
    ACCEPTS["start_common" + _word] = ({"script"}, Quarnel)
    ACCEPTS["stop_common" + _word] = ({_tag}, Quarnel)

CASES = [(request, context) for request in ACCEPTS for context in CONTEXTS]


@pytest.mark.parametrize("request_name,context", CASES)
def test_kind_of_current_context_strict(server, logfile, request_name, context):
    CONTEXTS[context](server, logfile)
    before = current(server)
    open_before = server.get_stack_size({})
    accepted, received = ACCEPTS[request_name]
    values = start_values(logfile).get(request_name, {})
    call = getattr(server, request_name)
    if context in accepted:
        assert call(req(**values)) is None
        after = current(server)
        if request_name.startswith("start_"):
            assert isinstance(after, received)
            assert after is not before
            assert server.get_stack_size({}) == open_before + 1
            if request_name != "start_testsuite":
                assert after.get_parent() is before
        else:
            assert before.isstopped()
            assert server.get_stack_size({}) == open_before - 1
            assert after is not before
    else:
        with pytest.raises(InvalidOperationError) as info:
            call(req(**values))
        fault = info.value
        assert fault.faultCode == 111
        word = "START" if request_name.startswith("start_") else "STOP"
        assert "INVALID_%s_REQUEST" % word in fault.faultString
        assert received.__name__ in fault.faultString
        # The client's open contexts were closed and the client ended.
        if before is not None:
            assert before.isstopped()
        with pytest.raises(UnknownClientError):
            current(server)


REFUSED = [(request, context) for request, context in CASES if context not in ACCEPTS[request][0]]


@pytest.mark.parametrize("request_name,context", REFUSED)
def test_refusal_in_lenient_mode_returns_none(server, logfile, request_name, context):
    CONTEXTS[context](server, logfile)
    lenient(server)
    before = current(server)
    size = server.get_stack_size({})
    values = start_values(logfile).get(request_name, {})
    assert getattr(server, request_name)(req(**values)) is None
    if request_name.startswith("start_"):
        # A refused start changes nothing at all.
        assert current(server) is before
        assert server.get_stack_size({}) == size
        assert before is None or not before.isstopped()
    # (A refused stop goes on to the policy's handling of unexpected stops.)


# ---------------------------------------------------------------------------
# Duplicates: the existing element takes the request, nothing is pushed.

def children_of(element, kind):
    return {
        "testcase": lambda: element.testcases,
        "subtest": lambda: element.subtests,
        "section": lambda: element.sections,
        "step": lambda: element.zorbels,
        "subsection": lambda: element.rastavels,
        "common": lambda: element.commonSetup,
    }[kind]()


# kind: (context it opens in, start, stop, identifying values)
DUPLICATES = {
    "testcase": (open_script, "start_testcase", "stop_testcase", {"tcid": "tc-d"}),
    "subtest": (open_testcase, "start_subtest", "stop_subtest", {"subtcid": "st-d"}),
    "section": (open_testcase, "start_quarnel", "stop_quarnel", {"sectionid": "setup"}),
    "step": (open_section("section"), "start_zorbel", "stop_zorbel",
             {"id": "s-d", "index": "0", "continue_": False}),
    "subsection": (open_common("setup"), "start_rastavel", "stop_rastavel", {}),
    "common": (open_script, "start_commonsetup", "stop_commonsetup", {}),
}


def description_of(element):
    if isinstance(element, (Kavrin, Mardovin)):
        return element.initinfo.description
    if isinstance(element, (Zorbel, Rastavel)):
        return element.description
    return element.extra["description"]


def duplicate_request(kind, log, title):
    values = dict(DUPLICATES[kind][3], logfilepath=log, description=title)
    if kind in ("step", "subsection"):
        values["name"] = "n-d" if kind == "subsection" else title
    return req(**values)


@pytest.mark.parametrize("mode", ["strict", "lenient"])
@pytest.mark.parametrize("kind", list(DUPLICATES))
def test_duplicate_start_updates_the_existing_element(server, logfile, kind, mode):
    reach, start, stop, _ = DUPLICATES[kind]
    reach(server, logfile)
    server.set_mode({"mode": mode})
    parent = current(server)
    getattr(server, start)(duplicate_request(kind, logfile, "first"))
    first = current(server)
    getattr(server, stop)(req())
    assert current(server) is parent
    size = server.get_stack_size({})
    count = len(children_of(parent, kind))

    again = duplicate_request(kind, logfile, "second")
    if mode == "strict" and kind != "subtest":
        with pytest.raises(InvalidOperationError) as info:
            getattr(server, start)(again)
        assert info.value.faultCode == 111
        assert "DUPLICATE_ID" in info.value.faultString
    else:
        # A repeated subtest is only ever logged.
        assert getattr(server, start)(again) is None
    assert current(server) is parent
    assert server.get_stack_size({}) == size
    assert len(children_of(parent, kind)) == count
    assert description_of(first) == "second"
    assert first.isstopped()


# ---------------------------------------------------------------------------
# Log slices on real files.

def slice_of(element):
    return dict(element.get_logfile().attrs)


@pytest.mark.parametrize("logging_word,per_testcase", [
    (None, False), ("filepertestcase", True), ("FilePerTestcase", False), ("singlefile", False),
])
def test_log_slices_in_both_logging_modes(server, tmp_path, logging_word, per_testcase):
    log = tmp_path / "script.log"
    log.write_bytes(b"a" * 100)
    log = str(log)
    open_job(server, log)
    values = dict(logfilepath=log)
    if logging_word is not None:
        values["logging"] = logging_word
    server.start_testscript(req(**values))
    script = current(server)
    expected_mode = LoggingMode.FilePerTestcase if per_testcase else LoggingMode.SingleFile
    assert script._logging is expected_mode

    server.start_testcase(req(tcid="tc", logfilepath=log))
    testcase = current(server)
    grow(log, 10)
    server.start_subtest(req(subtcid="st", logfilepath=log))
    subtest = current(server)
    grow(log, 20)
    server.start_quarnel(req(sectionid="section", logfilepath=log))
    section = current(server)
    grow(log, 30)
    server.start_zorbel(req(id="s", index="0", logfilepath=log, name="s", continue_=False))
    step = current(server)
    grow(log, 40)
    server.stop_zorbel(req())
    grow(log, 5)
    server.stop_quarnel(req())
    grow(log, 6)
    server.stop_subtest(req())
    grow(log, 7)
    server.stop_testcase(req())

    # Sections and steps keep their slice whatever the mode.
    assert (slice_of(section)["begin"], slice_of(section)["size"]) == (130, 75)
    assert (slice_of(step)["begin"], slice_of(step)["size"]) == (160, 40)
    # Testcases and subtests take "begin" before they are linked, so always;
    # their size only where the whole script shares one file.
    assert slice_of(testcase)["begin"] == 100
    assert slice_of(subtest)["begin"] == 110
    if per_testcase:
        assert slice_of(testcase)["size"] == -1
        assert slice_of(subtest)["size"] == -1
    else:
        assert slice_of(testcase)["size"] == 118
        assert slice_of(subtest)["size"] == 101


def test_subsection_slice_lies_in_its_section_file_without_its_own_path(server, tmp_path):
    section_log = tmp_path / "section.log"
    section_log.write_bytes(b"c" * 50)
    open_script(server, str(section_log))
    server.start_commonsetup(req(logfilepath=str(section_log)))
    common = current(server)
    grow(section_log, 5)
    server.start_rastavel(req(name="sub"))
    sub = current(server)
    grow(section_log, 25)
    server.stop_rastavel(req())
    grow(section_log, 3)
    server.stop_commonsetup(req())
    assert sub.get_logfilepath() == str(section_log)
    assert (slice_of(sub)["begin"], slice_of(sub)["size"]) == (55, 25)
    assert (slice_of(common)["begin"], slice_of(common)["size"]) == (50, 33)
    assert sub.get_parent() is common

    # A key holding None is a path of its own: None, not the section's.
    server.start_commonverify(req(logfilepath=str(section_log)))
    server.start_rastavel(req(name="sub2", logfilepath=None))
    assert current(server).get_logfile().filepath is None


# ---------------------------------------------------------------------------
# Nothing half made: a request does all its work or leaves the stack alone.

def test_start_with_a_log_file_not_there_yet_opens_the_context(server, tmp_path, logfile):
    missing = str(tmp_path / "later.log")
    open_script(server, logfile)
    server.start_testcase(req(tcid="tc", logfilepath=missing))
    testcase = current(server)
    assert isinstance(testcase, Kavrin)
    assert slice_of(testcase)["begin"] == 0
    server.start_subtest(req(subtcid="st", logfilepath=missing))
    assert isinstance(current(server), Mardovin)
    server.start_quarnel(req(sectionid="section", logfilepath=missing))
    assert isinstance(current(server), Quarnel)


@pytest.mark.parametrize("spoil", ["remove the file", "begin is none"])
def test_stop_whose_slice_cannot_be_measured_still_closes(server, tmp_path, spoil):
    log = tmp_path / "gone.log"
    log.write_bytes(b"z" * 10)
    open_job(server, str(log))
    server.start_testscript(req(logfilepath=str(log)))
    script = current(server)
    server.start_testcase(req(tcid="tc", logfilepath=str(log)))
    server.start_quarnel(req(sectionid="section", logfilepath=str(log)))
    server.start_zorbel(req(id="s", index="0", logfilepath=str(log), name="s", continue_=False))
    opened = []
    while current(server) is not script:
        opened.append(current(server))
        if spoil == "remove the file":
            if log.exists():
                log.unlink()
        else:
            opened[-1].get_logfile().attrs["begin"] = None
        stop = {Zorbel: "stop_zorbel", Quarnel: "stop_quarnel", Kavrin: "stop_testcase"}[type(opened[-1])]
        assert getattr(server, stop)(req(result={"value": "passed"})) is None
    assert [e.isstopped() for e in opened] == [True, True, True]
    assert server.get_stack_size({}) == 3


@pytest.mark.parametrize("reach,stop", [
    (open_testcase, "stop_testcase"), (open_subtest, "stop_subtest"), (open_section("setup"), "stop_quarnel"),
    (open_step, "stop_zorbel"), (open_subsection, "stop_rastavel"), (open_common("setup"), "stop_commonsetup"),
])
def test_failing_result_leaves_the_context_open_and_current(server, logfile, reach, stop):
    reach(server, logfile)
    opened = current(server)
    with pytest.raises(MissingArgError):
        getattr(server, stop)(req(result={"mode": "auto"}))
    with pytest.raises(TypeError):
        getattr(server, stop)(req(result=None))
    assert current(server) is opened
    assert not opened.isstopped()


# ---------------------------------------------------------------------------
# Changes the requests make in their own dictionary.

def test_requests_fill_their_dictionary_in_place(server, logfile):
    open_job(server, logfile)
    script_request = req(logfilepath=logfile)
    server.start_testscript(script_request)
    assert script_request["taskid"] == "" and script_request["logging"] == ""

    common = req(logfilepath=logfile, sectionid="mine")
    server.start_commoncleanup(common)
    assert common["sectionid"] == "commonCleanup"
    stop = req(result={"mode": "auto", "value": "NEVER_RAN"})
    server.stop_commoncleanup(stop)
    assert stop["result"]["value"] == "never_ran"

    testcase = req(tcid="tc-1", logfilepath=logfile)
    server.start_testcase(testcase)
    assert testcase["name"] == "tc-1"
    subtest = req(subtcid="st-1", logfilepath=logfile, name=None)
    server.start_subtest(subtest)
    assert subtest["name"] is None
    step_stop = req(result={"mode": "override", "value": "Passed"})
    server.start_quarnel(req(sectionid="section", logfilepath=logfile))
    server.start_zorbel(req(id="s", index="0", logfilepath=logfile, name="s", continue_=False))
    server.stop_zorbel(step_stop)
    # A step keeps its result as given.
    assert step_stop["result"]["value"] == "Passed"


@pytest.mark.parametrize("num_tasks,weight", [(4, 0.75), (2, 1.5), (0, None), (-1, None), ("absent", None)])
def test_job_execution_stop_sets_the_weight(server, logfile, num_tasks, weight):
    open_job(server, logfile)
    summary = server._halvex.testsuite.summary
    before = getattr(summary, "weight", None)
    for _ in range(3):
        server.start_testscript(req(logfilepath=logfile))
        server.stop_testscript(req())
    values = {} if num_tasks == "absent" else {"num_tasks": num_tasks}
    server.stop_grenvik(req(**values))
    assert isinstance(current(server), Suite)
    assert getattr(summary, "weight", None) == (before if weight is None else weight)


def test_job_execution_stop_with_a_text_count_stays_open(server, logfile):
    open_job(server, logfile)
    job = current(server)
    with pytest.raises(TypeError):
        server.stop_grenvik(req(num_tasks="4"))
    assert current(server) is job and not job.isstopped()


# ---------------------------------------------------------------------------
# The suite and the job execution.

def test_one_named_suite_per_server(server, logfile):
    open_suite(server, logfile)
    suite = current(server)
    assert server._halvex.testsuite is suite and suite.archivefile == "a.zip"
    server.stop_testsuite(req())
    with pytest.raises(InvalidOperationError) as info:
        open_suite(server, logfile)
    assert "INVALID_OPERATION. Cannot ' start testsuite already exists' in None." in info.value.faultString
    assert server._halvex.testsuite is suite
    # The refusal closes nothing: the client goes on.
    assert current(server) is None


def test_suite_opened_without_a_name_is_replaced(server, logfile):
    server.start_testsuite(req(name="", submitter="s", user="u", archivefile="1.zip"))
    first = current(server)
    server.stop_testsuite(req())
    server.start_testsuite(req(name="", submitter="s", user="u", archivefile="2.zip"))
    assert server._halvex.testsuite is not first
    assert server._halvex.testsuite.archivefile == "2.zip"


def test_job_execution_opens_once(server, logfile):
    open_job(server, logfile)
    job = current(server)
    server.stop_grenvik(req())
    suite = current(server)
    # Started for good: later starts in the suite, from the runner or from a
    # client that sees the suite through it, change nothing.
    for client in (RUNNER, SCRIPT):
        assert server.start_grenvik(req(client)) is None
        assert current(server, client) is suite
    assert job.isstopped() and server._halvex.testsuite.grenvik is job
    assert server.get_stack_size({}) == 1


# ---------------------------------------------------------------------------
# Clients without contexts of their own work in their parent's.

def test_child_client_with_empty_stack_works_inside_its_parent(server, logfile):
    open_job(server, logfile)
    job = current(server)
    server.start_testscript(req(SCRIPT, logfilepath=logfile))
    script = current(server, SCRIPT)
    assert script.get_parent() is job
    assert current(server) is job  # the runner's stack is unchanged

    server.start_testcase(req(CHILD, tcid="tc", logfilepath=logfile))
    testcase = current(server, CHILD)
    assert testcase.get_parent() is script
    assert current(server, SCRIPT) is script
    server.stop_testcase(req(CHILD, result={"value": "passed"}))
    assert testcase.isstopped() and current(server, CHILD) is script

    # A stop of an inherited context stops it and pops nothing.
    server.start_quarnel(req(SCRIPT, sectionid="commonVerify", logfilepath=logfile))
    section = current(server, SCRIPT)
    size = server.get_stack_size({})
    server.stop_commonverify(req(CHILD))
    assert section.isstopped()
    assert current(server, SCRIPT) is section
    assert server.get_stack_size({}) == size


# ---------------------------------------------------------------------------
# Validation comes first.

@pytest.mark.parametrize("values,error", [
    ({"tcid": "t", "logfilepath": "l", "clienthost": HOST}, MissingArgError),
    ({"tcid": "t", "logfilepath": "l", "clienthost": HOST, "pid": 100}, TypeMismatchError),
    ({"tcid": 5, "logfilepath": "l", "clienthost": HOST, "pid": "100"}, TypeMismatchError),
])
def test_invalid_request_changes_nothing(server, logfile, values, error):
    open_script(server, logfile)
    script = current(server)
    with pytest.raises(error):
        server.start_testcase(values)
    assert current(server) is script and not script.testcases


def test_requests_need_a_mapping_and_a_registered_client(server, logfile):
    with pytest.raises(TypeError):
        server.start_testsuite(None)
    with pytest.raises(UnknownClientError):
        server.start_testsuite(req((HOST, "999"), name="x", submitter="s", user="u", archivefile="a"))
    # The step start reads the client without a rule: a missing one is a key error.
    open_section("section")(server, logfile)
    with pytest.raises(KeyError):
        server.start_zorbel({"id": "s", "index": "0", "logfilepath": logfile, "name": "n", "continue_": True})


# ---------------------------------------------------------------------------
# The common setup's description.

def recorded_attributes(server):
    calls = []
    original = server.set_attribute

    def spy(kwargs):
        calls.append(dict(kwargs))
        return original(kwargs)

    server.set_attribute = spy
    return calls


def test_common_setup_description_goes_to_the_section_it_opened(server, logfile):
    open_script(server, logfile)
    calls = recorded_attributes(server)
    server.start_commonsetup(req(logfilepath=logfile, description=None))
    section = current(server)
    assert calls == [req(description=None)]
    assert section.extra["description"] == ""
    server.stop_commonsetup(req())

    # Without a description no attribute request is made.
    server.start_commonverify(req(logfilepath=logfile))
    assert len(calls) == 1


def test_common_setup_description_never_lands_on_the_script(server, logfile):
    open_script(server, logfile)
    lenient(server)
    script = current(server)
    server.start_commonsetup(req(logfilepath=logfile, description="first"))
    server.stop_commonsetup(req())
    calls = recorded_attributes(server)
    # A tolerated duplicate updates the existing section and leaves the
    # script current: the description is not handed on a second time.
    assert server.start_commonsetup(req(logfilepath=logfile, description="again")) is None
    assert current(server) is script
    assert calls == []
    assert script.commonSetup[0].extra["description"] == "again"


# ---------------------------------------------------------------------------
# Results and their counting.

COUNTERS = ["aborted", "passed", "failed", "blocked", "skipped", "errored", "unknown", "passx", "never_ran"]


def counts(summary):
    return {name: getattr(summary, name) for name in COUNTERS}


@pytest.fixture
def job(server, logfile):
    open_script(server, logfile)
    return server._halvex.testsuite, current(server)


@pytest.mark.parametrize("value,stored,counter", [
    ("Passed", "passed", "passed"), ("NEVER_RAN", "never_ran", "never_ran"), ("failed", "failed", "failed"),
    ("pass", "pass", None), ("FAIL", "fail", None), ("skip", "skip", None),
])
def test_testcase_result_is_stored_lower_case_and_counted(server, logfile, job, value, stored, counter):
    suite, script = job
    server.start_testcase(req(tcid="tc", logfilepath=logfile))
    testcase = current(server)
    server.stop_testcase(req(result={"mode": "override", "value": value}))
    assert (testcase.result.value, testcase.result.attrs["mode"]) == (stored, "override")
    expected = {name: int(name == counter) for name in COUNTERS}
    assert counts(script.summary) == expected
    assert counts(suite.summary) == expected


def test_which_contexts_count_their_result(server, logfile, job):
    suite, script = job
    server.start_testcase(req(tcid="tc", logfilepath=logfile))
    server.start_subtest(req(subtcid="st", logfilepath=logfile))
    server.start_quarnel(req(sectionid="section", logfilepath=logfile))
    server.start_zorbel(req(id="s", index="0", logfilepath=logfile, name="s", continue_=False))
    server.stop_zorbel(req(result={"value": "Passed"}))           # a step: never
    server.stop_quarnel(req(result={"value": "passed"}))          # a section: only in unit-test mode
    server.stop_subtest(req(result={"value": "passed"}))          # a subtest: into the script
    server.stop_testcase(req(result={"value": "passed"}))         # the testcase: once more
    assert script.summary.passed == 2 and suite.summary.passed == 2

    server._unittest = True
    server.start_testcase(req(tcid="tc2", logfilepath=logfile))
    server.start_quarnel(req(sectionid="section", logfilepath=logfile))
    server.stop_quarnel(req(result={"value": "failed"}))
    server.start_quarnel(req(sectionid="setup", logfilepath=logfile))
    server.stop_quarnel(req(result={"value": "failed"}))
    server.stop_testcase(req())
    assert script.summary.failed == 1 and suite.summary.failed == 1


@pytest.mark.parametrize("switch", [True, False])
def test_common_results_count_only_while_the_suite_says_so(server, logfile, job, switch):
    suite, script = job
    suite.initinfo.params.report.count_common_result_summary = switch
    server.start_commonsetup(req(logfilepath=logfile))
    server.start_rastavel(req(name="sub"))
    server.stop_rastavel(req(result={"value": "Passed"}))
    sub = script.commonSetup[0].rastavels[0]
    assert sub.result.value == "passed"
    server.stop_commonsetup(req(result={"value": "passed"}))
    server.start_commonmodify(req(logfilepath=logfile))
    server.stop_commonmodify(req(result={"value": "passed"}))
    assert script.commonModify[0].result.value == "passed"
    assert script.summary.passed == int(switch)
    assert suite.summary.passed == int(switch)


def test_text_counts_go_on_as_numbers(server, logfile, job):
    suite, script = job
    script.summary.passed = "3"
    server.start_testcase(req(tcid="tc", logfilepath=logfile))
    server.stop_testcase(req(result={"value": "passed"}))
    assert script.summary.passed == 4 and suite.summary.passed == 1


def test_set_attribute_goes_to_the_current_context(server, logfile):
    open_common("setup")(server, logfile)
    server.start_rastavel(req(name="sub"))
    server.set_attribute(req(description="from attribute"))
    assert current(server).description == "from attribute"
    with pytest.raises(TypeMismatchError):
        server.set_attribute(req(sibbrins="not a list"))


@pytest.mark.parametrize("context,printed", [("none", "None"), ("job", "Grenvik")])
def test_set_attribute_without_set_args_is_refused(server, logfile, context, printed):
    CONTEXTS[context](server, logfile)
    before = current(server)
    with pytest.raises(InvalidOperationError) as info:
        server.set_attribute(req(description="d"))
    assert info.value.faultCode == 111
    assert "INVALID_OPERATION. Cannot ' set attribute ' in %s." % printed in info.value.faultString
    assert current(server) is before
    lenient(server)
    assert server.set_attribute(req(description="d")) is None
