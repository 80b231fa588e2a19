// Writes or checks docs/renderer-calls.md: one line for each entry of the
// gateway's method table, with the records of UIMethodRecords.
//   orvane-renderer-calls --write PAGE   rewrites the page
//   orvane-renderer-calls --check PAGE   fails when the page differs
// Either fails when a table entry has no row, a row names no entry, or a row
// names a record that core.schema.json does not define.
#include <cctype>
#include <exception>
#include <fstream>
#include <iostream>
#include <iterator>
#include <memory>
#include <optional>
#include <set>
#include <sstream>
#include <string>
#include <string_view>
#include <vector>

#include "CoreDomain/UI/UIGatewayHandler.hpp"
#include "CoreDomain/UI/UIMethodRecords.hpp"
#include "CoreDomain/Work/AudioWork.hpp"
#include "CoreProtocol/JSONValue.hpp"
#include "CoreProtocol/ProtocolResources.hpp"

namespace {

using orvane::UIMethodRecords;

constexpr std::string_view rewrite = "cmake --build build/test --target renderer-calls-page";

constexpr std::string_view head = R"(# The renderer's calls

<!-- Generated from the gateway's method table and src/CoreDomain/UI/UIMethodRecords.cpp; do not edit.
`cmake --build build/test --target renderer-calls-page` rewrites it, and the test CheckRendererCallsPage fails when it differs. -->

Every method of the gateway's table, in its order, with the record of what it
takes and of what it answers. A record's name is that of its `$defs` entry in
the schema the build writes beside the executable, `core.schema.json` (see
[shell.md](shell.md)), made from `src/CoreProtocol/Records/`: the type's own
name, unless its `"definition"` gives another.

- **params**: "none" is absent params, null or `{}`. "`request`" is the params
  `{"request": ...}` (`UiRequest`) and the record is that of the value under
  `request`; "optional" means the params may also be none. "params" means the
  params themselves, without `request`. "passes on to `m`" means the gateway
  hands the request to the method `m` of the core, adding what the open library
  gives (its `root`, an audio store): the record is then that of `m`'s request
  or params. "no record" means that no record says it: the family in
  `src/CoreDomain/UI/UI*Methods.cpp`, or the method it passes on to, checks it
  member by member.
- **answer**: the record of the result. Type texts are those of the record
  files: `[T]` a list, `T?` a `T` or null, `[text: T]` an object of `T`s;
  `null` and `{}` are those values; "no record" means that no record says it.
- A call that fails answers -32000 and a sentence for the user, also for params
  its record refuses (`library.session.open` and `shell.respond` answer those
  with -32602).

| method | params | answer |
|---|---|---|
)";

std::string code(std::string_view text) { return "`" + std::string(text) + "`"; }

std::string paramsText(const UIMethodRecords::Row& row) {
    using Takes = UIMethodRecords::Takes;
    if (row.takes == Takes::nothing) return "none";
    std::string text = row.takes == Takes::params ? "params" : code("request");
    if (row.takes == Takes::optionalRequest) text += " (optional)";
    if (!row.passesTo.empty())
        text += (row.takes == Takes::params ? " pass on to " : " passes on to ") + code(row.passesTo);
    text += row.record.empty() ? ", no record" : ": " + code(row.record);
    return text;
}

std::string answerText(const UIMethodRecords::Row& row) { return row.answer.empty() ? "no record" : code(row.answer); }

// The capitalised names of a type text: the records it refers to.
std::vector<std::string> recordNames(std::string_view text) {
    std::vector<std::string> names;
    std::size_t at = 0;
    while (at < text.size()) {
        if (std::isupper(static_cast<unsigned char>(text[at])) != 0 &&
            (at == 0 || std::isalnum(static_cast<unsigned char>(text[at - 1])) == 0)) {
            std::size_t end = at;
            while (end < text.size() && std::isalnum(static_cast<unsigned char>(text[end])) != 0) ++end;
            names.emplace_back(text.substr(at, end - at));
            at = end;
        } else {
            ++at;
        }
    }
    return names;
}

