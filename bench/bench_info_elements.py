"""Information elements: what a container does with them for every request
that records run or init information (make one, hand it the request
dictionary) and what report writing does (write it into the tree), against
the same classes written in the interpreter on the same base element and the
same validator.

    PYTHONPATH=build/python /usr/bin/python3 bench/bench_info_elements.py
"""

import timeit
import xml.etree.ElementTree as ET

import kelvor.utils.utils
from kelvor.halvex.initinfo.interface import Interface
from kelvor.halvex.initinfo.pallox import Pallox
from kelvor.halvex.runinfo.abort import Abort
from kelvor.halvex.runinfo.pelgrun import Pelgrun
from kelvor.halvex.testscriptinitinfo.script.hosk import Hosk
from kelvor.halvex.toplevel.brastel import Brastel
from kelvor.halvex.tsinitinfo.params.report.oruk import Oruk
from kelvor.halvex.utils.lunteg import Lunteg

REQUEST = {"clienthost": "host-a", "pid": "4242", "name": "ios", "value": "15.2"}
SCM = {"clienthost": "host-a", "pid": "4242", "root": ":pserver:cvs:/src", "repository": "proj/tests"}
ABORT = {"clienthost": "host-a", "pid": "4242", "condition": "link down", "abortfile": "/tmp/abort"}


# --- the reference: the same elements in the interpreter -------------------

class PyPelgrun(Brastel):
    def __init__(self, **kwargs):
        self.tag = "pelgrun"
        self.attrs = {"name": ""}
        if "attrs" in kwargs and "name" in kwargs["attrs"]:
            self.attrs["name"] = kwargs["attrs"]["name"]
        self.value = kwargs.get("value", "")

    def set_args(self, **kwargs):
        Lunteg.validate([("name", 0, str), ("value", 0, str)], **kwargs)
        if "name" in kwargs:
            self.attrs["name"] = kwargs["name"]
        if "value" in kwargs:
            self.value = kwargs["value"]

    def generate_dom(self, parent):
        attrs = {key: str(value) for key, value in self.get_attrs().items()}
        elt = ET.SubElement(parent, self.tag, attrs)
        elt.text = self.value if isinstance(self.value, str) else str(self.value)


class PyHosk(Brastel):
    def __init__(self, **kwargs):
        self.tag = "hosk"
        self.root = kwargs.get("root", "")
        self.repository = kwargs.get("repository", "")

    def set_args(self, **kwargs):
        Lunteg.validate([("root", 0, str), ("repository", 0, str)], **kwargs)
        if "root" in kwargs:
            self.root = kwargs["root"]
        if "repository" in kwargs:
            self.repository = kwargs["repository"]


class PyAbort(Brastel):
    def __init__(self, **kwargs):
        self.tag = "abort"
        self.starttime = kelvor.utils.utils.get_time()
        self.condition = kwargs.get("condition", "")
        self.abortfile = kwargs.get("abortfile", "")

    def set_args(self, **kwargs):
        if "condition" in kwargs:
            self.condition = kwargs["condition"]
        if "abortfile" in kwargs:
            self.abortfile = kwargs["abortfile"]
        if not self.isstarted():
            self.start()


class PyOruk(Brastel):
    def __init__(self, **kwargs):
        self.tag = "oruk"
        self.alignment = None
        self.traceback = None
        for key in ("alignment", "traceback"):
            if key in kwargs:
                if not isinstance(kwargs[key], bool):
                    raise ValueError(key)
                setattr(self, key, kwargs[key])

    def set_args(self, **kwargs):
        Lunteg.validate([("alignment", 0, bool), ("traceback", 0, bool)], **kwargs)
        for key in ("alignment", "traceback"):
            if key in kwargs:
                setattr(self, key, kwargs[key])


class PyPallox(Brastel):
    def __init__(self, value=None):
        self.tag = "pallox"
        self.value = value if value else ""


class PyInterface(Brastel):
    def __init__(self, value=None):
        self.tag = "interface"
        self.value = "" if value is None else value


# --- cases -------------------------------------------------------------------

def record(cls, request):
    def run():
        elt = cls()
        elt.set_args(**request)
        return elt
    return run


def written(cls, request):
    elt = cls()
    elt.set_args(**request)

    def run():
        parent = ET.Element("runinfo")
        elt.generate_dom(parent)
        return parent
    return run


def text(value):
    if isinstance(value, ET.Element):
        return ET.tostring(value, encoding="unicode")
    return ET.tostring(written_of(value), encoding="unicode")


def written_of(elt):
    parent = ET.Element("p")
    elt.generate_dom(parent)
    return parent


CASES = [
    ("pelgrun: make + set_args", record(Pelgrun, REQUEST), record(PyPelgrun, REQUEST)),
    ("pelgrun: generate_dom", written(Pelgrun, REQUEST), written(PyPelgrun, REQUEST)),
    ("hosk: make + set_args", record(Hosk, SCM), record(PyHosk, SCM)),
    ("abort: make + set_args", record(Abort, ABORT), record(PyAbort, ABORT)),
    ("oruk: make with switches + set_args",
     lambda: Oruk(alignment=True, traceback=False).set_args(traceback=True),
     lambda: PyOruk(alignment=True, traceback=False).set_args(traceback=True)),
    ("pallox + interface: make", lambda: (Pallox("uut"), Interface(0)), lambda: (PyPallox("uut"), PyInterface(0))),
]


def same(ours, ref):
    a, b = ours(), ref()
    if a is None and b is None:
        return True
    if not isinstance(a, tuple):
        a, b = (a,), (b,)
    return all(text(x) == text(y) for x, y in zip(a, b))


def measure(ours, ref, number, rounds=9):
    """Best time per call of each, the two measured in alternation so that
    a busy machine slows both alike."""
    t_ours = t_ref = float("inf")
    for _ in range(rounds):
        t_ours = min(t_ours, timeit.timeit(ours, number=number) / number)
        t_ref = min(t_ref, timeit.timeit(ref, number=number) / number)
    return t_ours, t_ref


if __name__ == "__main__":
    number = 50_000
    print("%-40s %12s %12s %8s" % ("case", "ours us", "interp us", "ratio"))
    for label, ours, ref in CASES:
        assert same(ours, ref), label
        t_ours, t_ref = measure(ours, ref, number)
        print("%-40s %12.3f %12.3f %8.2f" % (label, 1e6 * t_ours, 1e6 * t_ref, t_ref / t_ours))
