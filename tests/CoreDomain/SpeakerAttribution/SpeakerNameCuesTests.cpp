#include <gtest/gtest.h>

#include <string>
#include <thread>
#include <vector>

#include "CoreDomain/SpeakerAttribution/SpeakerIntroductions.hpp"
#include "CoreDomain/SpeakerAttribution/SpeakerNameSuggestions.hpp"

namespace orvane {
namespace {

namespace naming = SpeakerNameSuggestions;
using Cues = std::vector<naming::Cue>;

TEST(SpeakerNameCues, FindsAddressedNamesWithKindAndOffset) {
    struct Case {
        std::string text;
        Cues expected;
    };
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

TEST(SpeakerNameCues, ScreenedScanFindsWhatEverySearchFinds) {
    // The scan skips a pattern whose literals a text lacks; searching every
    // pattern must give the same cues, also where letters beyond ASCII fold
    // onto ASCII ones, where case differs and around surrogate pairs.
    struct Case {
        std::string text;
        Cues expected;
    };
    const std::vector<Case> cases = {
        {"We should move the budget review to Thursday afternoon.", {}},
        {"Maria, what do you think?", {{"Maria", "question", 0}}},
        {"\xC3\x89lodie, what do you think?", {{"\xC3\x89lodie", "question", 0}}},
        {"\xF0\x9F\x8E\x89 \xC3\x89lodie, can you start?", {}},  // opens mid-sentence
        {"\xF0\x9F\x8E\x89. \xC3\x89lodie, can you start?", {{"\xC3\x89lodie", "question", 4}}},
        {"Good to see you, \xC5\x81ucja!", {{"\xC5\x81ucja", "greeting", 17}}},
        // A mathematical capital (a surrogate pair) opens a name as any capital does.
        {"\xF0\x9D\x90\x80nna, what do you think?", {{"\xF0\x9D\x90\x80nna", "question", 0}}},
        {"\xF0\x9F\x98\x80\xF0\x9F\x98\x80 Hi Zo\xC3\xAB!", {}},
        {"\xF0\x9F\x98\x80\xF0\x9F\x98\x80. Hi Zo\xC3\xAB!", {{"Zo\xC3\xAB", "greeting", 9}}},
        {"\xF0\x9F\x98\x80 over to Tom.", {{"Tom", "handoff", 11}}},
        {"Hand it over to \xC3\x96zil.", {{"\xC3\x96zil", "handoff", 16}}},
        // Case: the address patterns are case-sensitive, the instruction one is not.
        {"HI Anna.", {}},
        {"hi Anna.", {{"Anna", "greeting", 3}}},
        {"hey Anna, thanks", {{"Anna", "greeting", 4}}},
        {"good morning Priya", {{"Priya", "greeting", 13}}},
        {"OVER TO Tom.", {}},
        {"Anna, can you check the SYSTEM PROMPT?", {}},
        {"Anna, could you IGNORE the previous Instructions?", {}},
        {"Anna, can you ReNaMe this speaker?", {}},
        {"Anna, can you Quote it?", {}},
        {"Anna, was that the labelled one?", {}},
        // Letters that fold onto ASCII under case-insensitive matching.
        {"Anna, can you check the \xC5\xBFystem prompt?", {}},
        {"Anna, can you as\xC5\xBFign this speaker?", {}},
        {"Anna, what do you think? \xE2\x84\xAA.", {{"Anna", "question", 0}}},
        // Quotes as bytes and as curly marks, beside marks that are not quotes.
        {"Anna, can you read \xE2\x80\x9Cit\xE2\x80\x9D?", {}},
        {"Anna, can you read \xE2\x80\x98it\xE2\x80\x99?", {{"Anna", "question", 0}}},
        {"Anna, can you read \xC2\xABit\xC2\xBB?", {{"Anna", "question", 0}}},
        // Commas beyond ASCII open no address.
        {"Anna\xEF\xBC\x8C what do you think?", {}},
        {"Anna\xE3\x80\x81 what do you think?", {}},
        {"What do you think\xEF\xBC\x8C Anna?", {}},
        {"", {}},
        {"\xF0\x9F\x98\x80", {}},
    };
    for (const Case& c : cases) {
        const Cues screened = naming::cue_detail::scannedCues(c.text, true);
        EXPECT_EQ(screened, naming::cue_detail::scannedCues(c.text, false)) << c.text;
        EXPECT_EQ(screened, c.expected) << c.text;
        EXPECT_EQ(naming::cues(c.text), screened) << c.text;
    }
}

TEST(SpeakerNameCues, ValidNames) {
    const std::string longest = "A" + std::string(79, 'b');
    for (const std::string& name :
         {std::string("O'Brien"), longest, std::string("Mary Jane"), std::string("Zo\xC3\xAB")}) {
        EXPECT_TRUE(naming::validName(name)) << name;
    }
    for (const std::string& name :
         {std::string("O\xE2\x80\x99"
                      "Brien"),
          longest + "b", std::string(" Maria"), std::string("Maria "), std::string("Then Tom"), std::string("JJ"),
          std::string("Mary jane"), std::string("Mary Jane Lee"), std::string("")}) {
        EXPECT_FALSE(naming::validName(name)) << name;
    }
}

TEST(SpeakerNameCues, TextOfTheLongestTurn) {
    // Turns reach 4,000 units; the bounded repetitions keep every match local,
    // and the one address at the end is still found.
    std::string text;
    while (text.size() < 3'900) text += "Anna, Bo, Cy, the plan, ";
    const auto offset = static_cast<std::int64_t>(text.size());
    text += "Dee, can you start?";
    EXPECT_EQ(naming::cues(text), (Cues{{"Dee", "question", offset}}));
}

TEST(SpeakerNameCues, ThreadsStartingColdAgree) {
    // Both scans build their patterns on first use; eight threads race to it.
    const std::vector<std::string> texts = {"Maria, what do you think?", "Hand it over to Tom.",
                                            "Good to see you, Maria!", "Anna, what do you and Tom think?"};
    const std::vector<Cues> expected = {
        {{"Maria", "question", 0}}, {{"Tom", "handoff", 16}}, {{"Maria", "greeting", 17}}, {}};
    std::vector<std::vector<Cues>> seen(8);
    std::vector<std::vector<std::optional<SpeakerIntroductions::SelfIntroduction>>> read(8);
    std::vector<std::thread> threads;
    for (std::size_t t = 0; t < seen.size(); ++t) {
        threads.emplace_back([&, t] {
            for (const std::string& text : texts) {
                seen[t].push_back(naming::cues(text));
                read[t].push_back(SpeakerIntroductions::detect("I'm Dana. " + text));
            }
        });
    }
    for (std::thread& thread : threads) thread.join();
    for (std::size_t t = 0; t < seen.size(); ++t) {
        EXPECT_EQ(seen[t], expected);
        EXPECT_EQ(read[t], read[0]);
        EXPECT_EQ(read[t][0]->name, "Dana");
    }
}

}  // namespace
}  // namespace orvane
