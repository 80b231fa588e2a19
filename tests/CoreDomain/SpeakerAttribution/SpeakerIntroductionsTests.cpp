/*
 * Pins how a speaker's own name is read from what they say, from single words up to one
 * introduction per speaker. The word sets and name rules come first, then the reading of one text,
 * which is cut into clauses and yields a direct, an indirect or no introduction. Two shortcuts, a
 * hand-written clause splitter and a quick look that skips hopeless texts, are held against the
 * slower full path. The last tests join passages to speaker annotations and settle agreeing,
 * conflicting and clashing names.
 */
#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "CoreDomain/SpeakerAttribution/SpeakerIntroductions.hpp"
#include "support/SpeakerFixtures.hpp"

namespace orvane {
namespace {

using namespace speaker_fixtures;
namespace intro = SpeakerIntroductions;
using Reading = std::optional<intro::SelfIntroduction>;

// The strength is a plain string, and it decides which reading wins: a direct one beats an
// indirect one, both within a text and between speakers on one source.
Reading directly(std::string name) { return intro::SelfIntroduction{std::move(name), "direct"}; }
Reading indirectly(std::string name) { return intro::SelfIntroduction{std::move(name), "indirect"}; }

TEST(SpeakerIntroductionsWords, SetsOfTheLiterals) {
    // The exact sizes catch a word that is added, dropped or listed twice, since a set swallows
    // duplicates. A deliberate change to a set needs its number changed here as well.
    EXPECT_EQ(intro::afterNameWords().size(), 11u);
    EXPECT_EQ(intro::selfMarkerWords().size(), 7u);
    EXPECT_EQ(intro::notNameWords().size(), 191u);
    for (const char* word : {"i", "okay", "team", "buddhist", "yesterday", "madam", "webex"}) {
        EXPECT_TRUE(intro::notNameWords().contains(word)) << word;
    }
    EXPECT_FALSE(intro::selfMarkerWords().contains("on"));
    EXPECT_TRUE(intro::afterNameWords().contains("by"));
    // U+3000 and U+00A0 separate words; U+200B does not.
    EXPECT_EQ(intro::words(" a\tb\xE3\x80\x80"
                           "c\xC2\xA0\xC2\xA0"
                           "d\xE2\x80\x8B"
                           "e "),
              (std::vector<std::string>{"a", "b", "c",
                                        "d\xE2\x80\x8B"
                                        "e"}));
}

TEST(SpeakerIntroductionsNames, ReadsOneOrTwoCapitalisedWords) {
    struct Case {
        const char* text;
        std::optional<intro::ReadName> expected;
    };
    // The second field is the word that follows the name, lower-cased like the entries of the word
    // sets. In "Sarah Team" the second word is capitalised but belongs to a set, so the name stops
    // at "Sarah" and "team" becomes the following word.
    const std::vector<Case> cases = {
        {"Priya from Acme", intro::ReadName{"Priya", "from"}},
        {"  Sarah Jones ", intro::ReadName{"Sarah Jones", std::nullopt}},
        {"Sarah Team", intro::ReadName{"Sarah", "team"}},  // a word of the set ends the name
        {"Okay Sarah", std::nullopt},                      // the first word decides
        {"sarah", std::nullopt},
        {"O'Brien-Smith joined", intro::ReadName{"O'Brien-Smith", "joined"}},
        {"\xC3\x89lodie FROM here", intro::ReadName{"\xC3\x89lodie", "from"}},  // the next word lower-cased
        {"Tom, hi", intro::ReadName{"Tom", std::nullopt}},                      // a comma is no word
    };
    for (const Case& c : cases) EXPECT_EQ(intro::readName(c.text), c.expected) << c.text;

    // A capital first letter is not enough: single letters, words all in capitals, possessives and
    // listed words such as "Ok" and "Monday" are refused. "McDonald" below shows that a capital
    // inside the word does no harm.
    for (const char* word : {"JJ", "USA", "J", "Sarah's", "SARAH'S", "Ok", "Monday"}) {
        EXPECT_FALSE(intro::isName(word)) << word;
    }
    for (const char* word : {"Jo", "McDonald", "\xC3\x89lodie", "Istanbul"}) EXPECT_TRUE(intro::isName(word)) << word;
}

TEST(SpeakerIntroductionsDetect, ReadsTheIntroductionOfOneText) {
    struct Case {
        const char* text;
        Reading expected;
    };
    const std::vector<Case> cases = {
        {"Hi everyone, I'm Sarah.", directly("Sarah")},
        {"I'm good", std::nullopt},
        {"I'm Good", std::nullopt},
        {"I'm Sarah excited to be here", std::nullopt},
        {"I'm Sarah from Acme", directly("Sarah")},
        {"My name's Tom Baker", directly("Tom Baker")},
        {"Hello my name is Tom", directly("Tom")},
        {"I'm Sarah's assistant", std::nullopt},
        {"I'm JJ", std::nullopt},
        {"I'm J", std::nullopt},
        {"I'm Ok", std::nullopt},
        {"This is Priya from the design team", indirectly("Priya")},
        {"This is Alex, our new designer", std::nullopt},
        {"Hello, this is Alex", indirectly("Alex")},
        {"This is Alex", std::nullopt},
        {"Dana here", indirectly("Dana")},
        {"The numbers look fine. Dana here", std::nullopt},
        {"Hi. The numbers look fine. Dana here", indirectly("Dana")},
        {"Dana here. I'm Priya", directly("Priya")},
        // Leading greetings and fillers, in any case, come off the clause.
        {"Hey everyone I'm Sarah", directly("Sarah")},
        {"well I'm Sarah", directly("Sarah")},
        {"Good morning team I'm Sarah", directly("Sarah")},
        {"YEAH I'm Sarah", directly("Sarah")},
        {"Folks I'm Sarah", directly("Sarah")},
        {"Thanks I'm Sarah", std::nullopt},
        {"I\xE2\x80\x99m Sarah", directly("Sarah")},  // U+2019
        // More of the same rules.
        {"you can call me Bea", directly("Bea")},
        {"I\xC2\xA0\xC2\xA0"
         "am\nNadia  Okafor",
         directly("Nadia Okafor")},  // any white space between words
        {"I'm\tSarah", directly("Sarah")},
        {"My name is  Tom  Baker", directly("Tom Baker")},
        {"My name is\x0BTom", directly("Tom")},
        {"I\xE3\x80\x80"
         "am Nadia",
         directly("Nadia")},  // U+3000
        {"I\xC2\xA0"
         "am Nadia",
         directly("Nadia")},                                         // one U+00A0
        {"Dana\xE2\x80\x83here", indirectly("Dana")},                // U+2003
        {"My name is\xE2\x80\xA8Tom Baker", directly("Tom Baker")},  // U+2028
        {"Dana\r\nhere", indirectly("Dana")},
        // Case: the readings ignore it, except "here" and "speaking".
        {"MY NAME IS Tom", directly("Tom")},
        {"I AM Nadia", directly("Nadia")},
        {"JUST CALL ME Bea", directly("Bea")},
        {"THIS IS Priya from the design team", indirectly("Priya")},
        {"Hello, IT'S Kim", indirectly("Kim")},
        {"Dana HERE", std::nullopt},
        {"Dana Speaking", std::nullopt},
        {"This is Zo\xC3\xAB from design", indirectly("Zo\xC3\xAB")},
        {"\xC3\x89lodie here", indirectly("\xC3\x89lodie")},
        {"Dana here and Sam here", indirectly("Dana")},  // the first indirect one wins
        {"It's Kim, she leads design", std::nullopt},    // presents someone else
        {"Good morning, it's Kim", indirectly("Kim")},
        {"Kim speaking from the car", indirectly("Kim")},
        {"Kim Lee Park here", std::nullopt},  // three capitalised words
        {"", std::nullopt},
        {"?!,,", std::nullopt},
    };
    for (const Case& c : cases) EXPECT_EQ(intro::detect(c.text), c.expected) << c.text;
}

TEST(SpeakerIntroductionsDetect, ClausePiecesWalkedByHandMatchTheExpression) {
    // ASCII text is split without the expression; it must cut where the
    // expression cuts, around runs of marks and the words standing alone.
    const std::vector<std::string> texts = {
        "",
        "Hello",
        "Hi. I'm Sarah.",
        "...Dana here!?",
        "a,,b;:c",
        "and",
        "and and",
        ",and",
        "AND So BuT",
        "sandy android butter also Soho",
        "so_so and1 but-ok",
        "x and_y but",
        "Tom and Jerry, but not Spike; so what?",
        "ends with so",
        "so",
        "but.",
        "9and but9 _so so_",
        "It's Kim: she leads design",
        "I am\tNadia and\nthis is Tom",
        // Not ASCII: the expression itself.
        "Zo\xC3\xAB and Bea",
        "\xC3\xA9so and",
    };
    // The second argument chooses the way of splitting: false allows the walk by hand, true forces
    // the expression.
    for (const std::string& text : texts) {
        EXPECT_EQ(intro::introduction_detail::clausePieces(text, false),
                  intro::introduction_detail::clausePieces(text, true))
            << text;
    }
    // Agreement alone would not notice both ways being wrong alike, so this spells the pieces out.
    // The full stop and "and" are dropped, while the spaces around them stay in the pieces.
    EXPECT_EQ(intro::introduction_detail::clausePieces("Hi. I'm Sarah and Bo", false),
              (std::vector<std::string>{"Hi", " I'm Sarah ", " Bo"}));
}

TEST(SpeakerIntroductionsDetect, TheQuickLookRulesOutOnlyTextsThatIntroduceNobody) {
    // Whatever the quick look lets through, the clauses decide; what it rules
    // out must read as nothing when every clause is searched.
    const std::vector<std::string> texts = {
        "Hi everyone, I'm Sarah.",
        "My name's Tom Baker",
        "MY NAME'S Tom",
        "mY nAmE is Tom",
        "It Is Kim, hello",
        "Hello, IT'S Kim",
        "I Go By Sam",
        "i go by Sam",
        "Please Call Me Bea",
        "JUST CALL ME Bea",
        "you can CALL me Bea",
        "Dana here",
        "Dana  here",
        "Dana\there",
        "Dana\r\nhere",
        "Dana HERE",
        "Kim speaking from the car",
        "Kim Speaking",
        "hello, THIS is Priya from design",
        "I\xE2\x80\x99m Sarah",
        "I  am Nadia",
        "I\tam Nadia",
        "I\x0b"
        "am Nadia",
        "I\x0c"
        "am Nadia",
        "I\x1f"
        "am Nadia",
        "my name is\t\tTom",
        "Said my name is Tom",
        "It's Kim",
        "I\xC2\xA0"
        "am Nadia",
        "Hi. I'm Sarah and Bo",
        "and so, my name is Tom",
        "The numbers look fine",
        "Sam there",
        "I mean Sam",
        "my  name is Tom",
        "so. i'm. Tom",
        "It'sKim",
        "Thanks, talk soon",
        "",
        "?!,,",
        "Zo\xC3\xAB and Bea",
        // Beyond ASCII: the readings that ignore case match by folding.
        "thi\xC5\xBF i\xC5\xBF Priya from design",
        "Hello, \xC4\xB0T'S Kim",
        "\xC4\xB0'm Sam",
        "Hi, I'm Zo\xC3\xAB",
        "Zo\xC3\xAB here",
        "The caf\xC3\xA9 is open",
        "MY NAME \xC4\xB0S Tom",
        "\xC3\x89lodie speaking",
        "I\xE3\x80\x80"
        "am Nadia",
        "My name is\xE2\x80\xA8Tom Baker",
    };
    // If the quick look wrongly ruled a text out, one side would hold nothing and the other a
    // name. Rows that introduce nobody matter too, since both sides must then be empty.
    for (const std::string& text : texts) {
        EXPECT_EQ(intro::introduction_detail::detect(text, true), intro::introduction_detail::detect(text, false))
            << text;
    }
    // Openings cut short at the text's end, or broken by another letter.
    for (const char* text : {"The numbers look fine", "Sam was away", "I mean Sam", "Thanks, talk soon", "", "my nam",
                             "so call m", "thi", "i a", "it i", "it' s", "i go b", "my_name", "I'd", "tHis-is"}) {
        // "my nam" and "i go b" end inside an opening, so a comparison that looks ahead has to
        // stop at the end of the text.
        EXPECT_FALSE(intro::introduction_detail::mayIntroduce(text)) << text;
    }
    // Each opening in any case, at the start, inside and at the very end.
    for (const char* text :
         {"MY NAME is", "I Go By", "x it is", "Dana here", "thi\xC5\xBF is", "Zo\xC3\xAB here", "my name", "I'M",
          "oh i am", "so I GO BY", "CALL ME", "xcall mex", "This Is", "IT'S", "well, It Is"}) {
        // A pass only means that the clauses get searched, so passing too much costs time and not
        // correctness. "xcall mex" passes although "call me" sits inside longer letters there.
        EXPECT_TRUE(intro::introduction_detail::mayIntroduce(text)) << text;
    }
    // Letters beyond ASCII are no reason to pass by themselves: this text is ruled out, while "Zoë
    // here" above goes through.
    EXPECT_FALSE(intro::introduction_detail::mayIntroduce("The caf\xC3\xA9 is open"));
}

TEST(SpeakerIntroductionsDetect, HugeTextEndsAndFindsTheLateIntroduction) {
    // The filler is 34 bytes long, so the loop stops after 30,841 rounds, just above 1 MiB. Each
    // round holds "and", "so", a comma and a semicolon, which makes the number of clauses very
    // large as well.
    std::string text;
    while (text.size() < 1u << 20) text += "and so, we talked about the plan; ";
    // The only introduction stands in the last clause, so the search cannot finish early and has
    // to get through the whole text.
    text += "my name is Tom";
    EXPECT_EQ(intro::detect(text), directly("Tom"));
}

TEST(SpeakerIntroductionsDetect, ThreadsStartingColdAgree) {
    const std::vector<std::string> texts = {"Hi everyone, I'm Sarah.", "Dana here", "This is Alex",
                                            "My name's Tom Baker"};
    // All eight slots exist before the first thread starts, and the outer vector is not resized
    // afterwards. Each thread appends to its own slot, so no lock is needed.
    std::vector<std::vector<Reading>> seen(8);
    std::vector<std::thread> threads;
    for (auto& out : seen) {
        // Capturing out by reference binds to the slot in seen, not to something that ends with
        // the loop round. Both seen and texts outlive the threads, which are joined below.
        threads.emplace_back([&texts, &out] {
            for (const std::string& text : texts) out.push_back(intro::detect(text));
        });
    }
    // The results may be read only after every join; before that a thread could still be appending
    // to its slot.
    for (std::thread& thread : threads) thread.join();
    for (const auto& out : seen) {
        EXPECT_EQ(out,
                  (std::vector<Reading>{directly("Sarah"), indirectly("Dana"), std::nullopt, directly("Tom Baker")}));
    }
}

// --- names ---

struct Said {
    std::string speaker;  // empty for an annotation without a speaker
    double startMs;
    std::string text;
    // The defaults describe the ordinary case, a final microphone passage with a known speaker, so
    // a row in a table names only what departs from it.
    std::string source = "microphone";
    SpeakerStatus status = SpeakerStatus::known;
    bool isFinal = true;
};

// The two lists run in parallel as built: annotation i belongs to passage i. A test may then break
// that pairing on purpose.
struct Spoken {
    std::vector<SpeakerSegment> passages;
    std::vector<SpeakerAnnotation> annotations;
};

// Turns each line into a passage of one second and an annotation with the same source, segment id
// and times, so that the two can be joined. Ids follow the position in the list, "p0", "p1" and so
// on, whatever the start times are.
Spoken spoken(const std::vector<Said>& said) {
    Spoken out;
    for (std::size_t i = 0; i < said.size(); ++i) {
        const Said& s = said[i];
        out.passages.push_back(
            passage("p" + std::to_string(i), s.source, s.startMs, s.startMs + 1'000, s.text, std::nullopt, s.isFinal));
        std::optional<std::string> speaker;
        // Unknown and overlapping speech gets no speaker at all. A known status with an empty
        // string still gets a speaker whose id is empty, which is a separate case for the code
        // under test.
        if (s.status == SpeakerStatus::known) speaker = s.speaker;
        out.annotations.push_back(SpeakerAnnotation{s.source, out.passages.back().id, s.startMs, s.startMs + 1'000,
                                                    s.status, speaker, std::nullopt, false});
    }
    return out;
}

// The passage number is the position in the said list, and the id is built from it in the same way
// as in spoken(). It is not the rank by start time.
intro::Introduction introduced(std::string name, std::string strength, std::size_t passage, double startMs,
                               std::string source = "microphone") {
    return {std::move(name), std::move(strength), std::move(source), "p" + std::to_string(passage), startMs};
}

TEST(SpeakerIntroductionsNames, OneIntroductionPerSpeaker) {
    using Pairs = std::vector<std::pair<std::string, intro::Introduction>>;
    struct Case {
        const char* name;
        std::vector<Said> said;
        Pairs expected;
    };
    // Name and place may come from different passages. In the first row "Sam Lee" is said at
    // 40,000 ms in p0 and "Sam" at 10,000 ms in p1; the result takes the longer name but points to
    // p1 and 10,000. Between speakers on one source, "Sam" and "Sam Lee" count as the same name: a
    // lone direct introduction beats an indirect one, and two of equal strength cancel each other.
    const std::vector<Case> cases = {
        {"the longest agreeing name, at the earliest passage",
         {{"A", 40'000, "I'm Sam Lee"}, {"A", 10'000, "I'm Sam"}},
         {{"A", introduced("Sam Lee", "direct", 1, 10'000)}}},
        {"a shorter later name changes nothing",
         {{"A", 10'000, "I'm Sam Lee"}, {"A", 40'000, "I'm Sam"}},
         {{"A", introduced("Sam Lee", "direct", 0, 10'000)}}},
        {"disagreeing names lose the speaker its introduction",
         {{"A", 10'000, "I'm Sam"}, {"A", 20'000, "I'm Tom"}, {"B", 30'000, "I'm Ada"}},
         {{"B", introduced("Ada", "direct", 2, 30'000)}}},
        {"an indirect name is ignored beside a direct one",
         {{"A", 5'000, "Tom here"}, {"A", 10'000, "I'm Sam"}},
         {{"A", introduced("Sam", "direct", 1, 10'000)}}},
        {"only indirect names still choose one",
         {{"A", 5'000, "Tom here"}},
         {{"A", introduced("Tom", "indirect", 0, 5'000)}}},
        {"equal times keep annotation order",
         {{"A", 5'000, "I'm Sam"}, {"A", 5'000, "I'm Sam Lee"}},
         {{"A", introduced("Sam Lee", "direct", 0, 5'000)}}},
        {"one direct wins the clash on one source",
         {{"A", 1'000, "I'm Sam Lee"}, {"B", 2'000, "Sam here"}},
         {{"A", introduced("Sam Lee", "direct", 0, 1'000)}}},
        {"two direct ones both lose",
         {{"A", 1'000, "I'm Sam Lee"}, {"B", 2'000, "I'm sam"}, {"B", 3'000, "I'm SAM"}, {"C", 4'000, "I'm Sam"}},
         {}},
        {"two indirect ones both lose", {{"A", 1'000, "Sam here"}, {"B", 2'000, "Sam here"}}, {}},
        {"different sources do not clash",
         {{"A", 1'000, "I'm Sam Lee"}, {"B", 2'000, "I'm Sam", "system-audio"}},
         {{"A", introduced("Sam Lee", "direct", 0, 1'000)},
          {"B", introduced("Sam", "direct", 1, 2'000, "system-audio")}}},
        {"speakers in the order of their first introduction",
         {{"B", 9'000, "I'm Bo"}, {"A", 1'000, "I'm Ada"}},
         {{"B", introduced("Bo", "direct", 0, 9'000)}, {"A", introduced("Ada", "direct", 1, 1'000)}}},
        {"no speaker, unknown, overlap, empty id and not final give nothing",
         {{"", 1'000, "I'm Ada", "microphone", SpeakerStatus::unknown},
          {"", 2'000, "I'm Ada", "microphone", SpeakerStatus::overlap},
          {"", 3'000, "I'm Ada"},
          {"D", 4'000, "I'm Ada", "microphone", SpeakerStatus::known, false}},
         {}},
    };
    for (const Case& c : cases) {
        const Spoken s = spoken(c.said);
        // The result is compared as an ordered list, so the order of the speakers is checked too.
        // It follows the annotations and not the clock: B at 9,000 ms comes before A at 1,000 ms
        // when B is listed first.
        EXPECT_EQ(intro::names(s.passages, s.annotations), c.expected) << c.name;
    }
}

TEST(SpeakerIntroductionsNames, AnnotationsWithoutPassagesAndRepeatedKeys) {
    Spoken s = spoken({{"A", 1'000, "I'm Ada"}, {"B", 2'000, "I'm Bo"}});
    // B's annotation now points to no passage, so there is no text to read and B drops out of the
    // result without disturbing A.
    s.annotations[1].segmentId = "missing";
    // A later passage under the same key replaces the earlier one.
    s.passages.push_back(passage("p0", "microphone", 1'000, 2'000, "I'm Eve"));
    EXPECT_EQ(intro::names(s.passages, s.annotations),
              (std::vector<std::pair<std::string, intro::Introduction>>{{"A", introduced("Eve", "direct", 0, 1'000)}}));
}

}  // namespace
}  // namespace orvane
