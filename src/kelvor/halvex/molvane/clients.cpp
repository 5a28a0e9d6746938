// The client registry tree: one node per registered client process, each
// with its own context stack, linked to the node of the process that started
// it. A client whose own stack is empty works inside its parent's current
// context.
//
// The tree only refers to contexts; the report tree owns them. Nodes are
// ordinary interpreter objects whose fields live in their __dict__; the hot
// paths (lookup, current context, push, pop) run here without calling back
// into the interpreter for each node.
#include "frame.hpp"

#include "hvx/msgtext.hpp"
#include "hvx/pyops.hpp"

namespace molvane {
namespace {

// Interned attribute and method names used on nodes and trees. They are held in the shared
// TreeKit, so they are made once when the module defines its classes and reused by every lookup.
struct TreeNames {
    hvx::Name host{"host"};
    hvx::Name pid{"pid"};
    hvx::Name parent{"parent"};
    hvx::Name ctx_stack{"ctx_stack"};
    hvx::Name terminated{"terminated"};
    hvx::Name children{"children"};
    hvx::Name root{"root"};
    hvx::Name size{"size"};
    hvx::Name verbose{"verbose"};
    hvx::Name set_parent{"set_parent"};
    hvx::Name terminate{"terminate"};
    hvx::Name str_{"__str__"};
};

// State shared by every method of both classes, through the lambdas that capture it: the module
// kit, the names, the node class, the per-name operations and the fixed texts that the tree prints
// or returns.
struct TreeKit {
    KitRef kit;
    TreeNames n;
    // Filled in by define_node before any method can run. set_parent and add_child check their
    // argument against it, and add_client creates nodes from it.
    py::object node_class;  // ClientNode, set once it exists
    // The node operations the tree runs inline while a node's class still
    // uses them; a replacement is called by name.
    std::unique_ptr<hvx::BaseOp> add_ctx_op, pop_ctx_op, cur_ctx_op;
    // Printed by add_ctx in place of a push on a terminated node. The call then returns normally,
    // with no exception.
    py::str terminated_line{"This client is terminated. Can't add ctx"};
    py::str empty_tree{"Empty ClientsTree"};
    py::str tab{"\t"};
    py::str newline{"\n"};
};
using TreeKitRef = std::shared_ptr<TreeKit>;

// set_parent and add_child raise a bare TypeError through this when their argument is not of the
// node class.
[[noreturn]] void type_error_without_message() {
    PyErr_SetNone(PyExc_TypeError);
    throw py::error_already_set();
}

// The top of a stack, or an empty object for an empty one.
py::object top_of(py::handle stack) {
    // An exact list is read through its slots without any interpreter call. Any other sequence
    // goes through len() and [-1].
    if (PyList_CheckExact(stack.ptr())) {
        Py_ssize_t n = PyList_GET_SIZE(stack.ptr());
        if (n == 0) {
            return py::object();
        }
        // The item gets its own reference here, so the returned top stays alive after a later pop
        // removes it from the list.
        return py::reinterpret_borrow<py::object>(PyList_GET_ITEM(stack.ptr(), n - 1));
    }
    if (py::len(stack) == 0) {
        return py::object();
    }
    return stack[py::int_(-1)];
}

// Requires a non-empty stack. pop_ctx and Unwinding::next both check top_of first.
py::object pop_top(py::handle stack) {
    if (PyList_CheckExact(stack.ptr())) {
        Py_ssize_t n = PyList_GET_SIZE(stack.ptr());
        // The top takes its own reference before the slot is deleted, because the deletion drops
        // the list's reference to it.
        py::object top = py::reinterpret_borrow<py::object>(PyList_GET_ITEM(stack.ptr(), n - 1));
        // A null value deletes the slice [n-1, n), the same as del stack[-1].
        if (PyList_SetSlice(stack.ptr(), n - 1, n, nullptr) < 0) {
            throw py::error_already_set();
        }
        return top;
    }
    return stack.attr("pop")();
}

void print_line(const TreeKit &tk, py::handle text) {
    hvx::call(tk.kit->builtins_print, text);
}

// Walks up the parent links until some node's own stack is non-empty. Example: a child with an
// empty stack under a parent whose stack is [a, b] gets b. If every stack up to the root is empty,
// the root's parent (None by default) ends the walk with None.
py::object node_cur_ctx(const TreeKit &tk, py::handle node) {
    py::object cur = py::reinterpret_borrow<py::object>(node);
    while (true) {
        py::object top = top_of(hvx::get_attr(cur, tk.n.ctx_stack));
        if (top) {
            return top;
        }
        py::object parent = hvx::get_attr(cur, tk.n.parent);
        if (parent.is_none()) {
            return py::none();
        }
        cur = parent;
    }
}

void add_ctx(const TreeKit &tk, py::handle node, py::handle ctx) {
    // push_client_ctx never reaches a terminated node, because live_node refuses it. This check
    // matters for direct node.add_ctx calls.
    if (hvx::truthy(hvx::get_attr(node, tk.n.terminated))) {
        print_line(tk, tk.terminated_line);
        return;
    }
    py::object stack = hvx::get_attr(node, tk.n.ctx_stack);
    // An exact list is appended in C. Any other stack type goes through its own append method.
    if (PyList_CheckExact(stack.ptr())) {
        if (PyList_Append(stack.ptr(), ctx.ptr()) < 0) {
            throw py::error_already_set();
        }
        return;
    }
    stack.attr("append")(ctx);
}

py::object pop_ctx(const TreeKit &tk, py::handle node) {
    py::object stack = hvx::get_attr(node, tk.n.ctx_stack);
    // Emptiness is tested before pop_top, whose precondition needs a non-empty stack. An empty
    // stack therefore yields None, not the IndexError that list.pop raises.
    if (!top_of(stack)) {
        return py::none();
    }
    return pop_top(stack);
}

// Depth-first, each node before its children; host compared first, and the
// pid only when the hosts are equal. Runs on every request, so it walks the
// children lists directly.
py::object find_from(const TreeKit &tk, py::handle cur, py::handle host, py::handle pid) {
    py::object node_host = hvx::steal_or_throw(PyObject_GetAttr(cur.ptr(), tk.n.host.ptr()));
    if (hvx::same_or_equal(node_host, host)) {
        py::object node_pid = hvx::steal_or_throw(PyObject_GetAttr(cur.ptr(), tk.n.pid.ptr()));
        if (hvx::same_or_equal(node_pid, pid)) {
            return py::reinterpret_borrow<py::object>(cur);
        }
    }
    // The search is pre-order, so the first matching node wins. Example: root (h,1) with children
    // [(h,2), (g,3)], looking for (g,3): the root's host differs, so its pid is not read; (h,2)
    // and its empty subtree miss; (g,3) matches. An exact children list is walked by index, and
    // its size is re-read on each step.
    py::object children = hvx::steal_or_throw(PyObject_GetAttr(cur.ptr(), tk.n.children.ptr()));
    if (PyList_CheckExact(children.ptr())) {
        for (Py_ssize_t i = 0; i < PyList_GET_SIZE(children.ptr()); ++i) {
            py::object child = py::reinterpret_borrow<py::object>(PyList_GET_ITEM(children.ptr(), i));
            py::object found = find_from(tk, child, host, pid);
            // None from a subtree means it has no match. Any other result ends the whole search at
            // once.
            if (!found.is_none()) {
                return found;
            }
        }
        return py::none();
    }
    for (py::handle child : children) {
        py::object found = find_from(tk, child, host, pid);
        if (!found.is_none()) {
            return found;
        }
    }
    return py::none();
}

py::object find(const TreeKit &tk, py::handle tree, py::handle host, py::handle pid) {
    py::object root = hvx::get_attr(tree, tk.n.root);
    // A tree with no root has no nodes to search.
    if (root.is_none()) {
        return py::none();
    }
    return find_from(tk, root, host, pid);
}

// The live node of a client, or UnknownClientError.
py::object live_node(const TreeKit &tk, py::handle tree, py::handle host, py::handle pid) {
    py::object node = find(tk, tree, host, pid);
    // A terminated node stays in the tree and find still returns it. This test is what makes it
    // count as unknown, so UnknownClientError(host, pid) covers both cases.
    if (node.is_none() || hvx::truthy(hvx::get_attr(node, tk.n.terminated))) {
        hvx::raise(hvx::call(tk.kit->UnknownClientError, host, pid));
    }
    return node;
}

void print_if_verbose(const TreeKit &tk, py::handle tree) {
    // When verbose is set, the whole tree is printed through ClientsTree.__str__ after each
    // registration, push and pop.
    if (hvx::truthy(hvx::get_attr(tree, tk.n.verbose))) {
        print_line(tk, py::str(tree));
    }
}

// Sums the stack lengths over the subtree, recursively. Example: a root holding 2 contexts with
// one child holding 1 gives 3.
Py_ssize_t count_from(const TreeKit &tk, py::handle node) {
    Py_ssize_t total = py::len(hvx::get_attr(node, tk.n.ctx_stack));
    for (py::handle child : hvx::get_attr(node, tk.n.children)) {
        total += count_from(tk, child);
    }
    return total;
}

// The unwinding of a node: the pairs (node, context) of its children's
// unwindings first, then its own stack from the top down, one pair per step
// of the consumer. Like a generator, it does the work of a step only when the
// next pair is asked for, and a consumer that stops drawing leaves the rest
// as it is.
class Unwinding {
  public:
    // Without children the unwinding starts at the node's own stack, and its descendants are left
    // alone.
    Unwinding(TreeKitRef tk, py::object node, bool with_children)
        : tk_(std::move(tk)), node_(std::move(node)), phase_(with_children ? Phase::Children : Phase::Own) {}

