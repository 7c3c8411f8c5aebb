// IncrementalTriangleCount and IncrementalKCore.
#include "analytics/incremental_kcore.hpp"
#include "analytics/incremental_triangle_count.hpp"
#include "bindings/registry.hpp"
#include "graph/dynamic_graph.hpp"
#include "graph/update_batch.hpp"

namespace kestrune::bindings {

// Exposes two analyses to Python as classes constructed over a caller's graph and fed through
// apply. keep_alive<1, 2> ties argument 2, the graph, to argument 1, the analysis being
// constructed, so Python cannot collect the graph while an analysis over it lives.
void register_triangle_count(py::module_& m) {
    py::class_<IncrementalTriangleCount>(m, "IncrementalTriangleCount")
        .def(py::init<DynamicGraph&>(), py::keep_alive<1, 2>())
        .def("value", &IncrementalTriangleCount::value)
        .def("apply", &IncrementalTriangleCount::apply);
}

void register_kcore(py::module_& m) {
    using KCore = BasicIncrementalKCore<DynamicGraph>;
    // core and last_repaired_vertices are read as attributes, without parentheses.
    py::class_<KCore>(m, "IncrementalKCore")
        .def(py::init<DynamicGraph&>(), py::arg("graph"), py::keep_alive<1, 2>())
        .def_property_readonly("core", &KCore::core)
        .def("apply", &KCore::apply)
        .def("recompute", &KCore::recompute)
        .def_property_readonly("last_repaired_vertices", &KCore::last_repaired_vertices);
}

}  // namespace kestrune::bindings
