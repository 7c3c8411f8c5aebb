// The importers: graphs built from NumPy, SciPy and Arrow data.
#include <pybind11/numpy.h>

#include <cstdint>
#include <vector>

#include "bindings/registry.hpp"
#include "importers/edge_array.hpp"

namespace kestrune::bindings {

using IdArray = py::array_t<std::uint32_t, py::array::c_style | py::array::forcecast>;

void register_from_numpy_edges(py::module_& m) {
    m.def(
        "from_numpy_edges",
        [](const IdArray& edges, bool directed) {
            const py::buffer_info info = edges.request();
            const std::vector<std::int64_t> shape(info.shape.begin(), info.shape.end());
            return from_edge_array(shape, static_cast<const std::uint32_t*>(info.ptr), directed);
        },
        py::arg("edges"), py::arg("directed") = false);
}

void register_from_scipy_csr(py::module_&) {}
void register_from_arrow_columns(py::module_&) {}
void register_from_arrow_table(py::module_&) {}

}  // namespace kestrune::bindings
