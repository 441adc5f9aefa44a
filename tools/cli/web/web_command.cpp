/*
 * Registers the web command and runs it: an HTTP or HTTPS server that lets a browser make calls on
 * a specdbi server and watch its live calls. The parsed options go through argument checks, TLS
 * set-up and binding, and then a console object serves until SIGINT or SIGTERM. Requests pass the
 * gate before a route sees them. Form calls share one locked session inside this process, while
 * statistics, the server list and the monitor come from child runs of the same program. The signal
 * mask has to be set before the server's threads start, because they inherit it.
 */
#include "web_command.h"

#include <openssl/ssl.h>
#include <pthread.h>
#include <signal.h>
#include <spawn.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <httplib.h>
#include <CLI/CLI.hpp>

#include <atomic>
#include <charconv>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <memory>
#include <mutex>
#include <optional>
#include <ostream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <specdbi/json.h>

#include "calling.h"
#include "cli.h"
#include "command_docs.h"
#include "commands.h"
#include "tool.h"
#include "transport_settings.h"
#include "web_assets.h"
#include "web_children.h"
#include "web_live.h"
#include "web_security.h"

// POSIX leaves this declaration to the program; it hands xdg-open the console's own environment.
extern char** environ;

namespace specdbi_cli {

namespace sdb = trevik::iface::specdbi;

namespace {

// The command line's values as parsed. The deadline stays text until ParseDeadline checks it, and
// port 0 in the default address means that the system picks a free one.
struct WebOptions {
    ConnectOptions connect;
    std::string listen = "127.0.0.1:0";
    std::optional<std::string> cert;
    std::optional<std::string> key;
    std::optional<std::string> client;
    std::string deadline = std::to_string(kDefaultDeadlineMs);
    bool open = false;
    // The tool's catalogue (`--catalogue-json`): the forms are made from it.
    std::string catalogue;
};

// What one form call, page or picture may ask of the tool's own commands.
constexpr std::chrono::milliseconds kChildTimeout{30000};
// 16 MiB, applied to standard output and standard error separately. An answer cut off here is in
// general no longer valid JSON, so Command would give it a null output.
constexpr std::size_t kMaxChildOutput = 16 * 1024 * 1024;
// The monitor ends this long after the last page that streamed or drew
// pictures, giving its watcher place back.
constexpr std::chrono::seconds kMonitorIdle{30};
// The server's statistics, for the pictures and the servers page, are
// asked again once they are this old.
constexpr std::chrono::seconds kStatsFresh{1};
// Events one streamed message carries at most.
constexpr std::size_t kEventsPerMessage = 500;
// The HTTP library's threads: more than the streams, so that pages and
// calls are answered while kMaxStreams browsers stream.
constexpr std::size_t kHttpThreads = web::kMaxStreams + 8;

// Trailing newlines go first, or the last line would be the empty text after them: "a\nb\n\n"
// gives "b". Text without an inner newline is taken whole, and empty text stays empty.
std::string LastLine(std::string text) {
    while (!text.empty() && text.back() == '\n') {
        text.pop_back();
    }
    const auto newline = text.rfind('\n');
    return OneLine(newline == std::string::npos ? text : text.substr(newline + 1));
}

// As ssh does with its keys: one that anyone but its owner may read, or
// another user's, is no secret and is not used.
std::optional<std::string> CheckKeyFile(const std::string& path) {
    // stat follows symbolic links, so the mode and owner judged are those of the file linked to.
    struct stat info {};
    if (::stat(path.c_str(), &info) != 0) {
        return "cannot open the private key \"" + OneLine(path) + "\"";
    }
    // Any permission bit of the group or of others refuses the key: 0640 & 077 is 040, while 0600
    // & 077 is 0. Write and execute bits count as well as read bits.
    if ((info.st_mode & 077) != 0) {
        // Room enough: the mask 07777 leaves at most four octal digits, and the terminator
        // follows.
        char mode[8];
        std::snprintf(mode, sizeof mode, "%04o", static_cast<unsigned>(info.st_mode & 07777));
        return "the private key \"" + OneLine(path) + "\" may be read by others (mode " + mode +
               "); chmod 600 it";
    }
    if (info.st_uid != ::geteuid()) {
        return "the private key \"" + OneLine(path) + "\" belongs to uid " +
               std::to_string(info.st_uid) + ", not to uid " + std::to_string(::geteuid()) +
               " that uses it";
    }
    return std::nullopt;
}

extern "C" int NoPassphrase(char*, int, int, void*) {
    return 0;  // an encrypted key fails to load rather than ask on a terminal
}

// Loads the pair into the server's context. Each failing step fills `why` before it returns false,
// so an empty `why` in Web means that the failure came from elsewhere.
bool SetUpTls(SSL_CTX& context, const std::string& cert, const std::string& key, std::string& why) {
    SSL_CTX_set_min_proto_version(&context, TLS1_2_VERSION);
    // Must come before the key is loaded: OpenSSL's default callback would prompt on the terminal
    // and hold up the start.
    SSL_CTX_set_default_passwd_cb(&context, NoPassphrase);
    if (SSL_CTX_use_certificate_chain_file(&context, cert.c_str()) != 1) {
        why = "cannot load the certificate \"" + OneLine(cert) + "\"";
        return false;
    }
    if (SSL_CTX_use_PrivateKey_file(&context, key.c_str(), SSL_FILETYPE_PEM) != 1) {
        why = "cannot read the private key \"" + OneLine(key) + "\" (an encrypted key is refused)";
        return false;
    }
    if (SSL_CTX_check_private_key(&context) != 1) {
        why = "the private key \"" + OneLine(key) + "\" is not the certificate's";
        return false;
    }
    return true;
}

// A file in a new folder of mode 0700 whose page sends the browser on to
// `url`; its path, or empty. `folder`: the folder, to remove at the end.
std::string OpenPage(const std::string& url, std::string& folder) {
    const char* base = std::getenv("XDG_RUNTIME_DIR");
    std::string pattern =
        std::string(base != nullptr && *base != '\0' ? base : "/tmp") + "/specdbi-web-XXXXXX";
    // mkdtemp replaces the six X in place, hence the writable buffer, and creates the folder for
    // this user alone. On failure `folder` is left as it was, so the caller has nothing to remove.
    if (::mkdtemp(pattern.data()) == nullptr) {
        return "";
    }
    // Set before the page is written, so that the caller removes the folder even when the writing
    // fails.
    folder = pattern;
    const std::string path = folder + "/open.html";
    std::ofstream page(path);
    page << "<!DOCTYPE html><meta charset=\"utf-8\"><meta http-equiv=\"refresh\" content=\"0;url="
         << url << "\"><title>specdbi console</title><a href=\"" << url
         << "\">Open the specdbi console</a>\n";
    // Closing flushes the buffer, so a full disk shows in the stream's state tested next.
    page.close();
    return page ? path : "";
}

// Holds what the request handlers share. HTTP threads enter it at the same time, so the form
// session and the log each have a mutex, and the stream count and the stop flag are atomic.
class Console {
  public:
    // The statistics callback captures `this`, so the object must stay where it was built; its
    // mutexes already rule out copying and moving.
    Console(const WebOptions& options, std::chrono::milliseconds deadline, std::ostream& err)
        : options_(options),
          deadline_(deadline),
          err_(err),
          live_(ToolArgs({"monitor"})),
          stats_([this] { return Command({"stats"}); }, kStatsFresh) {}

