#include "CoreDomain/Briefs/MeetingSummaryRecords.hpp"

namespace orvane {

bool MeetingSummaryRecords::equalData(const JSValue* a, const JSValue* b) {
    if (!a || !b) return !a && !b;
    return a->compact() == b->compact();
}

}  // namespace orvane
