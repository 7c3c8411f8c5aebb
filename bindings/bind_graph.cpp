// UpdateBatch and Graph.
#include <cstdint>

#include "bindings/registry.hpp"
#include "graph/dynamic_graph.hpp"
#include "graph/update_batch.hpp"

namespace kestrune::bindings {

// Gives Python the graph and the batch that changes it. A script gathers additions and removals in
// a batch, then hands it to the graph's apply; single edges can also go straight to the graph.
void register_update_batch(py::module_& m) {
    py::class_<UpdateBatch>(m, "UpdateBatch")
        .def(py::init<>())
        .def("add", &UpdateBatch::add, py::arg("u"), py::arg("v"), py::arg("timestamp") = 0)
        .def("remove", &UpdateBatch::remove, py::arg("u"), py::arg("v"), py::arg("timestamp") = 0);
}

void register_graph(py::module_& m) {
    // Graph() alone means zero vertices, undirected. overload_cast picks the apply that takes a
    // const UpdateBatch&. Edge methods carry no py::arg, so Python passes their arguments by
    // position only.
    py::class_<DynamicGraph>(m, "Graph")
        .def(py::init<std::uint64_t, bool>(), py::arg("vertices") = 0, py::arg("directed") = false)
        .def("add_edge", &DynamicGraph::add_edge)
        .def("remove_edge", &DynamicGraph::remove_edge)
        .def("apply", py::overload_cast<const UpdateBatch&>(&DynamicGraph::apply))
        .def("neighbors", &DynamicGraph::neighbors)
        .def_property_readonly("version", &DynamicGraph::version)
        .def_property_readonly("vertex_count", &DynamicGraph::vertex_count)
        .def("compact", &DynamicGraph::compact);
}

}  // namespace kestrune::bindings
