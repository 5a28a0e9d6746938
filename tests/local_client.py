"""A client of a server object in the test's own process: it sends each
request as the remote client proxy does, with the caller's host and process
id added to the request dictionary.

Also the fixtures of a server object with a job runner and one script
client registered; a test module takes them with
`from local_client import log, server, runner, script`."""

import pytest

HOST = "hostA"
RUNNER = (HOST, "100")
SCRIPT = (HOST, "200")


class LocalClient:
    """Sends requests to a server object as one client, as the proxy does."""

    def __init__(self, server, host, pid, parent):
        self._server = server
        self._clienthost = host
        self._pid = pid
        server.register_client(host, pid, *parent)

    def __getattr__(self, name):
        if name.startswith("_"):
            raise AttributeError(name)

        def request(**values):
            values["clienthost"] = self._clienthost
            values["pid"] = self._pid
            return getattr(self._server, name)(values)

        return request


class Client:
    """Calls a server object's requests as an already registered client
    process would: named values, with the client's host and pid added."""

    def __init__(self, srv, who):
        self.srv, self.who = srv, who

    def __getattr__(self, name):
        def request(**values):
            values["clienthost"], values["pid"] = self.who
            return getattr(self.srv, name)(values)

        return request

    def context(self):
        return self.srv._get_current_context(*self.who)


@pytest.fixture
def log(tmp_path):
    """A run log file with one line."""
    path = tmp_path / "run.log"
    path.write_text("run log\n")
    return str(path)


@pytest.fixture
def server(tmp_path):
    """A server object with the runner and the script client registered."""
    from kelvor.halvex.molvane import Molvane

    srv = Molvane(str(tmp_path / "logs"), "server.log")
    srv.register_client(*RUNNER, HOST, "1")
    srv.register_client(*SCRIPT, *RUNNER)
    yield srv


@pytest.fixture
def runner(server):
    return Client(server, RUNNER)


@pytest.fixture
def script(server):
    return Client(server, SCRIPT)
