/*
 * Turns a connected socket descriptor into the server end of a WebSocketConn, over TLS when a
 * certificate is given and plain otherwise. The stream is set up on the caller's thread; a posted
 * task then starts a chain of asynchronous steps: TLS handshake if needed, reading the upgrade
 * request, the caller's decision and the WebSocket accept. Each branch of that chain ends in
 * failOpen or complete on one shared Completion, which the final call takes to produce the result.
 */
#include "agent/internal/testing/websocket/websocket_server.h"

#include "agent/internal/provider/gateway/websocket_conn_impl.h"

namespace tovrel::testing {

// The connection's inside, with its names for Asio and Beast.
using namespace provider;

base::Result<std::shared_ptr<WebSocketConn>> acceptWebSocket(const base::Context& ctx, int fd,
                                                             const WebSocketAcceptOptions& options) {
  base::UniqueFd socket(fd);  // closed on every failure
  auto loop = TOVREL_TRY(base::EventLoop::create());
  auto impl = std::make_shared<WebSocketConn::Impl>(loop, true, options.readLimit);
  beast::error_code ec;
  if (!options.certificatePem.empty()) {
    impl->tlsContext.emplace(ssl::context::tls_server);
    auto& tc = *impl->tlsContext;
    tc.use_certificate_chain(net::buffer(options.certificatePem), ec);
    if (!ec) tc.use_private_key(net::buffer(options.privateKeyPem), ssl::context::pem, ec);
    if (ec) return base::fail("load server certificate: " + describe(ec));
    impl->tls.emplace(impl->ioc, tc);
  } else {
    impl->plain.emplace(impl->ioc);
  }
  TOVREL_TRYV(impl->adopt(std::move(socket)));
  impl->socket().set_option(tcp::no_delay(true), ec);
  impl->setStreamOptions();

  // The asynchronous read needs both objects in place until it finishes, so the handlers share
  // ownership of them.
  struct State {
    beast::flat_buffer buffer;
    http::request<http::string_body> request;
  };
  auto done = std::make_shared<Completion>();
  auto state = std::make_shared<State>();
  auto decide = options.decide;
  std::shared_ptr<WebSocketConn::Impl> p = impl;
  // The captured shared pointers keep the connection and its state alive between steps.
  net::post(p->ioc, [p, done, state, decide] {
    auto readUpgrade = [p, done, state, decide](auto& stream) {
      http::async_read(
          stream, state->buffer, state->request,
          [p, done, state, decide, &stream](beast::error_code ec, size_t) {
            if (ec) {
              p->failOpen(done, base::Error("read upgrade request: " + describe(ec)));
              return;
            }
            WebSocketHeaders headers;
            // Names are lower-cased so that decide can look them up in one spelling; of a repeated
            // header the last value remains.
            for (const auto& field : state->request) {
              headers[base::toLowerASCII(std::string(field.name_string()))] = std::string(field.value());
            }
            // 0 accepts the upgrade, and any other number is sent as the HTTP status. Without a
            // decide function every upgrade is accepted.
            int status = decide ? decide(headers) : 0;
            if (status != 0) {
              auto response =
                  std::make_shared<http::response<http::string_body>>(static_cast<http::status>(status), 11);
              response->set(http::field::connection, "close");
              response->body() = "refused\n";
              response->prepare_payload();
              // Capturing response keeps it alive until the write ends. The write's own error is
              // ignored, because the open fails with the refusal either way.
              http::async_write(stream, *response, [p, done, response, status](beast::error_code, size_t) {
                p->failOpen(done, base::Error("upgrade refused with HTTP status " + std::to_string(status)));
              });
              return;
            }
            p->withWs([&](auto& ws) {
              // Passes in the request already read, since its bytes are no longer on the stream.
              ws.async_accept(state->request, [p, done](beast::error_code ec) {
                if (ec) {
                  p->failOpen(done, base::Error("websocket accept: " + describe(ec)));
                  return;
                }
                done->complete(std::nullopt);
              });
            });
          });
    };
    if (!p->tls) {
      readUpgrade(p->plain->next_layer());
      return;
    }
    p->tls->next_layer().next_layer().async_handshake(
        ssl::stream_base::server, [p, done, readUpgrade](beast::error_code ec) {
          if (ec) {
            p->failOpen(done, base::Error("tls handshake: " + describe(ec)));
            return;
          }
          readUpgrade(p->tls->next_layer());
        });
  });
  return WebSocketConn::Impl::opened(ctx, std::move(impl), *done, loop);
}

}  // namespace tovrel::testing
