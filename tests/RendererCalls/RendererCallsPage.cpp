#include "RendererCalls/RendererCallsPage.hpp"

#include <cctype>
#include <memory>
#include <set>
#include <sstream>

#include "CoreDomain/UI/UIGatewayHandler.hpp"
#include "CoreDomain/UI/UIMethodRecords.hpp"
#include "CoreDomain/Work/AudioWork.hpp"
#include "CoreProtocol/JSONValue.hpp"
#include "CoreProtocol/ProtocolResources.hpp"

namespace orvane {
namespace {

constexpr std::string_view head = R"(# The renderer's calls

<!-- Generated from the gateway's method table and src/CoreDomain/UI/UIMethodRecords.cpp; do not edit.
`cmake --build build/test --target renderer-calls-page` rewrites it, and the tests CheckRendererCallsPage fail when it differs, or when a row's records are not what the running core takes and answers. -->

Every method of the gateway's table, in its order, with the record of what it
takes and of what it answers. A record's name is that of its `$defs` entry in
the schema the build writes beside the executable, `core.schema.json` (see
[shell.md](shell.md)), made from `src/CoreProtocol/Records/`: the type's own
name, unless its `"definition"` gives another.

- **params**: "none" is absent params, null or `{}`; the rows of
  `ui.meetingAssistant.` and `ui.calendar.` take only an object, and answer null
  with -32000 "Untrusted meeting assistance request.". "`request`" is the params
  `{"request": ...}` (`UiRequest`) and the record is that of the value under
  `request`; "optional" means the params may also be none. "params" means the
  params themselves, without `request`. "passes on to `m`" means the gateway
  hands the request whole to the method `m` of the core, as its params or as one
  of their members (under a `request` of its own, say), adding what the open
  library gives (its `root`, an audio store): the record is still that of what
  the renderer sends, never `m`'s params, and a row without it hands no request
  whole to a method. "passes on to `m` and `n`" means it hands the request
  whole to both, in that order. "no record"
  means that no record says it: the family in `src/CoreDomain/UI/UI*Methods.cpp`,
  or the method it passes on to, checks it member by member.
- **answer**: the record of the result. Type texts are those of the record
  files: `[T]` a list, `T?` a `T` or null, `[text: T]` an object of `T`s;
  `null` and `{}` are those values; "no record" means that no record says it.
- A call that fails answers -32000 and a sentence for the user, also for params
  its record refuses; `library.session.open`, `library.session.close`,
  `shell.respond` and the rows of `ui.storage.` answer those with -32602, and
  `ui.rendererHealth.report` answers `{}` to any. Params that are neither an
  object, a list nor null (a number, say) are answered -32602 "Invalid params."
  on every row.

| method | params | answer |
|---|---|---|
)";

std::string code(std::string_view text) { return "`" + std::string(text) + "`"; }

std::string paramsText(const UIMethodRecords::Row& row) {
    using Takes = UIMethodRecords::Takes;
    if (row.takes == Takes::nothing) return "none";
    std::string text = row.takes == Takes::params ? "params" : code("request");
    if (row.takes == Takes::optionalRequest) text += " (optional)";
    const auto callees = row.passesTo.names();
    for (std::size_t i = 0; i < callees.size(); ++i) {
        if (i == 0) text += row.takes == Takes::params ? " pass on to " : " passes on to ";
        text += (i == 0 ? "" : " and ") + code(callees[i]);
    }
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

}  // namespace

RendererCallsPage::Made RendererCallsPage::make() {
    const auto gateway = UIGatewayHandler::make(std::make_shared<AudioWork>(), nullptr, std::nullopt, false,
                                                [] { return std::string("id"); });
    std::vector<std::string> table;
    for (const CoreMethod& entry : gateway->methods()) table.push_back(entry.name);

    const JSONValue schema = JSONValue::parse(protocolResourceText("core.schema", "json"));
    const JSONValue::Object* defs = schema.objectMember("$defs");
    if (defs == nullptr) return {"", {"core.schema.json has no $defs"}};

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
    if (!problems.empty()) return {"", problems};

    std::ostringstream page;
    page << head;
    for (const auto& row : rows)
        page << "| " << code(row.method) << " | " << paramsText(row) << " | " << answerText(row) << " |\n";

    return {page.str(), {}};
}

}  // namespace orvane
