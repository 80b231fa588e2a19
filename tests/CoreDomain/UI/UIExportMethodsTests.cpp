/*
 * Follows an export from the UI request to the clipboard or the saved file, with a scripted shell
 * and a scripted core exchange on either side. A copy reads the snapshot twice and compares
 * fingerprints before the text goes to the shell. A save reads a snapshot, asks the shell for a
 * file path, and then has the core write the file. The tests also change things between those
 * steps, such as closing the library under an open dialog, and check that nothing is written.
 * Errors are compared as the sentence the user gets.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <string>
#include <vector>

#include "CoreDomain/UI/UIExportMethods.hpp"
#include "UIGatewayFamiliesRig.hpp"

namespace orvane::ui_test {
namespace {

// The checksum is just "ab" and is still accepted: an export request is checked for being an
// object of texts, not for what they say.
const char* const kRequest =
    R"({"request":{"meetingId":"4f1c2b8e-6a7d-4e21-9c3b-1d2e3f405162","transcriptSha256":"ab","content":"transcript","format":"markdown"}})";
// The fallback for failures that carry no sentence fit for the user.
const std::string kExportFailed =
    "The export could not be completed. Check the saved meeting and destination folder, then try again. Your meeting "
    "is unchanged.";

// A rig with an open library and an export handler that renders the same
// content each time.
struct ExportRig : FamiliesRig {
    // The library has to be open before a test exports, since without one both methods answer that
    // the meeting window changed. The fingerprint stays "f1" on every read, which lets a copy pass
    // its comparison.
    explicit ExportRig(FamiliesOptions options = {}) : FamiliesRig(options) {
        openLibrary(root);
        exchange->on("export.snapshot", [](const JSValue&) {
            return parse(R"({"text":"Weekly sync","fileName":"Weekly sync.md","fingerprint":"f1","warnings":[]})");
        });
        exchange->on("export.save", [](const JSValue&) { return parse(R"({"fileName":"Weekly sync.md"})"); });
    }
};

TEST(UIExportMethodsTest, OnlyARequestOfAtMostEightTextsIsExported) {
    ExportRig rig;
    rig.answer("copyText", JSValue(nullptr));
    JSObject eight;
    for (int i = 0; i < 8; ++i) eight.set("key" + std::to_string(i), JSValue("v"));
    // setting() returns a new object and leaves eight as it was, so the two requests sit exactly
    // on either side of the limit.
    JSObject nine = eight.setting("key8", JSValue("v"));
    EXPECT_EQ(rig.ui("ui.meetingExport.copy", JSValue::obj({{"request", JSValue(eight)}})).compact(),
              R"({"status":"copied"})");
    // One flaw per row: nine keys, a number, a null, a text in place of the request, a key beside
    // it, no request, and no object at all.
    const std::vector<JSValue> refused{
        JSValue::obj({{"request", JSValue(nine)}}),
        parse(R"({"request":{"meetingId":"m","format":3}})"),
        parse(R"({"request":{"meetingId":null}})"),
        parse(R"({"request":"transcript"})"),
        parse(R"({"request":{},"format":"text"})"),
        parse("{}"),
        JSValue(),
    };
    for (const JSValue& params : refused) {
        for (const char* method : {"ui.meetingExport.copy", "ui.meetingExport.save"})
            EXPECT_EQ(rig.refused(method, params),
                      std::make_pair(std::string("Choose a saved transcript or brief to export."), -32000))
                << params.compact();
    }
    // Both reads belong to the one copy that was accepted. The refused calls did not get as far as
    // a snapshot.
    EXPECT_EQ(rig.exchange->count("export.snapshot"), 2);
}

TEST(UIExportMethodsTest, CopyNeedsTwoMatchingSnapshots) {
    ExportRig rig;
    rig.answer("copyText", JSValue(nullptr));
    EXPECT_EQ(rig.ui("ui.meetingExport.copy", parse(kRequest)).compact(), R"({"status":"copied"})");
    ASSERT_EQ(rig.shell.params("copyText").size(), 1u);
    EXPECT_EQ(rig.shell.params("copyText")[0].compact(), R"({"text":"Weekly sync"})");
    const auto snapshots = rig.calls->params("export.snapshot");
    ASSERT_EQ(snapshots.size(), 2u);
    // The request goes to the core unchanged, with the library root added beside it.
    EXPECT_EQ(snapshots[0].compact(),
              JSValue::obj({{"root", JSValue(rig.root)}, {"request", *parse(kRequest)["request"]}}).compact());

    // Each read yields a new fingerprint, "f1" and then "f2", as if the meeting had been edited
    // between the two. The counter is shared with the handler, which keeps it alive for as long as
    // the handler exists.
    auto reads = std::make_shared<std::atomic<int>>(0);
    rig.exchange->on("export.snapshot", [reads](const JSValue&) {
        return JSValue::obj({{"text", JSValue("t")},
                             {"fileName", JSValue("t.txt")},
                             {"fingerprint", JSValue("f" + std::to_string(++*reads))}});
    });
    EXPECT_EQ(rig.refused("ui.meetingExport.copy", parse(kRequest)).first,
              "The saved meeting or brief changed. Reload it and try exporting again.");
    // Still the one text from the first copy: the mismatch was found before the shell was asked.
    EXPECT_EQ(rig.shell.params("copyText").size(), 1u);

    // The shell's own sentence passes; its "did not answer" does not.
    rig.fail("copyText", "The clipboard is unavailable.");
    // The fingerprint has to be constant again, or the copy would stop at the comparison and not
    // reach the failing clipboard.
    rig.exchange->on("export.snapshot",
                     [](const JSValue&) { return parse(R"({"text":"t","fileName":"t.txt","fingerprint":"same"})"); });
    EXPECT_EQ(rig.refused("ui.meetingExport.copy", parse(kRequest)).first, "The clipboard is unavailable.");
    rig.fail("copyText", std::string(CoreMainRequests::unanswered));
    EXPECT_EQ(rig.refused("ui.meetingExport.copy", parse(kRequest)).first, kExportFailed);
}

TEST(UIExportMethodsTest, SnapshotFailuresAndIncompleteSnapshotsAreWorded) {
    struct Case {
        int code;
        std::string message;
        std::string expected;
    };
    // The core's own sentence is passed on if it comes with code -32000 and is not empty. An empty
    // one, or the code -32602, gives the general sentence.
    for (const auto& item : std::vector<Case>{{-32000, "The transcript changed.", "The transcript changed."},
                                              {-32000, "", kExportFailed},
                                              {-32602, "Invalid params.", kExportFailed}}) {
        ExportRig rig;
        rig.calls->fail("export.snapshot", item.code, item.message);
        EXPECT_EQ(rig.refused("ui.meetingExport.save", parse(kRequest)).first, item.expected) << item.message;
    }
    ExportRig rig;
    // Without a fingerprint the snapshot is unusable, and the save fails before a dialog opens.
    rig.exchange->on("export.snapshot", [](const JSValue&) { return parse(R"({"text":"t","fileName":"t.txt"})"); });
    EXPECT_EQ(rig.refused("ui.meetingExport.save", parse(kRequest)).first, kExportFailed);
    EXPECT_TRUE(rig.dialogs().empty());
}

TEST(UIExportMethodsTest, SaveAsksForTheFileKindAndWritesWithTheLibraryProtected) {
    // The test shell reads the request as the wire value, keys ascending.
    struct Case {
        const char* content;
        const char* format;
        const char* dialog;
    };
    // The dialog gets normalized values: only the exact words "transcript" and "markdown" select
    // those kinds, and the rest becomes "brief" and "text". So "Transcript" with "md" opens the
    // same dialog as a request naming neither. The file name is the snapshot's and keeps its .md
    // ending even for text.
    const std::vector<Case> cases{
        {"transcript", "markdown", R"({"content":"transcript","fileName":"Weekly sync.md","format":"markdown"})"},
        {"brief", "text", R"({"content":"brief","fileName":"Weekly sync.md","format":"text"})"},
        {"Transcript", "md", R"({"content":"brief","fileName":"Weekly sync.md","format":"text"})"},
        {nullptr, nullptr, R"({"content":"brief","fileName":"Weekly sync.md","format":"text"})"},
    };
    for (const bool withProfile : {true, false}) {
        for (const auto& item : cases) {
            ExportRig rig({.profile = withProfile});
            JSObject request{{"meetingId", JSValue("4f1c2b8e-6a7d-4e21-9c3b-1d2e3f405162")}};
            if (item.content) request.set("content", JSValue(item.content));
            if (item.format) request.set("format", JSValue(item.format));
            rig.answer("saveExportFile", parse(R"({"filePath":"/tmp/orvane-export/Weekly sync.md"})"));
            EXPECT_EQ(rig.ui("ui.meetingExport.save", JSValue::obj({{"request", JSValue(request)}})).compact(),
                      R"({"status":"saved","fileName":"Weekly sync.md"})");
            ASSERT_EQ(rig.shell.params("saveExportFile").size(), 1u);
            EXPECT_EQ(rig.shell.params("saveExportFile")[0].compact(), item.dialog);
            const auto saves = rig.calls->params("export.save");
            ASSERT_EQ(saves.size(), 1u);
            // The folders the written file must stay out of: the library root first, then the
            // profile if the rig has one. The order counts because the compact texts are compared.
            JSValue::Array protectedDirectories{JSValue(rig.root)};
            if (withProfile) protectedDirectories.emplace_back(rig.profile);
            // The core receives the request as the caller wrote it, not the normalized values from
            // the dialog, along with the fingerprint of the snapshot.
            EXPECT_EQ(saves[0].compact(), JSValue(JSObject{{"root", JSValue(rig.root)},
                                                           {"request", JSValue(request)},
                                                           {"fingerprint", JSValue("f1")},
                                                           {"filePath", JSValue("/tmp/orvane-export/Weekly sync.md")},
                                                           {"protectedDirectories", JSValue(protectedDirectories)}})
                                              .compact());
        }
    }
}

TEST(UIExportMethodsTest, ADismissedOrOutdatedSaveWritesNothing) {
    ExportRig rig;
    rig.answer("saveExportFile", parse(R"({"filePath":null})"));
    EXPECT_EQ(rig.ui("ui.meetingExport.save", parse(kRequest)).compact(), R"({"status":"cancelled"})");
    EXPECT_EQ(rig.exchange->count("export.save"), 0);

    // The library closes while the dialog is open.
    rig.silent("saveExportFile");
    Async waiting([&rig] { return rig.ui("ui.meetingExport.save", parse(kRequest)); });
    // The count is two because the dismissed dialog above was the first. Closing the library
    // before this point could end the save before its dialog opened, which is a different path.
    ASSERT_TRUE(eventually([&] { return rig.shell.params("saveExportFile").size() == 2; }));
    rig.openLibrary(std::nullopt);
    // The path arrives after the library closed, so the save is refused although the user chose a
    // file.
    rig.deliver(parse(R"({"filePath":"/tmp/orvane-export/x.md"})"));
    EXPECT_EQ(refusal([&] { waiting.value(); }).first,
              "The meeting window changed. Open the meeting and export again.");
    EXPECT_EQ(rig.exchange->count("export.save"), 0);
    EXPECT_EQ(rig.refused("ui.meetingExport.copy", parse(kRequest)).first,
              "The meeting window changed. Open the meeting and export again.");

    // A save whose answer names no file is a failed export.
    rig.openLibrary(rig.root);
    rig.answer("saveExportFile", parse(R"({"filePath":"/tmp/orvane-export/x.md"})"));
    rig.exchange->on("export.save", [](const JSValue&) { return parse(R"({"written":true})"); });
    EXPECT_EQ(rig.refused("ui.meetingExport.save", parse(kRequest)).first, kExportFailed);
}

TEST(UIExportMethodsTest, OneExportAtATime) {
    ExportRig rig;
    rig.silent("saveExportFile");
    Async first([&rig] { return rig.ui("ui.meetingExport.save", parse(kRequest)); });
    // Waits until the first export really holds its place. Otherwise the calls below might start
    // first and not be refused.
    ASSERT_TRUE(eventually([&] { return rig.shell.params("saveExportFile").size() == 1; }));
    for (const char* method : {"ui.meetingExport.save", "ui.meetingExport.copy"})
        EXPECT_EQ(rig.refused(method, parse(kRequest)).first,
                  "Another export is in progress. Finish or cancel it first.");
    // An answer without a filePath counts as a dismissed dialog, just like a null one.
    rig.deliver(parse("{}"));
    EXPECT_EQ(first.value().compact(), R"({"status":"cancelled"})");
    rig.answer("copyText", JSValue(nullptr));
    // Works because the cancelled save has given up its place.
    EXPECT_EQ(rig.ui("ui.meetingExport.copy", parse(kRequest)).compact(), R"({"status":"copied"})");

    // Refused by the lease: the flag is cleared all the same.
    const AudioWork::Lease library = rig.work->acquire(AudioWork::Kind::library);
    EXPECT_EQ(rig.refused("ui.meetingExport.copy", parse(kRequest)).first, std::string(AudioWork::libraryChanging));
    library.release();
    EXPECT_EQ(rig.ui("ui.meetingExport.copy", parse(kRequest)).compact(), R"({"status":"copied"})");
    // The exports have returned their own leases too, so the work is idle again.
    EXPECT_FALSE(rig.work->state().busy);
}

}  // namespace
}  // namespace orvane::ui_test
