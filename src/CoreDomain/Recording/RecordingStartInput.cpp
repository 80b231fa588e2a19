/*
 * Turns an untyped start request into checked fields and later into the typed request for the
 * recorder. The constructor does the checking and throws at the first bad member, so an existing
 * object has passed all of its checks. It fills in a dated title when none was given, using the
 * locale and time zone helpers. request() then adds what is known only at the start: the running
 * application and the library folder.
 */
#include "CoreDomain/Recording/RecordingStartInput.hpp"

#include <memory>

#include <unicode/datefmt.h>
#include <unicode/dtptngen.h>
#include <unicode/locid.h>
#include <unicode/smpdtfmt.h>
#include <unicode/timezone.h>
#include <unicode/unistr.h>

#include "CoreDomain/Calendar/CalendarOccurrenceIdentity.hpp"
#include "CoreDomain/Shared/CoreLocale.hpp"
#include "CoreDomain/Recording/CaptureSources.hpp"
#include "CoreDomain/Errors/RecordingError.hpp"
#include "CoreDomain/Transcripts/TranscriptLocale.hpp"
#include "CoreJS/JSText.hpp"

namespace orvane {

namespace start_input_detail {

// Never returns, so code after a call may rely on the checked condition, and locale() can end with
// it instead of a return.
[[noreturn]] void refuse(const char* message) { throw RecordingError::invalid(message); }

// A text member of at most 500 UTF-16 units, or nothing when absent.
std::optional<std::string> boundedText(const JSObject& object, std::string_view key) {
    const JSValue* value = object.get(key);
    if (!value) return std::nullopt;
    const std::string* text = value->string();
    // The limit counts UTF-16 units, not bytes or visible characters: an emoji of two units fits
    // 250 times, and 251 make 502 and are refused. A value of another type is refused too, while
    // an empty text passes.
    if (!text || JSText::length(*text) > 500) refuse(RecordingStartInput::selectionMessage);
    return *text;
}

// Absent and false stay distinct. Only a real boolean is accepted, so the text "true" is refused.
std::optional<bool> flag(const JSObject& object, std::string_view key, const char* message) {
    const JSValue* value = object.get(key);
    if (!value) return std::nullopt;
    auto boolean = value->boolean();
    if (!boolean) refuse(message);
    return boolean;
}

}  // namespace start_input_detail

RecordingStartInput::RecordingStartInput(const JSValue& request, std::int64_t nowMs) {
    using namespace start_input_detail;
    const JSObject* object = request.object();
    if (!object || object->empty()) refuse(selectionMessage);

    const JSValue* mode = object->get("captureMode");
    auto parsedMode =
        mode && mode->string() ? recordingStartRequestCaptureModeFromRawValue(*mode->string()) : std::nullopt;
    // The mode is required; the field's allSystem default does not stand in for a missing one.
    if (!parsedMode) refuse(selectionMessage);
    captureMode = *parsedMode;

    const JSValue* target = object->get("captureTarget");
    if (captureMode == RecordingStartRequestCaptureMode::selectedApp) {
        const JSValue* id = target ? (*target)["id"] : nullptr;
        const JSValue* name = target ? (*target)["name"] : nullptr;
        // Id and name must both be non-empty texts, and the id must also have the form of a
        // capture source.
        if (!id || !id->string() || id->string()->empty() || !name || !name->string() || name->string()->empty() ||
            !CaptureSources::isSourceId(*id->string()))
            refuse(selectionMessage);
        captureTargetId = *id->string();
        captureTarget = *target;
    } else if (target) {
        // A target sent with any other mode is refused, not ignored.
        refuse(selectionMessage);
    }

    // A missing title is treated as an empty one and gets the placeholder further down.
    title = boundedText(*object, "title").value_or("");
    auto microphone = boundedText(*object, "microphoneDeviceId");

    const JSValue* occurrence = object->get("calendarOccurrence");
    if (occurrence && !CalendarOccurrenceIdentity::parsing(occurrence)) refuse(calendarMessage);
    // Tests that the value is a boolean, not that it is true: even false is refused without a
    // calendar event.
    if (object->has("useCalendarTitle") && (!object->get("useCalendarTitle")->boolean() || !occurrence))
        refuse(calendarMessage);
    automaticBrief = flag(*object, "automaticBrief", "Choose whether to create a brief for this recording.");
    automaticAnalysis = flag(*object, "automaticAnalysis", "Choose whether to analyze this recording automatically.");

    // An empty id, "default" and "communications" leave microphoneId absent. A text of spaces is
    // not empty, so it goes on to the next check and is refused.
    if (microphone && !microphone->empty() && *microphone != "default" && *microphone != "communications") {
        if (JSText::trimView(*microphone).empty() || JSText::hasControl(*microphone)) refuse(selectionMessage);
        microphoneId = std::move(microphone);
    }

    if (const JSValue* transcription = object->get("transcription")) {
        if (!transcription->object()) refuse("Invalid transcription options.");
        // Once transcription options are given, a usable locale is required; leaving out the whole
        // object is the way to ask for none.
        transcriptionLocale = locale((*transcription)["locale"]);
    }

    std::optional<RecordingStartRequestTitleOrigin> origin;
    if (const JSValue* given = object->get("titleOrigin")) {
        const std::string* text = given->string();
        if (text) origin = recordingStartRequestTitleOriginFromRawValue(*text);
        using enum RecordingStartRequestTitleOrigin;
        // Being a known value of the generated type is not enough; only these three are accepted.
        if (!origin || (*origin != user && *origin != detected && *origin != placeholder))
            refuse("Recording title origin must be user, detected, or placeholder.");
    }

    // Trimming is used only for the test, so " Standup " keeps its spaces. A blank title sent with
    // the origin "user" ends up as the placeholder with the origin "placeholder".
    if (JSText::trimView(title).empty()) {
        title = placeholderTitle(nowMs, currentLocale(), currentTimeZone());
        titleOrigin = RecordingStartRequestTitleOrigin::placeholder;
    } else {
        titleOrigin = origin;
    }

    if (occurrence) calendarOccurrence = *occurrence;
    if (const JSValue* use = object->get("useCalendarTitle")) useCalendarTitle = use->boolean();
}

std::string RecordingStartInput::locale(const JSValue* value) {
    const std::string* text = JSValue::stringOf(value);
    if (text) {
        // Both ends count, so lengths 2 and 64 pass. The length is tested before the text is given
        // to the canonical lookup.
        auto length = JSText::length(*text);
        if (length >= 2 && length <= 64) {
            if (auto canonical = TranscriptLocale::canonical(*text)) return *canonical;
        }
    }
    // Reached by a value that is not a text, has a wrong length or has no canonical form.
    start_input_detail::refuse(localeMessage);
}

std::string RecordingStartInput::placeholderTitle(std::int64_t atMs, const std::string& locale,
                                                  const std::string& timeZone) {
    // One status runs through all ICU calls. ICU functions do nothing when it already holds a
    // failure, and the generator is used only after the status is tested, since it may be null
    // otherwise.
    UErrorCode status = U_ZERO_ERROR;
    // Desktop names use "-" ("en-US"), ICU's own names "_" ("en_US").
    icu::Locale icuLocale = locale.find('-') != std::string::npos ? icu::Locale::forLanguageTag(locale, status)
                                                                  : icu::Locale(locale.c_str());
    std::unique_ptr<icu::DateTimePatternGenerator> generator(
        icu::DateTimePatternGenerator::createInstance(icuLocale, status));
    icu::UnicodeString pattern;
    // The skeleton names the fields, not their order. ICU arranges them for the locale, and "j"
    // picks its usual hour form: en-US puts the month first with a 12-hour clock, de-DE the day
    // first with a 24-hour one.
    if (U_SUCCESS(status)) pattern = generator->getBestPattern(icu::UnicodeString("yMdjms"), status);
    std::unique_ptr<icu::SimpleDateFormat> format;
    if (U_SUCCESS(status)) format = std::make_unique<icu::SimpleDateFormat>(pattern, icuLocale, status);
    icu::UnicodeString formatted;
    if (U_SUCCESS(status) && format) {
        // The format takes ownership of the zone, so it must not be deleted here. ICU gives an
        // unknown id a zone that behaves as GMT, not null.
        format->adoptTimeZone(icu::TimeZone::createTimeZone(icu::UnicodeString::fromUTF8(timeZone)));
        format->format(static_cast<UDate>(atMs), formatted);
    } else {
        // Without locale data the instant still names the meeting.
        formatted = icu::UnicodeString::fromUTF8(JSText::iso(atMs));
    }
    std::string text = "Meeting \u00B7 ";
    // Appends to the text, so the prefix stays in front.
    formatted.toUTF8String(text);
    return text;
}

std::string RecordingStartInput::currentLocale() {
    if (auto locale = CoreLocale::current()) return *locale;
    // This name has the underscore form, which placeholderTitle() tells apart by the missing "-".
    return icu::Locale::getDefault().getName();
}

std::string RecordingStartInput::currentTimeZone() {
    std::unique_ptr<icu::TimeZone> zone(icu::TimeZone::createDefault());
    icu::UnicodeString id;
    zone->getID(id);
    std::string text;
    id.toUTF8String(text);
    return text;
}

RecordingStartRequest RecordingStartInput::request(const std::optional<RememberedRecordingApplication>& target,
                                                   const std::string& libraryDirectory) const {
    // The title is checked again because making it visible can leave nothing, even though it was
    // not blank in the constructor. The stored title itself is not changed.
    auto visible = CaptureSources::visibleName(title);
    if (!visible) start_input_detail::refuse(selectionMessage);
    WirePresence<RecordingStartRequestTitleOrigin> origin;
    if (titleOrigin) origin = *titleOrigin;
    WirePresence<RememberedRecordingApplication> application;
    // Comes from the caller's lookup, not from captureTargetId, so a selected application that was
    // not found leaves this member absent.
    if (target) application = *target;
    WirePresence<std::string> microphone, language;
    if (microphoneId) microphone = *microphoneId;
    if (transcriptionLocale) language = *transcriptionLocale;
    // Only local copies are moved, so the checked input stays whole and can build another request.
    return RecordingStartRequest(std::move(*visible), std::move(origin), captureMode, std::move(application),
                                 std::move(microphone), std::move(language), libraryDirectory);
}

}  // namespace orvane
