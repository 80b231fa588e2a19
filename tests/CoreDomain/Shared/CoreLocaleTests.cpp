/*
 * Checks how a Windows locale name is turned into a locale, and how such a name sets or clears the
 * override that CoreLocale::current() returns.
 */
#include <gtest/gtest.h>

#include <optional>
#include <string>

#include "CoreDomain/Shared/CoreLocale.hpp"

namespace orvane {
namespace {

TEST(CoreLocaleTest, LocaleFromWindowsName) {
    struct Case {
        std::string name;
        std::optional<std::string> locale;
    };
    // The part before the first "_" must be non-empty and free of spaces, dots, line breaks and
    // non-ASCII letters; otherwise there is no locale.
    const Case cases[] = {
        {"en-US_phoneb", "en-US"},  // sort-order suffix ignored
        {"de", "de"},
        {"zh-Hant-TW", "zh-Hant-TW"},
        {"de_DE_phoneb", "de"},  // split at the first "_"
        {"", std::nullopt},
        {"_x", std::nullopt},
        {"en US", std::nullopt},
        {"en.US", std::nullopt},
        {"é", std::nullopt},
        {"en-US\n", std::nullopt},
    };
    for (const auto& c : cases) EXPECT_EQ(CoreLocale::locale(c.name), c.locale) << "name: " << c.name;
}

TEST(CoreLocaleTest, OverrideIsSetAndClearedByWindowsName) {
    EXPECT_EQ(CoreLocale::current(), std::nullopt);
    CoreLocale::useWindowsName("fr-CA_tradnl");
    EXPECT_EQ(CoreLocale::current(), "fr-CA");
    // An unusable name clears the earlier "fr-CA" instead of keeping it, which also leaves the
    // shared override unset, as the first check expects.
    CoreLocale::useWindowsName("fr CA");
    EXPECT_EQ(CoreLocale::current(), std::nullopt);
}

}  // namespace
}  // namespace orvane
