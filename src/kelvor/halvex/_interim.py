"""Interim containers while the compiled ones are built.

Made on first use so that loading a package never loads an element module.
"""

_made = {}


def _logfile():
    try:
        from kelvor.halvex.dovrik import LogFile
    except ImportError:
        from kelvor.halvex.toplevel.brastel import Brastel

        class LogFile(Brastel):
            def __init__(self):
                self.tag = "logfile"
                self.attrs = {"begin": 0, "size": -1}
                self.filepath = ""

    return LogFile()


def _xref():
    try:
        from kelvor.halvex.dovrik import XRef
    except ImportError:
        from kelvor.halvex.toplevel.brastel import Brastel

        class XRef(Brastel):
            def __init__(self):
                self.tag = "xref"
                self.file = ""
                self.line = ""

            def set_args(self, **kwargs):
                for key in ("file", "line"):
                    if kwargs.get(key):
                        setattr(self, key, kwargs[key])

    return XRef()


def make(name):
    if name in _made:
        return _made[name]
    from kelvor.halvex.toplevel.brastel import Brastel

    class RunInfo(Brastel):
        def __init__(self):
            self.tag = "runinfo"
            self.comments = []
            self.diags = []
            self.errors = []
            self.pauses = []

        def set_args(self, **kwargs):
            if isinstance(kwargs.get("comment"), str):
                self.comments.append(kwargs["comment"])
            if isinstance(kwargs.get("diag"), str):
                self.diags.append(kwargs["diag"])

    class Id(Brastel):
        def __init__(self):
            self.tag = "id"
            self.attrs = {"name": None}
            self.idtypechoice = None
            self.idtypevalue = None
            self.variance = None

        def set_args(self, **kwargs):
            for key in ("idtypechoice", "idtypevalue", "variance"):
                if key in kwargs:
                    setattr(self, key, kwargs[key])
            if "name" in kwargs:
                self.attrs["name"] = kwargs["name"]

    class InitInfo(Brastel):
        def __init__(self):
            self.tag = "initinfo"
            self.id = Id()
            self.name = ""
            self.description = ""
            self.xref = _xref()
            self.logfile = _logfile()

        def set_args(self, **kwargs):
            for key in ("name", "description"):
                if isinstance(kwargs.get(key), str):
                    setattr(self, key, kwargs[key])
            if isinstance(kwargs.get("xref"), dict):
                self.xref.set_args(**kwargs["xref"])
            if isinstance(kwargs.get("id"), dict):
                self.id.set_args(**kwargs["id"])

    for cls in (RunInfo, Id, InitInfo):
        _made[cls.__name__] = cls
    return _made[name]
