#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "CoreDomain/CoreMethod.hpp"
#include "CoreDomain/Journals/JournalBook.hpp"
#include "CoreJS/JSValue.hpp"

namespace orvane {

class UIGatewayHandler;

// Family 13: journals.
class UIJournalsMethods {
public:
    // This family's entries of the gateway's method table, in table order.
    static std::vector<CoreMethod> entries(UIGatewayHandler& gateway);

    static constexpr const char* invalidJournalRequest = "Invalid journal request.";
    static constexpr const char* journalsFailure = "Journals could not be read or changed. Try again.";
    static constexpr double journalsTimeout = 30;

    // A "journals." method called in process: a -32000 failure keeps its
    // message (cut to 512 characters), -32602 becomes "Invalid journal
    // request.", anything else the journals failure.
    static JSValue journals(UIGatewayHandler& gateway, std::string_view method, JSObject params);
    // The journal book as "journals.get" answers it.
    static JournalBook journalBook(UIGatewayHandler& gateway);
};

}  // namespace orvane
