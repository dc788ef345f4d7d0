/*
 * Builds the recognizer, engine and recognition of one attempt, feeds microphone buffers to the
 * recognition through the tap, and takes it all down again. Set-up stops at the first step that
 * fails and returns a SetUp without parts, so a caller tests `parts` before reading `input` or
 * starting a ticker. `audio_running` ties set-up, end of audio and close together: it is set once
 * the stream has started and cleared by whichever of the other two stops the engine first.
 */
#include "speech/listening.hpp"

#include <expected>
#include <utility>

#include "ks_core/log.hpp"
#include "speech/ear.hpp"
#include "speech/session.hpp"

namespace kestrun::speech::native {

namespace {

namespace ps = platform::speech;

constexpr std::string_view kTarget = "kestrun::speech::native";

dto::SpeechProblem problem_of(ps::Unfit why) noexcept {
  switch (why) {
    case ps::Unfit::no_recognizer: return dto::SpeechProblem::unsupported;
    case ps::Unfit::no_on_device_model: return dto::SpeechProblem::no_on_device_model;
    case ps::Unfit::not_available: return dto::SpeechProblem::unavailable;
  }
  // Reached only by a value outside the enumerators.
  return dto::SpeechProblem::unavailable;
}

std::optional<std::string> detail_of(std::string text) {
  if (text.empty()) return std::nullopt;
  return text;
}

// The generation is loaded at each result, not when the handler is made: a result that comes while
// it is still 0 finds no slot and is dropped, a later one reaches the Ear.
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

SetUp set_up_parts(run::App& app, ps::SpeechServices& services, std::string_view locale) {
  SetUp out;
  out.generation = std::make_shared<std::atomic<std::uint64_t>>(0);
  auto recognizer = services.recognizer(locale);
  if (!recognizer) {
    // Only this failure sets a problem; the later ones keep the default `failed` and differ in
    // their detail.
    out.problem = problem_of(recognizer.error().why);
    out.detail = detail_of(std::move(recognizer.error().detail));
    return out;
  }
  auto parts = std::make_shared<Parts>();
  parts->recognizer = std::move(*recognizer);
  parts->engine = services.audio_engine();
  const auto input = parts->engine->input_format();
  if (!input) {
    out.detail = detail_of(input.error());
    return out;
  }
  out.input = *input;
  const auto mono = mono_format(input->rate);
  if (!mono) {
    out.detail = std::string(kNoMonoFormat);
    return out;
  }
  auto recognition = parts->recognizer->recognize(mono->rate, result_handler(app, out.generation));
  if (!recognition) {
    out.detail = detail_of(std::move(recognition.error()));
    return out;
  }
  // Moving the unique_ptr leaves the object where it is, so the tap's raw pointer stays good.
  ps::Recognition* request = recognition->get();
  parts->recognition = std::move(*recognition);
  Tally* tally = &parts->tally;  // the parts keep it until their engine is gone
  auto started = parts->engine->start(
      [request, tally, m = *mono](const ps::PcmBuffer& buffer) { tap(buffer, m, *request, *tally); },
      failure_handler(app, out.generation));
  if (!started) {
    // `audio_running` is still false here, so this only cancels the recognition.
    close_parts(*parts);
    out.detail = detail_of(std::move(started.error()));
    return out;
  }
  parts->audio_running = true;
  out.parts = std::move(parts);
  return out;
}

void end_parts_audio(Parts& parts) {
  if (!parts.audio_running) return;
  parts.engine->stop();
  parts.audio_running = false;
  if (parts.recognition) parts.recognition->end_audio();
}

void close_parts(Parts& parts) {
  if (parts.audio_running) {
    parts.engine->stop();
    parts.audio_running = false;
  }
  // The move leaves the member null, so a second close does nothing.
  if (auto task = std::move(parts.recognition)) task->cancel();
}

}  // namespace kestrun::speech::native
