"""Report elements: the generic XML rule, argument validation and call logging,
each beside the same logic written at interpreter level.

Every row builds its inputs once, runs our path and the reference on them in
the same process, checks that both give the same output, and prints both
times and their ratio (reference time / our time: above 1 means ours is
faster).

    PYTHONPATH=build/python /usr/bin/python3 bench/bench_elements.py [--elements N] [--repeat R]
"""

import argparse
import copy
import datetime
import functools
import gc
import logging
import subprocess
import sys
import time
import xml.etree.ElementTree as ET

from kelvor.halvex import utils as hutils
from kelvor.halvex.toplevel.brastel import Brastel
from kelvor.halvex.toplevel.decorators import log_it
from kelvor.halvex.utils.lunteg import Lunteg
from kelvor.halvex.exceptions import wembrix


# --- the reference: the generic rule at interpreter level -------------------

class RefBrastel:
    """The base element's XML rule, written as plain interpreter code."""

    date_format = "%Y-%m-%dT%H:%M:%S"
    tag = "notag"
    attrs = None
    _isstarted = False
    _isstopped = False
    _parent = None

    def get_tag(self):
        return self.tag

    def get_attrs(self):
        return self.attrs

    def get_children(self):
        if hasattr(self, "children"):
            return self.children
        fields = self.__dict__.copy()
        for name in ("tag", "attrs", "_isstarted", "_isstopped", "_parent"):
            fields.pop(name, None)
        return fields

    def get_unicode_attrs(self):
        attrs = copy.copy(self.get_attrs())
        if not attrs:
            return {}
        for key in list(attrs):
            attrs[key] = str(attrs[key])
        return attrs

    def generate_dom(self, parent):
        node = ET.SubElement(parent, self.get_tag(), self.get_unicode_attrs())
        for name in self.get_children():
            value = getattr(self, name)
            if value is None:
                continue
            if isinstance(value, RefBrastel):
                value.generate_dom(node)
            elif isinstance(value, list):
                for item in value:
                    if isinstance(item, RefBrastel):
                        item.generate_dom(node)
                    else:
                        ET.SubElement(node, name).text = ref_text(self, item)
            else:
                self.generate_simple_elt_dom(node, name)

    def generate_simple_elt_dom(self, parent, child):
        node = ET.SubElement(parent, child)
        node.text = ref_text(self, getattr(self, child))
        return node


def ref_text(element, value):
    if isinstance(value, bool):
        return "1" if value else "0"
    if isinstance(value, (str, int, float)):
        return str(value)
    if isinstance(value, datetime.datetime):
        return value.strftime(element.date_format)
    if isinstance(value, datetime.timedelta):
        return hutils.format_timedelta(value)
    if value is None:
        return ""
    try:
        return str(value)
    except Exception:
        return repr(value)


# --- the element classes, made once over each base --------------------------

def element_classes(base):
    class Root(base):
        def __init__(self, items):
            self.tag = "root"
            self.attrs = {"count": len(items)}
            self.items = items

    class Item(base):
        def __init__(self, i, dates):
            self.tag = "item"
            self.attrs = {"id": i}
            self.name = "item-%d" % i
            self.index = i
            self.ratio = i / 7
            self.done = i % 2 == 0
            self.note = None
            self.description = "an element of the benchmark"
            self.owner = "bench"
            if dates:
                when = datetime.datetime(2024, 5, 6, 10, 0, 0) + datetime.timedelta(seconds=i, microseconds=i)
                self.starttime = when
                self.stoptime = when + datetime.timedelta(minutes=1)
                self.created = when - datetime.timedelta(days=1)

    class ListedItem(Item):
        def get_children(self):
            return ["index", "name", "done"]

    class OwnShape(Item):
        def generate_dom(self, parent):
            node = ET.SubElement(parent, "own", {"id": str(self.index)})
            ET.SubElement(node, "name").text = self.name

    return Root, Item, ListedItem, OwnShape


OURS = element_classes(Brastel)
REFERENCE = element_classes(RefBrastel)


def make_tree(classes, n, kind):
    Root, Item, ListedItem, OwnShape = classes
    if kind == "plain":
        items = [Item(i, False) for i in range(n)]
    elif kind == "dates":
        items = [Item(i, True) for i in range(n)]
    elif kind == "get_children":
        items = [ListedItem(i, False) for i in range(n)]
    elif kind == "generate_dom":
        items = [OwnShape(i, False) if i % 2 else Item(i, False) for i in range(n)]
    else:
        raise ValueError(kind)
    return Root(items)


def written(root):
    parent = ET.Element("report")
    root.generate_dom(parent)
    return ET.tostring(parent)


def time_dom(roots, repeat, collector):
    """Best time of `repeat` generate_dom calls of each root, each call into a
    fresh parent, the roots taking turns so that both see the same machine.
    Each tree is dropped before the next call: a heap that keeps growing makes
    every run pay for fresh memory, and the figures would measure the
    machine's page faults rather than the code."""
    best = [None] * len(roots)
    for _ in range(repeat):
        for i, root in enumerate(roots):
            gc.collect()
            if collector:
                gc.enable()
            else:
                gc.disable()
            try:
                parent = ET.Element("report")
                t0 = time.process_time()
                root.generate_dom(parent)
                took = time.process_time() - t0
            finally:
                gc.enable()
            del parent
            best[i] = took if best[i] is None else min(best[i], took)
    return best


