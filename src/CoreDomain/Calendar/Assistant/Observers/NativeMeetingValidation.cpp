#include "CoreDomain/Calendar/Assistant/Observers/NativeMeetingValidation.hpp"

#include "CoreDomain/Calendar/Assistant/Observers/NativeMeetingText.hpp"

namespace orvane {

namespace native_validation_detail {

bool isEvidence(const std::string& text) {
    return NativeMeetingText::isShaped(text, 256, NativeMeetingText::isAlphanumeric, [](char c) noexcept {
        return NativeMeetingText::isAlphanumeric(c) || c == '.' || c == '_' || c == ':' || c == '/' || c == '#' ||
               c == '-';
    });
}

bool isProfile(const std::string& text) {
    return NativeMeetingText::isShaped(text, 128, NativeMeetingText::isLowerAlphanumeric, [](char c) noexcept {
        return NativeMeetingText::isLowerAlphanumeric(c) || c == '.' || c == '_' || c == '-';
    });
}

}  // namespace native_validation_detail

const std::vector<NativeMeetingValidation>& NativeMeetingValidation::production() {
    static const std::vector<NativeMeetingValidation> records;
    return records;
}

std::vector<NativeMeetingValidation> NativeMeetingValidation::admissions(
    NativeDesktopMeetingSurface native, const std::vector<NativeMeetingValidation>& records) {
    using namespace native_validation_detail;
    std::vector<NativeMeetingValidation> admitted;
    for (const auto& record : records)
        if (record.surface == native && NativeMeetingText::isVersion(record.version) && isEvidence(record.evidenceId) &&
            isEvidence(record.installedAppEvidenceId) && isProfile(record.helperProfileId) && record.joined &&
            record.ended && record.idle && record.exactMeetingIdentity)
            admitted.push_back(record);
    return admitted;
}

}  // namespace orvane
