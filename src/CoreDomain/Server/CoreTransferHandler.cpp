/*
 * Turns the two chunk calls into operations on a shared CoreTransfers store. The params of each
 * call are checked against a schema, decoded into a request record and handed to the store, whose
 * answer is encoded as the result. The store reports a refusal as an empty optional, which ends in
 * the same CoreTransferFailure as malformed params.
 */
#include "CoreDomain/Server/CoreTransferHandler.hpp"

#include <optional>
#include <string_view>

#include "CoreProtocol/CoreWireLimits.hpp"
#include "CoreProtocol/Generated/Transfers.hpp"

namespace orvane {

namespace {

// The params checked against the schema and decoded; any refusal is the one
// transfer failure, since the peer only needs to start again.
template <typename Record>
Record decoded(const WireSchemaValidator& schemas, const JSONValue& params, std::string_view definition) {
    if (!schemas.accepts(params, definition)) throw CoreTransferFailure();
    try {
        return Record::decode(params);
    } catch (const std::exception&) {
        throw CoreTransferFailure();
    }
}

}  // namespace

CoreTransferHandler::CoreTransferHandler(std::shared_ptr<CoreTransfers> transfers, WireSchemaValidator schemas)
    : transfers_(std::move(transfers)), schemas_(std::move(schemas)) {}

// The lambdas hold a bare `this`, so the handler must outlive the methods it returns.
std::vector<CoreMethod> CoreTransferHandler::methods() {
    return {
        CoreMethod("core.transfer.append", true, [this](const JSONValue& params) { return append(params); }),
        CoreMethod("core.transfer.read", true, [this](const JSONValue& params) { return read(params); }),
    };
}

CoreMethodResult CoreTransferHandler::append(const JSONValue& params) {
    auto request = decoded<CoreTransferAppendRequest>(schemas_, params, "CoreTransferAppendRequest");
    // The schema bounds the base64 text, which still admits one byte too many.
    if (request.bytes.size() > static_cast<std::size_t>(CoreWireLimits::bytesMaximumByteLength)) {
        throw CoreTransferFailure();
    }
    // An absent transferId stays empty, which makes the store start a new upload; a present one
    // must name a live upload.
    std::optional<std::string> id;
    if (request.transferId.isPresent()) id = request.transferId.value();
    // A view of the decoded bytes, not a copy, so `request` has to live until the store has
    // appended them.
    const std::string_view chunk(reinterpret_cast<const char*>(request.bytes.data()), request.bytes.size());
    auto appended = transfers_->append(id, chunk);
    if (!appended) throw CoreTransferFailure();
    return CoreMethodResult(CoreTransferAppendResult(std::move(appended->transferId), appended->bytes).encoded());
}

CoreMethodResult CoreTransferHandler::read(const JSONValue& params) {
    auto request = decoded<CoreTransferReadRequest>(schemas_, params, "CoreTransferReadRequest");
    auto chunk = transfers_->read(request.transferId, request.offset);
    // Nothing comes back for an unknown id, the id of an upload, or an offset below zero or past
    // the end.
    if (!chunk) throw CoreTransferFailure();
    std::vector<std::uint8_t> bytes(chunk->bytes.begin(), chunk->bytes.end());
    return CoreMethodResult(CoreTransferReadResult(std::move(bytes), chunk->done).encoded());
}

}  // namespace orvane
