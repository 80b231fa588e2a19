// Base64 and chunked transfers. The input drives a series of appends, takes,
// stashes and reads through the built-in transfer handler and its store,
// checked against a plain model: an upload holds exactly the bytes appended
// to it, the held count is their sum, and base64 text is taken exactly when
// it decodes.

#include <algorithm>
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "CoreDomain/Server/CoreTransferHandler.hpp"
#include "CoreDomain/Server/CoreTransfers.hpp"
#include "CoreProtocol/WireTypes.hpp"
#include "fuzz/FuzzCheck.hpp"

using namespace orvane;
using orvane::fuzz::require;

namespace {

// Turns the fuzz input into choices. It does not copy the data, so the views it hands out point
// into the fuzzer's buffer and are good only for the current run.
class Input {
public:
    Input(const std::uint8_t* data, std::size_t size) : data_(data), size_(size) {}
    bool empty() const { return at_ >= size_; }
    // Yields 0 once the input is used up instead of failing, so an operation begun on the last
    // byte still finishes, with zero for each remaining choice.
    std::uint8_t byte() { return at_ < size_ ? data_[at_++] : 0; }
    std::string_view bytes(std::size_t count) {
        // Clamping keeps at_ from passing size_, so this subtraction cannot wrap. With 10 bytes
        // and at_ at 8, a request for 5 gives 2 and leaves at_ at 10.
        count = std::min(count, size_ - at_);
        std::string_view out(reinterpret_cast<const char*>(data_ + at_), count);
        at_ += count;
        return out;
    }

private:
    const std::uint8_t* data_;
    std::size_t size_;
    std::size_t at_ = 0;
};

std::span<const std::uint8_t> span(std::string_view text) {
    return {reinterpret_cast<const std::uint8_t*>(text.data()), text.size()};
}

// The two arguments are unrelated: raw tests encoding and back, text tests decoding of input that
// is mostly not base64.
void checkBase64(std::string_view text, std::string_view raw) {
    // Every byte string encodes to text that decodes back to it.
    const std::string encoded = wireBase64Encoded(span(raw));
    const auto decoded = wireBase64Decoded(encoded);
    require(decoded && std::string_view(reinterpret_cast<const char*>(decoded->data()), decoded->size()) == raw,
            "encoded bytes decode back", encoded);

    // Arbitrary text: decodes exactly when it is base64, to the length its
    // padding says, and the bytes encode to text of the same length.
    const auto bytes = wireBase64Decoded(text);
    require(bytes.has_value() == wireIsBase64(text), "decoding agrees with the base64 check", std::string(text));
    if (!bytes) return;
    std::size_t padding = 0;
    // Reached only for text that decoded, where base64 comes in groups of four, so a final '=' has
    // a character before it. "QQ==" gives 4 / 4 * 3 - 2 = 1 byte and "QUI=" gives 3 - 1 = 2.
    if (!text.empty() && text.back() == '=') padding = text[text.size() - 2] == '=' ? 2 : 1;
    require(bytes->size() == text.size() / 4 * 3 - padding, "decoded length follows the padding", std::string(text));
    const std::string again = wireBase64Encoded(*bytes);
    // Length and decoded bytes are compared, not the text itself, because base64 can spell one
    // byte in several ways: the last character before the padding has spare bits, so "QR==" and
    // "QQ==" carry the same byte.
    require(again.size() == text.size(), "re-encoded text has the same length", std::string(text));
    require(wireBase64Decoded(again) == bytes, "re-encoded text decodes to the same bytes", std::string(text));
}

// Shares one store between the handler and the test, so an upload appended through the handler can
// be taken straight from the store, and a result stashed there can be read through the handler.
// Members are initialised in declaration order: transfers must come before handler, and handler
// before methods.
struct Harness {
    std::shared_ptr<CoreTransfers> transfers = std::make_shared<CoreTransfers>();
    CoreTransferHandler handler{transfers, WireSchemaValidator()};
    std::vector<CoreMethod> methods = handler.methods();

    // The result, or nothing when the handler refused with the transfer failure.
    std::optional<JSONValue> call(std::size_t which, JSONValue params) {
        // A wrong index or a method of another kind throws here, outside the try, so it is not
        // mistaken for a refusal.
        const auto& body = std::get<CoreMethod::Immediate>(methods.at(which).body);
        try {
            return body.call(params).result;
        } catch (const CoreTransferFailure&) {
            return std::nullopt;
        }
    }

    // Without an id the "transferId" member is left out altogether, which asks for a new upload.
    // Index 0 in call relies on append being the first of the handler's methods, as index 1 in
    // read does for the second.
    std::optional<JSONValue> append(std::optional<std::string> id, std::string bytesText) {
        JSONValue::Object params;
        if (id) params.emplace("transferId", std::move(*id));
        params.emplace("bytes", std::move(bytesText));
        return call(0, JSONValue(std::move(params)));
    }

