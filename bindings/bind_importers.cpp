// The importers: graphs built from NumPy, SciPy and Arrow data. The objects are converted to
// contiguous arrays here; the checks on their contents and the graph building are native.
#include <pybind11/numpy.h>

#include <cstdint>
#include <span>
#include <stdexcept>
#include <string>
#include <vector>

#include "bindings/registry.hpp"
#include "importers/arrow_columns.hpp"
#include "importers/csr.hpp"
#include "importers/edge_array.hpp"

namespace kestrune::bindings {

namespace {

using IdArray = py::array_t<std::uint32_t, py::array::c_style | py::array::forcecast>;
using OffsetArray = py::array_t<std::int64_t, py::array::c_style | py::array::forcecast>;

// to_numpy(zero_copy_only=False), taken as a NumPy array and cast to contiguous uint32 ids.
IdArray column_ids(const py::object& column) {
    // pybind11 turns invalid_argument into a Python ValueError, so the caller sees this message
    // rather than an AttributeError from the attr call below.
    if (!py::hasattr(column, "to_numpy")) throw std::invalid_argument(kArrowColumnMessage);
    // With zero_copy_only false, Arrow may copy data it cannot expose in place instead of raising.
    const py::object values = column.attr("to_numpy")(py::arg("zero_copy_only") = false);
    // A result NumPy cannot take as an array leaves a null array, which the cast below refuses.
    const py::array array = py::array::ensure(values);
    // An array that is already contiguous uint32 is shared; another type or layout is converted
    // into a new array.
    return IdArray(array);
}

// The shared path of the column and table importers. The two local arrays own or hold the buffers
// that the spans point into, so they must outlive the from_arrow_columns call.
DynamicGraph graph_from_columns(const py::object& src, const py::object& dst, bool directed) {
    const IdArray source = column_ids(src);
    const IdArray destination = column_ids(dst);
    // unchecked<1>() throws unless the array has exactly one dimension, so shape(0) is the full
    // element count for the span.
    const auto source_view = source.unchecked<1>();
    const auto destination_view = destination.unchecked<1>();
    return from_arrow_columns(std::span(source.data(), static_cast<std::size_t>(source_view.shape(0))),
                              std::span(destination.data(), static_cast<std::size_t>(destination_view.shape(0))),
                              directed);
}

}  // namespace

void register_from_numpy_edges(py::module_& m) {
    m.def(
        "from_numpy_edges",
        [](const IdArray& edges, bool directed) {
            // The c_style flag on IdArray makes the buffer row-major: three edges arrive as shape
            // {3, 2} and six ids, u0 v0 u1 v1 u2 v2. The shape is passed on as it came, with no
            // check on it here.
            const py::buffer_info info = edges.request();
            const std::vector<std::int64_t> shape(info.shape.begin(), info.shape.end());
            return from_numpy_edges(shape, static_cast<const std::uint32_t*>(info.ptr), directed);
        },
        py::arg("edges"), py::arg("directed") = false);
}

void register_from_scipy_csr(py::module_& m) {
    m.def(
        "from_scipy_csr",
        [](const py::object& csr, bool directed) {
            // Matches by attributes, not by type, so SciPy itself is never imported here.
            if (!py::hasattr(csr, "indptr") || !py::hasattr(csr, "indices") || !py::hasattr(csr, "shape")) {
                throw std::invalid_argument(kCsrNotCsrMessage);
            }
            // The conversion accepts other sequences too, such as a list. Its length is tested
            // before shape[0] and shape[1] are read.
            const py::tuple shape(py::object(csr.attr("shape")));
            if (shape.size() != 2) throw std::invalid_argument(kCsrNotSquareMessage);
            const auto rows = shape[0].cast<std::int64_t>();
            const auto columns = shape[1].cast<std::int64_t>();
            // Runs before indptr and indices are converted, so a shape it rejects costs no array
            // copies.
            const std::uint64_t n = csr_vertex_count(rows, columns);
            // Both arrays are taken as int64, whichever index width the matrix uses; 32-bit ones
            // are widened into a copy.
            const OffsetArray indptr(py::object(csr.attr("indptr")));
            const OffsetArray indices(py::object(csr.attr("indices")));
            const auto indptr_view = indptr.unchecked<1>();
            const auto indices_view = indices.unchecked<1>();
            return from_scipy_csr(n, std::span(indptr.data(), static_cast<std::size_t>(indptr_view.shape(0))),
                                  std::span(indices.data(), static_cast<std::size_t>(indices_view.shape(0))),
                                  directed);
        },
        py::arg("csr"), py::arg("directed") = false);
}

void register_from_arrow_columns(py::module_& m) {
    m.def(
        "from_arrow_columns",
        [](const py::object& src, const py::object& dst, bool directed) { return graph_from_columns(src, dst, directed); },
        py::arg("src"), py::arg("dst"), py::arg("directed") = false);
}

void register_from_arrow_table(py::module_& m) {
    m.def(
        "from_arrow_table",
        [](const py::object& table, const std::string& src, const std::string& dst, bool directed) {
            // Only the column method is required of the table; what it returns must then pass the
            // to_numpy test in column_ids.
            if (!py::hasattr(table, "column")) throw std::invalid_argument(kArrowTableMessage);
            const py::object source = table.attr("column")(src);
            const py::object destination = table.attr("column")(dst);
            return graph_from_columns(source, destination, directed);
        },
        py::arg("table"), py::arg("src") = "src", py::arg("dst") = "dst", py::arg("directed") = false);
}

}  // namespace kestrune::bindings