def row(label, ours, reference):
    print("%-48s ours %9.4f s  reference %9.4f s  ratio %5.2f" % (label, ours, reference, reference / ours))


DOM_ROWS = [("plain", "six fields"), ("dates", "six fields + three date-times"),
            ("get_children", "subclass replacing get_children"),
            ("generate_dom", "subclass replacing generate_dom (half)")]


def bench_dom_row(kind, n, repeat):
    label = dict(DOM_ROWS)[kind]
    ours_root = make_tree(OURS, n, kind)
    ref_root = make_tree(REFERENCE, n, kind)
    # The check run also warms both sides up.
    if written(ours_root) != written(ref_root):
        raise SystemExit("different XML for %s" % label)
    for collector in (True, False):
        ours, reference = time_dom([ours_root, ref_root], repeat, collector)
        row("dom %d, %s, collector %s" % (n, label, "on" if collector else "paused"), ours, reference)


def bench_dom(n, repeat):
    """Each kind of tree in a child process of its own (ours and the
    reference in that one process): the heap that one kind leaves behind
    makes the allocator give memory back and fault it in again on every run
    of the next, a cost both sides pay that measures the machine, not the
    code."""
    for kind, _ in DOM_ROWS:
        sys.stdout.flush()
        subprocess.run([sys.executable, __file__, "--dom-row", kind, "--elements", str(n), "--repeat", str(repeat)],
                       check=True)


# --- validation --------------------------------------------------------------

def ref_validate(args_def, restrict=False, **kwargs):
    """The validator's rules at interpreter level."""
    accepted = []
    for rule in args_def:
        name, mand, types = rule[0], rule[1], rule[2]
        valid_keys = rule[3] if len(rule) >= 4 else None
        mand_keys = rule[4] if len(rule) >= 5 else None
        accepted.append(name)
        if mand in ("m", "1", 1) and name not in kwargs:
            raise wembrix.MissingArgError(name)
        value = kwargs.get(name)
        if name not in kwargs or value is None:
            continue
        if isinstance(types, str) and (types.lower() == "any" or types == "*"):
            continue
        if isinstance(types, list):
            ok = any(isinstance(value, t) for t in types)
        else:
            ok = isinstance(value, types)
        if not ok:
            raise wembrix.TypeMismatchError(types, type(value), name)
        if isinstance(value, dict):
            if valid_keys is not None:
                for key in value:
                    if key not in valid_keys:
                        raise wembrix.DictInvalidKeyError(key, name, valid_keys)
            if mand_keys is not None:
                for key in mand_keys:
                    if key not in value:
                        raise wembrix.DictMissingMandatoryKeyError(key, name, mand_keys)
        elif isinstance(value, str) and valid_keys is not None:
            if value not in valid_keys:
                raise wembrix.StrInvalidOptionError(value, name, valid_keys)
    if restrict:
        for key in kwargs:
            if key not in accepted:
                raise wembrix.InvalidArgumentError(key, accepted)


REQUEST_SPEC = [
    ("pid", 1, str),
    ("clienthost", 1, str),
    ("tcid", 1, str),
    ("logfilepath", 0, str),
    ("result", 0, dict, ["mode", "value"], ["value"]),
    ("type", 0, str, ["auto", "override"]),
]
REQUEST = {"pid": "1234", "clienthost": "host", "tcid": "tc1", "logfilepath": "/tmp/x.log",
           "result": {"mode": "auto", "value": "passed"}, "type": "auto", "extra": 1}
BAD_REQUEST = dict(REQUEST, type="sideways")


def best_of(fn, number, repeat):
    best = None
    for _ in range(repeat):
        t0 = time.process_time()
        for _ in range(number):
            fn()
        took = (time.process_time() - t0) / number
        best = took if best is None else min(best, took)
    return best


def outcome(fn):
    try:
        return ("returned", fn())
    except Exception as e:  # the same error class and text on both sides
        return ("raised", type(e).__name__, str(e))


def bench_validate(repeat):
    cases = [
        ("six-rule request", lambda v: v(REQUEST_SPEC, **REQUEST)),
        ("two-rule request", lambda v: v(REQUEST_SPEC[:2], **REQUEST)),
        ("six-rule request, invalid option", lambda v: outcome(lambda: v(REQUEST_SPEC, **BAD_REQUEST))),
    ]
    for label, case in cases:
        ours_fn = functools.partial(case, Lunteg.validate)
        ref_fn = functools.partial(case, ref_validate)
        if outcome(ours_fn) != outcome(ref_fn):
            raise SystemExit("different outcome for validate: %s" % label)
        ours = best_of(ours_fn, 50_000, repeat)
        reference = best_of(ref_fn, 50_000, repeat)
        print("%-48s ours %9.3f us  reference %9.3f us  ratio %5.2f"
              % ("validate: " + label, ours * 1e6, reference * 1e6, reference / ours))


