/*
 * Drives the recording preferences handler through its method table, against real files in a
 * temporary folder, and compares its JSON answers, its refusals and the bytes left on disk. The
 * fixture passes the handler a delegating file system they both hold, so a test can set a hook
 * that acts in the middle of a save. Requests go in as JSON text through one helper, and a second
 * helper turns a thrown refusal into a message and code pair. Many tests check the disk after the
 * answer, because a refused request must leave the file and its folder as they were.
 */
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "CoreDomain/Recording/RecordingPreferencesError.hpp"
#include "CoreDomain/Recording/RecordingPreferencesHandler.hpp"
#include "CorePlatform/Files/PosixCoreFileSystem.hpp"
#include "support/DelegatingFileSystem.hpp"
#include "support/TempFiles.hpp"
#include "support/Unprivileged.hpp"

namespace orvane {
namespace recording_preferences_tests {

using Error = RecordingPreferencesError;

// A file that cannot be opened reads as an empty string, so comparing with expected text also
// fails when the file is missing.
std::string slurp(const std::filesystem::path& path) {
    std::ifstream in(path, std::ios::binary);
    std::stringstream bytes;
    bytes << in.rdbuf();
    return bytes.str();
}

// The temporary stream closes at the end of its statement, so the bytes are on file before the
// mode changes. The explicit chmod gives the exact mode whatever the umask is. The default of 0600
// is also the mode a saved file is expected to have.
void put(const std::filesystem::path& path, const std::string& bytes, mode_t mode = 0600) {
    std::ofstream(path, std::ios::binary | std::ios::trunc) << bytes;
    ::chmod(path.c_str(), mode);
}

// The order is whatever the directory iterator yields, which the standard leaves open. Fixed
// expected lists are therefore used where a single file should remain.
std::vector<std::string> names(const std::filesystem::path& folder) {
    std::vector<std::string> found;
    for (auto& entry : std::filesystem::directory_iterator(folder)) found.push_back(entry.path().filename().string());
    return found;
}

// Members are built in the order they are declared: the folder gives the settings path, which
// gives the file path, and the handler needs both the settings path and the file system. The
// profile folder is not created here, so a test starts without it unless it makes it.
struct PreferencesFixture : ::testing::Test {
    test::TempFolder folder{"orvane-preferences"};
    std::filesystem::path settings = folder / "profile";
    std::filesystem::path file = settings / "recording-preferences.json";
    std::shared_ptr<test::DelegatingFileSystem> fs = std::make_shared<test::DelegatingFileSystem>();
    RecordingPreferencesHandler handler{settings.string(), fs};

