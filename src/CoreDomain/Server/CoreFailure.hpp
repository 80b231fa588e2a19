#pragma once

#include <exception>
#include <memory>
#include <stdexcept>
#include <string>
#include <type_traits>
#include <utility>

#include "CoreDomain/Errors/CalendarError.hpp"
#include "CoreDomain/Errors/CoreRPCFailure.hpp"
#include "CoreDomain/Errors/RecordingError.hpp"
#include "CoreDomain/Log/CoreNamedError.hpp"

namespace orvane {

// A failure that crosses threads, carried as a value: copied on the thread
// that caught it, and thrown as a fresh copy on each thread that throws it.
// One exception object shared by threads is counted and freed inside
// libstdc++, where ThreadSanitizer cannot order a read on one thread before
// the free on another, so a real use after free there would go unseen too.
class CoreFailure {
public:
    // What is not one of the kinds copied whole: its text, and its type's
    // name for the log.
    using Other = CoreNamedError;

    // An internal failure with no text.
    CoreFailure();

    // The failure being handled (call it inside a catch), copied as the first
    // of Kinds it is, else as CalendarError or RecordingError, else as a
    // CoreRPCFailure of its message and code, else as Other.
    template <typename... Kinds>
    static CoreFailure caught() {
        return caughtAs<Kinds..., CalendarError, RecordingError, CoreRPCFailure>();
    }
    // `failure` rethrown here and copied as caught<Kinds...>() copies it.
    template <typename... Kinds>
    static CoreFailure of(const std::exception_ptr& failure) {
        try {
            std::rethrow_exception(failure);
        } catch (...) {
            return caught<Kinds...>();
        }
    }
    // `error` itself, thrown as its own type.
    template <typename Error>
    requires(!std::is_same_v<std::decay_t<Error>, std::exception_ptr>) static CoreFailure of(Error error) {
        return CoreFailure(std::make_shared<const Held<std::decay_t<Error>>>(std::move(error)));
    }

    // Throws a copy of the failure, its own to this thread.
    [[noreturn]] void raise() const {
        held_->raise();
        __builtin_unreachable();  // the holder's raise() never returns
    }
    // The failure, to read without throwing it.
    const std::exception& error() const { return held_->error(); }
    // Its message and code when it is one of the core's own failures.
    const CoreRPCFailure* rpc() const { return dynamic_cast<const CoreRPCFailure*>(&error()); }
    // The name of the type it was caught as, for the log.
    std::string type() const;

private:
    struct Holder {
        virtual ~Holder() = default;
        [[noreturn]] virtual void raise() const = 0;
        virtual const std::exception& error() const = 0;
    };
    // libstdc++'s runtime_error and logic_error share their text between
    // copies, counted inside the library, where ThreadSanitizer cannot order
    // a read of it on one thread before its free on another: every copy made
    // here gets a text of its own.
    template <typename Error>
    static Error withOwnText(Error error) {
        if constexpr (std::is_base_of_v<std::runtime_error, Error>) {
            static_cast<std::runtime_error&>(error) = std::runtime_error(std::string(error.std::runtime_error::what()));
        } else if constexpr (std::is_base_of_v<std::logic_error, Error>) {
            static_cast<std::logic_error&>(error) = std::logic_error(std::string(error.std::logic_error::what()));
        }
        return error;
    }
    template <typename Error>
    struct Held final : Holder {
        explicit Held(Error error) : error_(withOwnText(std::move(error))) {}
        [[noreturn]] void raise() const override { throw withOwnText(error_); }
        const std::exception& error() const override { return error_; }
        Error error_;
    };

    explicit CoreFailure(std::shared_ptr<const Holder> held) : held_(std::move(held)) {}

    template <typename Kind, typename... Rest>
    static CoreFailure caughtAs() {
        try {
            throw;
        } catch (const Kind& failure) {
            return of(failure);
        } catch (...) {
            if constexpr (sizeof...(Rest) > 0) {
                return caughtAs<Rest...>();
            } else {
                return other();
            }
        }
    }
    // Inside a catch: the failure as Other.
    static CoreFailure other();

    // Never changed after it is made, so copies on several threads only read it.
    std::shared_ptr<const Holder> held_;
};

}  // namespace orvane
