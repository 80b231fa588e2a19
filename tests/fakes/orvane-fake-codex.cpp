// A double of the Codex CLI.
//
// "--version" prints the scenario's "version" mode: its "stdout" as given,
// else "codex-cli " + its "version" (default 0.55.0) and a line feed; faults
// as FakeTool.hpp describes.
//
// "app-server" speaks newline-delimited JSON-RPC on standard input and
// output, under the scenario's "appServer" mode. Its effective configuration
// is the mode's "config" (MCP servers under "mcp_servers", any other keys),
// then "config.toml" of CODEX_HOME, then each "--disable" and "-c" argument
// in order, so lock-down checks pass only when the command line is right.
// Requests are answered by id with defaults: one default model (or the
// "models" pages), a signed-in account once "auth.json" exists in CODEX_HOME,
// the mode's "skills" for the asked folder, an empty ephemeral read-only
// thread, a sign-in URL on "signInHost" completed when "loginTrigger" exists,
// and a brief turn citing the first passage id of its input.
// Faults of the mode:
// - "answers"[method] replaces a result, "errors"[method] answers with that
//   error, "withhold" lists methods left unanswered, "stringIds" answers
//   with the id as a string;
// - "before"[method] and "after"[method]: raw messages sent around the
//   answer; "extraNotifications": that many "x/ignored" notices before each
//   answer; "delays"[method]: milliseconds before answering;
// - "turnAnswer": the final agent message text; "holdTurn": the turn waits
//   for "turn/interrupt"; "commentary": that many commentary messages first;
// - "script": raw writes in place of the answer to the first line read, each
//   {"text"} or {"hex"} after an optional "pauseMs"; "exitAfterScript";
// - "stderrBytes" (count of "x") and "stderrText" at start;
// - "holdAfterInput": keep running after standard input ends; "exitOnTerm":
//   the terminate signal exits with status 0; "exitOnLine": exit with status 0
//   when that many lines have been read;
// - "ignoreTerm", "grandchild", "sleep" as FakeTool.hpp describes.
// It exits 0 when its input closes. The log gets the run record at start and
// then one {"pid","read"} record per line read.

#include <csignal>
#include <cstdlib>

#include "CoreJS/JSValue.hpp"
#include "FakeTool.hpp"

namespace {

using orvane::JSObject;
using orvane::JSONValue;
using orvane::JSValue;
using namespace orvane::fake;

// Turns two hex digits into one byte, so "c3a9" gives the two bytes of one UTF-8 character. This
// lets a script cut a character in half, which a JSON string cannot express. An odd last digit is
// dropped.
std::string fromHex(const std::string& hex) {
    std::string bytes;
    for (std::size_t at = 0; at + 1 < hex.size(); at += 2) {
        bytes.push_back(static_cast<char>(std::stoi(hex.substr(at, 2), nullptr, 16)));
    }
    return bytes;
}

// Converts between the two JSON types by way of text. A missing member becomes a default JSValue,
// so callers test for an array or object instead of for a null pointer.
JSValue ordered(const JSONValue* value) { return value != nullptr ? JSValue::parse(value->serialized()) : JSValue(); }

void appendLog(const JSONValue& scenario, const JSONValue& record) {
    const std::string log = textOr(member(&scenario, "log"), "");
    if (log.empty()) return;
    const std::string line = record.serialized() + "\n";
    // Append mode puts the record at the current end of the file even when other processes write
    // to the same log, and the record goes out in a single write. A log that cannot be opened or
    // written does not stop the double.
    const int fd = ::open(log.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0600);
    if (fd < 0) return;
    if (::write(fd, line.data(), line.size()) < 0) {
    }
    ::close(fd);
}

// The line feed is the frame of the protocol: one compact message per line.
void send(const JSValue& message) { writeOut(message.compact() + "\n"); }

// Within a step the pause comes first, then "hex", then "text". No line feed is added, so one
// message can be spread over several steps with pauses between its parts, or several messages can
// share one write.
void runScript(const JSONValue* script) {
    if (script == nullptr || script->array() == nullptr) return;
    for (const JSONValue& step : *script->array()) {
        sleepMs(numberOr(member(&step, "pauseMs"), 0));
        if (const JSONValue* hex = member(&step, "hex")) writeOut(fromHex(textOr(hex, "")));
        if (const JSONValue* text = member(&step, "text")) writeOut(textOr(text, ""));
    }
}

// Items that are not strings are skipped, and a missing or non-array list contains nothing.
bool listed(const JSONValue* list, const std::string& text) {
    if (list == nullptr || list->array() == nullptr) return false;
    for (const JSONValue& item : *list->array()) {
        if (item.string() != nullptr && *item.string() == text) return true;
    }
    return false;
}

// A small reader of the TOML values the command line and config.toml use:
// strings, booleans, integers, arrays and inline tables.
class TomlValue {
public:
    // The text is only viewed, not copied, so it must outlive the reader.
    explicit TomlValue(std::string_view text) : text_(text) {}