    std::optional<JSONValue> read(std::string id, double offset) {
        JSONValue::Object params;
        params.emplace("transferId", std::move(id));
        params.emplace("offset", offset);
        return call(1, JSONValue(std::move(params)));
    }
};

// Adds up the model afresh each time, so there is no running total that could drift along with the
// store's count.
std::int64_t heldBy(const std::map<std::string, std::string>& uploads) {
    std::int64_t held = 0;
    for (const auto& [id, data] : uploads) held += static_cast<std::int64_t>(data.size());
    return held;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    Input input(data, size);
    Harness harness;
    std::map<std::string, std::string> uploads;
    std::vector<std::string> ids;  // every id seen, some of them gone

    // Uses up one byte even when no id is known yet. Otherwise the byte wraps around the list: 7
    // with three ids picks ids[1]. Taken uploads stay in the list, so later operations also try
    // ids that must now be refused.
    auto pickID = [&]() -> std::string {
        const std::uint8_t pick = input.byte();
        if (ids.empty() || pick == 0xFF) return "5b0c7b1e-0f3e-4c55-9a63-0c6c3d1e2f40";
        return ids[pick % ids.size()];
    };

    while (!input.empty()) {
        const std::uint8_t op = input.byte();
        // The remainder picks the operation and bit 0x10 separately decides whether an append
        // starts a new upload: 20 is a fresh append (20 % 5 = 0, bit set), 5 an append to a picked
        // id.
        switch (op % 5) {
            case 0: {  // append bytes, new or to a known id
                const bool fresh = op & 0x10;
                const std::string id = fresh ? std::string() : pickID();
                const std::string_view chunk = input.bytes(input.byte());
                auto result = harness.append(fresh ? std::nullopt : std::optional(id), wireBase64Encoded(span(chunk)));
                const bool known = !fresh && uploads.count(id) != 0;
                require(result.has_value() == (fresh || known), "an append succeeds exactly for a new or open upload");
                // Leaves only the switch, so the held count is still checked after a refusal.
                if (!result) break;
                const std::string* given = (*result)["transferId"] ? (*result)["transferId"]->string() : nullptr;
                require(given != nullptr, "an append answers its transfer id");
                if (fresh) {
                    require(uploads.count(*given) == 0, "a new upload has a new id", *given);
                    ids.push_back(*given);
                } else {
                    require(*given == id, "an append answers the id it extended", *given);
                }
                // Creates the entry for a new upload. An empty chunk therefore still leaves an
                // open upload of zero bytes, which take must find.
                std::string& held = uploads[*given];
                held.append(chunk);
                const JSONValue* count = (*result)["bytes"];
                require(count && count->number() && *count->number() == static_cast<double>(held.size()),
                        "an append answers the upload's length");
                break;
            }
            case 1: {  // arbitrary text as the bytes of an append
                const std::string_view text = input.bytes(input.byte());
                // Lengths 0 to 7 cover each remainder modulo 3, and so each amount of padding.
                checkBase64(text, input.bytes(input.byte() % 8));
                const bool fresh = op & 0x10;
                const std::string id = fresh ? std::string() : pickID();
                auto result = harness.append(fresh ? std::nullopt : std::optional(id), std::string(text));
                const bool known = !fresh && uploads.count(id) != 0;
                const auto decoded = wireBase64Decoded(text);
                require(result.has_value() == (decoded.has_value() && (fresh || known)),
                        "an append takes exactly base64 text", std::string(text));
                if (result) {
                    const std::string& given = *(*result)["transferId"]->string();
                    if (fresh) ids.push_back(given);
                    uploads[given].append(reinterpret_cast<const char*>(decoded->data()), decoded->size());
                }
                break;
            }
            case 2: {  // take an upload, as the server does for "$transfer" params
                const std::string id = pickID();
                auto taken = harness.transfers->take(id);
                auto found = uploads.find(id);
                require(taken.has_value() == (found != uploads.end()), "take finds exactly the open uploads", id);
                if (taken) {
                    require(*taken == found->second, "an upload holds exactly the bytes appended to it", id);
                    uploads.erase(found);
                }
                break;
            }
            case 3: {  // an upload cannot be read as a result
                const std::string id = pickID();
                // Holds for every offset, 0 included, whether the upload is open, taken or was
                // never known.
                require(!harness.read(id, input.byte()).has_value(), "only a stashed result can be read", id);
                break;
            }
            case 4: {  // stash a result, in pieces of any length, and read it back in steps
                const std::string_view bytes = input.bytes(input.byte());
                std::vector<std::string> pieces;
                std::string_view rest = bytes;
                // The limit of 16 ends the loop when the input has run out, since each size is
                // then 0 and rest no longer shrinks. Zero sizes also give empty pieces in the
                // middle of a result.
                for (int piece = 0; !rest.empty() && piece < 16; ++piece) {
                    const std::size_t size = std::min<std::size_t>(input.byte(), rest.size());
                    pieces.emplace_back(rest.substr(0, size));
                    rest.remove_prefix(size);
                }
                // Added even when empty, so an empty result is still stashed as one piece.
                pieces.emplace_back(rest);
                // This id is kept out of ids, which holds upload ids only; the other operations
                // count on that.
                const std::string id = harness.transfers->stash(std::move(pieces));
                std::string back;
                for (int step = 0;; ++step) {
                    const std::uint8_t offset = input.byte();
                    // A refused read must neither move nor drop the result, because the next read
                    // carries on from back.size(). An offset equal to the length is not past the
                    // end: for 10 bytes, 11 is tried here and 10 is not.
                    if (offset > bytes.size()) {
                        require(!harness.read(id, offset).has_value(), "a read past the end is refused", id);
                    }
                    auto result = harness.read(id, static_cast<double>(back.size()));
                    require(result.has_value(), "a stashed result reads from where the last read ended", id);
                    const auto chunk = wireBase64Decoded(*(*result)["bytes"]->string());
                    require(chunk.has_value(), "a read answers base64 bytes", id);
                    back.append(reinterpret_cast<const char*>(chunk->data()), chunk->size());
                    if (*(*result)["done"]->boolean()) break;
                    // Also stops the loop if no read ever reports done.
                    require(step < 4, "a small result is read in one step", id);
                }
                require(back == bytes, "a result reads back exactly", id);
                require(!harness.read(id, 0).has_value(), "a result is gone once read to its end", id);
                break;
            }
        }
        // Runs after every operation, refused ones included, so a wrong count shows up at the step
        // that caused it.
        require(harness.transfers->heldBytes() == heldBy(uploads), "the held count is the sum of the open uploads");
    }
    return 0;
}
