/*
 * Exercises the transfer store directly, without a server or base64. Uploads grow through append
 * and leave through take, while results enter through stash and leave when a read reaches their
 * end; neither kind can be used as the other. Both share one byte total and one count of live
 * transfers, and passing either limit evicts the oldest first. The tests check heldBytes() beside
 * the returned data, because a transfer that is gone must also give back its bytes.
 */
#include <gtest/gtest.h>

#include "CoreDomain/Server/ServerTestSupport.hpp"
#include <string>

#include "CoreDomain/Shared/CoreIdentifier.hpp"
#include "CoreDomain/Server/CoreTransfers.hpp"

namespace orvane {
namespace {

constexpr std::int64_t MiB = 1 << 20;

TEST(CoreTransfersTest, IdsAreLowerCaseRandomUUIDs) {
    const std::string a = makeUUID(), b = makeUUID();
    EXPECT_TRUE(fitsShape(a, uuidShape)) << a;
    // In the 8-4-4-4-12 layout, index 14 starts the third group and holds the version, and index
    // 19 starts the fourth and holds the variant. The variant's top bits are 10, which allows 8,
    // 9, a or b.
    EXPECT_EQ(a[14], '4') << "version 4";
    EXPECT_NE(std::string_view("89ab").find(a[19]), std::string_view::npos) << "RFC 4122 variant";
    EXPECT_NE(a, b);
}

TEST(CoreTransfersTest, AnUploadGrowsInOrderAndIsTakenOnce) {
    CoreTransfers store;
    // An append without an id starts a new upload; later appends pass the returned id and keep it.
    auto first = store.append(std::nullopt, "[1,");
    ASSERT_TRUE(first);
    EXPECT_EQ(first->bytes, 3);
    auto second = store.append(first->transferId, "2]");
    ASSERT_TRUE(second);
    EXPECT_EQ(second->transferId, first->transferId);
    EXPECT_EQ(second->bytes, 5);
    EXPECT_EQ(store.heldBytes(), 5);

    // The refused read does not consume the upload, as the take that follows still gets the full
    // text.
    EXPECT_FALSE(store.read(first->transferId, 0)) << "an upload is not readable";
    EXPECT_EQ(store.take(first->transferId), std::optional<std::string>("[1,2]"));
    EXPECT_FALSE(store.take(first->transferId));
    EXPECT_FALSE(store.append(first->transferId, "x"));
    EXPECT_EQ(store.heldBytes(), 0);
}

// An unknown id is refused rather than created, and a refused append or take leaves the result
// readable.
TEST(CoreTransfersTest, UnknownIdsAndResultIdsAreRefusedForUploads) {
    CoreTransfers store;
    EXPECT_FALSE(store.append(std::string("00000000-0000-4000-8000-000000000000"), "x"));
    const std::string result = store.stash("{}");
    EXPECT_FALSE(store.append(result, "x"));
    EXPECT_FALSE(store.take(result)) << "a result is never taken as params";
    EXPECT_TRUE(store.read(result, 0));
}

TEST(CoreTransfersTest, AnUploadMayReachTheTransferLimitButNotPassIt) {
    CoreTransfers store;
    const std::string chunk(2 * MiB, 'a');
    std::optional<std::string> id;
    // 32 chunks of 2 MiB make exactly 64 MiB, or 67,108,864 bytes, which is still accepted.
    for (int i = 0; i < 32; ++i) {
        auto appended = store.append(id, chunk);
        ASSERT_TRUE(appended) << "chunk " << i;
        id = appended->transferId;
    }
    EXPECT_EQ(store.heldBytes(), CoreTransfers::transferLimit);
    // One byte more fails the append and drops the whole upload, so a client cannot carry on from
    // the last good size.
    EXPECT_FALSE(store.append(id, "b")) << "67,108,865 bytes";
    EXPECT_EQ(store.heldBytes(), 0) << "the over-size upload is removed";
    EXPECT_FALSE(store.take(*id));
}

TEST(CoreTransfersTest, AThirdFullUploadEvictsTheOldest) {
    CoreTransfers store;
    const std::string chunk(8 * MiB, 'a');
    std::vector<std::string> ids;
    // Each upload reaches 64 MiB, and two fill the held limit of 128 MiB. The third's first 8 MiB
    // chunk would make 136, so the first upload goes, leaving 72, and the third then grows until
    // the total is 128 again.
    for (int upload = 0; upload < 3; ++upload) {
        std::optional<std::string> id;
        for (int i = 0; i < 8; ++i) {
            auto appended = store.append(id, chunk);
            ASSERT_TRUE(appended);
            id = appended->transferId;
        }
        ids.push_back(*id);
        EXPECT_LE(store.heldBytes(), CoreTransfers::heldLimit);
    }
    EXPECT_EQ(store.heldBytes(), CoreTransfers::heldLimit);
    EXPECT_FALSE(store.append(ids[0], "x")) << "the first upload was evicted";
    EXPECT_FALSE(store.take(ids[0]));
    EXPECT_TRUE(store.take(ids[1]));
    EXPECT_TRUE(store.take(ids[2]));
}

TEST(CoreTransfersTest, EvictionNeverRemovesTheTransferBeingGrownOrStashed) {
    CoreTransfers store;
    // The store takes this 64 MiB append in one call; the 2 MiB chunk limit is enforced by the
    // wire method.
    auto big = store.append(std::nullopt, std::string(64 * MiB, 'a'));
    ASSERT_TRUE(big);
    const std::string result = store.stash(std::string(64 * MiB, 'b'));
    EXPECT_EQ(store.heldBytes(), 128 * MiB);
    // The total stood exactly at the limit, so this 1 MiB forces an eviction. Dropping the oldest
    // 64 MiB is enough, and both stashed results survive.
    const std::string another = store.stash(std::string(MiB, 'c'));
    EXPECT_FALSE(store.take(big->transferId)) << "oldest evicted";
    EXPECT_TRUE(store.read(another, 0));
    EXPECT_TRUE(store.read(result, 0));
}

// Empty transfers add nothing to the byte total, so only the count can push them out. One result
// and liveLimit + 10 uploads are 11 too many, which removes the result and uploads 0 to 9.
TEST(CoreTransfersTest, EmptyTransfersAreCountedAndTheOldestGoBeyondTheLiveLimit) {
    CoreTransfers store;
    const std::string firstResult = store.stash("");
    std::vector<std::string> uploads;
    for (std::size_t i = 0; i < CoreTransfers::liveLimit + 10; ++i) {
        auto started = store.append(std::nullopt, "");
        ASSERT_TRUE(started);
        uploads.push_back(started->transferId);
    }
    EXPECT_FALSE(store.read(firstResult, 0)) << "the oldest transfer, a result, went first";
    for (std::size_t i = 0; i < 10; ++i) EXPECT_FALSE(store.take(uploads[i])) << "upload " << i;
    for (std::size_t i = 10; i < uploads.size(); ++i) ASSERT_TRUE(store.take(uploads[i])) << "upload " << i;
    EXPECT_EQ(store.heldBytes(), 0);
}

TEST(CoreTransfersTest, AResultReadsInChunksAndIsGoneAfterItsEnd) {
    CoreTransfers store;
    std::string payload(5'000'000, 'x');
    // Varies some of the letters, so that chunks joined in the wrong order or from a wrong offset
    // would show.
    for (std::size_t i = 0; i < payload.size(); i += 997) payload[i] = static_cast<char>('a' + i % 26);
    const std::string id = store.stash(payload);

    std::string joined;
    std::vector<std::size_t> sizes;
    std::int64_t offset = 0;
    for (;;) {
        auto chunk = store.read(id, offset);
        ASSERT_TRUE(chunk);
        sizes.push_back(chunk->bytes.size());
        joined += chunk->bytes;
        offset += static_cast<std::int64_t>(chunk->bytes.size());
        if (chunk->done) break;
    }
    EXPECT_EQ(sizes, (std::vector<std::size_t>{2'097'152, 2'097'152, 805'696}));
    EXPECT_EQ(joined, payload);
    EXPECT_FALSE(store.read(id, 0)) << "a fourth read finds nothing";
    EXPECT_EQ(store.heldBytes(), 0);
}

TEST(CoreTransfersTest, AResultKeptInPiecesReadsAsTheirConcatenation) {
    // Piece edges before, at and after the chunk edges, and empty pieces.
    const std::vector<std::vector<std::size_t>> layouts = {
        {8192, 65'536, 524'288, 1'048'576, 1'048'576, 1'048'576, 1'048'576, 300'001},
        {2 * MiB, 2 * MiB, 1},
        {2 * MiB - 1, 2, 2 * MiB - 1},
        {0, 3, 0, 0, 2 * MiB + 5, 0},
        {0},
        {},
    };
    // The layouts put piece edges on a chunk edge, one byte to either side of it, and among empty
    // pieces. The last two hold no bytes at all, yet must still give one successful read that is
    // done.
    for (const auto& layout : layouts) {
        CoreTransfers store;
        std::vector<std::string> pieces;
        std::string expected;
        for (const std::size_t size : layout) {
            std::string piece(size, ' ');
            // The letter depends on the position in the whole result, not in the piece. As 2 MiB
            // leaves a remainder of 12 when divided by 23, the second chunk starts with 'm' and
            // cannot pass for the first.
            for (std::size_t i = 0; i < size; ++i) piece[i] = static_cast<char>('a' + (expected.size() + i) % 23);
            expected += piece;
            pieces.push_back(std::move(piece));
        }
        // A read from the middle reaches the end of a short result, which ends it.
        const std::string fromMiddle = store.stash(pieces);
        // Starts at half the length, usually inside a piece, so the store has to find the right
        // piece and the offset within it.
        auto middle = store.read(fromMiddle, static_cast<std::int64_t>(expected.size() / 2));
        ASSERT_TRUE(middle);
        EXPECT_TRUE(middle->bytes == expected.substr(expected.size() / 2, 2 * MiB)) << layout.size();
        (void)store.read(fromMiddle, static_cast<std::int64_t>(expected.size()));

        const std::string id = store.stash(std::move(pieces));
        // Equality holds because the copy read from the middle is gone: either that read reached
        // its end, or the extra read at its full length did.
        EXPECT_EQ(store.heldBytes(), static_cast<std::int64_t>(expected.size()));
        std::string joined;
        for (;;) {
            auto chunk = store.read(id, static_cast<std::int64_t>(joined.size()));
            ASSERT_TRUE(chunk);
            EXPECT_LE(chunk->bytes.size(), static_cast<std::size_t>(2 * MiB));
            joined += chunk->bytes;
            if (chunk->done) break;
            // A chunk must be filled across piece edges; stopping at the end of a piece would fail
            // here.
            EXPECT_EQ(chunk->bytes.size(), static_cast<std::size_t>(2 * MiB)) << "only the last chunk is short";
        }
        EXPECT_TRUE(joined == expected) << "layout of " << layout.size() << " pieces";
        EXPECT_FALSE(store.read(id, 0));
        EXPECT_EQ(store.heldBytes(), 0);
    }
}

TEST(CoreTransfersTest, ReadOffsetsOutsideTheTransferAreRefused) {
    CoreTransfers store;
    const std::string id = store.stash("abc");
    // For three bytes, offsets 0 to 3 are valid. The refused reads at -1 and 4 leave the result in
    // place for the next one.
    EXPECT_FALSE(store.read(id, -1));
    EXPECT_FALSE(store.read(id, 4));
    auto middle = store.read(id, 1);
    ASSERT_TRUE(middle);
    EXPECT_EQ(middle->bytes, "bc");
    EXPECT_TRUE(middle->done);

    // A fresh result is needed because the read from offset 1 reached the end of the first and
    // removed it.
    const std::string end = store.stash("abc");
    auto atEnd = store.read(end, 3);
    ASSERT_TRUE(atEnd);
    EXPECT_EQ(atEnd->bytes, "");
    EXPECT_TRUE(atEnd->done);
    EXPECT_FALSE(store.read(end, 0));

    // With no bytes, offset 0 is already the end, so the first read succeeds with an empty chunk
    // and is done.
    const std::string empty = store.stash("");
    auto once = store.read(empty, 0);
    ASSERT_TRUE(once);
    EXPECT_TRUE(once->done);
    EXPECT_EQ(once->bytes, "");
}

}  // namespace
}  // namespace orvane
