"""The XML report files and the rerun information, on a server object in
this process, and the writer of the report text form against the
interpreter's route.

reference_text(root) is that route: ElementTree serialises the tree to
UTF-8, minidom parses it back and pretty-prints it with two blanks. The
3.11 pretty printer differs from the report text form in two places only:
it writes a double quotation mark in a text as &quot;, and leaves CR, LF
and tab raw in attribute values, where they would read back as blanks. The
helper writes the first plainly and the others as character references.
"""

import os
import stat
import subprocess
import sys
import textwrap
import types
import xml.dom.minidom
import xml.etree.ElementTree as ET

import pytest

import reports_job
from kelvor.halvex.exceptions.wembrix import MissingArgError, TypeMismatchError
from kelvor.halvex.molvane import Molvane, report_text, write_report


class _TargetEscaping:
    """Collects what minidom's writexml writes. The writer is told an
    attribute value as the write that follows ' name="'; every other write
    is markup or text."""

    def __init__(self):
        self.parts = []
        self._value_next = False

    def write(self, data):
        if self._value_next and data != '"':
            data = data.replace("\r", "&#13;").replace("\n", "&#10;").replace("\t", "&#9;")
        elif not self._value_next:
            data = data.replace("&quot;", '"')
        self._value_next = data.startswith(" ") and data.endswith('="')
        self.parts.append(data)


def reference_text(root):
    document = xml.dom.minidom.parseString(ET.tostring(root, encoding="utf-8"))
    writer = _TargetEscaping()
    document.writexml(writer, "", "  ", "\n")
    return "".join(writer.parts)


def E(tag, attrs=None, text=None, tail=None, children=(), cls=ET.Element):
    element = cls(tag, attrs or {})
    element.text = text
    element.tail = tail
    for child in children:
        element.append(child)
    return element


def chain(depth):
    root = leaf = E("level0")
    for n in range(1, depth):
        leaf = ET.SubElement(leaf, "level%d" % n)
    leaf.text = "bottom"
    return root


class SubElementClass(ET.Element):
    """An element class of the caller's own: read by attribute, not through
    the element type's own table."""


