"""Package utilities of the report server.

The argument validator lives in this package too (`lunteg`); it is not
imported here, so that loading these helpers never loads an extension module.
"""

import datetime
import os


def get_file_size(path):
    """Size in bytes of the file at `path`.

    Uses stat only: it never opens the file, so a FIFO or a device cannot
    block it. A missing or unreachable path raises OSError.
    """
    return os.stat(path).st_size


def get_file_name(path):
    """The file name part of a log file path; the empty text for an empty path."""
    if not path:
        return ""
    return os.path.basename(str(path))


def format_timedelta(delta):
    """Text of a duration: "H:MM:SS", with days folded into the hours.

    Fractions of a second are dropped; a negative duration gets a leading "-".
    """
    if not isinstance(delta, datetime.timedelta):
        raise TypeError("format_timedelta expects a timedelta, not %s" % type(delta).__name__)
    total = int(delta.total_seconds())
    sign = "-" if total < 0 else ""
    total = abs(total)
    hours, rest = divmod(total, 3600)
    minutes, seconds = divmod(rest, 60)
    return "%s%d:%02d:%02d" % (sign, hours, minutes, seconds)


def print_block(text, char="*", width=80, file=None):
    """Print `text` between two lines of `width` times `char`."""
    line = char * width
    print(line, file=file)
    print(text, file=file)
    print(line, file=file)
