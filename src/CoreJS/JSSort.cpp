/*
 * Picks the first deciding comparator result; later values, already computed, only break ties.
 */
#include "CoreJS/JSSort.hpp"

#include <cmath>

namespace orvane {

double jsOr(std::initializer_list<double> values) {
    for (const double value : values) {
        if (value != 0 && !std::isnan(value)) return value;
    }
    return 0;
}

}  // namespace orvane
