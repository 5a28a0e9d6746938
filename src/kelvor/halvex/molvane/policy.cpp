// The invalid-request policy and the closing of open contexts.
//
// A request that does not fit its caller's current context hands the case to
// _handle_invalid_request, which logs the message of its type and then, in
// Strict mode, refuses the request with InvalidOperationError (after closing
// every context of the client for a start or stop in a wrong context), or, in
// Lenient mode, lets it pass. Closing always goes through the ordinary stop
// request of the context's kind, called by name on the server object.
#include "frame.hpp"

#include "hvx/msgtext.hpp"
#include "hvx/pyops.hpp"
#include "hvx/signature.hpp"

#include <array>

namespace molvane {
namespace {

// Names of the server attributes, requests, error types and keys that this file looks up, held
// once in the kit so that each lookup reuses the same Name objects.
struct PolicyNames {
    hvx::Name error_msgs{"_error_msgs"};
    hvx::Name is_ancestor{"_is_ancestor"};
    hvx::Name is_descendant{"_is_descendant"};
    hvx::Name is_leaf_ctx{"_is_leaf_ctx"};
    hvx::Name stop_ctx{"_stop_ctx"};
    hvx::Name handle_unexpected_stop{"_handle_unexpected_stop"};
    hvx::Name stop_open_contexts{"_stop_open_contexts"};
    hvx::Name stop_dovrikhandlersection{"_stop_dovrikhandlersection"};
    hvx::Name ctx_stack{"ctx_stack"};
    hvx::Name cur_ctx_op{"cur_ctx"};
    hvx::Name name_attr{"__name__"};
    hvx::Name duplicate_id{"duplicate_id"};
    hvx::Name no_initinfo{"no_initinfo"};
    hvx::Name no_runinfo{"no_runinfo"};
    hvx::Name duplicate_dovrikhandler{"duplicate_dovrikhandler"};
    hvx::Name invalid_operation{"invalid_operation"};
    hvx::Name log_error{"log_error"};
};

// State shared by every operation that define_policy binds: each lambda captures the same
// shared_ptr, and define_policy fills stops and tag_stops before any operation is registered.
struct PolicyKit {
    KitRef kit;
    PolicyNames p;
    // error_msg returns this when err_type matches none of the types it knows, and still logs it
    // when log_error is true.
    py::str unknown_error{"Unknown error."};
    // The stop request of each context kind, tested in this order.
    std::vector<std::pair<py::object, hvx::Name>> stops;
    // stop_open_contexts: the stop request of each tag.
    py::dict tag_stops;
    // close_down_to hands a stop request for one of these tags its result through set_result
    // instead of inside the request.
    std::array<py::str, 4> common_tags{py::str("commonSetup"), py::str("commonCleanup"),
                                       py::str("commonVerify"), py::str("commonModify")};
    // auto_mode and errored fill each result that new_result builds, so every context closed by
    // stop_open_contexts ends as 'errored' in mode 'auto'.
    py::str auto_mode{"auto"};
    py::str errored{"errored"};
    // stop_open_contexts raises this as HalvexError when clients.root is None.
    py::str no_root{"No client has registered with the server: there are no open contexts to stop."};
};
using PolicyKitRef = std::shared_ptr<PolicyKit>;

// self.name(*args, **named)
py::object call_named(py::handle self, const hvx::Name &name, py::tuple args, py::dict named) {
    // The method is looked up on self at call time, so an override on a subclass or on the
    // instance is the one that runs.
    py::object fn = hvx::get_attr(self, name);
    return hvx::steal_or_throw(PyObject_Call(fn.ptr(), args.ptr(), named.ptr()));
}

// The details a request type reads: absent ones are empty objects, and a
// type that needs one the caller left out fails with KeyError naming it.
class Details {
  public:
    // Holds the keyword details of one request; get and need read them without changing the
    // dictionary.
    explicit Details(py::dict d) : d_(std::move(d)) {}
    py::object get(const hvx::Name &name) const {
        // A null result with no error set means the key is absent; a null result with an error set
        // (an unhashable key, for example) is rethrown.
        PyObject *v = PyDict_GetItemWithError(d_.ptr(), name.ptr());
        if (v == nullptr && PyErr_Occurred() != nullptr) {
            throw py::error_already_set();
        }
        // Borrowing a null pointer gives an empty object, which need then tests with !v.
        return py::reinterpret_borrow<py::object>(v);
    }
    py::object need(const hvx::Name &name) const {
        py::object v = get(name);
        if (!v) {
            // The KeyError carries the missing name itself: invalid_stop_request sent without
            // cur_ctx, for example, fails with KeyError('cur_ctx').
            PyErr_SetObject(PyExc_KeyError, name.ptr());
            throw py::error_already_set();
        }
        return v;
    }

