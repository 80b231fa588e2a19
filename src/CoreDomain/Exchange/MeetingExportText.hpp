#pragma once

#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "CoreJS/JSValue.hpp"

namespace orvane {

// The export document of one meeting as plain text or Markdown, and the file
// name proposed for it. Pure functions: one document and format, one text.
namespace MeetingExportText {

// A failure of the renderer itself; the build reports it to the user as the
// generic export failure, so the message stays internal.
struct Invalid : std::exception {
    std::string message;
    explicit Invalid(std::string text) : message(std::move(text)) {}
    const char* what() const noexcept override { return message.c_str(); }
};

using Literal = std::function<std::string(std::string_view)>;
using Heading = std::function<std::string(std::string_view, int level)>;

// The whole export text for "text" or "markdown"; ends with a line feed.
std::string format(const JSValue& document, std::string_view format);
// "<base> - <content>.md" or ".txt"; the base is at most 48 scalars of the
// title with control, format and path-special characters removed.
std::string fileName(std::string_view title, std::string_view content, std::string_view format);
// A backslash before the 17 Markdown-active characters; "&", "<", ">" as entities.
std::string escapeMarkdown(std::string_view text);
// [h:]mm:ss.mmm of a finite, non-negative time, rounded down.
std::string timestamp(double ms);
// JavaScript's String(value), with arrays and objects as compact JSON.
std::string text(const JSValue* value);
// "Microphone (source)" for "microphone", "App audio (source)" otherwise.
std::string sourceLabel(const std::string* source);

// The saved segments in time order, split into speaker parts and chapters.
void transcriptLines(const JSValue& content, const Literal& literal, const Heading& heading,
                     std::vector<std::string>& lines);
// The conversation rows, their referenced pieces joined into paragraphs.
void conversationLines(const JSValue& content, const JSValue& conversation, const Literal& literal,
                       const Heading& heading, std::vector<std::string>& lines);

}  // namespace MeetingExportText
}  // namespace orvane
