/*
 * Turns an untrusted JSON client description into an AccountConfig, or into none. production() and
 * development() both run parse(), which compares the fixed members with the values sign-in
 * expects, then checks the client id, the scopes and the issuer. The two modes differ in the
 * environment text, in whether extra keys are refused and in how the issuer is tied down.
 * readDevelopment() adds a bounded file read, a UTF-8 repair and a JSON parse in front of
 * development(), and turns exceptions from these steps into none.
 */
#include "CoreDomain/Account/AccountConfiguration.hpp"

#include <algorithm>
#include <vector>

#include "CoreDomain/Account/AccountURL.hpp"
#include "CoreDomain/Ports/CoreFileClosing.hpp"
#include "CoreJS/UnicodeText.hpp"

#ifndef ORVANE_ACCOUNT_DEVELOPMENT_HOST_SUFFIX
#define ORVANE_ACCOUNT_DEVELOPMENT_HOST_SUFFIX ".accounts.dev.invalid"
#endif

namespace orvane {
namespace AccountConfiguration {

namespace account_configuration_detail {

bool clientIdAllowed(const std::string& text) {
    // Counts bytes, which equals characters here because the accepted alphabet is ASCII only.
    if (text.size() < 8 || text.size() > 128) return false;
    return std::all_of(text.begin(), text.end(), [](char c) {
        return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '_';
    });
}

bool clerkDevelopmentHost(const std::string& host) {
    const std::string_view suffix = developmentHostSuffix();
    // The "<=" also refuses a host that is the bare suffix, and it keeps the subtraction in
    // compare() from wrapping around on a shorter host.
    if (host.size() <= suffix.size() || host.compare(host.size() - suffix.size(), suffix.size(), suffix) != 0) {
        return false;
    }
    const std::string_view label(host.data(), host.size() - suffix.size());
    // A dot is not accepted, so exactly one label may stand before the suffix: "my-app" passes,
    // "a.b" does not.
    return std::all_of(label.begin(), label.end(),
                       [](char c) { return (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-'; });
}

// Invalid sequences become U+FFFD, one per byte that cannot start or continue one.
std::string repairedDescriptionText(std::string_view bytes) {
    if (isValidUTF8(bytes)) return std::string(bytes);
    std::string out;
    out.reserve(bytes.size() + 16);
    std::size_t at = 0;
    while (at < bytes.size()) {
        // Each step moves on by the decoded length, so valid characters around a bad byte are
        // copied unchanged.
        const DecodedScalar decoded = decodeScalar(bytes, at);
        appendUTF8(out, decoded.scalar);
        at += decoded.length;
    }
    return out;
}

std::optional<AccountConfig> parse(const std::optional<JSValue>& value, bool isDevelopment,
                                   const std::optional<std::string>& productionIssuer) {
    if (!value || value->object() == nullptr) return std::nullopt;
    const JSObject& object = *value->object();
    // Only production refuses unknown keys; a development file may hold extra members, which are
    // ignored.
    if (!isDevelopment) {
        for (const std::string& key : object.keys()) {
            if (!productionKeys.contains(key)) return std::nullopt;
        }
    }
    const JSValue& v = *value;
    if (!JSValue::isText(v["environment"], isDevelopment ? "development" : "production")) return std::nullopt;
    if (!JSValue::isText(v["provider"], "clerk")) return std::nullopt;
    if (!JSValue::isTrue(v["publicClient"]) || !JSValue::isTrue(v["pkceRequired"])) return std::nullopt;
    if (!JSValue::isText(v["codeChallengeMethod"], "S256")) return std::nullopt;
    if (!JSValue::isTrue(v["consentScreen"])) return std::nullopt;
    if (!JSValue::isText(v["registeredRedirectUri"], "http://127.0.0.1/callback")) return std::nullopt;
    const std::string* issuer = v.stringMember("issuer");
    if (issuer == nullptr) return std::nullopt;
    const std::string* clientId = v.stringMember("clientId");
    if (clientId == nullptr || !clientIdAllowed(*clientId)) return std::nullopt;

    const JSValue::Array* scopeList = v.arrayMember("scopes");
    if (scopeList == nullptr || scopeList->size() != 3) return std::nullopt;
    std::vector<std::string> scopes;
    for (const JSValue& element : *scopeList) {
        // Elements that are not strings are skipped here, which leaves fewer than three scopes and
        // fails the count below.
        if (const std::string* text = element.string()) scopes.push_back(*text);
    }
    if (scopes.size() != 3) return std::nullopt;
    // Sorting a copy makes the comparison independent of order while the result keeps the order of
    // the description. Comparing the whole list also rules out repeats: email, email, profile has
    // three entries but does not match.
    std::vector<std::string> sorted = scopes;
    std::sort(sorted.begin(), sorted.end());
    if (sorted != std::vector<std::string>{"email", "offline_access", "profile"}) return std::nullopt;

    const std::optional<AccountURL> url = AccountURL::parse(*issuer);
    // An issuer with the path "/" passes, yet the configuration returned below takes origin() and
    // not the text as written, because AccountConfig::refusal() accepts an origin alone.
    if (!url || url->scheme != "https" || url->user || url->password || url->port || url->path != "/" || url->query ||
        url->fragment) {
        return std::nullopt;
    }
    if (isDevelopment) {
        if (!clerkDevelopmentHost(url->host)) return std::nullopt;
    } else if (!productionIssuer || url->origin() != *productionIssuer) {
        return std::nullopt;
    }
    return AccountConfig{url->origin(), *clientId, std::move(scopes)};
}

}  // namespace account_configuration_detail

// These are the ten members parse() reads, so a production description must hold all of them and
// nothing else. A new member has to be added here as well as in parse(), or production
// descriptions that carry it are refused.
const std::set<std::string, std::less<>> productionKeys = {
    "environment",   "provider",
    "issuer",        "clientId",
    "scopes",        "publicClient",
    "pkceRequired",  "codeChallengeMethod",
    "consentScreen", "registeredRedirectUri",
};

std::string_view developmentHostSuffix() noexcept { return ORVANE_ACCOUNT_DEVELOPMENT_HOST_SUFFIX; }

std::optional<AccountConfig> production(const std::optional<JSValue>& description,
                                        const std::optional<std::string>& issuer) {
    return account_configuration_detail::parse(description, false, issuer);
}

std::optional<AccountConfig> development(const std::optional<JSValue>& description) {
    return account_configuration_detail::parse(description, true, std::nullopt);
}

std::optional<AccountConfig> readDevelopment(const std::string& workspace, const CoreFileSystem& fileSystem) {
    if (workspace.empty() || workspace.front() != '/') return std::nullopt;
    std::string path = workspace;
    if (path.back() != '/') path += '/';
    path += developmentFile;
    std::vector<std::uint8_t> bytes;
    try {
        const CoreFileMetadata metadata = fileSystem.metadata(path);
        // Refuses directories and other special files, and files already too large, before
        // anything is opened.
        if (!metadata.isRegular() || metadata.size > maximumFileBytes) return std::nullopt;
        const std::int32_t descriptor = fileSystem.openRead(path);
        try {
            // Asks for one byte over the limit so that a file that grew after the metadata call is
            // noticed: 16,385 bytes read means too large, where a read capped at 16,384 would pass
            // off a cut file as whole.
            bytes = fileSystem.read(descriptor, maximumFileBytes + 1);
        } catch (...) {
            // The descriptor has to be closed on this path too; the outer catch does not know it.
            closeQuietly(fileSystem, descriptor);
            return std::nullopt;
        }
        closeQuietly(fileSystem, descriptor);
    } catch (...) {
        return std::nullopt;
    }
    if (static_cast<std::int64_t>(bytes.size()) > maximumFileBytes) return std::nullopt;
    const std::string text = account_configuration_detail::repairedDescriptionText(
        std::string_view(reinterpret_cast<const char*>(bytes.data()), bytes.size()));
    std::optional<JSValue> value;
    try {
        value = JSValue::parse(text);
    } catch (...) {
        return std::nullopt;
    }
    return development(value);
}

}  // namespace AccountConfiguration
}  // namespace orvane
