#pragma once

#include "CoreJS/JSValue.hpp"

namespace orvane {

// Rules of saved brief summaries shared by the notes store, the pipeline and the brief jobs.
namespace MeetingSummaryRecords {

// Both absent, or both present with byte-equal compact JSON texts.
bool equalData(const JSValue* a, const JSValue* b);

}  // namespace MeetingSummaryRecords
}  // namespace orvane
