/*
 * Starts a local HTTP server with one handler for the report path and lets a test swap the reply
 * it gives. The handler and answer() share only reply_, guarded by mu_.
 */
#include "agent/internal/testing/fake_support_service.h"

#include "agent/internal/provider/host/support_upload.h"

namespace tovrel::testing {

base::Result<std::unique_ptr<FakeSupportService>> FakeSupportService::create(std::optional<TlsIdentity> tls) {
  auto self = std::unique_ptr<FakeSupportService>(new FakeSupportService());
  HttpServerOptions options;
  options.tls = std::move(tls);
  self->server_ = TOVREL_TRY(HttpServer::create(std::move(options)));
  // The handler holds a bare pointer because the object owns the server that runs it; returning
  // the unique_ptr does not move the object.
  FakeSupportService* raw = self.get();
  self->server_->handle(std::string(provider::kSupportReportsPath),
                        [raw](const HttpServerRequest&, HttpResponseWriter& w) {
                          // Copied under the lock and used after it, so a long delay does not hold
                          // up answer().
                          FakeSupportReply reply;
                          {
                            std::lock_guard lock(raw->mu_);
                            reply = raw->reply_;
                          }
                          if (reply.delay.count() > 0 && !w.pause(reply.delay)) return;
                          if (reply.drop) {
                            w.cut();
                            return;
                          }
                          w.respond(reply.status, reply.body, reply.headers);
                        });
  return self;
}

void FakeSupportService::answer(FakeSupportReply reply) {
  std::lock_guard lock(mu_);
  reply_ = std::move(reply);
}

}  // namespace tovrel::testing
