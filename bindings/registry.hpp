#pragma once
// Each function registers one class or module function; module.cpp calls them in the order in
// which the module exposes them.
#include <pybind11/pybind11.h>
#include <pybind11/stl.h>

namespace kestrune::bindings {

namespace py = pybind11;

void register_update_batch(py::module_& m);
void register_graph(py::module_& m);
void register_pagerank_validation(py::module_& m);
void register_triangle_count(py::module_& m);
void register_bfs(py::module_& m);
void register_components(py::module_& m);
void register_kcore(py::module_& m);
void register_pagerank(py::module_& m);
void register_weighted_update_batch(py::module_& m);
void register_weighted_graph(py::module_& m);
void register_weighted_sssp(py::module_& m);
void register_from_numpy_edges(py::module_& m);
void register_from_scipy_csr(py::module_& m);
void register_from_arrow_columns(py::module_& m);
void register_from_arrow_table(py::module_& m);

}  // namespace kestrune::bindings
