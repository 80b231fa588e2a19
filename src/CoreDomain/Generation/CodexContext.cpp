/*
 * Proves from the reported configuration that a session carries no inherited instructions,
 * memories, commands or foreign endpoints. Rules are checked in order, and the first that fails
 * throws CodexContextRestriction with its code. Settings checked for a fixed value must be present
 * with it, while the override settings near the end must be absent or, for the addresses and
 * providers, harmless to the backend choice.
 */
#include "CoreDomain/Generation/CodexContext.hpp"

#include <string_view>

#include "CoreDomain/Generation/CodexContextRestriction.hpp"
#include "CoreDomain/Generation/CodexText.hpp"

#ifndef ORVANE_CODEX_BACKEND_HOST
#error "ORVANE_CODEX_BACKEND_HOST names the service host of the Codex backend address"
#endif

namespace orvane::CodexContext {

namespace {

// The condition is evaluated before the call, so null checks must stand in the same && chain as
// the access they guard.
void require(bool holds, const char* code) {
    if (!holds) throw CodexContextRestriction(code);
}

}  // namespace

// Built once on first use; the returned reference stays valid until the program's static objects
// are destroyed.
const std::string& backendAddress() {
    static const std::string address = std::string("https://") + ORVANE_CODEX_BACKEND_HOST + "/backend-api";
    return address;
}

void assertNoInheritedContext(const JSValue& result) {
    const JSValue* configValue = result["config"];
    require(result.object() != nullptr && !result.object()->empty() && configValue != nullptr &&
                configValue->object() != nullptr,
            "configuration-shape");
    // The reference may be formed only after the shape check, which has ruled out a null pointer.
    const JSValue& config = *configValue;
    require(!config.object()->empty() && JSValue::isText(config["developer_instructions"], ""),
            "inherited-instructions");
    require(CodexText::isEmptyArray(config["notify"]), "notification-command");
    const JSValue* docBytes = config["project_doc_max_bytes"];
    // A missing limit fails as well, since only an explicit 0 shows that no project document is
    // read.
    require(docBytes != nullptr && docBytes->number() == 0.0, "project-instructions");
    require(CodexText::isEmptyArray(config["project_doc_fallback_filenames"]), "project-instructions");
    const JSValue* memories = config["memories"];
    require(memories != nullptr && memories->object() != nullptr && !memories->object()->empty() &&
                CodexText::isFalse((*memories)["use_memories"]) && CodexText::isFalse((*memories)["generate_memories"]),
            "memory");
    require(JSValue::isText(config["approval_policy"], "never"), "approval-policy");
    require(JSValue::isText(config["approvals_reviewer"], "user"), "approvals-reviewer");
    require(JSValue::isText(config["sandbox_mode"], "read-only"), "sandbox-mode");
    require(!JSValue::presentOf(config["model_instructions_file"]), "custom-instruction-file");
    require(!JSValue::presentOf(config["experimental_compact_prompt_file"]), "custom-compaction-file");
    require(!JSValue::presentOf(config["model_catalog_json"]), "custom-model-catalog");
    require(!JSValue::presentOf(config["openai_base_url"]), "custom-openai-endpoint");
    const JSValue* chatgpt = config["chatgpt_base_url"];
    // Three cases pass: no setting, the backend address itself, and the address with one trailing
    // slash.
    require(!JSValue::presentOf(chatgpt) || JSValue::isText(chatgpt, backendAddress()) ||
                JSValue::isText(chatgpt, backendAddress() + "/"),
            "custom-chatgpt-endpoint");
    const JSValue* providers = config["model_providers"];
    // Other providers may be defined, but an entry named "openai" is refused because it would
    // redefine the built-in one.
    require(!JSValue::presentOf(providers) ||
                (providers->object() != nullptr && !JSValue::presentOf((*providers)["openai"])),
            "custom-openai-provider");
}

}  // namespace orvane::CodexContext
