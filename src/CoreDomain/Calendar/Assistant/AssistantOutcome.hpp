#pragma once

#include <exception>
#include <functional>
#include <optional>
#include <utility>
#include <variant>

namespace orvane {

// What an assistant operation completes with: a value or the error it threw.
template <typename T>
struct AssistantOutcome {
    std::optional<T> value;
    std::exception_ptr error;

    static AssistantOutcome success(T v) { return {std::move(v), nullptr}; }
    static AssistantOutcome failure(std::exception_ptr e) { return {std::nullopt, std::move(e)}; }
    bool ok() const noexcept { return !error; }
};

using AssistantDone = std::function<void(AssistantOutcome<std::monostate>)>;

}  // namespace orvane
