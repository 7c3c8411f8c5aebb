// the importers.
#include "bindings/registry.hpp"

namespace kestrune::bindings {

void register_from_numpy_edges(py::module_&) {}
void register_from_scipy_csr(py::module_&) {}
void register_from_arrow_columns(py::module_&) {}
void register_from_arrow_table(py::module_&) {}

}  // namespace kestrune::bindings
