/*
 * Serves chunked transfers to a peer, with base64 text on the wire and raw bytes in the shared
 * CoreTransfers store. An upload starts with an append that has no transferId, and later appends
 * pass the id that came back. A download reads at growing offsets until `done` is true. Parameters
 * are checked before the store is touched, and bad input and a refusal by the store both end in
 * CoreTransferFailure.
 */
#include "CoreDomain/CoreTransferHandler.hpp"

#include <cmath>
#include <optional>

namespace orvane {

// TEMPORARY until the generated transfer records land: hand decoding.
namespace {
constexpr char alphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";

// Collects 6 bits per character and emits a byte whenever 8 or more are waiting. "TWE=" gives 19,
// 22 and 4: after 12 bits the byte 77 comes out and 4 bits stay, after the next 6 the byte 97, and
// the last 2 bits are dropped, leaving "Ma". Empty text gives empty bytes.
std::optional<std::string> fromBase64(const std::string& text) {
    if (text.size() % 4 != 0) return std::nullopt;
    std::string out;
    unsigned value = 0;
    int bits = 0;
    for (std::size_t i = 0; i < text.size(); ++i) {
        char c = text[i];
        if (c == '=') {
            // Padding may begin only at one of the last two positions.
            if (i + 2 < text.size()) return std::nullopt;
            break;
        }
        const char* at = std::char_traits<char>::find(alphabet, 64, c);
        if (!at) return std::nullopt;
        // Old bits run off the top of the unsigned value without harm, since at most 12 low bits
        // are still in use.
        value = (value << 6) | static_cast<unsigned>(at - alphabet);
        bits += 6;
        if (bits >= 8) {
            bits -= 8;
            out.push_back(static_cast<char>((value >> bits) & 0xFF));
        }
    }
    return out;
}

std::string toBase64(const std::string& bytes) {
    std::string out;
    std::size_t i = 0;
    // Written as i + 2 < size because size - 2 would wrap around for inputs shorter than two
    // bytes.
    for (; i + 2 < bytes.size(); i += 3) {
        unsigned v = (static_cast<unsigned char>(bytes[i]) << 16) | (static_cast<unsigned char>(bytes[i + 1]) << 8) |
                     static_cast<unsigned char>(bytes[i + 2]);
        out += alphabet[(v >> 18) & 63];
        out += alphabet[(v >> 12) & 63];
        out += alphabet[(v >> 6) & 63];
        out += alphabet[v & 63];
    }
    // One byte left gives two characters and "==", two bytes left give three and "=", so the
    // length stays a multiple of 4, as fromBase64 requires.
    if (i + 1 == bytes.size()) {
        unsigned v = static_cast<unsigned char>(bytes[i]) << 16;
        out += alphabet[(v >> 18) & 63];
        out += alphabet[(v >> 12) & 63];
        out += "==";
    } else if (i + 2 == bytes.size()) {
        unsigned v = (static_cast<unsigned char>(bytes[i]) << 16) | (static_cast<unsigned char>(bytes[i + 1]) << 8);
        out += alphabet[(v >> 18) & 63];
        out += alphabet[(v >> 12) & 63];
        out += alphabet[(v >> 6) & 63];
        out += '=';
    }
    return out;
}
}  // namespace

CoreTransferHandler::CoreTransferHandler(std::shared_ptr<CoreTransfers> transfers)
    : transfers_(std::move(transfers)) {}

// The closures hold a bare `this`, so the handler must outlive the methods it returns.
std::vector<CoreMethod> CoreTransferHandler::methods() {
    return {
        CoreMethod("core.transfer.append", true, [this](const JSONValue& params) { return append(params); }),
        CoreMethod("core.transfer.read", true, [this](const JSONValue& params) { return read(params); }),
    };
}

CoreMethodResult CoreTransferHandler::append(const JSONValue& params) {
    const auto* object = params.object();
    if (!object) throw CoreTransferFailure();
    // An unknown key is refused, so a misspelt "transferId" cannot quietly open a new transfer.
    for (const auto& [key, value] : *object)
        if (key != "transferId" && key != "bytes") throw CoreTransferFailure();
    std::optional<std::string> id;
    if (const JSONValue* given = params["transferId"]) {
        if (!given->string()) throw CoreTransferFailure();
        id = *given->string();
    }
    const JSONValue* bytes = params["bytes"];
    // The text length is checked before decoding, so an oversized chunk costs no decoding work.
    // The exact byte count is then held against chunkLimit.
    if (!bytes || !bytes->string() || bytes->string()->size() > 2'796'204) throw CoreTransferFailure();
    auto chunk = fromBase64(*bytes->string());
    if (!chunk || static_cast<std::int64_t>(chunk->size()) > CoreTransfers::chunkLimit) throw CoreTransferFailure();
    auto appended = transfers_->append(id, *chunk);
    if (!appended) throw CoreTransferFailure();
    JSONValue::Object result;
    result.emplace("transferId", appended->transferId);
    result.emplace("bytes", appended->bytes);
    return CoreMethodResult(JSONValue(std::move(result)));
}

CoreMethodResult CoreTransferHandler::read(const JSONValue& params) {
    const JSONValue* id = params["transferId"];
    const JSONValue* offset = params["offset"];
    if (!id || !id->string() || !offset || !offset->number()) throw CoreTransferFailure();
    double at = *offset->number();
    // NaN fails the first test, as it equals nothing, and infinity fails the last. Up to 9e15,
    // which is below 2^53, a double holds whole numbers exactly, so the cast loses nothing.
    if (at != std::floor(at) || at < 0 || at > 9e15) throw CoreTransferFailure();
    auto chunk = transfers_->read(*id->string(), static_cast<std::int64_t>(at));
    // The store gives nothing for an unknown id, an upload or an offset past the end.
    if (!chunk) throw CoreTransferFailure();
    JSONValue::Object result;
    result.emplace("bytes", toBase64(chunk->bytes));
    result.emplace("done", chunk->done);
    return CoreMethodResult(JSONValue(std::move(result)));
}

}  // namespace orvane
