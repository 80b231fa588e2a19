/*
 * Checks the account records from the outside: tokens, users, snapshots, enumerations, URLs and
 * configuration. Inputs are mostly tables of texts next to the expected verdict, placed on both
 * sides of a limit so that a limit moved by one fails. JSON text goes through JSValue and then
 * into a record's parse, which takes a pointer and throws AccountParseError on refusal; URL and
 * raw-value lookups return an empty optional instead. Output is compared as exact text, so member
 * order and explicit nulls are part of what is fixed here. The tests share no mutable state and
 * can run in any order.
 */
#include <gtest/gtest.h>

#include <string>

#include "CoreDomain/Account/AccountConfig.hpp"
#include "CoreDomain/Account/AccountErrorCode.hpp"
#include "CoreDomain/Account/AccountOAuthError.hpp"
#include "CoreDomain/Account/AccountParseError.hpp"
#include "CoreDomain/Account/AccountSnapshot.hpp"
#include "CoreDomain/Account/AccountStatus.hpp"
#include "CoreDomain/Account/AccountText.hpp"
#include "CoreDomain/Account/AccountTokens.hpp"
#include "CoreDomain/Account/AccountURL.hpp"
#include "CoreDomain/Account/AccountUser.hpp"

namespace orvane {
namespace {

JSValue parsed(const std::string& text) { return JSValue::parse(text); }

TEST(AccountTokensTest, RefreshTokenMustBePresentAndMayBeNull) {
    // The cast turns the returned temporary into an lvalue so its address can be taken. The
    // temporary lives until the end of the full expression, which covers the whole parse call. The
    // throw comes from the absent refreshToken, as the other two members are acceptable.
    EXPECT_THROW(AccountTokens::parse(&static_cast<const JSValue&>(parsed(R"({"accessToken":"a","expiresAt":5})"))),
                 AccountParseError);
    const JSValue withNull = parsed(R"({"accessToken":"a","refreshToken":null,"expiresAt":5})");
    const AccountTokens tokens = AccountTokens::parse(&withNull);
    EXPECT_FALSE(tokens.refreshToken.has_value());
    EXPECT_EQ(tokens.expiresAt, 5);
    // A missing refresh token is written back as null, not left out; output without the member
    // would be refused by parse, as the first check shows.
    EXPECT_EQ(tokens.json().compact(), R"({"accessToken":"a","refreshToken":null,"expiresAt":5})");
}

TEST(AccountTokensTest, ExpiresAtBounds) {
    struct Case {
        std::string expiresAt;  // JSON text of the member, empty for absent
        bool accepted;
    };
    // Accepted values are whole JSON numbers from 1 to 9007199254740991, which is 2^53 - 1, the
    // top of the range where a double holds every integer exactly. One more is refused, and so are
    // zero, negatives, fractions, a number inside a string, null and an absent member.
    const Case cases[] = {
        {"0", false},     {"-3", false}, {"1.5", false},  {"9007199254740992", false},
        {"\"5\"", false}, {"", false},   {"null", false}, {"9007199254740991", true},
        {"1", true},
    };
    for (const auto& c : cases) {
        std::string text = R"({"accessToken":"a","refreshToken":"r")";
        // An empty entry leaves the member out altogether, giving
        // {"accessToken":"a","refreshToken":"r"}, which is a different case from an explicit null.
        if (!c.expiresAt.empty()) text += ",\"expiresAt\":" + c.expiresAt;
        text += "}";
        const JSValue value = parsed(text);
        if (c.accepted) {
            EXPECT_NO_THROW(AccountTokens::parse(&value)) << text;
        } else {
            EXPECT_THROW(AccountTokens::parse(&value), AccountParseError) << text;
        }
    }
    // The loop only shows that the largest value does not throw; this shows that it also arrives
    // without rounding.
    const JSValue largest = parsed(R"({"accessToken":"a","refreshToken":"r","expiresAt":9007199254740991})");
    EXPECT_EQ(AccountTokens::parse(&largest).expiresAt, 9007199254740991LL);
}

TEST(AccountTokensTest, AccessTokenMustBeAShortPrintableToken) {
    struct Case {
        std::string token;
        bool accepted;
    };
    // The length limit is 16384 characters. '!' and '~' are the two ends of printable ASCII
    // without the space, so "~!{}" passes while a space or the two UTF-8 bytes of an accented
    // letter fail.
    const Case cases[] = {
        {std::string(16384, 'x'), true},
        {std::string(16385, 'x'), false},
        {"", false},
        {"a b", false},
        {"caf\xC3\xA9", false},
        {"~!{}", true},
    };
    for (const auto& c : cases) {
        // Building the object directly avoids escaping the token into JSON text. The same text
        // serves as both tokens, so a refusal here does not tell which of the two members caused
        // it.
        JSObject object{
            {"accessToken", JSValue(c.token)}, {"refreshToken", JSValue(c.token)}, {"expiresAt", JSValue(1)}};
        const JSValue value(object);
        // The predicate and the parser are held to the same verdict. Only the size is printed on
        // failure, since a token may be 16385 characters long.
        EXPECT_EQ(AccountText::token(c.token), c.accepted) << c.token.size();
        if (c.accepted) {
            EXPECT_EQ(AccountTokens::parse(&value).accessToken, c.token);
        } else {
            EXPECT_THROW(AccountTokens::parse(&value), AccountParseError);
        }
    }
    // A null pointer is reported as a parse error like any other wrong input, and a value that is
    // not an object gets the same treatment.
    EXPECT_THROW(AccountTokens::parse(nullptr), AccountParseError);
    const JSValue array = parsed("[]");
    EXPECT_THROW(AccountTokens::parse(&array), AccountParseError);
}

TEST(AccountUserTest, ParseRules) {
    struct Case {
        std::string json;
        bool accepted;
    };
    // Length is counted in UTF-16 units, where this emoji takes 2. Counting code points would give
    // 512 and wrongly accept this id.
    const std::string id512 = std::string(511, 'a') + "\xF0\x9F\x98\x80";  // 511 + 2 units = 513
    // Both name and email must be present, though either may be null, and an unknown member is
    // ignored. An empty name or id is refused, but an id of spaces passes. Tab and U+007F are
    // refused while U+0085 is accepted. The row with 510 letters and an emoji is 512 units but 514
    // bytes, so a limit counted in bytes would fail it.
    const Case cases[] = {
        {R"({"id":"u","name":"","email":null})", false},
        {R"({"id":"u","email":null})", false},
        {R"({"id":"u","name":null})", false},
        {R"({"id":"u","name":null,"email":null})", true},
        {R"({"id":"u","name":5,"email":null})", false},
        {R"({"id":"u","name":"N","email":"e@x","other":1})", true},
        {R"({"id":"","name":null,"email":null})", false},
        {R"({"id":"a\tb","name":null,"email":null})", false},
        {R"({"id":"a\u0085b","name":null,"email":null})", true},
        {R"({"id":"a\u007fb","name":null,"email":null})", false},
        {R"({"id":"   ","name":null,"email":null})", true},
        {R"({"id":")" + std::string(512, 'a') + R"(","name":null,"email":null})", true},
        {R"({"id":")" + std::string(513, 'a') + R"(","name":null,"email":null})", false},
        {R"({"id":")" + std::string(510, 'a') + "\xF0\x9F\x98\x80" + R"(","name":null,"email":null})", true},
        {R"({"id":")" + id512 + R"(","name":null,"email":null})", false},
        {R"({"name":null,"email":null})", false},
    };
    for (const auto& c : cases) {
        // Parsing the JSON outside the expectations keeps a syntax error in a row from passing as
        // a refusal by AccountUser.
        const JSValue value = parsed(c.json);
        if (c.accepted) {
            EXPECT_NO_THROW(AccountUser::parse(&value)) << c.json.substr(0, 60);
        } else {
            EXPECT_THROW(AccountUser::parse(&value), AccountParseError) << c.json.substr(0, 60);
        }
    }
}

TEST(AccountUserTest, JsonWritesNullsAndRoundTrips) {
    const AccountUser bare{"u1", std::nullopt, std::nullopt};
    EXPECT_EQ(bare.json().compact(), R"({"id":"u1","name":null,"email":null})");
    const AccountUser full{"u1", "Ada", "ada@example.com"};
    const JSValue json = full.json();
    EXPECT_EQ(AccountUser::parse(&json), full);
}

TEST(AccountSnapshotTest, SignedOutWritesExplicitNulls) {
    // The extra parentheses are needed because the preprocessor does not treat braces as grouping:
    // without them the commas inside would split the macro's arguments.
    EXPECT_EQ((AccountSnapshot{AccountStatus::signedOut, std::nullopt, std::nullopt}).json().compact(),
              R"({"status":"signed-out","user":null,"error":null})");
    // An expired snapshot can carry a user and an error at the same time.
    const AccountSnapshot expired{AccountStatus::expired, AccountUser{"u", "N", std::nullopt},
                                  AccountErrorCode::accountMismatch};
    EXPECT_EQ(expired.json().compact(),
              R"({"status":"expired","user":{"id":"u","name":"N","email":null},"error":"account-mismatch"})");
}

TEST(AccountEnumerationsTest, RawValuesRoundTripAndNothingElseIsAccepted) {
    // The loops rely on the enumerators running from 0 without gaps and on the named one being
    // last. A value added after it would go untested until the bound is moved.
    for (int i = 0; i <= AccountStatus::expired; ++i) {
        const AccountStatus status(static_cast<AccountStatus::Value>(i));
        // fromRaw returns an optional, and an empty one never equals a value, so an unknown raw
        // text fails here too.
        EXPECT_EQ(AccountStatus::fromRaw(status.rawValue()), status);
    }
    for (int i = 0; i <= AccountErrorCode::signOutIncomplete; ++i) {
        const AccountErrorCode code(static_cast<AccountErrorCode::Value>(i));
        EXPECT_EQ(AccountErrorCode::fromRaw(code.rawValue()), code);
    }
    for (int i = 0; i <= AccountOAuthError::configurationUnavailable; ++i) {
        const AccountOAuthError error(static_cast<AccountOAuthError::Value>(i));
        EXPECT_EQ(AccountOAuthError::fromRaw(error.rawValue()), error);
        EXPECT_EQ(std::string(error.what()), error.rawValue());
    }
    EXPECT_EQ(AccountStatus::fromRaw("signed-out"), AccountStatus(AccountStatus::signedOut));
    // Matching is exact: no case folding, no trimming, and no swapping of hyphen and underscore.
    for (const char* wrong : {"Signed-Out", "signed_out", "signedOut", "", "signed-out "}) {
        EXPECT_FALSE(AccountStatus::fromRaw(wrong).has_value()) << wrong;
    }
    EXPECT_FALSE(AccountErrorCode::fromRaw("sign_in_failed").has_value());
    EXPECT_FALSE(AccountOAuthError::fromRaw("Cancelled").has_value());
    EXPECT_FALSE(AccountOAuthError::fromRaw("storage-failed").has_value());
}

TEST(AccountURLTest, NormalisedParts) {
    // Scheme and host are lower-cased, the default port 443 is dropped and an empty path becomes
    // "/". origin() leaves that slash out, href() keeps it.
    const auto secure = AccountURL::parse("HTTPS://EXAMPLE.COM:443");
    ASSERT_TRUE(secure);
    EXPECT_EQ(secure->scheme, "https");
    EXPECT_EQ(secure->host, "example.com");
    EXPECT_FALSE(secure->port);
    EXPECT_EQ(secure->path, "/");
    EXPECT_EQ(secure->origin(), "https://example.com");
    EXPECT_EQ(secure->href(), "https://example.com/");

    // An empty fragment counts as absent and its '#' disappears from href().
    const auto plain = AccountURL::parse("http://h:8080/p?q#");
    ASSERT_TRUE(plain);
    EXPECT_EQ(plain->port, 8080);
    EXPECT_EQ(plain->path, "/p");
    EXPECT_EQ(plain->query, "q");
    EXPECT_FALSE(plain->fragment);
    EXPECT_EQ(plain->href(), "http://h:8080/p?q");

    // Unlike a fragment, an empty query is kept as "" and its '?' is written back.
    const auto emptyQuery = AccountURL::parse("https://h?");
    ASSERT_TRUE(emptyQuery);
    EXPECT_EQ(emptyQuery->query, "");
    EXPECT_EQ(emptyQuery->href(), "https://h/?");

    // Port 80 stays because it is not the default for https. Percent escapes are kept as written,
    // so %2F does not turn into a path separator. href() leaves out the user name and password.
    const auto userInfo = AccountURL::parse("https://ann:secret@h:80/a%2Fb?x=%41#frag");
    ASSERT_TRUE(userInfo);
    EXPECT_EQ(userInfo->user, "ann");
    EXPECT_EQ(userInfo->password, "secret");
    EXPECT_EQ(userInfo->port, 80);
    EXPECT_EQ(userInfo->path, "/a%2Fb");
    EXPECT_EQ(userInfo->fragment, "frag");
    EXPECT_EQ(userInfo->href(), "https://h:80/a%2Fb?x=%41#frag");

    const auto emptyUser = AccountURL::parse("https://:@h");
    ASSERT_TRUE(emptyUser);
    EXPECT_FALSE(emptyUser->user);
    EXPECT_FALSE(emptyUser->password);
}

TEST(AccountURLTest, RefusedTexts) {
    // Refusals cover a missing scheme or host, ports above 65535 or with a letter, broken percent
    // escapes, bracketed IPv6 hosts, and spaces, backslashes or control characters.
    for (const char* text : {"https://exa mple.com", "https://h\\x", "https://h/\n", "example.com/path", "//h/p", "",
                             "https:", "https:///p", "https://h:99999", "https://h:8a", "https://h/%zz", "https://h/%4",
                             "https://[::1]:8080/", "1https://h", "https://h\x7F", "https://a@b@h"}) {
        EXPECT_FALSE(AccountURL::parse(text).has_value()) << text;
    }
    EXPECT_TRUE(AccountURL::parse("https://h:65535").has_value());
    // A colon with no digits after it is accepted.
    EXPECT_TRUE(AccountURL::parse("https://h:").has_value());
}

TEST(AccountConfigTest, ValidatedRules) {
    const std::vector<std::string> scopes{"profile", "offline_access", "email"};
    const AccountConfig good{"https://id.example.com", "client-1", scopes};
    EXPECT_EQ(AccountConfig::validated(good), good);
    EXPECT_EQ(AccountConfig::validated(AccountConfig{"https://id.example.com:8443", "c", scopes}).issuer,
              "https://id.example.com:8443");

    EXPECT_FALSE(AccountConfig::refusal(good));

    // Reasons are compared word for word, so a change of wording in AccountConfig::refusal has to
    // be made here as well.
    const std::string notURL = "not a URL with a host";
    const std::string notOrigin =
        "not an origin alone: lower case, without a default port, a path (not even \"/\"), a query or a fragment";
    const std::string notClient = "not 1 to 512 printable ASCII characters without spaces";
    const std::string otherScope = "holds a scope other than email, profile and offline_access";
    const std::string twice = "names a scope twice";
    struct Case {
        AccountConfig config;
        std::string member;
        std::string reason;
    };
    // Some rows break two rules and so fix which reason wins. A user name is reported before the
    // origin rule. {"email","email","profile"} also lacks offline_access but is reported as a
    // repeat, and {"email","profile","openid"} as a foreign scope.
    const Case refused[] = {
        {{"https://id.example.com/", "c", scopes}, "issuer", notOrigin},
        {{"https://Id.example.com", "c", scopes}, "issuer", notOrigin},
        {{"https://id.example.com:443", "c", scopes}, "issuer", notOrigin},
        {{"http://id.example.com", "c", scopes}, "issuer", "not https"},
        {{"https://ann@id.example.com", "c", scopes}, "issuer", "holds a user name or password"},
        {{"https://id.example.com/tenant", "c", scopes}, "issuer", notOrigin},
        {{"https://id.example.com?x", "c", scopes}, "issuer", notOrigin},
        {{"https://[::1]", "c", scopes}, "issuer", notURL},
        {{"id.example.com", "c", scopes}, "issuer", notURL},
        {{"https://id.example.com", "", scopes}, "clientId", notClient},
        {{"https://id.example.com", "a b", scopes}, "clientId", notClient},
        {{"https://id.example.com", std::string(513, 'c'), scopes}, "clientId", notClient},
        {{"https://id.example.com", "c", {"email", "email", "profile"}}, "scopes", twice},
        {{"https://id.example.com", "c", {"email", "profile"}},
         "scopes",
         "lacks one of email, profile and offline_access"},
        {{"https://id.example.com", "c", {"email", "profile", "openid"}}, "scopes", otherScope},
        {{"https://id.example.com", "c", {"email", "profile", "offline_access", "openid"}}, "scopes", otherScope},
        {{"https://id.example.com", "c", {"email", "profile", "offline_access", "email"}}, "scopes", twice},
    };
    for (const auto& c : refused) {
        SCOPED_TRACE(c.config.issuer + " " + c.config.clientId.substr(0, 10));
        const std::optional<AccountConfig::Refusal> refusal = AccountConfig::refusal(c.config);
        // The fatal form ends the test here, since reading an empty optional below would be
        // undefined.
        ASSERT_TRUE(refusal);
        EXPECT_EQ(refusal->member, c.member);
        EXPECT_EQ(refusal->reason, c.reason);
        // A plain try block is used so that the caught error's value can be compared, not just its
        // type. Whatever the reason, validated throws the same configurationUnavailable.
        try {
            AccountConfig::validated(c.config);
            ADD_FAILURE() << "validated";
        } catch (const AccountOAuthError& error) {
            EXPECT_EQ(error, AccountOAuthError(AccountOAuthError::configurationUnavailable));
        }
    }
    EXPECT_EQ(
        good.json().compact(),
        R"({"issuer":"https://id.example.com","clientId":"client-1","scopes":["profile","offline_access","email"]})");
    // The binding consists of issuer and client id; scopes play no part in it.
    EXPECT_EQ(good.binding(), (AccountBinding{"https://id.example.com", "client-1"}));
}

}  // namespace
}  // namespace orvane
