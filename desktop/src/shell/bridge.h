// The command bridge between the app's page and native code: two WebKit script-message handlers
// with replies (commands; the shell's version, event and open-URL calls), the injected script
// that installs window.tovrelShell, and events pushed to the page. A call is refused unless the
// view shows the app's own origin and the call carries the token of the injected script.
// Main thread only; replies from worker threads are carried back to it.
#pragma once

#include <webkit2/webkit2.h>

#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "agent/internal/base/error.h"
#include "desktop/src/core/commands.h"

namespace tovrel::desktop {

struct BridgeServices {
  CommandSet* commands = nullptr;
  std::string version;
  // Opens the URL in the desktop's default handler; done runs on the main thread.
  std::function<void(const std::string& url, std::function<void(base::Status)> done)> open_url;
};

class Bridge {
 public:
  // Installs the script and the handlers into the manager of the view.
  Bridge(WebKitWebView* view, WebKitUserContentManager* manager, BridgeServices services);
  Bridge(const Bridge&) = delete;

  // Sends an event with its JSON payload to the page, when the view shows the app's page.
  void emit(std::string_view event, const std::string& payloadJson);

 private:
  static gboolean on_invoke(WebKitUserContentManager*, JSCValue* message, WebKitScriptMessageReply* reply,
                            gpointer self);
  static gboolean on_shell(WebKitUserContentManager*, JSCValue* message, WebKitScriptMessageReply* reply,
                           gpointer self);
  // The parsed message when the call may be served, else the refusal text.
  base::Result<base::json::OJson> admit(JSCValue* message) const;

  WebKitWebView* view_;
  BridgeServices services_;
  std::string token_;
};

// Whether this URI is on the app's own origin.
bool is_app_uri(std::string_view uri);
// Whether the link opener may open this URL (mailto:, tel:, http://, https://).
bool openable_url(std::string_view url);

}  // namespace tovrel::desktop
