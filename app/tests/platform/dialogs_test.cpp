// The GTK file chooser under Xvfb: it opens, Escape (sent with xdotool) closes it, and the answer
// is the cancel outcome, on the main thread.
#include <gtest/gtest.h>

#include <gtk/gtk.h>

#include <optional>
#include <thread>

#include "gtk_support.hpp"
#include "platform/linux/dialogs.hpp"
#include "test_support.hpp"

namespace {

using kestrun::platform::DialogRequest;
using kestrun::platform::DialogResult;
using kestrun::platform::linux_os::any_case_pattern;

// The file chooser dialog GTK shows in this process, once it has the focus.
bool chooser_active() {
  bool active = false;
  GList* toplevels = gtk_window_list_toplevels();
  for (GList* w = toplevels; w; w = w->next)
    if (GTK_IS_FILE_CHOOSER_DIALOG(w->data) && gtk_window_is_active(GTK_WINDOW(w->data))) active = true;
  g_list_free(toplevels);
  return active;
}

TEST(GtkDialogs, EscapeCancels) {
  platform_test::TestShell t;
  kestrun::shell::WindowOptions main;
  main.label = "main";
  main.width = main.min_width = 400;
  main.height = main.min_height = 300;
  ASSERT_TRUE(t.shell->open_window(main));
  kestrun::platform::linux_os::GtkDialogs dialogs(*t.shell);
  std::optional<DialogResult> answer;
  std::optional<std::thread::id> answered_on;
  DialogRequest request;
  request.kind = DialogRequest::Kind::files;
  request.title = "Открыть звук";
  request.filter = kestrun::platform::FileFilter{"Звук", {"wav", "flac"}};
  request.parent = "main";
  dialogs.show(request, [&](DialogResult r) {
    answer = std::move(r);
    answered_on = std::this_thread::get_id();
  });
  ASSERT_TRUE(platform_test::pump_until(chooser_active));
  EXPECT_FALSE(answer);
  ASSERT_TRUE(platform_test::capture({"xdotool", "key", "Escape"}));
  ASSERT_TRUE(platform_test::pump_until([&] { return answer.has_value(); }));
  EXPECT_EQ(answer->outcome, DialogResult::Outcome::cancelled);
  EXPECT_TRUE(answer->paths.empty());
  EXPECT_EQ(answered_on, std::this_thread::get_id());
}

TEST(GtkDialogs, ExtensionPatternsMatchAnyCase) {
  EXPECT_EQ(any_case_pattern("wav"), "*.[wW][aA][vV]");
  EXPECT_EQ(any_case_pattern("M4a"), "*.[mM]4[aA]");
  EXPECT_EQ(any_case_pattern("a*"), "*.[aA][*]");
}

}  // namespace
