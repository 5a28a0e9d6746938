"""Contexts for requests sent to a server object in the test's own process:
a server whose Strict client stops are recorded instead of run, and one of
each context kind, linked as the lifecycle links them, to push on a
caller's stack."""

import logging

from kelvor.halvex import LoggingMode, molvane
from kelvor.halvex.molvane import Molvane

HOST, PID = "h", "1"
WHO = {"clienthost": HOST, "pid": PID}
DHS = "<class 'kelvor.halvex.handlers.DovrikHandlerSection'>"


class Server(Molvane):
    """Records the client stops of the Strict policy instead of closing."""

    def __init__(self, *args, **kwargs):
        super().__init__(*args, **kwargs)
        self.client_stops = []

    def stop_client(self, clienthost, pid):
        self.client_stops.append((clienthost, pid))


def release_package_handlers():
    package = logging.getLogger("kelvor.halvex")
    for handler in list(package.handlers):
        handler.close()
        package.removeHandler(handler)


def log_text(server):
    with open(server._logfile) as f:
        return f.read()


class Tree:
    """One of each context, linked as the lifecycle links them, each with a
    log file of its own where it has one."""

    def __init__(self, server, tmp_path):
        self.logs = {}

        def logfile(name, size):
            path = tmp_path / (name + ".log")
            path.write_bytes(b"x" * size)
            self.logs[name] = str(path)
            return str(path)

        self.suite = server._halvex.testsuite
        self.job = self.suite.grenvik
        self.job.set_parent(self.suite)
        self.script = molvane.TestScript(logfile("script", 11), LoggingMode.SingleFile)
        self.script.set_parent(self.job)
        self.testcase = molvane.Kavrin("tc1")
        self.testcase.set_parent(self.script)
        self.testcase.start_logfile(logfile("testcase", 22))
        self.subtest = molvane.Mardovin("st1")
        self.subtest.set_parent(self.testcase)
        self.subtest.start_logfile(logfile("subtest", 33))
        self.section = molvane.Quarnel("sec1")
        self.section.set_parent(self.testcase)
        self.common = molvane.Quarnel("commonSetup")
        self.common.set_parent(self.script)
        self.step = molvane.Zorbel()
        self.step.set_parent(self.section)
        self.subsection = molvane.Rastavel()
        self.subsection.set_parent(self.common)
        self.handler = molvane.DovrikHandlerSection("pretestHandler", "open")
        self.handler.set_parent(self.script)
        self.qohandler = molvane.QoHandler()
        self.qohandler.set_parent(self.section)
        self.clean = molvane.Clean()
        # Sections that the counting of results tells apart.
        self.setup = molvane.Quarnel("setup")
        self.setup.set_parent(self.testcase)
        self.script_section = molvane.Quarnel("sec2")
        self.script_section.set_parent(self.script)
        self.subtest_section = molvane.Quarnel("sec3")
        self.subtest_section.set_parent(self.subtest)
        self.testcase_common = molvane.Quarnel("commonSetup")  # a common-tagged section in a testcase
        self.testcase_common.set_parent(self.testcase)
        self.modify = molvane.Quarnel("commonModify")
        self.modify.set_parent(self.script)
        self.chains = {
            "none": [],
            "suite": [self.suite],
            "job": [self.suite, self.job],
            "script": [self.suite, self.job, self.script],
            "testcase": [self.suite, self.job, self.script, self.testcase],
            "subtest": [self.suite, self.job, self.script, self.testcase, self.subtest],
            "section": [self.suite, self.job, self.script, self.testcase, self.section],
            "common": [self.suite, self.job, self.script, self.common],
            "step": [self.suite, self.job, self.script, self.testcase, self.section, self.step],
            "subsection": [self.suite, self.job, self.script, self.common, self.subsection],
            "handler": [self.suite, self.job, self.script, self.handler],
            "qohandler": [self.suite, self.job, self.script, self.testcase, self.section, self.qohandler],
            "clean": [self.suite, self.clean],
            "setup": [self.suite, self.job, self.script, self.testcase, self.setup],
            "script section": [self.suite, self.job, self.script, self.script_section],
            "subtest section": [self.suite, self.job, self.script, self.testcase, self.subtest,
                                self.subtest_section],
            "testcase common": [self.suite, self.job, self.script, self.testcase, self.testcase_common],
            "modify": [self.suite, self.job, self.script, self.modify],
        }

    def enter(self, server, where, host=HOST, pid=PID):
        for ctx in self.chains[where]:
            server._push_context(ctx, host, pid)
        return self.chains[where][-1] if self.chains[where] else None




def stack(server, host=HOST, pid=PID):
    return list(server._clients.find_client(host, pid).ctx_stack)
