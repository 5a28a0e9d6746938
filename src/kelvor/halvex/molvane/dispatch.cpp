// The answer to one remote call: the server's _marshaled_dispatch.
//
// It runs the platform dispatcher's steps (read the call, run the request,
// write the answer) and then hands the records that the request left with
// held log handlers to `flush`, so that they are on file before the answer
// goes out.
#include "frame.hpp"

#include "hvx/fastcall.hpp"

#include <utility>
#include <vector>

namespace molvane {

void define_marshaled_dispatch(const KitRef &kit, py::handle cls, std::function<void(py::handle)> flush) {
    py::object base = py::reinterpret_borrow<py::object>(cls).attr("__bases__")[py::int_(0)];
    py::object base_dispatch = base.attr("_marshaled_dispatch");
    hvx::def_fast(cls, "_marshaled_dispatch",
                  [base_dispatch, flush = std::move(flush)](py::handle self, hvx::FastArgs args) {
                      Py_ssize_t count = args.size() + args.keyword_count();
                      std::vector<PyObject *> values;
                      values.reserve(count + 1);
                      values.push_back(self.ptr());
                      values.insert(values.end(), args.args, args.args + count);
                      PyObject *answer = PyObject_Vectorcall(base_dispatch.ptr(), values.data(),
                                                             args.size() + 1, args.kwnames);
                      if (answer == nullptr) {
                          py::error_already_set error;
                          flush(self);
                          throw error;
                      }
                      py::object result = py::reinterpret_steal<py::object>(answer);
                      flush(self);
                      return result;
                  });
}

}  // namespace molvane
