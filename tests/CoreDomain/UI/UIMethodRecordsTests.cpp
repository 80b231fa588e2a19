// The records of the requests the gateway checks by hand, before it calls on
// anything, held to those checks (UIMethodRecordsCheck.hpp).
#include <gtest/gtest.h>

#include <set>
#include <string>

#include "CoreDomain/Errors/CoreRPCFailure.hpp"
#include "CoreDomain/UI/GatewayCalleeRig.hpp"
#include "CoreDomain/UI/UIMethodRecordsCheck.hpp"
#include "CoreProtocol/JSONValue.hpp"

namespace orvane {
namespace method_records_tests {
namespace {

using testing::GatewayCalleeRig;

const std::string kJob = "7a8b9c0d-1e2f-4a3b-8c4d-5e6f7a8b9c0d";

// The callees whose answers reach the renderer answer the shapes the gateway
// passes on; every other callee fails, which the gateway answers with its
// family's failure, never with its refusal of the request.
struct Rig : GatewayCalleeRig {
    Rig()
        : GatewayCalleeRig(
              {"cleanup.state", "cleanup.process", "cleanup.stop", "speakers.job.start", "analysisJobs.suggestTitle"}) {
        openAudio();
        const auto snapshot = [](const JSValue& params) {
            return JSValue::obj(
                {{"snapshot", JSValue::obj({{"meetingId", *params["meetingId"]}, {"status", JSValue("completed")}})}});
        };
        for (const char* name : {"cleanup.state", "cleanup.process", "cleanup.stop"}) on(name, snapshot);
        on("speakers.job.start", [](const JSValue& params) {
            return JSValue::obj({{"jobId", JSValue(kJob)}, {"meetingId", *(*params["request"])["meetingId"]}});
        });
        on("analysisJobs.suggestTitle", [](const JSValue&) {
            return JSValue::obj({{"result", JSValue::obj({{"status", JSValue("unavailable")}})}});
        });
    }
};

TEST(UIMethodRecords, RequestsTheGatewayChecksItselfAgreeWithTheirRecords) {
    const std::set<std::string> methods{
        "ui.meetings.suggestTitle",  "ui.audioCleanup.get",       "ui.audioCleanup.run",
        "ui.audioCleanup.cancel",    "ui.meetingSpeakers.get",    "ui.meetingSpeakers.start",
        "ui.meetingSpeakers.finish", "ui.meetingSpeakers.cancel", "ui.meetingSpeakers.update",
        "ui.meetingSpeakers.assign", "ui.meetingAssistant.get",   "ui.meetingAssistant.listOccurrences",
    };
    const Rig schemas;
    method_records_check::holdRecords(methods, schemas.gateway->schemas,
                                      [](const std::string& method, const JSValue& params, JSValue& answer) {
                                          // Each call on its own gateway: a started job stays out of the next.
                                          Rig rig;
                                          try {
                                              answer = rig.call(method, params);
                                          } catch (const CoreRPCFailure& failure) {
                                              return failure.message();
                                          }
                                          return std::string();
                                      });
}

}  // namespace
}  // namespace method_records_tests
}  // namespace orvane
