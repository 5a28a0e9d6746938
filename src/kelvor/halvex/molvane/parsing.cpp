// The request line and headers of one remote call: RequestHandler's
// parse_request.
#include "frame.hpp"

namespace molvane {

void define_request_parsing(const KitRef & /*kit*/, py::handle /*handler_cls*/) {}

}  // namespace molvane
