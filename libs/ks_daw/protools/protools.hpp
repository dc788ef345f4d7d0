// ks_daw/protools/protools.hpp: ProTools<T>, the live workstation adapter. It drives Pro Tools
// through PTSL commands over a transport T chosen when the program is built (static dispatch; the
// program uses LiveTransport, tests a scripted transport). It keeps no cache and no lock: every
// operation reads Pro Tools afresh, and any number of operations may run at once. Besides its
// transport it holds only the clock its time limits run on.
//
// Every command goes through send_timed with 5 s (CreateFadesBasedOnPreset at least 15 s), except
// restore_selection, which waits as long as the transport does: the live transport's own per-call
// limit still ends a silent Pro Tools there.
//
// A spot runs its planned script strictly in order with run_steps: a failure up to the placement
// ends the spot with its error; a failure after the clip landed becomes a warning.
#pragma once

#include <sys/types.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include "ks_core/log.hpp"
#include "ks_core/text.hpp"
#include "ks_daw/adapter.hpp"
#include "ks_daw/edl.hpp"
#include "ks_daw/error.hpp"
#include "ks_daw/protools/bodies.hpp"
#include "ks_daw/protools/commands.hpp"
#include "ks_daw/protools/parse.hpp"
#include "ks_daw/protools/steps.hpp"
#include "ks_daw/protools/transport.hpp"
#include "ks_daw/session_files.hpp"
#include "ks_daw/spotter.hpp"
#include "ks_daw/types.hpp"
#include "ks_runtime/clock.hpp"
#include "ks_runtime/race.hpp"
#include "ks_runtime/task.hpp"

namespace ks_daw::protools {

inline constexpr std::string_view kLogTarget = "ks_daw::protools";
// The limit of every command but restore_selection.
inline constexpr std::chrono::nanoseconds kCommandLimit = std::chrono::seconds(5);
// The oldest host that has the import and spot commands.
inline constexpr HostVersion kRequiredHost{2025, 6, 0};

// What one run of a script reports.
struct StepsOutcome {
  std::vector<std::string> clip_ids;  // the first created clip's ids; empty without CreateClips
  std::vector<std::string> warnings;  // one wire text per failed step after the placement
  std::uint64_t spotted_ms = 0;       // run start to the end of the last placement; 0 without one
  friend bool operator==(const StepsOutcome&, const StepsOutcome&) = default;
};

// Whether the host has what a spot needs: a major above 2025, or 2025 with minor 6 or more.
[[nodiscard]] bool host_supported(const HostVersion& host) noexcept;

// The file id of the import: the first failure entry fails (its path, `file` when blank; its
// error, else "хост не сказал причину"); else the first input with destination files gives its
// first destination's id ("в ответе нет file_id" when blank); "в ответе нет ни одного файла"
// without such an input. Errors are daw.importFailed.
[[nodiscard]] std::expected<std::string, DawError> imported_file_id(const bodies::ImportAudioReply& reply,
                                                                    const std::string& file);

// The first created clip's ids, or daw.importFailed "подклип не создан: в ответе CreateAudioClips
// нет clip_ids" when there is no entry or its list is empty.
[[nodiscard]] std::expected<std::vector<std::string>, DawError> created_clip_ids(
    const bodies::CreateAudioClipsReply& reply, const std::string& file);

// An import failure with the host's warnings appended to its reason ("; Pro Tools: " and their
// messages joined by "; "); any other error, or no warnings, unchanged.
[[nodiscard]] DawError with_host_words(DawError error, std::span<const parse::CommandError> host);

// The fades `ops` asks for that `events` does not show, in the order of `ops`. A crossfade is
// there when some crossfade event overlaps it at all; a fade-in or fade-out when some event of its
// kind overlaps at least half its length. Events of another kind match nothing.
[[nodiscard]] std::vector<FadeOp> missing_fades(std::span<const FadeOp> ops, std::span<const edl::FadeEvent> events);

// Per kind (in, out, cross) with missing fades, one wire text: "spot.fadeMissing" with "preset"
// (the first such fade's) or "spot.fadeMissingNoPreset" when that one has none; both with "kind"
// and "count". At most three; none for an empty list.
[[nodiscard]] std::vector<std::string> missing_fades_warnings(std::span<const FadeOp> missing);

// The track list as navigation sees it, in the reply's order.
[[nodiscard]] std::vector<NavTrack> nav_tracks(const bodies::TrackListReply& reply);

// The explicitly selected entries, in the reply's order.
[[nodiscard]] std::vector<const bodies::TrackInfo*> explicitly_selected(const bodies::TrackListReply& reply);

// The sample rate of a GetSessionSampleRate reply text: enum_number's errors, or daw.badResponse
// "непонятная частота сессии: «text»" for any rate but 44100, 48000, 88200, 96000, 176400 and
// 192000 Hz (the rates a session can have; the render must not take any other number).
[[nodiscard]] std::expected<std::uint32_t, DawError> session_rate(const std::string& text);

// A command's answer when only its acceptance matters: the send's error, else checked's.
[[nodiscard]] std::expected<void, DawError> accepted(const transport::SendResult& response);

// What a spot's run and plan give back.
[[nodiscard]] SpotResult spot_result(const SpotRequest& request, steps::SpotSteps plan, StepsOutcome outcome);

// g++ 12 destroys a temporary made inside a co_await expression at the wrong place, so every
// argument of an awaited call below is named first. It also takes Asio's sized delete of a coroutine frame for a
// mismatch with its frame new (a known false positive of -Wmismatched-new-delete on coroutine frames).
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

template <transport::PtslTransport T>
class ProTools final : public DawAdapter {
 public:
  // The limits run on `clock`, which must outlive every call. A session file must belong to
  // `owner`: the program's effective user, another one in tests.
  ProTools(T transport, std::shared_ptr<const ks_runtime::Clock> clock, uid_t owner)
      : transport_(std::move(transport)), clock_(std::move(clock)), owner_(owner) {}
  ProTools(T transport, std::shared_ptr<const ks_runtime::Clock> clock)
      : ProTools(std::move(transport), std::move(clock), ::geteuid()) {}
  explicit ProTools(T transport) : ProTools(std::move(transport), std::make_shared<const ks_runtime::SteadyClock>()) {}