# --- call logging --------------------------------------------------------------

IN_LOG = "############### Entering %s ###############"
OUT_LOG = "############### Exiting %s  ###############"


def ref_log_it(func):
    """The decorator at interpreter level."""

    @functools.wraps(func)
    def wrapper(*args, **kwargs):
        logger = logging.getLogger("kelvor.halvex.toplevel.decorators")
        logger.debug(IN_LOG, func.__name__)
        logger.debug("Arguments are: %s, %s" % (args, kwargs))
        try:
            value = func(*args, **kwargs)
        except Exception as e:
            logger.debug("Exception %s", e)
            raise
        finally:
            logger.debug(OUT_LOG, func.__name__)
        logger.debug("Returning %s", value)
        return value

    return wrapper


class Recorder(logging.Handler):
    def __init__(self):
        super().__init__(logging.DEBUG)
        self.lines = []

    def emit(self, record):
        self.lines.append(record.getMessage())


def make_server(decorator):
    class Server:
        def __repr__(self):
            return "<Server>"

        @decorator
        def start_testcase(self, kwargs):
            return None

    return Server()


def bench_log_it(repeat):
    logger = logging.getLogger("kelvor.halvex.toplevel.decorators")
    request = {"clienthost": "host", "pid": "1234", "tcid": "tc1"}
    ours_server, ref_server = make_server(log_it), make_server(ref_log_it)

    # Same lines on both sides (the reference logs the exit banner before the
    # returned value, so compare as sets of lines).
    recorder = Recorder()
    logger.addHandler(recorder)
    logger.setLevel(logging.DEBUG)
    ours_server.start_testcase(request)
    ours_lines = list(recorder.lines)
    recorder.lines.clear()
    ref_server.start_testcase(request)
    if sorted(ours_lines) != sorted(recorder.lines):
        raise SystemExit("different log lines for log_it")
    logger.removeHandler(recorder)

    null = logging.NullHandler()
    for level, label in [(logging.WARNING, "logger above debug"), (logging.DEBUG, "logger at debug, null handler")]:
        logger.setLevel(level)
        if level == logging.DEBUG:
            logger.addHandler(null)
        ours = best_of(lambda: ours_server.start_testcase(request), 20_000, repeat)
        reference = best_of(lambda: ref_server.start_testcase(request), 20_000, repeat)
        print("%-48s ours %9.3f us  reference %9.3f us  ratio %5.2f"
              % ("log_it: " + label, ours * 1e6, reference * 1e6, reference / ours))
        logger.removeHandler(null)
    logger.setLevel(logging.NOTSET)
    bench_log_it_task_log(logger, request, ours_server, ref_server, repeat)


def bench_log_it_task_log(logger, request, ours_server, ref_server, repeat):
    """As in a serving process: the package logger writing to a task log
    file of its own, the lines of a request held until it is answered."""
    import os
    import tempfile

    from kelvor.log import TaskLogHandler

    package = logging.getLogger("kelvor.halvex")
    saved = (list(package.handlers), package.level, package.propagate)
    directory = tempfile.mkdtemp(prefix="bench-log-it-")
    package.handlers[:] = []
    package.setLevel(logging.DEBUG)
    package.propagate = False
    try:
        lines = {}
        for side, server in (("ours", ours_server), ("reference", ref_server)):
            handler = TaskLogHandler(os.path.join(directory, side + ".log"))
            handler.flush_each_record = False
            package.addHandler(handler)
            server.start_testcase(request)
            handler.close()
            package.removeHandler(handler)
            with open(handler.baseFilename) as f:
                lines[side] = sorted(line.split(": ", 1)[1] for line in f)
        if lines["ours"] != lines["reference"] or len(lines["ours"]) != 4:
            raise SystemExit("different task log lines for log_it")
        handler = TaskLogHandler(os.path.join(directory, "timed.log"))
        handler.flush_each_record = False
        package.addHandler(handler)

        def answered(server):
            server.start_testcase(request)
            handler.flush()  # as the serving loop does when it answers

        ours = best_of(lambda: answered(ours_server), 20_000, repeat)
        reference = best_of(lambda: answered(ref_server), 20_000, repeat)
        print("%-48s ours %9.3f us  reference %9.3f us  ratio %5.2f"
              % ("log_it: logger at debug, task log file", ours * 1e6, reference * 1e6, reference / ours))
        handler.close()
        os.remove(handler.baseFilename)
    finally:
        package.handlers[:] = saved[0]
        package.setLevel(saved[1])
        package.propagate = saved[2]


if __name__ == "__main__":
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--elements", type=int, default=100_000)
    parser.add_argument("--repeat", type=int, default=5)
    parser.add_argument("--dom-row", choices=[kind for kind, _ in DOM_ROWS], help=argparse.SUPPRESS)
    options = parser.parse_args()
    if options.dom_row:
        bench_dom_row(options.dom_row, options.elements, options.repeat)
    else:
        bench_dom(options.elements, options.repeat)
        bench_validate(options.repeat)
        bench_log_it(options.repeat)
