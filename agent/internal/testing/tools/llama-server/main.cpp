// A stand-in for llama-server in tests: the same command line, "--version" and
// "--list-devices" answers in the engine's formats, and on 127.0.0.1 the endpoints the agent
// uses (/health, /v1/models, /v1/chat/completions streamed or not, /v1/completions), with the
// API key taken from LLAMA_API_KEY (or --api-key).
//
// Test switches, read from the environment, else from KEY=VALUE lines in a file
// "fake-llama-server.env" next to the executable ("\n" in a value is a line feed):
//   TOVREL_FAKE_LLAMA_ARGV_FILE      write {"pid": n, "argv": [...], "env": [...]} there at start
//   TOVREL_FAKE_LLAMA_VERSION        the version text of --version (default "10069 (1a2b3c4d)")
//   TOVREL_FAKE_LLAMA_DEVICES        the output of --list-devices (default: a header, no devices)
//   TOVREL_FAKE_LLAMA_LIST_EXIT      exit status of --list-devices (default 0)
//   TOVREL_FAKE_LLAMA_STDERR         text written to standard error at start; {api_key} and
//                                    {model} are replaced by the key and the --model value
//   TOVREL_FAKE_LLAMA_EXIT           exit with this status right after that text
//   TOVREL_FAKE_LLAMA_HANG           "1": never listen, just wait for a signal
//   TOVREL_FAKE_LLAMA_LOADING_MS     /health answers 503 this long after start ("forever": always)
//   TOVREL_FAKE_LLAMA_DIE_AFTER_MS   exit with status 1 this long after start
//   TOVREL_FAKE_LLAMA_IGNORE_SIGINT  "1": SIGINT is ignored (only SIGKILL/SIGTERM end it)
//   TOVREL_FAKE_LLAMA_REPLY          the generated text (default "Hello from the local engine.")
//   TOVREL_FAKE_LLAMA_TOKEN_DELAY_MS pause between streamed pieces
//   TOVREL_FAKE_LLAMA_BURN_TOKENS    before each chat answer, compute this many tokens the way
//                                    the engine does on the CPU: each token's work (BURN_WORK
//                                    steps, default 2,000,000) shared by LLAMA_ARG_THREADS threads
//                                    (unset: one per CPU of the machine, whatever this process
//                                    may use) that spin at a barrier after every token
// A LLAMA_ARG_THREADS that is no number (a blank one included) ends every run with the engine's
// error, as the engine's own check does.
#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http.hpp>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iostream>
#include <map>
#include <nlohmann/json.hpp>
#include <optional>
#include <set>
#include <sstream>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

// Serves HTTP on blocking sockets with one detached thread per connection, while the main thread
// waits for a signal. Startup loads the switch file, parses the arguments, answers the
// informational flags, fills one Server value and binds the port before the accept thread begins.
// Each connection thread loops over read, handle and write; handle either fills a response or
// streams to the socket itself. Once serving starts, the Server value and the switch map are only
// read, so the threads share them without a lock. Signals must be blocked before the first thread
// is created, because threads inherit the mask.
extern char** environ;

namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace bhttp = boost::beast::http;
using tcp = asio::ip::tcp;
using json = nlohmann::ordered_json;
using Clock = std::chrono::steady_clock;

// Set during static initialisation, before main, on a clock that never steps back. Log stamps and
// the loading period both count from here.
const Clock::time_point kStarted = Clock::now();
// Full switch names with their raw values; setting() unescapes them on lookup.
std::map<std::string, std::string> gFileSwitches;

// Only a backslash followed by n is changed. Other backslashes, a trailing one included, are
// copied as they stand, and there is no way to write a literal backslash followed by n.
std::string unescape(std::string s) {
  std::string out;
  for (size_t i = 0; i < s.size(); ++i) {
    if (s[i] == '\\' && i + 1 < s.size() && s[i + 1] == 'n') {
      out += '\n';
      ++i;
    } else {
      out += s[i];
    }
  }
  return out;
}

