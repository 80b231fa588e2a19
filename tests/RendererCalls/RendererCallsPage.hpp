#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace orvane {

// docs/renderer-calls.md as the gateway's method table and the rows of
// UIMethodRecords give it: one line for each entry of the table. Whether the
// rows' records are what the running core takes and answers is checked apart
// (RendererCallsWireTests.cpp).
class RendererCallsPage {
public:
    struct Made {
        // Empty where any problem was found.
        std::string page;
        // A table entry with no row, a row that names no entry, a row out of
        // the table's order, or a record core.schema.json does not define.
        std::vector<std::string> problems;
    };
    static Made make();

    // Where the page is, from the source folder, and what rewrites it.
    static constexpr std::string_view path = "docs/renderer-calls.md";
    static constexpr std::string_view rewrite = "cmake --build build/test --target renderer-calls-page";
};

}  // namespace orvane
