// The custom AI provider's two heavy paths beside a baseline of the plain
// work over the same data, so the ratio can be read from one run: a plain
// brief step answered with a 1 MiB completion from a loopback server beside a
// bare libcurl POST fetching the same body, and the first reliable request of
// a step with 50,000 references beside printing a JSON value of that size.

#include <arpa/inet.h>
#include <benchmark/benchmark.h>
#include <curl/curl.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <string>
#include <thread>
#include <vector>

#include "CoreDomain/Generation/CustomAIProvider.hpp"
#include "CorePlatform/Http/CurlHTTPTransport.hpp"

namespace orvane {
namespace {

// An HTTP/1.1 server on 127.0.0.1 that answers every request with one fixed
// JSON body and closes the connection.
class FixedAnswerServer {
public:
    // The body is taken by value and moved in, so the server owns the text it sends for as long as
    // its thread runs.
    explicit FixedAnswerServer(std::string body) : body_(std::move(body)) {
        listener_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        // The port is left at 0, so bind picks a free one and getsockname below reads it back for
        // base(). Runs side by side therefore don't compete for a fixed port.
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        ::bind(listener_, reinterpret_cast<sockaddr*>(&address), sizeof address);
        ::listen(listener_, 16);
        socklen_t length = sizeof address;
        ::getsockname(listener_, reinterpret_cast<sockaddr*>(&address), &length);
        port_ = ntohs(address.sin_port);
        // The thread starts last because serve() reads listener_ and body_ without a lock, so both
        // must have their final values by then.
        thread_ = std::thread([this] { serve(); });
    }
    ~FixedAnswerServer() {
        // The flag is raised before the shutdown that wakes a blocked accept, so that serve()
        // finds it set when it next tests its loop condition and join() can return.
        stopping_ = true;
        ::shutdown(listener_, SHUT_RDWR);
        ::close(listener_);
        thread_.join();
    }
    std::string base() const { return "http://127.0.0.1:" + std::to_string(port_); }

private:
    // Connections are handled one after another on this single thread, and the request's path and
    // content have no effect on the answer.
    void serve() {
        const std::string head =
            "HTTP/1.1 200 OK\r\nContent-Type: application/json\r\nContent-Length: " + std::to_string(body_.size()) +
            "\r\nConnection: close\r\n\r\n";
        while (!stopping_) {
            const int connection = ::accept(listener_, nullptr, nullptr);
            // A failed accept goes back to the loop condition, which is also how the thread ends
            // once the destructor has shut the listener down.
            if (connection < 0) continue;
            // Reads the head and a body of the announced length.
            std::string request;
            char chunk[65536];
            std::size_t headEnd = std::string::npos;
            // Total request size in bytes, known once the head is complete. With the head ending
            // at offset 150 and "Content-Length: 45" it becomes 150 + 4 + 45 = 199, and reading
            // stops there instead of waiting for the client to close. Without a length it covers
            // the head alone.
            std::size_t wanted = 0;
            for (;;) {
                const ssize_t n = ::read(connection, chunk, sizeof chunk);
                if (n <= 0) break;
                request.append(chunk, static_cast<std::size_t>(n));
                // The search covers everything received so far, not just the last chunk, so a
                // blank line split between two reads is still found. After the first hit it isn't
                // repeated.
                if (headEnd == std::string::npos && (headEnd = request.find("\r\n\r\n")) != std::string::npos) {
                    const auto at = request.find("Content-Length: ");
                    wanted = headEnd + 4 +
                             (at != std::string::npos && at < headEnd ? std::stoul(request.substr(at + 16)) : 0);
                }
                if (headEnd != std::string::npos && request.size() >= wanted) break;
            }
            const std::string answer = head + body_;
            // One write may accept only part of the 1 MiB answer, so the loop resumes at the first
            // unsent byte and gives up on an error.
            for (std::size_t sent = 0; sent < answer.size();) {
                const ssize_t n = ::write(connection, answer.data() + sent, answer.size() - sent);
                if (n <= 0) break;
                sent += static_cast<std::size_t>(n);
            }
            ::close(connection);
        }
    }

    std::string body_;
    int listener_ = -1;
    int port_ = 0;
    std::atomic<bool> stopping_{false};
    std::thread thread_;
};

// A chat completion of exactly 1 MiB whose text is too long to be a brief.
std::string completionOfOneMiB() {
    // The filler takes what 1,048,576 bytes leave after the two JSON parts. The letter 'a' needs
    // no escaping, so the size is exact and agrees with the 1 << 20 bytes per iteration that both
    // transfer benchmarks report.
    const std::string before =
        R"({"id":"c","object":"chat.completion","choices":[{"index":0,"message":{"role":"assistant","content":")";
    const std::string after = R"("},"finish_reason":"stop"}],"usage":{"prompt_tokens":10,"completion_tokens":20}})";
    return before + std::string((1u << 20) - before.size() - after.size(), 'a') + after;
}

// Reference 3, for example, is "S3" and runs from 3000 to 3900 ms, so neighbours never overlap. At
// index 50,000 the times still fit an int.
JSValue reference(int index) {
    return JSValue::obj({{"id", JSValue("S" + std::to_string(index))},
                         {"segmentId", JSValue("seg-" + std::to_string(index))},
                         {"source", JSValue("microphone")},
                         {"startMs", JSValue(index * 1000)},
                         {"endMs", JSValue(index * 1000 + 900)}});
}

