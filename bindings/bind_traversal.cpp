// IncrementalBFS and IncrementalComponents.
#include "bindings/registry.hpp"

namespace kestrune::bindings {

void register_bfs(py::module_&) {}
void register_components(py::module_&) {}

}  // namespace kestrune::bindings
