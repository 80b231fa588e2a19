#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <utility>
#include <variant>
#include <vector>

namespace orvane {

// A JSON value whose objects keep their members in the order they were
// added, with the manifest's printer. Numbers are integers only.
class OrderedJSON {
public:
    using Array = std::vector<OrderedJSON>;
    using Object = std::vector<std::pair<std::string, OrderedJSON>>;

    OrderedJSON() : value_(nullptr) {}
    OrderedJSON(std::nullptr_t) : value_(nullptr) {}
    OrderedJSON(bool value) : value_(value) {}
    OrderedJSON(std::int64_t value) : value_(value) {}
    OrderedJSON(int value) : value_(static_cast<std::int64_t>(value)) {}
    OrderedJSON(std::string value) : value_(std::move(value)) {}
    OrderedJSON(const char* value) : value_(std::string(value)) {}
    OrderedJSON(Array value) : value_(std::move(value)) {}
    OrderedJSON(Object value) : value_(std::move(value)) {}

    // Appends the printed value with two spaces more than `indent` per level;
    // no line feed after the closing bracket.
    void write(std::string& out, const std::string& indent = "") const;
    std::string text() const;

private:
    std::variant<std::nullptr_t, bool, std::int64_t, std::string, Array, Object> value_;
};

namespace RecordingTime {

// ISO-8601 UTC with milliseconds, e.g. 2024-05-01T09:03:07.250Z; years
// before 1 and after 9999 keep all their digits.
std::string iso(std::int64_t epochMs);

}  // namespace RecordingTime

}  // namespace orvane
