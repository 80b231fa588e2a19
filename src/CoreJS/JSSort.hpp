#pragma once

#include <algorithm>
#include <cstddef>
#include <initializer_list>
#include <utility>
#include <vector>

namespace orvane {

// Array.prototype.sort with a comparator: a stable bottom-up merge sort. The
// comparator returns a number (double or integer); an element moves after
// another only when the result is greater than zero, so zero, negative and NaN
// keep the order. The comparator is always called with the earlier element
// first. An exception from it ends the sort and reaches the caller.
template <typename T, typename Compare>
std::vector<T> jsSorted(const std::vector<T>& list, Compare compare) {
    const std::size_t count = list.size();
    if (count < 2) return list;
    std::vector<T> source = list;
    std::vector<T> target = list;
    for (std::size_t width = 1; width < count; width *= 2) {
        for (std::size_t start = 0; start < count; start += 2 * width) {
            const std::size_t middle = std::min(start + width, count);
            const std::size_t end = std::min(start + 2 * width, count);
            std::size_t left = start;
            std::size_t right = middle;
            std::size_t out = start;
            while (left < middle && right < end) {
                if (static_cast<double>(compare(source[left], source[right])) > 0) {
                    target[out++] = std::move(source[right++]);
                } else {
                    target[out++] = std::move(source[left++]);
                }
            }
            while (left < middle) target[out++] = std::move(source[left++]);
            while (right < end) target[out++] = std::move(source[right++]);
        }
        std::swap(source, target);
    }
    return source;
}

// JavaScript's a || b || c over comparator results: the first value that is
// neither zero nor NaN, else 0.
double jsOr(std::initializer_list<double> values);

template <typename... Values>
double jsOr(Values... values) {
    return jsOr(std::initializer_list<double>{static_cast<double>(values)...});
}

}  // namespace orvane
