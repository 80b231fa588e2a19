/*
 * Drives the two secrets methods in two ways. The SecretsWire tests send requests through an
 * in-process shell and compare the result text of the reply frames, while source_ and sealer_ let
 * them change the key source or make blobs without going through the handler. The SecretsHandler
 * tests call a method body directly with a reply that records its outcome and thread in a
 * Completion. Key sources that block their callers then fix how calls overlap with each other and
 * with the handler's destructor.
 */
#include "CoreDomain/Secrets/SecretsHandler.hpp"
#include "CoreDomain/Work/WorkThread.hpp"
#include "CoreProtocol/WireTypes.hpp"
#include "MemoryStorageKey.hpp"
#include "support/CoreShell.hpp"
#include "support/Gate.hpp"
#include "support/ThreadTraits.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <pthread.h>
#include <set>
#include <stdexcept>
#include <thread>

namespace orvane {
namespace {

using testing::CoreShell;
using Bytes = std::vector<std::uint8_t>;

// The result member of a reply frame exactly as written.
std::string resultText(const std::string& frame) {
    // The result must be the frame's last member, since all that follows the marker is taken
    // except the closing brace. For {"id":1,"result":{}} the marker starts at 8 and is 9 long, so
    // 20 - 1 - 8 - 9 = 2 characters remain: {}. An empty frame has no marker and returns before
    // back() is reached.
    const std::string marker = "\"result\":";
    const std::size_t start = frame.find(marker);
    if (start == std::string::npos || frame.back() != '}') return "no result in " + frame;
    return frame.substr(start + marker.size(), frame.size() - 1 - start - marker.size());
}

class SecretsWire : public ::testing::Test {
protected:
    void SetUp() override {
        // The handler gets a sealer over the same source_, so blobs made with sealer_ open under
        // its key, and a failure set on source_ reaches its calls.
        shell_ = CoreShell::inProcess({std::make_shared<SecretsHandler>(sealer_)});
        // The "hello" notification comes first.
        ASSERT_TRUE(shell_->frameText().has_value());
    }

    // Sends one call and returns its result text.
    std::string call(std::string_view method, const JSONValue& params) {
        // The next frame is taken as the reply without comparing its id. That holds only while one
        // call is open at a time and SetUp has already consumed the greeting.
        shell_->request(++id_, method, params);
        const std::optional<std::string> frame = shell_->frameText();
        return frame ? resultText(*frame) : "no frame";
    }
    std::string seal(const std::string& plaintext) {
        return call("secrets.seal", JSONValue::Object{{"purpose", "custom-ai-key"}, {"plaintext", plaintext}});
    }
    std::string unseal(const std::string& sealed) {
        return call("secrets.unseal", JSONValue::Object{{"purpose", "custom-ai-key"}, {"sealed", sealed}});
    }
    // The base64 text of a "sealed" answer.
    static std::string sealedText(const std::string& result) {
        // An answer without a "sealed" string, such as {"status":"unavailable"}, gives empty text
        // here, so a failed seal shows up in the caller's checks and not as a null access.
        const JSONValue value = JSONValue::parse(result);
        const JSONValue* sealed = value["sealed"];
        return sealed != nullptr && sealed->string() != nullptr ? *sealed->string() : "";
    }

