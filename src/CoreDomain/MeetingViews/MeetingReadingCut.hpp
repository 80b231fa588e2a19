#pragma once

#include <exception>
#include <string>
#include <unordered_set>

#include "CoreJS/JSValue.hpp"

namespace orvane {

// A conversation grouping cut into the meeting page's reading turns: rows
// split where chapters start, part ranges cut into lines, speakers named on
// turns and on lines whose speaker differs. Strict: input that does not fit
// throws Invalid and nothing partial is kept.
class MeetingReadingCut {
public:
    // Carries no reason on purpose: the page falls back the same way for any.
    struct Invalid : std::exception {
        const char* what() const noexcept override { return "invalid reading cut"; }
    };

    using Named = std::unordered_set<std::string>;

    JSValue::Array turns;
    JSValue::Array headings;
    JSValue::Array speakers;

    MeetingReadingCut(const JSValue& conversation, const JSValue::Array& segments, const JSValue::Array& chapters,
                      const Named& named);

    // {"id", "name", "provisional", "named"} of a row or part, or null when it
    // names no readable speaker.
    static JSValue speaker(const JSValue& value, const Named& named);
    // The index key of a (source, segment id) pair; appendKey writes it into
    // a buffer the caller reuses.
    static std::string key(const std::string& source, const std::string& id);
    static void appendKey(std::string& out, const std::string& source, const std::string& id);
};

}  // namespace orvane