    // Looks the method up by its registered name, so a test also covers the registration. The body
    // has to hold the Immediate alternative, since std::get throws for another one.
    JSONValue call(const std::string& method, const std::string& params = "{}") {
        for (auto& entry : handler.methods()) {
            if (entry.name == method)
                return std::get<CoreMethod::Immediate>(entry.body).call(JSONValue::parse(params)).result;
        }
        // This is not a preferences error, so the failure helper lets it through and a misspelt
        // method name breaks the test instead of passing for a refusal.
        throw std::logic_error("no method " + method);
    }
    // The message and code a call fails with.
    std::pair<std::string, int> failure(const std::string& method, const std::string& params = "{}") {
        try {
            call(method, params);
        } catch (const Error& error) {
            return {error.message(), error.rpcCode()};
        }
        // Matches none of the expected refusals, whose codes are -32000 and -32602, so a request
        // that is wrongly accepted shows up as a plain mismatch.
        return {"succeeded", 0};
    }
};

// Reading has to work before anything was ever saved, and must not create the file as a side
// effect.
TEST_F(PreferencesFixture, DefaultsWithoutAFolderOrFile) {
    EXPECT_EQ(call("recording.preferences.get").serialized(),
              R"({"captureMode":"all-system","lastApplication":null,"schemaVersion":2})");
    std::filesystem::create_directories(settings);
    EXPECT_EQ(call("recording.preferences.get").serialized(),
              R"({"captureMode":"all-system","lastApplication":null,"schemaVersion":2})");
    EXPECT_FALSE(std::filesystem::exists(file));
}

// A version 1 file has no capture mode and is answered as selected-app, whereas having no file at
// all is answered as all-system.
TEST_F(PreferencesFixture, ALegacyFileIsReadAsSelectedAppAndNotRewritten) {
    std::filesystem::create_directories(settings);
    put(file, R"({"schemaVersion":1,"lastApplication":null})");
    // The bytes alone would not reveal a rewrite with identical content, so the modification time
    // is compared too.
    auto before = std::filesystem::last_write_time(file);
    EXPECT_EQ(call("recording.preferences.get").serialized(),
              R"({"captureMode":"selected-app","lastApplication":null,"schemaVersion":2})");
    EXPECT_EQ(slurp(file), R"({"schemaVersion":1,"lastApplication":null})");
    EXPECT_EQ(std::filesystem::last_write_time(file), before);

    // The first change writes the current shape.
    call("recording.preferences.setPreferredMicrophone", R"({"preferredMicrophoneId":"usb"})");
    // The request named just the microphone, yet the mode derived from the old file is now stored
    // explicitly along with version 2.
    EXPECT_EQ(slurp(file),
              "{\"captureMode\":\"selected-app\",\"lastApplication\":null,\"preferredMicrophoneId\":\"usb\","
              "\"schemaVersion\":2}\n");
}

TEST_F(PreferencesFixture, FilesThatFailTheChecksAreRefusedAndLeftAlone) {
    // Well-formed content for the rows about mode, links, owner and size, so that their refusal
    // cannot come from the JSON itself.
    const std::string valid = "{\"captureMode\":\"all-system\",\"lastApplication\":null,\"schemaVersion\":2}\n";
    struct Case {
        const char* name;
        std::function<void()> arrange;
        bool needsAnotherUser = false;
    };
    // Each row builds one unacceptable file. For the size row, the text loses its line feed, gains
    // 4,097 minus its own length in spaces and gets the line feed back, which makes exactly 4,097
    // bytes. Blanks after a JSON value are legal, so the length is what remains to object to.
    std::vector<Case> cases{
        {"readable by others", [&] { put(file, valid, 0644); }},
        {"a second link",
         [&] {
             put(file, valid);
             // Both names now refer to one file with a link count of two, so a write through
             // either name would show in the other.
             std::filesystem::create_hard_link(file, settings / "other");
         }},
        {"another owner",
         [&] {
             put(file, valid);
             ASSERT_EQ(::chown(file.c_str(), 65534, 65534), 0);
         },
         true},
        {"4,097 bytes",
         [&] { put(file, valid.substr(0, valid.size() - 1) + std::string(4097 - valid.size(), ' ') + "\n"); }},
        {"a microphone of spaces",
         [&] {
             put(file,
                 R"({"captureMode":"all-system","lastApplication":null,"preferredMicrophoneId":"  ","schemaVersion":2})");
         }},
        {"an application name of spaces",
         [&] {
             put(file, R"({"captureMode":"all-system","lastApplication":{"id":"a","name":" "},"schemaVersion":2})");
         }},
        {"not JSON", [&] { put(file, "{\"captureMode\":"); }},
        {"not UTF-8", [&] { put(file, "{\"captureMode\":\"\xff\"}"); }},
        {"an unknown key",
         [&] { put(file, R"({"captureMode":"all-system","lastApplication":null,"schemaVersion":2,"x":1})"); }},
        {"a symbolic link",
         [&] {
             // The target has valid content and mode 0600, which leaves the link itself as the
             // reason to refuse.
             put(settings / "real", valid);
             std::filesystem::create_symlink(settings / "real", file);
         }},
    };
    for (auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Only root may give the file to another user; the other rows run for everyone.
        if (c.needsAnotherUser && !orvane::testing::mayGiveFilesAway()) continue;
        // Starts each row from an empty folder, since an extra link, a symbolic link or a foreign
        // owner left by the row before would change what is being tested.
        std::filesystem::remove_all(settings);
        std::filesystem::create_directories(settings);
        c.arrange();
        // Reading through a symbolic link would return the target's bytes, so a link is recorded
        // by a marker instead. Comparing the marker afterwards shows that no save replaced the
        // link with a regular file.
        auto before = std::filesystem::is_symlink(file) ? std::string("link") : slurp(file);
        auto listing = names(settings);
        EXPECT_EQ(failure("recording.preferences.get"), std::make_pair(std::string(Error::invalidFileMessage), -32000));
        // Both changes are valid requests, so the refusal comes from the stored file: a change
        // must not replace settings that could not be read.
        EXPECT_EQ(failure("recording.preferences.rememberSelection", R"({"captureMode":"all-system"})"),
                  std::make_pair(std::string(Error::invalidFileMessage), -32000));
        EXPECT_EQ(failure("recording.preferences.setPreferredMicrophone", R"({"preferredMicrophoneId":null})"),
                  std::make_pair(std::string(Error::invalidFileMessage), -32000));
        EXPECT_EQ(std::filesystem::is_symlink(file) ? std::string("link") : slurp(file), before);
        EXPECT_EQ(names(settings), listing) << "no temporary file left";
    }
}

// Three changes build on one another here, each expected to carry over the fields that the earlier
// ones stored.
TEST_F(PreferencesFixture, ChangesKeepWhatTheyDoNotTouch) {
    call("recording.preferences.rememberSelection",
         R"({"captureMode":"selected-app","application":{"id":"us.zoom.xos","name":"zoom.us/app"}})");
    call("recording.preferences.setPreferredMicrophone", R"({"preferredMicrophoneId":"BuiltIn"})");
    // An application sent along with all-system is accepted but not stored, so Safari must not
    // replace the remembered one.
    auto kept = call("recording.preferences.rememberSelection",
                     R"({"captureMode":"all-system","application":{"id":"com.apple.Safari","name":"Safari"}})");
    EXPECT_EQ(
        kept.serialized(),
        R"({"captureMode":"all-system","lastApplication":{"id":"us.zoom.xos","name":"zoom.us/app"},"preferredMicrophoneId":"BuiltIn","schemaVersion":2})")
        << "all computer audio keeps the remembered app";
    EXPECT_EQ(slurp(file), kept.serialized() + "\n") << "sorted keys, raw slashes and one line feed";
    struct stat status {};
    ASSERT_EQ(::stat(file.c_str(), &status), 0);
    // A wider mode would make the handler refuse its own file on the next read, as the 0644 row
    // above shows.
    EXPECT_EQ(status.st_mode & 0777, 0600u);

    EXPECT_EQ(
        call("recording.preferences.setPreferredMicrophone", R"({"preferredMicrophoneId":null})").serialized(),
        R"({"captureMode":"all-system","lastApplication":{"id":"us.zoom.xos","name":"zoom.us/app"},"schemaVersion":2})");
    // Clearing the microphone removes its key altogether, unlike the last application, which is
    // written as null when there is none.
    EXPECT_EQ(slurp(file).find("preferredMicrophoneId"), std::string::npos);
    EXPECT_EQ(names(settings), std::vector<std::string>{"recording-preferences.json"});
}

TEST_F(PreferencesFixture, BadRequestsAreRefusedWithTheirOwnMessage) {
    // The refusal names the part of the request that is wrong, and all three share the code for
    // invalid parameters.
    const std::pair<std::string, int> mode{Error::modeMessage, -32602};
    const std::pair<std::string, int> app{Error::applicationMessage, -32602};
    const std::pair<std::string, int> microphone{Error::microphoneMessage, -32602};
    struct Case {
        const char* method;
        std::string params;
        std::pair<std::string, int> refusal;
    };
    const std::string remember = "recording.preferences.rememberSelection";
    const std::string set = "recording.preferences.setPreferredMicrophone";
    std::vector<Case> cases{
        {"rememberSelection", R"({"captureMode":"selected-app"})", app},
        {"rememberSelection", R"({"captureMode":"selected-app","application":null})", app},
        {"rememberSelection", R"({"captureMode":"selected-app","application":{"id":"a","name":" "}})", app},
        {"rememberSelection", R"({"captureMode":"all-system","extra":1})", mode},
        {"rememberSelection", R"({"captureMode":"everything"})", mode},
        {"rememberSelection", R"({})", mode},
        {"setPreferredMicrophone", R"({"preferredMicrophoneId":""})", microphone},
        {"setPreferredMicrophone", R"({"preferredMicrophoneId":")" + std::string(1025, 'm') + R"("})", microphone},
        {"setPreferredMicrophone", R"({"preferredMicrophoneId":"\u3000"})", microphone},
        {"setPreferredMicrophone", R"({"preferredMicrophoneId":"a\u0001"})", microphone},
        {"setPreferredMicrophone", R"({})", microphone},
        {"setPreferredMicrophone", R"({"preferredMicrophoneId":1})", microphone},
        {"setPreferredMicrophone", R"({"preferredMicrophoneId":null,"x":1})", microphone},
    };
    for (auto& c : cases)
        EXPECT_EQ(failure(std::string("recording.preferences.") + c.method, c.params), c.refusal) << c.params;
    // Has to be checked before the accepted request that follows, which creates the file.
    EXPECT_FALSE(std::filesystem::exists(file));

    EXPECT_NO_THROW(call(set, R"({"preferredMicrophoneId":")" + std::string(1024, 'm') + R"("})"));
    // The 1,024 letters saved just above stay in the file, so with the 3,100 of this name the text
    // would exceed 4,124 bytes, more than the size refused on reading. The request is blamed,
    // hence -32602 and not the code for a failed save.
    EXPECT_EQ(failure(remember, R"({"captureMode":"selected-app","application":{"id":"a","name":")" +
                                    std::string(3100, 'n') + R"("}})"),
              std::make_pair(std::string(Error::tooLongMessage), -32602));
}

