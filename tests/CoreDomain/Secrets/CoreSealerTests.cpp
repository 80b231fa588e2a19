/*
 * Checks that sealed bytes come back under the same purpose, and which error comes out when they
 * cannot. The tests give a CoreSealer a MemoryStorageKey, seal and unseal through it, and read the
 * source's record of create flags to see when a key was asked for. Failures set on the source show
 * which errors the sealer makes itself and which it lets through.
 */
#include "CoreDomain/Secrets/CoreSealer.hpp"
#include "MemoryStorageKey.hpp"

#include <gtest/gtest.h>

#include <functional>
#include <atomic>
#include <stdexcept>
#include <thread>

namespace orvane {
namespace {

using Bytes = std::vector<std::uint8_t>;

CoreSealError::Code sealErrorOf(const std::function<void()>& operation) {
    try {
        operation();
    } catch (const CoreSealError& error) {
        return error.code();
    }
    // Without this a test that expects `unavailable` would pass on the value returned below even
    // though nothing was thrown. An exception of another type is not caught here and fails the
    // test by itself.
    ADD_FAILURE() << "no CoreSealError thrown";
    return CoreSealError::unavailable;
}

struct SourceBroke : std::runtime_error {
    SourceBroke() : std::runtime_error("source broke") {}
};

TEST(CoreSealer, PurposesAreBoundByTheirTexts) {
    EXPECT_EQ(coreSecretPurposeText(CoreSecretPurpose::accountSession), "account-session");
    EXPECT_EQ(coreSecretPurposeText(CoreSecretPurpose::customAIKey), "custom-ai-key");
}

TEST(CoreSealer, SealingAsksToCreateTheKeyAndUnsealingNever) {
    auto source = std::make_shared<MemoryStorageKey>();
    const CoreSealer sealer(source);
    const Bytes blob = sealer.seal(Bytes{1, 2, 3}, CoreSecretPurpose::accountSession);
    EXPECT_EQ(sealer.unseal(blob, CoreSecretPurpose::accountSession), (Bytes{1, 2, 3}));
    EXPECT_EQ(source->asked(), (std::vector<bool>{true, false}));
}

TEST(CoreSealer, BlobsThatAreNotOursAreRefusedBeforeAnyKeyIsAskedFor) {
    auto source = std::make_shared<MemoryStorageKey>();
    const CoreSealer sealer(source);
    Bytes blob = sealer.seal(Bytes{}, CoreSecretPurpose::customAIKey);
    Bytes wrongMagic = blob;
    wrongMagic[0] = 'o';
    // A blob is 33 bytes longer than its plaintext, and a plaintext has at most 65,536 bytes. So
    // 32 bytes is one short of the smallest blob, and 65,570 is one more than the largest, 65,569.
    for (const Bytes& bad : {Bytes(32, 0), wrongMagic, Bytes(65'570, 0)}) {
        EXPECT_EQ(sealErrorOf([&] { sealer.unseal(bad, CoreSecretPurpose::customAIKey); }), CoreSealError::unreadable);
    }
    // The one request is from the seal that made the blob; the three refusals added none.
    EXPECT_EQ(source->asked().size(), 1u);
}

TEST(CoreSealer, NoKeyIsUnavailableForSealingAndUnreadableForUnsealing) {
    const Bytes blob = CoreSealer(std::make_shared<MemoryStorageKey>()).seal(Bytes{9}, CoreSecretPurpose::customAIKey);
    auto source = std::make_shared<MemoryStorageKey>();
    source->neverCreate();
    const CoreSealer sealer(source);
    EXPECT_EQ(sealErrorOf([&] { sealer.seal(Bytes{9}, CoreSecretPurpose::customAIKey); }), CoreSealError::unavailable);
    EXPECT_EQ(sealErrorOf([&] { sealer.unseal(blob, CoreSecretPurpose::customAIKey); }), CoreSealError::unreadable);
}

TEST(CoreSealer, FailuresOfTheSourcePassThroughUnchanged) {
    const Bytes blob = CoreSealer(std::make_shared<MemoryStorageKey>()).seal(Bytes{9}, CoreSecretPurpose::customAIKey);
    auto broken = std::make_shared<MemoryStorageKey>();
    broken->failWith(SourceBroke());
    const CoreSealer sealer(broken);
    EXPECT_THROW(sealer.seal(Bytes{9}, CoreSecretPurpose::customAIKey), SourceBroke);
    EXPECT_THROW(sealer.unseal(blob, CoreSecretPurpose::customAIKey), SourceBroke);

    // The sealer's own code for a seal without a key is `unavailable`, so getting `unreadable`
    // here proves that the source's error was not translated.
    auto unreadable = std::make_shared<MemoryStorageKey>();
    unreadable->failWith(CoreSealError(CoreSealError::unreadable));
    EXPECT_EQ(sealErrorOf([&] { CoreSealer(unreadable).seal(Bytes{9}, CoreSecretPurpose::customAIKey); }),
              CoreSealError::unreadable);
}

TEST(CoreSealer, CopiesShareTheSourceAndWorkFromManyThreadsAtOnce) {
    const CoreSealer sealer(std::make_shared<MemoryStorageKey>());
    std::vector<std::thread> threads;
    std::atomic<int> good{0};
    for (int index = 0; index < 8; ++index) {
        // The copies share one source, and its lock lets only the first seal create the key. Were
        // a second key made, a blob sealed under the first could no longer be opened and the count
        // would miss 8 * 20 = 160.
        threads.emplace_back([copy = sealer, index, &good] {
            const Bytes plaintext(static_cast<std::size_t>(index) * 100, static_cast<std::uint8_t>(index));
            for (int round = 0; round < 20; ++round) {
                if (copy.unseal(copy.seal(plaintext, CoreSecretPurpose::customAIKey), CoreSecretPurpose::customAIKey) ==
                    plaintext) {
                    ++good;
                }
            }
        });
    }
    for (auto& thread : threads) thread.join();
    EXPECT_EQ(good.load(), 160);
}

}  // namespace
}  // namespace orvane
