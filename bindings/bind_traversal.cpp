// IncrementalBFS and IncrementalComponents.
#include <cstdint>

#include "analytics/incremental_bfs.hpp"
#include "analytics/incremental_components.hpp"
#include "bindings/registry.hpp"
#include "graph/dynamic_graph.hpp"
#include "graph/update_batch.hpp"

namespace kestrune::bindings {

// Exposes breadth-first distances from one source and component lookup to Python, each through an
// object that is built on a DynamicGraph, keeps it alive and takes changes through apply.
void register_bfs(py::module_& m) {
    using BFS = BasicIncrementalBFS<DynamicGraph>;
    // pybind11 passes the class object to a static property's getter, so the lambda must accept an
    // argument it ignores.
    py::class_<BFS>(m, "IncrementalBFS")
        .def(py::init<DynamicGraph&, std::uint32_t>(), py::arg("graph"), py::arg("source"), py::keep_alive<1, 2>())
        .def_property_readonly("distances", &BFS::distances)
        .def("apply", &BFS::apply)
        .def("recompute", &BFS::recompute)
        .def_property_readonly_static("unreachable", [](const py::object&) { return BFS::unreachable; });
}

void register_components(py::module_& m) {
    using Components = BasicIncrementalComponents<DynamicGraph>;
    // component and apply name no arguments, so Python must pass them by position: apply(batch=b)
    // raises TypeError.
    py::class_<Components>(m, "IncrementalComponents")
        .def(py::init<DynamicGraph&>(), py::arg("graph"), py::keep_alive<1, 2>())
        .def("component", &Components::component)
        .def("apply", &Components::apply)
        .def_property_readonly("last_repaired_vertices", &Components::last_repaired_vertices);
}

}  // namespace kestrune::bindings
