// Module entry: the docstring, then every class and function in the order the module exposes them.
#include "bindings/registry.hpp"

namespace kb = kestrune::bindings;

PYBIND11_MODULE(kestrune, m, pybind11::multiple_interpreters::not_supported()) {
    m.doc() = "Kestrune CPU-native dynamic graph analytics bindings";

    kb::register_update_batch(m);
    kb::register_graph(m);
    kb::register_pagerank_validation(m);
    kb::register_triangle_count(m);
    kb::register_bfs(m);
    kb::register_components(m);
    kb::register_kcore(m);
    kb::register_pagerank(m);
    kb::register_weighted_update_batch(m);
    kb::register_weighted_graph(m);
    kb::register_weighted_sssp(m);

    kb::register_from_numpy_edges(m);
    kb::register_from_scipy_csr(m);
    kb::register_from_arrow_columns(m);
    kb::register_from_arrow_table(m);
}
