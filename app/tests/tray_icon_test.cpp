/*
 * Decodes the tray icon PNG with a gdk-pixbuf loader and checks that it is 64 by 64 RGBA. It then
 * checks that every pixel is either fully transparent or one exact opaque colour, that both kinds
 * are plentiful, and that the PNG stays under 1 KiB.
 */
#include "gtk/tray_icon.hpp"

#include <gdk-pixbuf/gdk-pixbuf.h>
#include <gtest/gtest.h>

namespace tallowmarch::app {
namespace {

// The icon is the mark alone: every pixel is either clear or the mark's
// colour at full strength, and both occur.
TEST(TrayIcon, DecodesAs64By64FlatMarkOnClearGround) {
  const auto png = tray_icon_png();
  GError* error = nullptr;
  GdkPixbufLoader* loader = gdk_pixbuf_loader_new_with_type("png", &error);
  ASSERT_NE(loader, nullptr);
  ASSERT_TRUE(gdk_pixbuf_loader_write(loader, png.data(), png.size(), &error));
  ASSERT_TRUE(gdk_pixbuf_loader_close(loader, &error));
  GdkPixbuf* image = gdk_pixbuf_loader_get_pixbuf(loader);
  ASSERT_NE(image, nullptr);
  EXPECT_EQ(gdk_pixbuf_get_width(image), 64);
  EXPECT_EQ(gdk_pixbuf_get_height(image), 64);
  ASSERT_TRUE(gdk_pixbuf_get_has_alpha(image));
  ASSERT_EQ(gdk_pixbuf_get_n_channels(image), 4);

  const guint8* pixels = gdk_pixbuf_read_pixels(image);
  // Rows may carry padding, so each row starts at y times the rowstride rather than y times 64
  // times 4.
  const int stride = gdk_pixbuf_get_rowstride(image);
  int marked = 0, clear = 0, other = 0;
  for (int y = 0; y < 64; ++y) {
    for (int x = 0; x < 64; ++x) {
      const guint8* p = pixels + y * stride + x * 4;
      // Alpha zero counts as clear whatever the three colour bytes hold.
      if (p[3] == 0) {
        ++clear;
      } else if (p[0] == 0xe8 && p[1] == 0xb6 && p[2] == 0x4c && p[3] == 0xff) {
        ++marked;
      } else {
        ++other;
      }
    }
  }
  EXPECT_GT(marked, 500);
  EXPECT_GT(clear, 500);
  EXPECT_EQ(other, 0);
  EXPECT_EQ(pixels[3], 0) << "the corner is clear";
  EXPECT_LT(png.size(), 1024u);
  // The pixbuf belongs to the loader, so image and pixels stay valid only until this unref.
  g_object_unref(loader);
}

}  // namespace
}  // namespace tallowmarch::app
