/*
 * Checks the behaviour of a sealer over whichever key store the test parameter supplies, so that
 * every store is held to the same blob format, size limits and error codes. Each test calls fresh
 * for an empty store and, where it needs a second look at that store, reopen afterwards. Failures
 * are compared through sealErrorOf, which turns a thrown error into its code.
 */
#include "SealingContract.hpp"

#include <string>
#include <vector>

namespace orvane {

using Bytes = std::vector<std::uint8_t>;

CoreSealError::Code sealErrorOf(const std::function<void()>& operation) {
    try {
        operation();
    } catch (const CoreSealError& error) {
        return error.code();
    }
    // The value returned next is only a filler. The recorded failure is what fails a caller that
    // expected unavailable and got no exception. Exceptions of other types pass through uncaught.
    ADD_FAILURE() << "no CoreSealError thrown";
    return CoreSealError::unavailable;
}

namespace {

Bytes bytesOf(const std::string& text) { return Bytes(text.begin(), text.end()); }

constexpr auto custom = CoreSecretPurpose::customAIKey;
constexpr auto session = CoreSecretPurpose::accountSession;

TEST_P(SealingContract, SealsTheSamePlaintextIntoDifferentBlobsThatBothUnseal) {
    const CoreSealer sealer(GetParam().fresh());
    const Bytes first = sealer.seal(bytesOf("abc"), custom);
    const Bytes second = sealer.seal(bytesOf("abc"), custom);
    EXPECT_NE(first, second);
    // Sealing adds 33 bytes: 3 + 33 = 36. An empty plaintext therefore gives 33 and the largest,
    // 65,536, gives 65,569.
    EXPECT_EQ(first.size(), 36u);
    EXPECT_EQ(Bytes(first.begin(), first.begin() + 5), (Bytes{'O', 'R', 'V', 'N', 1}));
    EXPECT_EQ(sealer.unseal(first, custom), bytesOf("abc"));
    EXPECT_EQ(sealer.unseal(second, custom), bytesOf("abc"));
}

TEST_P(SealingContract, AKeyStoredOnceOpensInALaterProcess) {
    const Bytes blob = CoreSealer(GetParam().fresh()).seal(bytesOf("later"), session);
    EXPECT_EQ(CoreSealer(GetParam().reopen()).unseal(blob, session), bytesOf("later"));
}

TEST_P(SealingContract, RefusesBlobsOfAnotherPurposeOrThatWereChanged) {
    const CoreSealer sealer(GetParam().fresh());
    const Bytes blob = sealer.seal(bytesOf("abc"), session);
    EXPECT_EQ(sealErrorOf([&] { sealer.unseal(blob, custom); }), CoreSealError::unreadable);
    for (std::size_t index = 0; index < blob.size(); ++index) {
        Bytes changed = blob;
        // Flipping the lowest bit of each byte in turn shows that no position goes unchecked. At
        // index 4 it turns version 1 into 0, so version 2 gets its own case below.
        changed[index] ^= 0x01;
        EXPECT_EQ(sealErrorOf([&] { sealer.unseal(changed, session); }), CoreSealError::unreadable) << "byte " << index;
    }
    Bytes version2 = blob;
    version2[4] = 2;
    // 32 bytes is one less than the smallest blob sealing can produce.
    const Bytes shortBlob(blob.begin(), blob.begin() + 32);
    const Bytes cut(blob.begin(), blob.end() - 1);
    for (const Bytes& bad : {version2, shortBlob, cut, Bytes{}}) {
        EXPECT_EQ(sealErrorOf([&] { sealer.unseal(bad, session); }), CoreSealError::unreadable) << bad.size();
    }
}

TEST_P(SealingContract, SealsFromNothingUpTo65536Bytes) {
    const CoreSealer sealer(GetParam().fresh());
    const Bytes empty = sealer.seal(Bytes{}, custom);
    EXPECT_EQ(empty.size(), 33u);
    EXPECT_EQ(sealer.unseal(empty, custom), Bytes{});

    Bytes largest(65'536);
    for (std::size_t index = 0; index < largest.size(); ++index) largest[index] = static_cast<std::uint8_t>(index * 7);
    const Bytes blob = sealer.seal(largest, custom);
    EXPECT_EQ(blob.size(), 65'569u);
    EXPECT_EQ(sealer.unseal(blob, custom), largest);

    EXPECT_EQ(sealErrorOf([&] { sealer.seal(Bytes(65'537, 'x'), custom); }), CoreSealError::unavailable);
    Bytes oversized = blob;
    // The extra byte makes 65,570, one more than the largest valid blob.
    oversized.insert(oversized.begin() + 17, 'x');
    EXPECT_EQ(sealErrorOf([&] { sealer.unseal(oversized, custom); }), CoreSealError::unreadable);
}

TEST_P(SealingContract, UnsealingNeverCreatesAKey) {
    // A well-formed blob under the key of another store.
    const Bytes foreign = CoreSealer(GetParam().fresh()).seal(bytesOf("abc"), custom);
    // This must be the later of the two fresh calls, because reopen below has to look at the store
    // that unsealing was tried on, not the one that already holds a key.
    const CoreSealer sealer(GetParam().fresh());
    EXPECT_EQ(sealErrorOf([&] { sealer.unseal(foreign, custom); }), CoreSealError::unreadable);
    EXPECT_EQ(GetParam().reopen()->key(false), std::nullopt);
}

TEST_P(SealingContract, BlobsOfAnotherKeyAreUnreadable) {
    const Bytes blob = CoreSealer(GetParam().fresh()).seal(bytesOf("abc"), custom);
    const CoreSealer other(GetParam().fresh());
    // Gives the second store a key of its own. Otherwise the unseal would fail for want of a key
    // and not because the key is the wrong one.
    other.seal(bytesOf("make a key"), custom);
    EXPECT_EQ(sealErrorOf([&] { other.unseal(blob, custom); }), CoreSealError::unreadable);
}

}  // namespace
}  // namespace orvane
