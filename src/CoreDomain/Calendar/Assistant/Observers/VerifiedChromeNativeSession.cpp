#include "CoreDomain/Calendar/Assistant/Observers/VerifiedChromeNativeSession.hpp"

#include "CoreDomain/Calendar/Assistant/Observers/ChromeValues.hpp"
#include "CoreDomain/Calendar/CalendarValues.hpp"
#include "CoreJS/JSText.hpp"
#include "CoreJS/UnicodeText.hpp"

namespace orvane {

namespace verified_session_detail {

bool unitsWithin(const std::string& text, std::int64_t longest) {
    // Byte length bounds the UTF-16 length from above, so a long text is
    // refused before it is measured.
    if (text.empty() || text.size() > static_cast<std::size_t>(longest) * 3) return false;
    auto units = utf16Length(text);
    return units >= 1 && units <= longest;
}

}  // namespace verified_session_detail

std::optional<VerifiedChromeNativeSession> VerifiedChromeNativeSession::parsing(const JSValue* value) {
    using verified_session_detail::unitsWithin;
    const JSObject* object = CalendarValues::fields(
        value,
        {"callerOrigin", "processId", "processInstanceId", "applicationId", "chromeVersion", "signedAppRequirement"},
        {});
    if (!object) return std::nullopt;
    const std::string* origin = object->get("callerOrigin")->string();
    auto processId = ChromeValues::positiveInteger(object->get("processId"));
    const std::string* instance = object->get("processInstanceId")->string();
    const std::string* application = object->get("applicationId")->string();
    const std::string* version = object->get("chromeVersion")->string();
    const std::string* requirement = object->get("signedAppRequirement")->string();
    if (!origin || !ChromeValues::isCallerOrigin(*origin) || !processId || !instance ||
        !ChromeValues::isRelayIdentifier(*instance) || !application || *application != "com.google.Chrome" ||
        !version || !unitsWithin(*version, 128) || !requirement || !unitsWithin(*requirement, 2048) ||
        JSText::hasControlOrFormat(*requirement))
        return std::nullopt;
    return VerifiedChromeNativeSession{*origin, *processId, *instance, *application, *version, *requirement};
}

}  // namespace orvane
