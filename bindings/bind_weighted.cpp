// WeightedUpdateBatch, WeightedGraph and IncrementalWeightedSSSP.
#include "bindings/registry.hpp"

namespace kestrune::bindings {

void register_weighted_update_batch(py::module_&) {}
void register_weighted_graph(py::module_&) {}
void register_weighted_sssp(py::module_&) {}

}  // namespace kestrune::bindings