  // ---- The exchange every operation shares.

  // One command with the 5 s limit, its reply checked and read as R.
  template <parse::ReplyRecord R>
  [[nodiscard]] ks_runtime::Task<std::expected<R, DawError>> read(std::uint32_t command,
                                                                  std::string body = "{}") const {
    auto response = co_await timed(command, std::move(body));
    if (!response) co_return std::unexpected(std::move(response.error()));
    auto text = response->checked();
    if (!text) co_return std::unexpected(std::move(text.error()));
    co_return parse::body<R>(command, *text);
  }

  // One command with the 5 s limit; the response unchecked.
  [[nodiscard]] ks_runtime::Task<transport::SendResult> send(std::uint32_t command, std::string body = "{}") const {
    co_return co_await timed(command, std::move(body));
  }

  // GetTrackList of the selected tracks.
  [[nodiscard]] DawResult<bodies::TrackListReply> selected_tracks() const {
    auto body = bodies::GetTrackList::with_filter("TLFilter_Selected").to_json();
    co_return co_await read<bodies::TrackListReply>(commands::get_track_list, std::move(body));
  }

  // Runs the script in order; `file` names the rendered file in errors.
  [[nodiscard]] DawResult<StepsOutcome> run_steps(std::vector<steps::DawStep> script, std::string file) const;

  // ---- The operations.

  [[nodiscard]] DawResult<DawSession> connect() const override;

  [[nodiscard]] DawResult<std::string> session_path() const override {
    auto reply = co_await read<bodies::SessionPathReply>(commands::get_session_path);
    if (!reply) co_return std::unexpected(std::move(reply.error()));
    if (ks_core::text::trim(reply->session_path.path).empty()) co_return std::unexpected(DawError::no_session());
    // The spot's files go beside the session file: it must be the user's own.
    if (auto own = session_files::check_session_file(reply->session_path.path, owner_); !own)
      co_return std::unexpected(std::move(own.error()));
    co_return std::move(reply->session_path.path);
  }

  [[nodiscard]] DawResult<TimelineSelection> cursor() const override {
    auto body = bodies::GetTimelineSelection{}.to_json();
    auto reply = co_await read<bodies::TimelineSelectionReply>(commands::get_timeline_selection, std::move(body));
    if (!reply) co_return std::unexpected(std::move(reply.error()));
    co_return TimelineSelection{reply->in_time, reply->out_time};
  }

  [[nodiscard]] DawResult<TrackRef> target_track() const override {
    auto tracks = co_await selected_tracks();
    if (!tracks) co_return std::unexpected(std::move(tracks.error()));
    auto pick = parse::pick_target_track(tracks->track_list);
    if (!pick) co_return std::unexpected(std::move(pick.error()));
    co_return std::move(pick->track);
  }

  [[nodiscard]] DawResult<Preparation> prepare() const override;

