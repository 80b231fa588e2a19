/*
 * Checks server identifiers and reads the server table out of a configuration result; each refusal
 * is the same CodexDataRefused, with no detail. assertDisabled is the strictest path: it validates
 * the expected list, takes the actual table from servers, and compares the two as sorted lists
 * before it looks at the enabled flags.
 */
#include "CoreDomain/Generation/CodexMCP.hpp"

#include <algorithm>
#include <string_view>

#include "CoreDomain/Generation/CodexDataRefused.hpp"
#include "CoreJS/JSText.hpp"

namespace orvane::CodexMCP {

namespace {

constexpr std::size_t maximumServers = 128;
constexpr std::size_t maximumIdBytes = 100;

[[noreturn]] void refuseServers() { throw CodexDataRefused(); }

bool validId(std::string_view id) {
    if (id.empty() || id.size() > maximumIdBytes) return false;
    for (const char c : id) {
        const bool ok =
            (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' || c == '_';
        if (!ok) return false;
    }
    const auto& forbidden = forbiddenNames();
    return std::find(forbidden.begin(), forbidden.end(), id) == forbidden.end();
}

// Null, a non-object and an empty object are all refused, so callers can look up keys without
// further checks.
const JSObject& configObject(const JSValue* value) {
    if (value == nullptr || value->object() == nullptr || value->object()->empty()) refuseServers();
    return *value->object();
}

void sortByCodeUnits(std::vector<std::string>& ids) {
    std::stable_sort(ids.begin(), ids.end(),
                     [](const std::string& a, const std::string& b) { return JSText::lessByCodeUnits(a, b); });
}

}  // namespace

const std::vector<std::string>& forbiddenNames() {
    static const std::vector<std::string> table{
        "__proto__",        "prototype",        "constructor",    "__defineGetter__", "__defineSetter__",
        "__lookupGetter__", "__lookupSetter__", "hasOwnProperty", "isPrototypeOf",    "propertyIsEnumerable",
        "toLocaleString",   "toString",         "valueOf",
    };
    return table;
}

std::vector<std::string> validateIds(const std::vector<std::string>& ids) {
    if (ids.size() > maximumServers) refuseServers();
    for (const std::string& id : ids) {
        if (!validId(id)) refuseServers();
    }
    std::vector<std::string> sorted = ids;
    sortByCodeUnits(sorted);
    // Sorting puts equal ids side by side: "b", "a", "b" becomes "a", "b", "b" and is refused.
    // Only the copy is sorted, so the caller's order survives.
    if (std::adjacent_find(sorted.begin(), sorted.end()) != sorted.end()) refuseServers();
    return ids;
}

std::pair<JSObject, std::vector<std::string>> servers(const JSValue& result) {
    const JSObject& top = configObject(&result);
    const JSObject& config = configObject(top.get("config"));
    const JSValue* entries = config.get("mcp_servers");
    // Unlike the two objects around it, this one may be empty, which gives an empty id list.
    if (entries == nullptr || entries->object() == nullptr) refuseServers();
    const JSObject& map = *entries->object();
    if (map.count() > maximumServers) refuseServers();
    std::vector<std::string> ids;
    ids.reserve(map.count());
    for (const auto& [key, value] : map.entries()) {
        if (!validId(key) || value.object() == nullptr) refuseServers();
        ids.push_back(key);
    }
    sortByCodeUnits(ids);
    return {map, std::move(ids)};
}

void assertDisabled(const JSValue& result, const std::vector<std::string>& expected) {
    std::vector<std::string> wanted = validateIds(expected);
    // validateIds keeps the given order, so this sort is needed before the comparison with the
    // sorted ids from servers; expected "b", "a" then matches keys "a", "b".
    sortByCodeUnits(wanted);
    const auto [map, ids] = servers(result);
    if (ids != wanted) refuseServers();
    for (const std::string& id : ids) {
        const JSValue* server = map.get(id);
        const JSValue* enabled = server != nullptr ? (*server)["enabled"] : nullptr;
        // A missing enabled entry is refused just like true; silence does not count as disabled.
        if (enabled == nullptr || enabled->boolean() != false) refuseServers();
    }
}

}  // namespace orvane::CodexMCP