    // Reads one value by recursive descent. All levels share the cursor, and a value leaves it
    // just past its own end, so the enclosing array or table can look for a comma or its closing
    // bracket. Text after the outermost value is not looked at.
    JSValue read() {
        skip();
        if (at_ >= text_.size()) throw std::runtime_error("empty value");
        const char c = text_[at_];
        if (c == '"') return JSValue(string());
        if (c == '[') {
            ++at_;
            JSValue::Array items;
            // Blanks are skipped before each test for the closing bracket, so "[ ]" is empty and a
            // trailing comma is accepted. For "[1, 2]" the cursor rests on the comma after 1,
            // steps over it, and rests on the bracket after 2.
            for (skip(); at_ < text_.size() && text_[at_] != ']'; skip()) {
                items.push_back(read());
                skip();
                if (at_ < text_.size() && text_[at_] == ',') ++at_;
            }
            ++at_;
            return JSValue(std::move(items));
        }
        if (c == '{') {
            ++at_;
            JSObject table;
            for (skip(); at_ < text_.size() && text_[at_] != '}'; skip()) {
                // The key is the trimmed text up to the next equals sign. Quotes and dots inside
                // it are kept as they stand, so "{a.b = 1}" sets one key named "a.b", unlike
                // setPath.
                const std::size_t equals = text_.find('=', at_);
                const std::string key(trimmed(text_.substr(at_, equals - at_)));
                at_ = equals + 1;
                table.set(key, read());
                skip();
                if (at_ < text_.size() && text_[at_] == ',') ++at_;
            }
            ++at_;
            return JSValue(std::move(table));
        }
        // A bare word runs to the next comma or closing bracket, and the cursor stays on that
        // character for the enclosing loop to consume. At the top level the word can run to the
        // end of the text.
        const std::size_t end = text_.find_first_of(",]}", at_);
        const std::string word(
            trimmed(text_.substr(at_, end == std::string_view::npos ? std::string_view::npos : end - at_)));
        at_ = end == std::string_view::npos ? text_.size() : end;
        if (word == "true") return JSValue(true);
        if (word == "false") return JSValue(false);
        // Integers become doubles as well. A word that does not start as a number makes stod
        // throw, which the config.toml loop catches to skip the setting.
        return JSValue(std::stod(word));
    }

private:
    static std::string_view trimmed(std::string_view text) {
        while (!text.empty() && text.front() == ' ') text.remove_prefix(1);
        while (!text.empty() && text.back() == ' ') text.remove_suffix(1);
        return text;
    }
    void skip() {
        while (at_ < text_.size() && (text_[at_] == ' ' || text_[at_] == '\t')) ++at_;
    }
    // A basic string is read as the JSON string it also is.
    std::string string() {
        // A backslash advances two characters, so an escaped quote does not end the string. For
        // "a\"b" with its quotes, the scan visits positions 1, 2, 4 and 5 and stops at 5; the
        // slice passed to the JSON parser includes both outer quotes.
        std::size_t end = at_ + 1;
        while (end < text_.size() && text_[end] != '"') end += text_[end] == '\\' ? 2 : 1;
        const JSValue value = JSValue::parse(text_.substr(at_, end + 1 - at_));
        at_ = end + 1;
        return *value.string();
    }

