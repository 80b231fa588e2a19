/*
 * Serves two wire methods that seal and unseal a custom AI key given as text. A request is checked
 * against its schema and decoded on the thread that delivers it, then its body runs on a call
 * thread and answers through the reply. Malformed requests and calls that cannot be started fail
 * the reply, while sealing failures come back as ordinary results with a status. Both methods
 * share one CallThreads, which the destructor joins.
 */
#include "CoreDomain/Secrets/SecretsHandler.hpp"

#include "CoreDomain/Work/CallThreads.hpp"
#include "CoreProtocol/Generated/Secrets.hpp"
#include "CoreProtocol/WireTypes.hpp"

#include <openssl/crypto.h>

#include <functional>
#include <memory>
#include <utility>

namespace orvane {

namespace {

// A body may move the secret out of its request.
template <class Request>
using Body = std::function<JSValue(const CoreSealer&, Request& request)>;

// Overwrites a buffer that held a secret.
struct Wiped {
    std::string text;
    explicit Wiped(std::string text) : text(std::move(text)) {}
    Wiped(const Wiped&) = delete;
    Wiped& operator=(const Wiped&) = delete;
    ~Wiped() {
        if (!text.empty()) OPENSSL_cleanse(text.data(), text.size());
    }
};

// Tells whether the bytes are well-formed UTF-8, as the unsealed secret is answered as text. Each
// sequence is decoded to its scalar so that its range can be checked: E2 82 AC starts with 2,
// becomes 0x82 after the second byte and 0x20AC after the third.
bool isUTF8(std::span<const std::uint8_t> bytes) {
    std::size_t index = 0;
    while (index < bytes.size()) {
        const std::uint8_t lead = bytes[index];
        std::size_t length = 0;
        std::uint32_t scalar = 0;
        if (lead < 0x80) {
            ++index;
            continue;
        } else if (lead >= 0xC2 && lead <= 0xDF) {
            length = 2;
            scalar = lead & 0x1Fu;
        } else if (lead >= 0xE0 && lead <= 0xEF) {
            length = 3;
            scalar = lead & 0x0Fu;
        } else if (lead >= 0xF0 && lead <= 0xF4) {
            length = 4;
            scalar = lead & 0x07u;
        } else {
            // 0x80 to 0xBF only continue a sequence, 0xC0 and 0xC1 could only begin overlong
            // two-byte forms, and leads above 0xF4 lie past the last scalar.
            return false;
        }
        // Refuses a sequence cut off by the end of the buffer before its continuation bytes are
        // read. As index is below the size here, the subtraction cannot wrap.
        if (bytes.size() - index < length) return false;
        for (std::size_t next = 1; next < length; ++next) {
            const std::uint8_t continuation = bytes[index + next];
            if ((continuation & 0xC0u) != 0x80u) return false;
            scalar = (scalar << 6) | (continuation & 0x3Fu);
        }
        // No overlong forms, no surrogates, nothing past U+10FFFF.
        if ((length == 3 && scalar < 0x800) || (length == 4 && scalar < 0x10000) || scalar > 0x10FFFF ||
            (scalar >= 0xD800 && scalar <= 0xDFFF)) {
            // For example, E0 80 80 decodes to 0, which needs one byte, ED A0 80 to the surrogate
            // 0xD800, and F4 90 80 80 to 0x110000.
            return false;
        }
        index += length;
    }
    return true;
}

// Whatever goes wrong while sealing or encoding, a failure of the key source included, is answered
// as unavailable, so the caller gets a result and no error detail.
JSValue sealBody(const CoreSealer& sealer, SecretsSealRequest& request) {
    const Wiped plaintext{std::move(request.plaintext)};
    try {
        // Only a view: plaintext must outlive the seal call.
        const auto bytes =
            std::span(reinterpret_cast<const std::uint8_t*>(plaintext.text.data()), plaintext.text.size());
        const std::vector<std::uint8_t> blob = sealer.seal(bytes, CoreSecretPurpose::customAIKey);
        return SecretsSealResult(
                   SecretsSealResultValue0(SecretsSealResultValue0Status::sealed, wireBase64Encoded(blob)))
            .ordered();
    } catch (...) {
        return SecretsSealResult(SecretsSealResultValue1(SecretsSealResultValue1Status::unavailable)).ordered();
    }
}

JSValue unsealBody(const CoreSealer& sealer, SecretsUnsealRequest& request) {
    // Built up front, since bad base64, a blob that does not open and bytes that are not text all
    // give this same answer.
    const JSValue unreadable =
        SecretsUnsealResult(SecretsUnsealResultValue2(SecretsUnsealResultValue2Status::unreadable)).ordered();
    const std::optional<std::vector<std::uint8_t>> blob = wireBase64Decoded(request.sealed);
    if (!blob) return unreadable;
    std::vector<std::uint8_t> plaintext;
    try {
        // The purpose is fixed here, so a blob sealed for an account session is answered as
        // unreadable.
        plaintext = sealer.unseal(*blob, CoreSecretPurpose::customAIKey);
    } catch (const CoreSealError& error) {
        // Only the key source can cause this, when it throws unavailable itself. Where it just has
        // no key, unseal throws unreadable.
        if (error.code() == CoreSealError::unavailable) {
            return SecretsUnsealResult(SecretsUnsealResultValue1(SecretsUnsealResultValue1Status::unavailable))
                .ordered();
        }
        return unreadable;
    } catch (...) {
        return unreadable;
    }
    const Wiped text{std::string(plaintext.begin(), plaintext.end())};
    // The string above is a second copy, wiped by its own destructor; the vector has none that
    // wipes, so it is cleared here, before the text is judged.
    if (!plaintext.empty()) OPENSSL_cleanse(plaintext.data(), plaintext.size());
    if (!isUTF8(std::span(reinterpret_cast<const std::uint8_t*>(text.text.data()), text.text.size())))
        return unreadable;
    return SecretsUnsealResult(SecretsUnsealResultValue0(SecretsUnsealResultValue0Status::unsealed, text.text))
        .ordered();
}

}  // namespace

namespace {

template <class Request>
CoreMethod orderedMethod(std::string name, std::string definition, const CoreSealer& sealer,
                         const WireSchemaValidator& schemas, Body<Request> body, std::shared_ptr<CallThreads> calls) {
    // The method captures its own copies of the sealer, schemas and body and a share of the call
    // threads, so it holds no reference to the handler.
    return CoreMethod::ordered(std::move(name),
                               [definition = std::move(definition), sealer, schemas, body = std::move(body),
                                calls = std::move(calls)](JSValue params, std::shared_ptr<CoreReply> reply) {
                                   if (params.object() == nullptr) {
                                       reply->fail(SecretsHandlerError("Invalid params.", -32602));
                                       return;
                                   }
                                   const JSONValue wire = JSONValue::from(params);
                                   // Decoding comes only after the schema accepts the params, and
                                   // a refusal gives the same error as params that are no object.
                                   if (!schemas.accepts(wire, definition)) {
                                       reply->fail(SecretsHandlerError("Invalid params.", -32602));
                                       return;
                                   }
                                   // A slow key source must never hold up the reader thread.
                                   try {
                                       // Shared, so that copies of the call hold no copies of the secret.
                                       auto request = std::make_shared<Request>(Request::decode(wire));
                                       calls->start([sealer, body, request = std::move(request), reply] {
                                           reply->answer([&] { return CoreMethodResult(body(sealer, *request)); });
                                       });
                                   } catch (...) {
                                       // Reached when decoding throws or the call cannot be
                                       // started, so the request still gets its failure.
                                       reply->fail(std::current_exception());
                                   }
                               });
}

}  // namespace

SecretsHandler::SecretsHandler(CoreSealer sealer) : SecretsHandler(std::move(sealer), WireSchemaValidator()) {}

SecretsHandler::SecretsHandler(CoreSealer sealer, WireSchemaValidator schemas)
    : sealer_(std::move(sealer)),
      schemas_(std::move(schemas)),
      calls_(std::make_shared<CallThreads>("orvane.secrets.call", callStackBytes)) {}

// Running calls use their own copies of the sealer, body and request, not this object's members.
SecretsHandler::~SecretsHandler() { calls_->joinAll(closeWait); }

// The definition name selects the schema that guards decoding, so it must belong to the request
// type given beside it.
std::vector<CoreMethod> SecretsHandler::methods() {
    return {
        orderedMethod<SecretsSealRequest>("secrets.seal", "SecretsSealRequest", sealer_, schemas_, sealBody, calls_),
        orderedMethod<SecretsUnsealRequest>("secrets.unseal", "SecretsUnsealRequest", sealer_, schemas_, unsealBody,
                                            calls_),
    };
}

}  // namespace orvane
