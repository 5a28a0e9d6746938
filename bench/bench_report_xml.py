"""ResultsDetails.xml of a large job: the server's writer against the
interpreter's route.

The job is built in this process through the server's requests: 1,000 test
scripts sharing N testcases (default 100,000), each testcase with a result,
every tenth with a section holding a step. The report tree is taken once
(generate_dom); then each path runs in a forked child, whose peak memory is
reset when it starts, on that same tree:

  - stdlib: serialise with ElementTree, parse with minidom, pretty-print
    with toprettyxml(indent="  "), write the text as UTF-8;
  - ours: write_report(root, path), the writer the report request uses;
  - raw: one write of the same bytes, already in memory, to a file.

Each row gives seconds, the peak memory above the tree and the bytes
written; then the ratios stdlib/ours and ours/raw, the time of generate_dom
and of the whole generate_xml_reports request, and whether the stdlib and
our files are identical (the exit status is 1 when they are not). The job's
texts hold no double quotation mark and its attribute values no CR, LF or
tab, the two places where the interpreter's pretty printer (3.11) escapes
differently from the report text form, so the two routes must agree byte
for byte.

    PYTHONPATH=build/python /usr/bin/python3 bench/bench_report_xml.py [N]
"""

import json
import logging
import os
import shutil
import sys
import tempfile
import time
import xml.dom.minidom
import xml.etree.ElementTree as ET

from kelvor.halvex import molvane
from kelvor.halvex.molvane import Molvane

HOST = "bench-host"
SCRIPTS = 1000


def request(pid, **values):
    values["clienthost"] = HOST
    values["pid"] = pid
    return values


