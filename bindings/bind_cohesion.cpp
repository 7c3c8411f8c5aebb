// IncrementalTriangleCount and IncrementalKCore.
#include "bindings/registry.hpp"

namespace kestrune::bindings {

void register_triangle_count(py::module_&) {}
void register_kcore(py::module_&) {}

}  // namespace kestrune::bindings
