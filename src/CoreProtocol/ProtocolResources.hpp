#pragma once

#include <filesystem>
#include <string>
#include <string_view>

#include "CoreProtocol/Generated/Appearance.hpp"

namespace orvane {

// The location of a resource of the "OrvaneCore_CoreProtocol.bundle" folder
// beside the running executable. Throws WireValidationError missingSchema.
std::filesystem::path protocolResource(std::string_view name, std::string_view extension);

// The bytes of that resource. Throws missingSchema or the read error.
std::string protocolResourceText(std::string_view name, std::string_view extension);

// The "default-appearance" resource, decoded strictly. Throws the lookup,
// read or decoding error.
Appearance defaultAppearance();

}  // namespace orvane
