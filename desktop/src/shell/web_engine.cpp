#include "desktop/src/shell/web_engine.h"

namespace tovrel::desktop {

WebKitWebContext* create_web_context() {
  WebKitMemoryPressureSettings* memory = webkit_memory_pressure_settings_new();
  webkit_memory_pressure_settings_set_memory_limit(memory, kWebMemoryLimitMB);
  // Applies to the network processes started after this call, so before the context exists.
  webkit_website_data_manager_set_memory_pressure_settings(memory);
  auto* context =
      WEBKIT_WEB_CONTEXT(g_object_new(WEBKIT_TYPE_WEB_CONTEXT, "memory-pressure-settings", memory, nullptr));
  webkit_memory_pressure_settings_free(memory);
  // The page and its few assets come from memory (the app's scheme): nothing worth caching.
  webkit_web_context_set_cache_model(context, WEBKIT_CACHE_MODEL_DOCUMENT_VIEWER);
  return context;
}

void apply_light_settings(WebKitWebView* view) {
  WebKitSettings* settings = webkit_web_view_get_settings(view);
  webkit_settings_set_hardware_acceleration_policy(settings, WEBKIT_HARDWARE_ACCELERATION_POLICY_NEVER);
  // The page never navigates away, so a cached previous page would only hold memory.
  webkit_settings_set_enable_page_cache(settings, FALSE);
}

}  // namespace tovrel::desktop
