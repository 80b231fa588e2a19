#include "CoreJS/JSIntl.hpp"

#include <unicode/ubrk.h>
#include <unicode/ucol.h>
#include <unicode/unistr.h>

#include <atomic>
#include <cstring>
#include <limits>
#include <memory>
#include <mutex>

#include "CoreJS/Mutex.hpp"
#include "CoreJS/MutexLock.hpp"
#include "CoreJS/ThreadSafety.hpp"

namespace orvane::JSIntl {
namespace {

struct Library {
    // Under no lock, unannotated: load() fills them before it hands the library out, and they are only
    // read after.
    UBreakIterator* (*openBreak)(UBreakIteratorType, const char*, const UChar*, int32_t, UErrorCode*);
    // Under no lock, unannotated: as openBreak.
    int32_t (*first)(UBreakIterator*);
    // Under no lock, unannotated: as openBreak.
    int32_t (*next)(UBreakIterator*);
    // Under no lock, unannotated: as openBreak.
    int32_t (*ruleStatus)(const UBreakIterator*);
    // Under no lock, unannotated: as openBreak.
    void (*closeBreak)(UBreakIterator*);
    // Under no lock, unannotated: as openBreak.
    UCollationResult (*strcoll)(const UCollator*, const UChar*, int32_t, const UChar*, int32_t);
    // Opened once for "en" and kept for the life of the process.
    // Serialises every use of the shared collator.
    Mutex lock;
    UCollator* collator ORVANE_PT_GUARDED_BY(lock) = nullptr;
};

template <typename Function>
void* entry(Function* function) {
    return reinterpret_cast<void*>(function);
}

// ICU is linked at build time here; its exported names carry the version
// suffix, which the unversioned macros of its headers resolve.
void* systemSymbol(const char* name) {
    struct Entry {
        const char* name;
        void* address;
    };
    static const Entry entries[] = {
        {"ubrk_open", entry(&ubrk_open)},
        {"ubrk_first", entry(&ubrk_first)},
        {"ubrk_next", entry(&ubrk_next)},
        {"ubrk_getRuleStatus", entry(&ubrk_getRuleStatus)},
        {"ubrk_close", entry(&ubrk_close)},
        {"ucol_open", entry(&ucol_open)},
        {"ucol_setAttribute", entry(&ucol_setAttribute)},
        {"ucol_strcoll", entry(&ucol_strcoll)},
    };
    for (const Entry& e : entries) {
        if (std::strcmp(e.name, name) == 0) return e.address;
    }
    return nullptr;
}

template <typename Function>
bool lookUp(SymbolLookup lookup, const char* name, Function*& function) {
    void* address = lookup(name);
    function = reinterpret_cast<Function*>(address);
    return address != nullptr;
}

// Absent when an entry point is missing or the "en" collator cannot be opened.
Library* load(SymbolLookup lookup) {
    auto library = std::make_unique<Library>();
    UCollator* (*openCollator)(const char*, UErrorCode*) = nullptr;
    void (*setAttribute)(UCollator*, UColAttribute, UColAttributeValue, UErrorCode*) = nullptr;
    if (!lookUp(lookup, "ubrk_open", library->openBreak) || !lookUp(lookup, "ubrk_first", library->first) ||
        !lookUp(lookup, "ubrk_next", library->next) || !lookUp(lookup, "ubrk_getRuleStatus", library->ruleStatus) ||
        !lookUp(lookup, "ubrk_close", library->closeBreak) || !lookUp(lookup, "ucol_open", openCollator) ||
        !lookUp(lookup, "ucol_setAttribute", setAttribute) || !lookUp(lookup, "ucol_strcoll", library->strcoll)) {
        return nullptr;
    }
    UErrorCode status = U_ZERO_ERROR;
    library->collator = openCollator("en", &status);
    // Warnings (negative) such as a fallback to the root rules count as success.
    if (library->collator == nullptr || U_FAILURE(status)) return nullptr;
    // Intl.Collator compares canonically equivalent texts as equal; ICU's
    // default leaves normalization off and orders some such pairs apart.
    setAttribute(library->collator, UCOL_NORMALIZATION_MODE, UCOL_ON, &status);
    if (U_FAILURE(status)) return nullptr;
    return library.release();
}

// The library in use in place of the system's. Replaced libraries are kept,
// never freed, since a caller on another thread may still hold one.
std::atomic<Library*> replacement{nullptr};
std::atomic<bool> replaced{false};
Mutex replacementsLock;
std::vector<Library*>* replacements ORVANE_PT_GUARDED_BY(replacementsLock) = new std::vector<Library*>();

Library& library() {
    if (replaced.load(std::memory_order_acquire)) {
        if (Library* l = replacement.load(std::memory_order_acquire)) return *l;
        throw Unavailable();
    }
    static Library* const system = load(systemSymbol);
    if (system == nullptr) throw Unavailable();
    return *system;
}

int32_t length32(std::size_t length) {
    if (length > static_cast<std::size_t>(std::numeric_limits<int32_t>::max())) {
        throw std::length_error("text too long for ICU");
    }
    return static_cast<int32_t>(length);
}

icu::UnicodeString utf16(std::string_view text) {
    return icu::UnicodeString::fromUTF8(icu::StringPiece(text.data(), length32(text.size())));
}

}  // namespace

int compare(std::string_view a, std::string_view b) {
    Library& lib = library();
    const icu::UnicodeString x = utf16(a);
    const icu::UnicodeString y = utf16(b);
    MutexLock guard(lib.lock);
    return static_cast<int>(lib.strcoll(lib.collator, x.getBuffer(), x.length(), y.getBuffer(), y.length()));
}

std::vector<Segment> segments(std::u16string_view text, std::int32_t kind) {
    std::vector<Segment> result;
    if (text.empty()) return result;
    const Library& lib = library();
    const int32_t length = length32(text.size());
    UErrorCode status = U_ZERO_ERROR;
    UBreakIterator* iterator = lib.openBreak(static_cast<UBreakIteratorType>(kind), "en",
                                             reinterpret_cast<const UChar*>(text.data()), length, &status);
    if (iterator == nullptr || U_FAILURE(status)) {
        if (iterator != nullptr) lib.closeBreak(iterator);
        throw Unavailable();
    }
    int32_t start = lib.first(iterator);
    for (int32_t end = lib.next(iterator); end >= 0; end = lib.next(iterator)) {
        bool wordLike = false;
        if (kind == wordBreak) {
            // 100-499: numbers, letters, kana and ideographs; below 100 no word.
            const int32_t rule = lib.ruleStatus(iterator);
            wordLike = rule >= 100 && rule < 500;
        }
        result.push_back({start, end, wordLike});
        start = end;
    }
    lib.closeBreak(iterator);
    return result;
}

std::vector<std::int64_t> graphemeStarts(std::u16string_view text) {
    std::vector<std::int64_t> starts;
    for (const Segment& segment : segments(text, characterBreak)) starts.push_back(segment.start);
    return starts;
}

void setSymbolLookupForTesting(SymbolLookup lookup) {
    if (lookup == nullptr) {
        replaced.store(false, std::memory_order_release);
        return;
    }
    Library* loaded = load(lookup);
    {
        MutexLock guard(replacementsLock);
        replacements->push_back(loaded);
    }
    replacement.store(loaded, std::memory_order_release);
    replaced.store(true, std::memory_order_release);
}

}  // namespace orvane::JSIntl
