#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <memory>
#include <string>

#include "CoreDomain/Shared/CoreSHA256.hpp"
#include "CoreDomain/Speakers/MeetingSpeakersStore.hpp"
#include "CoreDomain/TranscriptComposition/ComposedLibraryTest.hpp"
#include "CoreDomain/TranscriptComposition/ProjectedDocuments.hpp"
#include "support/LongMeetings.hpp"

namespace orvane {
namespace {

using namespace library_fixtures;

std::shared_ptr<const ProjectedDocuments::Entry> entryOf(std::size_t bytes) {
    auto made = std::make_shared<ProjectedDocuments::Entry>();
    made->bytes = bytes;
    made->enrichment = JSValue(static_cast<double>(bytes));
    return made;
}

// What is kept stays within its bytes: the entries used longest ago go
// first, and one over the whole budget is not kept at all.
TEST(ProjectedDocuments, KeepsTheEntriesUsedLastWithinItsBytes) {
    struct Step {
        const char* keep;
        std::size_t bytes;
        const char* kept;  // of a b c d e, in that order
    };
    const Step steps[] = {
        {"a", 40, "a"},      {"b", 40, "a b"},
        {"c", 20, "a b c"},  {"d", 30, "b c d"},  // "a", used longest ago, makes room
        {"e", 101, "b c d"},                      // over the budget alone
        {"a", 60, "a d"},                         // "b" and "c" make room
    };
    ProjectedDocuments kept(100);
    for (const Step& step : steps) {
        SCOPED_TRACE(step.keep);
        kept.keep(step.keep, entryOf(step.bytes));
        std::string found;
        for (const char* digest : {"a", "b", "c", "d", "e"}) {
            // find() makes each the one used last; the order it is asked in keeps their order.
            if (kept.find(digest)) found += (found.empty() ? "" : " ") + std::string(digest);
        }
        EXPECT_EQ(found, step.kept);
        EXPECT_LE(kept.bytes(), 100u);
    }
    kept.clear();
    EXPECT_EQ(kept.size(), 0u);
    EXPECT_EQ(kept.bytes(), 0u);
}

class KeptDocumentTest : public ComposedLibraryTest {
protected:
    std::string id = uuid(21);
    void SetUp() override { test::writeLongMeeting(folder.path(), id, 1'200); }
    std::string read() {
        return JSValue(composition.get(JSObject{{"meetingId", JSValue(id)}, {"preferCurrent", JSValue(true)}}))
            .compact();
    }
};

// A read again of an unchanged meeting answers with the first read's bytes
// from what that read kept; once a source says something else of a kind,
// the next read projects again and shows it.
TEST_F(KeptDocumentTest, AReadAgainIsTheFirstTillASourceChanges) {
    const std::string first = read();
    EXPECT_EQ(composition.projected().size(), 1u);
    // Compared as booleans: a failure would print megabytes.
    EXPECT_TRUE(read() == first);
    EXPECT_EQ(composition.projected().size(), 1u);

    const std::filesystem::path file = folder.path() / id / MeetingSpeakersStore::filename;
    std::string text;
    {
        std::ifstream in(file, std::ios::binary);
        text.assign(std::istreambuf_iterator<char>(in), {});
    }
    const std::size_t label = text.find("\"Ana\"");
    ASSERT_NE(label, std::string::npos);
    text.replace(label, 5, "\"Ann\"");
    std::ofstream(file, std::ios::binary | std::ios::trunc) << text;

    const std::string changed = read();
    EXPECT_TRUE(changed != first);
    EXPECT_NE(changed.find("\"Ann\""), std::string::npos);
    EXPECT_EQ(changed.find("\"Ana\""), std::string::npos);
    EXPECT_EQ(composition.projected().size(), 2u);
}

}  // namespace
}  // namespace orvane
