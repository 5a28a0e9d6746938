// The shared request frame: see frame.hpp.
#include "frame.hpp"

#include <string>

namespace molvane {

// Stores `op` on the class under `name`. When `logged` is Yes, the stored attribute is the result
// of calling `log_it` with `op`, which is the decorator applied at load; otherwise `op` is stored
// unchanged.
void attach(const Kit &kit, py::handle cls, const char *name, Kind kind, Logged logged, py::object op) {
    // A declaration that contradicts its name is a fault of this module,
    // found when the module loads rather than by a remote caller.
    const bool internal = name[0] == '_';
    // For example, "_start_dovrikhandlersection" with Kind::Internal passes, and so does
    // "start_clean" with Kind::Request. "start_clean" declared Internal, or "_x" declared Request,
    // throws, which stops the module load.
    if (internal != (kind == Kind::Internal)) {
        throw std::logic_error(std::string("operation ") + name + " declared with the wrong kind");
    }
    py::setattr(cls, name, logged == Logged::Yes ? hvx::call(kit.log_it, op) : op);
}

// Each Rule becomes a (name, flag, type) tuple in the order given; for example {"pid", 1, str}
// gives ("pid", 1, str). The validator receives the list as one value.
py::list rules(std::initializer_list<Rule> items) {
    py::list spec;
    for (const Rule &r : items) {
        spec.append(py::make_tuple(py::str(r.name), py::int_(r.flag), r.type));
    }
    return spec;
}

py::object str_type() {
    // The borrow adds a reference to the interpreter's static type object, so dropping the
    // returned object never releases the interpreter's own reference.
    return py::reinterpret_borrow<py::object>(reinterpret_cast<PyObject *>(&PyUnicode_Type));
}

py::object int_type() {
    return py::reinterpret_borrow<py::object>(reinterpret_cast<PyObject *>(&PyLong_Type));
}

py::object dict_type() {
    return py::reinterpret_borrow<py::object>(reinterpret_cast<PyObject *>(&PyDict_Type));
}

void validate(const Kit &kit, py::handle spec, py::handle kwargs) {
    // The request dictionary is spread as keyword arguments and the spec is passed positionally,
    // giving `validate(spec, **kwargs)`.
    hvx::call_with_mapping(kit.validate, kwargs, py::make_tuple(spec));
}

Caller caller_of(const Kit &kit, py::handle kwargs) {
    // Both values are looked up by key through the mapping protocol and returned unconverted. A
    // missing key makes the lookup return null, which `steal_or_throw` turns into a raised error.
    return {hvx::steal_or_throw(PyObject_GetItem(kwargs.ptr(), kit.n.clienthost.ptr())),
            hvx::steal_or_throw(PyObject_GetItem(kwargs.ptr(), kit.n.pid.ptr()))};
}

py::dict client_request(const Kit &kit, py::handle host, py::handle pid) {
    py::dict request;
    request[kit.n.clienthost] = host;
    request[kit.n.pid] = pid;
    return request;
}

py::object current(const Kit &kit, py::handle self, const Caller &who) {
    return hvx::call_method(self, kit.n.get_current_context, who.host, who.pid);
}

void push(const Kit &kit, py::handle self, py::handle ctx, const Caller &who) {
    hvx::call_method(self, kit.n.push_context, ctx, who.host, who.pid);
}

py::object pop(const Kit &kit, py::handle self, const Caller &who) {
    return hvx::call_method(self, kit.n.pop_context, who.host, who.pid);
}

bool is_kind(py::handle obj, py::handle cls) {
    // A result of -1 means the check itself failed, for example when `cls` is not a class. The
    // pending interpreter error is raised as error_already_set.
    int r = PyObject_IsInstance(obj.ptr(), cls.ptr());
    if (r < 0) {
        throw py::error_already_set();
    }
    return r == 1;
}

py::object refuse(const Kit &kit, py::handle self, const hvx::Name &type,
                  std::initializer_list<Detail> details) {
    // Details become keyword arguments in the order given. A repeated name keeps the later value.
    py::dict named;
    for (const auto &[name, value] : details) {
        named[*name] = value;
    }
    // The handler is looked up on the object at each refusal. `type` is its only positional
    // argument, and its return value is passed back so a request can return it directly.
    py::object handler = hvx::get_attr(self, kit.n.handle_invalid_request);
    return hvx::steal_or_throw(PyObject_Call(handler.ptr(), py::make_tuple(type.str()).ptr(), named.ptr()));
}

py::object refuse_start(const Kit &kit, py::handle self, py::handle cur, py::handle received,
                        const Caller &who) {
    // The start and stop refusals send the same four details in the same order: current context,
    // received context, host, pid.
    return refuse(kit, self, kit.n.invalid_start_request,
                  {{&kit.n.cur_ctx, cur},
                   {&kit.n.received_ctx, received},
                   {&kit.n.clienthost, who.host},
                   {&kit.n.pid, who.pid}});
}

py::object refuse_stop(const Kit &kit, py::handle self, py::handle cur, py::handle received,
                       const Caller &who) {
    return refuse(kit, self, kit.n.invalid_stop_request,
                  {{&kit.n.cur_ctx, cur},
                   {&kit.n.received_ctx, received},
                   {&kit.n.clienthost, who.host},
                   {&kit.n.pid, who.pid}});
}

}  // namespace molvane
