#pragma once

#include <deque>
#include <string>
#include <string_view>

#include "CoreJS/UnicodeText.hpp"

namespace orvane {

// The NFC forms of texts, for comparing texts under canonical equivalence
// (the calendar's text equality). An ASCII or already normalised text is its
// own form and costs nothing; other forms are kept here, so the views stay
// valid as long as this object and the texts themselves.
class CanonicalTexts {
public:
    std::string_view of(std::string_view text) {
        std::string buffer;
        std::string_view form = nfcForm(text, buffer);
        if (form.data() != buffer.data()) return form;
        return storage_.emplace_back(std::move(buffer));
    }

private:
    std::deque<std::string> storage_;
};

}  // namespace orvane
