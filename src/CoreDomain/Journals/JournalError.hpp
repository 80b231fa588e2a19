#pragma once

#include <string>
#include <utility>

#include "CoreDomain/Errors/CoreRPCFailure.hpp"

namespace orvane {

// The one error of the journals area: a message the user reads and the
// JSON-RPC code it reaches the caller with. Each message has its maker here.
struct JournalError : CoreRPCFailure {
    JournalError(std::string message, int rpcCode) : CoreRPCFailure(std::move(message), rpcCode) {}

    // Malformed params, or meeting ids that are not UUIDs or repeat.
    static JournalError invalidRequest() { return {"Invalid journal request.", -32602}; }
    static JournalError invalidName() { return {"Name the journal with 1 to 100 characters on one line.", -32000}; }
    static JournalError relativeFolder() { return {"The journals folder must be absolute.", -32000}; }
    static JournalError tooManyJournals() { return {"Orvane keeps at most 500 journals. Remove one first.", -32000}; }
    static JournalError tooManyMeetings() { return {"A journal holds at most 5,000 meetings.", -32000}; }
    static JournalError journalRemoved() { return {"That journal was removed. Open Journals again.", -32000}; }
    // "journals.json" is not a single-link regular file within the limit, or not a journals document.
    static JournalError unreadable() {
        return {"The journals file could not be read. Orvane kept it as it is and will not change it.", -32000};
    }
    // Every other file failure, and a file or folder that changed during a save.
    static JournalError notSaved() {
        return {"Journals could not be saved. Check that the Orvane settings folder can be written to, then try again.",
                -32000};
    }

    friend bool operator==(const JournalError& a, const JournalError& b) {
        return a.message() == b.message() && a.rpcCode() == b.rpcCode();
    }
};

}  // namespace orvane
