#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <algorithm>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <optional>
#include <set>
#include <span>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include "CoreDomain/Ports/CoreDurableFile.hpp"
#include "CoreDomain/Ports/CoreOwnedTemporary.hpp"
#include "CoreDomain/Ports/CoreTemporaryFile.hpp"
#include "support/BindfsMount.hpp"
#include "support/CapturedLog.hpp"
#include "support/DelegatingFileSystem.hpp"
#include "support/KilledWriter.hpp"
#include "support/TempFiles.hpp"

namespace orvane::durable_file_tests {
namespace {

namespace fs = std::filesystem;
using Step = CoreDurableFile::Step;
using Placement = CoreDurableFile::Placement;

std::string contents(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

void put(const fs::path& path, const std::string& text) { std::ofstream(path, std::ios::binary) << text; }

std::vector<std::string> names(const fs::path& folder) {
    std::vector<std::string> found;
    for (const auto& entry : fs::directory_iterator(folder)) found.push_back(entry.path().filename().string());
    std::sort(found.begin(), found.end());
    return found;
}

struct Call {
    std::string operation;
    std::string target;
};

bool placing(const std::string& operation) {
    return operation == "rename" || operation == "renameBelow" || operation == "renameExclusive" ||
           operation == "renameExclusiveBelow" || operation == "link";
}

// The folder held open for the form below it, or nothing (-1) for the form by
// paths; closed with its holder.
class HeldFolder {
public:
    HeldFolder(test::DelegatingFileSystem& files, const fs::path& folder, bool below) {
        files.relativeOpens = below;
        if (below) descriptor_ = files.openFolder(folder.string());
    }
    HeldFolder(const HeldFolder&) = delete;
    HeldFolder& operator=(const HeldFolder&) = delete;
    ~HeldFolder() {
        if (descriptor_ >= 0) ::close(descriptor_);
    }
    std::int32_t descriptor() const { return descriptor_; }

private:
    std::int32_t descriptor_ = -1;
};

constexpr bool forms[] = {false, true};
std::string formName(bool below) { return below ? "below the opened folder" : "by paths"; }

// "new\n" written as doc.json only where absent, below the opened folder: the
// write's failure, if it failed.
std::optional<CoreDurableFile::Failure> writtenIfAbsentBelow(const CoreFileSystem& files, const std::string& folder,
                                                             std::int32_t held) {
    CoreDurableFile::Options absent;
    absent.placement = Placement::onlyIfAbsent;
    absent.openedFolder = held;
    try {
        CoreDurableFile::write(files, folder, "doc.json", std::string_view("new\n"), absent);
    } catch (const CoreDurableFile::Failure& caught) {
        return caught;
    }
    return std::nullopt;
}

// Every port call the writer makes, from a run that succeeds.
std::vector<Call> callsOf(Placement placement, bool withMode, bool below) {
    test::TempFolder folder("orvane-durable");
    test::DelegatingFileSystem files;
    const HeldFolder held(files, folder.path(), below);
    std::vector<Call> calls;
    files.hook = [&](const std::string& operation, const std::string& target) { calls.push_back({operation, target}); };
    CoreDurableFile::Options options;
    options.placement = placement;
    options.openedFolder = held.descriptor();
    if (withMode) options.mode = 0640;
    CoreDurableFile::write(files, folder.path().string(), "doc.json", std::string_view("new\n"), options);
    files.hook = nullptr;
    return calls;
}

// A failure at each step: EIO, a full disk, too many open files. A document
// created in place leaves nothing under its name either while it is
// filled, but for a file whose look failed just after its create; once
// filled it stays whole, whatever fails after.
TEST(CoreDurableFile, AFailureAtEachStepLeavesNoTemporaryAndTheOldDocumentOrTheNewOneWhole) {
    for (const bool below : forms)
        for (const Placement placement : {Placement::replace, Placement::onlyIfAbsent, Placement::createdInPlace})
            for (const int error : {EIO, ENOSPC, EMFILE}) {
                SCOPED_TRACE(formName(below) + ", " + ::strerrorname_np(error));
                const std::vector<Call> calls = callsOf(placement, true, below);
                ASSERT_GE(calls.size(), 8u);
                // The calls before the temporary is created are the sweep's.
                const auto created = std::find_if(calls.begin(), calls.end(), [](const Call& call) {
                    return call.operation.starts_with("createExclusive");
                });
                const auto sweeping = static_cast<std::size_t>(created - calls.begin());
                const auto filled =
                    static_cast<std::size_t>(std::find_if(calls.begin(), calls.end(),
                                                          [](const Call& call) { return call.operation == "write"; }) -
                                             calls.begin());
                for (std::size_t failing = 0; failing < calls.size(); ++failing) {
                    SCOPED_TRACE(std::to_string(failing) + ": " + calls[failing].operation);
                    test::TempFolder folder("orvane-durable");
                    const bool replacing = placement == Placement::replace;
                    // Linking needs a name that is free: there is no old document then.
                    if (replacing) put(folder / "doc.json", "old\n");
                    test::DelegatingFileSystem files;
                    const HeldFolder held(files, folder.path(), below);
                    std::size_t call = 0;
                    bool placed = false;
                    // A document created in place is there once its file is closed.
                    const bool inPlace = placement == Placement::createdInPlace;
                    files.hook = [&](const std::string& operation, const std::string&) {
                        if (placing(operation) || (inPlace && operation == "close")) placed = placed || call < failing;
                        if (call++ == failing) throw CoreFileError::fromErrno(error);
                    };
                    CoreDurableFile::Options options;
                    options.placement = placement;
                    options.openedFolder = held.descriptor();
                    options.mode = 0640;
                    std::optional<CoreDurableFile::Failure> failure;
                    try {
                        CoreDurableFile::write(files, folder.path().string(), "doc.json", std::string_view("new\n"),
                                               options);
                    } catch (const CoreDurableFile::Failure& caught) {
                        failure = caught;
                    }
                    files.hook = nullptr;
                    if (!failure) {
                        // Once the document is in place, nothing fails the write: not
                        // the folder's sync, nor the removal of a linked temporary,
                        // which the sweep of orphans takes once this process is gone.
                        // Nor does that sweep, the first look at the folder.
                        EXPECT_TRUE(placed || failing < sweeping);
                        EXPECT_EQ(contents(folder / "doc.json"), "new\n");
                        continue;
                    }
                    EXPECT_EQ(failure->errorNumber(), error);
                    EXPECT_FALSE(placed);
                    if (inPlace && failing > filled) {
                        EXPECT_EQ(names(folder.path()), std::vector<std::string>{"doc.json"});
                        EXPECT_EQ(contents(folder / "doc.json"), "new\n");
                        continue;
                    }
                    if (replacing) {
                        EXPECT_EQ(contents(folder / "doc.json"), "old\n");
                    }
                    std::vector<std::string> left = names(folder.path());
                    // Below a folder, a temporary whose look failed just after its
                    // create cannot be told from another writer's: the sweep
                    // takes it once this process is gone.
                    if ((below || inPlace) && failing == sweeping + 1) {
                        EXPECT_EQ(calls[failing].operation, "metadataDescriptor");
                        ASSERT_FALSE(left.empty());
                        if (inPlace) {
                            EXPECT_EQ(left.front(), "doc.json");
                            EXPECT_EQ(contents(folder / "doc.json"), "");
                        } else {
                            EXPECT_TRUE(CoreTemporaryFile::writerOf(left.front())) << left.front();
                        }
                        left.erase(left.begin());
                    }
                    EXPECT_EQ(left, replacing ? std::vector<std::string>{"doc.json"} : std::vector<std::string>{})
                        << "a temporary was left";
                }
            }
}

TEST(CoreDurableFile, EachFailureNamesItsStep) {
    const struct {
        bool below;
        const char* operation;
        Step step;
    } cases[] = {
        {false, "createExclusive", Step::create},
        {false, "setMode", Step::setMode},
        {false, "write", Step::write},
        {false, "sync", Step::syncFile},
        {false, "close", Step::close},
        {false, "rename", Step::place},
        {true, "createExclusiveBelow", Step::create},
        // The look that tells this call's temporary from another's.
        {true, "metadataDescriptor", Step::create},
        {true, "write", Step::write},
        {true, "renameBelow", Step::place},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(formName(c.below) + ": " + c.operation);
        test::TempFolder folder("orvane-durable");
        put(folder / "doc.json", "old\n");
        test::DelegatingFileSystem files;
        const HeldFolder held(files, folder.path(), c.below);
        bool failed = false;
        files.hook = [&](const std::string& operation, const std::string&) {
            if (operation == c.operation && !failed) {
                failed = true;
                throw CoreFileError::fromErrno(EACCES);
            }
        };
        CoreDurableFile::Options options;
        options.mode = 0600;
        options.openedFolder = held.descriptor();
        try {
            CoreDurableFile::write(files, folder.path().string(), "doc.json", std::string_view("new\n"), options);
            ADD_FAILURE() << "no failure";
        } catch (const CoreDurableFile::Failure& failure) {
            EXPECT_EQ(failure.step(), c.step);
            EXPECT_EQ(failure.code(), CoreFileError::denied);
            // The system's error stays for the log and for telling a passing fault.
            EXPECT_EQ(failure.errorNumber(), EACCES);
        }
        files.hook = nullptr;
        EXPECT_EQ(contents(folder / "doc.json"), "old\n");
        // A temporary whose look failed is left to the sweep, as above.
        EXPECT_EQ(names(folder.path()).size(), std::string_view(c.operation) == "metadataDescriptor" ? 2u : 1u);
    }
}

// The store's checks: one on the created, still empty temporary, one on the
// written and closed one; what either throws passes through, and the
// temporary goes.
TEST(CoreDurableFile, TheStoresOwnChecksRunOnTheTemporaryAndTheirFailurePassesThrough) {
    struct Changed : std::runtime_error {
        Changed() : std::runtime_error("changed since read") {}
    };
    for (const bool below : forms)
        for (const bool created : {true, false}) {
            SCOPED_TRACE(formName(below) + (created ? ", after the create" : ", before the placing"));
            test::TempFolder folder("orvane-durable");
            put(folder / "doc.json", "old\n");
            test::DelegatingFileSystem files;
            const HeldFolder held(files, folder.path(), below);
            CoreDurableFile::Options options;
            options.openedFolder = held.descriptor();
            std::optional<std::string> seen;
            if (created) {
                options.afterCreating = [&](std::int32_t descriptor) {
                    struct stat opened {};
                    ASSERT_EQ(::fstat(descriptor, &opened), 0);
                    seen = std::to_string(opened.st_size) + " bytes";
                    throw Changed();
                };
            } else {
                options.beforePlacing = [&](const std::string& temporary) {
                    seen = contents(temporary);
                    throw Changed();
                };
            }
            EXPECT_THROW(
                CoreDurableFile::write(files, folder.path().string(), "doc.json", std::string_view("new\n"), options),
                Changed);
            EXPECT_EQ(seen, created ? "0 bytes" : "new\n");
            EXPECT_EQ(contents(folder / "doc.json"), "old\n");
            EXPECT_EQ(names(folder.path()), std::vector<std::string>{"doc.json"});
        }
}

TEST(CoreDurableFile, PlacesTheDocumentWithItsModeAndOnlyWhereAskedIfAbsent) {
    test::TempFolder folder("orvane-durable");
    PosixCoreFileSystem files;
    const std::string path = folder.path().string();

    CoreDurableFile::write(files, path, "plain.json", std::string_view("a\n"));
    CoreDurableFile::Options shared;
    shared.mode = 0644;
    shared.temporaryName = CoreTemporaryFile::name(".shared.", "1");
    CoreDurableFile::write(files, path, "shared.json", std::string_view("b\n"), shared);
    struct stat plain {
    }, other{};
    ASSERT_EQ(::stat((folder / "plain.json").c_str(), &plain), 0);
    ASSERT_EQ(::stat((folder / "shared.json").c_str(), &other), 0);
    EXPECT_EQ(plain.st_mode & 07777, 0600u);
    EXPECT_EQ(other.st_mode & 07777, 0644u);

    CoreDurableFile::Options absent;
    absent.placement = Placement::onlyIfAbsent;
    CoreDurableFile::write(files, path, "new.json", std::string_view("c\n"), absent);
    struct stat linked {};
    ASSERT_EQ(::stat((folder / "new.json").c_str(), &linked), 0);
    EXPECT_EQ(linked.st_nlink, 1u);
    try {
        CoreDurableFile::write(files, path, "new.json", std::string_view("d\n"), absent);
        ADD_FAILURE() << "an existing document was replaced";
    } catch (const CoreDurableFile::Failure& failure) {
        EXPECT_EQ(failure.step(), Step::place);
        EXPECT_EQ(failure.code(), CoreFileError::exists);
    }
    EXPECT_EQ(contents(folder / "new.json"), "c\n");
    EXPECT_EQ(names(folder.path()), (std::vector<std::string>{"new.json", "plain.json", "shared.json"}));
}

// Where the name must be free, the document never keeps a second name: the
// exclusive rename leaves none, and where the file system refuses that
// rename, the link's temporary name goes, or the write fails and takes the
// document back out, as a reader refuses a file with two links.
TEST(CoreDurableFile, ADocumentPlacedOnlyWhereAbsentNeverKeepsASecondName) {
    const struct {
        const char* name;
        bool exclusiveRefused;
        bool unlinkRefused;
        const char* outcome;
        std::vector<std::string> placing;
        // Where it differs below the folder.
        std::vector<std::string> placingBelow = {};
    } cases[] = {
        {"the exclusive rename", false, true, "ok", {"renameExclusive"}},
        // The temporary's removal done, nothing is looked at.
        {"a link where that rename is refused", true, false, "ok", {"renameExclusive", "link", "remove"}},
        {"a link whose temporary cannot be removed",
         true,
         true,
         "denied",
         // The temporary's removal, the look at its name, the document's
         // removal and the temporary's owner trying once more (below the
         // folder, once each saw the name still holds its file).
         {"renameExclusive", "link", "remove", "metadata", "remove", "remove"},
         {"renameExclusive", "link", "remove", "metadata", "metadata", "remove", "metadata", "remove"}},
    };
    for (const bool below : forms)
        for (const auto& c : cases) {
            SCOPED_TRACE(formName(below) + ": " + c.name);
            test::TempFolder folder("orvane-durable");
            const std::string path = folder.path().string();
            test::DelegatingFileSystem files;
            const HeldFolder held(files, folder.path(), below);
            orvane::testing::CapturedLog log;
            std::vector<std::string> placing;
            bool linking = false;
            // Below the folder, the same steps through its descriptor.
            const auto plain = [&](std::string operation) {
                if (operation.ends_with("Below")) operation.resize(operation.size() - 5);
                return operation;
            };
            files.hook = [&](const std::string& below, const std::string& target) {
                const std::string operation = plain(below);
                if (operation == "renameExclusive") linking = true;
                if (linking && operation != "sync" && operation != "openRead" && operation != "close")
                    placing.push_back(operation);
                // As a file system without RENAME_NOREPLACE answers.
                if (operation == "renameExclusive" && c.exclusiveRefused) throw CoreFileError::fromErrno(EINVAL);
                if (operation == "remove" && c.unlinkRefused && fs::path(target).filename().string().ends_with(".tmp"))
                    throw CoreFileError::fromErrno(EACCES);
            };
            CoreDurableFile::Options absent;
            absent.placement = Placement::onlyIfAbsent;
            absent.openedFolder = held.descriptor();
            const auto written = [&](const char* name) {
                try {
                    CoreDurableFile::write(files, path, name, std::string_view("new\n"), absent);
                    return std::string("ok");
                } catch (const CoreDurableFile::Failure& failure) {
                    EXPECT_EQ(failure.step(), Step::place);
                    return std::string(coreFileErrorName(failure.code()));
                }
            };
            EXPECT_EQ(written("one.json"), c.outcome);
            linking = false;
            EXPECT_EQ(placing, below && !c.placingBelow.empty() ? c.placingBelow : c.placing);
            EXPECT_EQ(written("two.json"), c.outcome);
            files.hook = nullptr;
            for (const char* name : {"one.json", "two.json"}) {
                if (std::string(c.outcome) == "ok") {
                    EXPECT_EQ(contents(folder / name), "new\n");
                    EXPECT_EQ(fs::hard_link_count(folder / name), 1u);
                } else {
                    EXPECT_FALSE(fs::exists(folder / name)) << "a document with a second name stayed";
                }
            }
            // The failed removals are told once for the folder.
            EXPECT_EQ(log.events("linked_temporary_not_removed").size(),
                      c.exclusiveRefused && c.unlinkRefused ? 1u : 0u);
            for (const auto& line : log.events("linked_temporary_not_removed"))
                EXPECT_EQ(orvane::testing::CapturedLog::text(line, "errno"), "EACCES");
            if (!c.unlinkRefused || !c.exclusiveRefused) {
                EXPECT_EQ(names(folder.path()), (std::vector<std::string>{"one.json", "two.json"}));
            } else {
                // Left to the sweep once this process is gone, with one name each.
                EXPECT_EQ(names(folder.path()).size(), 2u);
                for (const auto& entry : fs::directory_iterator(folder.path()))
                    EXPECT_EQ(fs::hard_link_count(entry.path()), 1u) << entry.path();
            }
        }
}

// On a disk whose looks report a linked file's count from before its other
// name was removed (bindfs's kernel keeps it for up to a second), here every
// look at a regular file saying two links: a document whose temporary is
// gone is placed, whether its removal succeeded or failed once made. A
// removal that truly fails (the temporary still there, or its look failing)
// fails the write with its error and leaves no second name; below the
// folder, a temporary's name that holds another file is not this document's.
TEST(CoreDurableFile, ALinkedDocumentWhoseTemporaryIsGoneIsPlacedWhateverCountTheDiskReports) {
    enum class Removal { made, madeThenEIO, refused, refusedUnseen, madeThenTakenByAnother };
    const struct {
        const char* name;
        Removal removal;
        int error;
        // Only below the folder, which knows the temporary's file.
        bool belowOnly;
    } cases[] = {
        {"the temporary removed", Removal::made, 0, false},
        {"a removal made that answers EIO", Removal::madeThenEIO, EIO, false},
        {"a removal refused with EIO", Removal::refused, EIO, false},
        {"a removal refused with EPERM", Removal::refused, EPERM, false},
        {"a removal refused and the temporary's look failing", Removal::refusedUnseen, EIO, false},
        {"a removal made, then another file under the temporary's name", Removal::madeThenTakenByAnother, EIO, true},
    };
    for (const bool below : forms)
        for (const auto& c : cases) {
            if (c.belowOnly && !below) continue;
            SCOPED_TRACE(formName(below) + ": " + c.name);
            test::TempFolder folder("orvane-durable");
            test::DelegatingFileSystem files;
            const HeldFolder held(files, folder.path(), below);
            orvane::testing::CapturedLog log;
            files.looks = [](CoreFileMetadata& look) {
                if (look.isRegular()) look.links = std::max<std::uint64_t>(look.links, 2);
            };
            bool linked = false;
            bool removing = false;
            std::string temporary;
            files.hook = [&](const std::string& operation, const std::string& target) {
                // As a file system without RENAME_NOREPLACE answers.
                if (operation.starts_with("renameExclusive")) throw CoreFileError::fromErrno(EINVAL);
                if (operation.starts_with("link")) linked = true;
                const std::string name = fs::path(target).filename().string();
                if (!name.ends_with(".tmp")) return;
                if (operation.starts_with("metadata") && removing && c.removal == Removal::refusedUnseen)
                    throw CoreFileError::fromErrno(EIO);
                if (!operation.starts_with("remove") || !linked) return;
                temporary = name;
                removing = true;
                switch (c.removal) {
                    case Removal::made:
                        return;
                    case Removal::madeThenEIO:
                        fs::remove(folder / name);
                        break;
                    case Removal::madeThenTakenByAnother:
                        fs::remove(folder / name);
                        put(folder / name, "another\n");
                        break;
                    case Removal::refused:
                    case Removal::refusedUnseen:
                        break;
                }
                throw CoreFileError::fromErrno(c.error);
            };
            const std::optional<CoreDurableFile::Failure> failure =
                writtenIfAbsentBelow(files, folder.path().string(), held.descriptor());
            files.hook = nullptr;
            files.looks = nullptr;
            ASSERT_TRUE(linked);
            const bool refused = c.removal == Removal::refused || c.removal == Removal::refusedUnseen;
            if (!refused) {
                EXPECT_FALSE(failure) << coreFileErrorName(failure->code());
                ASSERT_TRUE(fs::exists(folder / "doc.json"));
                EXPECT_EQ(contents(folder / "doc.json"), "new\n");
                EXPECT_EQ(fs::hard_link_count(folder / "doc.json"), 1u);
                EXPECT_TRUE(log.events("linked_temporary_not_removed").empty());
            } else {
                ASSERT_TRUE(failure);
                EXPECT_EQ(failure->step(), Step::place);
                EXPECT_EQ(failure->errorNumber(), c.error);
                EXPECT_FALSE(fs::exists(folder / "doc.json")) << "a document with a second name stayed";
                EXPECT_EQ(log.events("linked_temporary_not_removed").size(), 1u);
            }
            if (c.removal == Removal::madeThenTakenByAnother) {
                // The other file is left as it is.
                EXPECT_EQ(names(folder.path()), (std::vector<std::string>{temporary, "doc.json"}));
                EXPECT_EQ(contents(folder / temporary), "another\n");
            } else if (refused) {
                // Left to the sweep once this process is gone, with one name.
                EXPECT_EQ(names(folder.path()), std::vector<std::string>{temporary});
                EXPECT_EQ(fs::hard_link_count(folder / temporary), 1u);
            } else {
                EXPECT_EQ(names(folder.path()), std::vector<std::string>{"doc.json"});
            }
        }
}

// On a real bindfs mount, which refuses renames without replacing and keeps
// a linked name's count after its other name goes: a document placed only
// where absent takes the link road and is placed with one name, and read
// back at once through the port it reports one link, in both forms.
TEST(CoreDurableFile, ADocumentPlacedOnlyWhereAbsentOnABindfsMountIsPlacedAndReadsWithOneLink) {
    test::BindfsMount mount;
    if (!mount.why().empty()) {
        if (test::BindfsMount::required()) FAIL() << mount.why();
        GTEST_SKIP() << mount.why();
    }
    for (const bool below : forms) {
        SCOPED_TRACE(formName(below));
        const fs::path folder = mount.path() / (below ? "below" : "paths");
        fs::create_directories(folder);
        test::DelegatingFileSystem files;
        const HeldFolder held(files, folder, below);
        std::vector<std::string> roads;
        files.hook = [&](const std::string& operation, const std::string&) {
            if (operation.starts_with("renameExclusive") || operation.starts_with("link")) roads.push_back(operation);
        };
        CoreDurableFile::Options absent;
        absent.placement = Placement::onlyIfAbsent;
        absent.openedFolder = held.descriptor();
        for (const char* name : {"one.json", "two.json"}) {
            SCOPED_TRACE(name);
            EXPECT_NO_THROW(CoreDurableFile::write(files, folder.string(), name, std::string_view("new\n"), absent));
            EXPECT_EQ(files.metadata((folder / name).string()).links, 1u);
            EXPECT_EQ(contents(folder / name), "new\n");
        }
        files.hook = nullptr;
        EXPECT_EQ(roads, (std::vector<std::string>{
                             below ? "renameExclusiveBelow" : "renameExclusive", below ? "linkBelow" : "link",
                             below ? "renameExclusiveBelow" : "renameExclusive", below ? "linkBelow" : "link"}))
            << "the link road was not taken";
        EXPECT_EQ(names(folder), (std::vector<std::string>{"one.json", "two.json"}));
    }
}

// Only a disk that has no rename without replacing (a port without the
// call, EINVAL, ENOSYS, EOPNOTSUPP) is answered by a link; any other refusal
// of that rename says something of these names or may pass, and fails the
// write with nothing linked and nothing left.
TEST(CoreDurableFile, OnlyADiskWithoutTheExclusiveRenameIsAnsweredByALink) {
    EXPECT_TRUE(CoreDurableFile::refusesExclusiveRename(CoreFileError(CoreFileError::unavailable)));
    const struct {
        int error;
        bool linked;
    } cases[] = {
        {EINVAL, true}, {ENOSYS, true}, {EOPNOTSUPP, true}, {EXDEV, false},  {ENOTDIR, false},
        {EBUSY, false}, {EIO, false},   {ENOSPC, false},    {EMFILE, false}, {EACCES, false},
    };
    for (const bool below : forms)
        for (const auto& c : cases) {
            SCOPED_TRACE(formName(below) + ", " + ::strerrorname_np(c.error));
            EXPECT_EQ(CoreDurableFile::refusesExclusiveRename(CoreFileError::fromErrno(c.error)), c.linked);
            test::TempFolder folder("orvane-durable");
            test::DelegatingFileSystem files;
            const HeldFolder held(files, folder.path(), below);
            bool linking = false;
            files.hook = [&](const std::string& operation, const std::string&) {
                if (operation.starts_with("renameExclusive")) throw CoreFileError::fromErrno(c.error);
                if (operation.starts_with("link")) linking = true;
            };
            const std::optional<CoreDurableFile::Failure> failure =
                writtenIfAbsentBelow(files, folder.path().string(), held.descriptor());
            files.hook = nullptr;
            EXPECT_EQ(linking, c.linked);
            if (c.linked) {
                EXPECT_FALSE(failure);
                EXPECT_EQ(names(folder.path()), std::vector<std::string>{"doc.json"});
                EXPECT_EQ(fs::hard_link_count(folder / "doc.json"), 1u);
            } else {
                ASSERT_TRUE(failure);
                EXPECT_EQ(failure->step(), Step::place);
                EXPECT_EQ(failure->errorNumber(), c.error);
                EXPECT_EQ(names(folder.path()), std::vector<std::string>{});
            }
        }
}

// A filled folder takes a free name whether or not the disk renames without
// replacing (bindfs answers EINVAL); a name taken by a folder that holds
// something or by a file is `exists` and the filled folder stays where it
// was; a refusal that says nothing of the disk passes through untouched.
TEST(CoreDurableFile, AFilledFolderTakesAFreeNameOnEveryDiskAndNeverATakenOne) {
    const struct {
        const char* name;
        int exclusiveError;    // 0: the disk renames without replacing
        const char* atTarget;  // "", "folder" (not empty) or "file"
        std::optional<CoreFileError::Code> fails;
        int errorNumber = 0;
    } cases[] = {
        {"a free name", 0, "", std::nullopt},
        {"a free name on a disk without the exclusive rename", EINVAL, "", std::nullopt},
        {"a folder there", 0, "folder", CoreFileError::exists},
        {"a folder there, without the exclusive rename", EINVAL, "folder", CoreFileError::exists},
        {"a file there, without the exclusive rename", ENOSYS, "file", CoreFileError::exists},
        {"a passing fault", EIO, "", CoreFileError::unavailable, EIO},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        test::TempFolder root("orvane-durable");
        const fs::path from = root.path() / ".pending";
        const fs::path to = root.path() / "version";
        fs::create_directory(from);
        put(from / "result.json", "new\n");
        if (std::string(c.atTarget) == "folder") {
            fs::create_directory(to);
            put(to / "result.json", "old\n");
        }
        if (std::string(c.atTarget) == "file") put(to, "old\n");
        test::DelegatingFileSystem files;
        files.hook = [&](const std::string& operation, const std::string&) {
            if (operation == "renameExclusive" && c.exclusiveError != 0)
                throw CoreFileError::fromErrno(c.exclusiveError);
        };
        std::optional<CoreFileError> failure;
        try {
            CoreDurableFile::renameFolderIfAbsent(files, from.string(), to.string());
        } catch (const CoreFileError& caught) {
            failure = caught;
        }
        files.hook = nullptr;
        if (!c.fails) {
            EXPECT_FALSE(failure);
            EXPECT_FALSE(fs::exists(from));
            EXPECT_EQ(contents(to / "result.json"), "new\n");
            continue;
        }
        ASSERT_TRUE(failure);
        EXPECT_EQ(failure->code(), *c.fails);
        if (c.errorNumber != 0) {
            EXPECT_EQ(failure->errorNumber(), c.errorNumber);
        }
        EXPECT_EQ(contents(from / "result.json"), "new\n");
        if (std::string(c.atTarget) == "folder") {
            EXPECT_EQ(contents(to / "result.json"), "old\n");
        }
        if (std::string(c.atTarget) == "file") {
            EXPECT_EQ(contents(to), "old\n");
        }
    }

    // The same on a real bindfs mount, which has no exclusive rename.
    test::BindfsMount mount;
    if (!mount.why().empty()) {
        if (test::BindfsMount::required()) FAIL() << mount.why();
        GTEST_SKIP() << mount.why();
    }
    const fs::path from = mount.path() / ".pending";
    fs::create_directory(from);
    put(from / "result.json", "new\n");
    test::DelegatingFileSystem files;
    EXPECT_NO_THROW(CoreDurableFile::renameFolderIfAbsent(files, from.string(), (mount.path() / "version").string()));
    EXPECT_EQ(contents(mount.path() / "version" / "result.json"), "new\n");
    fs::create_directory(from);
    put(from / "result.json", "newer\n");
    try {
        CoreDurableFile::renameFolderIfAbsent(files, from.string(), (mount.path() / "version").string());
        ADD_FAILURE() << "a taken name was taken again";
    } catch (const CoreFileError& error) {
        EXPECT_EQ(error.code(), CoreFileError::exists);
    }
    EXPECT_EQ(contents(mount.path() / "version" / "result.json"), "new\n");
}

TEST(CoreDurableFile, SyncsTheFileBeforeItGoesIntoPlaceAndTheFolderAfterUnlessTheCallSkipsThem) {
    const auto operations = [](bool syncFile, bool syncFolder) {
        test::TempFolder folder("orvane-durable");
        test::DelegatingFileSystem files;
        std::vector<std::string> seen;
        files.hook = [&](const std::string& operation, const std::string&) {
            if (operation == "sync" || operation == "rename" || operation == "close") seen.push_back(operation);
        };
        CoreDurableFile::Options options;
        options.syncFile = syncFile;
        options.syncFolder = syncFolder;
        CoreDurableFile::write(files, folder.path().string(), "doc.json", std::string_view("x"), options);
        files.hook = nullptr;
        EXPECT_EQ(contents(folder / "doc.json"), "x");
        return seen;
    };
    EXPECT_EQ(operations(true, true), (std::vector<std::string>{"sync", "close", "rename", "sync", "close"}));
    EXPECT_EQ(operations(false, true), (std::vector<std::string>{"close", "rename", "sync", "close"}));
    EXPECT_EQ(operations(false, false), (std::vector<std::string>{"close", "rename"}));
}

TEST(CoreDurableFile, APreparedDocumentGoesIntoPlaceLaterOrGoesWithItsOwner) {
    test::TempFolder folder("orvane-durable");
    PosixCoreFileSystem files;
    const std::string path = folder.path().string();
    put(folder / "doc.json", "old\n");
    const std::span<const std::uint8_t> bytes(reinterpret_cast<const std::uint8_t*>("new\n"), 4);
    CoreDurableFile::Options absent;
    absent.placement = Placement::onlyIfAbsent;
    {
        CoreDurableFile::Prepared dropped = CoreDurableFile::prepare(files, path, "doc.json", bytes, {});
        EXPECT_EQ(contents(dropped.temporaryPath()), "new\n");
        EXPECT_EQ(contents(folder / "doc.json"), "old\n");
        CoreDurableFile::Prepared refused = CoreDurableFile::prepare(files, path, "doc.json", bytes, absent);
        EXPECT_THROW(refused.place(), CoreDurableFile::Failure);
    }
    EXPECT_EQ(names(folder.path()), std::vector<std::string>{"doc.json"});

    std::optional<CoreDurableFile::Prepared> held;
    held = CoreDurableFile::prepare(files, path, "other.json", bytes, absent);
    CoreDurableFile::Prepared moved = std::move(*held);
    held.reset();
    moved.place();
    EXPECT_EQ(contents(folder / "other.json"), "new\n");
    try {
        moved.place();
        ADD_FAILURE() << "placed twice";
    } catch (const CoreDurableFile::Failure& failure) {
        EXPECT_EQ(failure.step(), Step::place);
    }
    EXPECT_EQ(names(folder.path()), (std::vector<std::string>{"doc.json", "other.json"}));
}

// A document prepared to go only where its name is free, placed later on a
// disk that neither renames without replacing (EINVAL) nor links (EIO), as
// rclone's mount: its bytes go into a file created under the name, with its
// mode, and no temporary stays; a name taken meanwhile keeps what it holds.
TEST(CoreDurableFile, APreparedDocumentIsCopiedInPlaceWhereTheDiskGivesNoSecondName) {
    for (const bool below : forms)
        for (const bool taken : {false, true}) {
            SCOPED_TRACE(formName(below) + (taken ? ": taken meanwhile" : ": free"));
            test::TempFolder folder("orvane-durable");
            test::DelegatingFileSystem files;
            const HeldFolder held(files, folder.path(), below);
            files.hook = [&](std::string operation, const std::string&) {
                if (operation.ends_with("Below")) operation.resize(operation.size() - 5);
                if (operation == "renameExclusive") throw CoreFileError::fromErrno(EINVAL);
                if (operation == "link") throw CoreFileError::fromErrno(EIO);
            };
            CoreDurableFile::Options options;
            options.placement = Placement::onlyIfAbsent;
            options.inPlaceWithoutLinks = true;
            options.mode = 0640;
            options.openedFolder = held.descriptor();
            const std::span<const std::uint8_t> bytes(reinterpret_cast<const std::uint8_t*>("new\n"), 4);
            CoreDurableFile::Prepared prepared =
                CoreDurableFile::prepare(files, folder.path().string(), "doc.json", bytes, options);
            if (taken) put(folder / "doc.json", "theirs\n");
            std::string outcome = "placed";
            try {
                prepared.place();
            } catch (const CoreDurableFile::Failure& failure) {
                outcome = std::string(failure.step() == Step::create ? "create " : "other ") +
                          coreFileErrorName(failure.code());
            }
            files.hook = nullptr;
            EXPECT_EQ(outcome, taken ? "create exists" : "placed");
            EXPECT_EQ(contents(folder / "doc.json"), taken ? "theirs\n" : "new\n");
            EXPECT_EQ(names(folder.path()), std::vector<std::string>{"doc.json"});
            if (!taken) {
                EXPECT_EQ(fs::hard_link_count(folder / "doc.json"), 1u);
                EXPECT_EQ(fs::status(folder / "doc.json").permissions() & fs::perms::all,
                          fs::perms::owner_read | fs::perms::owner_write | fs::perms::group_read);
            }
        }
}

// The first write to a folder clears what a killed writer left there, but
// only in a folder of this user.
TEST(CoreDurableFile, TheFirstWriteClearsADeadWritersFileOnlyFromThisUsersFolder) {
    // One past the largest pid Linux hands out: no process has it.
    const std::string dead = ".doc.json.1.orvane-" + std::to_string((1 << 22) + 1) + "-1.tmp";
    for (const bool foreign : {false, true}) {
        SCOPED_TRACE(foreign ? "another user's folder" : "this user's folder");
        test::TempFolder folder("orvane-durable");
        put(folder / dead, "left by a killed writer");
        if (foreign && ::chown(folder.path().c_str(), 65534, 65534) != 0) GTEST_SKIP() << "another owner needs root";
        PosixCoreFileSystem files;
        CoreDurableFile::write(files, folder.path().string(), "doc.json", std::string_view("new\n"));
        EXPECT_EQ(contents(folder / "doc.json"), "new\n");
        EXPECT_EQ(fs::exists(folder / dead), foreign);
    }
}

// Below an opened folder, a folder swapped for a link meanwhile is not
// written through: the document lands in the folder that was opened,
// wherever it went, and the link's target keeps what it held.
TEST(CoreDurableFile, BelowAnOpenedFolderASwapForALinkIsNotWrittenThrough) {
    for (const char* at : {"createExclusiveBelow", "renameBelow"}) {
        SCOPED_TRACE(std::string("swapped at ") + at);
        test::TempFolder root("orvane-durable");
        const fs::path chosen = root / "chosen", moved = root / "moved", decoy = root / "decoy";
        fs::create_directories(chosen);
        fs::create_directories(decoy);
        put(decoy / "doc.json", "theirs\n");
        test::DelegatingFileSystem files;
        const HeldFolder held(files, chosen, true);
        files.hook = [&](const std::string& operation, const std::string&) {
            if (operation != at || fs::exists(moved)) return;
            fs::rename(chosen, moved);
            fs::create_directory_symlink(decoy, chosen);
        };
        CoreDurableFile::Options options;
        options.openedFolder = held.descriptor();
        CoreDurableFile::write(files, chosen.string(), "doc.json", std::string_view("new\n"), options);
        files.hook = nullptr;
        ASSERT_TRUE(fs::exists(moved));
        EXPECT_EQ(contents(moved / "doc.json"), "new\n");
        EXPECT_EQ(names(moved), std::vector<std::string>{"doc.json"});
        EXPECT_EQ(contents(decoy / "doc.json"), "theirs\n");
        EXPECT_EQ(names(decoy), std::vector<std::string>{"doc.json"});
    }
}

// Below an opened folder, a failed write removes its temporary only while the
// name still holds the file it created: a file another writer put there is
// theirs.
TEST(CoreDurableFile, BelowAnOpenedFolderAFailureRemovesOnlyTheTemporaryItCreated) {
    test::TempFolder folder("orvane-durable");
    test::DelegatingFileSystem files;
    const HeldFolder held(files, folder.path(), true);
    std::string temporary;
    files.hook = [&](const std::string& operation, const std::string& target) {
        if (operation == "createExclusiveBelow") temporary = target;
        if (operation != "write") return;
        put(folder / "theirs", "theirs\n");
        fs::rename(folder / "theirs", folder / temporary);
        throw CoreFileError(CoreFileError::noSpace);
    };
    CoreDurableFile::Options options;
    options.openedFolder = held.descriptor();
    EXPECT_THROW(CoreDurableFile::write(files, folder.path().string(), "doc.json", std::string_view("new\n"), options),
                 CoreDurableFile::Failure);
    files.hook = nullptr;
    ASSERT_FALSE(temporary.empty());
    EXPECT_EQ(names(folder.path()), std::vector<std::string>{temporary});
    EXPECT_EQ(contents(folder / temporary), "theirs\n");
}

// A kill at each write, by paths and below an opened folder: the name holds
// the old document or the new one whole (or, where it must be free, nothing
// or the new one), and the next write in another process leaves the document
// alone in its folder.
TEST(CoreDurableFile, AKillAtAnyWriteLeavesTheOldDocumentOrTheNewOneAndTheNextWriteClearsTheRest) {
    const std::set<std::string> writes{
        "createExclusive", "createExclusiveBelow", "setMode", "write",     "sync",   "rename",     "renameBelow",
        "renameExclusive", "renameExclusiveBelow", "link",    "linkBelow", "remove", "removeBelow"};
    const test::DelegatingFileSystem::Hook noExclusiveRename = [](const std::string& operation, const std::string&) {
        if (operation.starts_with("renameExclusive")) throw CoreFileError(CoreFileError::unavailable);
    };
    const struct {
        const char* name;
        Placement placement;
        bool linked;
        int kills;
    } cases[] = {
        // The create, the mode, the write, its sync, the rename, the folder's sync.
        {"replacing", Placement::replace, false, 6},
        {"where the name is free", Placement::onlyIfAbsent, false, 6},
        // And the link, then the temporary's removal, in place of the rename.
        {"linked where the name is free", Placement::onlyIfAbsent, true, 7},
        // The create, the mode, the write, its sync, the folder's sync.
        {"created in place", Placement::createdInPlace, false, 5},
    };
    for (const bool below : forms)
        for (const auto& c : cases) {
            const bool replacing = c.placement == Placement::replace;
            int kills = 0;
            for (int point = 0; point < 20; ++point) {
                SCOPED_TRACE(formName(below) + ", " + c.name + ", killed before write " + std::to_string(point));
                test::TempFolder folder("orvane-durable");
                if (replacing) put(folder / "doc.json", "old\n");
                test::DelegatingFileSystem files;
                const HeldFolder held(files, folder.path(), below);
                CoreDurableFile::Options options;
                options.placement = c.placement;
                options.openedFolder = held.descriptor();
                options.mode = 0600;
                const bool killed = test::killedBeforeChange(
                    files, writes, point,
                    [&] {
                        CoreDurableFile::write(files, folder.path().string(), "doc.json", std::string_view("new\n"),
                                               options);
                    },
                    c.linked ? noExclusiveRename : test::DelegatingFileSystem::Hook());
                const std::string left = fs::exists(folder / "doc.json") ? contents(folder / "doc.json") : "";
                EXPECT_TRUE(left == "new\n" || left == (replacing ? "old\n" : "")) << left;
                if (!killed) {
                    EXPECT_EQ(names(folder.path()), std::vector<std::string>{"doc.json"});
                    EXPECT_EQ(kills, c.kills);
                    break;
                }
                ++kills;
                if (c.placement == Placement::createdInPlace) {
                    // No temporary ever: the name holds nothing, a part, or the whole.
                    const std::vector<std::string> seen = names(folder.path());
                    EXPECT_TRUE(seen.empty() || seen == std::vector<std::string>{"doc.json"});
                    continue;
                }
                PosixCoreFileSystem again;
                CoreDurableFile::Options next;
                next.placement = c.placement;
                try {
                    CoreDurableFile::write(again, folder.path().string(), "doc.json", std::string_view("new\n"), next);
                } catch (const CoreDurableFile::Failure& failure) {
                    EXPECT_EQ(failure.code(), CoreFileError::exists);
                    EXPECT_EQ(left, "new\n");
                }
                EXPECT_EQ(contents(folder / "doc.json"), "new\n");
                EXPECT_EQ(names(folder.path()), std::vector<std::string>{"doc.json"});
                EXPECT_EQ(fs::hard_link_count(folder / "doc.json"), 1u);
            }
        }
}

// A store may fill the document itself through the created file: in pieces,
// under every placement, as bytes from memory are. A port's failure there
// fails the write at `write`; anything else passes through unchanged. Either
// way nothing is left under the name or a temporary's.
TEST(CoreDurableFile, AStoreFillsTheDocumentThroughItsDescriptorAndAFailedFillLeavesNothing) {
    struct Stopped : std::runtime_error {
        Stopped() : std::runtime_error("the source changed") {}
    };
    for (const bool below : forms)
        for (const Placement placement : {Placement::replace, Placement::onlyIfAbsent, Placement::createdInPlace})
            for (const char* ending : {"whole", "port", "other"}) {
                SCOPED_TRACE(formName(below) + ", " + ending);
                test::TempFolder folder("orvane-durable");
                test::DelegatingFileSystem files;
                const HeldFolder held(files, folder.path(), below);
                CoreDurableFile::Options options;
                options.placement = placement;
                options.openedFolder = held.descriptor();
                const std::string_view ends(ending);
                const CoreDurableFile::Fill fill = [&](std::int32_t descriptor) {
                    for (const std::string_view piece : {"first ", "second\n"})
                        files.write(descriptor,
                                    std::span(reinterpret_cast<const std::uint8_t*>(piece.data()), piece.size()));
                    if (ends == "port") throw CoreFileError::fromErrno(EIO);
                    if (ends == "other") throw Stopped();
                };
                std::string outcome = "whole";
                try {
                    CoreDurableFile::write(files, folder.path().string(), "doc.json", fill, options);
                } catch (const CoreDurableFile::Failure& failure) {
                    EXPECT_EQ(failure.step(), Step::write);
                    EXPECT_EQ(failure.errorNumber(), EIO);
                    outcome = "port";
                } catch (const Stopped&) {
                    outcome = "other";
                }
                EXPECT_EQ(outcome, ends);
                if (ends == "whole") {
                    EXPECT_EQ(contents(folder / "doc.json"), "first second\n");
                    EXPECT_EQ(names(folder.path()), std::vector<std::string>{"doc.json"});
                } else {
                    EXPECT_EQ(names(folder.path()), std::vector<std::string>{});
                }
            }
}

// A document that must go where nothing is, offered one name after another:
// a name taken before or just as it is placed is left as it is and the
// temporary waits for the next, by the exclusive rename or by a link where
// that is refused; the free name takes it with one link, and the folder is
// synced before the call returns. Once placed, or for a document created in
// place, there is nothing left to offer.
TEST(CoreDurableFile, ADocumentOfferedTakenNamesGoesToTheFirstFreeOneAndReplacesNothing) {
    for (const bool below : forms)
        for (const bool linked : {false, true}) {
            SCOPED_TRACE(formName(below) + (linked ? ", linked" : ", renamed without replacing"));
            test::TempFolder folder("orvane-durable");
            put(folder / "one.json", "theirs\n");
            test::DelegatingFileSystem files;
            const HeldFolder held(files, folder.path(), below);
            bool raced = false;
            std::vector<std::string> calls;
            files.hook = [&](const std::string& operation, const std::string& target) {
                calls.push_back(operation);
                if (linked && operation.starts_with("renameExclusive")) throw CoreFileError::fromErrno(EINVAL);
                const bool placing = operation.starts_with(linked ? "link" : "renameExclusive");
                if (placing && !raced && target.ends_with("two.json")) {
                    raced = true;
                    put(folder / "two.json", "someone's\n");
                }
            };
            CoreDurableFile::Options options;
            options.placement = Placement::onlyIfAbsent;
            options.openedFolder = held.descriptor();
            CoreDurableFile::Prepared prepared =
                CoreDurableFile::prepare(files, folder.path().string(), "one.json",
                                         std::span(reinterpret_cast<const std::uint8_t*>("new\n"), 4), options);
            const std::string temporary = prepared.temporaryPath();
            EXPECT_FALSE(prepared.placeIfAbsent("one.json"));
            EXPECT_TRUE(fs::exists(temporary));
            EXPECT_FALSE(prepared.placeIfAbsent("two.json"));
            EXPECT_TRUE(raced);
            calls.clear();
            EXPECT_TRUE(prepared.placeIfAbsent("three.json"));
            const auto placedAt = std::find_if(calls.begin(), calls.end(), [&](const std::string& call) {
                return call.starts_with(linked ? "link" : "renameExclusive");
            });
            EXPECT_NE(std::find(placedAt, calls.end(), "sync"), calls.end()) << "the folder was not synced";
            EXPECT_THROW(prepared.placeIfAbsent("four.json"), CoreDurableFile::Failure);
            files.hook = nullptr;
            EXPECT_EQ(contents(folder / "one.json"), "theirs\n");
            EXPECT_EQ(contents(folder / "two.json"), "someone's\n");
            EXPECT_EQ(contents(folder / "three.json"), "new\n");
            EXPECT_EQ(fs::hard_link_count(folder / "three.json"), 1u);
            EXPECT_EQ(names(folder.path()), (std::vector<std::string>{"one.json", "three.json", "two.json"}));

            options.placement = Placement::createdInPlace;
            CoreDurableFile::Prepared inPlace =
                CoreDurableFile::prepare(files, folder.path().string(), "five.json",
                                         std::span(reinterpret_cast<const std::uint8_t*>("new\n"), 4), options);
            EXPECT_THROW(inPlace.placeIfAbsent("six.json"), CoreDurableFile::Failure);
            EXPECT_FALSE(fs::exists(folder / "five.json")) << "a document created in place stayed unplaced";
        }
}

// A document created in place never takes a name that is there: `exists` at
// its create. Its failure removes only the file it created: one another
// writer put under the name meanwhile is theirs. It has no temporary.
TEST(CoreDurableFile, ADocumentCreatedInPlaceNeverReplacesAndAFailureRemovesOnlyItsOwnFile) {
    for (const bool below : forms) {
        SCOPED_TRACE(formName(below));
        test::TempFolder folder("orvane-durable");
        put(folder / "taken.json", "theirs\n");
        test::DelegatingFileSystem files;
        const HeldFolder held(files, folder.path(), below);
        std::vector<std::string> targets;
        bool swapped = false;
        files.hook = [&](const std::string& operation, const std::string& target) {
            targets.push_back(target);
            if (operation != "write" || swapped) return;
            swapped = true;
            put(folder / "theirs", "someone's\n");
            fs::rename(folder / "theirs", folder / "doc.json");
            throw CoreFileError::fromErrno(EIO);
        };
        CoreDurableFile::Options options;
        options.placement = Placement::createdInPlace;
        options.openedFolder = held.descriptor();
        try {
            CoreDurableFile::write(files, folder.path().string(), "taken.json", std::string_view("new\n"), options);
            ADD_FAILURE() << "a name taken was written";
        } catch (const CoreDurableFile::Failure& failure) {
            EXPECT_EQ(failure.step(), Step::create);
            EXPECT_EQ(failure.code(), CoreFileError::exists);
        }
        EXPECT_THROW(
            CoreDurableFile::write(files, folder.path().string(), "doc.json", std::string_view("new\n"), options),
            CoreDurableFile::Failure);
        files.hook = nullptr;
        EXPECT_TRUE(swapped);
        EXPECT_EQ(contents(folder / "taken.json"), "theirs\n");
        EXPECT_EQ(contents(folder / "doc.json"), "someone's\n");
        EXPECT_EQ(names(folder.path()), (std::vector<std::string>{"doc.json", "taken.json"}));
        for (const std::string& target : targets) EXPECT_FALSE(target.ends_with(".tmp")) << target;
    }
}

// Where the disk renames without replacing nothing, a write that asks for it
// goes on to a file created under the name once the disk gives no second
// name; a fault that may pass, or a second name that stayed, fails the write.
TEST(CoreDurableFile, ADocumentPlacedOnlyWhereAbsentIsCreatedInPlaceWhereTheDiskGivesNoSecondName) {
    const struct {
        const char* name;
        int exclusive;  // the exclusive rename's errno, 0 where it works
        int link;       // the link's, 0 where it works
        bool asked = true;
        bool unlinkRefused = false;
        const char* outcome = "in place";
    } cases[] = {
        {"the exclusive rename", 0, EXDEV, true, false, "renamed"},
        {"a link", EINVAL, 0, true, false, "linked"},
        {"no exclusive rename by ENOSYS, a link", ENOSYS, 0, true, false, "linked"},
        {"EXDEV", EINVAL, EXDEV},
        {"EACCES", EINVAL, EACCES},
        {"EPERM", ENOSYS, EPERM},
        {"EMLINK", EINVAL, EMLINK},
        {"ENOTSUP", EINVAL, ENOTSUP},
        {"EROFS", EINVAL, EROFS},
        {"EIO, as FUSE disks answer every link", EINVAL, EIO},
        {"ENOSPC may pass", EINVAL, ENOSPC, true, false, "noSpace"},
        {"EMFILE may pass", EINVAL, EMFILE, true, false, "unavailable"},
        {"not asked", EINVAL, EXDEV, false, false, "unavailable"},
        {"a link whose temporary cannot be removed", EINVAL, 0, true, true, "denied"},
    };
    for (const bool below : forms)
        for (const auto& c : cases) {
            SCOPED_TRACE(formName(below) + ": " + c.name);
            test::TempFolder folder("orvane-durable");
            test::DelegatingFileSystem files;
            const HeldFolder held(files, folder.path(), below);
            bool createdUnderName = false;
            files.hook = [&](std::string operation, const std::string& target) {
                if (operation.ends_with("Below")) operation.resize(operation.size() - 5);
                const bool temporary = fs::path(target).filename().string().ends_with(".tmp");
                if (operation == "createExclusive" && !temporary) createdUnderName = true;
                if (operation == "renameExclusive" && c.exclusive) throw CoreFileError::fromErrno(c.exclusive);
                if (operation == "link" && c.link) throw CoreFileError::fromErrno(c.link);
                if (operation == "remove" && temporary && c.unlinkRefused) throw CoreFileError::fromErrno(EACCES);
            };
            CoreDurableFile::Options options;
            options.placement = Placement::onlyIfAbsent;
            options.inPlaceWithoutLinks = c.asked;
            options.openedFolder = held.descriptor();
            std::string outcome;
            try {
                CoreDurableFile::write(files, folder.path().string(), "doc.json", std::string_view("new\n"), options);
                outcome = createdUnderName ? "in place" : c.exclusive ? "linked" : "renamed";
            } catch (const CoreDurableFile::Failure& failure) {
                EXPECT_EQ(failure.step(), Step::place);
                EXPECT_FALSE(createdUnderName) << "a write that failed for good took the road without links";
                outcome = coreFileErrorName(failure.code());
            }
            files.hook = nullptr;
            EXPECT_EQ(outcome, c.outcome);
            const bool placed = outcome == "in place" || outcome == "linked" || outcome == "renamed";
            if (placed) {
                EXPECT_EQ(contents(folder / "doc.json"), "new\n");
                EXPECT_EQ(fs::hard_link_count(folder / "doc.json"), 1u);
                EXPECT_EQ(names(folder.path()), std::vector<std::string>{"doc.json"});
            } else if (!c.unlinkRefused) {
                EXPECT_EQ(names(folder.path()), std::vector<std::string>{});
            } else {
                EXPECT_FALSE(fs::exists(folder / "doc.json")) << "a document with a second name stayed";
            }
        }

    // A name taken after the link was refused is never written over.
    for (const bool below : forms) {
        SCOPED_TRACE(formName(below) + ": taken meanwhile");
        test::TempFolder folder("orvane-durable");
        test::DelegatingFileSystem files;
        const HeldFolder held(files, folder.path(), below);
        files.hook = [&](std::string operation, const std::string&) {
            if (operation.ends_with("Below")) operation.resize(operation.size() - 5);
            if (operation == "renameExclusive") throw CoreFileError::fromErrno(EINVAL);
            if (operation == "link") {
                put(folder / "doc.json", "theirs\n");
                throw CoreFileError::fromErrno(EXDEV);
            }
        };
        CoreDurableFile::Options options;
        options.placement = Placement::onlyIfAbsent;
        options.inPlaceWithoutLinks = true;
        options.openedFolder = held.descriptor();
        try {
            CoreDurableFile::write(files, folder.path().string(), "doc.json", std::string_view("new\n"), options);
            ADD_FAILURE() << "a name taken was written";
        } catch (const CoreDurableFile::Failure& failure) {
            EXPECT_EQ(failure.step(), Step::create);
            EXPECT_EQ(failure.code(), CoreFileError::exists);
        }
        files.hook = nullptr;
        EXPECT_EQ(contents(folder / "doc.json"), "theirs\n");
        EXPECT_EQ(names(folder.path()), std::vector<std::string>{"doc.json"});
    }
}

TEST(CoreOwnedTemporary, RemovesItsFileOnEveryExitUnlessPlaced) {
    test::TempFolder folder("orvane-durable");
    PosixCoreFileSystem files;
    const fs::path dropped = folder / "dropped", kept = folder / "kept", moved = folder / "moved";
    for (const fs::path& path : {dropped, kept, moved}) put(path, "x");
    try {
        CoreOwnedTemporary temporary(files, dropped.string());
        throw std::runtime_error("failed");
    } catch (const std::runtime_error&) {
    }
    {
        CoreOwnedTemporary temporary(files, kept.string());
        temporary.placed();
    }
    CoreOwnedTemporary outer;
    {
        CoreOwnedTemporary inner(files, moved.string());
        outer = std::move(inner);
    }
    EXPECT_TRUE(fs::exists(moved)) << "a moved-from owner removed the file";
    outer.remove();
    outer.remove();
    EXPECT_EQ(names(folder.path()), std::vector<std::string>{"kept"});
    // A name that is already gone is no failure.
    { CoreOwnedTemporary gone(files, (folder / "missing").string()); }
}

}  // namespace
}  // namespace orvane::durable_file_tests