    // The tool's arguments for `command` on the server, with the options
    // every command of the console shares.
    std::vector<std::string> ToolArgs(std::vector<std::string> command) const {
        // `command` must not be empty, as its first word is read next. {"stats"} becomes stats
        // --json --server S and then the shared options; "list" gets no --server, since it looks
        // for servers rather than asking one.
        command.insert(command.end(), {"--json"});
        AddConnectArgs(command, !(command.front() == "list"));
        return command;
    }

    // The console's own connection options, given again to each command it
    // runs, so that they reach the server as the console was told to.
    void AddConnectArgs(std::vector<std::string>& command, bool server) const {
        const ConnectOptions& c = options_.connect;
        if (server) {
            command.insert(command.end(), {"--server", c.server});
        }
        for (const std::string& uid : c.trustUids) {
            command.insert(command.end(), {"--trust-uid", uid});
        }
        const TransportSettings& t = c.transport;
        // Pointers to the settings rather than copies; an empty one is left out, so the child
        // never sees an option with an empty value.
        const std::pair<const char*, const std::string*> settings[] = {
            {"--runtime-dir", &t.runtimeDir},
            {"--cert", &t.certificate},
            {"--key", &t.key},
            {"--ca", &t.ca},
            {"--tls-name", &t.tlsName}};
        for (const auto& [name, value] : settings) {
            if (!value->empty()) {
                command.insert(command.end(), {name, *value});
            }
        }
        if (t.connect) {
            command.insert(command.end(), {"--connect", *t.connect});
        }
    }

