/*
 * Plays the server side of a two-step pairing: the first step trades a pairing token for a
 * handshake token, the second trades that for a node credential. Both paths lead to serve(), which
 * copies the step's script, waits out its delay and sends the scripted reply or, without one, an
 * answer worked out from the options. No progress is kept between the steps, so the second one
 * needs only the right handshake token. The scripts are guarded by mu_; options_ is read without
 * it and must stay unchanged while the server runs.
 */
#include "agent/internal/testing/fake_pairing_server.h"

#include "agent/internal/base/json.h"
#include "agent/internal/provider/gateway/pairing.h"

namespace tovrel::testing {

namespace json = base::json;

namespace {

std::string pathOf(PairingStep step) {
  return std::string(step == PairingStep::kPair ? provider::kPairPath : provider::kPairCompletePath);
}

// A string field of a request body, "" when absent or not JSON.
std::string bodyField(const HttpServerRequest& request, const char* key) {
  // Bad JSON, a body that is no object, a missing key and a value such as {"pairing_token": 5} all
  // give "", so the caller's comparison handles them alike.
  auto value = json::parse(request.body);
  if (!value || !value->is_object()) return {};
  auto it = value->find(key);
  return it != value->end() && it->is_string() ? it->get<std::string>() : std::string();
}

}  // namespace

FakePairingReply FakePairingReply::json(int status, std::string body) {
  return FakePairingReply{status, std::move(body), {{"Content-Type", "application/json"}}};
}

FakePairingReply FakePairingReply::refusal(int status, const std::string& code, const std::string& message) {
  json::OJson body = json::OJson::object();
  body["code"] = code;
  body["error"] = message;
  return json(status, json::dump(body));
}

FakePairingReply FakePairingReply::redirect(int status, const std::string& location) {
  return FakePairingReply{status, "", {{"Location", location}}};
}

base::Result<std::unique_ptr<FakePairingServer>> FakePairingServer::create(FakePairingServerOptions options) {
  HttpServerOptions serverOptions;
  // Has to come before the next statement, which moves the options away.
  serverOptions.tls = options.tls;
  std::unique_ptr<FakePairingServer> fake(new FakePairingServer(std::move(options)));
  fake->server_ = TOVREL_TRY(HttpServer::create(serverOptions));
  for (PairingStep step : {PairingStep::kPair, PairingStep::kComplete}) {
    FakePairingServer* self = fake.get();
    fake->server_->handle(pathOf(step),
                          [self, step](const HttpServerRequest& request, HttpResponseWriter& writer) {
                            self->serve(step, request, writer);
                          });
  }
  return fake;
}

void FakePairingServer::script(PairingStep step, FakePairingReply reply) {
  // Reply and delay are set independently, so changing one keeps the other. A request already
  // being served works on its own copy and is not affected.
  std::lock_guard lock(mu_);
  (step == PairingStep::kPair ? pair_ : complete_).reply = std::move(reply);
}

void FakePairingServer::delay(PairingStep step, std::chrono::milliseconds wait) {
  std::lock_guard lock(mu_);
  (step == PairingStep::kPair ? pair_ : complete_).delay = wait;
}

std::vector<HttpServerRequest> FakePairingServer::requests(PairingStep step) const {
  std::vector<HttpServerRequest> out;
  for (auto& request : server_->requests()) {
    // Chosen by path alone, so refused requests and those with a wrong method are included.
    if (request.path == pathOf(step)) out.push_back(std::move(request));
  }
  return out;
}

FakePairingServer::StepScript FakePairingServer::scriptFor(PairingStep step) const {
  // Returning a copy gives the caller a matching reply and delay, and frees the lock before the
  // pause.
  std::lock_guard lock(mu_);
  return step == PairingStep::kPair ? pair_ : complete_;
}

FakePairingReply FakePairingServer::defaultReply(PairingStep step, const HttpServerRequest& request) const {
  // Only the built-in answer checks the method; a scripted reply goes out for other methods too.
  if (request.method != "POST") return FakePairingReply::refusal(405, "method_not_allowed", "use POST");
  if (step == PairingStep::kPair) {
    if (bodyField(request, "pairing_token") != options_.code) {
      return FakePairingReply::refusal(404, "pairing_code_invalid",
                                       "The pairing code is invalid or has expired.");
    }
    json::OJson body = json::OJson::object();
    body["status"] = "awaiting_device_info";
    body["handshake_token"] = options_.handshakeToken;
    return FakePairingReply::json(200, json::dump(body));
  }
  if (bodyField(request, "handshake_token") != options_.handshakeToken) {
    return FakePairingReply::refusal(400, "handshake_invalid", "The pairing handshake is invalid.");
  }
  // A copy, so that the device id filled in from this request does not carry over to later ones.
  // An id set in the options wins over the request's.
  provider::NodeCredential credential = options_.credential;
  if (credential.DeviceInstanceID.empty())
    credential.DeviceInstanceID = bodyField(request, "device_instance_id");
  return FakePairingReply::json(200, json::dump(credential.toJson()));
}

void FakePairingServer::serve(PairingStep step, const HttpServerRequest& request,
                              HttpResponseWriter& writer) const {
  StepScript scripted = scriptFor(step);
  // When the pause reports failure, the request ends with no reply.
  if (scripted.delay.count() > 0 && !writer.pause(scripted.delay)) return;
  FakePairingReply reply = scripted.reply ? *scripted.reply : defaultReply(step, request);
  writer.respond(reply.status, reply.body, reply.headers);
}

}  // namespace tovrel::testing
