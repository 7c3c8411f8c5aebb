// WeightedUpdateBatch, WeightedGraph and IncrementalWeightedSSSP.
#include <cstdint>

#include "bindings/registry.hpp"
#include "weighted/incremental_sssp.hpp"
#include "weighted/weighted_graph.hpp"
#include "weighted/weighted_update_batch.hpp"

namespace kestrune::bindings {

// Gives Python weighted graphs: a batch of edge changes, a graph that applies it, and
// shortest-path distances from one source over that graph. module.cpp registers the batch before
// the graph and the graph before the distances, so that pybind11 can put the Python names into the
// later signatures.
void register_weighted_update_batch(py::module_& m) {
    // The third positional argument differs by method: add(1, 2, 5) sets weight 5 and leaves
    // timestamp 0, while remove(1, 2, 5) sets timestamp 5.
    py::class_<WeightedUpdateBatch>(m, "WeightedUpdateBatch")
        .def(py::init<>())
        .def("add", &WeightedUpdateBatch::add, py::arg("u"), py::arg("v"), py::arg("weight"),
             py::arg("timestamp") = std::uint64_t{0})
        .def("remove", &WeightedUpdateBatch::remove, py::arg("u"), py::arg("v"), py::arg("timestamp") = std::uint64_t{0})
        .def("update", &WeightedUpdateBatch::update, py::arg("u"), py::arg("v"), py::arg("weight"),
             py::arg("timestamp") = std::uint64_t{0});
}

void register_weighted_graph(py::module_& m) {
    // The cast selects the apply that takes a WeightedUpdateBatch, since a bare pointer to an
    // overloaded member is ambiguous.
    py::class_<WeightedDynamicGraph>(m, "WeightedGraph")
        .def(py::init<std::uint64_t, bool>(), py::arg("vertices") = std::uint64_t{0}, py::arg("directed") = false)
        .def("apply", static_cast<void (WeightedDynamicGraph::*)(const WeightedUpdateBatch&)>(&WeightedDynamicGraph::apply))
        .def("weight", &WeightedDynamicGraph::weight)
        .def("neighbors", &WeightedDynamicGraph::neighbors)
        .def_property_readonly("version", &WeightedDynamicGraph::version)
        .def_property_readonly("vertex_count", &WeightedDynamicGraph::vertex_count)
        .def_property_readonly("directed", &WeightedDynamicGraph::directed);
}

void register_weighted_sssp(py::module_& m) {
    using SSSP = BasicIncrementalWeightedSSSP<WeightedDynamicGraph>;
    // source must fit 32 unsigned bits: -1 or 4294967296 raises TypeError before the constructor
    // runs.
    py::class_<SSSP>(m, "IncrementalWeightedSSSP")
        .def(py::init<WeightedDynamicGraph&, std::uint32_t>(), py::arg("graph"), py::arg("source"),
             py::keep_alive<1, 2>())
        .def_property_readonly("distances", &SSSP::distances)
        .def("apply", &SSSP::apply)
        .def("recompute", &SSSP::recompute)
        .def_property_readonly_static("unreachable", [](const py::object&) { return SSSP::unreachable; });
}

}  // namespace kestrune::bindings
