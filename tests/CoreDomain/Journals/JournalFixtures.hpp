#pragma once

#include <sys/stat.h>

#include <cstddef>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "CoreDomain/Journals/JournalStore.hpp"

// Small fixtures shared by the journals tests.
namespace orvane::journal_fixtures {

// Distinct lower-case UUIDs: the last twelve digits count up.
inline std::string numberedID(std::size_t n) {
    const std::string digits = std::to_string(n);
    return "00000000-0000-4000-8000-" + std::string(12 - digits.size(), '0') + digits;
}

inline std::string slurp(const std::filesystem::path& path) {
    std::ifstream in(path, std::ios::binary);
    std::stringstream bytes;
    bytes << in.rdbuf();
    return bytes.str();
}

inline void put(const std::filesystem::path& path, const std::string& bytes) {
    std::ofstream(path, std::ios::binary | std::ios::trunc) << bytes;
}

// The file bytes the store writes for a book.
inline std::string fileText(const JournalBook& book) { return JournalStore::json(book).compact() + "\n"; }

inline std::vector<std::string> names(const std::filesystem::path& folder) {
    std::vector<std::string> found;
    for (const auto& entry : std::filesystem::directory_iterator(folder))
        found.push_back(entry.path().filename().string());
    return found;
}

// A journal by hand with `members` numbered meetings from `firstMember` on.
inline Journal journalWith(std::size_t n, std::size_t members = 0, std::size_t firstMember = 0) {
    Journal journal{numberedID(1'000'000 + n),
                    "Journal " + std::to_string(n),
                    JournalTheme::composition,
                    1714557600000,
                    std::nullopt,
                    {}};
    for (std::size_t i = 0; i < members; ++i) journal.meetings.push_back({numberedID(firstMember + i), 1714557600000});
    return journal;
}

}  // namespace orvane::journal_fixtures