    std::string_view text_;
    std::size_t at_ = 0;
};

// Sets a value at a dotted path by recursing on the part after the first dot. "features.web =
// false" reaches the "features" table, sets "web" in it and keeps its other entries. Every dot
// separates, even one within quotes.
void setPath(JSObject& root, std::string_view dotted, JSValue value) {
    const std::size_t dot = dotted.find('.');
    const std::string head(dotted.substr(0, dot));
    if (dot == std::string_view::npos) {
        root.set(head, std::move(value));
        return;
    }
    const JSValue* existing = root.get(head);
    // The table is copied, changed and put back, because get hands out a pointer to const. A value
    // on the path that is not a table is replaced by a new table.
    JSObject child = existing != nullptr && existing->object() != nullptr ? *existing->object() : JSObject();
    setPath(child, dotted.substr(dot + 1), std::move(value));
    root.set(head, JSValue(std::move(child)));
}

void applySetting(JSObject& config, std::string_view setting) {
    // The first equals sign separates key and value, so the value may contain more of them, as an
    // inline table does. Text without one is ignored.
    const std::size_t equals = setting.find('=');
    if (equals == std::string_view::npos) return;
    std::string_view key = setting.substr(0, equals);
    while (!key.empty() && key.back() == ' ') key.remove_suffix(1);
    setPath(config, key, TomlValue(setting.substr(equals + 1)).read());
}

// A missing file reads as empty text, so a home without config.toml adds no settings.
std::string readFile(const std::string& path) {
    std::ifstream file(path);
    std::stringstream text;
    text << file.rdbuf();
    return text.str();
}

std::string codexHome() {
    const char* home = std::getenv("CODEX_HOME");
    // An unset variable must not reach the std::string as a null pointer. The empty result makes
    // the paths built from it start at the root folder.
    return home != nullptr ? home : "";
}

bool exists(const std::string& path) {
    struct stat st {};
    // A folder counts as existing too, since only the success of stat is asked. The empty path
    // stands for "not configured" and is turned away first.
    return !path.empty() && ::stat(path.c_str(), &st) == 0;
}

// One thread does everything: run reads a line, handle answers it before the next is read, and
// pollLogin gets its turn while no line is waiting. The configuration is built once in the
// constructor and does not change afterwards.
class AppServer {
public:
    AppServer(const JSONValue& scenario, int argc, char** argv)
        : scenario_(scenario), mode_(member(&scenario, "appServer")) {
        // This needs mode_, which the initializer list has set by now.
        buildConfig(argc, argv);
    }

