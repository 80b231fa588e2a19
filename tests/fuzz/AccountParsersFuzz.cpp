// The account area's readers of outside text on arbitrary bytes: the loopback
// request head and the callback's checks, URLs, forms and authentication
// challenges. Each must end, and what it accepts must read back the same.

#include <cstdint>
#include <string>
#include <string_view>

#include "CoreDomain/Account/AccountCallback.hpp"
#include "CoreDomain/Account/AccountForm.hpp"
#include "CoreDomain/Account/AccountURL.hpp"
#include "CoreDomain/Account/WWWAuthenticate.hpp"
#include "CorePlatform/Account/PosixLoopbackServer.hpp"
#include "fuzz/FuzzCheck.hpp"

using namespace orvane;
using orvane::fuzz::require;

// Each input goes to all four parsers in turn; bytes that one rejects skip only that parser's
// checks and still reach the next.
extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view bytes(reinterpret_cast<const char*>(data), size);

    if (const auto request = PosixLoopbackServer::parseHead(bytes)) {
        require(!request->method.empty() && !request->target.empty(), "a parsed head has a method and a target");
        for (const auto& [name, value] : request->headers) {
            for (const char c : name) require(!(c >= 'A' && c <= 'Z'), "header names are lower case");
            // The empty test must come first, since front() and back() are undefined on an empty
            // value. Only spaces are looked for at the two ends.
            require(value.empty() || (value.front() != ' ' && value.back() != ' '), "header values are trimmed");
        }
        if (const auto pairs = AccountCallback::validated(*request, "127.0.0.1:1", "S")) {
            require(request->method == "GET", "only GET settles the callback");
        }
    }

    if (const auto url = AccountURL::parse(bytes)) {
        require(!url->scheme.empty() && !url->host.empty(), "a URL has a scheme and a host");
        // Compares the second parse with the first, not with the input, so a parser may rewrite
        // the spelling once, but its own output must then stay as it is.
        const auto again = AccountURL::parse(url->href());
        require(again.has_value(), "href parses again", url->href());
        require(again->origin() == url->origin() && again->href() == url->href(), "href is stable", url->href());
    }

    const AccountForm::Pairs pairs = AccountForm::parse(bytes);
    // Equality is on the parsed pairs, not on the bytes, so their order and repeats count but the
    // escaping may differ.
    require(AccountForm::parse(AccountForm::serialize(pairs)) == pairs, "a form round-trips");

    // The result is dropped: the call only has to return.
    WWWAuthenticate::challenges(bytes);
    return 0;
}
