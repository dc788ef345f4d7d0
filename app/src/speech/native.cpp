#include "speech/native.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <cmath>
#include <mutex>
#include <utility>
#include <vector>

#include "contract/dispatch.hpp"
#include "ks_core/log.hpp"

namespace kestrun::speech::native {

std::atomic<std::uint64_t> BUFFERS{0};

namespace {

namespace ps = platform::speech;

constexpr std::string_view kTarget = "kestrun::speech::native";
constexpr std::string_view kNoAnswer = "нет ответа на вопрос о разрешении: ";

// The live listening. The recognizer outlives its recognition, and the engine (whose tap holds
// the recognition) goes first.
struct Session {
  std::unique_ptr<ps::Recognizer> recognizer;
  std::unique_ptr<ps::Recognition> recognition;  // the request and its task in one; null once cancelled
  std::unique_ptr<ps::AudioEngine> engine;
  std::uint64_t generation = 0;
  bool audio_on = false;
};

// `SESSION`: main thread only.
std::optional<Session> SESSION;

std::mutex peaks_mutex;
std::vector<float> PEAKS;  // under peaks_mutex

void emit_problem(run::App& app, dto::SpeechProblem problem, std::optional<std::string> detail = std::nullopt) {
  emit(app, dto::SpeechEvent{dto::SpeechKind::error, {}, problem, std::move(detail)});
}

void close(Session session) {
  if (session.audio_on) {
    session.engine->stop();
    session.audio_on = false;
  }
  // The cancel ends the audio of the recognition too, and no final text follows it.
  if (auto task = std::move(session.recognition)) task->cancel();
}

// Takes the live session out of SESSION and closes it, silently.
void close_live() {
  if (!SESSION) return;
  Session s = std::move(*SESSION);
  SESSION.reset();
  close(std::move(s));
}

dto::SpeechProblem problem_of(ps::Unfit why) noexcept {
  switch (why) {
    case ps::Unfit::no_recognizer: return dto::SpeechProblem::unsupported;
    case ps::Unfit::no_on_device_model: return dto::SpeechProblem::no_on_device_model;
    case ps::Unfit::not_available: return dto::SpeechProblem::unavailable;
  }
  return dto::SpeechProblem::unavailable;
}

std::optional<std::string> detail_of(std::string text) {
  if (text.empty()) return std::nullopt;
  return text;
}

ps::ResultHandler result_handler(run::App& app, std::uint64_t g) {
  return [&app, g](const std::expected<ps::Heard, std::string>& result) {
    if (result) {
      (void)with_ear(app, g, [&](Ear& ear, std::uint64_t now) { return ear.text(now, result->text, result->is_final); });
      return;
    }
    ks_core::log::info(kTarget, "голосовой ввод: ошибка распознавания", {{"error", result.error()}});
    (void)with_ear(app, g, [&](Ear& ear, std::uint64_t) { return ear.error(result.error()); });
  };
}

}  // namespace

NativeCapture::~NativeCapture() { close_live(); }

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
  if (status == ps::kNotDetermined) {
    const std::uint64_t a = await_answer(app, kSpeechQuestion);
    permissions.request_speech([this, &app, locale, a](int answered) {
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
    permissions.request_record([this, &app, locale, a](bool granted) {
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
  auto recognizer = services_.recognizer(locale);
  if (!recognizer) {
    start_failure(app, problem_of(recognizer.error().why), detail_of(std::move(recognizer.error().detail)));
    return;
  }
  listen(app, std::move(*recognizer));
}

void NativeCapture::listen(run::App& app, std::unique_ptr<ps::Recognizer> recognizer) {
  const std::uint64_t g = open_slot();
  auto engine = services_.audio_engine();
  const auto input = engine->input_format();
  if (!input) {
    start_failure(app, dto::SpeechProblem::failed, detail_of(input.error()));
    return;
  }
  const auto mono = mono_format(input->rate);
  if (!mono) {
    start_failure(app, dto::SpeechProblem::failed, std::string(kNoMonoFormat));
    return;
  }
  ks_core::log::info(kTarget, "голосовой ввод: вход микрофона", {{"channels", input->channels}, {"rate", input->rate}});
  BUFFERS.store(0);
  {
    const std::lock_guard lock(peaks_mutex);
    PEAKS.clear();
  }
  auto recognition = recognizer->recognize(mono->rate, result_handler(app, g));
  if (!recognition) {
    start_failure(app, dto::SpeechProblem::failed, detail_of(std::move(recognition.error())));
    return;
  }
  ps::Recognition* request = recognition->get();
  auto started = engine->start([request, m = *mono](const ps::PcmBuffer& buffer) { tap(buffer, m, *request); });
  if (!started) {
    (*recognition)->cancel();
    start_failure(app, dto::SpeechProblem::failed, detail_of(std::move(started.error())));
    return;
  }
  SESSION = Session{std::move(recognizer), std::move(*recognition), std::move(engine), g, true};
  ks_core::log::info(kTarget, "голосовой ввод: слушаю", {{"generation", g}});
  emit(app, dto::SpeechEvent{dto::SpeechKind::listening, {}, {}, {}});
  start_ticker(app, g);
}

void NativeCapture::end_audio(std::uint64_t generation) {
  if (!SESSION || SESSION->generation != generation || !SESSION->audio_on) return;
  SESSION->engine->stop();
  if (SESSION->recognition) SESSION->recognition->end_audio();
  SESSION->audio_on = false;
}

void NativeCapture::stop(run::App& app, std::uint64_t generation) {
  if (!SESSION || SESSION->generation != generation) return;
  close_live();
  ks_core::log::info(kTarget, "голосовой ввод: слушание закрыто", {{"buffers", BUFFERS.load()}, {"peaks", peaks_text()}});
  emit(app, dto::SpeechEvent{dto::SpeechKind::stopped, {}, {}, {}});
}

std::uint64_t await_answer(run::App& app, std::string_view what) {
  const std::uint64_t a = GENERATION.load();
  ASKING.store(a);
  timed_queue::WaitClock& clock = hooked_clock();
  const auto due = clock.now() + std::chrono::duration_cast<timed_queue::WaitClock::duration>(kAnswerWait);
  auto started = spawn([&app, &clock, due, a, what] {
    sleep_until(clock, due);
    std::uint64_t expected = a;
    if (!ASKING.compare_exchange_strong(expected, 0)) return;
    ks_core::log::warn(kTarget, "macOS не ответила на вопрос о разрешении", {{"what", what}});
    emit_problem(app, what == kMicQuestion ? dto::SpeechProblem::mic_denied : dto::SpeechProblem::denied,
                 std::string(kNoAnswer) + std::string(what));
  });
  // Without a guard the question still stands; only a missing answer goes unreported.
  if (!started)
    ks_core::log::warn(kTarget, "голосовой ввод: сторож вопроса не запустился", {{"what", what}, {"error", started.error()}});
  return a;
}

void tap(const ps::PcmBuffer& buffer, const ps::AudioFormat& mono, ps::Recognition& request) {
  BUFFERS.fetch_add(1);
  if (auto m = mono_of(buffer, mono)) request.append(*m);
  else request.append(buffer);
}

std::optional<ps::AudioFormat> mono_format(double rate) {
  if (!std::isfinite(rate) || rate <= 0) return std::nullopt;
  return ps::AudioFormat{rate, 1, false};
}

std::optional<ps::PcmBuffer> mono_of(const ps::PcmBuffer& buffer, const ps::AudioFormat& mono) {
  const std::size_t n = buffer.frames;
  const std::uint32_t c = buffer.format.channels;
  if (c == 0 || buffer.data.empty()) return std::nullopt;
  if (buffer.format.interleaved) return std::nullopt;
  if (buffer.data.size() < c) return std::nullopt;
  for (std::uint32_t ch = 0; ch < c; ++ch)
    if (buffer.data[ch].size() < n) return std::nullopt;

  std::vector<float> peaks(c, 0.0F);
  std::uint32_t loudest = 0;
  double loudest_energy = -1;
  for (std::uint32_t ch = 0; ch < c; ++ch) {
    double energy = 0;
    for (std::size_t i = 0; i < n; ++i) {
      const float s = buffer.data[ch][i];
      energy += static_cast<double>(s) * s;
      peaks[ch] = std::max(peaks[ch], std::fabs(s));
    }
    if (energy > loudest_energy) {  // strictly greater: on a tie the lower channel stays
      loudest = ch;
      loudest_energy = energy;
    }
  }
  const auto& from = buffer.data[loudest];
  ps::PcmBuffer out{mono, n, {std::vector<float>(from.begin(), from.begin() + static_cast<std::ptrdiff_t>(n))}};
  {
    const std::lock_guard lock(peaks_mutex);
    if (PEAKS.size() < c) PEAKS.resize(c, 0.0F);
    for (std::uint32_t ch = 0; ch < c; ++ch) PEAKS[ch] = std::max(PEAKS[ch], peaks[ch]);
  }
  return out;
}

std::string peaks_text() {
  const std::lock_guard lock(peaks_mutex);
  std::string out;
  for (const float p : PEAKS) {
    if (!out.empty()) out += ' ';
    out += fmt::format("{:.3f}", p);
  }
  return out;
}

}  // namespace kestrun::speech::native