    py::object next() {
        const TreeNames &n = tk_->n;
        if (phase_ == Phase::Children) {
            while (true) {
                // sub_ iterates the current child's terminate(). An exhausted child is dropped and
                // the index moves on; an error raised inside it propagates out of this step.
                if (sub_) {
                    PyObject *item = PyIter_Next(sub_.ptr());
                    if (item != nullptr) {
                        return py::reinterpret_steal<py::object>(item);
                    }
                    if (PyErr_Occurred() != nullptr) {
                        throw py::error_already_set();
                    }
                    sub_ = py::object();
                    ++child_;
                }
                // The children list is re-read on every step, so the list as it stands at that
                // moment decides which child comes next.
                py::object children = hvx::get_attr(node_, n.children);
                if (child_ >= py::len(children)) {
                    break;
                }
                py::object child = children[py::int_(child_)];
                // terminate is called by name, so a subclass's version runs. Its default unwinds
                // that child's own children too, so the whole subtree goes depth-first,
                // descendants before each node.
                sub_ = py::iter(hvx::call_method(child, n.terminate));
            }
            phase_ = Phase::Own;
        }
        if (phase_ == Phase::Own) {
            py::object stack = hvx::get_attr(node_, n.ctx_stack);
            // The context handed out last is removed only when the next pair is asked for. The
            // consumer therefore handles each pair while that context is still on the node's
            // stack.
            if (handed_) {
                // A consumer that popped the context itself is not followed
                // by a second pop.
                py::object top = top_of(stack);
                // Removal is by identity. Example: c was handed out from [a, c]; if c is still on
                // top it is popped, leaving a. If the consumer already popped c, the top is a, and
                // nothing is popped.
                if (top && top.is(handed_)) {
                    pop_top(stack);
                }
                handed_ = py::object();
            }
            py::object top = top_of(stack);
            if (top) {
                handed_ = top;
                return py::make_tuple(node_, top);
            }
            // The node is marked terminated only here, after its stack is empty. A consumer that
            // stops early leaves the node live. Once Done, every later call raises StopIteration.
            hvx::set_attr(node_, n.terminated, py::bool_(true));
            phase_ = Phase::Done;
        }
        throw py::stop_iteration();
    }

