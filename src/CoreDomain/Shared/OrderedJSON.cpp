/*
 * Prints a JSON tree as indented text and formats epoch milliseconds as a UTC timestamp. The
 * printer walks the value recursively and appends to one shared string, while the timestamp is
 * worked out with integer arithmetic alone, so it needs no time zone data or C library calendar.
 */
#include "CoreDomain/Shared/OrderedJSON.hpp"

#include <cinttypes>
#include <cstdio>

#include "CoreJS/JSONQuoting.hpp"

namespace orvane {

namespace {

// The stored files keep their own bytes: "/" as it is, \u digits in capitals.
void orderedJSONQuote(std::string& out, const std::string& text) {
    JSONQuoting::append(out, text, {.upperCaseHex = true});
}

}  // namespace

// The caller has already placed the start of the value, so `indent` is used for the closing
// bracket and, two spaces deeper, for the members.
void OrderedJSON::write(std::string& out, const std::string& indent) const {
    if (std::holds_alternative<std::nullptr_t>(value_)) {
        out += "null";
    } else if (const bool* flag = std::get_if<bool>(&value_)) {
        out += *flag ? "true" : "false";
    } else if (const auto* number = std::get_if<std::int64_t>(&value_)) {
        out += std::to_string(*number);
    } else if (const auto* text = std::get_if<std::string>(&value_)) {
        orderedJSONQuote(out, *text);
    } else if (const auto* array = std::get_if<Array>(&value_)) {
        // An empty array stays on one line; the general path would put a line feed between the
        // brackets.
        if (array->empty()) {
            out += "[]";
            return;
        }
        const std::string inner = indent + "  ";
        out += "[\n";
        for (std::size_t index = 0; index < array->size(); ++index) {
            out += inner;
            (*array)[index].write(out, inner);
            out += index + 1 < array->size() ? ",\n" : "\n";
        }
        out += indent;
        out += ']';
    } else if (const auto* object = std::get_if<Object>(&value_)) {
        if (object->empty()) {
            out += "{}";
            return;
        }
        const std::string inner = indent + "  ";
        out += "{\n";
        for (std::size_t index = 0; index < object->size(); ++index) {
            out += inner;
            orderedJSONQuote(out, (*object)[index].first);
            out += ": ";
            (*object)[index].second.write(out, inner);
            out += index + 1 < object->size() ? ",\n" : "\n";
        }
        out += indent;
        out += '}';
    }
}

std::string OrderedJSON::text() const {
    std::string out;
    write(out);
    return out;
}

std::string RecordingTime::iso(std::int64_t epochMs) {
    constexpr std::int64_t dayMs = 86'400'000;
    std::int64_t days = epochMs / dayMs;
    std::int64_t msOfDay = epochMs % dayMs;
    // Division truncates toward zero, so a time before 1970 leaves a negative rest. For -1 ms, day
    // 0 and rest -1 become day -1 and 86,399,999, which prints as 23:59:59.999 on 1969-12-31.
    if (msOfDay < 0) {
        --days;
        msOfDay += dayMs;
    }
    // Civil from days over 400-year eras of 146,097 days.
    const std::int64_t z = days + 719'468;
    // Rounds down for negative days too, so dayOfEra stays within 0 to 146,096.
    const std::int64_t era = (z >= 0 ? z : z - 146'096) / 146'097;
    const std::int64_t dayOfEra = z - era * 146'097;
    const std::int64_t yearOfEra = (dayOfEra - dayOfEra / 1'460 + dayOfEra / 36'524 - dayOfEra / 146'096) / 365;
    const std::int64_t dayOfYear = dayOfEra - (365 * yearOfEra + yearOfEra / 4 - yearOfEra / 100);
    // Years are counted from March here, which puts the leap day last and lets one formula fit the
    // month lengths. Epoch 0 gives dayOfEra 135,080, yearOfEra 369, dayOfYear 306 and shiftedMonth
    // 10, hence January 1.
    const std::int64_t shiftedMonth = (5 * dayOfYear + 2) / 153;
    const std::int64_t day = dayOfYear - (153 * shiftedMonth + 2) / 5 + 1;
    const std::int64_t month = shiftedMonth < 10 ? shiftedMonth + 3 : shiftedMonth - 9;
    // January and February close a March-based year, so they belong to the next calendar year: 369
    // + 4 × 400 + 1 = 1970.
    const std::int64_t year = yearOfEra + era * 400 + (month <= 2 ? 1 : 0);

    const std::int64_t hours = msOfDay / 3'600'000;
    const std::int64_t minutes = msOfDay / 60'000 - hours * 60;
    const std::int64_t seconds = msOfDay / 1'000 - (msOfDay / 60'000) * 60;
    const std::int64_t milliseconds = msOfDay % 1'000;
    char buffer[64];
    std::snprintf(buffer, sizeof buffer,
                  "%04" PRId64 "-%02" PRId64 "-%02" PRId64 "T%02" PRId64 ":%02" PRId64 ":%02" PRId64 ".%03" PRId64 "Z",
                  year, month, day, hours, minutes, seconds, milliseconds);
    return buffer;
}

}  // namespace orvane
