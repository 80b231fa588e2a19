#pragma once

#include <filesystem>
#include <string>

#include "CorePlatform/Http/CurlHTTPTransport.hpp"

namespace orvane::test {

// Plays the user's browser in a sign-in: requests the authorization URL from
// the provider, takes the redirect's "location" and performs the GET on the
// loopback callback with the "host" header "127.0.0.1:" and the port.
class TestBrowser {
public:
    struct Page {
        int status = 0;  // 0 when nothing was answered
        std::string body;
    };

    explicit TestBrowser(const std::filesystem::path& trustedCertificate);
    Page open(const std::string& authorizationURL);

private:
    CurlHTTPTransport transport_;
};

}  // namespace orvane::test