def long_text(kind_char, size=70000):
    # A CR LF pair across the writer's 65,536-character slices, markup on
    # either side, in texts of each storage width.
    text = list(("x" + kind_char) * (size // 2))
    text[65535], text[65536] = "\r", "\n"
    text[65534], text[65537] = "&", "<"
    return "".join(text)


FORMS = {
    "empty root": lambda: E("r"),
    "one text on one line": lambda: E("r", text="x y"),
    "empty texts are empty-element tags": lambda: E("r", text="", children=[E("a", text=""), E("b", tail="")]),
    "false values are no content": lambda: E("r", text=0, children=[E("a", text=False, tail=0)]),
    "indentation deeper than the blank run": lambda: chain(40),
    "mixed content": lambda: E("r", text="lead ", children=[
        E("a", text="x", tail="  "), E("b", tail=" between\n"), E("c", children=[E("d")], tail="last")]),
    "white space alone is a text": lambda: E("r", children=[E("a", text=" \t ")]),
    "markup and quotes in texts": lambda: E("r", children=[
        E("a", text='& < > " \' ]]>'), E("b", children=[E("c")], tail='"t" & <u>')]),
    "line ends in texts": lambda: E("r", children=[
        E("a", text="a\r\nb\rc\n\r\n\r"), E("b", children=[E("c", tail="x\r\ny\r")])]),
    "attribute order and escapes": lambda: E("r", {"z": "1", "a": '& < > " \'', "m": "\r\n\t|\r|\n|\t", "e": ""}),
    "namespace declarations first": lambda: E("r", {"a": "1", "xmlns": "urn:d", "b": "2", "xmlns:p": "urn:p"},
                                              children=[E("c", {"k": "v", "xmlns:q": "urn:q"})]),
    "report root": lambda: E("halvex", {"xmlns": "http://www.example.com/xml/schema/halvex",
                                        "xmlns:xsi": "http://www.w3.org/2001/XMLSchema-instance",
                                        "xmlns:schemaLocation": "http://www.example.com/xml/schema/halvex.xsd"},
                             children=[E("testsuite")]),
    "beyond ASCII": lambda: E("données", {"clé": "é\u0085☃\ufffd𝄞"}, children=[
        E("a", text="\u0080\u00ff"), E("ʎ", text="☃ \ufffd", tail="𝄞"), E("b", text="𝄞 and é")]),
    "long texts of every width": lambda: E("r", {"v": long_text("é")}, children=[
        E("a", text=long_text("a")), E("b", text=long_text("☃")), E("c", text=long_text("𝄞"), tail=long_text("é"))]),
    "root tail of white space": lambda: E("r", text="x", tail=" \n\t"),
    "element class of the caller's own": lambda: E("r", {"a": "\t"}, children=[
        E("s", text='"x"', cls=SubElementClass)], cls=SubElementClass),
    "interpreter-level element class": lambda: E("r", {"a": "\n"}, text="t", children=[
        E("s", text="&", tail="z", cls=ET._Element_Py)], cls=ET._Element_Py),
    # Only the interpreter's route writes these; the result is in the same form.
    "comment and processing instruction": lambda: E("r", children=[
        ET.Comment(" a & b "), ET.ProcessingInstruction("target", "data"), E("a", text='"x"')]),
    "qualified names": lambda: E("{urn:x}r", {"{urn:y}b": "\t", "c": '"'}, children=[E("{urn:x}a", text='"')]),
    "prefixed names": lambda: E("r", {"xmlns:p": "urn:p"}, children=[E("p:a", {"p:b": "v\n", "xml:lang": "en"})]),
    "element without tag": lambda: E("r", children=[E(None, text="inner", children=[E("c", text='"')])]),
}


@pytest.mark.parametrize("name", sorted(FORMS))
def test_report_text_equals_the_interpreter_route(name):
    root = FORMS[name]()
    text = report_text(root)
    assert text == reference_text(root)
    assert text.startswith('<?xml version="1.0" ?>\n') and text.endswith("\n")


def test_form_details_the_route_must_keep():
    root = E("r", {"a": '"\t\n'}, children=[E("e", text=""), E("t", text='"&"')])
    assert report_text(root) == textwrap.dedent("""\
        <?xml version="1.0" ?>
        <r a="&quot;&#9;&#10;">
          <e/>
          <t>"&amp;"</t>
        </r>
        """)
    # Attribute values read back unchanged; texts as the parse gives them.
    back = ET.fromstring(report_text(E("r", {"a": "x\r\ny\tz"}, text="p\r\nq\rr")).encode())
    assert back.get("a") == "x\r\ny\tz" and back.text == "p\nq\nr"


def _bad(where, **kwargs):
    """A tree whose element at `where` ("a" or "b" under r, the second a)
    gets the given fields."""
    root = E("r", children=[E("a"), E("a", children=[E("b")])])
    target = root[1] if where == "a" else root[1][0]
    for field, value in kwargs.items():
        if field == "attr":
            target.attrib.update(value)
        else:
            setattr(target, field, value)
    return root


REFUSED = [
    # (tree, error type, words in the message)
    ("text not text", lambda: _bad("b", text=5), TypeError, ["/r/a[2]/b", "text", "int"]),
    ("tail not text", lambda: _bad("b", tail=b"x"), TypeError, ["/r/a[2]/b", "tail", "bytes"]),
    ("attribute value not text", lambda: _bad("b", attr={"k": 1}), TypeError, ["/r/a[2]/b", "'k'", "int"]),
    ("attribute value none", lambda: _bad("a", attr={"k": None}), TypeError, ["/r/a[2]", "'k'"]),
    ("attribute name not text", lambda: _bad("a", attr={3: "v"}), TypeError, ["/r/a[2]", "attribute name"]),
    ("tag not text", lambda: _bad("b", tag=7), TypeError, ["/r/a[2]", "tag", "int"]),
    ("escape in a text", lambda: _bad("b", text="a\x1bb"), ValueError, ["/r/a[2]/b", "text", "U+001B"]),
    ("NUL in a tail", lambda: _bad("b", tail="\x00"), ValueError, ["/r/a[2]/b", "tail", "U+0000"]),
    ("control in an attribute", lambda: _bad("a", attr={"k": "\x01"}), ValueError, ["/r/a[2]", "'k'", "U+0001"]),
    ("U+FFFE", lambda: _bad("b", text="\ufffe"), ValueError, ["U+FFFE"]),
    ("U+FFFF in an attribute", lambda: _bad("b", attr={"k": "x\uffff"}), ValueError, ["U+FFFF"]),
    ("lone surrogate", lambda: _bad("b", text="\ud800"), ValueError, ["/r/a[2]/b", "U+D800"]),
    ("tag with a blank", lambda: _bad("b", tag="a b"), ValueError, ["/r/a[2]", "'a b'", "XML name"]),
    ("tag starting with a digit", lambda: _bad("b", tag="1a"), ValueError, ["'1a'"]),
    ("tag starting with a hyphen", lambda: _bad("b", tag="-a"), ValueError, ["'-a'"]),
    ("empty tag", lambda: _bad("b", tag=""), ValueError, ["XML name"]),
    ("tag beyond ASCII that is no name", lambda: _bad("b", tag="a×"), ValueError, ["'a×'"]),
    ("attribute name with markup", lambda: _bad("b", attr={"a>b": "v"}), ValueError, ["'a>b'", "XML name"]),
    ("text after the root", lambda: E("r", tail="junk"), ValueError, ["/r", "after the root"]),
]


@pytest.mark.parametrize("name, make, error, words", REFUSED, ids=[case[0] for case in REFUSED])
def test_what_the_route_refuses_is_refused_with_its_path(name, make, error, words, tmp_path):
    with pytest.raises(Exception):
        reference_text(make())
    with pytest.raises(error) as caught:
        report_text(make())
    for word in words:
        assert word in str(caught.value)
    # Nothing is written: not the file, not a temporary one beside it.
    target = tmp_path / "report.xml"
    target.write_text("earlier")
    with pytest.raises(error):
        write_report(make(), str(target))
    assert target.read_text() == "earlier"
    assert os.listdir(tmp_path) == ["report.xml"]


@pytest.mark.parametrize("make", [
    lambda: E("{urn:x}r", children=[E("a", text="\x1b")]),
    lambda: E("r", {"xmlns:p": "urn:a b"}),  # the parse splits qualified names at a blank
    lambda: E("r", children=[E("p:a")]),  # a prefix never declared
    lambda: E("r", {"xmlns:p": ""}),  # a prefix cannot be undeclared
], ids=["escape", "blank in an address", "unbound prefix", "empty prefix address"])
def test_refusals_of_qualified_trees_come_from_the_route_itself(make):
    with pytest.raises(Exception) as expected:
        reference_text(make())
    with pytest.raises(type(expected.value)):
        report_text(make())


def test_names_the_parse_would_rewrite_are_refused():
    # The interpreter's route reads a blank before "=" or ">" as space
    # between tokens: the tag "a " comes back as "a", and an attribute name
    # holding markup as two attributes. Neither is an XML name.
    assert reference_text(E("r", {'k="1" j': "2"})) == '<?xml version="1.0" ?>\n<r k="1" j="2"/>\n'
    for make in (lambda: E("a "), lambda: E("r", {'k="1" j': "2"})):
        with pytest.raises(ValueError, match="is not an XML name"):
            report_text(make())


# ---------------------------------------------------------------------------
# Whole-file writing.

@pytest.mark.parametrize("name", sorted(FORMS))
def test_written_file_holds_the_text_as_utf8_and_replaces_the_old_one(tmp_path, name):
    root = FORMS[name]()
    target = tmp_path / "report.xml"
    target.write_bytes(b"x" * 100000)
    write_report(root, target)  # a path-like value as well as text
    assert target.read_bytes() == report_text(root).encode("utf-8")
    assert os.listdir(tmp_path) == ["report.xml"]


def test_a_large_report_streams_out_in_order(tmp_path):
    # Many chunks' worth, texts of every width and long ones among short.
    root = E("r", children=[E("e%d" % n, {"k": str(n)}, text=(long_text("☃") if n % 97 == 0 else "é" * (n % 13)))
                            for n in range(3000)])
    target = tmp_path / "report.xml"
    write_report(root, str(target))
    assert target.read_bytes() == reference_text(root).encode("utf-8")


def test_replacement_keeps_permissions_and_links(tmp_path):
    target = tmp_path / "report.xml"
    write_report(E("a"), str(target))
    umask = os.umask(0)
    os.umask(umask)
    assert stat.S_IMODE(os.stat(target).st_mode) == 0o666 & ~umask
    os.chmod(target, 0o640)
    link = tmp_path / "link.xml"
    link.symlink_to(target)
    write_report(E("b"), str(link))
    assert link.is_symlink() and stat.S_IMODE(os.stat(target).st_mode) == 0o640
    assert target.read_text().endswith("<b/>\n")


@pytest.mark.parametrize("where, error", [("missing/report.xml", FileNotFoundError), ("", IsADirectoryError)])
def test_a_file_that_cannot_be_written_fails_with_its_path(tmp_path, where, error):
    path = str(tmp_path / where) if where else str(tmp_path) + "/"
    with pytest.raises(error) as caught:
        write_report(E("a"), path)
    assert caught.value.filename == path
    assert os.listdir(tmp_path) == []


LOCALE_CHILD = """
import locale, sys, xml.etree.ElementTree as ET
from kelvor.halvex.molvane import write_report
print(locale.getpreferredencoding(False))
root = ET.Element("r"); root.text = "\\u00e9 \\u2603 \\U0001d11e"
write_report(root, sys.argv[1])
"""


def test_files_are_utf8_whatever_the_locale(tmp_path, subprocess_env):
    env = dict(subprocess_env, LC_ALL="C", LANG="C", PYTHONUTF8="0", PYTHONCOERCECLOCALE="0")
    target = tmp_path / "r.xml"
    done = subprocess.run([sys.executable, "-c", LOCALE_CHILD, str(target)], env=env, capture_output=True,
                          text=True, timeout=60)
    assert done.returncode == 0, done.stderr
    assert done.stdout.strip().lower() in ("ansi_x3.4-1968", "ascii", "us-ascii")
    assert target.read_bytes().decode("utf-8").endswith("<r>é ☃ 𝄞</r>\n")


# ---------------------------------------------------------------------------
# The server's requests.

@pytest.fixture
def log(tmp_path):
    path = tmp_path / "run.log"
    path.write_text("run log\n")
    return str(path)


@pytest.fixture
def server(tmp_path):
    return Molvane(str(tmp_path / "logs"), "server.log")


@pytest.fixture
def job(server, log):
    reports_job.run_locally(server, log)
    return server


STRANGER = {"clienthost": "nowhere", "pid": "999"}


def files(server):
    return tuple(os.path.join(server._logsdir, name) for name in ("ResultsDetails.xml", "ResultsSummary.xml"))


def read(paths):
    return tuple(open(p, "rb").read() for p in paths)


def test_detailed_text_of_a_real_job_equals_the_interpreter_route(job):
    text = job.generate_resultsdetails("any")
    assert text == reference_text(job.generate_resultsdetails_dom(None))
    # Every kind of element the job made is in it.
    for tag in ("<testscript>", "<commonSetup>", "<commonVerify>", "<commonCleanup>", "<subSection>", "<step>",
                "<testcase>", "<subtest>", "<section>", "<checkpoint", "<pretestcaseHandler>", "<pause",
                "<pelgrun", "<setupHandler>", "<reportHandler>", "<clean>", "<package", "<abort"):
        assert tag in text, tag


def test_xml_reports_for_any_caller_written_whole_and_alike(job):
    assert job.generate_xml_reports(dict(STRANGER, extra="ignored")) is None
    details, summary = read(files(job))
    assert details == job.generate_resultsdetails(None).encode("utf-8")
    assert summary == job.generate_resultssummary().encode("utf-8")
    parsed = ET.fromstring(details)
    ids = [e.get("name") for e in parsed.iter("{http://www.example.com/xml/schema/halvex}id")]
    assert "tc\t1" in ids and "tc\n2" in ids
    job.generate_xml_reports(STRANGER)
    assert read(files(job)) == (details, summary)
    assert sorted(os.listdir(job._logsdir)) == ["ResultsDetails.xml", "ResultsSummary.xml", "server.log"]


def test_xml_reports_before_any_suite_and_with_a_trailing_slash(tmp_path):
    server = Molvane(str(tmp_path / "logs") + "/", "server.log")
    server.generate_xml_reports(STRANGER)
    details, summary = read(files(server))
    assert details.decode() == reference_text(server._halvex.generate_dom())
    lines = details.decode().splitlines()
    assert lines[0] == '<?xml version="1.0" ?>'
    assert lines[1].startswith("<halvex ") and lines[2] == "  <testsuite>" and lines[3].startswith("    <")
    assert summary.decode().startswith('<?xml version="1.0" ?>\n<jobSummary archiveFilename="" vundTreePath="">\n'
                                       "  <jobName/>\n  <image/>\n  <aborted>0</aborted>\n")


@pytest.mark.parametrize("kwargs, error, word", [
    ({}, MissingArgError, "pid"),
    ({"clienthost": "h"}, MissingArgError, "pid"),
    ({"pid": "1"}, MissingArgError, "clienthost"),
    ({"pid": 1, "clienthost": "h"}, TypeMismatchError, "pid"),
    ({"pid": "1", "clienthost": 5}, TypeMismatchError, "clienthost"),
])
def test_xml_reports_validate_before_anything_is_written(server, kwargs, error, word):
    with pytest.raises(error) as caught:
        server.generate_xml_reports(kwargs)
    assert word in str(caught.value)
    assert not any(os.path.exists(p) for p in files(server))


def test_a_text_no_xml_can_carry_fails_and_both_files_stay(job):
    job.generate_xml_reports(STRANGER)
    before = read(files(job))
    job._halvex.testsuite.initinfo.name = "job\x1b"
    with pytest.raises(ValueError) as caught:
        job.generate_xml_reports(STRANGER)
    assert "/halvex/testsuite/initinfo/name" in str(caught.value) and "U+001B" in str(caught.value)
    assert read(files(job)) == before
    assert sorted(os.listdir(job._logsdir)) == ["ResultsDetails.xml", "ResultsSummary.xml", "server.log"]


def test_a_summary_failure_comes_after_the_detailed_file(job):
    job.generate_xml_reports(STRANGER)
    details, summary = read(files(job))
    job._halvex.testsuite.grenvik.testscripts[1].initinfo.taskid = "renamed"
    job._halvex.testsuite.initinfo.image = 5
    with pytest.raises(TypeError):
        job.generate_xml_reports(STRANGER)
    new_details, kept_summary = read(files(job))
    assert b"renamed" in new_details and kept_summary == summary


def test_a_replaced_detailed_text_is_the_one_written(server):
    class Custom(Molvane):
        def generate_resultsdetails(self, pid):
            return "<custom pid=%r/>\n" % pid

    custom = Custom(server._logsdir, "custom.log")
    custom.generate_xml_reports(STRANGER)
    assert read(files(custom))[0] == b"<custom pid='999'/>\n"


def test_summary_document_layout(job):
    root = ET.fromstring(job.generate_resultssummary().encode())
    assert list(root.attrib.items()) == [("archiveFilename", "job & 1.zip"), ("vundTreePath", "/pkgs/<tree>")]
    assert [child.tag for child in root] == [
        "jobName", "image", "aborted", "passed", "passx", "failed", "blocked", "skipped", "errored", "unknown",
        "never_ran", "total", "success_rate", "starttime", "stoptime", "runtime", "testbed", "release",
        "submitter", "user", "debugProfile", "host", "host"]
    values = {child.tag: child.text for child in root}
    sent = sum(reports_job.COUNTED.values(), [])
    for counter in ("passed", "failed", "errored", "blocked", "aborted"):
        assert values[counter] == str(sent.count(counter)), counter
    assert values["total"] == str(len(sent))
    assert values["jobName"] == reports_job.SUITE_NAME and values["image"] == "image <x>"
    assert values["release"] is None and values["debugProfile"] == "0"
    assert [child.text for child in root.findall("host")] == reports_job.HOSTS


def test_summary_of_an_unfinished_suite(server, log):
    runner = reports_job.LocalClient(server, "h", "10", ("h", "1"))
    runner.start_testsuite(name="", submitter="s", user="u", archivefile="")
    text = server.generate_resultssummary()
    assert "  <jobName/>\n" in text and "  <stoptime/>\n  <runtime/>\n" in text
    assert text.endswith("  <debugProfile>0</debugProfile>\n  <host/>\n</jobSummary>\n")
    assert [line.strip() for line in text.splitlines()[4:13]] == [
        "<aborted>0</aborted>", "<passed>0</passed>", "<passx>0</passx>", "<failed>0</failed>",
        "<blocked>0</blocked>", "<skipped>0</skipped>", "<errored>0</errored>", "<unknown>0</unknown>",
        "<never_ran>0</never_ran>"]


# ---------------------------------------------------------------------------
# Rerun information.

def test_rerun_information_of_a_job(job):
    reply = job.get_rerun_info({})
    assert list(reply) == ["order", "task-a", "task-b"]
    assert reply["order"] == ["task-a", "task-b"]
    a = reply["task-a"]
    assert list(a) == ["commonSetup", "testcases", "commonCleanup", "testscript"]
    assert a["commonSetup"] == {"name": "common_setup", "result": "PASSED"}
    assert a["commonCleanup"] == {"name": "common_cleanup", "result": "PASSED"}
    # The common verify section first, then the testcases; no subtest.
    assert [(e["name"], e["result"]) for e in a["testcases"]] == [
        ("commonVerify", "PASSED"), ("First " + reports_job.HOSTILE, "FAILED"), ("tc\n2", "PASSED"),
        ("tc-3", "ERRORED")]
    assert all(list(e) == ["name", "result"] for e in a["testcases"])
    # The setup and verify sections have no file: the first testcase's is taken.
    assert a["testscript"] == "/src/suite_a.py"
    # Nothing with a file: the last element's path, the empty text.
    assert reply["task-b"] == {"commonSetup": {}, "testcases": [{"name": "testcase", "result": "BLOCKED"}],
                               "commonCleanup": {}, "testscript": ""}
    assert job.get_rerun_info(STRANGER) == reply and job.get_rerun_info(None) == reply


def test_rerun_information_edges(server, log):
    assert server.get_rerun_info({}) == {"order": []}
    runner = reports_job.LocalClient(server, "h", "10", ("h", "1"))
    runner.start_testsuite(name="j", submitter="s", user="u", archivefile="a")
    runner.start_grenvik()
    first = reports_job.LocalClient(server, "h", "20", ("h", "10"))
    first.start_testscript(logfilepath=log, taskid="same")
    first.start_testcase(tcid="never set", logfilepath=log)
    first.stop_testcase()
    first.stop_testscript()
    idle = reports_job.LocalClient(server, "h", "30", ("h", "10"))
    idle.start_testscript(logfilepath=log, taskid="idle")
    idle.stop_testscript()
    again = reports_job.LocalClient(server, "h", "40", ("h", "10"))
    again.start_testscript(logfilepath=log, taskid="same")
    again.start_commonsetup(logfilepath=log)
    again.stop_commonsetup(result={"mode": "auto", "value": "passed"})
    again.stop_testscript()
    reply = server.get_rerun_info({})
    assert reply["order"] == ["same", "idle", "same"] and list(reply) == ["order", "same", "idle"]
    assert reply["idle"] == {"commonSetup": {}, "testcases": [], "commonCleanup": {}, "testscript": None}
    # The later script only; a common setup without a file gives its path.
    assert reply["same"] == {"commonSetup": {"name": "common_setup", "result": "PASSED"}, "testcases": [],
                             "commonCleanup": {}, "testscript": ""}
    # Upper-casing is the text's own, beyond ASCII too; a kept result that is
    # no text fails the whole request.
    setup = server._halvex.testsuite.grenvik.testscripts[2].commonSetup[0]
    setup.result.value = "straße"
    assert server.get_rerun_info({})["same"]["commonSetup"]["result"] == "STRASSE"
    setup.result.value = 5
    with pytest.raises(TypeError):
        server.get_rerun_info({})


# ---------------------------------------------------------------------------
# The summary entry of one element.

N = types.SimpleNamespace


def section(name, start, *steps, result="passed"):
    return N(name=name, starttime=start, result=N(value=result), zorbels=list(steps))


def step(index, name, *inner):
    return N(index=index, name=name, result=N(value="s" + index), zorbels=list(inner))


def test_summary_entry_rules(server):
    info = N(name="Init name", id=N(attrs={"name": "T-1"}), description="from init", xref=N(file="/i.py"))
    testcase = N(name="Case", tag="testcase", initinfo=info, extra={"module": "pkg.mod"}, result=N(value="failed"),
                 sections=[section("late", 5), section("x", 1, step("1", "outer", step("2", "inner"))),
                           section("y", 1)])
    entry = server._summary_information(testcase)
    assert list(entry) == ["uid", "name", "description", "path", "module", "result", "sections"]
    assert entry["uid"] == "T-1" and entry["name"] == "Case" and entry["description"] == "from init"
    assert entry["path"] == "/i.py" and entry["module"] == "pkg.mod" and entry["result"] == "failed"
    # Earliest start first; equal start times keep their order.
    assert [s["name"] for s in entry["sections"]] == ["x", "y", "late"]
    assert entry["sections"][0] == {"name": "x", "result": "passed", "steps": [
        {"index": "1", "name": "outer", "result": "s1", "steps": [
            {"index": "2", "name": "inner", "result": "s2", "steps": []}]}]}
    assert list(entry["sections"][0]["steps"][0]) == ["index", "name", "result", "steps"]


@pytest.mark.parametrize("obj, expected", [
    # An empty name gives the tag; no initinfo gives the name as id; the
    # description from extra; the path of its own xref; no module.
    (N(name="", tag="commonSetup", extra={"description": "d"}, xref=N(file=""), result=N(value=""),
       rastavels=[section("r", 0)]),
     {"uid": "commonSetup", "name": "commonSetup", "description": "d", "path": "", "module": "",
      "sections": ["r"]}),
    # No name field at all: the init information's; an id without a name
    # key: the name; the element's own description when init has none.
    (N(tag="t", initinfo=N(name="from init", id=N(attrs={}), xref=N(file="/f")), description=None,
       result=N(value="x"), extra=None),
     {"uid": "from init", "name": "from init", "description": None, "path": "/f", "module": "",
      "sections": []}),
])
def test_summary_entry_fallbacks(server, obj, expected):
    entry = server._summary_information(obj)
    entry["sections"] = [s["name"] for s in entry["sections"]]
    del entry["result"]
    assert entry == expected


@pytest.mark.parametrize("obj", [
    N(name="n", tag="t", result=N(value="")),  # no description anywhere
    N(name="n", tag="t", description="", result=N(value="")),  # no path anywhere
    N(name="n", tag="t", description="", xref=N(file=""), sections=[section("a", 1), section("b", None)],
      result=N(value="")),  # start times that cannot be compared
    N(name="n", tag="t", description="", xref=N(file="")),  # no result
])
def test_summary_entry_failures(server, obj):
    with pytest.raises((AttributeError, TypeError)):
        server._summary_information(obj)