  [[nodiscard]] DawResult<std::vector<TimelineRange>> occupied(TrackRef track) const override {
    auto text = co_await session_text();
    if (!text) co_return std::unexpected(std::move(text.error()));
    co_return edl::occupied(*text, track.name);
  }

  [[nodiscard]] DawResult<SpotResult> spot(SpotRequest request) const override {
    auto plan = steps::spot_steps(request);
    if (!plan) co_return std::unexpected(std::move(plan.error()));
    auto script = plan->steps;
    auto file = ks_core::text::from_lossy_utf8(request.file.native());
    auto outcome = co_await run_steps(std::move(script), std::move(file));
    if (!outcome) co_return std::unexpected(std::move(outcome.error()));
    co_return spot_result(request, std::move(*plan), std::move(*outcome));
  }

  [[nodiscard]] DawResult<std::vector<std::string>> fades(FadeJob job) const override;

  [[nodiscard]] DawResult<void> restore_selection(std::uint64_t in_time, std::uint64_t out_time) const override {
    auto body = steps::DawStep{steps::RestoreTimeline{in_time, out_time}}.body_json();
    if (!body) co_return std::unexpected(std::move(body.error()));
    // No limit of ours: the selection is put back however long Pro Tools takes.
    auto response = co_await transport_.send(body->id, std::move(body->json));
    co_return accepted(response);
  }

  [[nodiscard]] DawResult<std::vector<NavTrack>> track_list() const override {
    auto body = bodies::GetTrackList::with_filter("TLFilter_All").to_json();
    auto reply = co_await read<bodies::TrackListReply>(commands::get_track_list, std::move(body));
    if (!reply) co_return std::unexpected(std::move(reply.error()));
    co_return nav_tracks(*reply);
  }

  [[nodiscard]] DawResult<std::vector<std::string>> selected_track_names() const override {
    auto reply = co_await selected_tracks();
    if (!reply) co_return std::unexpected(std::move(reply.error()));
    std::vector<std::string> names;
    for (const auto* t : explicitly_selected(*reply)) names.push_back(t->name);
    co_return names;
  }

  [[nodiscard]] DawResult<std::vector<IndexedTrack>> selected_tracks_indexed() const override {
    auto reply = co_await selected_tracks();
    if (!reply) co_return std::unexpected(std::move(reply.error()));
    std::vector<IndexedTrack> out;
    for (const auto* t : explicitly_selected(*reply)) out.emplace_back(t->name, t->index);
    co_return out;
  }

  [[nodiscard]] DawResult<void> select_track(std::string name) const override {
    bodies::SelectTracksByName body;
    body.track_names.push_back(std::move(name));
    auto json = body.to_json();
    auto response = co_await timed(commands::select_tracks_by_name, std::move(json));
    co_return accepted(response);
  }

  [[nodiscard]] DawResult<std::vector<std::uint64_t>> clip_boundaries(std::string name) const override {
    auto text = co_await session_text();
    if (!text) co_return std::unexpected(std::move(text.error()));
    co_return edl::boundaries(*text, name);
  }

 private:
  [[nodiscard]] ks_runtime::Task<transport::SendResult> timed(std::uint32_t command, std::string body) const {
    co_return co_await transport::send_timed(transport_, *clock_, kCommandLimit, command, std::move(body));
  }
  // The selected tracks' edit lists as text.
  [[nodiscard]] DawResult<std::string> session_text() const {
    auto body = bodies::ExportSessionInfoAsText::selected_track_edl().to_json();
    auto reply = co_await read<bodies::SessionInfoReply>(commands::export_session_info_as_text, std::move(body));
    if (!reply) co_return std::unexpected(std::move(reply.error()));
    co_return std::move(reply->session_info);
  }
  // One step after the placement: its failure is logged and becomes a warning naming the step.
  [[nodiscard]] ks_runtime::Task<std::expected<std::optional<std::string>, DawError>> after_spot(
      const steps::DawStep& step) const;