    [[noreturn]] void run() {
        LineInput input;
        const double exitOnLine = numberOr(member(mode_, "exitOnLine"), 0);
        int lines = 0;
        bool first = true;
        for (;;) {
            // The 50 ms time-out lets the loop look for the login trigger while the client is
            // silent. Lines already waiting are handled first, so a busy client delays the sign-in
            // notice.
            const auto line = input.next(50);
            if (!line) {
                if (input.ended()) break;
                pollLogin();
                continue;
            }
            ++lines;
            JSONValue::Object record;
            record["pid"] = JSONValue(static_cast<double>(::getpid()));
            record["read"] = JSONValue(*line);
            // The line is logged before the exit check and before parsing, so the log also shows
            // malformed lines and the one that ends the process. With "exitOnLine" 2 the first
            // line is handled and the second is logged but gets no answer.
            appendLog(scenario_, JSONValue(record));
            if (exitOnLine > 0 && lines >= exitOnLine) std::_Exit(0);
            // The script stands in for the answer to the first line, which is not passed to
            // handle. Without "exitAfterScript" the following lines are handled as usual.
            if (first && member(mode_, "script") != nullptr) {
                first = false;
                runScript(member(mode_, "script"));
                if (const JSONValue* status = member(mode_, "exitAfterScript")) {
                    std::_Exit(static_cast<int>(numberOr(status, 0)));
                }
                continue;
            }
            first = false;
            // A line that is not JSON, or a request whose handling throws, is dropped, and the
            // session goes on with the next line.
            try {
                handle(JSValue::parse(*line));
            } catch (...) {
            }
        }
        while (flag(member(mode_, "holdAfterInput"))) sleepMs(1000);
        finish(mode_, 0);
    }

private:
    // Settings are laid down in layers, and a later one wins: the scenario's "config", then
    // config.toml, then the command line from left to right.
    void buildConfig(int argc, char** argv) {
        JSValue base = ordered(member(mode_, "config"));
        config_ = base.object() != nullptr ? *base.object() : JSObject();
        // Clients reading the configuration find this table even when no server is set up.
        if (!config_.has("mcp_servers")) config_.set("mcp_servers", JSValue(JSObject()));
        // config.toml: top-level keys and [section] tables.
        std::istringstream toml(readFile(codexHome() + "/config.toml"));
        std::string section;
        for (std::string line; std::getline(toml, line);) {
            if (line.empty() || line.front() == '#') continue;
            if (line.front() == '[') {
                // Takes the name between the brackets, so "[features]" gives "features". The table
                // is created at once, so a section without entries still shows up in the
                // configuration.
                section = line.substr(1, line.find(']') - 1);
                // A table the scenario already filled keeps its entries.
                if (!section.empty() && !config_.has(section)) setPath(config_, section, JSValue(JSObject()));
                continue;
            }
            try {
                // The section name is put in front as a path: under "[features]", the line "web =
                // true" is applied as "features.web = true". A value that cannot be read skips
                // just that line.
                applySetting(config_, section.empty() ? line : section + "." + line);
            } catch (...) {
            }
        }
        for (int i = 1; i < argc; ++i) {
            const std::string argument = argv[i];
            // Both options need a following argument, so the last argument cannot start one. The
            // increments below consume the value, which keeps it from being taken for an option
            // itself; other arguments are passed over.
            if (i + 1 >= argc) break;
            if (argument == "--disable")
                setPath(config_, std::string("features.") + argv[++i], JSValue(false));
            else if (argument == "-c")
                applySetting(config_, argv[++i]);
        }
    }

    // Lists the scenario's skills, with "enabled" worked out from the "skills.config" entries of
    // the effective configuration. The same skills are answered whatever folder is asked for; the
    // folder is just echoed.
    JSValue skills(const std::string& cwd) {
        JSValue::Array out;
        const JSValue listed = ordered(member(mode_, "skills"));
        const JSValue* overrides = nullptr;
        if (const JSValue* skillsConfig = config_.get("skills")) overrides = (*skillsConfig)["config"];
        if (listed.array() != nullptr) {
            for (const JSValue& skill : *listed.array()) {
                // Each listed skill must be an object, as its members are copied here without a
                // check.
                JSObject entry = *skill.object();
                bool enabled = true;
                if (overrides != nullptr && overrides->array() != nullptr) {
                    for (const JSValue& item : *overrides->array()) {
                        // Entries match by path, and the last match decides. One without a boolean
                        // "enabled" switches the skill on, and so does having no match at all,
                        // even if the scenario's own skill object says otherwise.
                        if (item["path"] != nullptr && skill["path"] != nullptr && *item["path"] == *skill["path"]) {
                            enabled = item["enabled"] != nullptr ? item["enabled"]->boolean().value_or(true) : true;
                        }
                    }
                }
                entry.set("enabled", JSValue(enabled));
                out.emplace_back(std::move(entry));
            }
        }
        return JSValue::obj({{"data", JSValue(JSValue::Array{JSValue::obj({{"cwd", JSValue(cwd)},
                                                                           {"skills", JSValue(std::move(out))},
                                                                           {"errors", JSValue(JSValue::Array{})}})})}});
    }

