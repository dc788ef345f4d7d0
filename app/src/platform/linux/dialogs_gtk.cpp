#include <gtk/gtk.h>

#include <memory>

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

// Where the chooser opens: the last folder chosen from while it still is one, else home.
std::string start_folder(const std::string& last) {
  if (!last.empty() && g_file_test(last.c_str(), G_FILE_TEST_IS_DIR)) return last;
  const char* home = g_get_home_dir();
  return home != nullptr ? home : "";
}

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

GtkDialogs::GtkDialogs(shell::Shell& shell) : shell_(shell) {}

void GtkDialogs::show(DialogRequest request, Done done) {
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
  if (const std::string folder = start_folder(last_folder_); !folder.empty())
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
