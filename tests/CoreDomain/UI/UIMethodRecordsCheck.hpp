#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <fstream>
#include <functional>
#include <optional>
#include <set>
#include <sstream>
#include <stdexcept>
#include <string>
#include <string_view>

#include "CoreDomain/UI/UIMethodRecords.hpp"
#include "CoreProtocol/JSONValue.hpp"
#include "CoreProtocol/WireSchemaValidator.hpp"
#include "CoreProtocol/WireTypes.hpp"
#include "support/BuildPaths.hpp"

// Holds the records UIMethodRecords names for the requests of a set of
// methods to the checks that read them: every accepted example of a row's
// record gets past the method's refusal of a malformed request, every refused
// example gets exactly that refusal, and an answer given is one the row's
// answer record accepts. The refusal is the one `{"request": 7}` gets.
namespace orvane::method_records_check {

// The failure's message of the renderer's call, "" when it answered (then
// into `answer`).
using Send = std::function<std::string(const std::string& method, const JSValue& params, JSValue& answer)>;

inline JSONValue examples() {
    const auto path = test::builtPath(ORVANE_WIRE_EXAMPLES);
    std::ifstream file(path, std::ios::binary);
    if (!file) throw std::runtime_error("cannot read " + path);
    std::ostringstream text;
    text << file.rdbuf();
    return JSONValue::parse(text.str());
}

// Whether the row's answer type text accepts the value; the forms the rows
// use: a record name, a built-in type, "T?", "[T]", "[text: T]", "null" and "{}".
inline bool answers(const WireSchemaValidator& schemas, std::string_view type, const JSValue& value) {
    if (type == "null") return value.isNull();
    if (type == "json") return true;
    if (type == "boolean") return value.boolean().has_value();
    if (type == "text") return value.string() != nullptr;
    if (type == "number") return value.number().has_value();
    if (type == "integer")
        return value.number() && *value.number() == static_cast<double>(static_cast<std::int64_t>(*value.number()));
    if (type == "{}") return value.object() != nullptr && value.object()->count() == 0;
    if (type.ends_with('?')) return value.isNull() || answers(schemas, type.substr(0, type.size() - 1), value);
    if (constexpr std::string_view map = "[text: "; type.starts_with(map) && type.ends_with(']')) {
        const JSObject* members = value.object();
        if (members == nullptr) return false;
        for (const JSValue& member : members->values())
            if (!answers(schemas, type.substr(map.size(), type.size() - map.size() - 1), member)) return false;
        return true;
    }
    if (type.starts_with('[') && type.find(':') == std::string_view::npos) {
        const JSValue::Array* items = value.array();
        if (items == nullptr) return false;
        for (const JSValue& item : *items)
            if (!answers(schemas, type.substr(1, type.size() - 2), item)) return false;
        return true;
    }
    return schemas.accepts(JSONValue::from(value), type);
}

inline JSValue wrapped(const JSValue& request) { return JSValue(JSObject{{"request", request}}); }

// `alsoRefused`: the further sentences a family refuses a request with when
// one member is wrong (an identifier that is not a UUID, say); a refused
// example may get one of them, an accepted one none.
inline void holdRecords(const std::set<std::string>& methods, const WireSchemaValidator& schemas, const Send& send,
                        const std::set<std::string>& alsoRefused = {}) {
    using Takes = UIMethodRecords::Takes;
    const JSONValue all = examples();
    std::set<std::string> reached;
    for (const auto& row : UIMethodRecords::rows()) {
        const std::string method(row.method);
        if (!methods.contains(method)) continue;
        SCOPED_TRACE(method + " " + std::string(row.record));
        ASSERT_TRUE(row.takes == Takes::request || row.takes == Takes::optionalRequest);
        const JSONValue* sets = all[row.record];
        ASSERT_NE(sets, nullptr) << "no examples of " << row.record;
        reached.insert(method);
        JSValue answer;
        const std::string refusal = send(method, wrapped(JSValue(7)), answer);
        ASSERT_FALSE(refusal.empty());
        for (const JSONValue& example : *(*sets)["accepted"]->array()) {
            const JSValue request = wireOrdered(example);
            SCOPED_TRACE("accepted " + request.compact());
            const std::string failure = send(method, wrapped(request), answer);
            EXPECT_NE(failure, refusal);
            EXPECT_FALSE(alsoRefused.contains(failure)) << failure;
            if (failure.empty() && !row.answer.empty()) {
                EXPECT_TRUE(answers(schemas, row.answer, answer)) << answer.compact();
            }
        }
        for (const JSONValue& example : *(*sets)["refused"]->array()) {
            const JSValue request = wireOrdered(example);
            SCOPED_TRACE("refused " + request.compact());
            const std::string failure = send(method, wrapped(request), answer);
            if (!alsoRefused.contains(failure)) {
                EXPECT_EQ(failure, refusal);
            }
        }
    }
    for (const std::string& method : methods) EXPECT_TRUE(reached.contains(method)) << method << ": no row";
}

}  // namespace orvane::method_records_check
