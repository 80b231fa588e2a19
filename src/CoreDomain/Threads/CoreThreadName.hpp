#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace orvane {

// The name a thread of ours gets from the system. Linux keeps at most 15
// bytes of it, so the label "orvane.<area>.<name>" gives up its common prefix
// and is cut on a character boundary; the full label is kept wherever the
// program itself reports it.
struct CoreThreadName {
    static constexpr std::size_t systemBytes = 15;

    static std::string system(std::string_view label);
};

}  // namespace orvane
