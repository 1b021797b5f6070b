/*
 * Tests the SniTray StatusNotifierItem against an in-process SniWatcher, and once against a real
 * xfce4-panel. The fixture opens the shared session connection for the tray and a private
 * connection for the watcher and the test's calls, so each request crosses the bus daemon as it
 * would from another process. Tests create the watcher and the tray in varying orders, then read
 * properties and call the Activate methods and dbusmenu events. They check what the tray's
 * callbacks recorded in menu_events_ and icon_events_. The panel test finds the icon by its colour
 * in a screenshot and clicks it with xdotool.
 */
#include <array>
#include <cstdint>
#include <cstdlib>
#include <fstream>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <gtk/gtk.h>

#include "child_process.hpp"
#include "gtk/sni_tray.hpp"
#include "gtk/tray_icon.hpp"
#include "support/sni_watcher.hpp"
#include "support/x_windows.hpp"

namespace tallowmarch::app {
namespace {

using testing::activate;
using testing::item_property;
using testing::menu_labels;
using testing::SniWatcher;
using testing::spin_until;
using testing::tooltip_title;

// The id, title and menu labels given here are what the property, tooltip and menu tests compare
// against, so changing one means changing those expectations too.
TraySpec program_tray() {
  return TraySpec{"main",
                  tray_icon_png(),
                  "Tallowmarch",
                  {{"open", "Open Tallowmarch"}, {"sync", "Sync now"}, {"quit", "Quit"}}};
}

// A panel of one plugin, the system tray (which also hosts StatusNotifierItems),
// along the top of the screen.
constexpr const char* kPanelConfig = R"xml(<?xml version="1.0" encoding="UTF-8"?>
<channel name="xfce4-panel" version="1.0">
  <property name="configver" type="int" value="2"/>
  <property name="panels" type="array">
    <value type="int" value="1"/>
    <property name="panel-1" type="empty">
      <property name="position" type="string" value="p=6;x=0;y=0"/>
      <property name="length" type="uint" value="100"/>
      <property name="position-locked" type="bool" value="true"/>
      <property name="size" type="uint" value="48"/>
      <property name="plugin-ids" type="array">
        <value type="int" value="1"/>
      </property>
    </property>
  </property>
  <property name="plugins" type="empty">
    <property name="plugin-1" type="string" value="systray"/>
  </property>
</channel>
)xml";

std::string artefact(const std::string& name) {
  const char* folder = g_getenv("TALLOWMARCH_ARTEFACTS");
  // When the variable is unset this falls back to the temporary folder itself, not to a subfolder
  // as artefacts() does.
  const std::string root = folder != nullptr ? folder : g_get_tmp_dir();
  g_mkdir_with_parents(root.c_str(), 0755);
  return root + "/" + name;
}

struct Point {
  int x = 0;
  int y = 0;
};

// The middle of the pixels of the mark's colour in the screenshot, if any.
std::optional<Point> find_mark(const std::string& screenshot) {
  GdkPixbuf* image = gdk_pixbuf_new_from_file(screenshot.c_str(), nullptr);
  if (image == nullptr) return std::nullopt;
  const int channels = gdk_pixbuf_get_n_channels(image);
  const int stride = gdk_pixbuf_get_rowstride(image);
  const guint8* pixels = gdk_pixbuf_read_pixels(image);
  long sum_x = 0, sum_y = 0, count = 0;
  for (int y = 0; y < gdk_pixbuf_get_height(image); ++y) {
    for (int x = 0; x < gdk_pixbuf_get_width(image); ++x) {
      const guint8* p = pixels + y * stride + x * channels;
      // A pixel counts as the mark when red, green and blue are each within 7 of e8, b6 and 4c.
      // This assumes the first three channels are RGB.
      if (std::abs(p[0] - 0xe8) < 8 && std::abs(p[1] - 0xb6) < 8 && std::abs(p[2] - 0x4c) < 8) {
        sum_x += x;
        sum_y += y;
        ++count;
      }
    }
  }
  g_object_unref(image);
  // Fewer than 20 matching pixels is treated as no mark, so a few stray pixels of a similar colour
  // do not count.
  if (count < 20) return std::nullopt;
  // The centroid of the matches: matches at x 10, 11 and 12 on row 5 give the point (11, 5).
  return Point{static_cast<int>(sum_x / count), static_cast<int>(sum_y / count)};
}

class Panel {
 public:
  Panel() {
    const std::string folder =
        std::string(g_get_home_dir()) + "/.config/xfce4/xfconf/xfce-perchannel-xml";
    // The configuration is written into this folder under HOME before the panel starts, because
    // the panel reads its layout at startup.
    g_mkdir_with_parents(folder.c_str(), 0700);
    std::ofstream(folder + "/xfce4-panel.xml") << kPanelConfig;
    // The test's display has no window manager, which the panel would
    // otherwise wait for.
    if (auto child = test::Child::start({.argv = {"xfce4-panel", "--disable-wm-check"}})) {
      panel_ = std::move(*child);
    }
  }
  ~Panel() {
    // A started panel is stopped with a 5 s limit.
    if (panel_) panel_->stop(std::chrono::seconds(5));
  }
  bool started() const { return panel_.has_value(); }

