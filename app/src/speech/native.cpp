#include "speech/native.hpp"

#include <string>
#include <utility>

#include "contract/dispatch.hpp"
#include "ks_core/log.hpp"
#include "speech/answer_guard.hpp"
#include "speech/listening.hpp"

namespace kestrun::speech::native {

namespace {

namespace ps = platform::speech;

constexpr std::string_view kTarget = "kestrun::speech::native";

void emit_problem(run::App& app, dto::SpeechProblem problem) {
  emit(app, dto::SpeechEvent{dto::SpeechKind::error, {}, problem, std::nullopt});
}

}  // namespace

NativeCapture::NativeCapture(platform::speech::SpeechServices& services)
    : services_(services), worker_("ks-speech-worker") {}

NativeCapture::~NativeCapture() {
  close_live();
  worker_.stop();  // does what it was given, then ends
}

void NativeCapture::close_live() {
  if (!live_) return;
  std::shared_ptr<Parts> parts = std::move(live_->parts);
  live_.reset();
  (void)worker_.post([parts = std::move(parts)] { close_parts(*parts); });
}

void NativeCapture::restart(run::App& app, std::string_view locale, std::uint64_t asked_at) {
  // A stop, a cancel or a newer start since the question moved GENERATION on: the user no longer
  // wants this listening, and the microphone stays off.
  if (GENERATION.load() != asked_at) return;
  GENERATION.fetch_add(1);
  begin(app, locale);
}

void NativeCapture::begin(run::App& app, std::string_view locale) {
  close_live();
  ps::Permissions& permissions = services_.permissions();
  const int status = permissions.speech_status();
  ks_core::log::info(kTarget, "голосовой ввод: разрешение на распознавание", {{"locale", locale}, {"status", status}});
  // The answers and the set-up come after this call returns: they keep their own copy.
  std::string wanted(locale);
  if (status == ps::kNotDetermined) {
    const std::uint64_t a = await_answer(app, kSpeechQuestion);
    permissions.request_speech([this, &app, locale = std::move(wanted), a](int answered) {
      std::uint64_t asked = a;
      (void)ASKING.compare_exchange_strong(asked, 0);  // a newer question keeps its own guard
      ks_core::log::info(kTarget, "голосовой ввод: ответ о распознавании", {{"status", answered}});
      (void)app.post([this, &app, locale, a] {
        if (GENERATION.load() != a) return;
        if (services_.permissions().speech_status() != ps::kNotDetermined) restart(app, locale, a);
        else emit_problem(app, dto::SpeechProblem::denied);
      });
    });
    return;
  }
  if (status == ps::kRestricted) {
    emit_problem(app, dto::SpeechProblem::restricted);
    return;
  }
  if (status != ps::kAuthorized) {
    emit_problem(app, dto::SpeechProblem::denied);
    return;
  }
  const std::uint32_t record = permissions.record_permission();
  ks_core::log::info(kTarget, "голосовой ввод: разрешение на микрофон", {{"status", ps::record_permission_name(record)}});
  if (record == ps::kUndetermined) {
    const std::uint64_t a = await_answer(app, kMicQuestion);
    permissions.request_record([this, &app, locale = std::move(wanted), a](bool granted) {
      std::uint64_t asked = a;
      (void)ASKING.compare_exchange_strong(asked, 0);
      ks_core::log::info(kTarget, "голосовой ввод: ответ о микрофоне", {{"granted", granted}});
      (void)app.post([this, &app, locale, a, granted] {
        if (GENERATION.load() != a) return;
        if (granted) restart(app, locale, a);
        else emit_problem(app, dto::SpeechProblem::mic_denied);
      });
    });
    return;
  }
  if (record != ps::kGranted) {
    emit_problem(app, dto::SpeechProblem::mic_denied);
    return;
  }
  set_up(app, locale, GENERATION.load());
}

// The recognizer (it may wait for its model), the sound server and the stream are the worker's;
// the main thread only learns how it went. A stop, a cancel or a newer start meanwhile moves
// GENERATION on, as during a permission question: the parts are closed again, unannounced.
void NativeCapture::set_up(run::App& app, std::string_view locale, std::uint64_t attempt) {
  (void)worker_.post([this, &app, locale = std::string(locale), attempt] {
    SetUp out = set_up_parts(app, services_, locale);
    (void)app.post([this, &app, attempt, out = std::move(out)]() mutable { opened(app, attempt, std::move(out)); });
  });
}

void NativeCapture::opened(run::App& app, std::uint64_t attempt, SetUp out) {
  if (GENERATION.load() != attempt) {
    if (out.parts) (void)worker_.post([parts = std::move(out.parts)] { close_parts(*parts); });
    return;
  }
  if (!out.parts) {
    start_failure(app, out.problem, std::move(out.detail));
    return;
  }
  ks_core::log::info(kTarget, "голосовой ввод: вход микрофона",
                     {{"channels", out.input.channels}, {"rate", out.input.rate}});
  const std::uint64_t g = open_slot();
  out.generation->store(g);
  live_ = Session{std::move(out.parts), g, false};
  ks_core::log::info(kTarget, "голосовой ввод: слушаю", {{"generation", g}});
  emit(app, dto::SpeechEvent{dto::SpeechKind::listening, {}, {}, {}});
  start_ticker(app, g);
}

void NativeCapture::end_audio(std::uint64_t generation) {
  if (!live_ || live_->generation != generation || live_->audio_end_posted) return;
  live_->audio_end_posted = true;
  (void)worker_.post([parts = live_->parts] { end_parts_audio(*parts); });
}

void NativeCapture::stop(run::App& app, std::uint64_t generation) {
  if (!live_ || live_->generation != generation) return;
  // Read before the close: the worker then holds the parts' last reference, so they go there.
  const Tally& tally = live_->parts->tally;
  const std::uint64_t buffers = tally.buffers();
  std::string peaks = tally.peaks_text();
  close_live();
  ks_core::log::info(kTarget, "голосовой ввод: слушание закрыто", {{"buffers", buffers}, {"peaks", peaks}});
  emit(app, dto::SpeechEvent{dto::SpeechKind::stopped, {}, {}, {}});
}

}  // namespace kestrun::speech::native