  private:
    enum class Phase { Children, Own, Done };
    TreeKitRef tk_;
    py::object node_;
    Phase phase_;
    // Index into the node's children list of the child currently unwinding.
    Py_ssize_t child_ = 0;
    py::object sub_;
    // The context in the last pair returned, or empty when no pair is outstanding.
    py::object handed_;
};

void define_node(const TreeKitRef &tk, py::module_ &m) {
    const TreeNames &n = tk->n;
    py::object cls =
        hvx::make_class(m, "ClientNode", py::tuple(), {},
                        "One registered client process: its host and pid, its parent client, its own "
                        "context stack (bottom first) and its child clients.");
    tk->node_class = cls;
    tk->kit->ClientNode = cls;

    // parent defaults to None, which ends the walk in node_cur_ctx. Each node gets fresh stack and
    // children lists.
    hvx::def_init(
        cls,
        [tk](py::object self, py::object host, py::object pid, py::object parent) {
            const TreeNames &n = tk->n;
            hvx::set_attr(self, n.host, host);
            hvx::set_attr(self, n.pid, pid);
            hvx::set_attr(self, n.parent, parent);
            hvx::set_attr(self, n.ctx_stack, py::list());
            hvx::set_attr(self, n.terminated, py::bool_(false));
            hvx::set_attr(self, n.children, py::list());
        },
        py::arg("host"), py::arg("pid"), py::arg("parent") = py::none());
    hvx::def(
        cls, "set_parent",
        [tk](py::object self, py::object node) {
            if (!is_kind(node, tk->node_class)) {
                type_error_without_message();
            }
            hvx::set_attr(self, tk->n.parent, node);
        },
        py::arg("node"), "Make `node` (a ClientNode) the parent of this node.");
    hvx::def(
        cls, "add_child",
        [tk](py::object self, py::object child) {
            if (!is_kind(child, tk->node_class)) {
                type_error_without_message();
            }
            // set_parent is called by name, so an override runs. The child's parent is set before
            // the child is appended.
            hvx::call_method(child, tk->n.set_parent, self);
            hvx::get_attr(self, tk->n.children).attr("append")(child);
        },
        py::arg("child"), "Add `child` (a ClientNode) below this node.");
    hvx::def(
        cls, "terminate",
        [tk](py::object self, py::object with_children) {
            // Nothing is popped or marked when this is called. All the work happens as the
            // returned iterator is drawn.
            return Unwinding(tk, self, hvx::truthy(with_children));
        },
        py::arg("_terminate_children") = true,
        "The pairs (node, context) that unwind the node's children and then its own stack, top first; the "
        "node is marked terminated once its stack is empty.");
    hvx::def(
        cls, "add_ctx", [tk](py::object self, py::object ctx) { add_ctx(*tk, self, ctx); }, py::arg("ctx"),
        "Push `ctx` on the node's own stack (never on a terminated node).");
    hvx::def(cls, "__repr__", [tk](py::object self) {
        const TreeNames &n = tk->n;
        py::list forms;
        for (py::handle ctx : hvx::get_attr(self, n.ctx_stack)) {
            forms.append(py::repr(ctx));
        }
        return hvx::concat_text({"Client (", hvx::get_attr(self, n.host), ", ", hvx::get_attr(self, n.pid),
                                 ", stack [", hvx::join_text(", ", forms), "])"});
    });
    // Each line is `level` tabs, the repr, then a newline. Example: a root with one child gives
    // "Client (...)\n\tClient (...)\n". Children get level + 1 through their own __str__, called
    // by name.
    hvx::def(
        cls, "__str__",
        [tk](py::object self, py::object level, py::object recursive) {
            const TreeNames &n = tk->n;
            py::list parts;
            parts.append(tk->tab.attr("__mul__")(level));
            parts.append(py::repr(self));
            parts.append(tk->newline);
            if (hvx::truthy(recursive)) {
                py::object below = level.attr("__add__")(py::int_(1));
                for (py::handle child : hvx::get_attr(self, n.children)) {
                    parts.append(hvx::call_method(child, n.str_, below));
                }
            }
            return hvx::join_text("", parts);
        },
        py::arg("level") = 0, py::arg("recursive") = 1);
    hvx::def(
        cls, "cur_ctx", [tk](py::object self) { return node_cur_ctx(*tk, self); },
        "The top of the own stack, else the parent's current context, else None.");
    hvx::def(
        cls, "pop_ctx", [tk](py::object self) { return pop_ctx(*tk, self); },
        "Remove and return the top of the own stack; None when it is empty.");
    // These are made after the methods above are defined, so they refer to them. The tree methods
    // run the inline helpers while used_by(node) holds, and otherwise call the node's replacement
    // method.
    tk->add_ctx_op = std::make_unique<hvx::BaseOp>(cls, "add_ctx");
    tk->pop_ctx_op = std::make_unique<hvx::BaseOp>(cls, "pop_ctx");
    tk->cur_ctx_op = std::make_unique<hvx::BaseOp>(cls, "cur_ctx");
}

void define_tree(const TreeKitRef &tk, py::module_ &m) {
    py::object cls = hvx::make_class(m, "ClientsTree", py::tuple(), {},
                                     "The registered clients of one server, rooted at the first client.");
    tk->kit->ClientsTree = cls;

    hvx::def_init(
        cls,
        [tk](py::object self, py::object verbose) {
            // size, not root, is what is_empty tests.
            hvx::set_attr(self, tk->n.root, py::none());
            hvx::set_attr(self, tk->n.size, py::int_(0));
            hvx::set_attr(self, tk->n.verbose, verbose);
        },
        py::arg("verbose") = false);
    hvx::def(cls, "__str__", [tk](py::object self) -> py::object {
        py::object root = hvx::get_attr(self, tk->n.root);
        if (root.is_none()) {
            return tk->empty_tree;
        }
        return py::str(root);
    });
    // No client registered: there are no contexts to count.
    hvx::def(
        cls, "get_num_ctxs",
        [tk](py::object self) {
            py::object root = hvx::get_attr(self, tk->n.root);
            return root.is_none() ? 0 : count_from(*tk, root);
        },
        "The number of contexts on all stacks of the tree.");
    hvx::def(
        cls, "_get_num_ctxs", [tk](py::object self, py::object node) { return count_from(*tk, node); },
        py::arg("node"));
    hvx::def(
        cls, "add_client",
        [tk](py::object self, py::object host, py::object pid, py::object parenthost, py::object parentpid) {
            const TreeNames &n = tk->n;
            // The node is created before the lookup. For a client already known, the new node is
            // dropped and size stays as it was. The first client becomes the root without its
            // parent being checked.
            py::object node = hvx::call(tk->node_class, host, pid);
            if (hvx::get_attr(self, n.root).is_none()) {
                hvx::set_attr(self, n.root, node);
            } else {
                py::object known = find(*tk, self, host, pid);
                if (!known.is_none()) {
                    return known;
                }
                // The parent is searched among all nodes, terminated ones included. An unknown
                // parent raises UnknownParentClientError(host, pid, parenthost, parentpid) and
                // leaves the tree unchanged.
                py::object parent = find(*tk, self, parenthost, parentpid);
                if (parent.is_none()) {
                    hvx::raise(
                        hvx::call(tk->kit->UnknownParentClientError, host, pid, parenthost, parentpid));
                }
                // add_child is reached through attribute lookup, so a subclass's version runs. It
                // also sets the child's parent.
                parent.attr("add_child")(node);
            }
            // size counts only newly registered nodes. It is stepped through __add__ on the stored
            // value.
            hvx::set_attr(self, n.size, hvx::get_attr(self, n.size).attr("__add__")(py::int_(1)));
            print_if_verbose(*tk, self);
            return node;
        },
        py::arg("host"), py::arg("pid"), py::arg("parenthost"), py::arg("parentpid"),
        "Register a client under its parent (the first client becomes the root) and return its node; a known "
        "client keeps its node.");
    hvx::def(
        cls, "find_client",
        [tk](py::object self, py::object host, py::object pid) { return find(*tk, self, host, pid); },
        py::arg("host"), py::arg("pid"), "The node of (host, pid), or None.");
    hvx::def(
        cls, "_find_client",
        [tk](py::object self, py::object cur, py::object host, py::object pid) {
            return find_from(*tk, cur, host, pid);
        },
        py::arg("cur"), py::arg("host"), py::arg("pid"));
    hvx::def(
        cls, "get_client_ctx",
        [tk](py::object self, py::object host, py::object pid) {
            py::object node = live_node(*tk, self, host, pid);
            // Here the replacement is tested first: a node whose class no longer uses the defined
            // cur_ctx gets its own method called.
            if (!tk->cur_ctx_op->used_by(node)) {
                return tk->cur_ctx_op->call(node);
            }
            return node_cur_ctx(*tk, node);
        },
        py::arg("host"), py::arg("pid"), "The client's current context.");
    hvx::def(
        cls, "push_client_ctx",
        [tk](py::object self, py::object host, py::object pid, py::object ctx) {
            py::object node = live_node(*tk, self, host, pid);
            if (tk->add_ctx_op->used_by(node)) {
                add_ctx(*tk, node, ctx);
            } else {
                tk->add_ctx_op->call(node, ctx);
            }
            print_if_verbose(*tk, self);
        },
        py::arg("host"), py::arg("pid"), py::arg("ctx"), "Push ctx on the client's own stack.");
    hvx::def(
        cls, "pop_client_ctx",
        [tk](py::object self, py::object host, py::object pid) {
            py::object node = live_node(*tk, self, host, pid);
            py::object popped =
                tk->pop_ctx_op->used_by(node) ? pop_ctx(*tk, node) : tk->pop_ctx_op->call(node);
            print_if_verbose(*tk, self);
            return popped;
        },
        py::arg("host"), py::arg("pid"), "Pop the client's own stack; None when it was empty.");
    hvx::def(
        cls, "terminate_client",
        [tk](py::object self, py::object host, py::object pid) {
            // Returns the unwinding without running it. After the caller draws it to the end, the
            // node is terminated and live_node refuses it from then on.
            return hvx::call_method(live_node(*tk, self, host, pid), tk->n.terminate);
        },
        py::arg("host"), py::arg("pid"), "The unwinding of the client and of its descendants.");
    hvx::def(cls, "is_empty", [tk](py::object self) {
        // Terminated clients stay counted, so a tree whose clients are all terminated is still not
        // empty.
        return hvx::same_or_equal(hvx::get_attr(self, tk->n.size), py::int_(0));
    });
}

}  // namespace

void define_clients(const KitRef &kit, py::module_ &m) {
    auto tk = std::make_shared<TreeKit>();
    tk->kit = kit;
    // Unwinding becomes an iterator class, whose __iter__ returns the object itself. This lets
    // terminate's C++ return value reach the interpreter as an iterator.
    py::class_<Unwinding>(m, "_ClientUnwinding")
        .def("__iter__", [](py::object self) { return self; })
        .def("__next__", &Unwinding::next);
    // define_node fills node_class and the three operations. The tree's methods read these when
    // they are called.
    define_node(tk, m);
    define_tree(tk, m);
}

}  // namespace molvane
