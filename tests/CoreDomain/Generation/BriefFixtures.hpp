/*
 * Builds the JSValue trees that generation tests use as input: facts with reference ids, action
 * facts that add an owner and a deadline, and a whole extraction object around four lists.
 * actionFact extends the object made by fact, and facts fills lists from either, so the shape of
 * an entry is set in one place.
 */
#pragma once

#include <string>
#include <vector>

#include "CoreJS/JSValue.hpp"

namespace orvane::testing {

// Ids count from 1, so a count of 3 gives S1, S2, S3 and 0 gives an empty list. The count must not
// be negative, because the cast for reserve would turn it into a huge size.
inline std::vector<std::string> referenceList(int count) {
    std::vector<std::string> ids;
    ids.reserve(static_cast<std::size_t>(count));
    for (int i = 1; i <= count; ++i) ids.push_back("S" + std::to_string(i));
    return ids;
}

inline JSValue fact(std::string text, std::vector<std::string> references) {
    JSValue::Array ids;
    for (auto& id : references) ids.emplace_back(std::move(id));
    return JSValue::obj({{"text", JSValue(std::move(text))}, {"references", JSValue(std::move(ids))}});
}

inline JSValue actionFact(std::string text, std::vector<std::string> references, JSValue owner, JSValue deadline) {
    JSValue value = fact(std::move(text), std::move(references));
    value.object()->set("owner", std::move(owner));
    value.object()->set("deadline", std::move(deadline));
    return value;
}

// Entries are numbered from 0 but cite S1 throughout, so the texts differ while the references
// repeat. Action entries carry explicit null owners and deadlines.
inline JSValue facts(int count, bool action = false) {
    JSValue::Array list;
    for (int i = 0; i < count; ++i) {
        list.push_back(action ? actionFact("Item " + std::to_string(i), {"S1"}, JSValue(nullptr), JSValue(nullptr))
                              : fact("Fact " + std::to_string(i), {"S1"}));
    }
    return JSValue(std::move(list));
}

inline JSValue extraction(JSValue summary = JSValue(JSValue::Array{}), JSValue decisions = JSValue(JSValue::Array{}),
                          JSValue actionItems = JSValue(JSValue::Array{}),
                          JSValue openQuestions = JSValue(JSValue::Array{})) {
    return JSValue::obj({{"schemaVersion", JSValue(1)},
                         {"summary", std::move(summary)},
                         {"decisions", std::move(decisions)},
                         {"actionItems", std::move(actionItems)},
                         {"openQuestions", std::move(openQuestions)}});
}

inline JSValue arrayOf(std::vector<JSValue> values) { return JSValue(JSValue::Array(std::move(values))); }

}  // namespace orvane::testing