// Goes through the link to the running executable, so neither the working directory nor argv[0]
// matters. A missing file is no error: the loop reads nothing and the map stays empty.
void loadSwitchFile() {
  char self[4096];
  // readlink adds no terminating zero, so the string is built from the returned length.
  const ssize_t n = ::readlink("/proc/self/exe", self, sizeof self - 1);
  if (n <= 0) return;
  std::string dir(self, static_cast<size_t>(n));
  dir = dir.substr(0, dir.rfind('/'));
  std::ifstream in(dir + "/fake-llama-server.env");
  std::string line;
  while (std::getline(in, line)) {
    // The first '=' splits the line, so a value may contain more of them. Nothing is trimmed: a
    // space before the '=' becomes part of the name. A later line for the same name replaces the
    // earlier one.
    const size_t eq = line.find('=');
    if (line.empty() || line[0] == '#' || eq == std::string::npos) continue;
    gFileSwitches[line.substr(0, eq)] = line.substr(eq + 1);
  }
}

// The environment wins even with an empty value, since only an unset variable falls through to the
// file. nullopt therefore means set in neither place, which lets callers tell a default from a
// deliberately empty text.
std::optional<std::string> setting(const std::string& name) {
  const std::string key = "TOVREL_FAKE_LLAMA_" + name;
  if (const char* v = std::getenv(key.c_str()); v != nullptr) return unescape(v);
  if (auto it = gFileSwitches.find(key); it != gFileSwitches.end()) return unescape(it->second);
  return std::nullopt;
}

// Unset or empty gives the fallback, but text without a leading number gives 0, as strtol does:
// "abc" yields 0 and "15ms" yields 15.
long numberSetting(const std::string& name, long fallback) {
  auto v = setting(name);
  if (!v || v->empty()) return fallback;
  return std::strtol(v->c_str(), nullptr, 10);
}

// Minutes, seconds, milliseconds and microseconds since kStarted: 61,002,003 microseconds print as
// 1.01.002.003. Minutes grow without limit, as nothing carries into hours.
std::string timestamp() {
  const auto us = std::chrono::duration_cast<std::chrono::microseconds>(Clock::now() - kStarted).count();
  char buf[48];
  std::snprintf(buf, sizeof buf, "%ld.%02ld.%03ld.%03ld", static_cast<long>(us / 60000000),
                static_cast<long>(us / 1000000 % 60), static_cast<long>(us / 1000 % 1000),
                static_cast<long>(us % 1000));
  return buf;
}

// Hands the complete line to one write call without stdio, so threads share no buffer and nothing
// is left unflushed when _Exit follows.
void logLine(char level, const std::string& message) {
  const std::string line = timestamp() + " " + level + " " + message + "\n";
  ssize_t ignored = ::write(2, line.data(), line.size());
  (void)ignored;
}

// ---- command line ----

struct Options {
  // Keyed by the long name whichever spelling was used; a repeated option keeps its last value.
  std::map<std::string, std::string> values;
  std::set<std::string> flags;
  // The fallback applies only to an absent option; one given with an empty value returns the empty
  // text.
  std::string get(const std::string& name, const std::string& fallback = "") const {
    auto it = values.find(name);
    return it == values.end() ? fallback : it->second;
  }
};

// Every option the agent may pass, by its long name; short spellings map onto them.
const std::map<std::string, bool>& knownOptions() {  // name -> takes a value
  // The bool decides whether parseArguments consumes the next argument, so a wrong entry would
  // shift the reading of everything after it.
  static const std::map<std::string, bool> known = {
      {"--model", true},         {"--host", true},
      {"--port", true},          {"--api-key", true},
      {"--log-verbosity", true}, {"--log-colors", true},
      {"--alias", true},         {"--ctx-size", true},
      {"--parallel", true},      {"--n-gpu-layers", true},
      {"--device", true},        {"--batch-size", true},
      {"--ubatch-size", true},   {"--split-mode", true},
      {"--main-gpu", true},      {"--tensor-split", true},
      {"--flash-attn", true},    {"--cache-type-k", true},
      {"--cache-type-v", true},  {"--threads", true},
      {"--threads-batch", true}, {"--numa", true},
      {"--fit", true},           {"--fit-target", true},
      {"--fit-ctx", true},       {"--override-tensor", true},
      {"--n-cpu-moe", true},     {"--no-webui", false},
      {"--log-prefix", false},   {"--log-timestamps", false},
      {"--jinja", false},        {"--no-mmap", false},
      {"--mlock", false},        {"--no-kv-offload", false},
      {"--cpu-moe", false},      {"--version", false},
      {"--list-devices", false},
  };
  return known;
}

