/*
 * Builds the errors of the audio library and turns them into text. The named constructors go
 * through make(), which sets the kind and the strings; unreadable() and bad_range() then add the
 * fields only they use. Afterwards kind decides which fields are read: display() puts path, reason
 * or range into the log text, while ui() passes on a message code and at most the path.
 */
#include "ks_audio/error.hpp"

#include <fmt/format.h>

#include "ks_core/text.hpp"

namespace ks_audio::error {
namespace {

AudioError make(AudioError::Kind kind, std::string path, std::string detail) {
  AudioError e;
  e.kind = kind;
  e.path = std::move(path);
  e.detail = std::move(detail);
  return e;
}

}  // namespace

AudioError AudioError::unreadable(const std::filesystem::path& path, std::error_code io) {
  // The OS text is stored at once and the code kept beside it, so display() needs no lookup later.
  AudioError e = make(Kind::unreadable, ks_core::text::path_text(path), io.message());
  e.io = io;
  return e;
}

AudioError AudioError::unsupported(const std::filesystem::path& path, std::string reason) {
  return make(Kind::unsupported, ks_core::text::path_text(path), std::move(reason));
}

AudioError AudioError::decode(const std::filesystem::path& path, std::string reason) {
  return make(Kind::decode, ks_core::text::path_text(path), std::move(reason));
}

AudioError AudioError::bad_range(std::uint64_t from, std::uint64_t to) {
  AudioError e = make(Kind::bad_range, {}, {});
  e.from = from;
  e.to = to;
  return e;
}

AudioError AudioError::cancelled() { return make(Kind::cancelled, {}, {}); }

AudioError AudioError::failed(std::string message) { return make(Kind::failed, {}, std::move(message)); }

std::string AudioError::display() const {
  switch (kind) {
    case Kind::unreadable: return fmt::format("не читается {}: {}", path, detail);
    case Kind::unsupported: return fmt::format("формат не поддерживается ({}): {}", path, detail);
    case Kind::decode: return fmt::format("ошибка декода {}: {}", path, detail);
    case Kind::bad_range: return fmt::format("конец диапазона раньше начала: {} > {}", from, to);
    case Kind::cancelled: return "cancelled";
    case Kind::failed: return detail;
  }
  // Reached only when kind holds a value outside the enumerators; the cases above all return.
  return detail;
}

ks_core::UiMessage ui(const AudioError& e) {
  using Kind = AudioError::Kind;
  switch (e.kind) {
    case Kind::unreadable: return ks_core::UiMessage("audio.unreadable").with("path", e.path);
    case Kind::unsupported: return ks_core::UiMessage("audio.unsupported").with("path", e.path);
    case Kind::decode: return ks_core::UiMessage("audio.decode").with("path", e.path);
    case Kind::bad_range: return ks_core::UiMessage("audio.badRange");
    case Kind::cancelled: return ks_core::UiMessage("audio.cancelled");
    // detail is not passed on, so the page gets the code alone and the text stays for display().
    case Kind::failed: return ks_core::UiMessage("audio.failed");
  }
  return ks_core::UiMessage("audio.failed");
}

}  // namespace ks_audio::error