  private:
    py::dict d_;
};

// The level of a value in the server's hierarchy: the position of the kind
// (a class given itself, an element by its exact class); -1 for none.
Py_ssize_t level_of(const Kit &kit, py::handle self, py::handle value) {
    // A class is matched as given, and anything else by its exact type, so an instance of a
    // subclass of a hierarchy entry gets -1.
    py::handle kind =
        PyType_Check(value.ptr()) ? value : py::handle(reinterpret_cast<PyObject *>(Py_TYPE(value.ptr())));
    // The hierarchy is read from the server on each call, so the levels follow the server's
    // current hierarchy.
    py::object hierarchy = hvx::get_attr(self, kit.n.hierarchy);
    Py_ssize_t i = 0;
    // Entries are compared by identity. With hierarchy [TestSuite, TestScript, Kavrin], a Kavrin
    // element gets 2 and a TestSuite element gets 0.
    for (py::handle entry : hierarchy) {
        if (entry.is(kind)) {
            return i;
        }
        ++i;
    }
    return -1;
}

// v holds err_type, log_error, clienthost and pid in signature order; rest holds every other
// keyword, which Details reads as the values of the message.
py::object error_msg(const PolicyKit &pk, py::object self, const std::vector<py::object> &v, py::dict rest) {
    const Kit &kit = *pk.kit;
    const PolicyNames &p = pk.p;
    const py::object &err_type = v[0], &log_error = v[1], &clienthost = v[2], &pid = v[3];
    Details details(rest);
    // get_current_context is asked for only by the types whose message shows the caller's current
    // context.
    auto current_of_client = [&] {
        return hvx::call_method(self, kit.n.get_current_context, clienthost, pid);
    };
    // The format of each type is self._error_msgs[type], indexed by the type's name.
    auto format_of = [&](const hvx::Name &type) {
        return hvx::steal_or_throw(PyObject_GetItem(hvx::get_attr(self, p.error_msgs).ptr(), type.ptr()));
    };

    py::object message;
    const hvx::Name *type = nullptr;
    py::tuple values;
    // Each branch fixes the type and the values in the order its format expects;
    // invalid_stop_request, for example, formats (received_ctx, cur_ctx).
    if (hvx::same_or_equal(err_type, kit.n.invalid_stop_request)) {
        type = &kit.n.invalid_stop_request;
        values = py::make_tuple(details.need(kit.n.received_ctx), details.need(kit.n.cur_ctx));
    } else if (hvx::same_or_equal(err_type, kit.n.invalid_start_request)) {
        type = &kit.n.invalid_start_request;
        values = py::make_tuple(details.need(kit.n.received_ctx), details.need(kit.n.cur_ctx));
    } else if (hvx::same_or_equal(err_type, p.duplicate_id)) {
        type = &p.duplicate_id;
        py::object received = details.need(kit.n.received_ctx);
        py::object id = details.need(kit.n.id);
        values = py::make_tuple(received, id, current_of_client());
    } else if (hvx::same_or_equal(err_type, p.no_initinfo)) {
        type = &p.no_initinfo;
        values = py::make_tuple(current_of_client());
    } else if (hvx::same_or_equal(err_type, p.no_runinfo)) {
        type = &p.no_runinfo;
        values = py::make_tuple(current_of_client());
    } else if (hvx::same_or_equal(err_type, p.duplicate_dovrikhandler)) {
        type = &p.duplicate_dovrikhandler;
        py::object tag = details.need(kit.n.tag);
        py::object name = details.need(kit.n.name);
        values = py::make_tuple(tag, name, current_of_client());
    } else if (hvx::same_or_equal(err_type, p.invalid_operation)) {
        type = &p.invalid_operation;
        values = py::make_tuple(details.need(kit.n.operation), details.need(kit.n.cur_ctx));
    }
    // type stays null only when no branch matched.
    if (type == nullptr) {
        message = pk.unknown_error;
    } else {
        // This is the str % tuple operation: a format whose placeholders do not match the number
        // of values raises TypeError, which propagates.
        message = hvx::steal_or_throw(PyUnicode_Format(format_of(*type).ptr(), values.ptr()));
    }
    // log_error defaults to True in the signature, so callers get a logged warning unless they
    // pass False.
    if (hvx::truthy(log_error)) {
        hvx::call_method(hvx::get_attr(self, kit.n.log), kit.n.warning, message);
    }
    return message;
}

// Builds InvalidOperationError(host, pid, message) and raises it, so control never comes back to
// the caller.
[[noreturn]] void refuse_strictly(const Kit &kit, py::handle host, py::handle pid, py::handle message) {
    hvx::raise(hvx::call(kit.InvalidOperationError, host, pid, message));
}

// Returns None on every path that does not raise; the message is always built, and so logged,
// before strictness is checked.
py::object handle_invalid_request(const PolicyKit &pk, py::object self, py::object request_type,
                                  py::dict rest) {
    const Kit &kit = *pk.kit;
    const Names &n = kit.n;
    const PolicyNames &p = pk.p;
    Details details(rest);
    // `pid` wins over its other name `client_pid`.
    {
        py::object pid = details.get(n.pid);
        if (!pid) {
            pid = details.get(n.client_pid);
        }
        py::dict with_pid = py::dict(rest);
        if (pid) {
            with_pid[n.pid] = pid;
        }
        details = Details(with_pid);
    }
    // Strictness is read from self at each check and compared with kit.strict; any other value is
    // treated as Lenient.
    auto strict = [&] {
        return hvx::same_or_equal(hvx::get_attr(self, n.strictness), kit.strict);
    };
    // Only the listed keys go to _error_msg, each required, so a missing one raises KeyError
    // before any message is made. The call goes by name, so an override of _error_msg runs.
    auto build = [&](const hvx::Name &type, std::initializer_list<const hvx::Name *> keys) {
        py::dict named;
        for (const hvx::Name *key : keys) {
            named[*key] = details.need(*key);
        }
        return call_named(self, n.error_msg, py::make_tuple(type.str()), named);
    };

    // A start request and a stop request share this path; they differ only in the message type and
    // in the lenient stop handling.
    const bool start = hvx::same_or_equal(request_type, n.invalid_start_request);
    if (start || hvx::same_or_equal(request_type, n.invalid_stop_request)) {
        py::object message =
            build(start ? n.invalid_start_request : n.invalid_stop_request, {&n.cur_ctx, &n.received_ctx});
        // In Strict mode every context of the client, and of its descendant clients, is closed
        // before the refusal is raised, so nothing after this block runs for that case.
        if (strict()) {
            py::object host = details.need(n.clienthost), pid = details.need(n.pid);
            hvx::call_method(self, n.stop_client, host, pid);
            refuse_strictly(kit, host, pid, message);
        }
        // In Lenient mode a stop request is handed to _handle_unexpected_stop without cur_ctx, so
        // the handler looks the current context up itself; a start request is only logged.
        if (!start) {
            hvx::call_method(self, p.handle_unexpected_stop, details.need(n.clienthost), details.need(n.pid),
                             details.need(n.received_ctx));
        }
        return py::none();
    }
    py::object message;
    if (hvx::same_or_equal(request_type, p.no_initinfo)) {
        message = build(p.no_initinfo, {&n.clienthost, &n.pid});
    } else if (hvx::same_or_equal(request_type, p.no_runinfo)) {
        message = build(p.no_runinfo, {&n.clienthost, &n.pid});
    } else if (hvx::same_or_equal(request_type, p.duplicate_dovrikhandler)) {
        message = build(p.duplicate_dovrikhandler, {&n.clienthost, &n.pid, &n.tag, &n.name});
    } else if (hvx::same_or_equal(request_type, p.invalid_operation)) {
        message = build(p.invalid_operation, {&n.operation, &n.cur_ctx});
    } else if (hvx::same_or_equal(request_type, p.duplicate_id)) {
        // duplicate_id sends the __name__ of received_ctx, not the object itself, so its format
        // shows the kind's name.
        py::dict named;
        named[n.received_ctx] = hvx::get_attr(details.need(n.received_ctx), p.name_attr);
        named[n.id] = details.need(n.id);
        named[n.clienthost] = details.need(n.clienthost);
        named[n.pid] = details.need(n.pid);
        message = call_named(self, n.error_msg, py::make_tuple(p.duplicate_id.str()), named);
    } else {
        return py::none();
    }
    // These types are refused in Strict mode without stopping the client, unlike a start or stop
    // request in a wrong context.
    if (strict()) {
        refuse_strictly(kit, details.need(n.clienthost), details.need(n.pid), message);
    }
    return py::none();
}

// The top of the client's own stack is `ctx` itself.
bool owns_top(const PolicyKit &pk, py::handle self, py::handle host, py::handle pid, py::handle ctx) {
    const Kit &kit = *pk.kit;
    // find_client gives None for an unknown client, and then nothing counts as its top.
    py::object node = hvx::call_method(hvx::get_attr(self, kit.n.clients), kit.n.find_client, host, pid);
    if (node.is_none()) {
        return false;
    }
    py::object stack = hvx::get_attr(node, pk.p.ctx_stack);
    Py_ssize_t size = py::len(stack);
    // The size test comes first, so an empty stack is never indexed; the top is compared with ctx
    // by identity.
    return size > 0 && py::object(stack[py::int_(size - 1)]).is(ctx);
}

// Lenient handling of a stop request for a kind that is not current. Only
// the client's own contexts are closed: a context seen through the parent
// client belongs to that client, and a round that removes nothing ends the
// closing instead of repeating it for ever.
void handle_unexpected_stop(const PolicyKit &pk, py::object self, py::object host, py::object pid,
                            py::object received, py::object cur) {
    const Kit &kit = *pk.kit;
    const PolicyNames &p = pk.p;
    // The Python default of cur_ctx is None, and then the current context is looked up.
    if (cur.is_none()) {
        cur = hvx::call_method(self, kit.n.get_current_context, host, pid);
    }
    auto ancestor = [&](py::handle a, py::handle b) {
        return hvx::truthy(hvx::call_method(self, p.is_ancestor, a, b));
    };
    // received is higher in the hierarchy than the current context, for example a testscript stop
    // while a testcase is open: the contexts are closed from the current one upward.
    if (ancestor(received, cur)) {
        bool stalled = false;
        // The loop goes on while the current context is below received, or is a leaf kind
        // (QoHandler, DovrikHandlerSection, Clean). Once cur is None, both tests fail and the loop
        // ends.
        while (ancestor(received, cur) || hvx::truthy(hvx::call_method(self, p.is_leaf_ctx, cur))) {
            if (!owns_top(pk, self, host, pid, cur)) {
                stalled = true;
                break;
            }
            // The stop goes through _stop_ctx by name, so an override decides how each context is
            // closed.
            hvx::call_method(self, p.stop_ctx, cur, host, pid);
            py::object next = hvx::call_method(self, kit.n.get_current_context, host, pid);
            // If the stop did not change the current context, the closing ends here rather than
            // calling the same stop again.
            if (next.is(cur)) {
                stalled = true;
                break;
            }
            cur = next;
        }
        // After a normal end, cur is the context at received's level, so this closes the context
        // that the request named when the client still owns it.
        if (!stalled && owns_top(pk, self, host, pid, cur)) {
            hvx::call_method(self, p.stop_ctx, cur, host, pid);
        }
    } else if (hvx::truthy(hvx::call_method(self, p.is_descendant, received, cur))) {
        py::dict named;
        named[kit.n.received_ctx] = received;
        named[kit.n.cur_ctx] = cur;
        call_named(self, kit.n.error_msg, py::make_tuple(kit.n.invalid_stop_request.str()), named);
    } else {
        // This case is reached when either value is outside the hierarchy (level -1), because then
        // neither relation holds.
        hvx::call_method(
            hvx::get_attr(self, kit.n.log), kit.n.warning,
            hvx::concat_text({"Could not determine the relationship between ", received, " and ", cur}));
    }
}

// Only the first entry of stops whose kind ctx matches is used; a context that matches none is
// left open without any message.
void stop_ctx(const PolicyKit &pk, py::object self, py::object ctx, py::object host, py::object pid) {
    const Kit &kit = *pk.kit;
    for (const auto &[kind, stop] : pk.stops) {
        if (!is_kind(ctx, kind)) {
            continue;
        }
        // The DovrikHandlerSection stop takes host and pid directly. The other stops take the
        // request that client_request builds from them.
        if (kind.is(kit.DovrikHandlerSection)) {
            hvx::call_method(self, stop, host, pid);
        } else {
            hvx::call_method(self, stop, client_request(kit, host, pid));
        }
        return;
    }
}

// Each call returns a new dictionary, because close_down_to removes the result from the request
// and puts a fresh one back.
py::object new_result(const PolicyKit &pk) {
    py::dict result;
    result[pk.kit->n.mode] = pk.auto_mode;
    result[pk.kit->n.value] = pk.errored;
    return result;
}

// Tags are compared by identity or equality with each of the four common tags.
bool is_common_tag(const PolicyKit &pk, py::handle tag) {
    for (const py::str &common : pk.common_tags) {
        if (hvx::same_or_equal(tag, common)) {
            return true;
        }
    }
    return false;
}

// Close one child's contexts down to the target. False when the closing
// ended early (an error, a tag without stop request, a stop that removed
// nothing); the error is dropped: a logged stop request has logged it.
bool close_down_to(const PolicyKit &pk, py::handle self, py::handle child, py::handle target,
                   py::handle stop_calls) {
    const Kit &kit = *pk.kit;
    const Names &n = kit.n;
    // One request, holding clienthost, pid and result, is reused for every stop made for this
    // child.
    py::dict request;
    request[n.clienthost] = hvx::get_attr(child, n.host);
    request[n.pid] = hvx::get_attr(child, n.pid);
    request[n.result] = new_result(pk);
    // The current context is read from the child node itself, and the closing goes on until that
    // context is target, by identity.
    py::object ctx = hvx::call_method(child, pk.p.cur_ctx_op);
    try {
        while (!ctx.is(target)) {
            py::object tag = hvx::get_attr(ctx, n.tag);
            // stop_calls[tag] raises KeyError for a tag with no stop request; the handler below
            // turns that into false.
            py::object stop = hvx::steal_or_throw(PyObject_GetItem(stop_calls.ptr(), tag.ptr()));
            // A string entry names a method of self, looked up at call time; any other value is
            // called as it is.
            if (PyUnicode_Check(stop.ptr())) {
                stop = py::getattr(self, stop);
            }
            // For a common tag the result goes through set_result first and is removed from the
            // request, so the stop gets only clienthost and pid; a fresh result is then put back
            // for the next stop.
            if (is_common_tag(pk, tag)) {
                hvx::call_method(self, n.set_result, request);
                PyDict_DelItem(request.ptr(), n.result.ptr());
                hvx::call(stop, request);
                request[n.result] = new_result(pk);
            } else {
                hvx::call(stop, request);
            }
            py::object next = hvx::call_method(child, pk.p.cur_ctx_op);
            // A stop that left the same current context ends this child's closing, which keeps the
            // loop from repeating it.
            if (next.is(ctx)) {
                return false;
            }
            ctx = next;
        }
    } catch (py::error_already_set &e) {
        // Only Exception subclasses are absorbed; KeyboardInterrupt and SystemExit still
        // propagate.
        if (!e.matches(PyExc_Exception)) {
            throw;
        }
        return false;
    }
    return true;
}

void stop_open_contexts_below(const PolicyKit &pk, py::object self, py::object root, py::object stop_calls) {
    const Names &n = pk.kit->n;
    // target is read once, before any child is closed, so every direct child is brought down to
    // the root's context as it stood at the start.
    py::object target = hvx::call_method(root, pk.p.cur_ctx_op);
    py::object children = hvx::get_attr(root, n.children);
    for (Py_ssize_t i = 0; i < py::len(children); ++i) {
        py::object child = children[py::int_(i)];
        // The recursion runs only for a child that reached its target and has children of its own.
        // It goes through _stop_open_contexts by name, with the child as the new root, so the
        // grandchildren are brought down to the child's context.
        if (close_down_to(pk, self, child, target, stop_calls) &&
            py::len(hvx::get_attr(child, n.children)) > 0) {
            hvx::call_method(self, pk.p.stop_open_contexts, child, stop_calls);
        }
    }
}

}  // namespace

// Registers the policy operations on cls; every lambda shares the one PolicyKit built here.
void define_policy(const KitRef &kitref, py::handle cls) {
    auto pk = std::make_shared<PolicyKit>();
    pk->kit = kitref;
    const Kit &kit = *kitref;
    // A step is closed by its own stop request too: without it a step left
    // open by a stopped client would only be dropped from the stack.
    const std::pair<const py::object *, const char *> stops[] = {
        {&kit.TestSuite, "stop_testsuite"},   {&kit.Grenvik, "stop_grenvik"},
        {&kit.TestScript, "stop_testscript"}, {&kit.Kavrin, "stop_testcase"},
        {&kit.Mardovin, "stop_subtest"},      {&kit.Quarnel, "stop_quarnel"},
        {&kit.Rastavel, "stop_rastavel"},     {&kit.Zorbel, "stop_zorbel"},
        {&kit.QoHandler, "stop_qohandler"},   {&kit.DovrikHandlerSection, "_stop_dovrikhandlersection"},
        {&kit.Clean, "stop_clean"},
    };
    // The order of stops is kept, and stop_ctx takes the first kind that matches, so a kind listed
    // earlier wins over one listed later.
    for (const auto &[kind, name] : stops) {
        pk->stops.emplace_back(*kind, hvx::Name(name));
    }
    // The sections of a testcase or subtest ("setup", "cleanup") close like
    // any other section.
    const std::pair<const char *, const char *> tags[] = {
        {"testsuite", "stop_testsuite"},
        {"grenvik", "stop_grenvik"},
        {"testscript", "stop_testscript"},
        {"commonSetup", "stop_commonsetup"},
        {"commonCleanup", "stop_commoncleanup"},
        {"commonVerify", "stop_commonverify"},
        {"commonModify", "stop_commonmodify"},
        {"subSection", "stop_rastavel"},
        {"testcase", "stop_testcase"},
        {"subtest", "stop_subtest"},
        {"section", "stop_quarnel"},
        {"setup", "stop_quarnel"},
        {"cleanup", "stop_quarnel"},
        {"step", "stop_zorbel"},
        {"setupHandler", "stop_setuphandler"},
        {"prerunHandler", "stop_prerunhandler"},
        {"postrunHandler", "stop_postrunhandler"},
        {"reportHandler", "stop_reporthandler"},
        {"pretestHandler", "stop_pretesthandler"},
        {"posttestHandler", "stop_posttesthandler"},
        {"pretestcaseHandler", "stop_pretestcasehandler"},
        {"posttestcaseHandler", "stop_posttestcasehandler"},
        {"kavrinHandler", "stop_kavrinhandler"},
        {"qohandler", "stop_qohandler"},
        {"clean", "stop_clean"},
    };
    // The values are kept as method names, so close_down_to resolves each one on the server at the
    // time of the stop.
    for (const auto &[tag, name] : tags) {
        pk->tag_stops[py::str(tag)] = py::str(name);
    }

    const py::object none = py::none();
    // bind puts err_type, log_error (default True), clienthost and pid (default None) into the
    // vector in that order, and every other keyword into rest.
    auto sig_error_msg = std::make_shared<hvx::Signature>(
        "Molvane._error_msg",
        std::vector<hvx::Signature::Param>{
            {"err_type", py::object()}, {"log_error", py::bool_(true)}, {"clienthost", none}, {"pid", none}},
        true);
    op(kit, cls, "_error_msg", Kind::Internal, Logged::No,
       [pk, sig_error_msg](py::object self, py::args args, py::kwargs kwargs) {
           py::dict rest;
           std::vector<py::object> v = sig_error_msg->bind(args, kwargs, &rest);
           return error_msg(*pk, self, v, rest);
       });
    // None is an ancestor of anything, and nothing other than None is an ancestor of None.
    // Otherwise a kind needs a strictly smaller level: levels 0 and 2 give true, and -1 on either
    // side gives false.
    op(
        kit, cls, "_is_ancestor", Kind::Internal, Logged::No,
        [pk](py::object self, py::object elt1, py::object elt2) {
            if (elt1.is_none()) {
                return true;
            }
            if (elt2.is_none()) {
                return false;
            }
            Py_ssize_t a = level_of(*pk->kit, self, elt1), b = level_of(*pk->kit, self, elt2);
            return a >= 0 && b >= 0 && a < b;
        },
        py::arg("elt1"), py::arg("elt2"));
    // This mirrors _is_ancestor: None is a descendant of nothing, and anything is a descendant of
    // None. Otherwise a kind needs a strictly larger level.
    op(
        kit, cls, "_is_descendant", Kind::Internal, Logged::No,
        [pk](py::object self, py::object elt1, py::object elt2) {
            if (elt1.is_none()) {
                return false;
            }
            if (elt2.is_none()) {
                return true;
            }
            Py_ssize_t a = level_of(*pk->kit, self, elt1), b = level_of(*pk->kit, self, elt2);
            return a >= 0 && b >= 0 && a > b;
        },
        py::arg("elt1"), py::arg("elt2"));
    op(
        kit, cls, "_handle_unexpected_stop", Kind::Internal, Logged::No,
        [pk](py::object self, py::object clienthost, py::object pid, py::object received_ctx,
             py::object cur_ctx) {
            handle_unexpected_stop(*pk, self, clienthost, pid, received_ctx, cur_ctx);
        },
        py::arg("clienthost"), py::arg("pid"), py::arg("received_ctx"), py::arg("cur_ctx") = none);
    op(
        kit, cls, "stop_client", Kind::Positional, Logged::No,
        [pk](py::object self, py::object clienthost, py::object pid) {
            const Names &n = pk->kit->n;
            // terminate_client returns (node, context) pairs. Each context is closed with the host
            // and pid of its own node, so a descendant client's contexts are stopped as that
            // client's own.
            py::object unwinding =
                hvx::call_method(hvx::get_attr(self, n.clients), n.terminate_client, clienthost, pid);
            for (py::handle pair : unwinding) {
                py::object node = pair[py::int_(0)];
                hvx::call_method(self, pk->p.stop_ctx, pair[py::int_(1)], hvx::get_attr(node, n.host),
                                 hvx::get_attr(node, n.pid));
            }
        },
        py::arg("clienthost"), py::arg("pid"),
        "Close every open context of the client and of its descendant clients, and mark them terminated.");
    op(
        kit, cls, "_is_leaf_ctx", Kind::Internal, Logged::No,
        [pk](py::object self, py::object cur_ctx) {
            // These leaf kinds are the ones that _handle_unexpected_stop closes even when they are
            // not below the received kind.
            const Kit &kit = *pk->kit;
            return is_kind(cur_ctx, kit.QoHandler) || is_kind(cur_ctx, kit.DovrikHandlerSection) ||
                   is_kind(cur_ctx, kit.Clean);
        },
        py::arg("cur_ctx"));
    op(
        kit, cls, "_stop_ctx", Kind::Internal, Logged::No,
        [pk](py::object self, py::object ctx, py::object clienthost, py::object pid) {
            stop_ctx(*pk, self, ctx, clienthost, pid);
        },
        py::arg("ctx"), py::arg("clienthost"), py::arg("pid"));
    // Only request_type is bound by position or name; every other keyword goes into rest for
    // handle_invalid_request.
    auto sig_invalid = std::make_shared<hvx::Signature>(
        "Molvane._handle_invalid_request", std::vector<hvx::Signature::Param>{{"request_type", py::object()}},
        true);
    op(kit, cls, "_handle_invalid_request", Kind::Internal, Logged::No,
       [pk, sig_invalid](py::object self, py::args args, py::kwargs kwargs) {
           py::dict rest;
           std::vector<py::object> v = sig_invalid->bind(args, kwargs, &rest);
           return handle_invalid_request(*pk, self, v[0], rest);
       });
    request(
        kit, cls, "stop_open_contexts", Logged::No,
        [pk](py::object self, py::object kwargs) {
            const Names &n = pk->kit->n;
            // The root is read from self.clients on each request; without a registered client the
            // request fails before anything is closed.
            py::object root = hvx::get_attr(hvx::get_attr(self, n.clients), n.root);
            if (root.is_none()) {
                hvx::raise(hvx::call(pk->kit->HalvexError, pk->no_root));
            }
            // Each call gets a copy of tag_stops, so a change made to stop_calls during a run
            // leaves the kit's table as it was.
            hvx::call_method(self, pk->p.stop_open_contexts, root, py::dict(pk->tag_stops));
        },
        "Bring every client below the root client down to its parent's current context, closing each context "
        "with the result 'errored'.");
    op(
        kit, cls, "_stop_open_contexts", Kind::Internal, Logged::No,
        [pk](py::object self, py::object root, py::object stop_calls) {
            // This is the recursive step that stop_open_contexts_below calls by name for each
            // child that has children.
            stop_open_contexts_below(*pk, self, root, stop_calls);
        },
        py::arg("root"), py::arg("stop_calls"));
}

}  // namespace molvane