def build_job(server, log, testcases):
    passed = {"mode": "auto", "value": "passed"}
    runner = "1"
    server.register_client(HOST, runner, HOST, "0")
    server.start_testsuite(request(runner, name="bench job", submitter="bench", user="bench",
                                   archivefile="bench.zip"))
    server.start_grenvik(request(runner))
    per_script = [testcases // SCRIPTS + (1 if k < testcases % SCRIPTS else 0) for k in range(SCRIPTS)]
    number = 0
    for k, count in enumerate(per_script):
        pid = str(1000 + k)
        server.register_client(HOST, pid, HOST, runner)
        server.start_testscript(request(pid, logfilepath=log, taskid="task-%d" % k))
        for _ in range(count):
            server.start_testcase(request(pid, tcid="tc-%d" % number, logfilepath=log))
            if number % 10 == 0:
                server.start_quarnel(request(pid, sectionid="section", logfilepath=log))
                server.start_zorbel(request(pid, id="s", index="0", logfilepath=log, name="step",
                                            continue_=False))
                server.stop_zorbel(request(pid, result=passed))
                server.stop_quarnel(request(pid))
            server.stop_testcase(request(pid, result=passed))
            number += 1
        server.stop_testscript(request(pid))
    server.stop_grenvik(request(runner))
    server.stop_testsuite(request(runner))
    return runner


def status_kb(field):
    with open("/proc/self/status") as status:
        for line in status:
            if line.startswith(field + ":"):
                return int(line.split()[1])
    raise RuntimeError("no %s in /proc/self/status" % field)


def touch(root):
    """Reads every node of the tree and the texts it holds."""
    for element in root.iter():
        element.tag, element.text, element.tail, element.items()


def in_child(work, root=None):
    """Run `work()` in a forked child; returns (seconds, peak bytes above the
    child's memory when it started). The child first reads the whole tree:
    the pages that reading copies (the parent's memory is shared copy on
    write after the fork) are a cost of this set-up, which a serving process
    owning its tree never pays, and each path would otherwise pay it in
    its own time."""
    read_end, write_end = os.pipe()
    pid = os.fork()
    if pid == 0:
        os.close(read_end)
        code = 0
        try:
            if root is not None:
                touch(root)
            with open("/proc/self/clear_refs", "w") as clear:
                clear.write("5")  # the peak starts again from the current size
            before = status_kb("VmRSS")
            started = time.perf_counter()
            work()
            seconds = time.perf_counter() - started
            answer = {"seconds": seconds, "peak": (status_kb("VmHWM") - before) * 1024}
        except BaseException as exc:  # reported to the parent, which fails
            answer = {"error": repr(exc)}
            code = 1
        os.write(write_end, json.dumps(answer).encode())
        os._exit(code)
    os.close(write_end)
    chunks = []
    while True:
        data = os.read(read_end, 65536)
        if not data:
            break
        chunks.append(data)
    os.close(read_end)
    os.waitpid(pid, 0)
    answer = json.loads(b"".join(chunks))
    if "error" in answer:
        raise RuntimeError(answer["error"])
    return answer["seconds"], answer["peak"]


def stdlib_route(root, path):
    text = xml.dom.minidom.parseString(ET.tostring(root, encoding="utf-8")).toprettyxml(indent="  ")
    with open(path, "w", encoding="utf-8") as out:
        out.write(text)


def raw_write(data, path):
    with open(path, "wb") as out:
        out.write(data)


def main(argv):
    testcases = int(argv[1]) if len(argv) > 1 else 100000
    work = tempfile.mkdtemp(prefix="bench-report-xml-")
    log = os.path.join(work, "run.log")
    with open(log, "w") as f:
        f.write("run log\n")
    server = Molvane(os.path.join(work, "logs"), "server.log")
    # The call log of the requests is not what is measured.
    logging.getLogger("kelvor.halvex").setLevel(logging.WARNING)
    started = time.perf_counter()
    runner = build_job(server, log, testcases)
    print("job of %d testcases in %d scripts built in %.1f s" % (testcases, SCRIPTS,
                                                                  time.perf_counter() - started))

    started = time.perf_counter()
    root = server._halvex.generate_dom()
    dom_seconds = time.perf_counter() - started
    elements = sum(1 for _ in root.iter())

    paths = {name: os.path.join(work, name + ".xml") for name in ("stdlib", "ours", "raw")}
    rows = {}
    rows["ours"] = in_child(lambda: molvane.write_report(root, paths["ours"]), root)
    with open(paths["ours"], "rb") as f:
        data = f.read()
    rows["raw"] = in_child(lambda: raw_write(data, paths["raw"]), root)
    rows["stdlib"] = in_child(lambda: stdlib_route(root, paths["stdlib"]), root)
    # The whole request, in this process, where the tree was built: a new
    # tree from the report elements, then both files.
    with open("/proc/self/clear_refs", "w") as clear:
        clear.write("5")
    before = status_kb("VmRSS")
    started = time.perf_counter()
    server.generate_xml_reports({"clienthost": HOST, "pid": runner})
    request_seconds = time.perf_counter() - started
    request_peak = (status_kb("VmHWM") - before) * 1024

    print("tree: %d elements; generate_dom %.3f s" % (elements, dom_seconds))
    print("%-8s %10s %14s %14s" % ("path", "seconds", "peak MB", "bytes"))
    for name in ("stdlib", "ours", "raw"):
        seconds, peak = rows[name]
        print("%-8s %10.3f %14.1f %14d" % (name, seconds, peak / 2 ** 20, os.path.getsize(paths[name])))
    print("stdlib/ours: %.1fx time, %.1fx peak" % (rows["stdlib"][0] / rows["ours"][0],
                                                  rows["stdlib"][1] / max(rows["ours"][1], 1)))
    print("ours/raw:    %.2fx time" % (rows["ours"][0] / rows["raw"][0]))
    print("generate_xml_reports (tree, both files): %.3f s, peak %.1f MB"
          % (request_seconds, request_peak / 2 ** 20))

    with open(paths["stdlib"], "rb") as f:
        identical = f.read() == data
    with open(os.path.join(work, "logs", "ResultsDetails.xml"), "rb") as f:
        identical_request = f.read() == data
    print("stdlib and ours identical: %s; request's file identical: %s" % (identical, identical_request))
    shutil.rmtree(work)
    return 0 if identical and identical_request else 1


if __name__ == "__main__":
    sys.exit(main(sys.argv))
