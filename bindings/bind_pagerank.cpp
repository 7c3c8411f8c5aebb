// PageRankValidation and IncrementalPageRank.
#include <cstdint>

#include "analytics/incremental_pagerank.hpp"
#include "bindings/registry.hpp"
#include "graph/dynamic_graph.hpp"
#include "graph/update_batch.hpp"

namespace kestrune::bindings {

void register_pagerank_validation(py::module_& m) {
    // No constructor is bound, so calling this class from Python raises TypeError, as records come
    // from C++ alone.
    py::class_<PageRankValidation>(m, "PageRankValidation")
        .def_readonly("l1_error", &PageRankValidation::l1_error)
        .def_readonly("linf_error", &PageRankValidation::linf_error)
        .def_readonly("local_residual_l1", &PageRankValidation::local_residual_l1)
        .def_readonly("local_residual_linf", &PageRankValidation::local_residual_linf)
        .def_readonly("reference_residual_l1", &PageRankValidation::reference_residual_l1)
        .def_readonly("reference_residual_linf", &PageRankValidation::reference_residual_linf)
        .def_property_readonly("reference_iterations",
                               [](const PageRankValidation& r) { return r.reference_iterations; })
        .def_readonly("reference_converged", &PageRankValidation::reference_converged)
        .def_readonly("within_tolerance", &PageRankValidation::within_tolerance)
        .def_readonly("fallback_applied", &PageRankValidation::fallback_applied);
}

// Member pointers carry no C++ default arguments, so Python callers get the defaults written here.
// They differ by entry point: apply(batch) runs with 24 local iterations, tolerance 1e-9 and
// fallback fraction 0.6, apply_validated(batch) with 64, 1e-10 and 0.95.
void register_pagerank(py::module_& m) {
    using PageRank = BasicIncrementalPageRank<DynamicGraph>;
    // The constructor takes the graph by reference, so keep_alive<1, 2> makes the new object (1)
    // hold the graph (2); without it Python could free the graph first.
    py::class_<PageRank>(m, "IncrementalPageRank")
        .def(py::init<DynamicGraph&, double>(), py::arg("graph"), py::arg("damping") = 0.85, py::keep_alive<1, 2>())
        .def_property_readonly("values", &PageRank::values)
        .def("apply", &PageRank::apply, py::arg("batch"), py::arg("local_iterations") = std::uint64_t{24},
             py::arg("tol") = 1e-9, py::arg("full_fallback_fraction") = 0.6)
        .def("recompute", &PageRank::recompute, py::arg("max_iterations") = std::uint64_t{200},
             py::arg("tol") = 1e-12)
        .def("validate_against_full", &PageRank::validate_against_full,
             py::arg("reference_max_iterations") = std::uint64_t{500}, py::arg("reference_tol") = 1e-12,
             py::arg("l1_tolerance") = 1e-6, py::arg("linf_tolerance") = 1e-7)
        .def("apply_validated", &PageRank::apply_validated, py::arg("batch"),
             py::arg("local_iterations") = std::uint64_t{64}, py::arg("local_tol") = 1e-10,
             py::arg("full_fallback_fraction") = 0.95, py::arg("reference_max_iterations") = std::uint64_t{500},
             py::arg("reference_tol") = 1e-12, py::arg("l1_tolerance") = 1e-6, py::arg("linf_tolerance") = 1e-7)
        .def_property_readonly("last_repaired_vertices", &PageRank::last_repaired_vertices)
        .def_property_readonly("last_repair_iterations", &PageRank::last_repair_iterations)
        .def_property_readonly("last_residual_l1", &PageRank::last_residual_l1)
        .def_property_readonly("last_residual_linf", &PageRank::last_residual_linf)
        .def_property_readonly("last_full_recompute_converged", &PageRank::last_full_recompute_converged);
}

}  // namespace kestrune::bindings
