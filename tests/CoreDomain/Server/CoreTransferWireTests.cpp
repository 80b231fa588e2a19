/*
 * Sends large JSON-RPC params and results through the server in base64 chunks and checks what
 * comes back. An upload grows by repeated appends under the id that the first reply supplies, and
 * a later request names that id under "$transfer" to use the joined text as its params. A large
 * result travels the other way: the reply carries an id and a byte count, and the client reads
 * from increasing offsets until "done". The fixture drives both directions over one in-process
 * shell, so a test calls start() before it uploads or reads. The base64 helpers have external
 * linkage because ServerTestSupport.hpp declares them for other tests too.
 */
#include <gtest/gtest.h>

#include "CoreDomain/Server/ServerTestSupport.hpp"
#include "CoreJS/JSValue.hpp"

namespace orvane {

namespace {
// A character's index is its six-bit value, so the encoder indexes this array and the decoder
// searches it.
constexpr char alphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
}

std::string base64Encode(const std::string& bytes) {
    std::string out;
    std::size_t i = 0;
    // Going through unsigned char first matters: a plain char of 0x80 or more may be negative, and
    // its sign bits would spill over the neighbouring bytes in the shifts below.
    auto at = [&](std::size_t k) { return static_cast<unsigned>(static_cast<unsigned char>(bytes[k])); };
    // Written as i + 2 < size because size() - 2 would wrap to a huge unsigned number for inputs
    // shorter than two bytes.
    for (; i + 2 < bytes.size(); i += 3) {
        unsigned v = (at(i) << 16) | (at(i + 1) << 8) | at(i + 2);
        for (int shift : {18, 12, 6, 0}) out += alphabet[(v >> shift) & 63];
    }
    // One byte is left: its eight bits fill two characters, the second padded with zero bits. "A"
    // is 65, which splits into 16 and 16 and gives "QQ==", the chunk that many cases below send.
    if (bytes.size() - i == 1) {
        unsigned v = at(i) << 16;
        out += alphabet[(v >> 18) & 63];
        out += alphabet[(v >> 12) & 63];
        out += "==";
    } else if (bytes.size() - i == 2) {
        unsigned v = (at(i) << 16) | (at(i + 1) << 8);
        for (int shift : {18, 12, 6}) out += alphabet[(v >> shift) & 63];
        out += '=';
    }
    return out;
}

// Collects six bits per character and emits a byte whenever eight are ready. Decoding ends at the
// first '=', and bits left over then are dropped: "QQ==" gathers 12 bits, yields 65 ("A") and
// discards the last four. A character outside the alphabet throws std::invalid_argument.
std::string base64Decode(const std::string& text) {
    std::string out;
    unsigned value = 0;
    int bits = 0;
    for (char c : text) {
        if (c == '=') break;
        // The length 64 leaves out the array's terminating null, so a null character in the text
        // is rejected instead of matching index 64.
        const char* found = std::char_traits<char>::find(alphabet, 64, c);
        if (!found) throw std::invalid_argument("not base64");
        value = (value << 6) | static_cast<unsigned>(found - alphabet);
        bits += 6;
        // At most 12 bits are pending here, so one character completes at most one byte. Bits
        // already emitted stay in the upper part of value, and the 0xFF mask removes them.
        if (bits >= 8) {
            bits -= 8;
            out.push_back(static_cast<char>((value >> bits) & 0xFF));
        }
    }
    return out;
}

namespace {

using testing::text;

// The exact text shared by the refusals of both chunk methods; using a transfer as params fails
// with "Invalid params." instead.
const std::string unavailable = "The transfer is unavailable. Send the request again.";

class TransferTest : public ServerTest {
protected:
    // Uploads `payload` in chunks of at most `chunk` bytes; returns its id.
    std::string upload(const std::string& payload, std::size_t chunk = 1 << 20) {
        std::optional<std::string> id;
        std::size_t at = 0;
        // The body runs before the test, so an empty payload still sends one append and gets an
        // id.
        do {
            JSONValue::Object params;
            if (id) params.emplace("transferId", *id);
            params.emplace("bytes", base64Encode(payload.substr(at, chunk)));
            JSONValue reply = shell->call(JSONValue("up"), "core.transfer.append", JSONValue(std::move(params)));
            const JSONValue* result = reply["result"];
            // ASSERT macros need a void function, so a refused append is recorded with ADD_FAILURE
            // and the caller receives an empty id.
            if (!result) {
                ADD_FAILURE() << text(reply);
                return "";
            }
            id = *(*result)["transferId"]->string();
            at = std::min(payload.size(), at + chunk);
            // The reply counts the bytes of the whole upload so far, not of this chunk: 5, 10, 15
            // and so on for chunks of five.
            EXPECT_EQ(*(*result)["bytes"], JSONValue(at));
        } while (at < payload.size());
        return *id;
    }
    // Returns the whole reply frame, so callers can check a refusal as well as a chunk. Error
    // comparisons must expect the id "rd".
    JSONValue read(const std::string& id, std::int64_t offset) {
        return shell->call(JSONValue("rd"), "core.transfer.read", object({{"transferId", id}, {"offset", offset}}));
    }
};

TEST_F(TransferTest, ALargeOrderedResultComesBackAsATransferAndReadsInChunks) {
    start();
    shell->request(JSONValue(1), "test.orderedLarge", object({{"bytes", 5'000'000}}));
    JSONValue reply = shell->frame();
    const JSONValue* result = reply["result"];
    ASSERT_NE(result, nullptr) << text(reply).substr(0, 200);
    // The result is replaced by a reference with exactly two members, "$transfer" and "bytes".
    ASSERT_EQ(result->object()->size(), 2u);
    EXPECT_EQ(*(*result)["bytes"], JSONValue(5'000'000));
    const std::string id = *(*result)["$transfer"]->string();
    EXPECT_TRUE(fitsShape(id, uuidShape)) << id;

    std::string joined;
    std::vector<std::size_t> sizes;
    std::vector<bool> done;
    // Two full chunks of 2,097,152 bytes cover 4,194,304 of the 5,000,000, which leaves 805,696
    // for the third read.
    for (int i = 0; i < 3; ++i) {
        JSONValue chunk = read(id, static_cast<std::int64_t>(joined.size()));
        ASSERT_NE(chunk["result"], nullptr) << text(chunk).substr(0, 200);
        std::string bytes = base64Decode(*(*chunk["result"])["bytes"]->string());
        sizes.push_back(bytes.size());
        done.push_back(*(*chunk["result"])["done"]->boolean());
        joined += bytes;
    }
    EXPECT_EQ(sizes, (std::vector<std::size_t>{2'097'152, 2'097'152, 805'696}));
    EXPECT_EQ(done, (std::vector<bool>{false, false, true}));
    // The byte count covers the JSON text, so the two quotes leave room for 4,999,998 letters.
    EXPECT_EQ(joined, '"' + std::string(4'999'998, 'x') + '"');
    EXPECT_EQ(read(id, 0), errorFrame(JSONValue("rd"), -32602, unavailable)) << "gone after its end";
}

TEST_F(TransferTest, ALargeOrderedTreeReadsBackAsItsExactText) {
    // Many small members with escapes and non-ASCII text: the printed pieces
    // of the tree join in order, whatever their edges.
    std::string payload = "{\"z\":[";
    for (int i = 0; i < 80'000; ++i) {
        if (i) payload += ',';
        payload += R"({"id":)" + std::to_string(i) + R"(,"text":"caf\u00e9 \")" + std::to_string(i * 7) +
                   R"(\"\n","n":-)" + std::to_string(i) + ".5,\"k\":[true,null,{}]}";
    }
    payload += "],\"a\":\"end\"}";
    // The expected text is the parsed payload printed again, not the payload itself, since
    // printing may spell the escapes differently.
    const std::string expected = JSValue::parse(payload).compact();
    // Guards the test's purpose: above 5,000,000 bytes the result needs at least three reads.
    ASSERT_GT(expected.size(), 5'000'000u);
    start();
    const std::string uploaded = upload(payload);
    shell->send(R"({"jsonrpc":"2.0","id":1,"method":"test.ordered","params":{"$transfer":")" + uploaded + R"("}})");
    JSONValue reply = shell->frame();
    const JSONValue* result = reply["result"];
    ASSERT_NE(result, nullptr) << text(reply).substr(0, 200);
    EXPECT_EQ(*(*result)["bytes"], JSONValue(expected.size()));
    const std::string id = *(*result)["$transfer"]->string();
    std::string joined;
    for (;;) {
        // Offsets count bytes of the text, so a chunk may end in the middle of an escape or a
        // number; only the joined text is meaningful.
        JSONValue chunk = read(id, static_cast<std::int64_t>(joined.size()));
        ASSERT_NE(chunk["result"], nullptr) << text(chunk).substr(0, 200);
        joined += base64Decode(*(*chunk["result"])["bytes"]->string());
        if (*(*chunk["result"])["done"]->boolean()) break;
    }
    // Compared inside EXPECT_TRUE so that a mismatch prints two sizes rather than megabytes of
    // JSON.
    EXPECT_TRUE(joined == expected) << joined.size() << " of " << expected.size() << " bytes";
}

TEST_F(TransferTest, UploadedParamsKeepTheirKeyOrderAndAreConsumed) {
    start();
    // The payload is 25 bytes, so chunks of five take five appends and cut through keys and
    // values.
    std::string id = upload(R"({"z":1,"a":{"y":2,"b":3}})", 5);
    shell->send(R"({"jsonrpc":"2.0","id":1,"method":"test.ordered","params":{"$transfer":")" + id + R"("}})");
    // Compared as raw text because the order of the keys is what is being checked.
    EXPECT_EQ(shell->frameText(), R"({"jsonrpc":"2.0","id":1,"result":{"z":1,"a":{"y":2,"b":3}}})");

    shell->request(JSONValue(2), "test.ordered", object({{"$transfer", id}}));
    EXPECT_EQ(shell->frame(), errorFrame(JSONValue(2), -32602, "Invalid params.")) << "taken once";

    id = upload("[1,2]");
    EXPECT_EQ(shell->call(JSONValue(3), "test.echo", object({{"$transfer", id}})),
              resultFrame(JSONValue(3), JSONValue(JSONValue::Array{1, 2})));
}

TEST_F(TransferTest, UnusableUploadsAreInvalidParamsAndStillConsumed) {
    start();
    // "42" is valid JSON but neither an object nor an array, the two forms JSON-RPC allows for
    // params.
    const std::string number = upload("42");
    EXPECT_EQ(shell->call(JSONValue(1), "test.echo", object({{"$transfer", number}})),
              errorFrame(JSONValue(1), -32602, "Invalid params."));
    // Appending to the same id shows whether the upload still exists, without needing a valid
    // payload.
    EXPECT_EQ(shell->call(JSONValue(2), "core.transfer.append", object({{"transferId", number}, {"bytes", "QQ=="}})),
              errorFrame(JSONValue(2), -32602, unavailable))
        << "the refused upload was consumed";

    const std::string broken = upload("{\"a\":");
    EXPECT_EQ(shell->call(JSONValue(3), "test.ordered", object({{"$transfer", broken}})),
              errorFrame(JSONValue(3), -32602, "Invalid params."));
    EXPECT_EQ(shell->call(JSONValue(4), "test.echo", object({{"$transfer", "no-such-upload"}})),
              errorFrame(JSONValue(4), -32602, "Invalid params."));

    // A download can never be taken as params.
    shell->request(JSONValue(5), "test.orderedLarge", object({{"bytes", 5'000'000}}));
    // Results and uploads have ids of the same form, so the server must tell them apart by kind.
    const std::string download = *(*shell->frame()["result"])["$transfer"]->string();
    EXPECT_EQ(shell->call(JSONValue(6), "test.echo", object({{"$transfer", download}})),
              errorFrame(JSONValue(6), -32602, "Invalid params."));
    EXPECT_NE(read(download, 0)["result"], nullptr) << "and it is still there";
}

// A number under "$transfer", or a second key beside it, leaves the object as plain params, which
// the echo returns unchanged.
TEST_F(TransferTest, OtherTransferShapesAreOrdinaryParams) {
    start();
    const JSONValue numeric = object({{"$transfer", 5}});
    EXPECT_EQ(shell->call(JSONValue(1), "test.echo", numeric), resultFrame(JSONValue(1), numeric));
    const JSONValue sibling = object({{"$transfer", "x"}, {"y", 1}});
    EXPECT_EQ(shell->call(JSONValue(2), "test.echo", sibling), resultFrame(JSONValue(2), sibling));
}

TEST_F(TransferTest, EveryChunkMethodFailureIsTheSameAnswer) {
    start();
    // One upload and one download stay live so that the rows can aim each method at the wrong
    // kind.
    const std::string upl = upload("{}");
    shell->request(JSONValue(0), "test.orderedLarge", object({{"bytes", 5'000'000}}));
    const std::string download = *(*shell->frame()["result"])["$transfer"]->string();

    struct Case {
        const char* name;
        const char* method;
        JSONValue params;
    };
    // "QQ=" must fail on the server although base64Decode above would accept it. The size row
    // decodes to one byte over 2 MiB, and offset 5,000,001 is one past the allowed end.
    const std::vector<Case> cases{
        {"no bytes", "core.transfer.append", object({})},
        {"bad base64", "core.transfer.append", object({{"bytes", "QQ="}})},
        {"null id", "core.transfer.append", object({{"transferId", nullptr}, {"bytes", "QQ=="}})},
        {"unknown id", "core.transfer.append",
         object({{"transferId", "00000000-0000-4000-8000-000000000000"}, {"bytes", "QQ=="}})},
        {"append to a download", "core.transfer.append", object({{"transferId", download}, {"bytes", "QQ=="}})},
        {"extra key", "core.transfer.append", object({{"bytes", "QQ=="}, {"more", 1}})},
        {"chunk over 2 MiB", "core.transfer.append", object({{"bytes", base64Encode(std::string(2'097'153, 'a'))}})},
        {"read an upload", "core.transfer.read", object({{"transferId", upl}, {"offset", 0}})},
        {"negative offset", "core.transfer.read", object({{"transferId", download}, {"offset", -1}})},
        {"offset past the end", "core.transfer.read", object({{"transferId", download}, {"offset", 5'000'001}})},
        {"fractional offset", "core.transfer.read", object({{"transferId", download}, {"offset", 1.5}})},
        {"unknown read", "core.transfer.read", object({{"transferId", "nope"}, {"offset", 0}})},
    };
    for (const auto& row : cases) {
        SCOPED_TRACE(row.name);
        EXPECT_EQ(shell->call(JSONValue(1), row.method, row.params), errorFrame(JSONValue(1), -32602, unavailable));
    }
    // Also shows that the refused rows left the download in place. It comes last because a read
    // that reaches the end removes the transfer.
    EXPECT_NE(read(download, 5'000'000)["result"], nullptr) << "reading at the end is allowed";
}

TEST_F(TransferTest, AChunkOfExactlyTwoMebibytesIsAccepted) {
    start();
    // The limit applies to decoded bytes: these 2,097,152 bytes travel as 2,796,204 base64
    // characters.
    JSONValue reply = shell->call(JSONValue(1), "core.transfer.append",
                                  object({{"bytes", base64Encode(std::string(2'097'152, 'a'))}}));
    ASSERT_NE(reply["result"], nullptr) << text(reply);
    EXPECT_EQ(*(*reply["result"])["bytes"], JSONValue(2'097'152));
}

}  // namespace
}  // namespace orvane
