// One deadline for the whole of a request: RequestHandler's setup and
// send_response, and the socket reader they use.
//
// Requests are served one at a time, so a client that sends its request
// slowly holds every other client. The socket's timeout (the handler's
// `timeout`) only bounds the silence between two pieces: a client that sends
// a byte now and then is never silent that long, and a large Content-Length
// keeps it going for ever. So the request line, the headers and the body must
// all arrive within `RequestHandler.request_deadline` seconds (none: no
// deadline) of the connection's first read. Past it the connection is closed
// without an answer, one warning goes to the server log, and the next
// connection is served.
//
// The deadline is kept by the connection's raw socket reader: setup turns
// the reader the platform made into a DeadlineSocketIO. Its first read starts
// the clock; a read that could wait past the deadline (because the socket's
// own timeout, which bounds each wait, is later) first waits for the socket
// itself, no longer than the time left. Most requests arrive in one piece,
// read by the first read, whose wait the socket's own timeout already bounds
// when it is not longer than the deadline: they cost no extra system call,
// and the socket's timeout is never changed.
//
// A read past the deadline raises RequestDeadlineExceeded, a TimeoutError,
// which the platform's handle_one_request takes as a timed-out connection:
// nothing answered, the connection closed. The body is read inside do_POST,
// which answers any error with a 500; send_response raises the deadline error
// again there instead, so that nothing is answered either.
#include "frame.hpp"

#include "hvx/fastcall.hpp"
#include "hvx/pyops.hpp"

#include <poll.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cmath>
#include <vector>

