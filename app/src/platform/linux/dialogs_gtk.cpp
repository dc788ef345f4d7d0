#include <gtk/gtk.h>

#include <atomic>
#include <memory>
#include <system_error>
#include <thread>
#include <utility>

#include "ks_core/log.hpp"
#include "platform/linux/dialogs.hpp"
#include "shell/shell.hpp"

namespace kestrun::platform::linux_os {

namespace {

constexpr std::string_view kTarget = "kestrun::platform";

struct Pending {
  GtkFileChooserNative* chooser = nullptr;
  Dialogs::Done done;
  std::string* last_folder = nullptr;  // the GtkDialogs' own, which outlives its dialogs
};

using Language = DialogRequest::Language;

FileFilter default_image_filter(Language language) {
  return {language == Language::ru ? "Изображение" : "Image", {"jpg", "jpeg", "png", "webp"}};
}

struct Words {
  const char* open;
  const char* select;
  const char* save;
  const char* cancel;
};

Words words_of(Language language) {
  if (language == Language::ru) return {"_Открыть", "_Выбрать", "_Сохранить", "_Отмена"};
  return {"_Open", "_Select", "_Save", "_Cancel"};
}

std::string home_folder() {
  const char* home = g_get_home_dir();
  return home != nullptr ? home : "";
}

// One chooser waiting for its start folder: the check's answer and the deadline race on the main
// thread, and whichever comes first opens the chooser.
struct FolderWait {
  std::move_only_function<void(const std::string& folder, bool timed_out)> open;
  bool settled = false;  // main thread
  void settle(const std::string& folder, bool timed_out) {
    if (settled) return;
    settled = true;
    open(folder, timed_out);
  }
};

// Made on the check's thread, read on the main thread. GLib's idle queue hands it over under
// locks the thread sanitizer cannot see (GLib is not instrumented), so the hand-off is also
// published through an atomic of our own.
struct FolderAnswer {
  std::shared_ptr<FolderWait> wait;
  std::string folder;
  std::atomic<bool> published{false};
};

// GTK's chooser arms a half-second timer when it starts loading a folder and does not disarm it
// when destroyed, so a chooser answered at once (Escape, a quick cancel) has the timer fire on its
// freed widgets. The hidden chooser lives on past that timer, then goes; the timeout owns it.
constexpr guint kRetireAfterMs = 750;

void retire_later(GtkFileChooserNative* chooser) {
  g_timeout_add(kRetireAfterMs, +[](gpointer data) noexcept -> gboolean {
    auto* native = static_cast<GtkFileChooserNative*>(data);
    gtk_native_dialog_destroy(GTK_NATIVE_DIALOG(native));
    g_object_unref(native);
    return G_SOURCE_REMOVE;
  }, chooser);
}

DialogResult result_of(GtkFileChooser* chooser, gint response) {
  DialogResult result;
  if (response != GTK_RESPONSE_ACCEPT) return result;  // cancel, Escape, the window closed
  GSList* files = gtk_file_chooser_get_files(chooser);
  std::size_t chosen = 0;
  for (GSList* f = files; f; f = f->next) {
    ++chosen;
    if (gchar* path = g_file_get_path(G_FILE(f->data))) {
      result.paths.emplace_back(path);
      g_free(path);
    } else {
      ++result.dropped;
    }
  }
  g_slist_free_full(files, g_object_unref);
  if (chosen == 0) return result;
  result.outcome = result.paths.empty() ? DialogResult::Outcome::no_local_path : DialogResult::Outcome::chosen;
  return result;
}

}  // namespace

std::string any_case_pattern(std::string_view extension) {
  std::string out = "*.";
  for (const char c : extension) {
    const bool letter = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
    if (!letter) {
      // The chooser's own pattern characters stand for themselves only inside brackets.
      if (c == '*' || c == '?' || c == '[' || c == ']') out += std::string("[") + c + "]";
      else out += c;
      continue;
    }
    const char lower = static_cast<char>(c | 0x20), upper = static_cast<char>(c & ~0x20);
    out += std::string("[") + lower + upper + "]";
  }
  return out;
}

GtkDialogs::GtkDialogs(shell::Shell& shell, FolderCheck is_folder, std::chrono::milliseconds check_deadline)
    : shell_(shell), is_folder_(std::move(is_folder)), check_deadline_(check_deadline) {
  if (!is_folder_) is_folder_ = [](const std::string& path) { return g_file_test(path.c_str(), G_FILE_TEST_IS_DIR) != 0; };
}

// Where the chooser opens: the last folder chosen from while it still is one, else home.
void GtkDialogs::show(DialogRequest request, Done done) {
  if (last_folder_.empty()) return present(std::move(request), std::move(done), home_folder());
  auto wait = std::make_shared<FolderWait>();
  wait->open = [this, request = std::move(request), done = std::move(done), checked = last_folder_](
                   const std::string& folder, bool timed_out) mutable {
    // A folder whose check hung is forgotten (unless a choice replaced it meanwhile): every later
    // chooser would start one more thread stuck on the same mount and wait out the deadline again.
    if (timed_out && last_folder_ == checked) last_folder_.clear();
    present(std::move(request), std::move(done), folder);
  };
  // The deadline holds its own reference; the check's thread another, so a check that never
  // returns keeps only its small record alive.
  auto* timed = new std::shared_ptr<FolderWait>(wait);
  g_timeout_add_full(G_PRIORITY_DEFAULT, static_cast<guint>(check_deadline_.count()),
                     +[](gpointer data) noexcept -> gboolean {
                       (*static_cast<std::shared_ptr<FolderWait>*>(data))->settle(home_folder(), true);
                       return G_SOURCE_REMOVE;
                     },
                     timed, +[](gpointer data) noexcept { delete static_cast<std::shared_ptr<FolderWait>*>(data); });
  // The answer comes back through the default main context, which lives as long as the process,
  // so a check that returns late touches neither this object nor the shell.
  try {
    std::thread([check = is_folder_, wait, last = last_folder_]() mutable {
      auto* answer = new FolderAnswer{std::move(wait), check(last) ? last : home_folder()};
      answer->published.store(true, std::memory_order_release);
      g_idle_add_full(G_PRIORITY_DEFAULT_IDLE,
                      +[](gpointer data) noexcept -> gboolean {
                        auto* a = static_cast<FolderAnswer*>(data);
                        if (!a->published.load(std::memory_order_acquire)) return G_SOURCE_CONTINUE;
                        a->wait->settle(a->folder, false);
                        return G_SOURCE_REMOVE;
                      },
                      answer, +[](gpointer data) noexcept { delete static_cast<FolderAnswer*>(data); });
    }).detach();
  } catch (const std::system_error& e) {
    ks_core::log::warn(kTarget, "папка диалога не проверена", {{"error", e.what()}});
    wait->settle(home_folder(), false);
  }
}

void GtkDialogs::present(DialogRequest request, Done done, const std::string& folder) {
  const Words words = words_of(request.language);
  GtkFileChooserAction action = GTK_FILE_CHOOSER_ACTION_OPEN;
  const char* accept = words.open;
  bool multiple = false;
  switch (request.kind) {
    case DialogRequest::Kind::folders:
      action = GTK_FILE_CHOOSER_ACTION_SELECT_FOLDER;
      accept = words.select;
      multiple = true;
      break;
    case DialogRequest::Kind::files: multiple = true; break;
    case DialogRequest::Kind::image:
      if (!request.filter) request.filter = default_image_filter(request.language);
      break;
    case DialogRequest::Kind::save:
      action = GTK_FILE_CHOOSER_ACTION_SAVE;
      accept = words.save;
      break;
    case DialogRequest::Kind::file: break;
  }
  GtkWindow* parent = nullptr;
  if (request.parent) parent = static_cast<GtkWindow*>(shell_.native_window(*request.parent));
  auto* chooser = gtk_file_chooser_native_new(request.title.c_str(), parent, action, accept, words.cancel);
  auto* as_chooser = GTK_FILE_CHOOSER(chooser);
  gtk_file_chooser_set_select_multiple(as_chooser, multiple ? TRUE : FALSE);
  // A folder chooser picks folders that exist: without this GTK makes the folder its location
  // entry names (a completed "…/lib2/" becomes "…/lib2/0") when Return is pressed on it.
  if (request.kind == DialogRequest::Kind::folders) gtk_file_chooser_set_create_folders(as_chooser, FALSE);
  gtk_file_chooser_set_local_only(as_chooser, FALSE);  // a remote choice is told apart, not hidden
  // Without a folder GTK opens on "Recent", where a typed path leads nowhere.
  if (!folder.empty())
    gtk_file_chooser_set_current_folder(as_chooser, folder.c_str());
  if (request.kind == DialogRequest::Kind::save) {
    gtk_file_chooser_set_do_overwrite_confirmation(as_chooser, TRUE);
    if (!request.default_name.empty()) gtk_file_chooser_set_current_name(as_chooser, request.default_name.c_str());
  }
  if (request.filter) {
    GtkFileFilter* filter = gtk_file_filter_new();
    gtk_file_filter_set_name(filter, request.filter->name.c_str());
    for (const auto& ext : request.filter->extensions)
      gtk_file_filter_add_pattern(filter, any_case_pattern(ext).c_str());
    gtk_file_chooser_add_filter(as_chooser, filter);  // takes the floating reference
  }
  gtk_native_dialog_set_modal(GTK_NATIVE_DIALOG(chooser), parent ? TRUE : FALSE);

  auto* pending = new Pending{chooser, std::move(done), &last_folder_};
  g_signal_connect(chooser, "response", G_CALLBACK(+[](GtkNativeDialog* dialog, gint response, gpointer data) noexcept {
                     std::unique_ptr<Pending> p(static_cast<Pending*>(data));
                     DialogResult result = result_of(GTK_FILE_CHOOSER(dialog), response);
                     if (result.outcome == DialogResult::Outcome::chosen) {
                       if (gchar* shown = gtk_file_chooser_get_current_folder(GTK_FILE_CHOOSER(dialog))) {
                         *p->last_folder = shown;
                         g_free(shown);
                       }
                     }
                     g_signal_handlers_disconnect_by_data(dialog, data);
                     gtk_native_dialog_hide(dialog);
                     retire_later(p->chooser);
                     try {
                       p->done(std::move(result));
                     } catch (...) {
                       ks_core::log::warn(kTarget, "ответ диалога не обработан");
                     }
                   }),
                   pending);
  gtk_native_dialog_show(GTK_NATIVE_DIALOG(chooser));
}

}  // namespace kestrun::platform::linux_os