    JSValue account() {
        // The presence of the file decides, not its content. It is looked up on each request, so
        // the answer changes as soon as pollLogin has written the file.
        if (exists(codexHome() + "/auth.json")) {
            return JSValue::obj(
                {{"account", JSValue::obj({{"type", "chatgpt"}, {"email", "user@example.test"}, {"planType", "plus"}})},
                 {"requiresOpenaiAuth", true}});
        }
        return JSValue::obj({{"account", JSValue()}, {"requiresOpenaiAuth", true}});
    }

    JSValue models(const JSValue& params) {
        const JSValue pages = ordered(member(mode_, "models"));
        std::size_t index = 0;
        if (const JSValue* cursor = params["cursor"]; cursor != nullptr && cursor->string() != nullptr) {
            // The cursor is one leading character and a page number: "p1" selects the second page,
            // and no cursor the first. A cursor without a number throws, and the request then
            // stays unanswered.
            index = static_cast<std::size_t>(std::stoul(cursor->string()->substr(1)));
        }
        // The page is the complete result, so the scenario's pages carry their own "nextCursor".
        // Past the last page the default model is answered with a null cursor, which ends the
        // paging.
        if (pages.array() != nullptr && index < pages.array()->size()) return (*pages.array())[index];
        return JSValue::obj(
            {{"data",
              JSValue(JSValue::Array{JSValue::obj({{"id", "gpt-5"},
                                                   {"model", "gpt-5"},
                                                   {"displayName", "GPT-5"},
                                                   {"hidden", false},
                                                   {"isDefault", true},
                                                   {"inputModalities", JSValue(JSValue::Array{"text", "image"})}})})},
             {"nextCursor", JSValue()}});
    }

    // Echoes the folder, model and approval settings the client asked for, so it can compare them
    // with its request. The sandbox is fixed as read-only without network and does not follow the
    // request.
    JSValue thread(const JSValue& params) {
        const JSValue cwd = params["cwd"] != nullptr ? *params["cwd"] : JSValue("/");
        return JSValue::obj(
            {{"thread", JSValue::obj({{"id", threadId},
                                      {"cwd", cwd},
                                      {"modelProvider", "openai"},
                                      {"ephemeral", true},
                                      {"path", JSValue()},
                                      {"turns", JSValue(JSValue::Array{})}})},
             {"model", params["model"] != nullptr ? *params["model"] : JSValue()},
             {"modelProvider", "openai"},
             {"cwd", cwd},
             {"approvalPolicy", params["approvalPolicy"] != nullptr ? *params["approvalPolicy"] : JSValue()},
             {"approvalsReviewer", params["approvalsReviewer"] != nullptr ? *params["approvalsReviewer"] : JSValue()},
             {"sandbox", JSValue::obj({{"type", "readOnly"}, {"networkAccess", false}})},
             {"instructionSources", JSValue(JSValue::Array{})}});
    }

    JSValue login() {
        // Starting only sets the flag; pollLogin completes the sign-in later. A trigger file that
        // already exists therefore has no effect until a login is asked for.
        loginStarted_ = true;
        // The default host lies under the reserved "invalid" domain, which does not resolve.
        const std::string host = textOr(member(mode_, "signInHost"), "signin.invalid");
        return JSValue::obj({{"type", "chatgpt"},
                             {"loginId", loginId},
                             {"authUrl", JSValue("https://" + host + "/oauth/authorize?client_id=app&state=s1")}});
    }

    void pollLogin() {
        const std::string trigger = textOr(member(mode_, "loginTrigger"), "");
        if (!loginStarted_ || loginDone_ || trigger.empty() || !exists(trigger)) return;
        // Set before the notice goes out, so one process completes the sign-in once, even though
        // the trigger file stays in place and is polled again.
        loginDone_ = true;
        const std::string path = codexHome() + "/auth.json";
        // The file is written before the notice is sent, because a client may ask for the account
        // as soon as it hears of the completion. The mode given to open applies just to a new
        // file; fchmod also narrows an existing one.
        const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
        if (fd >= 0) {
            const std::string text = "{\"tokens\":{}}\n";
            if (::write(fd, text.data(), text.size()) < 0) {
            }
            ::fchmod(fd, 0600);
            ::close(fd);
        }
        send(JSValue::obj({{"method", "account/login/completed"},
                           {"params", JSValue::obj({{"loginId", loginId}, {"success", true}, {"error", JSValue()}})}}));
    }