const std::map<std::string, std::string>& shortOptions() {
  // Names are matched whole: "-ngl" is one option, not three flags. Each target must also be in
  // knownOptions, where parseArguments looks up the result.
  static const std::map<std::string, std::string> aliases = {
      {"-m", "--model"},
      {"-a", "--alias"},
      {"-c", "--ctx-size"},
      {"-np", "--parallel"},
      {"-ngl", "--n-gpu-layers"},
      {"-dev", "--device"},
      {"-b", "--batch-size"},
      {"-ub", "--ubatch-size"},
      {"-sm", "--split-mode"},
      {"-mg", "--main-gpu"},
      {"-ts", "--tensor-split"},
      {"-fa", "--flash-attn"},
      {"-ctk", "--cache-type-k"},
      {"-ctv", "--cache-type-v"},
      {"-t", "--threads"},
      {"-tb", "--threads-batch"},
      {"-ot", "--override-tensor"},
      {"-lv", "--log-verbosity"},
  };
  return aliases;
}

// _Exit flushes no stdio streams, hence the explicit fflush. Because this never returns,
// parseArguments can use its lookup result after the check without another branch.
[[noreturn]] void usageError(const std::string& text) {
  std::fprintf(stderr, "error: %s\n", text.c_str());
  std::fflush(stderr);
  std::_Exit(1);
}

// "--ctx-size 80", "--ctx-size=80" and "-c 80" all end up as the same entry. The first unknown
// name, unexpected value or missing value ends the process, so a returned Options holds known
// names only; the values themselves are not checked.
Options parseArguments(int argc, char** argv) {
  Options options;
  for (int i = 1; i < argc; ++i) {
    std::string arg = argv[i];
    std::optional<std::string> inlineValue;
    // Only arguments starting with "--" are split, at the first '=', so "--override-tensor=a=b"
    // has the value "a=b". In a short option the '=' stays in the name and the lookup fails.
    if (const size_t eq = arg.find('='); eq != std::string::npos && arg.rfind("--", 0) == 0) {
      inlineValue = arg.substr(eq + 1);
      arg.resize(eq);
    }
    if (auto alias = shortOptions().find(arg); alias != shortOptions().end()) arg = alias->second;
    auto known = knownOptions().find(arg);
    // Quotes argv[i] because arg may already have lost its value or been replaced by the long
    // name.
    if (known == knownOptions().end()) usageError("invalid argument: " + std::string(argv[i]));
    if (!known->second) {
      if (inlineValue) usageError("invalid argument: " + std::string(argv[i]));
      options.flags.insert(arg);
      continue;
    }
    if (inlineValue) {
      options.values[arg] = *inlineValue;
    } else if (i + 1 < argc) {
      // Takes the next argument whatever it looks like, so "--n-gpu-layers -1" works. Advancing i
      // keeps the value from being parsed as an option.
      options.values[arg] = argv[++i];
    } else {
      usageError("expected value for argument: " + arg);
    }
  }
  return options;
}

// Leaves out the program name, so the recorded list starts at argv[1]; the environment goes in as
// NAME=value strings.
void writeArgvFile(int argc, char** argv) {
  auto path = setting("ARGV_FILE");
  if (!path) return;
  json record = {{"pid", ::getpid()}, {"argv", json::array()}, {"env", json::array()}};
  for (int i = 1; i < argc; ++i) record["argv"].push_back(argv[i]);
  for (char** e = environ; *e != nullptr; ++e) record["env"].push_back(*e);
  // The temporary stream is destroyed at the end of this statement, so the file is flushed and
  // closed before startup goes on.
  std::ofstream(*path) << record.dump();
}

// ---- serving ----

struct Server {
  // Empty means that no key is required.
  std::string apiKey;
  // Doubles as the reported model name when there is no alias.
  std::string modelPath;
  std::string alias;
  std::string reply;
  long loadingMs = 0;  // -1: always loading
  long tokenDelayMs = 0;
  long burnTokens = 0;
  // Steps per token for all threads together; burn divides them up.
  long burnWork = 0;
  // Must be at least 1, because burn divides by it; main enforces that.
  long threads = 1;

  // Worked out from the clock on each call, so no timer has to change any state. With loadingMs
  // 500 it turns false 500 ms after kStarted; with 0 it is false from the start.
  bool loading() const {
    if (loadingMs < 0) return true;
    return Clock::now() - kStarted < std::chrono::milliseconds(loadingMs);
  }
  std::string modelName() const { return alias.empty() ? modelPath : alias; }
};

