#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "CoreDomain/Server/CoreDomainHandler.hpp"
#include "CoreDomain/Ports/CoreFileSystem.hpp"
#include "CoreDomain/Journals/JournalStore.hpp"
#include "CoreDomain/Threads/SerialWorkerThread.hpp"
#include "CoreProtocol/WireSchemaValidator.hpp"

namespace orvane {

// Domain "journals": eight ordered methods over the journal store, run one
// at a time in arrival order on the worker "orvane.journals". A change is
// announced with "journals.changed" {} after its reply.
class JournalsHandler final : public CoreDomainHandler {
public:
    // Epoch milliseconds.
    using Clock = std::function<std::int64_t()>;

    // A store of `directory` with random lower-case journal ids. Throws
    // "The journals folder must be absolute." and what building the schema
    // validator throws.
    JournalsHandler(std::string directory, std::shared_ptr<const CoreFileSystem> fileSystem, Clock now);
    // The wall clock.
    JournalsHandler(std::string directory, std::shared_ptr<const CoreFileSystem> fileSystem);
    JournalsHandler(std::shared_ptr<JournalStore> store, Clock now);

    std::string domain() const override { return "journals"; }
    std::vector<CoreMethod> methods() override;

    JournalStore& store() noexcept;

    struct Context;

private:
    std::shared_ptr<Context> context_;
};

}  // namespace orvane