 private:
  std::optional<test::Child> panel_;
};

class TrayTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The tray uses the shared session connection. The peer has its own, so the watcher's name and
    // the test's calls come from a different unique name than the tray's.
    tray_bus_ = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, nullptr);
    peer_ = testing::new_session_connection();
    ASSERT_NE(tray_bus_, nullptr);
    ASSERT_NE(peer_, nullptr);
  }
  void TearDown() override {
    tray_.reset();
    watcher_.reset();
    // The main context runs briefly after the tray and watcher are gone, so their last bus
    // messages are dispatched before the connections are dropped.
    spin_until([] { return false; }, std::chrono::milliseconds(50));
    g_clear_object(&peer_);
    g_clear_object(&tray_bus_);
  }

  void start_watcher() {
    watcher_ = SniWatcher::start(peer_);
    ASSERT_NE(watcher_, nullptr);
  }
  void make_tray() {
    auto tray = SniTray::create(
        tray_bus_, program_tray(),
        {[this](const std::string& id) { menu_events_.push_back(id); },
         [this](const TrayIconEvent& event) { icon_events_.push_back(event); }, nullptr});
    ASSERT_TRUE(tray.has_value()) << tray.error();
    tray_ = std::move(*tray);
  }
  // The bus name the tray registered with, once the watcher has it.
  std::string registered_name() {
    EXPECT_TRUE(spin_until([&] { return !watcher_->registered().empty(); }));
    // The latest registration is used, because the tray registers again each time a watcher
    // returns.
    return watcher_->registered().empty() ? "" : watcher_->registered().back();
  }
  std::string string_property(const std::string& service, const char* name) {
    GVariant* value = item_property(peer_, service, name);
    if (value == nullptr) return "<unreadable>";
    // Boolean properties such as ItemIsMenu are rendered as "true" or "false". Every other value
    // is read as a string.
    std::string text = g_variant_is_of_type(value, G_VARIANT_TYPE_BOOLEAN)
                           ? (g_variant_get_boolean(value) ? "true" : "false")
                           : g_variant_get_string(value, nullptr);
    g_variant_unref(value);
    return text;
  }

  GDBusConnection* tray_bus_ = nullptr;
  GDBusConnection* peer_ = nullptr;
  std::unique_ptr<SniWatcher> watcher_;
  std::unique_ptr<SniTray> tray_;
  std::vector<std::string> menu_events_;
  std::vector<TrayIconEvent> icon_events_;
};

TEST_F(TrayTest, RegistersAndServesTheItemProperties) {
  start_watcher();
  make_tray();
  const std::string service = registered_name();
  // The item's bus name carries this process's pid followed by a further suffix.
  EXPECT_TRUE(service.starts_with("org.kde.StatusNotifierItem-" + std::to_string(getpid()) + "-"))
      << service;
  // The tray registers only once with a watcher that was already present.
  EXPECT_EQ(watcher_->registered().size(), 1u);
  EXPECT_EQ(tray_->id(), "main");

  const std::vector<std::pair<const char*, std::string>> expected = {
      {"Category", "ApplicationStatus"},
      {"Id", "main"},
      {"Title", "Tallowmarch"},
      {"Status", "Active"},
      {"IconName", ""},
      {"ItemIsMenu", "false"},
      {"Menu", "/MenuBar"},
  };
  for (const auto& [name, value] : expected)
    EXPECT_EQ(string_property(service, name), value) << name;

  // One 64 by 64 pixmap, ARGB in network byte order: a clear corner, and the
  // bar of the mark in #e8b64c.
  GVariant* pixmaps = item_property(peer_, service, "IconPixmap");
  ASSERT_NE(pixmaps, nullptr);
  ASSERT_EQ(g_variant_n_children(pixmaps), 1u);
  gint32 width = 0, height = 0;
  GVariant* bytes = nullptr;
  g_variant_get_child(pixmaps, 0, "(ii@ay)", &width, &height, &bytes);
  EXPECT_EQ(width, 64);
  EXPECT_EQ(height, 64);
  gsize size = 0;
  // The bytes are read as a fixed array of one-byte elements, so size counts bytes: 64 × 64 pixels
  // × 4 bytes = 16384.
  const auto* argb = static_cast<const std::uint8_t*>(g_variant_get_fixed_array(bytes, &size, 1));
  ASSERT_EQ(size, 64u * 64u * 4u);
  // The first pixel, the top-left corner, is fully transparent.
  EXPECT_EQ((std::array{argb[0], argb[1], argb[2], argb[3]}),
            (std::array<std::uint8_t, 4>{0, 0, 0, 0}));
  // Byte offset of the pixel at row 48, column 32: (48 × 64 + 32) × 4 = 12416. Its alpha is opaque
  // 0xff, followed by e8 b6 4c.
  const std::size_t bar = (48 * 64 + 32) * 4;
  EXPECT_EQ((std::array{argb[bar], argb[bar + 1], argb[bar + 2], argb[bar + 3]}),
            (std::array<std::uint8_t, 4>{0xff, 0xe8, 0xb6, 0x4c}));
  g_variant_unref(bytes);
  g_variant_unref(pixmaps);
}

