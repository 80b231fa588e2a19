#pragma once

#include <set>
#include <string>
#include <string_view>

#include "CoreJS/JSValue.hpp"

namespace orvane {

// Revision files of a meeting's transcript, in three kinds told apart by
// "schemaVersion": 1 reprocessing, 2 manual correction, 3 echo reconciliation.
// Each parser checks in a fixed order and returns a normalized form. The
// kinds' parsers take the object's transcript: a revision's segments are
// most of its tree, and a copy of them cost as much again as the read.
namespace TranscriptRevisions {

// Any kind; throws TranscriptDataError.
JSValue parse(JSValue value);
JSValue reprocessing(JSObject& object);
JSValue correction(JSObject& object);
JSValue echoReconciliation(JSObject& object);

// The checkpoint of a reprocessing job against the revision's audio sources.
JSValue parseProcessing(const JSValue& value, const std::set<std::string, std::less<>>& sources);

// Member names of a source checkpoint and of an echo-reconciliation revision.
const std::set<std::string, std::less<>>& processingKeys();
const std::set<std::string, std::less<>>& echoKeys();

// A revision left "processing" by a job that ended, shown as stopped; any
// other comes back as it is.
JSValue recoverInterrupted(JSValue revision);
// The listing form of one (recovered) revision.
JSValue summarize(const JSValue& revision);
// The id text when the value is a UUID string; throws otherwise.
std::string validateId(const JSValue* value);

}  // namespace TranscriptRevisions
}  // namespace orvane
