/*
 * Runs HTTP exchanges on one libcurl multi handle driven by a single thread. send() builds an easy
 * handle on the caller's thread and queues it; the transport thread adds it, and libcurl's
 * callbacks turn the answer into a head event, body events and a closing end or failed event.
 * Other threads reach the running engine through two queues and a stop flag under one lock, then
 * wake the poll. A cancel silences an exchange at once through its own delivery lock, while its
 * handle is taken out later on the transport thread.
 */
#include "CorePlatform/Http/CurlHTTPTransport.hpp"

#include <curl/curl.h>
#include <sys/socket.h>

#include <algorithm>
#include <atomic>
#include <cctype>
#include <limits>
#include <map>
#include <mutex>
#include <thread>

#include "CoreDomain/Work/WorkThread.hpp"
#include "CoreJS/Mutex.hpp"
#include "CoreJS/MutexLock.hpp"
#include "CoreJS/RecursiveMutex.hpp"

namespace orvane {

namespace curl_transport_detail {

constexpr std::size_t kThreadStack = 1 << 20;
constexpr long kReceiveBufferBytes = 256L * 1024;

std::string loweredText(std::string_view text) {
    std::string out(text);
    for (char& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return out;
}

// Returns a view into the caller's text, valid only as long as that text; a text of blanks alone
// gives an empty view.
std::string_view trimmedText(std::string_view text) {
    while (!text.empty() && (text.front() == ' ' || text.front() == '\t')) text.remove_prefix(1);
    while (!text.empty() && (text.back() == ' ' || text.back() == '\t' || text.back() == '\r' || text.back() == '\n')) {
        text.remove_suffix(1);
    }
    return text;
}

// The flag is set as the socket is created, so a child started by another thread at that moment
// cannot inherit the connection.
curl_socket_t openCloseOnExecSocket(void*, curlsocktype, curl_sockaddr* address) {
    return ::socket(address->family, address->socktype | SOCK_CLOEXEC, address->protocol);
}

void initialiseCurlOnce() {
    static std::once_flag once;
    std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

}  // namespace curl_transport_detail

class CurlExchange;

class CurlHTTPTransport::Engine : public std::enable_shared_from_this<CurlHTTPTransport::Engine> {
public:
    explicit Engine(TestOptions options);
    ~Engine();

    void start();
    void stop();
    // False once the engine is stopping.
    bool enqueueAdd(const std::shared_ptr<CurlExchange>& exchange);
    void enqueueRemove(const std::shared_ptr<CurlExchange>& exchange);

    const TestOptions& options() const { return options_; }
    curl_slist* connectTo() const { return connectTo_; }

private:
    void run();

    const TestOptions options_;
    // Under no lock, unannotated: the constructor sets them before the transport thread starts, and the
    // destructor frees them after it ended.
    curl_slist* connectTo_ = nullptr;
    // Under no lock, unannotated: as connectTo_.
    CURLM* multi_ = nullptr;
    // Under no lock, unannotated: start() starts it, and stop(), only once, joins or detaches it.
    WorkThread thread_;
    // Set by the transport thread itself as it begins. Until then it holds the id of no thread, so
    // stop() takes the joining path.
    std::atomic<std::thread::id> runner_{};

    Mutex lock_;
    bool stopping_ ORVANE_GUARDED_BY(lock_) = false;
    std::vector<std::shared_ptr<CurlExchange>> toAdd_ ORVANE_GUARDED_BY(lock_);
    std::vector<std::shared_ptr<CurlExchange>> toRemove_ ORVANE_GUARDED_BY(lock_);
    // Under the transport thread, unannotated: only it touches the map.
    std::map<CURL*, std::shared_ptr<CurlExchange>> active_;
};

class CurlExchange final : public HTTPExchange, public std::enable_shared_from_this<CurlExchange> {
public:
    CurlExchange(HTTPTransport::EventHandler handler, std::weak_ptr<CurlHTTPTransport::Engine> engine)
        : handler_(std::move(handler)), engine_(std::move(engine)) {}
    ~CurlExchange() override {
        // The easy handle goes first, since it holds bare pointers to the header list and the URL
        // handle. The body it points to is a member and outlives this destructor's statements.
        if (easy_ != nullptr) curl_easy_cleanup(easy_);
        if (headerList_ != nullptr) curl_slist_free_all(headerList_);
        if (url_ != nullptr) curl_url_cleanup(url_);
    }

    // Builds the easy handle; false when the URL does not parse.
    // Takes the request's body over.
    bool prepare(HTTPRequest& request, const CurlHTTPTransport::Engine& engine);

    void cancel() override {
        {
            // Waits for a handler running on another thread, so no event arrives after cancel()
            // has returned. A handler may also cancel its own exchange, as the lock is recursive.
            MutexLock guard(deliveryLock_);
            cancelled_ = true;
            handler_ = nullptr;
        }
        // The queue entry keeps this exchange alive until the transport thread has dealt with it.
        // Once the engine is gone there is nothing left to remove.
        if (auto engine = engine_.lock()) engine->enqueueRemove(shared_from_this());
    }

    bool isCancelled() const { return cancelled_.load(); }
    CURL* easy() const { return easy_; }

    // Delivers one event unless cancelled; a terminal event releases the handler.
    void deliver(const HTTPEvent& event) {
        MutexLock guard(deliveryLock_);
        if (cancelled_ || !handler_) return;
        // The handler runs from a local, so a cancel() made inside it clears only the empty member
        // and does not destroy the function being executed.
        HTTPTransport::EventHandler local = std::move(handler_);
        handler_ = nullptr;
        const bool terminal = event.kind == HTTPEvent::Kind::end || event.kind == HTTPEvent::Kind::failed;
        try {
            local(event);
        } catch (...) {
            // A handler must not end the transport thread; this exchange ends.
            cancelled_ = true;
            return;
        }
        // Put back only while more events may follow. After a terminal event the member stays
        // empty, so a second one is dropped at the check above.
        if (!cancelled_ && !terminal) handler_ = std::move(local);
    }

    void finished(CURLcode result) {
        // A success without a delivered head counts as failed. The HTTP status plays no part: a
        // 404 or 500 answer that arrives whole still closes with an end event.
        if (result == CURLE_OK && headDelivered_) {
            deliver(HTTPEvent::endEvent());
        } else {
            deliver(HTTPEvent::failedEvent());
        }
    }

private:
    static std::size_t onHeader(char* data, std::size_t size, std::size_t count, void* user);
    static std::size_t onBody(char* data, std::size_t size, std::size_t count, void* user);
    void headerLine(std::string_view line);

    RecursiveMutex deliveryLock_;
    // Atomic because the libcurl callbacks and the engine read it without holding deliveryLock_.
    std::atomic<bool> cancelled_{false};
    HTTPTransport::EventHandler handler_ ORVANE_GUARDED_BY(deliveryLock_);
    const std::weak_ptr<CurlHTTPTransport::Engine> engine_;

    // Under no lock, unannotated: prepare() sets them before the exchange reaches the transport thread.
    CURL* easy_ = nullptr;
    // Under no lock, unannotated: as easy_.
    CURLU* url_ = nullptr;
    // Under no lock, unannotated: as easy_.
    curl_slist* headerList_ = nullptr;
    // Under no lock, unannotated: as easy_.
    std::vector<std::uint8_t> body_;

    // Under the transport thread, unannotated: only its header parsing touches them.
    int blockStatus_ = 0;
    // Under the transport thread, unannotated: as blockStatus_.
    std::map<std::string, std::string> blockHeaders_;
    // Under the transport thread, unannotated: as blockStatus_.
    std::string lastHeader_;
    // Under the transport thread, unannotated: as blockStatus_.
    bool headDelivered_ = false;
};

bool CurlExchange::prepare(HTTPRequest& request, const CurlHTTPTransport::Engine& engine) {
    using namespace curl_transport_detail;
    url_ = curl_url();
    // With no flags libcurl guesses no scheme, so "example.org/x" is refused here. What was built
    // before a false return is freed by the destructor.
    if (url_ == nullptr || request.url.empty() ||
        curl_url_set(url_, CURLUPART_URL, request.url.c_str(), 0) != CURLUE_OK) {
        return false;
    }
    easy_ = curl_easy_init();
    if (easy_ == nullptr) return false;
    bool ok = true;
    // The first refused option makes ok false, and the short circuit skips all later ones. The
    // value's type matters: curl_easy_setopt is variadic and reads a long, a pointer or a
    // curl_off_t as the option demands, hence literals such as 1L and the casts.
    const auto set = [&](CURLoption option, auto value) {
        ok = ok && curl_easy_setopt(easy_, option, value) == CURLE_OK;
    };
    set(CURLOPT_CURLU, url_);
    set(CURLOPT_PRIVATE, static_cast<void*>(this));
    set(CURLOPT_NOSIGNAL, 1L);
    set(CURLOPT_PROXY, "");
    set(CURLOPT_NOPROXY, "*");
    set(CURLOPT_FOLLOWLOCATION, 0L);
    set(CURLOPT_PROTOCOLS_STR, "http,https");
    set(CURLOPT_NETRC, static_cast<long>(CURL_NETRC_IGNORED));
    set(CURLOPT_CONNECTTIMEOUT, engine.options().connectSeconds);
    set(CURLOPT_HAPPY_EYEBALLS_TIMEOUT_MS, engine.options().happyEyeballsMilliseconds);
    set(CURLOPT_TIMEOUT, engine.options().exchangeSeconds);
    set(CURLOPT_SSL_VERIFYPEER, 1L);
    set(CURLOPT_SSL_VERIFYHOST, 2L);
    set(CURLOPT_OPENSOCKETFUNCTION, &openCloseOnExecSocket);
    set(CURLOPT_HEADERFUNCTION, &CurlExchange::onHeader);
    set(CURLOPT_HEADERDATA, static_cast<void*>(this));
    set(CURLOPT_WRITEFUNCTION, &CurlExchange::onBody);
    set(CURLOPT_WRITEDATA, static_cast<void*>(this));
    // Larger reads than libcurl's 16 KiB: a long answer comes in fewer chunks,
    // each one event handed to another thread.
    set(CURLOPT_BUFFERSIZE, curl_transport_detail::kReceiveBufferBytes);
    if (!engine.options().trustedCertificateFile.empty()) {
        set(CURLOPT_CAINFO, engine.options().trustedCertificateFile.c_str());
    }
    if (engine.connectTo() != nullptr) set(CURLOPT_CONNECT_TO, engine.connectTo());

    bool hasAccept = false;
    bool hasContentType = false;
    bool hasExpect = false;
    // Names are lowered only for these three checks, so "ACCEPT" counts as given; the line sent
    // keeps the caller's spelling.
    for (const auto& [name, value] : request.headers) {
        const std::string lowered = loweredText(name);
        hasAccept = hasAccept || lowered == "accept";
        hasContentType = hasContentType || lowered == "content-type";
        hasExpect = hasExpect || lowered == "expect";
        // "Name;" is libcurl's way of sending a header with an empty value.
        const std::string line = value.empty() ? name + ";" : name + ": " + value;
        headerList_ = curl_slist_append(headerList_, line.c_str());
    }
    // Suppress what libcurl would add by itself, so the headers are exactly the caller's.
    if (!hasAccept) headerList_ = curl_slist_append(headerList_, "Accept:");
    // A name with a bare colon removes a header. Without this, libcurl may announce a large
    // HTTP/1.1 body with "Expect: 100-continue" and hold it back while it waits for the answer.
    if (!hasExpect) headerList_ = curl_slist_append(headerList_, "Expect:");
    // Setting post fields makes libcurl add a form content type by itself, so this is needed only
    // with a body.
    if (request.body && !hasContentType) headerList_ = curl_slist_append(headerList_, "Content-Type:");
    set(CURLOPT_HTTPHEADER, headerList_);

    if (request.body) {
        static const char kEmpty[] = "";
        // libcurl does not copy post fields, so the bytes must stay in this member, unchanged,
        // until the transfer ends. The explicit size lets them contain zeros. An empty vector may
        // give a null pointer, which libcurl takes as a request to read the body from a callback;
        // kEmpty avoids that.
        body_ = std::move(*request.body);
        set(CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(body_.size()));
        set(CURLOPT_POSTFIELDS, body_.empty() ? kEmpty : reinterpret_cast<const char*>(body_.data()));
        // Post fields already select POST; this replaces only the method word, so a PUT sends its
        // body the same way.
        if (request.method != "POST") set(CURLOPT_CUSTOMREQUEST, request.method.c_str());
    } else if (request.method == "GET") {
        set(CURLOPT_HTTPGET, 1L);
    } else if (request.method == "HEAD") {
        set(CURLOPT_NOBODY, 1L);
    } else {
        set(CURLOPT_CUSTOMREQUEST, request.method.c_str());
    }
    return ok;
}

std::size_t CurlExchange::onHeader(char* data, std::size_t size, std::size_t count, void* user) {
    auto* self = static_cast<CurlExchange*>(user);
    const std::size_t length = size * count;
    // Returning anything but the given length makes libcurl abort the transfer, which is how a
    // cancelled exchange stops before its removal is handled. The flag is read again after
    // delivery, because the handler may have cancelled or thrown.
    if (self->cancelled_) return 0;
    self->headerLine(std::string_view(data, length));
    return self->cancelled_ ? 0 : length;
}

// Receives one header line at a time. A status line opens a block, the following lines fill
// blockHeaders_, and an empty line closes the block and delivers it as the head unless it was
// interim.
void CurlExchange::headerLine(std::string_view raw) {
    using namespace curl_transport_detail;
    if (headDelivered_) return;  // trailers
    std::string_view line = raw;
    while (!line.empty() && (line.back() == '\r' || line.back() == '\n')) line.remove_suffix(1);
    if (line.starts_with("HTTP/")) {
        blockHeaders_.clear();
        lastHeader_.clear();
        blockStatus_ = 0;
        const std::size_t space = line.find(' ');
        if (space != std::string_view::npos) {
            // "HTTP/1.1 404 Not Found" builds 4, 40, 404 and stops at the blank. The limit ends a
            // longer run of digits at four, so the int cannot overflow.
            for (std::size_t i = space + 1; i < line.size() && std::isdigit(static_cast<unsigned char>(line[i])); ++i) {
                blockStatus_ = blockStatus_ * 10 + (line[i] - '0');
                if (blockStatus_ > 999) break;
            }
        }
        return;
    }
    if (line.empty()) {
        // For "100 Continue" followed by "200 OK", the first empty line only resets the block, and
        // the second one delivers 200.
        if (blockStatus_ >= 100 && blockStatus_ < 200) {
            // An interim answer (100 Continue and the like) is never the head.
            blockHeaders_.clear();
            blockStatus_ = 0;
            return;
        }
        long status = blockStatus_;
        // No digits were found in the status line, so libcurl's own reading of the code is used.
        if (status == 0) curl_easy_getinfo(easy_, CURLINFO_RESPONSE_CODE, &status);
        HTTPResponseHead head;
        head.status = static_cast<int>(status);
        char* effective = nullptr;
        if (curl_easy_getinfo(easy_, CURLINFO_EFFECTIVE_URL, &effective) == CURLE_OK && effective != nullptr) {
            // Copied, because the string belongs to the easy handle.
            head.url = std::string(effective);
        }
        head.headers = std::move(blockHeaders_);
        // A moved-from map has no guaranteed content, so it is emptied explicitly.
        blockHeaders_.clear();
        headDelivered_ = true;
        deliver(HTTPEvent::headEvent(std::move(head)));
        return;
    }
    // "X-A: one" followed by a line of a tab and "two" is stored as "one two". Without an earlier
    // header in the block, the line is treated like any other.
    if ((line.front() == ' ' || line.front() == '\t') && !lastHeader_.empty()) {
        // A folded continuation line belongs to the header before it.
        std::string& value = blockHeaders_[lastHeader_];
        value += " ";
        value += trimmedText(line);
        return;
    }
    const std::size_t colon = line.find(':');
    if (colon == std::string_view::npos) return;
    std::string name = loweredText(trimmedText(line.substr(0, colon)));
    const std::string_view value = trimmedText(line.substr(colon + 1));
    // Repeated headers join in order of arrival: "Vary: a" and "vary: b" become one entry "vary"
    // with "a, b". The key is copied in, so name can still be moved into lastHeader_ below.
    auto [found, inserted] = blockHeaders_.try_emplace(name, value);
    if (!inserted) {
        found->second += ", ";
        found->second += value;
    }
    lastHeader_ = std::move(name);
}

std::size_t CurlExchange::onBody(char* data, std::size_t size, std::size_t count, void* user) {
    auto* self = static_cast<CurlExchange*>(user);
    const std::size_t length = size * count;
    if (self->cancelled_) return 0;
    if (length > 0) {
        const auto* bytes = reinterpret_cast<const std::uint8_t*>(data);
        // The bytes are copied because libcurl's buffer is valid only during this call.
        self->deliver(HTTPEvent::bodyEvent(std::vector<std::uint8_t>(bytes, bytes + length)));
    }
    return self->cancelled_ ? 0 : length;
}

CurlHTTPTransport::Engine::Engine(TestOptions options) : options_(std::move(options)) {
    curl_transport_detail::initialiseCurlOnce();
    // Every exchange of this engine points to this one list; with no entries it stays null and
    // prepare() leaves the option unset.
    for (const auto& entry : options_.connectTo) connectTo_ = curl_slist_append(connectTo_, entry.c_str());
    multi_ = curl_multi_init();
}

CurlHTTPTransport::Engine::~Engine() {
    if (multi_ != nullptr) curl_multi_cleanup(multi_);
    if (connectTo_ != nullptr) curl_slist_free_all(connectTo_);
}

// Kept out of the constructor, because shared_from_this() works only once a shared_ptr owns the
// engine.
void CurlHTTPTransport::Engine::start() {
    // The thread shares the engine, so a detached thread never outlives it.
    thread_ = WorkThread::start("orvane.http", curl_transport_detail::kThreadStack,
                                [self = shared_from_this()] { self->run(); });
}

void CurlHTTPTransport::Engine::stop() {
    {
        MutexLock guard(lock_);
        if (stopping_) return;
        stopping_ = true;
    }
    // Sent after the flag is set, so the thread sees the flag on its next round instead of
    // sleeping out its poll time.
    if (multi_ != nullptr) curl_multi_wakeup(multi_);
    if (!thread_.joinable()) return;
    // A handler that drops the last owner runs on the transport thread itself,
    // which cannot join itself; it ends on its own once this call returns.
    if (std::this_thread::get_id() == runner_.load()) {
        thread_.detach();
    } else {
        thread_.join();
    }
}

bool CurlHTTPTransport::Engine::enqueueAdd(const std::shared_ptr<CurlExchange>& exchange) {
    {
        MutexLock guard(lock_);
        // Checked under the same lock with which run() collects what is left over, so an exchange
        // accepted here is either driven or failed at the end, never forgotten.
        if (stopping_ || multi_ == nullptr) return false;
        toAdd_.push_back(exchange);
    }
    curl_multi_wakeup(multi_);
    return true;
}

void CurlHTTPTransport::Engine::enqueueRemove(const std::shared_ptr<CurlExchange>& exchange) {
    {
        MutexLock guard(lock_);
        // Nothing to queue once stopping: the end of run() takes out whatever is still active.
        if (stopping_) return;
        toRemove_.push_back(exchange);
    }
    curl_multi_wakeup(multi_);
}

void CurlHTTPTransport::Engine::run() {
    runner_ = std::this_thread::get_id();
    std::vector<std::shared_ptr<CurlExchange>> adding;
    std::vector<std::shared_ptr<CurlExchange>> removing;
    // Takes the handle out of the multi handle before erasing the entry, since the entry may be
    // the last owner and its destructor frees the easy handle.
    const auto drop = [this](CURL* easy) {
        curl_multi_remove_handle(multi_, easy);
        active_.erase(easy);
    };
    // A negative setting becomes 0, and one above the int range is capped, so the cast cannot
    // wrap.
    const int pollMilliseconds =
        static_cast<int>(std::clamp<long>(options_.pollMilliseconds, 0, std::numeric_limits<int>::max()));
    for (;;) {
        {
            MutexLock guard(lock_);
            if (stopping_) break;
            // The queues are emptied by a swap and worked through without the lock, because
            // handlers run below may call send() or cancel(), which take it themselves.
            adding.swap(toAdd_);
            removing.swap(toRemove_);
        }
        // Additions come before removals, so an exchange queued for both in one round is either
        // skipped here as cancelled or added and then taken out below.
        for (auto& exchange : adding) {
            if (exchange->isCancelled()) continue;
            if (curl_multi_add_handle(multi_, exchange->easy()) == CURLM_OK) {
                active_.emplace(exchange->easy(), exchange);
            } else {
                exchange->deliver(HTTPEvent::failedEvent());
            }
        }
        adding.clear();
        for (auto& exchange : removing) {
            // A cancel may come after the exchange finished or before it was ever added; then the
            // map has no entry and nothing happens.
            if (active_.count(exchange->easy())) drop(exchange->easy());
        }
        removing.clear();

        int running = 0;
        // The header and body callbacks run inside this call, on this thread, so a slow handler
        // holds up the other exchanges too.
        curl_multi_perform(multi_, &running);
        int queued = 0;
        while (CURLMsg* message = curl_multi_info_read(multi_, &queued)) {
            if (message->msg != CURLMSG_DONE) continue;
            auto found = active_.find(message->easy_handle);
            if (found == active_.end()) continue;
            // The exchange and the result are copied first: drop() erases the map entry, and
            // removing the handle makes the message invalid.
            std::shared_ptr<CurlExchange> exchange = found->second;
            const CURLcode result = message->data.result;
            drop(message->easy_handle);
            exchange->finished(result);
        }
        // Sleeps until a socket is ready, a libcurl timer is due, a wakeup comes or the time is
        // over. A wakeup sent before this call makes it return at once, so work queued since the
        // swap does not wait.
        curl_multi_poll(multi_, nullptr, 0, pollMilliseconds, nullptr);
    }
    // The transport is going away: what still runs fails.
    std::vector<std::shared_ptr<CurlExchange>> left;
    // These owning copies keep the exchanges alive after active_ is cleared.
    for (auto& [easy, exchange] : active_) left.push_back(exchange);
    for (auto& exchange : left) {
        curl_multi_remove_handle(multi_, exchange->easy());
        exchange->deliver(HTTPEvent::failedEvent());
    }
    active_.clear();
    std::vector<std::shared_ptr<CurlExchange>> unstarted;
    {
        MutexLock guard(lock_);
        // Accepted but never taken up. No more can follow, since stopping_ is set, and they are
        // told outside the lock.
        unstarted.swap(toAdd_);
        toRemove_.clear();
    }
    for (auto& exchange : unstarted) exchange->deliver(HTTPEvent::failedEvent());
}

CurlHTTPTransport::CurlHTTPTransport() : CurlHTTPTransport(TestOptions{}) {}

CurlHTTPTransport::CurlHTTPTransport(TestOptions options) : engine_(std::make_shared<Engine>(std::move(options))) {
    engine_->start();
}

// The engine may outlive the transport: when a handler drops the last owner, the detached thread's
// own reference keeps it until run() returns.
CurlHTTPTransport::~CurlHTTPTransport() { engine_->stop(); }

std::shared_ptr<HTTPExchange> CurlHTTPTransport::send(HTTPRequest request, EventHandler handler) {
    auto exchange = std::make_shared<CurlExchange>(std::move(handler), engine_);
    // A failed prepare() is never queued. The failed event then runs on the calling thread, before
    // send() has returned the exchange to its caller.
    if (!exchange->prepare(request, *engine_) || !engine_->enqueueAdd(exchange)) {
        exchange->deliver(HTTPEvent::failedEvent());
    }
    return exchange;
}

}  // namespace orvane