// Nested brace pairs become JSON objects, giving {"error": {"code": 401, ...}}. The code repeats
// the HTTP status, so callers pass the same number here and to jsonResponse.
json errorBody(int code, const std::string& message, const std::string& type) {
  return {{"error", {{"code", code}, {"message", message}, {"type", type}}}};
}

// Splits at runs of whitespace, so doubled or outer spaces vanish and a blank text gives an empty
// list. One word counts as one token throughout.
std::vector<std::string> words(const std::string& text) {
  std::istringstream in(text);
  std::vector<std::string> out;
  for (std::string w; in >> w;) out.push_back(w);
  return out;
}

// Adds up the words of a string "prompt" and of each message whose content is a string or a list
// of parts with "text". Other shapes add nothing. Messages "be brief" and "say hi now" give 5.
size_t promptTokens(const json& body) {
  size_t n = 0;
  if (body.contains("prompt") && body["prompt"].is_string())
    n += words(body["prompt"].get<std::string>()).size();
  if (body.contains("messages") && body["messages"].is_array()) {
    for (const auto& m : body["messages"]) {
      if (!m.is_object() || !m.contains("content")) continue;
      const auto& content = m["content"];
      if (content.is_string()) n += words(content.get<std::string>()).size();
      if (content.is_array()) {
        for (const auto& part : content) {
          if (part.is_object() && part.contains("text") && part["text"].is_string())
            n += words(part["text"].get<std::string>()).size();
        }
      }
    }
  }
  // An empty prompt still counts as one token.
  return std::max<size_t>(n, 1);
}

// The pieces of the reply (words with their following space), limited by max_tokens.
std::vector<std::string> replyPieces(const Server& server, const json& body, bool& truncated) {
  std::vector<std::string> pieces = words(server.reply);
  // The last piece gets no space, so the joined pieces give the reply with single spaces. A cut
  // answer keeps its trailing space: a limit of 2 turns the default reply into "Hello from ".
  // Writing i + 1 on the left avoids an unsigned underflow when there are no pieces.
  for (size_t i = 0; i + 1 < pieces.size(); ++i) pieces[i] += " ";
  truncated = false;
  if (body.contains("max_tokens") && body["max_tokens"].is_number_integer()) {
    const long limit = body["max_tokens"].get<long>();
    // A limit equal to the number of pieces is not a cut: 5 for a five-word reply keeps the finish
    // reason "stop". Zero and negative limits are ignored.
    if (limit > 0 && static_cast<size_t>(limit) < pieces.size()) {
      pieces.resize(static_cast<size_t>(limit));
      truncated = true;
    }
  }
  return pieces;
}

// The times and rates are constants unrelated to the counts, so they will not agree with each
// other arithmetically.
json timingsFor(size_t prompt, size_t predicted) {
  return {{"prompt_n", prompt},       {"prompt_ms", 1.5},    {"prompt_per_second", 1000.0},
          {"predicted_n", predicted}, {"predicted_ms", 2.5}, {"predicted_per_second", 400.0}};
}

json usageFor(size_t prompt, size_t predicted) {
  return {{"completion_tokens", predicted}, {"prompt_tokens", prompt}, {"total_tokens", prompt + predicted}};
}

std::string joined(const std::vector<std::string>& pieces) {
  std::string s;
  for (const auto& p : pieces) s += p;
  return s;
}

// asio::write goes on until all bytes are out or an error occurs. The error-code overload makes a
// lost client a false result instead of an exception.
bool sendRaw(tcp::socket& socket, const std::string& bytes) {
  boost::system::error_code ec;
  asio::write(socket, asio::buffer(bytes), ec);
  return !ec;
}

