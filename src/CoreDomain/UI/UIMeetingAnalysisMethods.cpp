#include "CoreDomain/UI/UIMeetingAnalysisMethods.hpp"

#include "CoreDomain/Errors/CoreRPCFailure.hpp"
#include "CoreDomain/Log/CoreBoundaryLog.hpp"
#include "CoreDomain/UI/UIAnalysisServiceMethods.hpp"
#include "CoreDomain/UI/UIGatewayHandler.hpp"
#include "CoreJS/JSText.hpp"

namespace orvane {
namespace {

// The failure of an analysis-jobs call as the renderer reads it.
UIGatewayError jobsFailure(const std::exception_ptr& error) {
    try {
        std::rethrow_exception(error);
    } catch (const CoreRPCFailure& failure) {
        if (failure.rpcCode() == UIGatewayError::userCode) {
            std::string message = UIGatewayHandler::cut(failure.message(), UIGatewayHandler::shortCut);
            if (!message.empty() && !JSText::hasControlFormatOrBreak(message))
                return UIGatewayError(std::move(message));
        }
    } catch (...) {
        CoreBoundaryLog::caught("ui_analysis_jobs_call_failed", "answering a window's analysis jobs request");
    }
    return UIGatewayError(UIMeetingAnalysisMethods::failed);
}

std::optional<JSValue> objectField(const JSValue& result, const char* key) {
    const JSValue* value = result[key];
    if (value == nullptr || value->object() == nullptr) return std::nullopt;
    return *value;
}

std::optional<JSValue> jobList(const JSValue& result) {
    const JSValue* jobs = result["jobs"];
    if (jobs == nullptr || jobs->array() == nullptr) return std::nullopt;
    for (const JSValue& job : *jobs->array())
        if (job.object() == nullptr) return std::nullopt;
    return *jobs;
}

JSObject wrapped(const std::optional<JSValue>& request) {
    JSObject params;
    if (request) params.set("request", *request);
    return params;
}

}  // namespace

CoreMethod UIMeetingAnalysisMethods::queueMethod(UIGatewayHandler& gateway, std::string name, std::string callee,
                                                 bool leased, double timeout, Params params, Answer answer) {
    return gateway.method(std::move(name),
                          [&gateway, callee = std::move(callee), leased, timeout, params = std::move(params),
                           answer = std::move(answer)](const JSValue& given) {
                              JSObject inner = params(UIGatewayHandler::innerRequest(given, failed));
                              const std::optional<std::string> root = gateway.openRoot();
                              if (!root) throw UIGatewayError(stopped);
                              const auto run = [&] {
                                  inner.set("root", JSValue(*root));
                                  JSValue result;
                                  try {
                                      result = gateway.call(callee, JSValue(inner), timeout);
                                  } catch (...) {
                                      throw jobsFailure(std::current_exception());
                                  }
                                  std::optional<JSValue> shown = answer(result);
                                  if (!shown) throw UIGatewayError(failed);
                                  return std::move(*shown);
                              };
                              if (!leased) return run();
                              try {
                                  return UIAnalysisServiceMethods::underLease(gateway, [&] {
                                      if (gateway.openRoot() != root) throw UIGatewayError(stopped);
                                      return run();
                                  });
                              } catch (const UIGatewayError&) {
                                  throw;
                              } catch (const CoreRPCFailure& failure) {
                                  // The lease's refusal, worded by the gateway's own error.
                                  throw UIGatewayError(failure.message());
                              }
                          });
}

std::vector<CoreMethod> UIMeetingAnalysisMethods::entries(UIGatewayHandler& gateway) {
    const auto job = [](const JSValue& result) { return objectField(result, "job"); };
    const auto preferences = [](const JSValue& result) { return objectField(result, "preferences"); };
    std::vector<CoreMethod> table;
    table.push_back(queueMethod(
        gateway, "ui.meetingAnalysis.getPreferences", "analysisJobs.getPreferences", false, 120,
        [](const std::optional<JSValue>&) { return JSObject(); }, preferences));
    table.push_back(queueMethod(
        gateway, "ui.meetingAnalysis.savePreferences", "analysisJobs.savePreferences", true, 120,
        [](const std::optional<JSValue>& request) {
            return JSObject{{"preferences", request.value_or(JSValue(nullptr))}};
        },
        preferences));
    table.push_back(queueMethod(
        gateway, "ui.meetingAnalysis.list", "analysisJobs.list", false, 120,
        [](const std::optional<JSValue>& request) {
            return JSObject{{"request", request.value_or(JSValue(JSObject()))}};
        },
        jobList));
    for (const char* verb : {"enqueue", "retry", "run"})
        table.push_back(queueMethod(gateway, std::string("ui.meetingAnalysis.") + verb,
                                    std::string("analysisJobs.") + verb, true, 120, wrapped, job));
    table.push_back(queueMethod(gateway, "ui.meetingAnalysis.cancel", "analysisJobs.cancel", true, 180, wrapped, job));
    return table;
}

}  // namespace orvane
