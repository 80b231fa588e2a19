// Rewrites docs/renderer-calls.md from the gateway's method table and the
// rows of UIMethodRecords (the target renderer-calls-page); the test
// CheckRendererCallsPage fails while the committed page differs.
//   orvane-renderer-calls PAGE
#include <exception>
#include <fstream>
#include <iostream>

#include "RendererCalls/RendererCallsPage.hpp"

int main(int argc, char** argv) {
    try {
        if (argc != 2) {
            std::cerr << "usage: orvane-renderer-calls PAGE\n";
            return 2;
        }
        const orvane::RendererCallsPage::Made made = orvane::RendererCallsPage::make();
        for (const std::string& problem : made.problems)
            std::cerr << "src/CoreDomain/UI/UIMethodRecords.cpp: " << problem << "\n";
        if (!made.problems.empty()) return 1;
        std::ofstream out(argv[1], std::ios::binary | std::ios::trunc);
        out << made.page;
        out.close();
        if (out) return 0;
        std::cerr << "could not write " << argv[1] << "\n";
    } catch (const std::exception& error) {
        std::cerr << "orvane-renderer-calls: " << error.what() << "\n";
    } catch (...) {
        std::cerr << "orvane-renderer-calls: failed\n";
    }
    return 1;
}
