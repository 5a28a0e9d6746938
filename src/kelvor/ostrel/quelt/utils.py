"""Writing and uploading the results-service record file.

The record file holds one JSON object per line: the global record, each
result record, then the summary record. Values that JSON cannot hold
(date-times and the like) are written as their text.
"""

import json
import os


def _line(record):
    return json.dumps({"record": record.kind, "values": record.values}, default=str)


def write_quelt_file(logsdir, filename, global_record, result_records, summary_record):
    """Write <logsdir>/<filename>.results and return its path.

    The file name must be a plain name: a name that would place the file
    outside the logs directory is refused.
    """
    name = str(filename) + ".results"
    if os.path.basename(name) != name:
        raise ValueError("record file name must be a plain file name: %r" % (filename,))
    path = os.path.join(str(logsdir), name)
    with open(path, "w") as out:
        out.write(_line(global_record) + "\n")
        for record in result_records:
            out.write(_line(record) + "\n")
        out.write(_line(summary_record) + "\n")
    return path


class UploadUnavailable(RuntimeError):
    """The upload to the results service cannot be made from here."""


def call_importer(results_file, dns=None, user=None, commands_file=None, folder=None,
                  config_id=None, importer_options=None, **options):
    """Upload a record file to the results service.

    This machine has no route to the service, so the upload always fails;
    callers treat a raised error as a failed upload.
    """
    raise UploadUnavailable("results-service upload is not available (file %s)" % results_file)