    int Serve(httplib::Server& server, const web::Gate& gate, const std::string& token,
              std::ostream& out, const std::string& address);

  private:
    // Requests are logged from several HTTP threads at once; the lock keeps their lines whole.
    void Log(const std::string& line) {
        const std::lock_guard<std::mutex> lock(logMutex_);
        err_ << "specdbi web: " << line << "\n";
        err_.flush();
    }
    // Invalid UTF-8 inside a string is replaced; the library's default would throw from dump in
    // the middle of answering a request.
    static void Json(httplib::Response& res, const sdb::Json& json, int status = 200) {
        res.status = status;
        res.set_content(json.dump(-1, ' ', false, sdb::Json::error_handler_t::replace),
                        "application/json");
    }
    void Routes(httplib::Server& server, const web::Gate& gate);
    void Call(const httplib::Request& req, httplib::Response& res);
    sdb::Json MakeFormCall(const std::string& name, const std::vector<std::string>& arguments);
    // {"status", "error", "output": its JSON} of one of the tool's commands.
    sdb::Json Command(std::vector<std::string> command) const;
    void Stream(const httplib::Request& req, httplib::Response& res);

    // Declared before live_ on purpose: members are initialised in declaration order, and live_ is
    // built from arguments that ToolArgs reads out of options_. It is a reference, so the options
    // must outlive the console.
    const WebOptions& options_;
    const std::chrono::milliseconds deadline_;
    std::ostream& err_;
    std::mutex logMutex_;
    web::LiveCalls live_;
    web::StatsPoll stats_;
    // Streams now open. Stream adds one on entry, and it is taken off once: at the refusal, or
    // when the response is released.
    std::atomic<std::size_t> streams_{0};
    // Once true it stays true, and every stream ends at its next turn.
    std::atomic<bool> stopping_{false};
    // The session of form calls, taken at the first and kept until a call
    // fails; one call at a time, as the tool's connection state is shared.
    std::mutex callMutex_;
    // root_ and session_ are set and dropped together under callMutex_, so a non-null session_
    // means that the connection it was taken from is still held.
    std::shared_ptr<sdb::ISpecdbi> root_;
    std::shared_ptr<sdb::IServerSession> session_;
};

// One call as `specdbi call` makes it (calling.h): {"status": its exit
// status, "error": the line it would print, "output": the JSON form,
// "duration_ms": the call's own time}.
sdb::Json Console::MakeFormCall(const std::string& name,
                                const std::vector<std::string>& arguments) {
    // Turns a Failure into the answer's fields by letting Report write its line into a string. An
    // output already in `answer` is kept; otherwise it becomes null, so that the page finds the
    // field in each answer.
    const auto failed = [](const Failure& failure, sdb::Json answer = {}) {
        std::ostringstream line;
        const int status = Report(failure, line);
        answer["status"] = status;
        answer["error"] = LastLine(line.str());
        if (!answer.contains("output")) {
            answer["output"] = nullptr;
        }
        return answer;
    };
    // The name and the arguments are checked before the lock is taken, so a mistyped form is
    // answered at once, without a connection and without waiting for a call in progress.
    const Operation* operation = nullptr;
    if (auto failure = FindCallable(name, operation)) {
        return failed(*failure);
    }
    specdbi_cli::Call call;
    if (auto failure = PrepareCall(*operation, arguments, call)) {
        return failed(*failure);
    }
    // Held through the connecting and the call itself, so form calls from several browsers queue
    // here, each keeping its HTTP thread while it waits.
    const std::lock_guard<std::mutex> lock(callMutex_);
    if (!session_) {
        root_.reset();
        if (auto failure = ConnectToServer(options_.connect, deadline_, root_)) {
            return failed(*failure);
        }
        // When no session can be had the connection is dropped too, so the next form call starts
        // again from connecting instead of reusing half of the pair.
        if (auto failure = TakeSession(*root_, options_.client, session_)) {
            root_.reset();
            session_.reset();
            return failed(*failure);
        }
    }
    Answer answer;
    if (auto failure = MakeCall(*operation, call, *session_, answer)) {
        // The next call connects again: this connection may be gone.
        session_.reset();
        root_.reset();
        return failed(*failure);
    }
    // The count is divided by 1000 to give milliseconds with a fraction: 1500 becomes 1.5.
    sdb::Json json = {{"status", kSuccess},
                      {"error", ""},
                      {"output", answer.output.json},
                      {"duration_ms", static_cast<double>(answer.duration.count()) / 1000.0}};
    // The call went through, so the session is kept; only the status and error are overwritten,
    // and the output and duration already in `json` remain.
    if (auto failure = NothingMatched(*operation, answer.output)) {
        return failed(*failure, json);
    }
    return json;
}

// Blocks the calling thread until the child ends or kChildTimeout passes. A child that was killed
// or never ran gives status -1, and output that is empty or not JSON becomes null, so callers need
// no exception handling of their own.
sdb::Json Console::Command(std::vector<std::string> command) const {
    const web::ChildResult result =
        web::RunTool(ToolArgs(std::move(command)), kChildTimeout, kMaxChildOutput);
    sdb::Json answer = {{"status", result.status}, {"error", LastLine(result.err)}};
    try {
        answer["output"] = result.out.empty() ? sdb::Json() : sdb::ParseJson(result.out);
    } catch (const std::exception&) {
        answer["output"] = nullptr;
    }
    return answer;
}

// {"operation": NAME, "arguments": [TEXT...]}: the arguments as `specdbi
// call` takes them, checked and made as it makes them.
void Console::Call(const httplib::Request& req, httplib::Response& res) {
    // A prefix test, so "application/json; charset=utf-8" passes too. A plain HTML form cannot
    // send this type.
    if (req.get_header_value("Content-Type").rfind("application/json", 0) != 0) {
        Json(res, {{"error", "a call is a JSON body"}}, 415);
        return;
    }
    std::string operation;
    std::vector<std::string> arguments;
    try {
        // Bad JSON, a missing field and a value of the wrong type all throw and end in the one 400
        // answer; an argument must be text, so 5 is refused where "5" is taken.
        const sdb::Json body = sdb::ParseJson(req.body);
        operation = body.at("operation").get<std::string>();
        for (const sdb::Json& argument : body.at("arguments")) {
            arguments.push_back(argument.get<std::string>());
        }
    } catch (const std::exception&) {
        Json(res, {{"error", "a call is {\"operation\": NAME, \"arguments\": [TEXT...]}"}}, 400);
        return;
    }
    // The HTTP status is 200 even when the call failed: the outcome is in the body's "status" and
    // "error".
    Json(res, MakeFormCall(operation, arguments));
}

// Answers with server-sent events for as long as the browser stays. The handler only claims a
// place and sets up the provider; the library then calls the provider again and again on that
// request's thread.
void Console::Stream(const httplib::Request& req, httplib::Response& res) {
    // fetch_add returns the count before this stream, so with a limit of 4 the fifth sees 4 and
    // takes its own increment back. Adding first and testing after keeps two simultaneous arrivals
    // from both getting the last place.
    if (streams_.fetch_add(1) >= web::kMaxStreams) {
        streams_.fetch_sub(1);
        res.set_header("Retry-After", "5");
        Json(res,
             {{"error", "at most " + std::to_string(web::kMaxStreams) +
                            " browsers stream the live calls at once"}},
             503);
        return;
    }
    live_.Keep();
    // Shared because the provider is stored in a std::function, which may be copied; its calls
    // must all advance the same position.
    auto cursor = std::make_shared<std::uint64_t>(0);
    std::uint64_t last = 0;
    // A browser that reconnects sends the id of the last event it received, and the stream goes on
    // after it. An absent or non-numeric header fails to parse and leaves the cursor at 0.
    const std::string lastId = req.get_header_value("Last-Event-ID");
    if (std::from_chars(lastId.data(), lastId.data() + lastId.size(), last).ec == std::errc()) {
        *cursor = last;
    }
    // The second callback runs when the response is released, whether the provider ended the
    // stream or the browser left, and gives the place back.
    res.set_chunked_content_provider(
        "text/event-stream",
        [this, cursor](std::size_t, httplib::DataSink& sink) {
            if (stopping_) {
                return false;
            }
            // Repeated on each turn, as the monitor is ended once it has gone unused for
            // kMonitorIdle; a stream open for minutes must keep renewing its claim.
            live_.Keep();
            std::uint64_t skipped = 0;
            const auto events =
                live_.Since(*cursor, kEventsPerMessage, std::chrono::milliseconds(1000), skipped);
            std::string text;
            // Tells the page how many calls it missed, such as {"calls":12}. This message has no
            // id, so the browser's resume position does not move with it.
            if (skipped > 0) {
                text += "event: skipped\ndata: {\"calls\":" + std::to_string(skipped) + "}\n\n";
            }
            // The sequence number is both the event's id and the new cursor. The blank line ends
            // each event, so `line` has to be a single line.
            for (const auto& [sequence, line] : events) {
                text += "id: " + std::to_string(sequence) + "\ndata: " + line + "\n\n";
                *cursor = sequence;
            }
            if (text.empty()) {
                text = ": waiting\n\n";  // tells a vanished browser apart from a quiet server
            }
            // A failed write returns false, which ends the stream; that is how a closed browser is
            // noticed.
            return sink.write(text.data(), text.size());
        },
        [this](bool) { streams_.fetch_sub(1); });
}

void Console::Routes(httplib::Server& server, const web::Gate& gate) {
    // Runs ahead of route matching, so every route below is behind the gate. The gate is captured
    // by reference and must outlive the server's run; Web keeps it on its stack throughout. The
    // headers are set first so that refusals carry them too.
    server.set_pre_routing_handler([&gate](const httplib::Request& req, httplib::Response& res) {
        for (const web::HeaderLine& header : web::SecurityHeaders()) {
            res.set_header(header.name, header.value);
        }
        const web::RequestFacts facts{req.path, req.get_header_value("Host"),
                                      req.get_header_value("Origin"),
                                      req.get_header_value("Cookie"), req.get_param_value("token")};
        if (const auto refusal = gate.Check(facts)) {
            res.status = refusal->status;
            res.set_content(refusal->reason + "\n", "text/plain; charset=utf-8");
            return httplib::Server::HandlerResponse::Handled;
        }
        // Reached only after the gate has accepted the request. The redirect names the path
        // without its query, so /?token=T becomes / and the browser returns with the cookie.
        if (gate.TokenInParameter(facts)) {
            // Kept in the cookie, and out of the address bar and history.
            res.set_header("Set-Cookie", gate.CookieHeader());
            res.set_redirect(req.path, 303);
            return httplib::Server::HandlerResponse::Handled;
        }
        return httplib::Server::HandlerResponse::Unhandled;
    });
    server.Get("/", [](const httplib::Request&, httplib::Response& res) {
        const web::Asset* page = web::FindAsset("/index.html");
        res.set_content(std::string(page->bytes), std::string(page->contentType));
    });
    server.Get("/api/catalogue", [this](const httplib::Request&, httplib::Response& res) {
        res.set_content(options_.catalogue, "application/json");
    });
    server.Post("/api/call",
                [this](const httplib::Request& req, httplib::Response& res) { Call(req, res); });
    server.Get("/api/stats", [this](const httplib::Request&, httplib::Response& res) {
        Json(res, stats_.Get());
    });
    server.Get("/api/servers", [this](const httplib::Request&, httplib::Response& res) {
        // Every server of the runtime folder and every TLS target, as `list` sees them.
        Json(res, Command({"list"}));
    });
    // Asking for the figures counts as use of the monitor, so a page that only draws pictures
    // keeps it running.
    server.Get("/api/figures", [this](const httplib::Request&, httplib::Response& res) {
        live_.Keep();
        Json(res, live_.Figures());
    });
    server.Get("/api/live",
               [this](const httplib::Request& req, httplib::Response& res) { Stream(req, res); });
    server.Get(R"(/[a-z]+\.[a-z]+)", [](const httplib::Request& req, httplib::Response& res) {
        const web::Asset* asset = web::FindAsset(req.path);
        if (asset == nullptr || asset->path == "/index.html") {
            res.status = 404;
            res.set_content("no such page\n", "text/plain; charset=utf-8");
            return;
        }
        res.set_content(std::string(asset->bytes), std::string(asset->contentType));
    });
    // Fills in only empty bodies, so the gate's reasons and the JSON errors of the calls reach the
    // browser unchanged.
    server.set_error_handler([](const httplib::Request&, httplib::Response& res) {
        if (res.body.empty()) {
            res.set_content(res.status == 413 ? "the request body is larger than " +
                                                    std::to_string(web::kMaxBodyBytes) + " bytes\n"
                            : res.status == 404 ? std::string("no such page\n")
                                                : std::to_string(res.status) + "\n",
                            "text/plain; charset=utf-8");
        }
    });
    server.set_logger([this](const httplib::Request& req, const httplib::Response& res) {
        // The path alone: the token is in the query or a header, never here.
        Log(req.method + " " + web::LoggedPath(OneLine(req.path)) + " " +
            std::to_string(res.status));
    });
}

// Serves on the calling thread until stopped, then undoes its set-up in order: waiter joined,
// opener reaped, page folder removed, signal mask restored. The server must already be bound.
int Console::Serve(httplib::Server& server, const web::Gate& gate, const std::string& token,
                   std::ostream& out, const std::string& address) {
    Routes(server, gate);
    server.set_payload_max_length(web::kMaxBodyBytes);
    server.set_keep_alive_max_count(100);
    // The server takes ownership of the pool. A stream keeps its thread for its whole life, which
    // is why the pool is sized from the stream limit.
    server.new_task_queue = [] { return new httplib::ThreadPool(kHttpThreads); };

    // SIGINT and SIGTERM end the console; they are taken on a thread of
    // their own, blocked everywhere else (children get them back).
    sigset_t stops;
    sigemptyset(&stops);
    sigaddset(&stops, SIGINT);
    sigaddset(&stops, SIGTERM);
    sigset_t before;
    // Before any thread is created here, as new threads inherit the mask. An unblocked thread
    // could take SIGTERM with its default action, and the process would die without the clean-up
    // below.
    pthread_sigmask(SIG_BLOCK, &stops, &before);
    std::atomic<bool> done{false};
    std::thread waiter([&] {
        int signal = 0;
        while (!done) {
            // 200 ms: the longest wait before `done` is noticed, and also the pace at which the
            // idle monitor is checked. A timeout makes sigtimedwait return -1, which matches
            // neither signal.
            timespec wait{0, 200 * 1000 * 1000};
            signal = sigtimedwait(&stops, nullptr, &wait);
            if (signal == SIGINT || signal == SIGTERM) {
                break;
            }
            live_.EndIfUnused(kMonitorIdle);
        }
        // The flag goes up before the wake-up, so that a woken stream finds it set and ends;
        // otherwise it could go back to waiting and hold up the server's shutdown.
        stopping_ = true;
        live_.WakeAll();
        server.stop();
    });
    out << "specdbi web: serving the server " << OneLine(options_.connect.server) << " at "
        << address << "\n";
    // The one place the token is shown: the address to open.
    const std::string url = address + "/?token=" + token;
    out << "open " << url << "\n";
    // Output to a pipe is buffered, and the address must be readable before the serving blocks
    // this thread.
    out.flush();
    pid_t opener = -1;
    // The browser is given a page of this user's alone that leads to the
    // address: a command line (xdg-open's, the browser's) is anyone's to read.
    std::string openFolder;
    if (options_.open) {
        std::string page = OpenPage(url, openFolder);
        if (page.empty()) {
            Log("cannot write the page that opens the console: open the address above");
        }
        std::vector<std::string> argv{"xdg-open", page};
        // These point into the strings of `argv`, which must stay unchanged until the spawn. exec
        // expects the null at the end.
        std::vector<char*> pointers{argv[0].data(), argv[1].data(), nullptr};
        posix_spawnattr_t attributes;
        posix_spawnattr_init(&attributes);
        // A blocked mask survives exec, so without this xdg-open and the browser it starts would
        // ignore SIGINT and SIGTERM.
        posix_spawnattr_setsigmask(&attributes, &before);
        posix_spawnattr_setflags(&attributes, POSIX_SPAWN_SETSIGMASK);
        // An empty page skips the spawn. Either way opener is put back to -1, so that no wait is
        // made for a child that does not exist.
        if (page.empty() || posix_spawnp(&opener, "xdg-open", nullptr, &attributes, pointers.data(),
                                         environ) != 0) {
            opener = -1;
            Log("cannot run xdg-open: open the address above in a browser");
        }
        posix_spawnattr_destroy(&attributes);
    }
    // Blocks until server.stop() or a failure to accept; the result tells the two apart and
    // decides the exit status.
    const bool served = server.listen_after_bind();
    // If the server ended by itself, the waiter has seen no signal and needs `done` to leave its
    // loop. After a signal these steps repeat what it has done already.
    done = true;
    stopping_ = true;
    live_.WakeAll();
    server.stop();
    // The waiter uses this function's locals by reference, so it must be gone before they are.
    waiter.join();
    if (opener > 0) {
        ::waitpid(opener, nullptr, 0);
    }
    // Only now, since the browser may load the page long after xdg-open has returned. A failed
    // removal is ignored and does not change the exit status.
    if (!openFolder.empty()) {
        std::error_code ec;
        std::filesystem::remove_all(openFolder, ec);
    }
    pthread_sigmask(SIG_SETMASK, &before, nullptr);
    if (!served) {
        err_ << "specdbi: the web server stopped: it could not accept\n";
        return kCallFailed;
    }
    return kSuccess;
}

// Checks everything that can be judged from the options before it binds, so a usage error leaves
// no open port. Exit codes tell a bad option from an address that cannot be listened at.
int Web(const WebOptions& o, std::ostream& out, std::ostream& err) {
    std::string host;
    int port = 0;
    if (!web::SplitHostPort(o.listen, host, port)) {
        err << "specdbi: --listen takes HOST:PORT (an IPv6 address in brackets), not "
            << OneLine(o.listen) << "\n";
        return kUsageError;
    }
    std::chrono::milliseconds deadline{0};
    if (auto failure = ParseDeadline(o.deadline, deadline)) {
        return Report(*failure, err);
    }
    const bool loopback = web::IsLoopback(host);
    if (host == "0.0.0.0" || host == "[::]" || host == "[::0]") {
        // Requests must name the address listened on (Host); every address is none.
        err << "specdbi: --listen takes one address of this machine, not " << OneLine(host)
            << " (every address)\n";
        return kUsageError;
    }
    // True when exactly one of the two was given.
    if (o.cert.has_value() != o.key.has_value()) {
        err << "specdbi: --https-cert and --https-key go together\n";
        return kUsageError;
    }
    if (!loopback && !o.cert) {
        err << "specdbi: --listen " << OneLine(o.listen)
            << " is not this machine's loopback: it is served over HTTPS only, with --https-cert "
               "FILE and --https-key FILE\n";
        return kUsageError;
    }
    {
        std::error_code ec;
        // The kernel's link to the running executable, so the children are this same program
        // whatever name or PATH it was started with. It is set before the console that runs them
        // exists.
        const auto self = std::filesystem::read_symlink("/proc/self/exe", ec);
        if (ec) {
            err << "specdbi: cannot find this program to run its commands\n";
            return kCallFailed;
        }
        web::SetToolPath(self.string());
    }
    std::unique_ptr<httplib::Server> server;
    if (o.cert) {
        if (const auto why = CheckKeyFile(*o.key)) {
            err << "specdbi: " << *why << "\n";
            return kUsageError;
        }
        std::string why;
        // The constructor runs the callback at once, so `why` is already filled when is_valid is
        // asked. It is still empty if the context itself could not be created.
        auto tls = std::make_unique<httplib::SSLServer>(
            [&](SSL_CTX& context) { return SetUpTls(context, *o.cert, *o.key, why); });
        if (!tls->is_valid()) {
            err << "specdbi: " << (why.empty() ? "HTTPS could not be set up" : why) << "\n";
            return kUsageError;
        }
        server = std::move(tls);
    } else {
        server = std::make_unique<httplib::Server>();
    }
    const std::string bindHost = host == "localhost"   ? "127.0.0.1"
                                 : host.front() == '[' ? host.substr(1, host.size() - 2)
                                                       : host;
    if (port == 0) {
        port = server->bind_to_any_port(bindHost);
    } else if (!server->bind_to_port(bindHost, port)) {
        port = -1;
    }
    // Both ways of binding meet here: a failure leaves -1, and success the real port, which the
    // Host check and the printed address need when 0 was asked for.
    if (port <= 0) {
        err << "specdbi: cannot listen at " << OneLine(o.listen) << "\n";
        return kUnreachable;
    }
    const std::string scheme = o.cert ? "https" : "http";
    const std::string shownHost =
        host.find(':') != std::string::npos && host.front() != '[' ? "[" + host + "]" : host;
    std::vector<std::string> hosts{shownHost + ":" + std::to_string(port)};
    if (loopback && host != "localhost") {
        hosts.push_back("localhost:" + std::to_string(port));
    }
    const std::string token = web::MakeToken();
    const web::Gate gate(token, hosts, scheme);
    const std::string address = scheme + "://" + hosts.front();
    Console console(o, deadline, err);
    return console.Serve(*server, gate, token, out, address);
}

}  // namespace

void AddWebCommand(CLI::App& app, CommandContext& context) {
    // Shared because the parser writes into these fields after this function has returned; the
    // handler registered below holds the pointer and keeps them alive.
    auto o = std::make_shared<WebOptions>();
    CLI::App* web = app.add_subcommand(
        "web",
        "Serves the service console to a browser: the item tree, a form for every "
        "operation, the live calls and their latencies");
    AddServerOption(*web, o->connect);
    web->add_option("--listen", o->listen,
                    "The address to serve at (port 0 picks a free one); another than loopback "
                    "needs --https-cert and --https-key, and is served over HTTPS only")
        ->type_name("HOST:PORT")
        ->capture_default_str();
    web->add_option("--https-cert", o->cert,
                    "The console's HTTPS certificate (PEM, with its chain)")
        ->type_name("FILE");
    web->add_option("--https-key", o->key,
                    "Its private key (PEM, unencrypted, its owner's and readable by its owner "
                    "only)")
        ->type_name("FILE");
    web->add_option("--client", o->client,
                    "Take the session of form calls with registerClient(NAME)")
        ->type_name("NAME");
    web->add_option("--deadline", o->deadline,
                    "Each form call's deadline in milliseconds (as call's --deadline)")
        ->type_name("MS")
        ->capture_default_str();
    web->add_flag("--open", o->open, "Open the address in the desktop's browser (xdg-open)");
    AddTrustOption(*web, o->connect);
    Document(*web,
             {"",
              {"specdbi web", "specdbi web --listen 127.0.0.1:8350 --open",
               "specdbi web --listen 192.0.2.10:8443 --https-cert console.pem --https-key "
               "console.key --connect tls://controller:7443 --cert tool.pem --key tool.key --ca "
               "ca.pem"},
              {{kSuccess, "stopped by SIGINT or SIGTERM"},
               {kUsageError,
                "also: another address than loopback without --https-cert and "
                "--https-key, or a key file others may read"},
               {kUnreachable, "the address cannot be listened at"}}});
    web->footer(
        "Every request needs the access token printed with the address (then kept in a "
        "cookie). Refused: no or a wrong token 401, another site's Origin 403, a path "
        "outside the console 404, a Host that is not the address 421, a body over 64 KiB "
        "413, a URL over 8 KiB 414, a fifth streaming browser 503. Stops on SIGINT or "
        "SIGTERM.");
    context.Add(web, [o, &app](CommandIo& io) {
        if (auto failure = ApplyConnectOptions(o->connect)) {
            return Report(*failure, io.err);
        }
        // Made when the command runs, not when it is registered, so that commands added to `app`
        // after this one are in it too.
        std::ostringstream catalogue;
        PrintCatalogue(app, catalogue);
        o->catalogue = catalogue.str();
        return Web(*o, io.out, io.err);
    });
}

}  // namespace specdbi_cli