    // The first "S" passage id of the turn's text.
    static std::string firstReference(const JSValue& params) {
        // The first input item alone is searched; if it has no text, the result is "S1".
        const JSValue* input = params["input"];
        std::string text;
        if (input != nullptr && input->array() != nullptr && !input->array()->empty()) {
            const JSValue* item = input->array()->front()["text"];
            if (item != nullptr && item->string() != nullptr) text = *item->string();
        }
        for (std::size_t at = 0; at + 1 < text.size(); ++at) {
            // A letter or digit before the "S" rules it out, so "CLASS1" gives no id while "[S12]"
            // gives "S12". The cast is needed because isalnum is undefined for negative char
            // values.
            const bool boundary = at == 0 || !std::isalnum(static_cast<unsigned char>(text[at - 1]));
            if (boundary && text[at] == 'S' && text[at + 1] >= '1' && text[at + 1] <= '9') {
                std::size_t end = at + 1;
                while (end < text.size() && std::isdigit(static_cast<unsigned char>(text[end]))) ++end;
                return text.substr(at, end - at);
            }
        }
        return "S1";
    }

    // The items stay empty even in a completed turn; the messages travel in "item/completed"
    // notices instead.
    JSValue turnObject(const char* status) const {
        return JSValue::obj(
            {{"id", turnId}, {"status", status}, {"items", JSValue(JSValue::Array{})}, {"error", JSValue()}});
    }

    void notify(const char* method, JSValue params) {
        send(JSValue::obj({{"method", method}, {"params", std::move(params)}}));
    }

    void startTurn(const JSValue& params) {
        notify("turn/started", JSValue::obj({{"threadId", threadId}, {"turn", turnObject("inProgress")}}));
        const int commentary = static_cast<int>(numberOr(member(mode_, "commentary"), 0));
        const std::string filler = textOr(member(mode_, "commentaryText"), "Reading the transcript.");
        for (int i = 0; i < commentary; ++i) {
            notify("item/completed", JSValue::obj({{"threadId", threadId},
                                                   {"turnId", turnId},
                                                   {"item", JSValue::obj({{"type", "agentMessage"},
                                                                          {"id", JSValue("c" + std::to_string(i))},
                                                                          {"text", JSValue(filler)},
                                                                          {"phase", "commentary"}})}}));
        }
        // A held turn has been announced and stays open. Its end comes from the "turn/interrupt"
        // branch of handle, which reports it as interrupted.
        if (flag(member(mode_, "holdTurn"))) return;
        finishTurn(params);
    }

