// The GTK file chooser under Xvfb: it opens, Escape (sent with xdotool) closes it, and the answer
// is the cancel outcome, on the main thread.
#include <gtest/gtest.h>

#include <gtk/gtk.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <future>
#include <optional>
#include <set>
#include <string>
#include <vector>
#include <thread>

#include "gtk_support.hpp"
#include "ks_core/testing/temp_dir.hpp"
#include "platform/linux/dialogs.hpp"
#include "platform/test_support.hpp"

namespace {

using kestrun::platform::DialogRequest;
using kestrun::platform::DialogResult;
using kestrun::platform::linux_os::any_case_pattern;

// The file chooser dialog GTK shows in this process, once it has the focus (an answered one
// stays a hidden toplevel for a while).
GtkWidget* active_chooser() {
  GtkWidget* found = nullptr;
  GList* toplevels = gtk_window_list_toplevels();
  for (GList* w = toplevels; w; w = w->next)
    if (GTK_IS_FILE_CHOOSER_DIALOG(w->data) && gtk_widget_get_visible(GTK_WIDGET(w->data)) &&
        gtk_window_is_active(GTK_WINDOW(w->data)))
      found = GTK_WIDGET(w->data);
  g_list_free(toplevels);
  return found;
}
bool chooser_active() { return active_chooser() != nullptr; }

// The labels of every button inside `widget`, internal children included.
void button_labels(GtkWidget* widget, std::set<std::string>& out) {
  if (GTK_IS_BUTTON(widget))
    if (const char* label = gtk_button_get_label(GTK_BUTTON(widget))) out.insert(label);
  if (GTK_IS_CONTAINER(widget))
    gtk_container_forall(
        GTK_CONTAINER(widget),
        [](GtkWidget* child, gpointer data) { button_labels(child, *static_cast<std::set<std::string>*>(data)); },
        &out);
}

// Counts (and fails the test on) GTK's criticals and warnings while it lives.
struct Complaints {
  static constexpr const char* kDomains[] = {"Gtk", "Gdk", "GLib", "GLib-GObject", "GLib-GIO"};
  int count = 0;
  std::vector<guint> handlers;
  Complaints() {
    for (const char* domain : kDomains)
      handlers.push_back(g_log_set_handler(
          domain, static_cast<GLogLevelFlags>(G_LOG_LEVEL_CRITICAL | G_LOG_LEVEL_WARNING),
          [](const gchar*, GLogLevelFlags, const gchar* message, gpointer self) {
            ++static_cast<Complaints*>(self)->count;
            ADD_FAILURE() << message;
          },
          this));
  }
  ~Complaints() {
    for (std::size_t i = 0; i < handlers.size(); ++i) g_log_remove_handler(kDomains[i], handlers[i]);
  }
  Complaints(const Complaints&) = delete;
  Complaints& operator=(const Complaints&) = delete;
};

std::string current_folder(GtkWidget* chooser) {
  gchar* folder = gtk_file_chooser_get_current_folder(GTK_FILE_CHOOSER(chooser));
  std::string out = folder != nullptr ? folder : "";
  g_free(folder);
  return out;
}

// Goes into `folder` and selects `pick` in it. The folder loads in the background: the selection
// holds once it has.
void select_inside(GtkWidget* chooser, const std::string& folder, const std::string& pick) {
  ASSERT_TRUE(gtk_file_chooser_set_current_folder(GTK_FILE_CHOOSER(chooser), folder.c_str()));
  ASSERT_TRUE(platform_test::pump_until([&] { return current_folder(chooser) == folder; }));
  ASSERT_TRUE(platform_test::pump_until([&] {
    gtk_file_chooser_select_filename(GTK_FILE_CHOOSER(chooser), pick.c_str());
    gchar* picked = gtk_file_chooser_get_filename(GTK_FILE_CHOOSER(chooser));
    const bool held = picked != nullptr && pick == picked;
    g_free(picked);
    return held;
  }));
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

// The folder chooser said "_Выбрать" and "_Отмена" on an English page, had no title, and opened
// on an empty "Recent" where a typed path did nothing.
TEST(GtkDialogs, FolderChooserSpeaksItsLanguageAndOpensInTheLastFolder) {
  platform_test::TestShell t;
  kestrun::platform::linux_os::GtkDialogs dialogs(*t.shell);
  ks_core::testing::TempDir temp;
  const std::filesystem::path library = temp.path() / "library";
  std::filesystem::create_directories(library / "doors");

  struct Case {
    DialogRequest::Language language;
    const char* title;
    std::set<std::string> buttons;
  };
  const Case cases[] = {{DialogRequest::Language::en, "Add a library", {"_Select", "_Cancel"}},
                        {DialogRequest::Language::ru, "Добавить библиотеку", {"_Выбрать", "_Отмена"}}};
  Complaints complaints;
  std::string want_folder = g_get_home_dir();
  for (const auto& c : cases) {
    SCOPED_TRACE(c.title);
    DialogRequest request;
    request.kind = DialogRequest::Kind::folders;
    request.language = c.language;
    request.title = c.title;
    std::optional<DialogResult> answer;
    dialogs.show(request, [&](DialogResult r) { answer = std::move(r); });
    ASSERT_TRUE(platform_test::pump_until(chooser_active));
    GtkWidget* chooser = active_chooser();
    EXPECT_STREQ(gtk_window_get_title(GTK_WINDOW(chooser)), c.title);
    std::set<std::string> labels;
    button_labels(chooser, labels);
    for (const auto& b : c.buttons) EXPECT_TRUE(labels.contains(b)) << b;
    EXPECT_EQ(current_folder(chooser), want_folder);
    // Choose "doors" inside the library folder: the next chooser opens where this one was.
    select_inside(chooser, library.string(), (library / "doors").string());
    if (HasFatalFailure()) return;
    gtk_dialog_response(GTK_DIALOG(chooser), GTK_RESPONSE_ACCEPT);
    ASSERT_TRUE(platform_test::pump_until([&] { return answer.has_value(); }));
    EXPECT_EQ(answer->outcome, DialogResult::Outcome::chosen);
    EXPECT_EQ(answer->paths, std::vector<std::filesystem::path>{library / "doors"});
    want_folder = library.string();
  }
  // A few more turns of the loop, for whatever the closed dialogs still do.
  int turns = 0;
  EXPECT_TRUE(platform_test::pump_until([&] { return ++turns > 200; }));
  EXPECT_EQ(complaints.count, 0);
}

// A chooser answered while its folder still loaded (Escape at once, on a busy machine) had GTK's
// load timer fire on its destroyed widgets: a burst of tree-view assertions half a second later.
TEST(GtkDialogs, AChooserAnsweredWhileItsFolderLoadsLeavesNothingBehind) {
  platform_test::TestShell t;
  kestrun::platform::linux_os::GtkDialogs dialogs(*t.shell);
  ks_core::testing::TempDir temp;
  const std::filesystem::path sounds = temp.path() / "sounds";
  std::filesystem::create_directories(sounds);
  Complaints complaints;
  DialogRequest request;
  request.kind = DialogRequest::Kind::folders;
  request.title = "Add a library";
  std::optional<DialogResult> answer;
  dialogs.show(request, [&](DialogResult r) { answer = std::move(r); });
  ASSERT_TRUE(platform_test::pump_until(chooser_active));
  GtkWidget* chooser = active_chooser();
  GWeakRef gone;
  g_weak_ref_init(&gone, chooser);
  // The folder loads from the loop's next turns on: answered now, the load is still under way.
  ASSERT_TRUE(gtk_file_chooser_set_current_folder(GTK_FILE_CHOOSER(chooser), sounds.c_str()));
  gtk_dialog_response(GTK_DIALOG(chooser), GTK_RESPONSE_CANCEL);
  ASSERT_TRUE(platform_test::pump_until([&] { return answer.has_value(); }));
  EXPECT_EQ(answer->outcome, DialogResult::Outcome::cancelled);
  // Until the chooser is gone and for as long again as GTK's timer, nothing may complain.
  ASSERT_TRUE(platform_test::pump_until([&] {
    GObject* still = static_cast<GObject*>(g_weak_ref_get(&gone));
    if (still != nullptr) g_object_unref(still);
    return still == nullptr;
  }));
  g_weak_ref_clear(&gone);
  const auto settled = std::chrono::steady_clock::now() + std::chrono::milliseconds(600);
  EXPECT_TRUE(platform_test::pump_until([&] { return std::chrono::steady_clock::now() > settled; }));
  EXPECT_EQ(complaints.count, 0);
}

// The add-library chooser offered to make new folders, and one so made was added as an empty
// library. It offers none now (a name typed into its location entry GTK still makes; the
// add-library command takes that folder away again and refuses it).
TEST(GtkDialogs, TheFolderChooserOffersNoNewFolder) {
  platform_test::TestShell t;
  kestrun::platform::linux_os::GtkDialogs dialogs(*t.shell);
  DialogRequest request;
  request.kind = DialogRequest::Kind::folders;
  request.title = "Add a library";
  std::optional<DialogResult> answer;
  dialogs.show(request, [&](DialogResult r) { answer = std::move(r); });
  ASSERT_TRUE(platform_test::pump_until(chooser_active));
  GtkWidget* chooser = active_chooser();
  EXPECT_FALSE(gtk_file_chooser_get_create_folders(GTK_FILE_CHOOSER(chooser)));
  gtk_dialog_response(GTK_DIALOG(chooser), GTK_RESPONSE_CANCEL);
  ASSERT_TRUE(platform_test::pump_until([&] { return answer.has_value(); }));
  EXPECT_EQ(answer->outcome, DialogResult::Outcome::cancelled);
}

// The last folder was checked on the window's thread when a chooser opened: a network mount that
// hung held the window with it. A check that does not answer opens the chooser at home in time,
// the loop turning meanwhile, and its late answer changes nothing. The folder is forgotten then:
// a cancel kept it, and every later chooser started one more stuck check and waited again.
TEST(GtkDialogs, AHungFolderCheckOpensTheChooserAtHome) {
  platform_test::TestShell t;
  ks_core::testing::TempDir temp;
  const std::filesystem::path hung = temp.path() / "hangs-here";
  std::filesystem::create_directories(hung);
  std::promise<void> release;
  std::shared_future<void> released = release.get_future().share();
  int checks = 0;  // main thread: the check's calls, counted as they are made
  std::atomic<int> checked{0};
  std::atomic<int> started{0};  // checks begun
  kestrun::platform::linux_os::GtkDialogs dialogs(
      *t.shell,
      [released, &checked, &started](const std::string& path) {
        started.fetch_add(1);
        const bool hangs = path.find("hangs-here") != std::string::npos;
        if (hangs) released.wait();
        checked.fetch_add(1);
        return std::filesystem::is_directory(path);
      },
      std::chrono::milliseconds(100));
  DialogRequest request;
  request.kind = DialogRequest::Kind::folders;
  request.title = "Add a library";
  // A first choice made inside the folder that will hang.
  std::optional<DialogResult> answer;
  dialogs.show(request, [&](DialogResult r) { answer = std::move(r); });
  ASSERT_TRUE(platform_test::pump_until(chooser_active));
  GtkWidget* chooser = active_chooser();
  const auto inside = (hung / "x").string();
  std::filesystem::create_directories(inside);
  select_inside(chooser, hung.string(), inside);
  if (HasFatalFailure()) return;
  gtk_dialog_response(GTK_DIALOG(chooser), GTK_RESPONSE_ACCEPT);
  ASSERT_TRUE(platform_test::pump_until([&] { return answer.has_value(); }));
  ASSERT_EQ(answer->outcome, DialogResult::Outcome::chosen);

  // Now the mount hangs: the next chooser opens at home, not in it and not never.
  answer.reset();
  dialogs.show(request, [&](DialogResult r) { answer = std::move(r); });
  ASSERT_TRUE(platform_test::pump_until([&] {
    ++checks;
    return chooser_active();
  }));
  EXPECT_GT(checks, 1);  // the loop turned while the check hung
  chooser = active_chooser();
  EXPECT_EQ(current_folder(chooser), std::string(g_get_home_dir()));
  EXPECT_EQ(checked.load(), 0);
  // The late answer neither moves the open chooser nor opens another.
  release.set_value();
  ASSERT_TRUE(platform_test::pump_until([&] { return checked.load() == 1; }));
  int turns = 0;
  EXPECT_TRUE(platform_test::pump_until([&] { return ++turns > 50; }));
  EXPECT_EQ(current_folder(chooser), std::string(g_get_home_dir()));
  gtk_dialog_response(GTK_DIALOG(chooser), GTK_RESPONSE_CANCEL);
  ASSERT_TRUE(platform_test::pump_until([&] { return answer.has_value(); }));
  EXPECT_EQ(answer->outcome, DialogResult::Outcome::cancelled);

  // After the cancel the next chooser opens at home with no check of its own.
  answer.reset();
  dialogs.show(request, [&](DialogResult r) { answer = std::move(r); });
  ASSERT_TRUE(platform_test::pump_until(chooser_active));
  chooser = active_chooser();
  EXPECT_EQ(current_folder(chooser), std::string(g_get_home_dir()));
  EXPECT_EQ(started.load(), 1);
  gtk_dialog_response(GTK_DIALOG(chooser), GTK_RESPONSE_CANCEL);
  ASSERT_TRUE(platform_test::pump_until([&] { return answer.has_value(); }));
}

TEST(GtkDialogs, ExtensionPatternsMatchAnyCase) {
  EXPECT_EQ(any_case_pattern("wav"), "*.[wW][aA][vV]");
  EXPECT_EQ(any_case_pattern("M4a"), "*.[mM]4[aA]");
  EXPECT_EQ(any_case_pattern("a*"), "*.[aA][*]");
}

}  // namespace
