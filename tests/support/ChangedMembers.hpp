#pragma once

#include <functional>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "CoreJS/JSValue.hpp"

// A document as a hand edit may leave it: each member, at each depth, taken
// out or holding another kind, one at a time. For probing readers of files a
// user can edit, which must answer whatever they find.
namespace orvane::test {

struct ChangedMember {
    std::string name;  // the member's path and what it became, for a trace
    JSValue value;     // the whole document with that one change
};

namespace changed_members_detail {

inline const std::vector<std::pair<const char*, std::optional<JSValue>>>& replacements() {
    static const std::vector<std::pair<const char*, std::optional<JSValue>>> all = {
        {"absent", std::nullopt},           {"null", JSValue(nullptr)}, {"a number", JSValue(7)},
        {"a text", JSValue("x")},           {"true", JSValue(true)},    {"an array", JSValue(JSValue::Array{})},
        {"an object", JSValue(JSObject{})},
    };
    return all;
}

// `put` places a changed copy of `value` back into the whole document.
inline void collect(const JSValue& value, const std::string& path, int depth, std::vector<ChangedMember>& out,
                    const std::function<JSValue(JSValue)>& put) {
    if (const JSObject* object = value.object()) {
        for (const std::string& key : object->keys()) {
            const std::string at = path.empty() ? key : path + "." + key;
            for (const auto& [kind, replacement] : replacements()) {
                JSObject changed = *object;
                changed.set(key, replacement);
                out.push_back({at + " " + kind, put(JSValue(std::move(changed)))});
            }
            if (depth == 0) continue;
            collect(*object->get(key), at, depth - 1, out, [object, key, put](JSValue changed) {
                JSObject whole = *object;
                whole.set(key, std::move(changed));
                return put(JSValue(std::move(whole)));
            });
        }
    } else if (const JSValue::Array* elements = value.array()) {
        for (std::size_t i = 0; i < elements->size(); ++i) {
            collect((*elements)[i], path + "[" + std::to_string(i) + "]", depth, out,
                    [elements, i, put](JSValue changed) {
                        JSValue::Array list = *elements;
                        list[i] = std::move(changed);
                        return put(JSValue(std::move(list)));
                    });
        }
    }
}

}  // namespace changed_members_detail

// Members of objects nested up to `depth` objects below the top (the
// elements of arrays do not count as a level).
inline std::vector<ChangedMember> changedMembers(const JSValue& document, int depth = 100) {
    std::vector<ChangedMember> out;
    changed_members_detail::collect(document, "", depth, out, [](JSValue changed) { return changed; });
    return out;
}

}  // namespace orvane::test
