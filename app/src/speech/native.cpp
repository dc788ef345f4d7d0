#include "speech/native.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <cmath>
#include <condition_variable>
#include <deque>
#include <mutex>
#include <string>
#include <system_error>
#include <thread>
#include <utility>
#include <vector>

#include "contract/dispatch.hpp"
#include "ks_core/log.hpp"
#include "ks_core/thread.hpp"

namespace kestrun::speech::native {

std::atomic<std::uint64_t> BUFFERS{0};

namespace {

namespace ps = platform::speech;

constexpr std::string_view kTarget = "kestrun::speech::native";
constexpr std::string_view kNoAnswer = "нет ответа на вопрос о разрешении: ";

// What a listening listens with. The recognizer outlives its recognition, and the engine (whose
// tap holds the recognition) goes first. Only the worker calls into them.
struct Parts {
  std::unique_ptr<ps::Recognizer> recognizer;
  std::unique_ptr<ps::Recognition> recognition;  // the request and its task in one; null once cancelled
  std::unique_ptr<ps::AudioEngine> engine;
  bool audio_on = false;

  Parts() = default;
  Parts(const Parts&) = delete;
  Parts& operator=(const Parts&) = delete;
  ~Parts() {
    engine.reset();
    recognition.reset();
  }
};

// The live listening: its parts and its generation.
struct Session {
  std::shared_ptr<Parts> parts;
  std::uint64_t generation = 0;
  bool audio_on = false;  // as the main thread last asked; the worker follows in order
};

// `SESSION`: main thread only.
std::optional<Session> SESSION;

std::mutex peaks_mutex;
std::vector<float> PEAKS;  // under peaks_mutex

void emit_problem(run::App& app, dto::SpeechProblem problem, std::optional<std::string> detail = std::nullopt) {
  emit(app, dto::SpeechEvent{dto::SpeechKind::error, {}, problem, std::move(detail)});
}

// On the worker: the audio off, then the recognition cancelled (which ends its audio too, and no
// final text follows it).
void close_parts(Parts& parts) {
  if (parts.audio_on) {
    parts.engine->stop();
    parts.audio_on = false;
  }
  if (auto task = std::move(parts.recognition)) task->cancel();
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

// The generation a listening's results go to: 0 (no slot has it, so they are dropped) until the
// main thread opens the listening's slot.
using Generation = std::shared_ptr<std::atomic<std::uint64_t>>;

ps::ResultHandler result_handler(run::App& app, Generation g) {
  return [&app, g](const std::expected<ps::Heard, std::string>& result) {
    if (result) {
      (void)with_ear(app, g->load(),
                     [&](Ear& ear, std::uint64_t now) { return ear.text(now, result->text, result->is_final); });
      return;
    }
    ks_core::log::info(kTarget, "голосовой ввод: ошибка распознавания", {{"error", result.error()}});
    (void)with_ear(app, g->load(), [&](Ear& ear, std::uint64_t) { return ear.error(result.error()); });
  };
}

// A capture that broke off ends the listening as a recognizer's error does.
ps::Failure failure_handler(run::App& app, Generation g) {
  return [&app, g](const std::string& error) {
    ks_core::log::warn(kTarget, "голосовой ввод: микрофон замолчал", {{"error", error}});
    (void)with_ear(app, g->load(), [&](Ear& ear, std::uint64_t) { return ear.error(error); });
  };
}

}  // namespace

// What the worker's set-up of one attempt came to.
struct NativeCapture::SetUp {
  std::shared_ptr<Parts> parts;  // null on failure
  Generation generation;
  dto::SpeechProblem problem = dto::SpeechProblem::failed;
  std::optional<std::string> detail;
  ps::AudioFormat input;
};

// One thread that makes the services' calls in the order they were handed over, so that a stop
// follows the start it stops.
class NativeCapture::Worker {
 public:
  ~Worker() {
    {
      const std::lock_guard lock(mutex_);
      ending_ = true;
    }
    changed_.notify_all();
    if (thread_.joinable()) thread_.join();
  }

  void run(std::move_only_function<void()> job) {
    {
      std::unique_lock lock(mutex_);
      if (!thread_.joinable()) {
        try {
          thread_ = std::thread([this] { loop(); });
        } catch (const std::system_error& e) {
          lock.unlock();
          ks_core::log::warn(kTarget, "голосовой ввод: рабочий поток не запустился", {{"error", e.what()}});
          job();  // better late on this thread than never
          return;
        }
      }
      jobs_.push_back(std::move(job));
      ++given_;
    }
    changed_.notify_all();
  }

