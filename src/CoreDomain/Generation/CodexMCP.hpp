#pragma once

#include <string>
#include <utility>
#include <vector>

#include "CoreJS/JSValue.hpp"

namespace orvane {

// The MCP servers of the Codex CLI's effective configuration ("config/read").
// Refusals throw CodexDataRefused.
namespace CodexMCP {

// Texts that may never name a server.
const std::vector<std::string>& forbiddenNames();

// At most 128 distinct identifiers of 1 to 100 bytes, none forbidden; in the
// given order.
std::vector<std::string> validateIds(const std::vector<std::string>& ids);
// The "mcp_servers" object and its keys in ascending order.
std::pair<JSObject, std::vector<std::string>> servers(const JSValue& result);
// The configuration lists exactly the expected servers, each disabled.
void assertDisabled(const JSValue& result, const std::vector<std::string>& expected);

}  // namespace CodexMCP
}  // namespace orvane