    // Ends the turn in a fixed order: the final message, the token usage, then the completion. The
    // completion goes last so that a client which stops listening there has already received the
    // rest.
    void finishTurn(const JSValue& params) {
        std::string answer = textOr(member(mode_, "turnAnswer"), "");
        if (answer.empty()) {
            const JSValue* schema = params["outputSchema"];
            bool title = false;
            if (schema != nullptr && (*schema)["required"] != nullptr && (*schema)["required"]->array() != nullptr) {
                // The title is added only when the request's output schema requires it, so the
                // default brief fits both kinds of request. A "turnAnswer" text skips all this and
                // is sent as it stands.
                for (const JSValue& key : *(*schema)["required"]->array())
                    title = title || key == JSValue("suggestedTitle");
            }
            JSObject brief;
            brief.set("schemaVersion", JSValue(1));
            brief.set("summary", JSValue(JSValue::Array{JSValue::obj(
                                     {{"text", "The team agreed on the plan."},
                                      {"references", JSValue(JSValue::Array{JSValue(firstReference(params))})}})}));
            brief.set("decisions", JSValue(JSValue::Array{}));
            brief.set("actionItems", JSValue(JSValue::Array{}));
            brief.set("openQuestions", JSValue(JSValue::Array{}));
            if (title) brief.set("suggestedTitle", JSValue("Plan review"));
            answer = JSValue(std::move(brief)).compact();
        }
        notify("item/completed", JSValue::obj({{"threadId", threadId},
                                               {"turnId", turnId},
                                               {"item", JSValue::obj({{"type", "agentMessage"},
                                                                      {"id", "msg_final"},
                                                                      {"text", JSValue(answer)},
                                                                      {"phase", "final_answer"}})}}));
        notify(
            "thread/tokenUsage/updated",
            JSValue::obj({{"threadId", threadId},
                          {"turnId", turnId},
                          {"tokenUsage", JSValue::obj({{"total", JSValue::obj({{"inputTokens", 1200},
                                                                               {"outputTokens", 300},
                                                                               {"reasoningOutputTokens", 40}})}})}}));
        notify("turn/completed", JSValue::obj({{"threadId", threadId}, {"turn", turnObject("completed")}}));
    }

    JSValue defaultResult(const std::string& method, const JSValue& params) {
        if (method == "config/read")
            return JSValue::obj({{"config", JSValue(config_)}, {"origins", JSValue(JSObject())}});
        if (method == "skills/list") {
            const JSValue* cwds = params["cwds"];
            // The first folder of the list is used and further ones are ignored; a missing or
            // empty list counts as the root folder.
            const std::string cwd = cwds != nullptr && cwds->array() != nullptr && !cwds->array()->empty() &&
                                            cwds->array()->front().string() != nullptr
                                        ? *cwds->array()->front().string()
                                        : "/";
            return skills(cwd);
        }
        if (method == "account/read") return account();
        if (method == "model/list") return models(params);
        if (method == "thread/start") return thread(params);
        if (method == "account/login/start") return login();
        // Only acknowledges the turn. The turn's notices come from startTurn, which handle calls
        // after this answer has been sent.
        if (method == "turn/start") return JSValue::obj({{"turn", turnObject("inProgress")}});
        // Methods without a default of their own succeed with an empty object, not with an error.
        return JSValue(JSObject());
    }

    void sendRaw(const JSONValue* list) {
        if (list == nullptr || list->array() == nullptr) return;
        for (const JSONValue& item : *list->array()) {
            // A string goes out untouched apart from the line feed, so it can hold broken JSON;
            // any other value is serialized as a message.
            if (item.string() != nullptr)
                writeOut(*item.string() + "\n");
            else
                send(ordered(&item));
        }
    }

    void handle(const JSValue& request) {
        const JSValue* id = request["id"];
        const JSValue* method = request["method"];
        if (method == nullptr || method->string() == nullptr) return;
        const std::string name = *method->string();
        const JSValue params = request["params"] != nullptr ? *request["params"] : JSValue(JSObject());
        if (id == nullptr) return;  // notifications such as "initialized"
        // The sleep holds up the whole loop: later lines wait, and the login trigger is not looked
        // at meanwhile.
        sleepMs(numberOr(member(member(mode_, "delays"), name), 0));
        const int extra = static_cast<int>(numberOr(member(mode_, "extraNotifications"), 0));
        for (int i = 0; i < extra; ++i) notify("x/ignored", JSValue(JSObject()));
        sendRaw(member(member(mode_, "before"), name));
        // An interrupt is answered first and then reported as a completed turn. It returns early,
        // so "withhold", "errors", "answers" and "after" do not apply to it, while "delays" and
        // "before" do.
        if (name == "turn/interrupt") {
            send(JSValue::obj({{"id", *id}, {"result", JSValue(JSObject())}}));
            notify("turn/completed", JSValue::obj({{"threadId", threadId}, {"turn", turnObject("interrupted")}}));
            return;
        }
        if (!listed(member(mode_, "withhold"), name)) {
            JSObject reply;
            // With "stringIds" a numeric id 7 comes back as the string "7", which lets a test see
            // how the client matches a changed type.
            reply.set("id", flag(member(mode_, "stringIds")) ? JSValue(id->compact()) : *id);
            // When a method is in both "errors" and "answers", the error wins.
            if (const JSONValue* error = member(member(mode_, "errors"), name)) {
                reply.set("error", ordered(error));
            } else if (const JSONValue* result = member(member(mode_, "answers"), name)) {
                reply.set("result", ordered(result));
            } else {
                reply.set("result", defaultResult(name, params));
            }
            send(JSValue(std::move(reply)));
        }
        sendRaw(member(member(mode_, "after"), name));
        // Runs after the answer and the "after" messages, so the client knows the turn id before
        // notices about that turn arrive. A withheld "turn/start" starts no turn.
        if (name == "turn/start" && !listed(member(mode_, "withhold"), name)) startTurn(params);
    }