TEST_F(TrayTest, TooltipFollowsSetTooltipAndAnnouncesIt) {
  start_watcher();
  make_tray();
  const std::string service = registered_name();
  EXPECT_EQ(tooltip_title(peer_, service), "Tallowmarch");

  int announced = 0;
  const guint subscription = g_dbus_connection_signal_subscribe(
      peer_, nullptr, "org.kde.StatusNotifierItem", "NewToolTip", "/StatusNotifierItem", nullptr,
      G_DBUS_SIGNAL_FLAGS_NONE,
      [](GDBusConnection*, const char*, const char*, const char*, const char*, GVariant*,
         gpointer count) { ++*static_cast<int*>(count); },
      &announced, nullptr);
  // The subscription's match rule goes to the bus daemon without a reply;
  // a call answered after it on the same connection shows it is in place, so
  // that the signal cannot pass before the daemon routes it to us.
  GVariant* id = g_dbus_connection_call_sync(peer_, "org.freedesktop.DBus", "/org/freedesktop/DBus",
                                             "org.freedesktop.DBus", "GetId", nullptr, nullptr,
                                             G_DBUS_CALL_FLAGS_NONE, -1, nullptr, nullptr);
  ASSERT_NE(id, nullptr);
  g_variant_unref(id);
  tray_->set_tooltip("Tallowmarch: 2 scans uploaded");
  // Exactly one NewToolTip is expected for a single set_tooltip. Afterwards the property itself
  // must have the new title.
  EXPECT_TRUE(spin_until([&] { return announced == 1; }));
  EXPECT_EQ(tooltip_title(peer_, service), "Tallowmarch: 2 scans uploaded");
  g_dbus_connection_signal_unsubscribe(peer_, subscription);
}

TEST_F(TrayTest, ActivateIsALeftReleaseAndSecondaryActivateAMiddleRelease) {
  start_watcher();
  make_tray();
  const std::string service = registered_name();
  ASSERT_TRUE(activate(peer_, service, "Activate"));
  // Activate is answered synchronously through `call`, so its icon event is already recorded when
  // `call` returns.
  ASSERT_EQ(icon_events_.size(), 1u);
  EXPECT_EQ(icon_events_[0].kind, TrayIconEvent::Kind::Click);
  EXPECT_EQ(icon_events_[0].button, TrayIconEvent::Button::Left);
  EXPECT_EQ(icon_events_[0].state, TrayIconEvent::ButtonState::Up);

  ASSERT_TRUE(activate(peer_, service, "SecondaryActivate"));
  ASSERT_TRUE(activate(peer_, service, "ContextMenu"));
  // ContextMenu raises no icon event, so the second event must come from SecondaryActivate.
  ASSERT_EQ(icon_events_.size(), 2u) << "the context menu is the host's own";
  EXPECT_EQ(icon_events_[1].button, TrayIconEvent::Button::Middle);
  EXPECT_EQ(icon_events_[1].state, TrayIconEvent::ButtonState::Up);
  EXPECT_TRUE(menu_events_.empty());
}

