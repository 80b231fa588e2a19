/*
 * Checks that a CoreFailure made from a caught or given error can be raised repeatedly with its
 * type, message and code, and that the raises share no memory. caughtFrom throws an error and
 * captures it in the handler, and raised throws the capture again and notes what arrives. Later
 * tests hold exceptions through exception_ptr to compare the identity of objects and the addresses
 * of their texts. The last one raises copies on eight threads while the first holder is destroyed.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <exception>
#include <memory>
#include <stdexcept>
#include <string>
#include <thread>
#include <typeinfo>
#include <vector>

#include "CoreDomain/Server/CoreFailure.hpp"
#include "CoreDomain/Threads/CoreThreadBoundary.hpp"

namespace orvane::core_failure_tests {

// A failure with data of its own, which a copy must keep.
struct NamedFailure : CoreRPCFailure {
    // The type stands outside the unnamed namespace below, so its logged name is plainly
    // orvane::core_failure_tests::NamedFailure, as the cases expect.
    NamedFailure(std::string message, std::string name)
        : CoreRPCFailure(std::move(message), -32001), name(std::move(name)) {}
    std::string name;
};

namespace {

// `caught` takes no argument and works from the exception being handled, so it has to be called
// inside the catch block. Passing it as a pointer lets a case choose which extra kinds are
// recognized, as with caught<NamedFailure>.
template <typename Error>
CoreFailure caughtFrom(Error error, CoreFailure (*caught)()) {
    try {
        throw error;
    } catch (...) {
        return caught();
    }
}

// What a raised copy is: its type, message and code, and the type the log names.
struct Raised {
    // Stays null if raise returns without throwing, which the caller checks before using it. It
    // may outlive the exception, because type_info objects last as long as the program.
    const std::type_info* type = nullptr;
    std::string message;
    int code = 0;
    std::string logged;
};

Raised raised(const CoreFailure& failure) {
    Raised seen;
    try {
        failure.raise();
    } catch (const std::exception& error) {
        seen.type = &typeid(error);
        // Asked for inside the handler, while the raised error is still the current one. For
        // CoreFailure::Other the name is that of the error first caught, such as
        // std::out_of_range, and not of the type thrown here.
        seen.logged = CoreThreadBoundary::currentErrorType();
        if (const auto* rpc = dynamic_cast<const CoreRPCFailure*>(&error)) {
            seen.message = rpc->message();
            seen.code = rpc->rpcCode();
        } else {
            seen.message = error.what();
        }
    }
    return seen;
}

TEST(CoreFailureTest, KeepsWhatTheAnswerAndTheCatchesAboveNeed) {
    struct Case {
        const char* name;
        CoreFailure failure;
        const std::type_info& type;
        std::string message;
        int code;
        std::string logged;
    };
    // The same NamedFailure appears with and without being named to `caught`. Named, it returns as
    // itself; unnamed, it is reduced to a CoreRPCFailure that keeps "Named." and -32001 but loses
    // the type. Errors outside that family become CoreFailure::Other with code 0, and the int has
    // no text to keep.
    const std::vector<Case> cases = {
        {"the core's own kinds keep their type", caughtFrom(RecordingError("Busy.", -32000), &CoreFailure::caught<>),
         typeid(RecordingError), "Busy.", -32000, "orvane::RecordingError"},
        {"calendar", caughtFrom(CalendarError("Denied.", -32602), &CoreFailure::caught<>), typeid(CalendarError),
         "Denied.", -32602, "orvane::CalendarError"},
        {"a kind the caller names keeps its type and data",
         caughtFrom(NamedFailure("Named.", "n"), &CoreFailure::caught<NamedFailure>), typeid(NamedFailure), "Named.",
         -32001, "orvane::core_failure_tests::NamedFailure"},
        {"an unnamed kind keeps its message and code", caughtFrom(NamedFailure("Named.", "n"), &CoreFailure::caught<>),
         typeid(CoreRPCFailure), "Named.", -32001, "orvane::CoreRPCFailure"},
        {"another error keeps its text and the name of its type",
         caughtFrom(std::out_of_range("past the end"), &CoreFailure::caught<>), typeid(CoreFailure::Other),
         "past the end", 0, "std::out_of_range"},
        {"not an exception at all", caughtFrom(7, &CoreFailure::caught<>), typeid(CoreFailure::Other), "", 0, "int"},
        {"made from the error itself", CoreFailure::of(NamedFailure("Made.", "m")), typeid(NamedFailure), "Made.",
         -32001, "orvane::core_failure_tests::NamedFailure"},
        {"made from a captured error", CoreFailure::of(std::make_exception_ptr(RecordingError("Gone.", -32000))),
         typeid(RecordingError), "Gone.", -32000, "orvane::RecordingError"},
        {"internal by default", CoreFailure(), typeid(CoreFailure::Other), "", 0, "unknown"},
    };
    for (const Case& c : cases) {
        const Raised seen = raised(c.failure);
        ASSERT_NE(seen.type, nullptr) << c.name;
        EXPECT_EQ(*seen.type, c.type) << c.name << ": " << seen.type->name();
        EXPECT_EQ(seen.message, c.message) << c.name;
        EXPECT_EQ(seen.code, c.code) << c.name;
        EXPECT_EQ(seen.logged, c.logged) << c.name;
        // rpc() has to be set for the cases with a code and null for the Other ones, whose code
        // here is 0.
        EXPECT_EQ(c.failure.rpc() != nullptr, c.code != 0) << c.name;
    }
}

TEST(CoreFailureTest, EachRaiseThrowsAnObjectOfItsOwn) {
    const CoreFailure failure = CoreFailure::of(NamedFailure("Once.", "kept"));
    const void* first = nullptr;
    try {
        failure.raise();
    } catch (const NamedFailure& caught) {
        first = &caught;
        // Raised again inside the handler, while the first object is alive. After the handler its
        // address could be reused, and equal addresses would prove nothing.
        try {
            failure.raise();
        } catch (const NamedFailure& again) {
            EXPECT_NE(&again, first);
            EXPECT_EQ(again.name, "kept");
        }
    }
    // Fails if the first raise returned without throwing, in which case none of the checks above
    // ran.
    EXPECT_NE(first, nullptr);
}

// A failure is caught once and raised on other threads, often while the caught
// object is still held; each raise throws a new object, never the caught one or
// that of an earlier raise still alive, whatever kind it was caught as.
TEST(CoreFailureTest, ACaughtFailureRaisesNeitherTheCaughtObjectNorAnEarlierRaise) {
    struct Case {
        const char* name;
        std::exception_ptr original;
        CoreFailure failure;
    };
    std::vector<Case> cases;
    const auto add = [&cases]<typename Error>(const char* name, Error error, CoreFailure (*caught)()) {
        try {
            throw error;
        } catch (...) {
            // current_exception keeps the thrown object alive in the case, so its storage cannot
            // be reused by a later raise and compare equal by chance.
            cases.push_back({name, std::current_exception(), caught()});
        }
    };
    add("a recording error", RecordingError("Busy.", -32000), &CoreFailure::caught<>);
    add("a calendar error", CalendarError("Denied.", -32602), &CoreFailure::caught<>);
    add("the core's own failure", CoreRPCFailure("Refused.", -32000), &CoreFailure::caught<>);
    add("a kind the caller names", NamedFailure("Named.", "n"), &CoreFailure::caught<NamedFailure>);
    add("an unnamed kind", NamedFailure("Named.", "n"), &CoreFailure::caught<>);
    add("another error", std::out_of_range("past the end"), &CoreFailure::caught<>);
    add("not an exception at all", 7, &CoreFailure::caught<>);
    const auto raise = [](const CoreFailure& failure) {
        try {
            failure.raise();
        } catch (...) {
            return std::current_exception();
        }
    };
    for (const Case& c : cases) {
        // Each object is held, so no later one can take its address.
        const std::exception_ptr first = raise(c.failure);
        const std::exception_ptr second = raise(c.failure);
        // Comparing exception_ptr values tests whether they refer to the same object, not whether
        // the errors look alike.
        EXPECT_NE(first, c.original) << c.name << ": the first raise threw the caught object";
        EXPECT_NE(second, c.original) << c.name << ": the second raise threw the caught object";
        EXPECT_NE(second, first) << c.name << ": the second raise threw the first one's object";
    }
}

// libstdc++ shares the text of a runtime_error or logic_error between copies
// and counts it where ThreadSanitizer cannot see: a raise that shared the held
// text would read, on its thread, what the last holder's thread frees.
TEST(CoreFailureTest, EachRaiseAndTheHeldFailureHaveTextsOfTheirOwn) {
    struct TextFailure : std::runtime_error {
        using std::runtime_error::runtime_error;
    };
    const std::string text(64, 't');
    const TextFailure made(text);
    struct Case {
        const char* name;
        CoreFailure failure;
        // Null where the original was thrown inside caughtFrom and is gone by the time the case
        // exists. Only `made` outlives the loop and has an address worth comparing.
        const char* original;
    };
    const std::vector<Case> cases = {
        {"another error, carried as its text", caughtFrom(std::out_of_range(text), &CoreFailure::caught<>), nullptr},
        {"a runtime error the caller names", caughtFrom(TextFailure(text), &CoreFailure::caught<TextFailure>), nullptr},
        {"a logic error the caller names",
         caughtFrom(std::invalid_argument(text), &CoreFailure::caught<std::invalid_argument>), nullptr},
        {"made from the error itself", CoreFailure::of(made), made.what()},
    };
    const auto raise = [](const CoreFailure& failure) {
        try {
            failure.raise();
        } catch (...) {
            return std::current_exception();
        }
    };
    // The pointer returned belongs to the exception, so it is valid only while the caller holds
    // `raised`. Comparing it relies on rethrow_exception throwing the held object itself and not a
    // copy, as libstdc++ does.
    const auto textOf = [](const std::exception_ptr& raised) -> const char* {
        try {
            std::rethrow_exception(raised);
        } catch (const std::exception& error) {
            return error.what();
        }
    };
    for (const Case& c : cases) {
        // Addresses are compared from here on, since the contents are equal by design; only the
        // check against `text` looks at the characters.
        const char* held = c.failure.error().what();
        const std::exception_ptr first = raise(c.failure);
        const std::exception_ptr second = raise(c.failure);
        EXPECT_EQ(std::string(textOf(first)), text) << c.name;
        EXPECT_NE(held, c.original) << c.name << ": the held failure shares the original's text";
        EXPECT_NE(textOf(first), held) << c.name << ": a raise shares the held failure's text";
        EXPECT_NE(textOf(second), textOf(first)) << c.name << ": two raises share one text";
    }
}

// Under ThreadSanitizer: waiters that throw one shared failure while its
// first holder lets go share no exception object, so none reads what another frees.
TEST(CoreFailureTest, ManyThreadsThrowOneFailure) {
    // Held by pointer so that the first holder can be destroyed below while the threads go on
    // raising their copies.
    auto failure = std::make_unique<CoreFailure>(CoreFailure::of(RecordingError(std::string(64, 'x'), -32000)));
    std::atomic<int> started{0};
    // Sized before the threads start and never resized, and thread i writes only messages[i], so
    // the strings need no lock.
    std::vector<std::string> messages(8);
    std::vector<std::thread> threads;
    for (std::size_t i = 0; i < messages.size(); ++i) {
        // The copy is made on this thread as the lambda is built, so no thread touches *failure
        // and the reset below cannot pull it away.
        threads.emplace_back([copy = *failure, &messages, &started, i] {
            started.fetch_add(1);
            for (int round = 0; round < 100; ++round) {
                try {
                    copy.raise();
                } catch (const CoreRPCFailure& caught) {
                    messages[i] = caught.message();
                }
            }
        });
    }
    while (started.load() < static_cast<int>(messages.size())) std::this_thread::yield();
    // Comes after all eight threads have reported in, so that the release can overlap with their
    // raises.
    failure.reset();
    for (auto& thread : threads) thread.join();
    for (const std::string& message : messages) EXPECT_EQ(message, std::string(64, 'x'));
}

}  // namespace
}  // namespace orvane::core_failure_tests