    // The ids are constant, so several threads or turns in one process share them and a client
    // cannot tell them apart by id.
    static constexpr const char* threadId = "thr_fake1";
    static constexpr const char* turnId = "turn_fake1";
    static constexpr const char* loginId = "login_fake1";

    // Held by reference, and mode_ points into the same object, so the scenario must outlive the
    // server; main owns it.
    const JSONValue& scenario_;
    const JSONValue* mode_;
    JSObject config_;
    bool loginStarted_ = false;
    bool loginDone_ = false;
};

[[noreturn]] void appServer(const JSONValue& scenario, int argc, char** argv) {
    const JSONValue* mode = member(&scenario, "appServer");
    prepareFaults(mode);
    // _Exit may be called from a signal handler; it runs no destructors or exit handlers and ends
    // the process at once.
    if (flag(member(mode, "exitOnTerm"))) ::signal(SIGTERM, [](int) { std::_Exit(0); });
    // The input is logged as empty because the session has not begun; reading it to its end here
    // would block a client that waits for answers. Its lines are logged one by one in run.
    logRun(scenario, argc, argv, "");
    const auto stderrBytes = static_cast<std::size_t>(numberOr(member(mode, "stderrBytes"), 0));
    const std::string stderrText = std::string(stderrBytes, 'x') + textOr(member(mode, "stderrText"), "");
    for (std::size_t written = 0; written < stderrText.size();) {
        // A write may take just part of the text, so the rest is sent in further rounds. All of it
        // goes out before the first request is read: a parent that does not drain standard error
        // can fill the pipe and keep the session from starting.
        const ssize_t count = ::write(STDERR_FILENO, stderrText.data() + written, stderrText.size() - written);
        if (count <= 0) break;
        written += static_cast<std::size_t>(count);
    }
    delay(mode);
    AppServer(scenario, argc, argv).run();
}

}  // namespace

int main(int argc, char** argv) {
    const JSONValue scenario = loadOwnScenario();
    const std::vector<std::string> arguments(argv + 1, argv + argc);
    // appServer does not return, so what follows handles the other arguments alone. The name must
    // be the first argument; options come after it.
    if (!arguments.empty() && arguments.front() == "app-server") appServer(scenario, argc, argv);
    const JSONValue* mode = member(&scenario, "version");
    prepareFaults(mode);
    const std::string input = readAllInput();
    logRun(scenario, argc, argv, input);
    // The version option must stand alone. Other arguments are refused after the run has been
    // logged, so a test can still see what was passed.
    if (arguments != std::vector<std::string>{"--version"}) {
        writeOut("unsupported arguments\n");
        return 2;
    }
    delay(mode);
    const JSONValue* stdoutText = member(mode, "stdout");
    // A given "stdout" gets no line feed added, so truncated or empty output can be tested.
    writeOut(stdoutText != nullptr ? textOr(stdoutText, "")
                                   : "codex-cli " + textOr(member(mode, "version"), "0.55.0") + "\n");
    finish(mode, 0);
}
