#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "CoreJS/JSValue.hpp"

namespace orvane::analysis_jobs_text {

// The job's task of the kind when it is an object.
inline const JSObject* taskOf(const JSValue& job, std::string_view kind) {
    const JSValue* tasks = job["tasks"];
    return tasks ? tasks->objectMember(kind) : nullptr;
}

}  // namespace orvane::analysis_jobs_text