// The CPU work of an answer: per token, every thread does its share and then spins until all
// have done theirs, as the engine's thread pool does; threads beyond the CPUs they may use keep
// the others waiting for a turn.
void burn(const Server& server) {
  if (server.burnTokens <= 0) return;
  const long n = server.threads;
  std::atomic<long> arrived{0};
  auto work = [&](long share) {
    // volatile keeps the compiler from removing arithmetic whose result nobody uses.
    volatile unsigned long x = 1;
    for (long token = 0; token < server.burnTokens; ++token) {
      for (long i = 0; i < share; ++i) x = x * 6364136223846793005UL + 1442695040888963407UL;
      // The counter is a running total that is never reset: round k is over when it reaches (k +
      // 1) * n. With 4 threads the first round ends at 4 and the second at 8. No thread can count
      // towards a later round early, since it must first leave this wait.
      arrived.fetch_add(1);
      while (arrived.load() < (token + 1) * n) {
      }
    }
  };
  std::vector<std::thread> pool;
  // The calling thread is one of the n workers, so only n - 1 are started. With 2,000,000 steps
  // and 8 threads each share is 250,000; a remainder is dropped.
  for (long t = 1; t < n; ++t) pool.emplace_back(work, server.burnWork / n);
  work(server.burnWork / n);
  // The workers refer to locals of this function, so all must have ended before it returns.
  for (auto& t : pool) t.join();
}

// A streamed chat answer as server-sent events, in chunked transfer encoding as the engine sends
// it (so an answer cut short shows as one); the connection closes after "[DONE]".
void streamChat(tcp::socket& socket, const Server& server, const json& body, const std::string& model) {
  bool truncated = false;
  const auto pieces = replyPieces(server, body, truncated);
  const size_t prompt = promptTokens(body);
  const bool includeUsage = body.contains("stream_options") && body["stream_options"].is_object() &&
                            body["stream_options"].value("include_usage", false);
  auto chunk = [&](json choice) {
    json c = {{"choices", json::array({std::move(choice)})},
              {"created", 1700000000},
              {"id", "chatcmpl-local"},
              {"model", model},
              {"system_fingerprint", "b10069-local"},
              {"object", "chat.completion.chunk"}};
    return c;
  };
  // Once these headers are out the status stays 200, so a later failure can only show as a missing
  // end of the body.
  if (!sendRaw(socket,
               "HTTP/1.1 200 OK\r\nContent-Type: text/event-stream\r\nCache-Control: no-cache\r\n"
               "Transfer-Encoding: chunked\r\nConnection: close\r\n\r\n"))
    return;
  // A chunk is its length in hexadecimal, a line break, the data and another line break. "data:
  // [DONE]" with its two line feeds is 14 bytes, so its size line is "e".
  auto sendChunk = [&](const std::string& text) {
    char size[32];
    std::snprintf(size, sizeof size, "%zx\r\n", text.size());
    return sendRaw(socket, size + text + "\r\n");
  };
  // The blank line ends the event. dump() escapes line feeds inside strings, so the JSON stays on
  // one data line.
  auto event = [&](const json& j) { return sendChunk("data: " + j.dump() + "\n\n"); };
  if (!event(chunk({{"finish_reason", nullptr},
                    {"index", 0},
                    {"delta", {{"role", "assistant"}, {"content", nullptr}}}})))
    return;
  for (const auto& piece : pieces) {
    // The pause precedes each piece, the first included, but the headers and the role event have
    // already gone out by then.
    if (server.tokenDelayMs > 0) std::this_thread::sleep_for(std::chrono::milliseconds(server.tokenDelayMs));
    if (!event(chunk({{"finish_reason", nullptr}, {"index", 0}, {"delta", {{"content", piece}}}}))) return;
  }
  // The closing event has an empty delta and carries the finish reason. Timings are always added,
  // usage only when the request asked for it.
  json last =
      chunk({{"finish_reason", truncated ? "length" : "stop"}, {"index", 0}, {"delta", json::object()}});
  if (includeUsage) last["usage"] = usageFor(prompt, pieces.size());
  last["timings"] = timingsFor(prompt, pieces.size());
  if (!event(last)) return;
  if (!sendChunk("data: [DONE]\n\n")) return;
  // The zero-length chunk completes the body; the early returns above leave it out.
  sendRaw(socket, "0\r\n\r\n");
}

using Request = bhttp::request<bhttp::string_body>;
using Response = bhttp::response<bhttp::string_body>;

Response jsonResponse(const Request& req, int status, const json& body) {
  Response res{static_cast<bhttp::status>(status), req.version()};
  res.set(bhttp::field::content_type, "application/json; charset=utf-8");
  // Mirrors the request, so the header agrees with serveConnection, which closes the connection on
  // the same test.
  res.keep_alive(req.keep_alive());
  res.body() = body.dump();
  // Must follow the body assignment, because it derives Content-Length from the body.
  res.prepare_payload();
  return res;
}

