// PageRankValidation and IncrementalPageRank.
#include "bindings/registry.hpp"

namespace kestrune::bindings {

void register_pagerank_validation(py::module_&) {}
void register_pagerank(py::module_&) {}

}  // namespace kestrune::bindings
