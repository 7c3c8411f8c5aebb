// Module entry: the docstring, then every class and function in the order the module exposes them.
#include "bindings/registry.hpp"
#include "graph/interrupt.hpp"

namespace kb = kestrune::bindings;

namespace {
// Raises the pending signal's exception (KeyboardInterrupt for Ctrl-C) out of a long native loop;
// the binding layer hands it back to Python unchanged.
void check_signals() {
    if (PyErr_CheckSignals() != 0) throw pybind11::error_already_set();
}
}  // namespace

PYBIND11_MODULE(kestrune, m, pybind11::multiple_interpreters::not_supported()) {
    m.doc() = "Kestrune CPU-native dynamic graph analytics bindings";
    kestrune::Interruption::install(&check_signals);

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