// The header must match exactly, with "Bearer" and one space. An absent header reads as empty text
// and does not match.
bool authorized(const Server& server, const Request& req) {
  if (server.apiKey.empty()) return true;
  return std::string(req[bhttp::field::authorization]) == "Bearer " + server.apiKey;
}

// Answers one request; returns false when the connection is to be closed (a stream was sent).
bool handle(tcp::socket& socket, const Server& server, const Request& req, Response& res) {
  std::string path(req.target());
  // Without a '?' find returns npos, and substr then keeps the whole path.
  path = path.substr(0, path.find('?'));
  // Comes before the key check, so health can be polled without a key.
  if (path == "/health" || path == "/v1/health") {
    res = server.loading() ? jsonResponse(req, 503, errorBody(503, "Loading model", "unavailable_error"))
                           : jsonResponse(req, 200, {{"status", "ok"}});
    return true;
  }
  const bool known = path == "/v1/models" || path == "/models" || path == "/v1/chat/completions" ||
                     path == "/chat/completions" || path == "/v1/completions" || path == "/completions";
  if (!known) {
    res = jsonResponse(req, 404, errorBody(404, "File Not Found", "not_found_error"));
    return true;
  }
  // Checked before the loading state: a wrong key gets 401 even while the model is "loading".
  if (!authorized(server, req)) {
    res = jsonResponse(req, 401, errorBody(401, "Invalid API Key", "authentication_error"));
    return true;
  }
  if (server.loading()) {
    res = jsonResponse(req, 503, errorBody(503, "Loading model", "unavailable_error"));
    return true;
  }
  // Sits above the method check, so the model list answers any method.
  if (path == "/v1/models" || path == "/models") {
    json model = {
        {"id", server.modelName()}, {"object", "model"}, {"created", 1700000000}, {"owned_by", "llamacpp"}};
    res = jsonResponse(req, 200, {{"object", "list"}, {"data", json::array({model})}});
    return true;
  }
  if (req.method() != bhttp::verb::post) {
    res = jsonResponse(req, 405, errorBody(405, "Method Not Allowed", "invalid_request_error"));
    return true;
  }
  // With exceptions turned off, malformed text gives a discarded value instead of throwing out of
  // the connection thread.
  json body = json::parse(req.body(), nullptr, false);
  if (body.is_discarded() || !body.is_object()) {
    res = jsonResponse(req, 400, errorBody(400, "Invalid JSON body", "invalid_request_error"));
    return true;
  }
  // A model name in the request is echoed back without being compared with the served one.
  const std::string model = body.contains("model") && body["model"].is_string()
                                ? body["model"].get<std::string>()
                                : server.modelName();
  const size_t prompt = promptTokens(body);
  bool truncated = false;
  const auto pieces = replyPieces(server, body, truncated);
  const char* finish = truncated ? "length" : "stop";

  if (path == "/v1/completions" || path == "/completions") {
    if (!body.contains("prompt")) {
      res = jsonResponse(req, 400, errorBody(400, "\"prompt\" must be provided", "invalid_request_error"));
      return true;
    }
    json choice = {{"text", joined(pieces)}, {"index", 0}, {"logprobs", nullptr}, {"finish_reason", finish}};
    res = jsonResponse(req, 200,
                       {{"choices", json::array({choice})},
                        {"created", 1700000000},
                        {"model", model},
                        {"object", "text_completion"},
                        {"usage", usageFor(prompt, pieces.size())},
                        {"id", "cmpl-local"},
                        {"timings", timingsFor(prompt, pieces.size())}});
    return true;
  }
  if (!body.contains("messages") || !body["messages"].is_array()) {
    res = jsonResponse(req, 400, errorBody(400, "'messages' is required", "invalid_request_error"));
    return true;
  }
  // Runs only for requests that passed the checks above, and before the first byte of either kind
  // of answer, so the client sees the work as a delay before the headers.
  burn(server);
  if (body.value("stream", false)) {
    streamChat(socket, server, body, model);
    // streamChat has written its own response, so res stays unused and the caller must not send
    // it.
    return false;
  }
  json choice = {{"finish_reason", finish},
                 {"index", 0},
                 {"message", {{"role", "assistant"}, {"content", joined(pieces)}}}};
  res = jsonResponse(req, 200,
                     {{"choices", json::array({choice})},
                      {"created", 1700000000},
                      {"model", model},
                      {"system_fingerprint", "b10069-local"},
                      {"object", "chat.completion"},
                      {"usage", usageFor(prompt, pieces.size())},
                      {"id", "chatcmpl-local"},
                      {"timings", timingsFor(prompt, pieces.size())}});
  return true;
}

