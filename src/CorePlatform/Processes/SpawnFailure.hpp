#pragma once

#include <cstdint>
#include <exception>
#include <string>

namespace orvane {

// A child that could not be started; `code` is the POSIX error number.
class SpawnFailure : public std::exception {
public:
    explicit SpawnFailure(std::int32_t code);

    const char* what() const noexcept override { return text_.c_str(); }

    std::int32_t code;

private:
    std::string text_;
};

}  // namespace orvane
