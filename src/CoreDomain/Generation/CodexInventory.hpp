#pragma once

#include <string>
#include <vector>

namespace orvane {

// The MCP servers and skills a discovery run of the Codex app-server found,
// each list in ascending UTF-16 order.
struct CodexInventory {
    std::vector<std::string> serverIds;
    std::vector<std::string> skillPaths;

    friend bool operator==(const CodexInventory&, const CodexInventory&) = default;
};

}  // namespace orvane
