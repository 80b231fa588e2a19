#include "CoreDomain/Calendar/Assistant/Observers/MeetChromeRelayFactory.hpp"

#include <cstdint>
#include <exception>

#include "CoreDomain/Calendar/Assistant/Observers/ChromeValues.hpp"
#include "CoreDomain/Errors/CalendarError.hpp"
#include "CoreDomain/Ports/CoreFileError.hpp"
#include "CoreDomain/Shared/CoreIdentifier.hpp"
#include "CoreDomain/Shared/CoreSHA256.hpp"

#ifndef ORVANE_DESKTOP_APPLICATION_ID
#define ORVANE_DESKTOP_APPLICATION_ID "app.orvane.desktop"
#endif

namespace orvane {

namespace meet_relay_factory_detail {

[[noreturn]] void notAdmitted() { throw CalendarError("Native bridge executable is not admitted.", -32000); }
[[noreturn]] void changed() { throw CalendarError("Native bridge executable changed.", -32000); }

bool sameIdentity(const CoreFileMetadata& a, const CoreFileMetadata& b) {
    return a.device == b.device && a.inode == b.inode && a.size == b.size && a.modifiedMs == b.modifiedMs &&
           a.changedMs == b.changedMs;
}

// Before the relay exists, a child we will not use is stopped at once.
void stopNow(MeetChromeRelayChild& child) {
    child.closeInput();
    child.terminate();
}

std::string challenge() {
    std::uint8_t bytes[32];
    // A failed draw leaves an empty challenge, which the relay refuses to start with.
    try {
        fillSecureRandom(bytes);
    } catch (const std::exception&) {
        return "";
    }
    return CoreSHA256::hex(std::string_view(reinterpret_cast<const char*>(bytes), sizeof bytes));
}

}  // namespace meet_relay_factory_detail

std::string MeetChromeRelayFactory::relayIdentifier(bool development) {
    return std::string(ORVANE_DESKTOP_APPLICATION_ID) + (development ? ".dev" : "") + ".meeting-bridge";
}

std::string MeetChromeRelayFactory::requirement(bool development, const MeetChromeRelayBuild& build) {
    return "identifier \"" + relayIdentifier(development) + "\" and cdhash H\"" + build.codeDirectoryHash + "\"";
}

MeetChromeRelayFactory::Identity MeetChromeRelayFactory::executableIdentity(
    const std::string& path, const std::vector<MeetChromeRelayBuild>& builds, const CoreFileSystem& fileSystem) {
    using namespace meet_relay_factory_detail;
    CoreFileMetadata metadata;
    try {
        metadata = fileSystem.metadata(path);
    } catch (const CoreFileError&) {
        notAdmitted();
    }
    if (!metadata.isRegular() || (metadata.mode & 0111u) == 0 || (metadata.mode & 0022u) != 0 || metadata.links != 1 ||
        metadata.size < 1 || metadata.size > maximumExecutableBytes || metadata.owner != fileSystem.userID())
        notAdmitted();
    std::int32_t descriptor = fileSystem.openRead(path);
    auto closing = [&] {
        try {
            fileSystem.close(descriptor);
        } catch (...) {
            // The check's outcome stands; a failed close loses nothing.
        }
    };
    try {
        if (!sameIdentity(fileSystem.metadata(descriptor), metadata)) changed();
        std::vector<std::uint8_t> contents = fileSystem.read(descriptor, metadata.size + 1);
        CoreSHA256 digest;
        digest.update(contents);
        std::string sha256 = digest.hexDigest();
        bool whole = static_cast<std::int64_t>(contents.size()) == metadata.size;
        bool unchanged = sameIdentity(fileSystem.metadata(descriptor), metadata) &&
                         sameIdentity(fileSystem.metadata(path), metadata);
        const MeetChromeRelayBuild* build = nullptr;
        for (const auto& candidate : builds)
            if (!build && candidate.sha256 == sha256) build = &candidate;
        if (!whole || !unchanged || !build) notAdmitted();
        closing();
        return {metadata, *build};
    } catch (...) {
        closing();
        throw;
    }
}

std::shared_ptr<MeetChromeRelay> MeetChromeRelayFactory::create(
    const std::string& binaryPath, bool development, const std::vector<MeetChromeRelayBuild>& builds,
    const std::vector<ValidatedChromeNativeClient>& clients, const Verifier& authenticateChild,
    const CoreFileSystem& fileSystem, bool isMac, const Launch& launch, std::function<std::int64_t()> now) {
    using namespace meet_relay_factory_detail;
    if (!isMac || builds.empty() || clients.empty() || !authenticateChild) return nullptr;
    if (binaryPath.empty() || binaryPath.front() != '/') notAdmitted();
    for (const auto& build : builds)
        if (!ChromeValues::isLowerHex(build.sha256, 64) || !ChromeValues::isLowerHex(build.codeDirectoryHash, 40))
            notAdmitted();

    Identity first = executableIdentity(binaryPath, builds, fileSystem);
    std::shared_ptr<MeetChromeRelayChild> child = launch(binaryPath);
    Identity second;
    try {
        second = executableIdentity(binaryPath, builds, fileSystem);
    } catch (...) {
        stopNow(*child);
        throw;
    }
    std::int32_t processId = child->processId();
    if (!sameIdentity(first.metadata, second.metadata) || processId < 1) {
        stopNow(*child);
        changed();
    }
    std::string requirementText = requirement(development, first.build);
    std::optional<std::string> identity = authenticateChild(processId, requirementText);
    if (!identity || !ChromeValues::isRelayIdentifier(*identity)) {
        stopNow(*child);
        throw CalendarError("Native bridge process is not admitted.", -32000);
    }
    auto stillSame = [authenticateChild, processId, requirementText, expected = *identity] {
        return authenticateChild(processId, requirementText) == expected;
    };
    auto relay = MeetChromeRelay::start(child, challenge(), clients, std::move(now), readinessTimeout, shutdownSeconds,
                                        stillSame);
    try {
        relay->waitReady();
    } catch (const CalendarError&) {
        relay->dispose();
        throw;
    }
    if (!relay->isReady() || !stillSame()) {
        relay->dispose();
        throw CalendarError("Native bridge closed during startup.", -32000);
    }
    return relay;
}

}  // namespace orvane