// Numbering starts at 1, so the "S1" cited in the prompt exists for any count of at least one.
JSValue step(int references) {
    JSValue::Array list;
    for (int i = 1; i <= references; ++i) list.push_back(reference(i));
    return JSValue::obj({{"templateId", JSValue("meeting-brief")},
                         {"templateVersion", JSValue(3)},
                         {"system", JSValue("You write meeting briefs.")},
                         {"prompt", JSValue("S1: hello")},
                         {"warnings", JSValue(JSValue::Array{})},
                         {"sourceReferences", JSValue(std::move(list))},
                         {"outputKind", JSValue("final")}});
}

void BM_CustomAIPlainStep1MiB(benchmark::State& state) {
    FixedAnswerServer server(completionOfOneMiB());
    // The provider is declared after the server and so is destroyed first, while the server still
    // runs.
    CustomAIProvider provider(std::make_shared<CurlHTTPTransport>(), CustomAIProvider::Limits{10, 60});
    const JSValue config = JSValue::obj({{"endpoint", JSValue(server.base() + "/v1")},
                                         {"model", JSValue("m")},
                                         {"contextWindowTokens", JSValue(32768)},
                                         {"maxOutputTokens", JSValue(4096)}});
    const JSValue prepared = step(1);
    for (auto _ : state) {
        // Each call gets its own cancellation token, so no cancellation state carries over between
        // iterations.
        benchmark::DoNotOptimize(
            provider.generate(&config, nullptr, prepared, std::make_shared<GenerationCancellation>()));
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) * (1 << 20));
}
// Much of the work is waiting for the server's thread, which the CPU time of the benchmark thread
// would miss, so wall time is used.
BENCHMARK(BM_CustomAIPlainStep1MiB)->Unit(benchmark::kMillisecond)->UseRealTime();

// libcurl may deliver one answer in many pieces, so each is appended. Returning any other count
// than the one received would make it abort the transfer.
std::size_t collect(char* data, std::size_t size, std::size_t count, void* user) {
    static_cast<std::string*>(user)->append(data, size * count);
    return size * count;
}

// Baseline: one bare libcurl POST of a small body fetching the same 1 MiB answer.
void BM_BareCurlPost1MiB(benchmark::State& state) {
    FixedAnswerServer server(completionOfOneMiB());
    const std::string url = server.base() + "/v1/chat/completions";
    const std::string body = R"({"model":"m","max_tokens":4096,"messages":[]})";
    for (auto _ : state) {
        // Handle, header list and answer string are made anew each time, so no connection or
        // buffer is reused from the iteration before.
        CURL* easy = curl_easy_init();
        std::string answer;
        curl_slist* headers = curl_slist_append(nullptr, "Content-Type: application/json");
        curl_easy_setopt(easy, CURLOPT_URL, url.c_str());
        curl_easy_setopt(easy, CURLOPT_HTTPHEADER, headers);
        // libcurl keeps this pointer without copying the text, so body must outlive the transfer.
        // Setting it also turns the request into a POST.
        curl_easy_setopt(easy, CURLOPT_POSTFIELDS, body.c_str());
        curl_easy_setopt(easy, CURLOPT_WRITEFUNCTION, &collect);
        curl_easy_setopt(easy, CURLOPT_WRITEDATA, &answer);
        curl_easy_perform(easy);
        // The handle refers to this list during the transfer, so it can be freed only after
        // curl_easy_perform has returned.
        curl_slist_free_all(headers);
        curl_easy_cleanup(easy);
        benchmark::DoNotOptimize(answer);
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) * (1 << 20));
}
BENCHMARK(BM_BareCurlPost1MiB)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_ReliableRequest50k(benchmark::State& state) {
    LocalGenerationConfig::Config config;
    config.endpoint = "http://127.0.0.1:8080/v1";
    config.model = "m";
    config.budget = MeetingBriefBudget{262'144, 16'384, MeetingBriefBudget::InputEstimate::bytes};
    // Building and validating the 50,000 references happens once before the loop, so the timing
    // covers only requestBody().
    const PreparedBrief brief = CustomAIProvider::validatePrepared(step(50'000), config.budget);
    std::size_t size = 0;
    for (auto _ : state) {
        const std::string body = CustomAIProvider::requestBody(config, brief, brief.system, true);
        size = body.size();
        benchmark::DoNotOptimize(body);
    }
    // The size of the last body, to be compared with the "bytes" counter of the printing baseline.
    state.counters["bytes"] = static_cast<double>(size);
}
BENCHMARK(BM_ReliableRequest50k)->Unit(benchmark::kMillisecond);

// Baseline: printing once a JSON value of about the same size (the request's
// id list four times over, as strings).
void BM_PrintJSONOfTheSameSize(benchmark::State& state) {
    // Four copies of 50,000 ids make 200,000 strings. With quotes and a comma, "S1" takes 5 bytes
    // and "S50000" takes 9, which adds up to about 1.76 MB.
    JSValue::Array ids;
    for (int copy = 0; copy < 4; ++copy) {
        for (int i = 1; i <= 50'000; ++i) ids.emplace_back("S" + std::to_string(i));
    }
    const JSValue value(std::move(ids));
    std::size_t size = 0;
    for (auto _ : state) {
        const std::string text = value.compact();
        size = text.size();
        benchmark::DoNotOptimize(text);
    }
    state.counters["bytes"] = static_cast<double>(size);
}
BENCHMARK(BM_PrintJSONOfTheSameSize)->Unit(benchmark::kMillisecond);

}  // namespace
}  // namespace orvane
