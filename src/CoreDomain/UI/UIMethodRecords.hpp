#pragma once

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

    struct Row {
        std::string_view method;
        Takes takes;
        // A type text of the record files ("MeetingRenameRequest", "text",
        // "[MeetingListEntry]"); empty: checked by hand, no record says it.
        std::string_view record;
        // The method the request or params are handed to whole, as its params
        // or one of their members, with what the open library gives added;
        // `record` stays what the renderer sends. Empty: none is.
        std::string_view passesTo;
        // A type text as `record`, "null" or "{}"; empty: no record.
        std::string_view answer;
    };

    // One row per entry, in table order.
    static std::span<const Row> rows();
};

}  // namespace orvane