TEST_F(PreferencesFixture, AReplacementByAnotherWriterIsNotOverwritten) {
    call("recording.preferences.setPreferredMicrophone", R"({"preferredMicrophoneId":"first"})");
    const std::string theirs = "{\"captureMode\":\"selected-app\",\"lastApplication\":null,\"schemaVersion\":2}\n";
    // Plays a second writer that steps in when the handler creates its temporary file. The leading
    // dot in the pattern tells that file from the real one, whose name follows a slash.
    fs->hook = [&](const std::string& operation, const std::string& target) {
        if (operation == "createExclusive" && target.find(".recording-preferences.") != std::string::npos) {
            put(settings / "theirs", theirs);
            // The rename puts a different file under the same name, as another process that saves
            // by replacement would.
            std::filesystem::rename(settings / "theirs", file);
        }
    };
    EXPECT_EQ(failure("recording.preferences.setPreferredMicrophone", R"({"preferredMicrophoneId":"second"})"),
              std::make_pair(std::string(Error::readOrSaveMessage), -32000));
    EXPECT_EQ(slurp(file), theirs);
    EXPECT_EQ(names(settings), std::vector<std::string>{"recording-preferences.json"});

    // A disk that fails the write leaves no temporary file either.
    fs->hook = [](const std::string& operation, const std::string&) {
        // Setting a new hook drops the competing writer, so this time the failing sync is the sole
        // cause. By then the temporary file exists and has to be removed on the way out.
        if (operation == "sync") throw CoreFileError(CoreFileError::noSpace);
    };
    EXPECT_EQ(failure("recording.preferences.setPreferredMicrophone", R"({"preferredMicrophoneId":"third"})"),
              std::make_pair(std::string(Error::readOrSaveMessage), -32000));
    EXPECT_EQ(slurp(file), theirs);
    EXPECT_EQ(names(settings), std::vector<std::string>{"recording-preferences.json"});
}

TEST_F(PreferencesFixture, TheFolderMustBeAbsoluteAndTheUsers) {
    auto posix = std::make_shared<PosixCoreFileSystem>();
    // The constructor itself refuses a relative path, an empty one and one with a control
    // character, before any method is called.
    for (const char* bad : {"relative/profile", "", "/tmp/a\x01"}) {
        EXPECT_THROW(RecordingPreferencesStore(bad, posix), Error) << bad;
    }
    // Only root may give the folder to another user.
    if (!orvane::testing::mayGiveFilesAway()) return;
    std::filesystem::create_directories(settings);
    ASSERT_EQ(::chown(settings.c_str(), 65534, 65534), 0);
    // The folder is at fault and holds no file, so the answer is the general read or save message,
    // not the one for an invalid file.
    EXPECT_EQ(failure("recording.preferences.get"), std::make_pair(std::string(Error::readOrSaveMessage), -32000));
}

}  // namespace recording_preferences_tests
}  // namespace orvane
