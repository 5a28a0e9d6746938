// Where the demonstration programs find one another: the folder of the
// launchers, fixed when the module is built, so that a program started from
// any working directory starts its child from the same place.
#include "frame.hpp"

#ifndef HALVEX_LAUNCHERS_DIR
#error "HALVEX_LAUNCHERS_DIR must name the folder of the program launchers"
#endif

namespace molvane {

void define_location(const KitRef &kit, py::handle cls) {
    // Not a remote request: the leading underscore keeps it off the server.
    py::setattr(cls, "_serverlocation", py::str(HALVEX_LAUNCHERS_DIR "/"));
}

}  // namespace molvane
