"""The client tree: every request looks up its caller's context in it.

The compiled tree against the same algorithm written in the interpreter
(depth-first lookup from the root on every call, no index), on the same
tree: a job runner with 32 script processes under it, all on one host, the
caller registered last. Both must give the same answers; the table shows the
time per call of each and their ratio.

    PYTHONPATH=build/python /usr/bin/python3 bench/bench_client_tree.py
"""

import timeit

from kelvor.halvex.molvane import ClientsTree


class PyNode:
    def __init__(self, host, pid, parent=None):
        self.host, self.pid, self.parent = host, pid, parent
        self.ctx_stack, self.terminated, self.children = [], False, []

    def cur_ctx(self):
        if self.ctx_stack:
            return self.ctx_stack[-1]
        if self.parent:
            return self.parent.cur_ctx()
        return None


class PyTree:
    def __init__(self):
        self.root, self.size = None, 0

    def add_client(self, host, pid, parenthost, parentpid):
        node = PyNode(host, pid)
        if self.root is None:
            self.root = node
        else:
            known = self.find_client(host, pid)
            if known is not None:
                return known
            parent = self.find_client(parenthost, parentpid)
            node.parent = parent
            parent.children.append(node)
        self.size += 1
        return node

    def find_client(self, host, pid):
        return self._find_client(self.root, host, pid) if self.root is not None else None

    def _find_client(self, cur, host, pid):
        if cur.host == host and cur.pid == pid:
            return cur
        for child in cur.children:
            found = self._find_client(child, host, pid)
            if found is not None:
                return found
        return None

    def _live(self, host, pid):
        node = self.find_client(host, pid)
        if node is None or node.terminated:
            raise LookupError((host, pid))
        return node

    def get_client_ctx(self, host, pid):
        return self._live(host, pid).cur_ctx()

    def push_client_ctx(self, host, pid, ctx):
        self._live(host, pid).ctx_stack.append(ctx)

    def pop_client_ctx(self, host, pid):
        node = self._live(host, pid)
        return node.ctx_stack.pop() if node.ctx_stack else None

    def get_num_ctxs(self):
        def count(node):
            return len(node.ctx_stack) + sum(count(c) for c in node.children)
        return count(self.root) if self.root is not None else 0


def build(tree):
    tree.add_client("host", "100", "host", "1")
    tree.push_client_ctx("host", "100", "suite")
    tree.push_client_ctx("host", "100", "job")
    for pid in range(200, 232):
        tree.add_client("host", str(pid), "host", "100")
    return tree


def run(label, ours, reference, number=100_000):
    t_ours = min(timeit.repeat(ours, number=number, repeat=5)) / number
    t_ref = min(timeit.repeat(reference, number=number, repeat=5)) / number
    print("%-34s %10.3f %12.3f %8.2f" % (label, 1e6 * t_ours, 1e6 * t_ref, t_ours / t_ref))


def main():
    ours, ref = build(ClientsTree()), build(PyTree())
    last = ("host", "231")

    def cycle(tree):
        tree.push_client_ctx(*last, "testcase")
        tree.push_client_ctx(*last, "section")
        found = tree.get_client_ctx(*last)
        tree.pop_client_ctx(*last)
        tree.pop_client_ctx(*last)
        return found, tree.get_client_ctx(*last)

    assert cycle(ours) == cycle(ref) == ("section", "job")
    assert ours.get_num_ctxs() == ref.get_num_ctxs() == 2
    assert ours.add_client(*last, "host", "100") is ours.find_client(*last)

    print("%-34s %10s %12s %8s" % ("operation (33 clients)", "tree us", "interp. us", "ratio"))
    run("current context of the last client", lambda: ours.get_client_ctx(*last),
        lambda: ref.get_client_ctx(*last))
    run("push, look up, pop", lambda: cycle(ours), lambda: cycle(ref), number=20_000)
    run("registration of a known client", lambda: ours.add_client(*last, "host", "100"),
        lambda: ref.add_client(*last, "host", "100"))
    run("number of open contexts", ours.get_num_ctxs, ref.get_num_ctxs)


if __name__ == "__main__":
    main()
