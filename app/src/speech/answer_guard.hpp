// speech/answer_guard.hpp: the no-answer guard of a permission question. A start that has to ask
// the permission service arms it; an answer, a stop, a cancel or a newer question disarms it, and
// a question left unanswered for 20 s ends in one error event.
//
// Threads: await_answer on the main thread; the guard waits on a speech thread of its own (spawn,
// on the hooked-up clock), which only compares-and-clears ASKING, logs and emits.
#pragma once

#include <chrono>
#include <cstdint>
#include <string_view>

namespace kestrun::run {
class App;
}

namespace kestrun::speech::native {

// The labels of the two permission questions, as the guard names them.
inline constexpr std::string_view kSpeechQuestion = "распознавание речи";
inline constexpr std::string_view kMicQuestion = "микрофон";
inline constexpr std::chrono::seconds kAnswerWait{20};

// Arms the guard of a question labelled `what` for the current GENERATION, which it returns:
// after 20 s on the hooked-up clock, unless ASKING was cleared or replaced meanwhile, it clears
// ASKING, logs WARN "голосовой ввод: служба разрешений не ответила" and emits the error
// ("micDenied" for the microphone, else "denied"; detail "нет ответа на вопрос о разрешении: "
// and the label). When no thread can be started the question still stands, unguarded (WARN).
std::uint64_t await_answer(run::App& app, std::string_view what);

}  // namespace kestrun::speech::native
