#pragma once

#include <array>
#include <cstddef>
#include <span>
#include <string_view>

namespace orvane {

// What each entry of the gateway's method table takes and answers, by the
// "$defs" names of the wire records of src/CoreProtocol/Records/: the renderer's
// reference page (docs/renderer-calls.md) is generated from these rows and
// the table, and the page's check fails on a row without an entry, an entry
// without a row, a record name the schema does not define, or a record that
// is not what the running core takes and answers. The bodies do not read the
// rows: they check their params themselves.
class UIMethodRecords {
public:
    enum class Takes {
        // Absent params, null or {}.
        nothing,
        // {"request": ...}.
        request,
        // {"request": ...}, or nothing.
        optionalRequest,
        // The params themselves, without "request".
        params,
    };

    // The methods a request or params are handed to whole, in the order the
    // gateway calls them: none (""), one, or two.
    class Callees {
    public:
        constexpr Callees(const char* one) : names_{one, {}}, count_(*one == '\0' ? 0 : 1) {}
        constexpr Callees(std::string_view first, std::string_view second) : names_{first, second}, count_(2) {}
        constexpr std::span<const std::string_view> names() const { return {names_.data(), count_}; }
        constexpr bool empty() const { return count_ == 0; }

    private:
        std::array<std::string_view, 2> names_;
        std::size_t count_;
    };

    struct Row {
        std::string_view method;
        Takes takes;
        // A type text of the record files ("MeetingRenameRequest", "text",
        // "[MeetingListEntry]"); empty: checked by hand, no record says it.
        std::string_view record;
        // The methods the request or params are handed to whole, as their
        // params or one of their members, with what the open library gives
        // added; `record` stays what the renderer sends.
        Callees passesTo;
        // A type text as `record`, "null" or "{}"; empty: no record.
        std::string_view answer;
    };

    // One row per entry, in table order.
    static std::span<const Row> rows();
};

}  // namespace orvane
