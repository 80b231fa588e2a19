/*
 * Holds the wording of the category, topic and chapter analysis features. Each feature has one
 * shared constant object filled with literal sentences. The remaining sentences are put together
 * on demand from the object's noun and a common tail, so they read alike for every feature.
 */
#include "CoreDomain/Analysis/AnalysisServiceCopy.hpp"

#include <unicode/locid.h>
#include <unicode/unistr.h>

namespace orvane {

// Splits the noun after its first code point, uppercases that part and joins the rest back on. For
// "category" and the tail of cancelled(), "c" becomes "C", "ategory" follows, and the result is
// "Category analysis was cancelled." An empty noun skips the ICU work and returns the tail alone.
std::string AnalysisServiceCopy::derived(const char* tail) const {
    std::string text;
    if (!noun.empty()) {
        const icu::UnicodeString unicode = icu::UnicodeString::fromUTF8(noun);
        // ICU strings are indexed in UTF-16 units, so the first character may take one unit or,
        // outside the basic plane, two. Cutting at a fixed length of 1 could split a surrogate
        // pair.
        const int32_t firstLength = U16_LENGTH(unicode.char32At(0));
        icu::UnicodeString first = unicode.tempSubString(0, firstLength);
        // The root locale keeps the result independent of the user's language; under Turkish
        // rules, for instance, "i" would become a dotted capital. Uppercasing can also change the
        // length, which is why the rest is appended afterwards and not written over in place.
        first.toUpper(icu::Locale::getRoot());
        first.append(unicode.tempSubString(firstLength));
        first.toUTF8String(text);
    }
    // Nothing is inserted between the two parts, so each tail has to begin with its own space.
    return text + tail;
}

std::string AnalysisServiceCopy::requiresCompleted() const {
    return derived(
        " analysis requires a completed saved transcript. Finish recording or reprocess the transcript, then try "
        "again.");
}

// One sentence covers language, finalization and size limits together, so it does not tell the
// user which of them was not met.
std::string AnalysisServiceCopy::planFailed() const {
    return derived(
        " analysis requires finalized English (en-US) transcript text within the supported transcript limits.");
}

// Concerns text that is not yet final, while empty() concerns final text with nothing in it; both
// send the user to reprocessing.
std::string AnalysisServiceCopy::notFinalized() const {
    return derived(" analysis requires all transcript text to be finalized. Reprocess the transcript, then try again.");
}

std::string AnalysisServiceCopy::empty() const {
    return derived(" analysis requires nonempty finalized transcript text. Reprocess the transcript, then try again.");
}

// Shorter than startCancelled, which also tells the user that what was saved is unchanged.
std::string AnalysisServiceCopy::cancelled() const { return derived(" analysis was cancelled."); }

// The local static is built on the first call, which C++ makes thread-safe, and the returned
// reference stays valid until static objects are destroyed at exit.
const AnalysisServiceCopy& AnalysisServiceCopy::categories() {
    // The values are matched to the fields by position, and all of them are strings, so two
    // swapped entries still compile. Adjacent literals are joined: a comma lost between two
    // entries would merge them, move the later ones up by one field and leave attemptChanged
    // empty.
    static const AnalysisServiceCopy copy{
        "category",
        "Invalid meeting category request.",
        "Choose a valid meeting or category attempt.",
        "The meeting library is closing. Reopen it before using categories.",
        "Apple category readiness could not be checked. Try again.",
        "Category analysis stopped before a final result was saved. Your saved category is unchanged. Select "
        "Categorize meeting to try again.",
        "Another meeting category is being analyzed. Wait for it to finish or cancel it first.",
        "This meeting has reached the limit of 100 saved category analyses. Existing categories and analysis history "
        "were kept. You can still edit or remove its category.",
        "Choose a completed transcript version before categorizing the meeting.",
        "Category analysis was cancelled. Your saved category is unchanged.",
        "Apple could not finish category analysis. Your recording, transcript, and saved category are unchanged. Try "
        "again.",
        "This category analysis is no longer running. Reopen the meeting to see its current status.",
        "The category attempt is no longer available. Reopen the meeting and try again.",
        "The category attempt changed while analysis was running.",
    };
    return copy;
}

// The noun stays singular because the derived sentences need "Topic analysis", while the fixed
// sentences write out the plural themselves. The limit of 100 is plain text in all three features,
// so a change to the limit means editing each of them.
const AnalysisServiceCopy& AnalysisServiceCopy::topics() {
    static const AnalysisServiceCopy copy{
        "topic",
        "Invalid meeting topic request.",
        "Choose a valid meeting or topic attempt.",
        "The meeting library is closing. Reopen it before using topics.",
        "Apple topic readiness could not be checked. Try again.",
        "Topic analysis stopped before a final result was saved. Your saved topics are unchanged. Select Analyze "
        "topics to try again.",
        "Another meeting is having its topics analyzed. Wait for it to finish or cancel it first.",
        "This meeting has reached the limit of 100 saved topic analyses. Existing topics and analysis history were "
        "kept. You can still edit or remove saved topics.",
        "Choose a completed transcript version before analyzing topics in the meeting.",
        "Topic analysis was cancelled. Your saved topics are unchanged.",
        "Apple could not finish topic analysis. Your recording, transcript, and saved topics are unchanged. Try again.",
        "This topic analysis is no longer running. Reopen the meeting to see its current status.",
        "The topic attempt is no longer available. Reopen the meeting and try again.",
        "The topic attempt changed while analysis was running.",
    };
    return copy;
}

// The wording differs from the other two in places: the history limit text offers editing but not
// removal, and the failure text speaks of previous completed chapters, not of saved ones.
const AnalysisServiceCopy& AnalysisServiceCopy::chapters() {
    static const AnalysisServiceCopy copy{
        "chapter",
        "Invalid meeting chapter request.",
        "Choose a valid meeting or chapter attempt.",
        "The meeting library is closing. Reopen it before using chapters.",
        "Apple chapter readiness could not be checked. Try again.",
        "Chapter analysis stopped before a final result was saved. Your saved chapters are unchanged. Select Analyze "
        "chapters to try again.",
        "Another meeting is having its chapters analyzed. Wait for it to finish or cancel it first.",
        "This meeting has reached the limit of 100 saved chapter analyses. Existing chapters and analysis history were "
        "kept. You can still edit saved chapters.",
        "Choose a completed transcript version before analyzing chapters in the meeting.",
        "Chapter analysis was cancelled. Your saved chapters are unchanged.",
        "Apple could not finish chapter analysis. Your recording, transcript, and previous completed chapters are "
        "unchanged. Try again.",
        "This chapter analysis is no longer running. Reopen the meeting to see its current status.",
        "The chapter attempt is no longer available. Reopen the meeting and try again.",
        "The chapter attempt changed while analysis was running.",
    };
    return copy;
}

}  // namespace orvane