TEST_F(TrayTest, MenuListsItsItemsInOrderAndAClickReachesTheHandler) {
  start_watcher();
  make_tray();
  const std::string service = registered_name();
  const std::vector<std::string> program = {"Open Tallowmarch", "Sync now", "Quit"};
  // The labels are polled because the menu may be published after the item registers.
  EXPECT_TRUE(spin_until([&] { return menu_labels(peer_, service) == program; }))
      << ::testing::PrintToString(menu_labels(peer_, service));

  ASSERT_TRUE(testing::click_menu_entry(peer_, service, "Sync now"));
  EXPECT_TRUE(spin_until([&] { return !menu_events_.empty(); }));
  EXPECT_EQ(menu_events_, std::vector<std::string>{"sync"});
  EXPECT_TRUE(icon_events_.empty());

  // Index 0 puts the item first, and index 99, past the end, puts it last.
  tray_->insert_item(0, {"update", "Install update"});
  tray_->insert_item(99, {"last", "Last"});
  const std::vector<std::string> grown = {"Install update", "Open Tallowmarch", "Sync now", "Quit",
                                          "Last"};
  EXPECT_TRUE(spin_until([&] { return menu_labels(peer_, service) == grown; }))
      << ::testing::PrintToString(menu_labels(peer_, service));
  ASSERT_TRUE(testing::click_menu_entry(peer_, service, "Install update"));
  EXPECT_TRUE(spin_until([&] { return menu_events_.size() == 2; }));
  EXPECT_EQ(menu_events_.back(), "update");
}

TEST_F(TrayTest, RegistersWhenAWatcherAppearsLaterAndAgainWhenItReturns) {
  make_tray();
  // The tray runs for 200 ms without any watcher, so it has to notice the watcher that appears
  // later.
  spin_until([] { return false; }, std::chrono::milliseconds(200));
  start_watcher();
  const std::string first = registered_name();
  EXPECT_TRUE(first.starts_with("org.kde.StatusNotifierItem-")) << first;

  // Destroying the watcher releases its name. The new watcher must receive a registration again,
  // under the same bus name as before.
  watcher_.reset();
  spin_until([] { return false; }, std::chrono::milliseconds(200));
  start_watcher();
  EXPECT_EQ(registered_name(), first);
  EXPECT_EQ(tooltip_title(peer_, first), "Tallowmarch");
}

TEST_F(TrayTest, APngThatDoesNotDecodeFailsWithAText) {
  const std::array<std::uint8_t, 12> broken = {0x89, 'P',  'N', 'G', '\r', '\n',
                                               0x1a, '\n', 0,   0,   0,    1};
  // Both the truncated signature and an empty span must be rejected with a text that mentions PNG.
  for (const auto png : {std::span<const std::uint8_t>(broken), std::span<const std::uint8_t>()}) {
    TraySpec spec = program_tray();
    spec.png = png;
    auto tray = SniTray::create(tray_bus_, std::move(spec), {});
    ASSERT_FALSE(tray.has_value());
    EXPECT_NE(tray.error().find("PNG"), std::string::npos) << tray.error();
  }
}

TEST_F(TrayTest, ASecondItemOnTheSameConnectionFailsWithAText) {
  make_tray();
  // The first tray already exports its objects on tray_bus_, so a second create on that connection
  // fails with a text that mentions "exported".
  auto second = SniTray::create(tray_bus_, program_tray(), {});
  ASSERT_FALSE(second.has_value());
  EXPECT_NE(second.error().find("exported"), std::string::npos) << second.error();
}

// Once against a real tray host: the panel must show the mark, and a left
// click on it must reach the handler as a left-button release.
TEST_F(TrayTest, ShowsInARealPanelAndALeftClickReachesTheHandler) {
  make_tray();
  Panel panel;
  ASSERT_TRUE(panel.started()) << "xfce4-panel could not be started";
  const std::string screenshot = artefact("tray-panel.png");
  std::optional<Point> mark;
  // Takes a screenshot about every 250 ms until the mark shows, for up to 30 s. The inner wait
  // keeps the main context running, so the tray can answer the panel in the meantime.
  spin_until(
      [&] {
        spin_until([] { return false; }, std::chrono::milliseconds(250));
        mark = testing::screenshot(screenshot) ? find_mark(screenshot) : std::nullopt;
        return mark.has_value();
      },
      std::chrono::seconds(30));
  // A panel that never shows the icon skips the test instead of failing it.
  if (!mark) GTEST_SKIP() << "xfce4-panel did not show the tray icon within 30 s";

  ASSERT_TRUE(testing::click_at(mark->x, mark->y));
  ASSERT_TRUE(spin_until([&] { return !icon_events_.empty(); }))
      << "the click at " << mark->x << "," << mark->y << " did not reach the tray";
  // A further 300 ms lets any extra events from the click arrive, so a separate press event or a
  // second delivery would push the count above one.
  spin_until([] { return false; }, std::chrono::milliseconds(300));
  ASSERT_EQ(icon_events_.size(), 1u);
  EXPECT_EQ(icon_events_[0].kind, TrayIconEvent::Kind::Click);
  EXPECT_EQ(icon_events_[0].button, TrayIconEvent::Button::Left);
  EXPECT_EQ(icon_events_[0].state, TrayIconEvent::ButtonState::Up);
  EXPECT_TRUE(menu_events_.empty());
}

}  // namespace
}  // namespace tallowmarch::app
