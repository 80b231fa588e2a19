#pragma once

#include <optional>
#include <string>

#include "CoreJS/JSValue.hpp"

// Member reading shared by the export steps: a member of the wrong type
// counts as absent, and absent equals only absent.
namespace orvane::MeetingExportValues {}  // namespace orvane::MeetingExportValues
