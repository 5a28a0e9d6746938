"""Logging pieces of the product."""

import logging

_TASK_FORMAT = "%(asctime)s: %%%(name)s-%(levelname)s: %(message)s"


class TaskLogHandler(logging.FileHandler):
    """Writes every record it receives to one task log file.

    Each record is flushed as it is written, so that other processes reading
    the file (log slicing by size) see it at once. A serving loop that flushes
    the handler itself when it answers a request may set `flush_each_record`
    false while it serves: the records of one request then reach the file
    together, in one write, before the answer goes out.
    """

    flush_each_record = True

    def __init__(self, logfile, mode="a", encoding=None):
        super().__init__(logfile, mode=mode, encoding=encoding)
        self.logfile = logfile
        self.setFormatter(logging.Formatter(_TASK_FORMAT))

    def emit(self, record):
        if self.flush_each_record or self.stream is None:
            super().emit(record)
            return
        try:
            self.stream.write(self.format(record) + self.terminator)
        except RecursionError:
            raise
        except Exception:
            self.handleError(record)