  void wait_idle() {
    std::unique_lock lock(mutex_);
    const std::uint64_t wanted = given_;
    changed_.wait(lock, [&] { return done_ >= wanted; });
  }

 private:
  void loop() {
    ks_core::thread::install_signal_stack();
    ks_core::thread::set_name("ks-speech-worker");
    std::unique_lock lock(mutex_);
    for (;;) {
      changed_.wait(lock, [this] { return ending_ || !jobs_.empty(); });
      if (jobs_.empty()) return;
      auto job = std::move(jobs_.front());
      jobs_.pop_front();
      lock.unlock();
      job();
      job = nullptr;  // what it held goes before it counts as done
      lock.lock();
      ++done_;
      changed_.notify_all();
    }
  }

  std::mutex mutex_;
  std::condition_variable changed_;
  std::deque<std::move_only_function<void()>> jobs_;  // under mutex_, like the three below
  std::uint64_t given_ = 0;
  std::uint64_t done_ = 0;
  bool ending_ = false;
  std::thread thread_;
};

NativeCapture::NativeCapture(platform::speech::SpeechServices& services)
    : services_(services), worker_(std::make_unique<Worker>()) {}

NativeCapture::~NativeCapture() {
  close_live();
  worker_.reset();  // does what it was given, then ends
}

void NativeCapture::wait_idle() { worker_->wait_idle(); }

void NativeCapture::close_live() {
  if (!SESSION) return;
  std::shared_ptr<Parts> parts = std::move(SESSION->parts);
  SESSION.reset();
  worker_->run([parts = std::move(parts)] { close_parts(*parts); });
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
  worker_->run([this, &app, locale = std::string(locale), attempt] {
    SetUp out;
    out.generation = std::make_shared<std::atomic<std::uint64_t>>(0);
    auto report = [&] {
      (void)app.post([this, &app, attempt, out = std::move(out)]() mutable { opened(app, attempt, std::move(out)); });
    };
    auto recognizer = services_.recognizer(locale);
    if (!recognizer) {
      out.problem = problem_of(recognizer.error().why);
      out.detail = detail_of(std::move(recognizer.error().detail));
      return report();
    }
    auto parts = std::make_shared<Parts>();
    parts->recognizer = std::move(*recognizer);
    parts->engine = services_.audio_engine();
    const auto input = parts->engine->input_format();
    if (!input) {
      out.detail = detail_of(input.error());
      return report();
    }
    out.input = *input;
    const auto mono = mono_format(input->rate);
    if (!mono) {
      out.detail = std::string(kNoMonoFormat);
      return report();
    }
    BUFFERS.store(0);
    {
      const std::lock_guard lock(peaks_mutex);
      PEAKS.clear();
    }
    auto recognition = parts->recognizer->recognize(mono->rate, result_handler(app, out.generation));
    if (!recognition) {
      out.detail = detail_of(std::move(recognition.error()));
      return report();
    }
    ps::Recognition* request = recognition->get();
    parts->recognition = std::move(*recognition);
    auto started = parts->engine->start(
        [request, m = *mono](const ps::PcmBuffer& buffer) { tap(buffer, m, *request); },
        failure_handler(app, out.generation));
    if (!started) {
      close_parts(*parts);
      out.detail = detail_of(std::move(started.error()));
      return report();
    }
    parts->audio_on = true;
    out.parts = std::move(parts);
    report();
  });
}

void NativeCapture::opened(run::App& app, std::uint64_t attempt, SetUp out) {
  if (GENERATION.load() != attempt) {
    if (out.parts) worker_->run([parts = std::move(out.parts)] { close_parts(*parts); });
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
  SESSION = Session{std::move(out.parts), g, true};
  ks_core::log::info(kTarget, "голосовой ввод: слушаю", {{"generation", g}});
  emit(app, dto::SpeechEvent{dto::SpeechKind::listening, {}, {}, {}});
  start_ticker(app, g);
}

void NativeCapture::end_audio(std::uint64_t generation) {
  if (!SESSION || SESSION->generation != generation || !SESSION->audio_on) return;
  SESSION->audio_on = false;
  worker_->run([parts = SESSION->parts] {
    if (!parts->audio_on) return;
    parts->engine->stop();
    parts->audio_on = false;
    if (parts->recognition) parts->recognition->end_audio();
  });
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
