/*
 * Validates skill listings and turns them into launch arguments that switch the skills off.
 * discover() collects the paths from a skills/list answer, disableArguments() renders such paths
 * for the command line, and assertDisabled() compares a later listing with the expected paths.
 * Both readers go through parsed(), which bounds the data tree before it looks at a field and
 * returns pairs sorted by path. Bad data throws CodexDataRefused; disableArguments() alone turns
 * that into GenerationProviderError.
 */
#include "CoreDomain/Generation/CodexSkills.hpp"

#include <algorithm>
#include <cmath>
#include <string_view>

#include "CoreDomain/Generation/CodexDataRefused.hpp"
#include "CoreDomain/Generation/GenerationProviderError.hpp"
#include "CoreJS/JSText.hpp"

namespace orvane::CodexSkills {

namespace {

constexpr std::size_t maximumPathBytes = 4096;
constexpr std::size_t maximumNodes = 32'768;
constexpr std::size_t maximumDepth = 12;
constexpr std::size_t maximumElements = 256;
constexpr std::size_t maximumKeys = 64;
constexpr std::string_view skillFile = "/SKILL.md";

[[noreturn]] void refuseSkills() { throw CodexDataRefused(); }

// An empty object is refused like a missing one, so callers can go straight to its fields.
const JSObject& skillsObject(const JSValue* value) {
    if (value == nullptr || value->object() == nullptr || value->object()->empty()) refuseSkills();
    return *value->object();
}

// The suffix includes the slash, so "/a/SKILL.md" passes while "/a/MYSKILL.md" does not.
std::string skillPath(const JSValue* value) {
    std::string path = normalizedPath(value);
    if (!std::string_view(path).ends_with(skillFile)) refuseSkills();
    return path;
}

// A text as a string value; text that is not UTF-8 is refused.
JSValue textValue(const std::string& text) {
    try {
        return JSValue(text);
    } catch (const JSValue::InvalidText&) {
        refuseSkills();
    }
}

bool lessByPath(const std::string& a, const std::string& b) { return JSText::lessByCodeUnits(a, b); }

}  // namespace

// The scope names a listing may use; parsed() refuses the whole listing for one that is not here.
const std::vector<std::string>& scopes() {
    static const std::vector<std::string> table{"user", "repo", "system", "admin"};
    return table;
}

// Checks a path and returns it as it was; nothing is rewritten. It must be absolute, printable
// ASCII, at most 4096 bytes, and free of "//" and of "." or ".." segments. A trailing slash is
// kept.
std::string normalizedPath(const JSValue* value) {
    if (value == nullptr || value->string() == nullptr) refuseSkills();
    const std::string& path = *value->string();
    if (path.empty() || path.size() > maximumPathBytes || path.front() != '/') refuseSkills();
    for (const char c : path) {
        if (c < 0x20 || c > 0x7E) refuseSkills();
    }
    if (path.find("//") != std::string::npos) refuseSkills();
    // Walks the segments between slashes. For "/a/../b" the first is "a" (start 1, end 2), the
    // next ".." (start 3, end 5), which is refused.
    for (std::size_t start = 1; start <= path.size();) {
        std::size_t end = path.find('/', start);
        if (end == std::string::npos) end = path.size();
        const std::string_view segment(path.data() + start, end - start);
        if (segment == "." || segment == "..") refuseSkills();
        start = end + 1;
    }
    return path;
}

// Bounds size and depth before any field is read. The root has depth 0, so depth 12 still passes
// and 13 is refused; the root also counts as one of the 32768 nodes.
void assertDataTree(const JSValue& value) {
    // An explicit stack: the depth limit is checked before any recursion
    // could grow with the input.
    std::vector<std::pair<const JSValue*, std::size_t>> stack{{&value, 0}};
    std::size_t nodes = 0;
    while (!stack.empty()) {
        const auto [node, depth] = stack.back();
        stack.pop_back();
        if (++nodes > maximumNodes || depth > maximumDepth) refuseSkills();
        if (const auto number = node->number()) {
            if (!std::isfinite(*number)) refuseSkills();
        } else if (const auto* array = node->array()) {
            if (array->size() > maximumElements) refuseSkills();
            // Pushed in reverse, so that items are popped in their original order.
            for (auto item = array->rbegin(); item != array->rend(); ++item) stack.emplace_back(&*item, depth + 1);
        } else if (const auto* object = node->object()) {
            if (object->count() > maximumKeys) refuseSkills();
            const auto& values = object->values();
            for (auto item = values.rbegin(); item != values.rend(); ++item) stack.emplace_back(&*item, depth + 1);
        }
    }
}

// Reads a listing for exactly one folder and returns path and enabled flag, sorted by path. One
// bad skill, a reported error or a different folder refuses the whole listing, so a partial result
// is never returned. An empty skills array is valid.
std::vector<std::pair<std::string, bool>> parsed(const JSValue& result, const std::optional<std::string>& cwd) {
    assertDataTree(result);
    const JSObject& top = skillsObject(&result);
    const JSValue* data = top.get("data");
    if (data == nullptr || data->array() == nullptr || data->array()->size() != 1) refuseSkills();
    const JSValue& entryValue = data->array()->front();
    const JSObject& entry = skillsObject(&entryValue);
    const std::string entryFolder = normalizedPath(entry.get("cwd"));
    if (cwd) {
        const JSValue expected = textValue(*cwd);
        if (normalizedPath(&expected) != entryFolder) refuseSkills();
    }
    const JSValue* errors = entry.get("errors");
    if (errors == nullptr || errors->array() == nullptr || !errors->array()->empty()) refuseSkills();
    const JSValue* skills = entry.get("skills");
    if (skills == nullptr || skills->array() == nullptr) refuseSkills();

    std::vector<std::pair<std::string, bool>> pairs;
    pairs.reserve(skills->array()->size());
    for (const JSValue& skill : *skills->array()) {
        if (skill.object() == nullptr) refuseSkills();
        std::string path = skillPath(skill["path"]);
        const JSValue* enabled = skill["enabled"];
        const JSValue* name = skill["name"];
        const JSValue* description = skill["description"];
        const JSValue* scope = skill["scope"];
        if (enabled == nullptr || !enabled->boolean() || name == nullptr || name->string() == nullptr ||
            description == nullptr || description->string() == nullptr || scope == nullptr ||
            scope->string() == nullptr) {
            refuseSkills();
        }
        const auto& allowed = scopes();
        if (std::find(allowed.begin(), allowed.end(), *scope->string()) == allowed.end()) refuseSkills();
        pairs.emplace_back(std::move(path), *enabled->boolean());
    }
    std::stable_sort(pairs.begin(), pairs.end(),
                     [](const auto& a, const auto& b) { return lessByPath(a.first, b.first); });
    // After the sort equal paths are neighbours, so comparing each with the one before finds every
    // duplicate.
    for (std::size_t index = 1; index < pairs.size(); ++index) {
        if (pairs[index].first == pairs[index - 1].first) refuseSkills();
    }
    return pairs;
}

// Returns disabled skills too, since the enabled flag is dropped: the inventory has to cover
// everything listed.
std::vector<std::string> discover(const JSValue& result, const std::string& cwd) {
    const JSValue folder = textValue(cwd);
    normalizedPath(&folder);
    std::vector<std::string> paths;
    for (auto& [path, enabled] : parsed(result, cwd)) paths.push_back(std::move(path));
    return paths;
}

// Applies to a caller's list the rules parsed() applies to a listing: the same path form, order
// and limit of 256, and no duplicates. The shared order lets assertDisabled() compare by index.
std::vector<std::string> validatedPaths(const std::vector<std::string>& paths) {
    if (paths.size() > maximumElements) refuseSkills();
    std::vector<std::string> out;
    out.reserve(paths.size());
    for (const std::string& path : paths) {
        const JSValue value = textValue(path);
        out.push_back(skillPath(&value));
    }
    std::stable_sort(out.begin(), out.end(), lessByPath);
    if (std::adjacent_find(out.begin(), out.end()) != out.end()) refuseSkills();
    return out;
}

void assertDisabled(const JSValue& result, const std::vector<std::string>& expected, const std::string& cwd) {
    const JSValue folder = textValue(cwd);
    normalizedPath(&folder);
    const std::vector<std::string> paths = validatedPaths(expected);
    const auto found = parsed(result, cwd);
    // Comes before the loop, which would otherwise read past the end of found. Equal sizes plus
    // equal paths mean that no skill is missing or extra.
    if (found.size() != paths.size()) refuseSkills();
    for (std::size_t index = 0; index < paths.size(); ++index) {
        if (found[index].first != paths[index] || found[index].second) refuseSkills();
    }
}

// Builds one "-c" option that lists every path with enabled=false. Commas go between entries only,
// so no paths give "skills.config=[]" and two paths give one comma between their entries.
std::vector<std::string> disableArguments(const std::vector<std::string>& paths) {
    std::vector<std::string> valid;
    try {
        valid = validatedPaths(paths);
    } catch (const CodexDataRefused&) {
        throw GenerationProviderError("Skill restrictions require validated skill paths.");
    }
    std::string config = "skills.config=[";
    for (std::size_t index = 0; index < valid.size(); ++index) {
        if (index > 0) config += ",";
        config += "{path=" + JSValue(valid[index]).compact() + ",enabled=false}";
    }
    config += "]";
    return {"-c", std::move(config)};
}

}  // namespace orvane::CodexSkills
