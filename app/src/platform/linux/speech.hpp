// platform/linux/speech.hpp: the speech services of a Linux desktop. There are no permission
// prompts: speech recognition is authorized and the microphone granted at once. The recognizer
// is pocketsphinx over the US English model that pocketsphinx-en-us installs (no other locale has
// one); the audio engine records the default PulseAudio source in float32 at its own rate and
// channel count, waiting at most kServerWait for each answer of the server, and breaks off when
// the stream brings nothing for that long. The code is in kestrun_speech_linux, the only target
// that links libpulse, pocketsphinx and libsoxr.
#pragma once

#include <chrono>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>

#include "platform/speech.hpp"

namespace kestrun::platform::linux_os {

// Where pocketsphinx-en-us puts its model: the acoustic model folder en-us, the language model
// en-us.lm.bin and the dictionary cmudict-en-us.dict.
inline constexpr const char* kEnglishModel = "/usr/share/pocketsphinx/model/en-us";

inline constexpr std::chrono::milliseconds kServerWait{3'000};

// The dictionary of that model, by whose pronunciations a catalogue's words can be heard.
[[nodiscard]] inline std::filesystem::path english_dictionary(const std::filesystem::path& english_model = kEnglishModel) {
  return english_model / "cmudict-en-us.dict";
}

// The catalogue's language model file (ARPA unigrams, scan/voice_vocabulary.hpp) to prefer, asked
// anew at each load and start, off the main thread; empty or missing: the general model alone.
using CatalogueModel = std::function<std::filesystem::path()>;

// The recognizer is loaded once, on a thread of its own, and kept: from prepare() on, or at the
// first start that needs it; a start waits for a load under way. A load that failed is tried
// again at the next start. Each recognition searches with the catalogue's model that `catalogue`
// names when it starts (loaded again only when that file changed), else with the general model.
[[nodiscard]] std::unique_ptr<speech::SpeechServices> make_speech_services(
    std::filesystem::path english_model = kEnglishModel, CatalogueModel catalogue = {});

// The PulseAudio record stream alone, for the benchmark and the tests.
[[nodiscard]] std::unique_ptr<speech::AudioEngine> make_pulse_engine();

}  // namespace kestrun::platform::linux_os
