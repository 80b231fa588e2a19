#pragma once

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

#include "CoreJS/JSValue.hpp"

namespace orvane {

// The live transcript's record of its final lines, beside "transcript.json"
// in the recording folder: one compact segment per line, appended as each
// line becomes final and before the recording is told of it, so that a kill
// before the next whole-file save loses none of them. Appends are not
// synced: what a kill must not lose is what the process handed the kernel.
// The recovery of a recording left open folds the record into the
// transcript it settles; a stop whose last save holds every line removes it.
class LiveTranscriptLines {
public:
    static constexpr std::string_view fileName = "transcript.lines";
    // Past this the record takes no more lines: they wait for the whole-file
    // save instead, and a reader reads no further.
    static constexpr std::size_t maximumBytes = 16'777'216;

    // "startMs" ascending, then "source", then "id" by localeCompare: the
    // order of the live transcript's segments.
    static bool before(double aStartMs, std::string_view aSource, std::string_view aId, double bStartMs,
                       std::string_view bSource, std::string_view bId);

    // The record's line of a stored final segment, with its line feed.
    static std::string line(const JSValue& segment);

    // A line's identity among the others: its source and id.
    static std::string identity(const JSValue& segment);

    // The final lines of a record, in its order. A line is what a line feed
    // ends, and a last piece without one that parses: a whole line whose
    // line feed never reached the disk. A last piece that does not parse is
    // torn by a kill and is no line at all. Lines that do not parse, fail
    // the segment checks or are not final are skipped; `whole` is false once
    // a line is skipped, since the record then holds what no transcript can.
    struct Final {
        std::vector<JSValue> lines;
        bool whole = true;
    };
    static Final finalLines(std::string_view record);

    // `segments` in order with the final lines folded in: a line takes the
    // place of the provisional segment of its source and id, is added where
    // there is none, and gives way to a final one.
    static JSValue::Array merged(const JSValue::Array& segments, const std::vector<JSValue>& lines);
    // The same with the final lines of `record`.
    static JSValue::Array merged(const JSValue::Array& segments, std::string_view record);
};

}  // namespace orvane
