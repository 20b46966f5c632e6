#include "desktop/src/shell/app_shell.h"

#include <epoxy/egl.h>
#include <glib-unix.h>
#include <gtk/gtk.h>
#include <sys/stat.h>
#include <unistd.h>
#include <webkit2/webkit2.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <thread>

#include "agent/internal/base/process.h"
#include "desktop/src/core/agent_process.h"
#include "desktop/src/core/app_state.h"
#include "desktop/src/core/commands.h"
#include "desktop/src/core/control_client.h"
#include "desktop/src/core/owner_lock.h"
#include "desktop/src/core/spawn.h"
#include "desktop/src/core/update_driver.h"
#include "desktop/src/core/web_engine_env.h"
#include "desktop/src/shell/app_context.h"
#include "desktop/src/shell/asset_scheme.h"
#include "desktop/src/shell/bridge.h"
#include "desktop/src/shell/colour_scheme.h"
#include "desktop/src/shell/glib_util.h"
#include "desktop/src/shell/single_instance.h"
#include "desktop/src/shell/web_engine.h"
#include "desktop/src/shell/window_conventions.h"

namespace tovrel::desktop {
namespace {

constexpr const char* kStoppingTitle = "Tovrel \u2014 stopping\u2026";

// The running app (the app handle the commands and handlers share). Created once, never destroyed (the
// process ends with _exit), so a pointer to it may go to any thread.
struct DesktopApp {
  AppContext context;
  AppState state;
  std::unique_ptr<ControlClient> client;
  std::unique_ptr<CommandSet> commands;
  SingleInstance single_instance;
  GtkWidget* window = nullptr;     // main thread only
  WebKitWebView* view = nullptr;   // main thread only
  std::unique_ptr<Bridge> bridge;  // main thread only
  std::vector<std::string> argv;   // for the restart
  std::string executable;          // resolved at start, for the restart
  int exit_status = 0;
};

enum class RunEvent { kExitRequested, kCloseRequested };

void begin_shutdown(DesktopApp* app);

// Asks the loop to end with this status; the request is seen like any other exit request.
void request_exit(DesktopApp* app, int status);

void handle_run_event(DesktopApp* app, RunEvent event, int status = 0) {
  if (event == RunEvent::kExitRequested && app->state.exit_allowed.load()) {
    app->exit_status = status;
    gtk_main_quit();
    return;
  }
  // Refused; the sequence starts unless an update is being installed.
  if (!app->state.update_in_progress.load()) begin_shutdown(app);
}

void request_exit(DesktopApp* app, int status) {
  glib::run_on_main([app, status] { handle_run_event(app, RunEvent::kExitRequested, status); });
}

void finish_shutdown(DesktopApp* app) {
  stop_owned_agent(app->state);    // skipped when its lock is poisoned
  release_owner_lock(app->state);  // likewise
  app->state.exit_allowed.store(true);
  request_exit(app, 0);
}

void begin_shutdown(DesktopApp* app) {
  if (app->state.closing.exchange(true)) return;
  if (app->window != nullptr) gtk_window_set_title(GTK_WINDOW(app->window), kStoppingTitle);
  try {
    std::thread(finish_shutdown, app).detach();
  } catch (const std::system_error&) {
    // No thread to be had: stop here, the window frozen for up to the agent's stop time.
    finish_shutdown(app);
  }
}

void focus_main_window(DesktopApp* app) {
  if (app->window == nullptr) return;
  gtk_window_deiconify(GTK_WINDOW(app->window));
  gtk_widget_show(app->window);
  gtk_window_present(GTK_WINDOW(app->window));
}

// The shell's resource folder: "<exe>/../lib/Tovrel Provider" when it exists, else the one in /usr/lib.
std::optional<std::string> resource_folder(const DesktopApp& app) {
  if (!app.executable.empty()) {
    const std::string dir = app.executable.substr(0, app.executable.rfind('/'));
    glib::String canonical(
        g_canonicalize_filename(("../lib/" + app.context.product_name).c_str(), dir.c_str()));
    if (g_file_test(canonical.get(), G_FILE_TEST_IS_DIR)) return std::string(canonical.get());
  }
  std::string system = "/usr/lib/" + app.context.product_name;
  if (g_file_test(system.c_str(), G_FILE_TEST_IS_DIR)) return system;
  return std::nullopt;
}

void remember_resource_agent(DesktopApp* app) {
  auto folder = resource_folder(*app);
  if (!folder) return;
  const std::string candidate = *folder + "/binaries/tovrel-agent";
  if (!base::isRegularFile(candidate)) return;
  if (auto remembered = app->state.resource_agent_path.lock()) **remembered = candidate;
}

[[noreturn]] void restart(DesktopApp* app) {
  app->single_instance.release();
  SpawnSpec spec;
  spec.program = app->executable;
  spec.argv = app->argv;
  spec.env = environment_with({}, {});
  spec.stdinFd = 0;
  spec.stdoutFd = 1;
  spec.stderrFd = 2;
  (void)spawn_process(spec);
  std::fflush(nullptr);
  _exit(0);
}

void open_url(const std::string& url, std::function<void(base::Status)> done) {
  auto* boxed = new std::function<void(base::Status)>(std::move(done));
  g_app_info_launch_default_for_uri_async(
      url.c_str(), nullptr, nullptr,
      [](GObject*, GAsyncResult* result, gpointer data) {
        std::unique_ptr<std::function<void(base::Status)>> callback(
            static_cast<std::function<void(base::Status)>*>(data));
        GError* error = nullptr;
        if (g_app_info_launch_default_for_uri_finish(result, &error)) {
          (*callback)({});
        } else {
          (*callback)(std::unexpected(glib::take_error(error)));
        }
      },
      boxed);
}

gboolean on_decide_policy(WebKitWebView*, WebKitPolicyDecision* decision, WebKitPolicyDecisionType type,
                          gpointer) {
  if (type == WEBKIT_POLICY_DECISION_TYPE_NEW_WINDOW_ACTION) {
    webkit_policy_decision_ignore(decision);
    return TRUE;
  }
  if (type == WEBKIT_POLICY_DECISION_TYPE_NAVIGATION_ACTION) {
    WebKitNavigationAction* action =
        webkit_navigation_policy_decision_get_navigation_action(WEBKIT_NAVIGATION_POLICY_DECISION(decision));
    const gchar* uri = webkit_uri_request_get_uri(webkit_navigation_action_get_request(action));
    const std::string_view target = uri != nullptr ? uri : "";
    // The view never leaves the app's origin; frames may hold only blank or inline documents.
    if (!is_app_uri(target) && target != "about:blank" && target != "about:srcdoc") {
      webkit_policy_decision_ignore(decision);
      return TRUE;
    }
  }
  return FALSE;
}

GtkWidget* on_create(WebKitWebView*, WebKitNavigationAction*, gpointer) { return nullptr; }

gboolean on_delete(GtkWidget*, GdkEvent*, gpointer data) {
  handle_run_event(static_cast<DesktopApp*>(data), RunEvent::kCloseRequested);
  return TRUE;  // the window stays; the shutdown sequence decides when the app ends
}

gboolean on_signal(gpointer data) {
  handle_run_event(static_cast<DesktopApp*>(data), RunEvent::kExitRequested, 0);
  return G_SOURCE_CONTINUE;
}

void build_window(DesktopApp* app) {
  const WindowConfig& w = app->context.window;
  WebKitWebContext* web = create_web_context();  // the app's one context, kept for its life
  register_asset_scheme(web);
  WebKitUserContentManager* content = webkit_user_content_manager_new();
  app->view = WEBKIT_WEB_VIEW(
      g_object_new(WEBKIT_TYPE_WEB_VIEW, "web-context", web, "user-content-manager", content, nullptr));
  apply_light_settings(app->view);
  BridgeServices services;
  services.commands = app->commands.get();
  services.version = app->context.version;
  services.open_url = open_url;
  app->bridge = std::make_unique<Bridge>(app->view, content, std::move(services));
  g_object_unref(content);
  g_signal_connect(app->view, "decide-policy", G_CALLBACK(on_decide_policy), app);
  g_signal_connect(app->view, "create", G_CALLBACK(on_create), app);

  app->window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
  gtk_widget_set_name(app->window, w.label.c_str());
  gtk_window_set_title(GTK_WINDOW(app->window), w.title.c_str());
  gtk_window_set_default_size(GTK_WINDOW(app->window), w.width, w.height);
  GdkGeometry hints = {};
  hints.min_width = w.min_width;
  hints.min_height = w.min_height;
  gtk_window_set_geometry_hints(GTK_WINDOW(app->window), nullptr, &hints, GDK_HINT_MIN_SIZE);
  if (!app->context.icon_rgba.empty()) {
    const int n = AppContext::kIconSize;
    GBytes* bytes = g_bytes_new(app->context.icon_rgba.data(), app->context.icon_rgba.size());
    glib::Object<GdkPixbuf> icon(gdk_pixbuf_new_from_bytes(bytes, GDK_COLORSPACE_RGB, TRUE, 8, n, n, n * 4));
    g_bytes_unref(bytes);
    gtk_window_set_icon(GTK_WINDOW(app->window), icon.get());
  }
  gtk_container_add(GTK_CONTAINER(app->window), GTK_WIDGET(app->view));
  g_signal_connect(app->window, "delete-event", G_CALLBACK(on_delete), app);
  install_window_conventions(GTK_WINDOW(app->window), app->view,
                             [app] { handle_run_event(app, RunEvent::kCloseRequested); });
  webkit_web_view_load_uri(app->view, (std::string(kAppOrigin) + "/" + w.page).c_str());
  gtk_widget_show_all(app->window);
  // The page puts its focus on the first field it shows; keys reach it only once the view has
  // the window's focus.
  gtk_widget_grab_focus(GTK_WIDGET(app->view));
}

[[noreturn]] void fail_build(const std::string& why) {
  std::fprintf(stderr, "error while building Tovrel Provider: %s\n", why.c_str());
  std::fflush(nullptr);
  _exit(101);
}

}  // namespace

void run_app(int argc, char** argv) {
  // Before any window-system or web-engine code: the DMA-BUF renderer fails on NVIDIA's driver.
  disable_dmabuf_renderer_on_nvidia();
  // And the toolkit starts without the GL drivers, which the window's own drawing never needs.
  const bool gl_kept_out = keep_gl_out_of_window_process();
  base::ignoreSigpipe();
  auto* app = new DesktopApp();
  app->argv.assign(argv, argv + argc);
  app->executable = base::selfExecutable().value_or("");
  auto context = build_app_context();
  if (!context) {
    std::fprintf(stderr, "Tovrel Provider could not build its application context: %s\n",
                 context.error().text().c_str());
    _exit(101);
  }
  app->context = std::move(*context);
  app->client = std::make_unique<ControlClient>(app->state);
  UpdateDriverConfig update;
  update.emit_installing = [app] {
    glib::run_on_main([app] { app->bridge->emit("app-update-stage", "\"installing\""); });
  };
  update.restart = [app] { restart(app); };  // from the update task; never returns
  update.exit_app = [app] { request_exit(app, 0); };
  app->commands = std::make_unique<CommandSet>(
      *app->client, [app, update] { return app_update_install(*app->client, update); });

  g_set_prgname(app->context.program_name.c_str());
  g_set_application_name(app->context.product_name.c_str());
  if (!gtk_init_check(&argc, &argv)) fail_build("cannot open the display");
  if (gl_kept_out) {
    // EGL's first call makes it read its vendors for this process (none); the web process and
    // the programs started later find them again.
    eglQueryString(EGL_NO_DISPLAY, EGL_EXTENSIONS);
    restore_gl_for_other_processes();
  }
  switch (
      app->single_instance.start(app->context.identifier, argc, argv, [app] { focus_main_window(app); })) {
    case SingleInstance::Role::kSecond:
      std::fflush(nullptr);
      _exit(0);
    case SingleInstance::Role::kFirst:
    case SingleInstance::Role::kNoBus:
      break;
  }
  build_window(app);
  if (app->window == nullptr) fail_build("the window could not be created");
  remember_resource_agent(app);
  follow_colour_scheme();
  g_unix_signal_add(SIGTERM, on_signal, app);
  g_unix_signal_add(SIGINT, on_signal, app);
  gtk_main();
  std::fflush(nullptr);
  _exit(app->exit_status);
}

}  // namespace tovrel::desktop
