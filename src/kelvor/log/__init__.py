"""Logging pieces of the product."""

import logging

_TASK_FORMAT = "%(asctime)s: %%%(name)s-%(levelname)s: %(message)s"


class TaskLogHandler(logging.FileHandler):
    """Writes every record it receives to one task log file.

    Each record is flushed as it is written, so that other processes reading
    the file (log slicing by size) see it at once.
    """

    def __init__(self, logfile, mode="a", encoding=None):
        super().__init__(logfile, mode=mode, encoding=encoding)
        self.logfile = logfile
        self.setFormatter(logging.Formatter(_TASK_FORMAT))
