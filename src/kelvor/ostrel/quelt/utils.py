"""Writing and uploading the results-service record file.

The record file holds one JSON object per line: the global record, each
result record, then the summary record. Values that JSON cannot hold
(date-times and the like) are written as their text.

The upload goes over XML-RPC to the address in the environment variable
HALVEX_QUELT_URL (for example http://127.0.0.1:8123/RPC2): one call
import_results(file base name, file text, values). Nothing here reads or
runs the commands file, the importer options or any other value: they are
passed on for the receiver to judge.
"""

import json
import os
import tempfile
import xmlrpc.client

URL_VARIABLE = "HALVEX_QUELT_URL"
# The server answers no other request while an upload runs.
UPLOAD_TIMEOUT = 60


def _line(record):
    return json.dumps({"record": record.kind, "values": record.values}, default=str)


def write_quelt_file(logsdir, filename, global_record, result_records, summary_record):
    """Write <logsdir>/<filename>.results and return its path.

    The file name must be a plain name: a name that would place the file
    outside the logs directory is refused. The records go to a temporary file
    in the same directory first, which then replaces the record file, so a
    failure leaves the previous file (or none), never half a file.
    """
    name = str(filename) + ".results"
    if not filename or os.path.basename(name) != name or "\0" in name:
        raise ValueError("record file name must be a plain file name: %r" % (filename,))
    directory = str(logsdir)
    path = os.path.join(directory, name)
    text = "".join(_line(r) + "\n" for r in [global_record, *result_records, summary_record])
    fd, temporary = tempfile.mkstemp(prefix="." + name + ".", suffix=".tmp", dir=directory)
    try:
        with os.fdopen(fd, "w", encoding="utf-8") as out:
            out.write(text)
        os.chmod(temporary, 0o666 & ~_umask())
        os.replace(temporary, path)
    except BaseException:
        try:
            os.unlink(temporary)
        except OSError:
            pass
        raise
    return path


def _umask():
    mask = os.umask(0)
    os.umask(mask)
    return mask


class UploadFailed(RuntimeError):
    """The results service did not take the record file."""


class _Transport(xmlrpc.client.Transport):
    def __init__(self, timeout):
        super().__init__()
        self._timeout = timeout

    def make_connection(self, host):
        connection = super().make_connection(host)
        connection.timeout = self._timeout
        return connection


class _SafeTransport(xmlrpc.client.SafeTransport):
    def __init__(self, timeout):
        super().__init__()
        self._timeout = timeout

    def make_connection(self, host):
        connection = super().make_connection(host)
        connection.timeout = self._timeout
        return connection


def call_importer(results_file, dns=None, user=None, commands_file=None, folder=None,
                  config_id=None, importer_options=None, **options):
    """Upload a record file to the results service.

    Returns True when the service answered true; raises UploadFailed when no
    address is set, the service cannot be reached, does not answer within
    UPLOAD_TIMEOUT seconds, answers a fault or anything but true.
    """
    url = os.environ.get(URL_VARIABLE)
    if not url:
        raise UploadFailed("no results-service address: %s is not set" % URL_VARIABLE)
    with open(results_file, encoding="utf-8") as source:
        text = source.read()
    values = {"dns": dns, "user": user, "commands_file": commands_file, "folder": folder,
              "config_id": config_id, "importer_options": importer_options}
    values.update(options)
    transport = (_SafeTransport if url.startswith("https:") else _Transport)(UPLOAD_TIMEOUT)
    try:
        with xmlrpc.client.ServerProxy(url, transport=transport, allow_none=True) as service:
            answer = service.import_results(os.path.basename(results_file), text, values)
    except (OSError, xmlrpc.client.Error) as error:
        raise UploadFailed("upload of %s to %s failed: %s" % (results_file, url, error)) from error
    if answer is not True:
        raise UploadFailed("results service refused %s: answered %r" % (results_file, answer))
    return True