  mutable T transport_;  // its send is safe from several tasks at once
  std::shared_ptr<const ks_runtime::Clock> clock_;
  uid_t owner_;
};

template <transport::PtslTransport T>
DawResult<DawSession> ProTools<T>::connect() const {
  auto hello = bodies::RegisterConnection{}.to_json();
  auto registered = co_await timed(commands::register_connection, std::move(hello));
  if (!registered) co_return std::unexpected(std::move(registered.error()));
  if (auto ok = registered->checked(); !ok) co_return std::unexpected(std::move(ok.error()));
  if (!registered->host)
    co_return std::unexpected(DawError::bad_response("в заголовке ответа нет версии хоста",
                                                     commands::name(commands::register_connection),
                                                     commands::register_connection));
  if (!host_supported(*registered->host))
    co_return std::unexpected(DawError::old_version(*registered->host, kRequiredHost));

  auto path = co_await session_path();
  if (!path) co_return std::unexpected(std::move(path.error()));

  auto rate_reply = co_await read<bodies::SessionSampleRateReply>(commands::get_session_sample_rate);
  if (!rate_reply) co_return std::unexpected(std::move(rate_reply.error()));
  auto rate = session_rate(rate_reply->sample_rate);
  if (!rate) co_return std::unexpected(std::move(rate.error()));

  auto depth_reply = co_await read<bodies::CurrentSettingReply>(commands::get_session_bit_depth);
  if (!depth_reply) co_return std::unexpected(std::move(depth_reply.error()));
  auto depth = parse::bit_depth(depth_reply->current_setting, commands::get_session_bit_depth);
  if (!depth) co_return std::unexpected(std::move(depth.error()));

  double frames = 0.0;
  auto timecode = co_await read<bodies::CurrentSettingReply>(commands::get_session_time_code_rate);
  if (timecode) {
    frames = parse::frame_rate(timecode->current_setting).value_or(0.0);
  } else {
    ks_core::log::warn(kLogTarget, "кадры таймкода сессии не прочитаны", {{"error", timecode.error().display()}});
  }
  co_return DawSession{std::move(*path), *rate, *depth, frames, *registered->host};
}

template <transport::PtslTransport T>
DawResult<Preparation> ProTools<T>::prepare() const {
  auto mode_read = read<bodies::CurrentSettingReply>(commands::get_edit_mode);
  auto tracks_read = selected_tracks();
  auto selection_read = cursor();
  auto [mode, tracks, selection] =
      co_await ks_runtime::join(std::move(mode_read), std::move(tracks_read), std::move(selection_read));
  if (!mode) co_return std::unexpected(std::move(mode.error()));
  if (mode->current_setting.starts_with("EMode_Shuffle")) co_return std::unexpected(DawError::shuffle());
  if (!tracks) co_return std::unexpected(std::move(tracks.error()));
  auto pick = parse::pick_target_track(tracks->track_list);
  if (!pick) co_return std::unexpected(std::move(pick.error()));
  if (!selection) co_return std::unexpected(std::move(selection.error()));
  std::vector<std::string> names;
  for (const auto* t : explicitly_selected(*tracks)) names.push_back(t->name);
  co_return Preparation{SpotTarget{std::move(pick->track), std::move(names)}, *selection, pick->contains_clips};
}

template <transport::PtslTransport T>
ks_runtime::Task<std::expected<std::optional<std::string>, DawError>> ProTools<T>::after_spot(
    const steps::DawStep& step) const {
  auto body = step.body_json();
  if (!body) co_return std::unexpected(std::move(body.error()));
  const auto name = body->name;
  auto response = co_await timed(body->id, std::move(body->json));
  const auto ok = accepted(response);
  if (ok) co_return std::optional<std::string>();
  ks_core::log::warn(kLogTarget, "шаг после постановки не удался", {{"step", name}, {"error", ok.error().display()}});
  co_return std::optional<std::string>(ui(ok.error()).with("step", name).wire());
}

template <transport::PtslTransport T>
DawResult<StepsOutcome> ProTools<T>::run_steps(std::vector<steps::DawStep> script, std::string file) const {
  const auto started = clock_->now();
  std::string file_id;
  std::vector<std::vector<std::string>> clips;
  StepsOutcome out;
  for (auto& step : script) {
    if (auto* import = std::get_if<steps::ImportFile>(&step.step)) {
      auto body = bodies::ImportAudioToClipList{import->files, import->destination}.to_json();
      auto reply = co_await read<bodies::ImportAudioReply>(commands::import_audio_to_clip_list, std::move(body));
      if (!reply) co_return std::unexpected(std::move(reply.error()));
      auto id = imported_file_id(*reply, file);
      if (!id) co_return std::unexpected(std::move(id.error()));
      file_id = std::move(*id);
      ks_core::log::debug(kLogTarget, "файл импортирован в клип-лист", {{"file_id", file_id}});
    } else if (auto* create = std::get_if<steps::CreateClips>(&step.step)) {
      bodies::CreateAudioClips body{create->clips};
      for (auto& clip : body.clip_list)
        for (auto& channel : clip.clip_info) channel.file_id = file_id;
      auto json = body.to_json();
      auto response = co_await timed(commands::create_audio_clips, std::move(json));
      if (!response) co_return std::unexpected(std::move(response.error()));
      auto host = parse::check_errors(commands::create_audio_clips, response->errors);
      if (!host) co_return std::unexpected(std::move(host.error()));
      // The error list is judged and its warnings logged once, above; this checks the status.
      response->errors.clear();
      auto text = response->checked();
      if (!text) co_return std::unexpected(std::move(text.error()));
      auto reply = parse::body<bodies::CreateAudioClipsReply>(commands::create_audio_clips, *text);
      if (!reply) co_return std::unexpected(std::move(reply.error()));
      auto ids = created_clip_ids(*reply, file);
      if (!ids) co_return std::unexpected(with_host_words(std::move(ids.error()), *host));
      out.clip_ids = std::move(*ids);
      clips.clear();
      for (auto& c : reply->clip_list) clips.push_back(std::move(c.clip_ids));
      if (clips.size() < body.clip_list.size()) {
        co_return std::unexpected(
            with_host_words(DawError::import_failed(file, "создано подклипов " + std::to_string(clips.size()) + " из " +
                                                              std::to_string(body.clip_list.size())),
                            *host));
      }
    } else if (std::holds_alternative<steps::SpotClips>(step.step) ||
               std::holds_alternative<steps::SpotCopy>(step.step)) {
      std::vector<std::string> ids;
      if (auto* single = std::get_if<steps::SpotClips>(&step.step)) {
        if (out.clip_ids.empty()) co_return std::unexpected(DawError::import_failed(file, "нет клипов для постановки"));
        single->clip_ids = out.clip_ids;
      } else {
        auto& copy = std::get<steps::SpotCopy>(step.step);
        if (copy.copy >= clips.size() || clips[copy.copy].empty())
          co_return std::unexpected(
              DawError::import_failed(file, "нет подклипа копии " + std::to_string(copy.copy + 1)));
        copy.clip_ids = clips[copy.copy];
      }
      auto body = step.body_json();
      if (!body) co_return std::unexpected(std::move(body.error()));
      auto response = co_await send(body->id, std::move(body->json));
      if (auto ok = accepted(response); !ok) co_return std::unexpected(std::move(ok.error()));
      out.spotted_ms = spotter::elapsed_ms(*clock_, started);
    } else {
      auto warning = co_await after_spot(step);
      if (!warning) co_return std::unexpected(std::move(warning.error()));
      if (*warning) out.warnings.push_back(std::move(**warning));
    }
  }
  co_return out;
}

template <transport::PtslTransport T>
DawResult<std::vector<std::string>> ProTools<T>::fades(FadeJob job) const {
  // The fade ranges are made through the timeline selection, which must then be the edit
  // selection too: the link option is switched on for the run and put back after it.
  std::optional<bodies::Value> remembered;
  auto options = co_await read<bodies::EditModeOptionsReply>(commands::get_edit_mode_options);
  if (!options) {
    ks_core::log::warn(kLogTarget, "опции режима не прочитаны", {{"error", options.error().display()}});
  } else if (const auto& v = options->edit_mode_options; v.is_object()) {
    const auto link = v.find("link_timeline_and_edit_selection");
    if (link != v.end() && link->is_boolean() && !link->template get<bool>()) {
      auto linked = bodies::SetEditModeOptions{options->with_link(true)}.to_json();
      auto set = co_await send(commands::set_edit_mode_options, std::move(linked));
      if (auto ok = accepted(set); !ok) co_return std::unexpected(std::move(ok.error()));
      remembered = v;
    }
  }

  auto script = steps::fade_steps(job);
  auto run = co_await run_steps(std::move(script), std::string());

  if (remembered) {
    auto back = bodies::SetEditModeOptions{std::move(*remembered)}.to_json();
    auto put = co_await send(commands::set_edit_mode_options, std::move(back));
    if (auto ok = accepted(put); !ok)
      ks_core::log::warn(kLogTarget, "Link не возвращён", {{"error", ok.error().display()}});
  }
  if (!run) co_return std::unexpected(std::move(run.error()));

  auto text = co_await session_text();
  if (!text) {
    ks_core::log::debug(kLogTarget, "фейды не проверены фактом", {{"error", text.error().display()}});
    co_return std::move(run->warnings);
  }
  const auto events = edl::fade_events(*text, job.track);
  auto warnings = std::move(run->warnings);
  for (auto& w : missing_fades_warnings(missing_fades(job.ops, events))) warnings.push_back(std::move(w));
  co_return warnings;
}

#pragma GCC diagnostic pop

}  // namespace ks_daw::protools
