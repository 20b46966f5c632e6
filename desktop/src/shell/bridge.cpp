/*
 * Carries calls from the page to native code and events back. The constructor injects a script
 * holding a random token. Each incoming message then passes admit, which checks the view's address
 * and that token, before it is dispatched. Immediate results go straight through answer; slower
 * ones go through later, which keeps the reply alive and returns to the main thread first. Events
 * take the opposite path, as JavaScript evaluated in the page.
 */
#include "desktop/src/shell/bridge.h"

#include "agent/internal/base/crypto.h"
#include "agent/internal/base/text.h"
#include "desktop/src/shell/app_context.h"
#include "desktop/src/shell/glib_util.h"

namespace tovrel::embedded {
extern const std::string_view bridge_js;
}

namespace tovrel::desktop {
namespace {

using base::json::OJson;

constexpr std::string_view kRefused = "This page may not use the app's native commands.";

// Answers the page once: "1" and the JSON text, or "0" and the failure text.
void answer(WebKitScriptMessageReply* reply, JSCContext* context, const base::Result<std::string>& result) {
  // The first character tells the page how to read the rest: a result of null is sent as "1null",
  // a failure as "0" followed by its message.
  const std::string text = result ? "1" + *result : "0" + result.error().text();
  glib::Object<JSCValue> value(jsc_value_new_string(context, text.c_str()));
  webkit_script_message_reply_return_value(reply, value.get());
}

// Keeps the reply (and its context) until a worker thread's answer is back on the main thread.
std::function<void(base::Result<std::string>)> later(WebKitScriptMessageReply* reply, JSCValue* message) {
  // WebKit's references may end when the signal handler returns, so both objects are held here and
  // released after the answer. A callback that is never called therefore keeps them alive.
  webkit_script_message_reply_ref(reply);
  JSCContext* context = jsc_value_get_context(message);
  g_object_ref(context);
  // Copies of the callback share this flag, so a second call from any of them does nothing.
  // Without it the reply would be answered and unreferenced twice.
  auto once = std::make_shared<std::once_flag>();
  return [reply, context, once](base::Result<std::string> result) {
    std::call_once(*once, [&] {
      glib::run_on_main([reply, context, result = std::move(result)] {
        answer(reply, context, result);
        webkit_script_message_reply_unref(reply);
        g_object_unref(context);
      });
    });
  };
}

}  // namespace

bool is_app_uri(std::string_view uri) { return uri.starts_with(std::string(kAppOrigin) + "/"); }

bool openable_url(std::string_view url) {
  for (std::string_view prefix : {"mailto:", "tel:", "http://", "https://"}) {
    if (url.starts_with(prefix)) return true;
  }
  return false;
}

Bridge::Bridge(WebKitWebView* view, WebKitUserContentManager* manager, BridgeServices services)
    : view_(view), services_(std::move(services)) {
  // If no random bytes can be had, the token ends up empty and admit refuses every call.
  token_ = base::hexEncode(base::randomBytes(16).value_or(std::string()));
  std::string script(embedded::bridge_js);
  // The 7 is the length of "@TOKEN@". The script must contain this marker, because replace throws
  // when find returns npos.
  script.replace(script.find("@TOKEN@"), 7, token_);
  const std::string allowed = std::string(kAppOrigin) + "/*";
  // The token is injected only into top frames on the app's origin, and at document start, so that
  // it is there before the page's own scripts run. The list ends with a null pointer, as WebKit
  // requires.
  const gchar* allowList[] = {allowed.c_str(), nullptr};
  WebKitUserScript* user =
      webkit_user_script_new(script.c_str(), WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
                             WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, allowList, nullptr);
  webkit_user_content_manager_add_script(manager, user);
  webkit_user_script_unref(user);
  webkit_user_content_manager_register_script_message_handler_with_reply(manager, "tovrelInvoke", nullptr);
  webkit_user_content_manager_register_script_message_handler_with_reply(manager, "tovrelShell", nullptr);
  // The part after "::" must equal the registered handler name. The signals carry this as a bare
  // pointer, so the Bridge has to outlive their delivery.
  g_signal_connect(manager, "script-message-with-reply-received::tovrelInvoke", G_CALLBACK(on_invoke), this);
  g_signal_connect(manager, "script-message-with-reply-received::tovrelShell", G_CALLBACK(on_shell), this);
}

base::Result<OJson> Bridge::admit(JSCValue* message) const {
  const gchar* uri = webkit_web_view_get_uri(view_);
  // The view's current address is checked on each call, since the view may have navigated after
  // the script was injected.
  if (uri == nullptr || !is_app_uri(uri) || !jsc_value_is_string(message))
    return base::fail(std::string(kRefused));
  glib::String text(jsc_value_to_string(message));
  // With exceptions turned off, malformed JSON yields a discarded value, which the next check
  // refuses.
  OJson parsed = OJson::parse(text.get(), nullptr, false);
  // The separate test for an empty token_ matters: a message with an empty token would otherwise
  // compare equal.
  if (parsed.is_discarded() || !parsed.is_object() || !parsed.contains("token") ||
      !parsed["token"].is_string() || parsed["token"].get<std::string>() != token_ || token_.empty()) {
    return base::fail(std::string(kRefused));
  }
  return parsed;
}

gboolean Bridge::on_invoke(WebKitUserContentManager*, JSCValue* message, WebKitScriptMessageReply* reply,
                           gpointer data) {
  auto* self = static_cast<Bridge*>(data);
  auto call = self->admit(message);
  if (!call) {
    answer(reply, jsc_value_get_context(message), std::unexpected(call.error()));
    return TRUE;
  }
  const std::string name =
      call->contains("name") && (*call)["name"].is_string() ? (*call)["name"].get<std::string>() : "";
  const OJson args = call->contains("args") ? (*call)["args"] : OJson::object();
  auto done = later(reply, message);
  // A false return means that no command took the call, so the page is answered here instead of
  // waiting forever. A missing or non-string name arrives as "" and missing args as an empty
  // object.
  if (!self->services_.commands->invoke_dispatch(name, args, done)) done(base::fail(command_not_found(name)));
  return TRUE;
}

gboolean Bridge::on_shell(WebKitUserContentManager*, JSCValue* message, WebKitScriptMessageReply* reply,
                          gpointer data) {
  auto* self = static_cast<Bridge*>(data);
  JSCContext* context = jsc_value_get_context(message);
  auto call = self->admit(message);
  if (!call) {
    answer(reply, context, std::unexpected(call.error()));
    return TRUE;
  }
  const std::string what = (*call).value("call", "");
  if (what == "version") {
    answer(reply, context, result_json(OJson(self->services_.version)));
  } else if (what == "listen" || what == "unlisten") {
    // Nothing is recorded for a subscription: emit sends events to the page regardless.
    answer(reply, context, std::string("null"));
  } else if (what == "openUrl" && call->contains("url") && (*call)["url"].is_string()) {
    const std::string url = (*call)["url"];
    if (!openable_url(url)) {
      answer(reply, context, base::fail("Not allowed to open this address: " + url));
      return TRUE;
    }
    auto done = later(reply, message);
    self->services_.open_url(url, [done](base::Status s) {
      done(s ? base::Result<std::string>("null") : base::Result<std::string>(std::unexpected(s.error())));
    });
  } else {
    // This also catches an openUrl call whose url is missing or not a string.
    answer(reply, context, base::fail("Command " + what + " not allowed"));
  }
  return TRUE;
}

void Bridge::emit(std::string_view event, const std::string& payloadJson) {
  const gchar* uri = webkit_web_view_get_uri(view_);
  if (uri == nullptr || !is_app_uri(uri)) return;
  // The payload is encoded once more as a JavaScript string, so the page receives JSON text rather
  // than an object: {"a":1} arrives as "{\"a\":1}". The leading test makes the call a no-op until
  // the page has defined the function.
  const std::string script = "window.__tovrelShellEmit && window.__tovrelShellEmit(" +
                             result_json(OJson(std::string(event))) + ", " + result_json(OJson(payloadJson)) +
                             ");";
  webkit_web_view_evaluate_javascript(view_, script.c_str(), -1, nullptr, nullptr, nullptr, nullptr, nullptr);
}

}  // namespace tovrel::desktop
