#pragma once

#include <cstdint>
#include <exception>
#include <initializer_list>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace orvane {

class JSObject;
class JSValue;

// A value that breaks a speaker-record rule. It says nothing about which rule
// failed: each caller words its own failure.
struct SpeakerDataError : std::exception {
    const char* what() const noexcept override { return "invalid speaker data"; }
    friend bool operator==(const SpeakerDataError&, const SpeakerDataError&) { return true; }
};

// Field checks of the speaker records, shared with the audio-version records.
// An absent value (nullptr) fails every predicate.
namespace SpeakerSchemas {

// A UUID in either case whose version digit is 1 to 8 and variant 8, 9, a or b;
// the nil and the max UUID pass too.
bool isUUID(const JSValue* value);
// A string, not blank after trimming, at most `maximum` UTF-16 units, without
// Cc, Cf, Zl or Zp scalars.
bool isText(const JSValue* value, long maximum);
// 1 to 200 bytes: an ASCII letter or digit, then letters, digits or "._:/@+-".
bool isId(const JSValue* value);
// A finite whole number of magnitude at most 2^53 - 1 within [lower, upper].
bool isInteger(const JSValue* value, double lower, double upper);
// A whole number from 0 to 2^53 - 1.
bool isVersion(const JSValue* value);
// The object when it has every required key and no key outside both lists;
// throws SpeakerDataError otherwise.
const JSObject& object(const JSValue* value, std::initializer_list<std::string_view> required,
                       std::initializer_list<std::string_view> optional = {});
// Epoch milliseconds of a strict UTC timestamp ("YYYY-MM-DDTHH:MM[:SS[.f+]]Z").
std::optional<std::int64_t> epochMs(std::string_view text);

// The validators of "meeting-speakers.json". Each checks the exact key set and
// every rule of its object and returns a new object with the members in the
// file's order; any violation throws SpeakerDataError.

// The recording and its audio tracks that an attempt or a result analysed.
JSValue input(const JSValue* value);
// One diarization result of one track.
JSValue result(const JSValue* value);
// The same for a result the caller hands over, checked and ordered in place.
JSValue resultFrom(JSValue&& value);
// The runtime that made a result.
JSValue provider(const JSValue* value);
// Same recording, duration and tracks (in any order), members compared as
// ordered JSON values.
bool sameInput(const JSValue& a, const JSValue& b);
// The source of the first track of an attempt's or a result's input.
std::optional<std::string> firstSource(const JSValue& value);
// The meeting speaker ids of a one-track result, in the order of its speakers;
// empty for any other input.
std::vector<std::string> speakerIds(const JSValue& result);
// The compact JSON text of [resultId, trackId, speakerId].
std::string meetingSpeakerId(std::string_view resultId, std::string_view trackId, std::string_view speakerId);

// One speaker analysis attempt with its progress, results and recovery.
JSValue attempt(const JSValue* value);
// What a current-form attempt took over from the attempt it retries.
JSValue recovery(const JSValue& value);

// The whole record: attempts, labels and corrections, and the rules between them.
JSValue record(const JSValue* value);
// The same for a record the caller hands over: checked and ordered in place,
// so a record just read is not copied.
JSValue recordFrom(JSValue&& value);
// One user label of one speaker, by itself.
JSValue label(const JSValue* value);
// One user passage correction, by itself.
JSValue correction(const JSValue* value);

}  // namespace SpeakerSchemas
}  // namespace orvane
