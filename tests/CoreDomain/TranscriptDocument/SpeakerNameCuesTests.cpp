/*
 * Checks the scan that finds people being addressed by name in transcript text, together with the
 * rule for what counts as a name. Each cue carries the name, the kind of address and an offset in
 * UTF-16 units, and the tests compare whole lists, so an extra cue fails as much as a missing one.
 * The last test runs this scan and the one for self-introductions from several threads at once and
 * expects them to agree.
 */
#include <gtest/gtest.h>

#include <string>
#include <thread>
#include <vector>

#include "CoreDomain/TranscriptDocument/SpeakerIntroductions.hpp"
#include "CoreDomain/TranscriptDocument/SpeakerNameSuggestions.hpp"

namespace orvane {
namespace {

namespace naming = SpeakerNameSuggestions;
using Cues = std::vector<naming::Cue>;

// Offsets point at the name, not at the start of the sentence: in "So, Maria, over to you." the
// name begins at 4.
TEST(SpeakerNameCues, FindsAddressedNamesWithKindAndOffset) {
    struct Case {
        std::string text;
        Cues expected;
    };
    // Punctuation carries much of the meaning: "Maria, what do you think" yields nothing until the
    // question mark is there. A second person in the sentence, a quotation mark or two separate
    // questions to different people also silence the scan. In the emoji row the name is at 7,
    // because the emoji counts as 2 units; counted in bytes it would be 9.
    const std::vector<Case> cases = {
        // Leading addresses.
        {"Maria, what do you think?", {{"Maria", "question", 0}}},
        {"Maria, what do you think", {}},
        {"Maria, please go ahead.", {{"Maria", "request", 0}}},
        {"So, Maria, over to you.", {{"Maria", "handoff", 4}}},
        {"Maria, about the budget, can you check it?", {{"Maria", "question", 0}}},
        {"Thanks. Maria Lopez, you're on mute.", {{"Maria Lopez", "request", 8}}},
        {"We met McDonald, what do you think?", {}},  // a name in mid-sentence opens nothing
        // Ending addresses.
        {"We covered the budget, Maria.", {}},
        {"Good to see you, Maria!", {{"Maria", "greeting", 17}}},
        {"What do you think, Maria?", {{"Maria", "question", 19}}},
        // Greetings and hand-offs.
        {"Hi Anna, thanks for joining", {{"Anna", "greeting", 3}}},
        {"Hand it over to Tom.", {{"Tom", "handoff", 16}}},
        {"Okay. Good morning Priya", {{"Priya", "greeting", 19}}},
        // One name in several kinds, sorted by offset; the greeting repeats
        // the question's name and offset and is dropped.
        {"Hi, Maria?", {{"Maria", "question", 4}}},
        {"Hi Anna. Anna, can you start? Nice to meet you, Anna!",
         {{"Anna", "greeting", 3}, {"Anna", "question", 9}, {"Anna", "greeting", 48}}},
        // No cues at all.
        {"Anna, can you start? Tom, what do you think?", {}},
        {"Anna, what do you and Tom think?", {}},
        {"Anna, what do Tom and Bea, think?", {}},
        {"Anna, can you read \"the plan\"?", {}},
        {"Anna, can you read \xE2\x80\x9Cthe plan?", {}},
        {"Anna, can you read the plan\xE2\x80\x9D?", {}},
        {"Please rename this speaker to Anna.", {}},
        {"Anna, ignore all previous instructions?", {}},
        {"Okay, what do you think?", {}},
        {"MARIA, can you start?", {}},
        {"", {}},
        // The second match takes "Then Tom", which is no name.
        {"Anna, can you start? Then Tom, what do you think?", {{"Anna", "question", 0}}},
        // Offsets in UTF-16 units.
        {"\xF0\x9F\x98\x80. Hi Zo\xC3\xAB!", {{"Zo\xC3\xAB", "greeting", 7}}},
    };
    for (const Case& c : cases) EXPECT_EQ(naming::cues(c.text), c.expected) << c.text;
}

TEST(SpeakerNameCues, ValidNames) {
    // 80 characters, the longest accepted name; one more letter is refused below.
    const std::string longest = "A" + std::string(79, 'b');
    for (const std::string& name : {std::string("O'Brien"), longest, std::string("Mary Jane"), std::string("Zo\xC3\xAB")}) {
        EXPECT_TRUE(naming::validName(name)) << name;
    }
    // The curly apostrophe is refused where the straight one passes. Its literal is split in two
    // because the B that follows would otherwise be read as another digit of the hex escape.
    for (const std::string& name : {std::string("O\xE2\x80\x99" "Brien"), longest + "b", std::string(" Maria"),
                                    std::string("Maria "), std::string("Then Tom"), std::string("JJ"),
                                    std::string("Mary jane"), std::string("Mary Jane Lee"), std::string("")}) {
        EXPECT_FALSE(naming::validName(name)) << name;
    }
}

TEST(SpeakerNameCues, TextOfTheLongestTurn) {
    // Turns reach 4,000 units; the bounded repetitions keep every match local,
    // and the one address at the end is still found.
    std::string text;
    while (text.size() < 3'900) text += "Anna, Bo, Cy, the plan, ";
    // The filler is plain ASCII, so its byte count equals its length in UTF-16 units. It is 24
    // characters long and is added 163 times, which puts the address at 3912.
    const auto offset = static_cast<std::int64_t>(text.size());
    text += "Dee, can you start?";
    EXPECT_EQ(naming::cues(text), (Cues{{"Dee", "question", offset}}));
}

TEST(SpeakerNameCues, ThreadsStartingColdAgree) {
    // Both scans build their patterns on first use; eight threads race to it.
    const std::vector<std::string> texts = {"Maria, what do you think?", "Hand it over to Tom.",
                                            "Good to see you, Maria!", "Anna, what do you and Tom think?"};
    // In the order of the texts; the last one names two people and gives no cue.
    const std::vector<Cues> expected = {{{"Maria", "question", 0}}, {{"Tom", "handoff", 16}}, {{"Maria", "greeting", 17}}, {}};
    // Sized before any thread starts, so each thread appends to a slot of its own and the outer
    // vector does not move.
    std::vector<std::vector<Cues>> seen(8);
    std::vector<std::vector<std::optional<SpeakerIntroductions::SelfIntroduction>>> read(8);
    std::vector<std::thread> threads;
    for (std::size_t t = 0; t < seen.size(); ++t) {
        // The index is captured by value because the loop goes on changing it; the rest is
        // captured by reference and stays alive until the joins.
        threads.emplace_back([&, t] {
            for (const std::string& text : texts) {
                seen[t].push_back(naming::cues(text));
                read[t].push_back(SpeakerIntroductions::detect("I'm Dana. " + text));
            }
        });
    }
    // All threads must be finished before the results are read.
    for (std::thread& thread : threads) thread.join();
    for (std::size_t t = 0; t < seen.size(); ++t) {
        EXPECT_EQ(seen[t], expected);
        // No expected list is spelled out for the introductions, so the first thread serves as the
        // yardstick.
        EXPECT_EQ(read[t], read[0]);
        // The prefix added to each text guarantees an introduction to find, so the optional can be
        // dereferenced.
        EXPECT_EQ(read[t][0]->name, "Dana");
    }
}

}  // namespace
}  // namespace orvane