// Owns the socket, which closes on each return path.
void serveConnection(tcp::socket socket, const Server& server) {
  // Lives outside the loop because one read may already take in bytes of the next request on the
  // connection.
  beast::flat_buffer buffer;
  for (;;) {
    Request req;
    boost::system::error_code ec;
    bhttp::read(socket, buffer, req, ec);
    if (ec) return;
    Response res;
    if (!handle(socket, server, req, res)) return;
    bhttp::write(socket, res, ec);
    if (ec || !req.keep_alive()) return;
  }
}

// sigwait takes signals that are blocked in the calling thread, so main must have blocked them
// before this call. _Exit ends the process with status 0 without destroying objects that detached
// threads may still be using.
[[noreturn]] void waitForSignals(bool ignoreInterrupt) {
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGTERM);
  if (!ignoreInterrupt) sigaddset(&set, SIGINT);
  for (;;) {
    int sig = 0;
    if (sigwait(&set, &sig) != 0) continue;
    logLine('I', "srv    operator(): operator(): cleaning up before exit...");
    std::_Exit(0);
  }
}

}  // namespace

// Returns 1 for a bad thread count, an unreadable model or a failed bind. After it starts
// listening it no longer returns; the process then ends through _Exit or a signal.
int main(int argc, char** argv) {
  loadSwitchFile();
  const Options options = parseArguments(argc, argv);
  // As the engine, which reads its environment before its command line: a thread count that is
  // no number ends every run, "--version" and "--list-devices" too.
  if (const char* threads = std::getenv("LLAMA_ARG_THREADS"); threads != nullptr) {
    // stoi throws on empty text, text without a leading number and values beyond int. It reads
    // only the leading number, so "4x" passes.
    try {
      (void)std::stoi(threads);
    } catch (const std::exception& e) {
      std::fprintf(stderr, "error while handling environment variable \"LLAMA_ARG_THREADS\": %s\n\n",
                   e.what());
      return 1;
    }
  }

  // Wins over --list-devices when both are given. Both return before the argument record, the
  // start-up text and the scripted exit are reached.
  if (options.flags.contains("--version")) {
    std::printf("version: %s\nbuilt with cc (Debian 12.2.0-14) 12.2.0 for x86_64-linux-gnu\n",
                setting("VERSION").value_or("10069 (1a2b3c4d)").c_str());
    return 0;
  }
  if (options.flags.contains("--list-devices")) {
    std::fputs(setting("DEVICES").value_or("Available devices:\n").c_str(), stdout);
    return static_cast<int>(numberSetting("LIST_EXIT", 0));
  }

  // Signals are taken by the main thread only; the serving threads never see them.
  const bool ignoreInterrupt = setting("IGNORE_SIGINT") == "1";
  ::signal(SIGPIPE, SIG_IGN);
  if (ignoreInterrupt) ::signal(SIGINT, SIG_IGN);
  sigset_t blocked;
  sigemptyset(&blocked);
  sigaddset(&blocked, SIGINT);
  sigaddset(&blocked, SIGTERM);
  // Must come before the first std::thread, which inherits this mask. A SIGTERM arriving during
  // startup stays pending until waitForSignals takes it.
  pthread_sigmask(SIG_BLOCK, &blocked, nullptr);

  // Written after the mask is set, so a test may signal the recorded pid as soon as it has read
  // the file.
  writeArgvFile(argc, argv);
  Server server;
  server.apiKey = options.get("--api-key");
  // An empty variable counts as unset and leaves the --api-key value in place.
  if (const char* key = std::getenv("LLAMA_API_KEY"); key != nullptr && *key != '\0') server.apiKey = key;
  server.modelPath = options.get("--model");
  server.alias = options.get("--alias");
  server.reply = setting("REPLY").value_or("Hello from the local engine.");
  server.tokenDelayMs = numberSetting("TOKEN_DELAY_MS", 0);
  // An unset switch compares unequal to "forever" and gives 0, ready at once. Any negative number
  // acts like "forever".
  server.loadingMs = setting("LOADING_MS") == "forever" ? -1 : numberSetting("LOADING_MS", 0);
  server.burnTokens = numberSetting("BURN_TOKENS", 0);
  server.burnWork = numberSetting("BURN_WORK", 2000000);
  const char* threads = std::getenv("LLAMA_ARG_THREADS");
  server.threads = threads != nullptr ? std::strtol(threads, nullptr, 10) : ::sysconf(_SC_NPROCESSORS_ONLN);
  // sysconf returns -1 on failure and the variable may hold 0 or less; both become one thread.
  server.threads = std::max(server.threads, 1L);

  if (auto text = setting("STDERR")) {
    // The search resumes behind the inserted value, so a value that contains the placeholder is
    // not expanded again and the loop ends.
    auto expand = [&](const std::string& placeholder, const std::string& value) {
      for (size_t at = text->find(placeholder); at != std::string::npos;
           at = text->find(placeholder, at + value.size()))
        text->replace(at, placeholder.size(), value);
    };
    expand("{api_key}", server.apiKey);
    expand("{model}", server.modelPath);
    ssize_t ignored = ::write(2, text->data(), text->size());
    (void)ignored;
  }
  // Comes before the model check, so a scripted exit or hang needs no model file. An empty value
  // counts as set and exits with 0.
  if (auto code = setting("EXIT")) std::_Exit(static_cast<int>(std::strtol(code->c_str(), nullptr, 10)));
  if (setting("HANG") == "1") waitForSignals(ignoreInterrupt);

  // Only readability is tested; the content of the file is never looked at.
  if (server.modelPath.empty() || ::access(server.modelPath.c_str(), R_OK) != 0) {
    logLine('E', "gguf_init_from_file: failed to open GGUF file '" + server.modelPath + "'");
    logLine('E', "srv    load_model: failed to load model, '" + server.modelPath + "'");
    return 1;
  }
  logLine('I', "srv    load_model: loading model '" + server.modelPath + "'");

  const std::string host = options.get("--host", "127.0.0.1");
  const int port = std::atoi(options.get("--port", "8080").c_str());
  asio::io_context io;
  tcp::acceptor acceptor(io);
  boost::system::error_code ec;
  // Each later step runs only while ec is clear, so the first failure is the one that reaches the
  // check below. make_address takes numeric addresses only, so "localhost" ends there too.
  const tcp::endpoint endpoint(asio::ip::make_address(host, ec), static_cast<unsigned short>(port));
  if (!ec) acceptor.open(endpoint.protocol(), ec);
  // Allows binding a port again while connections of an earlier run linger in TIME_WAIT.
  if (!ec) acceptor.set_option(tcp::acceptor::reuse_address(true), ec);
  if (!ec) acceptor.bind(endpoint, ec);
  if (!ec) acceptor.listen(asio::socket_base::max_listen_connections, ec);
  if (ec) {
    logLine('E',
            "start: couldn't bind HTTP server socket, hostname: " + host + ", port: " + std::to_string(port));
    return 1;
  }
  // Logged after listen has succeeded, so a client that waits for this line can connect; the
  // kernel queues connections until the accept thread runs.
  logLine('I', "main: server is listening on http://" + host + ":" + std::to_string(port));

  // The default of -1 tells unset from 0, which ends the process as soon as the thread runs. The
  // wait begins here, with the port already listening.
  if (const long dieAfter = numberSetting("DIE_AFTER_MS", -1); dieAfter >= 0) {
    std::thread([dieAfter] {
      std::this_thread::sleep_for(std::chrono::milliseconds(dieAfter));
      logLine('E', "srv    operator(): unexpected failure, exiting");
      std::_Exit(1);
    }).detach();
  }
  // The references to main's locals stay valid in this detached thread because waitForSignals
  // never returns.
  std::thread([&acceptor, &server] {
    for (;;) {
      boost::system::error_code acceptError;
      tcp::socket socket = acceptor.accept(acceptError);
      if (acceptError) continue;
      // A thread per connection keeps a slow stream from holding up health checks. cref is needed
      // because std::thread copies its arguments.
      std::thread(serveConnection, std::move(socket), std::cref(server)).detach();
    }
  }).detach();
  waitForSignals(ignoreInterrupt);
}
