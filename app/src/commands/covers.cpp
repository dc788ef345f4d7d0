/*
 * Lists, sets, clears and serves the cover pictures, and prepares the folders their thumbnails lie
 * in. Choosing and resetting both end in set_cover, the one place here that writes a cover to the
 * catalogue. Serving a thumbnail reads its stored path from the catalogue, then passes it through
 * checked_thumbnail, which compares it with the covers folder before a page is given it. The
 * folder has to be admitted through allow_covers for the page to load the file behind that path.
 */
#include "commands/covers.hpp"

#include <string>
#include <system_error>
#include <utility>

#include "commands/dialog.hpp"
#include "commands/files.hpp"
#include "commands/frame.hpp"
#include "contract/dispatch.hpp"
#include "ks_core/json_write.hpp"
#include "ks_core/log.hpp"
#include "ks_core/private_files.hpp"
#include "ks_core/text.hpp"
#include "ks_index/catalogue/db.hpp"
#include "platform/services.hpp"
#include "state/state.hpp"

namespace kestrun::commands {
namespace {

constexpr std::string_view kTarget = "kestrun::commands";

ks_runtime::Task<run::Answer> list_pack_covers(run::Call call) {
  auto work = [state = call.state]() -> Outcome<std::string> {
    auto index = state->index();
    if (!index) return std::unexpected(std::move(index.error()));
    const auto covers = (*index)->pack_covers();
    if (!covers) return std::unexpected(messages::coded(covers.error()));
    return json_list(*covers, [](ks_core::json::Writer& w, const auto& cover) { ks_core::model::write(w, cover); });
  };
  co_return answer(co_await off_main(std::move(work)));
}

// An empty picture removes the chosen cover and a path sets one, so both commands share the same
// locking and error handling.
Outcome<void> set_cover(state::AppState& state, std::int64_t id, const std::optional<std::filesystem::path>& picture) {
  auto index = state.index();
  if (!index) return std::unexpected(std::move(index.error()));
  const auto done = (*index)->set_library_cover(id, picture);
  if (!done) return std::unexpected(messages::coded(done.error()));
  return {};
}

ks_runtime::Task<run::Answer> choose_library_cover(run::Call call) {
  const auto id = call.args.get<std::int64_t>("id");
  auto* services = hooked().services;
  if (services == nullptr) co_return run::Answer::error(not_hooked());
  auto filter = language_filter(&call.state->settings(), "Картинка", "Image", {"png", "jpg", "jpeg", "webp"});
  // The dialog is awaited before any index is taken, so the catalogue is not held while the user
  // is still deciding.
  auto picked = co_await ask(call.app->main_thread(), services->dialogs(),
                             titled(open_file(dialog_language(&call.state->settings()), std::move(filter)),
                                    "Выбрать обложку", "Choose a cover"));
  if (!picked) co_return run::Answer::error(std::move(picked.error()));
  // Closing the dialog is a normal outcome, not an error: the page gets false here and true once a
  // cover was set, and can tell from that whether to refresh.
  if (picked->outcome == platform::DialogResult::Outcome::cancelled) co_return run::Answer::json("false");
  // The user did accept something, but it gave no usable path. Without this check, front() below
  // would be called on an empty list, which is undefined behaviour.
  if (picked->paths.empty()) {
    ks_core::log::warn(kTarget, "путь картинки не читается", {{"error", "не локальный путь"}});
    co_return run::Answer::error(messages::msg("app.pathUnreadable").wire());
  }
  // A picture that does not decode is still set: the catalogue then clears the thumbnail.
  auto work = [state = call.state, id, picture = picked->paths.front()]() -> Outcome<std::string> {
    auto set = set_cover(*state, id, picture);
    if (!set) return std::unexpected(std::move(set.error()));
    return std::string("true");
  };
  co_return answer(co_await off_main(std::move(work)));
}

ks_runtime::Task<run::Answer> reset_library_cover(run::Call call) {
  const auto id = call.args.get<std::int64_t>("id");
  auto work = [state = call.state, id]() -> Outcome<void> { return set_cover(*state, id, std::nullopt); };
  co_return answer(co_await off_main(std::move(work)));
}

ks_runtime::Task<run::Answer> cover_thumbnail(run::Call call) {
  const auto id = call.args.get<std::int64_t>("id");
  auto work = [state = call.state, id]() -> Outcome<std::string> {
    // Declared outside the inner block so the path survives it. The block ends the life of the
    // index handle before the file system is touched, so a slow disk does not keep other catalogue
    // work waiting.
    std::optional<std::string> thumb;
    {
      auto index = state->index();
      if (!index) return std::unexpected(std::move(index.error()));
      const auto found = (*index)->library(id);
      if (!found) return std::unexpected(messages::coded(found.error()));
      if (*found) thumb = (*found)->cover.thumb_path;
    }
    // An unknown library and a library without a thumbnail both end here, with an empty text
    // instead of an error.
    if (!thumb) return std::string();
    const auto checked = checked_thumbnail(state->data_dir() / "cache" / "covers", *thumb);
    // A stored path that fails the check gives the same empty result as no thumbnail, so the page
    // needs only one fallback.
    if (!checked) return std::string();
    ks_core::json::Writer w;
    // The writer adds the quotes and escapes the path, since the answer must be JSON text.
    w.string(*checked);
    return std::move(w).take();
  };
  co_return answer(co_await off_main(std::move(work)));
}

}  // namespace

std::optional<std::string> checked_thumbnail(const std::filesystem::path& covers_dir, const std::string& thumb_path) {
  const std::filesystem::path path = std::filesystem::path(thumb_path).lexically_normal();
  if (!path.is_absolute()) return std::nullopt;
  for (const auto& part : path)
    if (part == "..") return std::nullopt;
  const std::filesystem::path dir = covers_dir.lexically_normal();
  auto p = path.begin();
  for (auto d = dir.begin(); d != dir.end(); ++d, ++p) {
    if (d->empty()) continue;  // the trailing separator of a folder path
    // The end test must come first: a path shorter than the folder runs out of components, and
    // dereferencing its end iterator would be undefined.
    if (p == path.end() || *p != *d) return std::nullopt;
  }
  if (p == path.end()) return std::nullopt;  // the folder itself is no thumbnail
  std::error_code ec;
  (void)std::filesystem::status(path, ec);
  // The error_code overloads report failures without throwing. The exists test is needed besides
  // ec, because a missing file need not count as an error of status.
  if (ec || !std::filesystem::exists(path, ec)) return std::nullopt;
  // Returns the text as stored, not the normalised form used for comparing.
  return thumb_path;
}

void allow_covers(const AdmitFolder& admit, const std::filesystem::path& folder) {
  // Cover folders are in the data folder, so private like it.
  if (const auto ec = ks_core::private_files::make_dirs(folder)) {
    ks_core::log::warn(kTarget, "папка обложек не создана", {{"path", folder}, {"error", ec.message()}});
    // A folder that could not be made is not offered to the window, so one failure gives one
    // warning.
    return;
  }
  // An empty admit function would throw when called. It is turned into an ordinary error instead,
  // so it reaches the same warning as a refusal.
  auto admitted = admit ? admit(folder) : std::expected<void, std::string>(std::unexpected("нет области ресурсов"));
  if (!admitted)
    ks_core::log::warn(kTarget, "папка обложек не открыта окну", {{"path", folder}, {"error", admitted.error()}});
}

void register_cover_commands(run::Bodies& bodies) {
  (void)bodies.register_async("list_pack_covers", list_pack_covers);
  (void)bodies.register_async("choose_library_cover", choose_library_cover);
  (void)bodies.register_async("reset_library_cover", reset_library_cover);
  (void)bodies.register_async("cover_thumbnail", cover_thumbnail);
}

}  // namespace kestrun::commands
