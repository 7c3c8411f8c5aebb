#pragma once
// The outcome of one cold-start PageRank solve, and the record that compares kept values with it.
#include <algorithm>
#include <cmath>
#include <cstdint>
#include <limits>
#include <vector>

namespace kestrune {

struct FullPageRankResult {
    std::vector<double> values;
    std::uint64_t iterations = 0;
    double residual_l1 = 0.0;
    double residual_linf = 0.0;
    bool converged = false;
};

struct PageRankValidation {
    double l1_error = 0.0;
    double linf_error = 0.0;
    double local_residual_l1 = 0.0;
    double local_residual_linf = 0.0;
    double reference_residual_l1 = 0.0;
    double reference_residual_linf = 0.0;
    std::uint64_t reference_iterations = 0;
    bool reference_converged = false;
    bool within_tolerance = false;
    bool fallback_applied = false;
};

// Kept values against a reference solve: the L1 and L-infinity differences over the common
// prefix (both infinite when the lengths differ), the residuals of both sides, and whether the
// kept values pass (both differences within their tolerances and the reference converged).
inline PageRankValidation compare_with_reference(const std::vector<double>& values, double local_residual_l1,
                                                 double local_residual_linf, const FullPageRankResult& ref,
                                                 double l1_tolerance, double linf_tolerance) {
    PageRankValidation rec;
    rec.local_residual_l1 = local_residual_l1;
    rec.local_residual_linf = local_residual_linf;
    rec.reference_residual_l1 = ref.residual_l1;
    rec.reference_residual_linf = ref.residual_linf;
    rec.reference_iterations = ref.iterations;
    rec.reference_converged = ref.converged;
    const std::size_t m = std::min(values.size(), ref.values.size());
    double l1 = 0.0;
    double linf = 0.0;
    for (std::size_t k = 0; k < m; ++k) {
        const double diff = std::fabs(values[k] - ref.values[k]);
        l1 += diff;
        if (diff > linf) linf = diff;
    }
    if (values.size() != ref.values.size()) {
        l1 = std::numeric_limits<double>::infinity();
        linf = std::numeric_limits<double>::infinity();
    }
    rec.l1_error = l1;
    rec.linf_error = linf;
    rec.within_tolerance = l1 <= l1_tolerance && linf <= linf_tolerance && ref.converged;
    return rec;
}

}  // namespace kestrune
