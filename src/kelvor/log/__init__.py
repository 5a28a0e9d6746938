"""Logging pieces of the product."""

import logging
import time

_TASK_FORMAT = "%(asctime)s: %%%(name)s-%(levelname)s: %(message)s"


class _TaskFormatter(logging.Formatter):
    """The task log's line: `_TASK_FORMAT`, put together directly.

    The date and time up to the second are made once for all the records of
    one second: a busy server writes many records each second.
    """

    _second = None
    _stamp = ""

    def __init__(self):
        super().__init__(_TASK_FORMAT)

    def formatTime(self, record, datefmt=None):
        if datefmt:
            return super().formatTime(record, datefmt)
        second = int(record.created)
        if second != self._second:
            self._stamp = time.strftime(self.default_time_format, self.converter(second))
            self._second = second
        return self.default_msec_format % (self._stamp, record.msecs)

    def formatMessage(self, record):
        return "%s: %%%s-%s: %s" % (record.asctime, record.name, record.levelname, record.message)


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
        self.setFormatter(_TaskFormatter())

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