namespace molvane {
namespace {

struct DeadlineNames {
    // The reader's fields.
    hvx::Name deadline{"_deadline"};  // (seconds allowed, the client's address)
    hvx::Name at{"_deadline_at"};     // the clock's reading at the deadline, from the first read
    hvx::Name expired{"_deadline_expired"};
    hvx::Name sock{"_sock"};
    // The handler's.
    hvx::Name request_deadline{"request_deadline"};
    hvx::Name rfile{"rfile"};
    hvx::Name raw{"raw"};
    hvx::Name client_address{"client_address"};
    // Operations.
    hvx::Name setup{"setup"};
    hvx::Name send_response{"send_response"};
    hvx::Name readinto{"readinto"};
    hvx::Name gettimeout{"gettimeout"};
    hvx::Name fileno{"fileno"};
    hvx::Name klass{"__class__"};
};

struct DeadlineKit {
    KitRef kit;
    DeadlineNames s;
    py::object base_handler;  // SimpleXMLRPCRequestHandler: the platform's setup and send_response
    py::object socket_io;     // socket.SocketIO, the reader the platform makes
    py::object deadline_io;   // DeadlineSocketIO
    py::object error;         // RequestDeadlineExceeded
    py::object logger_name = py::str("kelvor.halvex.molvane");
};
using DeadlineKitRef = std::shared_ptr<const DeadlineKit>;

double now() {
    return std::chrono::duration<double>(std::chrono::steady_clock::now().time_since_epoch()).count();
}

py::object number(double value) {
    return hvx::steal_or_throw(PyFloat_FromDouble(value));
}

double as_double(py::handle value) {
    double out = PyFloat_AsDouble(value.ptr());
    if (out == -1.0 && PyErr_Occurred() != nullptr) {
        throw py::error_already_set();
    }
    return out;
}

// "host:port" of an address pair; anything else as its text.
py::object peer_text(py::handle peer) {
    if (PyTuple_Check(peer.ptr()) && PyTuple_GET_SIZE(peer.ptr()) >= 2) {
        return hvx::steal_or_throw(
            PyUnicode_FromFormat("%S:%S", PyTuple_GET_ITEM(peer.ptr(), 0), PyTuple_GET_ITEM(peer.ptr(), 1)));
    }
    return hvx::steal_or_throw(PyObject_Str(peer.ptr()));
}

// The deadline has passed: the warning goes to the server log once, at
// once (the serving loop would otherwise hold it until the next answer), and
// the read fails.
[[noreturn]] void expire(const DeadlineKit &dk, py::handle reader) {
    const DeadlineNames &s = dk.s;
    py::object deadline = hvx::get_attr(reader, s.deadline);
    py::object limit = deadline[py::int_(0)];
    if (!hvx::truthy(hvx::get_field(reader, s.expired, py::bool_(false)))) {
        hvx::set_attr(reader, s.expired, py::bool_(true));
        dk.kit->logging.attr("getLogger")(dk.logger_name)
            .attr("warning")(
                "Request from %s did not arrive whole within %s seconds: connection closed without an answer",
                peer_text(deadline[py::int_(1)]), limit);
        flush_package_log(*dk.kit);
    }
    hvx::raise(hvx::call(dk.error, hvx::steal_or_throw(PyUnicode_FromFormat(
                                       "request not received whole within %S seconds", limit.ptr()))));
}

// Waits until the socket has something to read, or the clock reads `end`
// (false). A socket that cannot be waited on is left to the read itself.
bool readable_until(py::handle sock, double end, const DeadlineNames &s) {
    const int fd = py::cast<int>(hvx::call_method(sock, s.fileno));
    if (fd < 0) {
        return true;
    }
    while (true) {
        const double left = end - now();
        if (left <= 0) {
            return false;
        }
        pollfd waiting{fd, POLLIN, 0};
        // At most an hour a wait: a deadline set far off stays a number of
        // milliseconds poll takes.
        const int wait_ms = static_cast<int>(std::ceil(std::min(left, 3600.0) * 1000));
        int ready = 0;
        int error = 0;
        {
            py::gil_scoped_release unlocked;
            ready = ::poll(&waiting, 1, wait_ms);
            error = errno;
        }
        if (ready > 0) {
            return true;
        }
        if (ready == 0) {
            continue;  // the clock decides
        }
        if (error != EINTR) {
            return true;
        }
        // A signal: its handler runs, and may end the wait by an error.
        if (PyErr_CheckSignals() < 0) {
            throw py::error_already_set();
        }
    }
}

py::object deadline_readinto(const DeadlineKit &dk, py::handle self, py::handle buffer) {
    const DeadlineNames &s = dk.s;
    py::object stored = hvx::get_field(self, s.at, py::none());
    const double started = now();
    double at = 0;
    if (stored.is_none()) {
        // The connection's first read starts the clock.
        at = started + as_double(hvx::get_attr(self, s.deadline)[py::int_(0)]);
        hvx::set_attr(self, s.at, number(at));
    } else {
        at = as_double(stored);
    }
    const double remaining = at - started;
    if (remaining <= 0) {
        expire(dk, self);
    }
    py::object sock = hvx::get_attr(self, s.sock);
    py::object idle = hvx::call_method(sock, s.gettimeout);
    // Only a wait that the socket's own timeout lets run past the deadline
    // is bounded here.
    if ((idle.is_none() || remaining < as_double(idle)) && !readable_until(sock, at, s)) {
        expire(dk, self);
    }
    return hvx::call(hvx::get_attr(dk.socket_io, s.readinto), self, buffer);
}

void setup(const DeadlineKit &dk, py::handle self) {
    const DeadlineNames &s = dk.s;
    hvx::call(hvx::get_attr(dk.base_handler, s.setup), self);
    py::object limit = hvx::get_attr(self, s.request_deadline);
    if (limit.is_none()) {
        return;
    }
    py::object rfile = hvx::get_attr(self, s.rfile);
    py::object reader = hvx::lookup_attr(rfile, s.raw);
    if (!reader) {
        reader = rfile;  // unbuffered: the file is the reader itself
    }
    // A reader of another kind than the platform's is left as it is.
    if (reader.get_type().ptr() != dk.socket_io.ptr()) {
        return;
    }
    as_double(limit);  // a setting that is no number fails here, not at the first read
    hvx::set_attr(reader, s.klass, dk.deadline_io);
    hvx::set_attr(reader, s.deadline, py::make_tuple(limit, hvx::get_attr(self, s.client_address)));
}

// The platform's send_response, unless the request's deadline has passed
// while the answer to it is being made: then the deadline error goes on.
py::object send_response(const DeadlineKit &dk, py::handle self, const hvx::FastArgs &args) {
    py::object handled = py::reinterpret_steal<py::object>(PyErr_GetHandledException());
    if (handled && !handled.is_none()) {
        int late = PyObject_IsInstance(handled.ptr(), dk.error.ptr());
        if (late < 0) {
            throw py::error_already_set();
        }
        if (late == 1) {
            hvx::raise(handled);
        }
    }
    const Py_ssize_t count = args.nargs + args.keyword_count();
    std::vector<PyObject *> argv(static_cast<std::size_t>(count) + 1);
    argv[0] = self.ptr();
    for (Py_ssize_t i = 0; i < count; ++i) {
        argv[static_cast<std::size_t>(i) + 1] = args.args[i];
    }
    return hvx::steal_or_throw(PyObject_Vectorcall(hvx::get_attr(dk.base_handler, dk.s.send_response).ptr(),
                                                   argv.data(), static_cast<std::size_t>(args.nargs) + 1,
                                                   args.kwnames));
}

}  // namespace

void define_request_deadline(const KitRef &kit, py::module_ &m, py::handle handler_cls) {
    auto made = std::make_shared<DeadlineKit>();
    DeadlineKit &dk = *made;
    dk.kit = kit;
    dk.base_handler = m.attr("SimpleXMLRPCRequestHandler");
    dk.socket_io = hvx::import_attr("socket", "SocketIO");
    dk.error = hvx::make_class(m, "RequestDeadlineExceeded",
                               py::make_tuple(py::reinterpret_borrow<py::object>(PyExc_TimeoutError)), {},
                               "A request did not arrive whole within its handler's request_deadline.");
    dk.deadline_io =
        hvx::make_class(m, "DeadlineSocketIO", py::make_tuple(dk.socket_io), {},
                        "Socket reader of one connection whose reads end at the request's deadline.");
    DeadlineKitRef ref = made;
    hvx::def_fast(
        dk.deadline_io, "readinto",
        [ref](py::handle self, hvx::FastArgs args) {
            py::handle buffer;
            args.bind("DeadlineSocketIO.readinto", {"b"}, &buffer);
            return deadline_readinto(*ref, self, buffer);
        },
        "Read into `b` what arrives before the deadline.");
    py::setattr(handler_cls, "request_deadline", py::int_(30));
    hvx::def_fast(
        handler_cls, "setup",
        [ref](py::handle self, hvx::FastArgs args) {
            args.expect_none("RequestHandler.setup");
            setup(*ref, self);
        },
        "The platform's setup; the connection's reads then end at the request deadline.");
    hvx::def_fast(
        handler_cls, "send_response",
        [ref](py::handle self, hvx::FastArgs args) { return send_response(*ref, self, args); },
        "The platform's send_response, except for a request whose deadline passed.");
}

}  // namespace molvane
