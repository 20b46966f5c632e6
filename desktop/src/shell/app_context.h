// The application context: everything fixed when the program is built (identity, the one window,
// its icon, the page's origin). Built once at start-up and never changed; read from any thread.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "agent/internal/base/error.h"

namespace tovrel::desktop {

struct WindowConfig {
  std::string label = "main";
  std::string page = "index.html";
  std::string title = "Tovrel";
  int width = 940, height = 780;
  int min_width = 520, min_height = 560;
};

struct AppContext {
  std::string product_name = "Tovrel Provider";
  std::string program_name = "tovrel-provider";
  std::string version;
  std::string description = "Tovrel Provider desktop node";
  std::string identifier = "example.tovrel.provider";
  WindowConfig window;
  std::vector<uint8_t> icon_rgba;  // 32 x 32, 8-bit RGBA, rows from the top; empty without a symbol
  static constexpr int kIconSize = 32;
};

inline constexpr const char* kAppScheme = "tovrel";
inline constexpr const char* kAppOrigin = "tovrel://app";

// Builds the context on a start-up thread with an 8 MiB stack and waits for it.
base::Result<AppContext> build_app_context();

}  // namespace tovrel::desktop
