// The main of the desktop tests that drive GTK themselves: GTK first, then
// GoogleTest. A test program that defines its own main does not take this one
// from the library.

#include <gtest/gtest.h>
#include <gtk/gtk.h>

int main(int argc, char** argv) {
  gtk_init(&argc, &argv);
  ::testing::InitGoogleTest(&argc, argv);
  return RUN_ALL_TESTS();
}
