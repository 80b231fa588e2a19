/*
 * Writes a user as a JSON object and reads it back, with the same length and character rule for
 * all three texts; name and email may be null, but id may not.
 */
#include "CoreDomain/Account/AccountUser.hpp"

#include "CoreDomain/Account/AccountParseError.hpp"
#include "CoreDomain/Account/AccountText.hpp"

namespace orvane {

namespace account_user_detail {
constexpr std::int64_t kLimit = 512;

// Returns none only for an explicit null. A missing key, a value that is not a string and an empty
// string all throw, since bounded needs at least one unit; an empty name is therefore not the same
// as no name.
std::optional<std::string> nullableText(const JSValue& object, std::string_view key) {
    const JSValue* member = object[key];
    if (member == nullptr) throw AccountParseError();
    if (member->isNull()) return std::nullopt;
    const std::string* text = member->string();
    if (text == nullptr || !AccountText::bounded(*text, kLimit)) throw AccountParseError();
    return *text;
}
}  // namespace account_user_detail

JSValue AccountUser::json() const {
    return JSValue(JSObject{
        {"id", JSValue(id)},
        {"name", name ? JSValue(*name) : JSValue(nullptr)},
        {"email", email ? JSValue(*email) : JSValue(nullptr)},
    });
}

AccountUser AccountUser::parse(const JSValue* value) {
    if (value == nullptr || value->object() == nullptr) throw AccountParseError();
    const std::string* idText = value->stringMember("id");
    if (idText == nullptr || !AccountText::bounded(*idText, account_user_detail::kLimit)) throw AccountParseError();
    AccountUser user;
    user.id = *idText;
    user.name = account_user_detail::nullableText(*value, "name");
    user.email = account_user_detail::nullableText(*value, "email");
    return user;
}

}  // namespace orvane
