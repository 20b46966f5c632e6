// The shell's rules that need no display: which addresses the bridge and the link opener accept,
// the single-instance names, the context menu's items, and the embedded assets.
#include <gtest/gtest.h>

#include "agent/internal/base/files.h"
#include "desktop/src/shell/assets.h"
#include "desktop/src/shell/bridge.h"
#include "desktop/src/shell/single_instance.h"
#include "desktop/src/shell/window_conventions.h"

namespace tovrel::desktop {
namespace {

// Runs each address through both rules, which are independent: no address here satisfies both, and
// several satisfy neither.
TEST(ShellRulesTest, Addresses) {
  struct Case {
    const char* uri;
    bool app;
    bool openable;
  };
  const Case cases[] = {
      {"tovrel://app/index.html", true, false},
      {"tovrel://app/", true, false},
      {"tovrel://app", false, false},
      {"tovrel://apple/index.html", false, false},
      {"tovrel://app.example/index.html", false, false},
      {"data:text/html,<p>x", false, false},
      {"https://tovrel.example/app", false, true},
      {"http://127.0.0.1:8080/", false, true},
      {"mailto:help@tovrel.example", false, true},
      {"tel:+100", false, true},
      {"https:tovrel.example", false, false},
      {"HTTPS://tovrel.example", false, false},
      {"file:///etc/passwd", false, false},
      {"javascript:alert(1)", false, false},
      {" https://tovrel.example", false, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.uri);
    EXPECT_EQ(is_app_uri(c.uri), c.app);
    EXPECT_EQ(openable_url(c.uri), c.openable);
  }
}

// The object path is derived from the bus name, so both end in SingleInstance. The last case
// covers the hyphen, which D-Bus allows in a bus name but not in an object path, hence my-app
// becoming my_app.
TEST(ShellRulesTest, SingleInstanceNames) {
  EXPECT_EQ(SingleInstance::bus_name("example.tovrel.provider"), "example.tovrel.provider.SingleInstance");
  EXPECT_EQ(SingleInstance::object_path("example.tovrel.provider"),
            "/example/tovrel/provider/SingleInstance");
  EXPECT_EQ(SingleInstance::object_path("com.my-app.x"), "/com/my_app/x/SingleInstance");
}

// The function returns one flag per item, in the same order, so each keep list must be as long as
// its items list.
TEST(ShellRulesTest, ContextMenuKeepsOnlyEditingItems) {
  using A = WebKitContextMenuAction;
  // WebKit reports a separator as an item with no action, so separators are recognised by this
  // value.
  constexpr A kSep = WEBKIT_CONTEXT_MENU_ACTION_NO_ACTION;
  struct Case {
    const char* name;
    std::vector<A> items;
    std::vector<bool> keep;
  };
  // A separator survives only between two kept items, and only once. In the selected-text case the
  // one before Copy is dropped as leading, the one after Copy stays because Select All follows,
  // and the one after Reload is dropped as a repeat. Copying a link's address does not count as
  // editing.
  const Case cases[] = {
      {"the page's own menu",
       {WEBKIT_CONTEXT_MENU_ACTION_GO_BACK, WEBKIT_CONTEXT_MENU_ACTION_GO_FORWARD,
        WEBKIT_CONTEXT_MENU_ACTION_STOP, WEBKIT_CONTEXT_MENU_ACTION_RELOAD},
       {false, false, false, false}},
      {"a text field's",
       {WEBKIT_CONTEXT_MENU_ACTION_CUT, WEBKIT_CONTEXT_MENU_ACTION_COPY, WEBKIT_CONTEXT_MENU_ACTION_PASTE,
        WEBKIT_CONTEXT_MENU_ACTION_DELETE, kSep, WEBKIT_CONTEXT_MENU_ACTION_SELECT_ALL, kSep,
        WEBKIT_CONTEXT_MENU_ACTION_INSERT_EMOJI, WEBKIT_CONTEXT_MENU_ACTION_INPUT_METHODS},
       {true, true, true, true, true, true, false, false, false}},
      {"selected text with navigation around it",
       {WEBKIT_CONTEXT_MENU_ACTION_GO_BACK, kSep, WEBKIT_CONTEXT_MENU_ACTION_COPY, kSep,
        WEBKIT_CONTEXT_MENU_ACTION_RELOAD, kSep, WEBKIT_CONTEXT_MENU_ACTION_SELECT_ALL,
        WEBKIT_CONTEXT_MENU_ACTION_INSPECT_ELEMENT},
       {false, false, true, true, false, false, true, false}},
      {"a link's and an image's",
       {WEBKIT_CONTEXT_MENU_ACTION_OPEN_LINK, WEBKIT_CONTEXT_MENU_ACTION_OPEN_LINK_IN_NEW_WINDOW,
        WEBKIT_CONTEXT_MENU_ACTION_DOWNLOAD_LINK_TO_DISK, WEBKIT_CONTEXT_MENU_ACTION_COPY_LINK_TO_CLIPBOARD,
        kSep, WEBKIT_CONTEXT_MENU_ACTION_OPEN_IMAGE_IN_NEW_WINDOW, WEBKIT_CONTEXT_MENU_ACTION_CUSTOM},
       {false, false, false, false, false, false, false}},
      {"separators only", {kSep, kSep}, {false, false}},
      {"empty", {}, {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(editing_menu_items(c.items), c.keep);
  }
}

// Compares the embedded table with the source files on disk, so it covers the compression at build
// time as well as the decompression in find_asset.
TEST(ShellRulesTest, EmbeddedAssetsAreServedAsBuilt) {
  const std::string page = std::string(TOVREL_SOURCE_DIR) + "/desktop/tests/page";
  struct Case {
    const char* key;
    const char* type;
  };
  const Case cases[] = {
      {"/index.html", "text/html"},
      {"/assets/app-test.js", "text/javascript"},
      {"/assets/index-test.css", "text/css"},
      {"/assets/tovrel-symbol-test.png", "image/png"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.key);
    auto asset = find_asset(c.key);
    // A fatal check, because the lines below dereference the asset.
    ASSERT_TRUE(asset);
    EXPECT_EQ(asset->content_type, c.type);
    // Keys begin with a slash, so appending one to the folder gives the file's path. The read is
    // limited to 1 << 24 bytes, which is 16 MiB.
    EXPECT_EQ(asset->bytes, base::readFileBounded(page + c.key, 1 << 24).value());
  }
  EXPECT_FALSE(find_asset("/missing.html"));
  // Keys match exactly: without its leading slash even an existing page is not found.
  EXPECT_FALSE(find_asset("index.html"));
  // Looks up a name whose middle part varies between builds; here that part is "test".
  EXPECT_EQ(find_asset_key("/assets/tovrel-symbol-", ".png"), "/assets/tovrel-symbol-test.png");
}

}  // namespace
}  // namespace tovrel::desktop