    // Must stay declared before sealer_, whose initializer reads it; members are initialized in
    // the order of their declaration.
    std::shared_ptr<MemoryStorageKey> source_ = std::make_shared<MemoryStorageKey>();
    CoreSealer sealer_{source_};
    std::unique_ptr<CoreShell> shell_;
    int id_ = 0;
};

TEST_F(SecretsWire, SealsAndUnsealsWithStatusFirst) {
    const std::string sealed = seal("abc");
    // rfind with position 0 can match only at the start, which makes this a prefix test. It also
    // fixes the order of the members, with status first.
    ASSERT_EQ(sealed.rfind(R"({"status":"sealed","sealed":")", 0), 0u) << sealed;
    // The 3 bytes of text and 33 of overhead make 36, which base64 writes as 48 characters without
    // padding. The empty text below leaves 33 bytes, or 44 characters.
    EXPECT_EQ(sealedText(sealed).size(), 48u);
    EXPECT_EQ(unseal(sealedText(sealed)), R"({"status":"unsealed","plaintext":"abc"})");

    const std::string empty = seal("");
    EXPECT_EQ(sealedText(empty).size(), 44u);
    EXPECT_EQ(unseal(sealedText(empty)), R"({"status":"unsealed","plaintext":""})");

    const std::string text =
        "Schl\xC3\xBC"
        "ssel \xF0\x9F\x94\x91 \"quoted\"";
    // Parsed before comparing, because the quotes in the text are escaped in the frame and the
    // other characters may be written in more than one valid way.
    const JSONValue back = JSONValue::parse(unseal(sealedText(seal(text))));
    ASSERT_NE(back["plaintext"], nullptr);
    EXPECT_EQ(*back["plaintext"]->string(), text);
}

TEST_F(SecretsWire, TextThatIsNotABlobOfThisKeyAndPurposeIsUnreadable) {
    const std::string good = sealedText(seal("abc"));
    Bytes changed = *wireBase64Decoded(good);
    // One flipped bit is enough: the base64 stays valid and the length is unchanged, so the
    // refusal has to come from opening the blob.
    changed[20] ^= 0x40;
    // Sealed with the handler's own key but for another purpose, so only the purpose can make it
    // fail.
    const Bytes session = sealer_.seal(Bytes{'a', 'b', 'c'}, CoreSecretPurpose::accountSession);
    // These two blobs open correctly, but their content is not valid UTF-8 and cannot be returned
    // as text. 0xC3 needs a continuation byte, which 0x28 is not, and ED A0 80 would encode the
    // surrogate U+D800.
    const Bytes notUTF8 = sealer_.seal(Bytes{0xC3, 0x28}, CoreSecretPurpose::customAIKey);
    const Bytes surrogate = sealer_.seal(Bytes{0xED, 0xA0, 0x80}, CoreSecretPurpose::customAIKey);
    for (const std::string& text : {std::string("not base64!"), good.substr(1), good.substr(0, good.size() - 1) + "*",
                                    std::string(""), wireBase64Encoded(changed), wireBase64Encoded(session),
                                    wireBase64Encoded(notUTF8), wireBase64Encoded(surrogate)}) {
        EXPECT_EQ(unseal(text), R"({"status":"unreadable"})") << text;
    }
}

TEST_F(SecretsWire, APlaintextOver65536UTF8BytesIsUnavailable) {
    // 21,846 characters of three bytes each: short in UTF-16, too long in UTF-8.
    std::string euros;
    // 21,846 * 3 = 65,538 bytes, two over the limit.
    for (int index = 0; index < 21'846; ++index) euros += "\xE2\x82\xAC";
    EXPECT_EQ(seal(euros), R"({"status":"unavailable"})");
    // 65,535 is 21,845 whole characters, so the cut splits none and the text stays valid UTF-8.
    // The added byte brings it exactly to the limit, and 33 bytes of overhead give the 65,569
    // below.
    const std::string largest = euros.substr(0, 65'535) + "x";
    ASSERT_EQ(largest.size(), 65'536u);
    const std::string sealed = sealedText(seal(largest));
    EXPECT_EQ(wireBase64Decoded(sealed)->size(), 65'569u);
}

TEST_F(SecretsWire, WithoutAKeyBothMethodsAreUnavailable) {
    const std::string sealed = sealedText(seal("abc"));
    // The error has to be thrown by the source. One that merely returns no key makes the sealer
    // report `unreadable` when unsealing, and the second answer would differ.
    source_->failWith(CoreSealError(CoreSealError::unavailable));
    EXPECT_EQ(seal("abc"), R"({"status":"unavailable"})");
    EXPECT_EQ(unseal(sealed), R"({"status":"unavailable"})");
}

TEST_F(SecretsWire, AnyOtherFailureOfTheSourceIsStillAnAnswer) {
    const std::string sealed = sealedText(seal("abc"));
    // An exception that is not a CoreSealError carries no code, so the answer depends on the
    // method: `unavailable` for sealing, `unreadable` for unsealing.
    source_->failWith(std::runtime_error("keyring exploded"));
    EXPECT_EQ(seal("abc"), R"({"status":"unavailable"})");
    EXPECT_EQ(unseal(sealed), R"({"status":"unreadable"})");
}

TEST_F(SecretsWire, MalformedParamsFailWithInvalidParams) {
    // Besides missing members and wrong types, the cases hold a purpose that the sealer knows but
    // this method refuses, an extra member beside valid ones, and the member name of the other
    // method.
    const std::vector<std::pair<std::string, JSONValue>> cases{
        {"secrets.seal", JSONValue::Array{}},
        {"secrets.seal", JSONValue::Object{}},
        {"secrets.seal", JSONValue::Object{{"purpose", "custom-ai-key"}}},
        {"secrets.seal", JSONValue::Object{{"purpose", "account-session"}, {"plaintext", "abc"}}},
        {"secrets.seal", JSONValue::Object{{"purpose", "custom-ai-key"}, {"plaintext", 5}}},
        {"secrets.seal", JSONValue::Object{{"purpose", "custom-ai-key"}, {"plaintext", "a"}, {"more", true}}},
        {"secrets.unseal", JSONValue::Object{{"purpose", "custom-ai-key"}}},
        {"secrets.unseal", JSONValue::Object{{"purpose", "custom-ai-key"}, {"sealed", nullptr}}},
        {"secrets.unseal", JSONValue::Object{{"purpose", "custom-ai-key"}, {"plaintext", "abc"}}},
    };
    for (const auto& [method, params] : cases) {
        // Uses the shell's own call, which returns the whole reply; the fixture's helper extracts
        // only a result, and these replies carry an error instead.
        const JSONValue reply = shell_->call(++id_, method, params);
        SCOPED_TRACE(method + " " + testing::text(params));
        const JSONValue* error = reply["error"];
        ASSERT_NE(error, nullptr) << testing::text(reply);
        EXPECT_EQ((*error)["code"]->number(), -32602);
        EXPECT_EQ(*(*error)["message"]->string(), "Invalid params.");
    }
    // The params are refused before the sealer is used, so not even the source's record shows a
    // request.
    EXPECT_TRUE(source_->asked().empty());
}

TEST_F(SecretsWire, NoSecretReachesTheLog) {
    const std::string secret = "sk-very-secret-value";
    const std::string sealed = sealedText(seal(secret));
    unseal(sealed);
    // The secret is now also the text of the exception, so logging what() of a failed call would
    // be caught as well as logging the params.
    source_->failWith(std::runtime_error(secret));
    seal(secret);
    unseal(sealed);
    // The input is closed and the shell waited for before the log is read, so lines written while
    // it shuts down are searched too.
    shell_->closeInput();
    shell_->wait();
    while (shell_->logLine(std::chrono::milliseconds(200))) {
    }
    for (const JSONValue& line : shell_->logs()) EXPECT_EQ(testing::text(line).find(secret), std::string::npos);
}

// Where and how a call's reply was completed.
struct Completion {
    // Guards the fields below, which the reply writes on the call's thread while the test waits on
    // `done`.
    std::mutex lock;
    std::condition_variable done;
    bool completed = false;
    std::thread::id thread;
    std::string label;
    std::string systemName;
    std::optional<std::string> result;
};

// The reply shares ownership of the completion, so a call that outlasts the test's interest in it
// still has somewhere to write.
std::shared_ptr<CoreReply> replyInto(const std::shared_ptr<Completion>& completion) {
    return std::make_shared<CoreReply>([completion](CoreReply::Outcome outcome) {
        std::lock_guard guard(completion->lock);
        completion->thread = std::this_thread::get_id();
        completion->label = WorkThread::currentLabel();
        completion->systemName = test::currentThreadName();
        // Only a method result with ordered content is kept. An error leaves `result` empty, which
        // is how the tests tell it from an answer.
        if (auto* result = std::get_if<CoreMethodResult>(&outcome); result != nullptr && result->ordered) {
            completion->result = result->ordered->compact();
        }
        completion->completed = true;
        completion->done.notify_all();
    });
}

// Holds every caller until `count` callers are inside at once.
class GatheringStorageKey : public MemoryStorageKey {
public:
    // The count must equal the number of calls the test starts: with fewer, they wait until the
    // timeout.
    explicit GatheringStorageKey(int count) : count_(count) {}
    std::optional<CoreStorageKey> key(bool create) override {
        {
            std::unique_lock guard(lock_);
            // Never counted down, so once the full number has arrived the condition stays true for
            // callers that wake late.
            ++inside_;
            changed_.notify_all();
            // The timeout turns calls that run one after another into a failed test instead of a
            // hang: without a key the seal does not answer "sealed".
            if (!changed_.wait_for(guard, std::chrono::seconds(30), [&] { return inside_ >= count_; }))
                return std::nullopt;
        }
        // Called after the block has released this class's lock. The base class takes a lock of
        // its own.
        return MemoryStorageKey::key(create);
    }

private:
    std::mutex lock_;
    std::condition_variable changed_;
    int inside_ = 0;
    int count_;
};

TEST(SecretsHandler, EachCallRunsOnItsOwnThreadAndMalformedParamsOnNone) {
    // Three calls can only all finish when each has a thread of its own.
    SecretsHandler handler(CoreSealer(std::make_shared<GatheringStorageKey>(3)));
    const std::vector<CoreMethod> methods = handler.methods();
    ASSERT_EQ(methods.size(), 2u);
    EXPECT_EQ(methods[0].name, "secrets.seal");
    EXPECT_EQ(methods[1].name, "secrets.unseal");
    const auto& seal = std::get<CoreMethod::Ordered>(methods[0].body);

    auto refused = std::make_shared<Completion>();
    // The params lack a plaintext. The reply comes on this thread before call returns, so the
    // fields can be read below without the lock.
    seal.call(JSValue::obj({{"purpose", "custom-ai-key"}}), replyInto(refused));
    // Answered before the body returned, on this thread.
    EXPECT_TRUE(refused->completed);
    EXPECT_EQ(refused->thread, std::this_thread::get_id());

    std::vector<std::shared_ptr<Completion>> calls;
    for (int index = 0; index < 3; ++index) {
        calls.push_back(std::make_shared<Completion>());
        // All three are started before the first is waited for; waiting inside this loop would
        // leave the first call alone in the source until its timeout.
        seal.call(JSValue::obj({{"purpose", "custom-ai-key"}, {"plaintext", "abc"}}), replyInto(calls.back()));
    }
    for (const auto& call : calls) {
        std::unique_lock guard(call->lock);
        ASSERT_TRUE(call->done.wait_for(guard, std::chrono::seconds(30), [&] { return call->completed; }));
        EXPECT_NE(call->thread, std::this_thread::get_id());
        // Its own named thread; the stack size is the thread's business (a
        // sanitizer may change it).
        EXPECT_EQ(call->label, "orvane.secrets.call");
        EXPECT_EQ(call->systemName, "secrets.call");
        ASSERT_TRUE(call->result.has_value());
        EXPECT_EQ(call->result->rfind(R"({"status":"sealed")", 0), 0u);
    }
}

// Holds every caller until the test opens it.
class GatedStorageKey : public MemoryStorageKey {
public:
    std::optional<CoreStorageKey> key(bool create) override {
        gate_.pass();
        return MemoryStorageKey::key(create);
    }
    // Returns once a call is held at the gate, or false after 30 seconds.
    bool awaitInside() { return gate_.awaitWaiting(1, std::chrono::seconds(30)); }
    void open() { gate_.release(); }

private:
    test::Gate gate_;
};

// A handler destroyed while a slow key source holds its call stops waiting
// at its bound; the call, holding only copies and its reply, still answers.
TEST(SecretsHandler, DestroyedWhileACallWaitsForTheKeyStopsWaitingAndTheCallStillAnswers) {
    using Clock = std::chrono::steady_clock;
    auto source = std::make_shared<GatedStorageKey>();
    auto handler = std::make_unique<SecretsHandler>(CoreSealer(source));
    auto done = std::make_shared<Completion>();
    {
        // The block ends the test's copy of the methods before the handler is destroyed.
        const std::vector<CoreMethod> methods = handler->methods();
        const auto& seal = std::get<CoreMethod::Ordered>(methods[0].body);
        seal.call(JSValue::obj({{"purpose", "custom-ai-key"}, {"plaintext", "abc"}}), replyInto(done));
    }
    // Without this the destructor could run before the call has reached the source, and the test
    // would not cover a call that is stuck there.
    ASSERT_TRUE(source->awaitInside());

    std::atomic<bool> destroyed{false};
    const auto began = Clock::now();
    // Destroyed on a second thread so that a destructor with no bound shows as a failed check
    // after closeWait plus three seconds, not as a test that never returns.
    std::thread ending([&] {
        handler.reset();
        destroyed = true;
    });
    while (!destroyed && Clock::now() - began < SecretsHandler::closeWait + std::chrono::seconds(3))
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    EXPECT_TRUE(destroyed.load()) << "the destructor still waits for the call";
    // The lower bound shows that the destructor did wait for the call and did not simply abandon
    // it.
    EXPECT_GE(Clock::now() - began, SecretsHandler::closeWait);
    {
        std::lock_guard guard(done->lock);
        EXPECT_FALSE(done->completed);
    }

    // Opened before the join: if the destructor were still waiting for the call, joining first
    // would block for good.
    source->open();
    ending.join();
    std::unique_lock guard(done->lock);
    ASSERT_TRUE(done->done.wait_for(guard, std::chrono::seconds(30), [&] { return done->completed; }));
    ASSERT_TRUE(done->result.has_value());
    EXPECT_EQ(done->result->rfind(R"({"status":"sealed")", 0), 0u);
    guard.unlock();
    // The call answers before its thread lets go of the sealer and ends; the
    // test waits for both, or the process may end under a thread still
    // holding the cipher's memory, which the leak check reports.
    const auto until = Clock::now() + std::chrono::seconds(30);
    while ((source.use_count() > 1 || test::threadsNamed("secrets.call") != 0) && Clock::now() < until)
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    EXPECT_EQ(source.use_count(), 1);
    EXPECT_EQ(test::threadsNamed("secrets.call"), 0u);
}

}  // namespace
}  // namespace orvane
