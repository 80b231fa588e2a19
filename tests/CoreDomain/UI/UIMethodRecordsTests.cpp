// The records UIMethodRecords names for the requests the gateway checks by
// hand hold to those checks: every accepted example of a row's record gets
// past the method's refusal of a malformed request, every refused example
// gets exactly that refusal, and an answer the gateway gives is one its
// answer record accepts.
#include <gtest/gtest.h>

#include <fstream>
#include <set>
#include <sstream>
#include <stdexcept>
#include <string>
#include <string_view>

#include "CoreDomain/Errors/CoreRPCFailure.hpp"
#include "CoreDomain/UI/GatewayCalleeRig.hpp"
#include "CoreDomain/UI/UIMethodRecords.hpp"
#include "CoreProtocol/JSONValue.hpp"
#include "CoreProtocol/WireTypes.hpp"
#include "support/BuildPaths.hpp"

namespace orvane {
namespace method_records_tests {
namespace {

using testing::GatewayCalleeRig;
using Takes = UIMethodRecords::Takes;

const std::string kJob = "7a8b9c0d-1e2f-4a3b-8c4d-5e6f7a8b9c0d";

JSONValue examples() {
    const auto path = test::builtPath(ORVANE_WIRE_EXAMPLES);
    std::ifstream file(path, std::ios::binary);
    if (!file) throw std::runtime_error("cannot read " + path);
    std::ostringstream text;
    text << file.rdbuf();
    return JSONValue::parse(text.str());
}

// The callees whose answers reach the renderer answer the shapes the gateway
// passes on; every other callee fails, which the gateway answers with its
// family's failure, never with its refusal of the request.
struct Rig : GatewayCalleeRig {
    Rig()
        : GatewayCalleeRig({"cleanup.state", "cleanup.process", "cleanup.stop", "speakers.job.start",
                            "analysisJobs.suggestTitle"}) {
        openAudio();
        const auto snapshot = [](const JSValue& params) {
            return JSValue::obj(
                {{"snapshot", JSValue::obj({{"meetingId", *params["meetingId"]}, {"status", JSValue("completed")}})}});
        };
        for (const char* name : {"cleanup.state", "cleanup.process", "cleanup.stop"}) on(name, snapshot);
        on("speakers.job.start", [](const JSValue& params) {
            return JSValue::obj({{"jobId", JSValue(kJob)}, {"meetingId", *(*params["request"])["meetingId"]}});
        });
        on("analysisJobs.suggestTitle",
           [](const JSValue&) { return JSValue::obj({{"result", JSValue::obj({{"status", JSValue("unavailable")}})}}); });
    }

    JSValue wrapped(const JSValue& request) { return JSValue(JSObject{{"request", request}}); }
};

// Whether the schema's `answer` type text accepts the value; only the forms
// the rows use: a record name, "T?", "[T]", "null" and "{}".
bool answers(const Rig& rig, std::string_view type, const JSValue& value) {
    if (type == "null") return value.isNull();
    if (type == "{}") return value.object() != nullptr && value.object()->count() == 0;
    if (type.ends_with('?')) return value.isNull() || answers(rig, type.substr(0, type.size() - 1), value);
    if (type.starts_with('[') && type.find(':') == std::string_view::npos) {
        const JSValue::Array* items = value.array();
        if (items == nullptr) return false;
        for (const JSValue& item : *items)
            if (!answers(rig, type.substr(1, type.size() - 2), item)) return false;
        return true;
    }
    return rig.gateway->schemas.accepts(JSONValue::from(value), type);
}

// The rows whose requests the gateway checks itself, before it calls on
// anything; a row that loses its record fails here.
const std::set<std::string> kChecked{
    "ui.meetings.suggestTitle",      "ui.audioCleanup.get",       "ui.audioCleanup.run",
    "ui.audioCleanup.cancel",        "ui.meetingSpeakers.get",    "ui.meetingSpeakers.start",
    "ui.meetingSpeakers.finish",     "ui.meetingSpeakers.cancel", "ui.meetingSpeakers.update",
    "ui.meetingSpeakers.assign",     "ui.meetingAssistant.get",   "ui.meetingAssistant.listOccurrences",
};

TEST(UIMethodRecords, RecordsOfHandCheckedRequestsAgreeWithTheChecks) {
    const JSONValue all = examples();
    std::set<std::string> reached;
    for (const auto& row : UIMethodRecords::rows()) {
        const std::string method(row.method);
        if (!kChecked.contains(method)) continue;
        ASSERT_TRUE(row.takes == Takes::request || row.takes == Takes::optionalRequest) << method;
        const JSONValue* sets = all[row.record];
        ASSERT_NE(sets, nullptr) << method << ": no examples of " << row.record;
        SCOPED_TRACE(method + " " + std::string(row.record));
        Rig rig;
        // The family's refusal of an obviously wrong request.
        const std::string refusal = rig.failure(method, rig.wrapped(JSValue(7)));
        ASSERT_FALSE(refusal.empty());
        reached.insert(method);
        for (const JSONValue& example : *(*sets)["accepted"]->array()) {
            const JSValue request = wireOrdered(example);
            SCOPED_TRACE("accepted " + request.compact());
            Rig fresh;
            try {
                const JSValue answer = fresh.call(method, fresh.wrapped(request));
                if (!row.answer.empty()) EXPECT_TRUE(answers(fresh, row.answer, answer)) << answer.compact();
            } catch (const CoreRPCFailure& failure) {
                EXPECT_NE(failure.message(), refusal);
            }
        }
        for (const JSONValue& example : *(*sets)["refused"]->array()) {
            const JSValue request = wireOrdered(example);
            SCOPED_TRACE("refused " + request.compact());
            EXPECT_EQ(rig.failure(method, rig.wrapped(request)), refusal);
        }
        EXPECT_TRUE(rig.calls().empty()) << "a refused request reached a callee";
    }
    for (const std::string& method : kChecked) EXPECT_TRUE(reached.contains(method)) << method;
}

}  // namespace
}  // namespace method_records_tests
}  // namespace orvane