std::optional<std::string> readFile(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    if (!in) return std::nullopt;
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

int run(int argc, char** argv) {
    if (argc != 3 || (std::string_view(argv[1]) != "--write" && std::string_view(argv[1]) != "--check")) {
        std::cerr << "usage: orvane-renderer-calls --write|--check PAGE\n";
        return 2;
    }
    const bool write = std::string_view(argv[1]) == "--write";
    const std::string path = argv[2];

    const auto gateway = orvane::UIGatewayHandler::make(std::make_shared<orvane::AudioWork>(), nullptr, std::nullopt,
                                                        false, [] { return std::string("id"); });
    std::vector<std::string> table;
    for (const orvane::CoreMethod& entry : gateway->methods()) table.push_back(entry.name);

    const orvane::JSONValue schema = orvane::JSONValue::parse(orvane::protocolResourceText("core.schema", "json"));
    const orvane::JSONValue::Object* defs = schema.objectMember("$defs");
    if (defs == nullptr) {
        std::cerr << "core.schema.json has no $defs\n";
        return 1;
    }

    std::vector<std::string> problems;
    const auto rows = UIMethodRecords::rows();
    std::set<std::string_view> rowNames;
    for (const auto& row : rows) {
        if (!rowNames.insert(row.method).second) problems.push_back(std::string(row.method) + ": two rows");
        for (std::string_view text : {row.record, row.answer}) {
            for (const std::string& name : recordNames(text))
                if (!defs->contains(name))
                    problems.push_back(std::string(row.method) + ": no record " + name + " in core.schema.json");
        }
    }
    const std::set<std::string_view> tableNames(table.begin(), table.end());
    for (const std::string& name : table)
        if (!rowNames.contains(name)) problems.push_back(name + ": in the gateway's table, without a row");
    for (const auto& row : rows)
        if (!tableNames.contains(row.method))
            problems.push_back(std::string(row.method) + ": a row, not in the gateway's table");
    if (problems.empty()) {
        for (std::size_t i = 0; i < table.size(); ++i) {
            if (rows[i].method != table[i]) {
                problems.push_back("the rows are not in table order from " + table[i]);
                break;
            }
        }
    }
    if (!problems.empty()) {
        for (const std::string& problem : problems)
            std::cerr << "src/CoreDomain/UI/UIMethodRecords.cpp: " << problem << "\n";
        return 1;
    }

    std::ostringstream page;
    page << head;
    for (const auto& row : rows)
        page << "| " << code(row.method) << " | " << paramsText(row) << " | " << answerText(row) << " |\n";

    if (write) {
        std::ofstream out(path, std::ios::binary | std::ios::trunc);
        out << page.str();
        out.close();
        if (!out) {
            std::cerr << "could not write " << path << "\n";
            return 1;
        }
        return 0;
    }
    const std::optional<std::string> committed = readFile(path);
    if (committed == page.str()) return 0;
    std::cerr << path << " differs from the gateway's method table and its records; rewrite it with\n    " << rewrite
              << "\nand commit it.\n";
    if (committed) {
        std::istringstream have(*committed);
        std::istringstream want(page.str());
        std::string a;
        std::string b;
        for (int line = 1;; ++line) {
            const bool moreA = static_cast<bool>(std::getline(have, a));
            const bool moreB = static_cast<bool>(std::getline(want, b));
            if (!moreA && !moreB) break;
            if (!moreA || !moreB || a != b) {
                std::cerr << "first difference at line " << line << ":\n  page:      " << (moreA ? a : "(end)")
                          << "\n  generated: " << (moreB ? b : "(end)") << "\n";
                break;
            }
        }
    }
    return 1;
}

}  // namespace

int main(int argc, char** argv) {
    try {
        return run(argc, argv);
    } catch (const std::exception& error) {
        std::cerr << "orvane-renderer-calls: " << error.what() << "\n";
    } catch (...) {
        std::cerr << "orvane-renderer-calls: failed\n";
    }
    return 1;
}
