// What listening costs beyond recognition itself: 10 s of espeak-ng speech, made as the benchmark
// starts, through the tap's path (the loudest channel of each buffer), libsoxr and pocketsphinx in
// 1024-frame 48 kHz stereo buffers, beside ps_process_raw over the same audio already at 16 kHz
// mono. The first should take at most 1.2 times the second.
#include <benchmark/benchmark.h>
#include <pocketsphinx.h>
#include <soxr.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <future>
#include <iterator>
#include <string>
#include <vector>

#include "platform/linux/speech.hpp"
#include "speech/tap.hpp"

namespace {

namespace ps = kestrun::platform::speech;

constexpr double kRate = 48'000;
// 480,000 frames at 1024 each give 468 full buffers; the last 768 frames, 16 ms, go into no
// buffer.
constexpr std::size_t kFrames = 1024;
constexpr double kSeconds = 10;

// Both forms derive from the same 48 kHz signal, so the two benchmarks hear the same speech. Both
// stay empty when no speech could be made, which each benchmark checks before timing.
struct Audio {
  std::vector<ps::PcmBuffer> buffers;  // 48 kHz stereo, the left channel louder
  std::vector<std::int16_t> mono16;    // the left channel at 16 kHz
};

// Copies the bytes rather than casting the pointer, as a chunk field may be unaligned. The result
// is the stored value on a little-endian host. The caller keeps at + 4 within the buffer.
std::uint32_t le32(const std::vector<char>& b, std::size_t at) {
  std::uint32_t v = 0;
  std::memcpy(&v, b.data() + at, 4);
  return v;
}

// espeak-ng's 16-bit mono WAVE file as float samples and their rate; empty when it cannot be made.
std::vector<float> speak(double& rate) {
  // The process id keeps benchmarks running at the same time from sharing a file.
  const auto path = std::filesystem::temp_directory_path() / ("ks_speech_bench_" + std::to_string(::getpid()) + ".wav");
  const std::string text =
      "open the door and close the window, then play the sound of heavy rain on a tin roof, "
      "a car passing by at night, footsteps on gravel and a dog barking far away";
  if (std::system(("espeak-ng -v en-us -s 150 -w '" + path.string() + "' '" + text + "'").c_str()) != 0) return {};
  std::ifstream in(path, std::ios::binary);
  const std::vector<char> b((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  std::filesystem::remove(path);
  std::vector<float> out;
  // Chunks begin after the 12-byte RIFF/WAVE header, and each has a 4-byte tag and a 4-byte size
  // before its body.
  for (std::size_t at = 12; at + 8 <= b.size();) {
    const std::uint32_t size = le32(b, at + 4);
    // The sample rate lies 4 bytes into the fmt body, so 8 + 4 = 12 from the chunk's start.
    if (std::memcmp(b.data() + at, "fmt ", 4) == 0) rate = le32(b, at + 12);
    if (std::memcmp(b.data() + at, "data", 4) == 0) {
      // The stated size is capped by the bytes really present: a size of 1000 with 600 bytes left
      // gives 300 samples.
      const std::size_t n = std::min<std::size_t>(size, b.size() - at - 8) / 2;
      for (std::size_t i = 0; i < n; ++i) {
        std::int16_t s = 0;
        std::memcpy(&s, b.data() + at + 8 + 2 * i, 2);
        out.push_back(static_cast<float>(s) / 32768.0F);
      }
      break;
    }
    // Chunk bodies are padded to an even length: a 5-byte body moves on by 8 + 5 + 1 = 14.
    at += 8 + size + (size & 1);
  }
  return out;
}

// Built once, on the first call, and shared by both benchmarks. Each calls it before its timing
// loop, so synthesis and resampling are never timed.
const Audio& audio() {
  static const Audio a = [] {
    Audio made;
    double rate = 22'050;
    const std::vector<float> speech = speak(rate);
    if (speech.empty()) return made;
    // Starts as zeros, so whatever the resampler does not fill remains silence; its length also
    // bounds the output of longer speech.
    std::vector<float> at48(static_cast<std::size_t>(kSeconds * kRate));
    std::size_t done = 0;
    (void)soxr_oneshot(rate, kRate, 1, speech.data(), speech.size(), nullptr, at48.data(), at48.size(), &done, nullptr,
                       nullptr, nullptr);
    // Shorter speech is followed by silence: always exactly 10 s.
    for (std::size_t at = 0; at + kFrames <= at48.size(); at += kFrames) {
      std::vector<float> left(at48.begin() + static_cast<std::ptrdiff_t>(at),
                              at48.begin() + static_cast<std::ptrdiff_t>(at + kFrames));
      // Halving the right channel makes the left the loudest wherever there is sound, so the tap's
      // choice matches the signal mono16 is made from.
      std::vector<float> right(left);
      for (float& s : right) s *= 0.5F;
      made.buffers.push_back(ps::PcmBuffer{ps::AudioFormat{kRate, 2, false}, kFrames, {left, right}});
    }
    // Room for 160,000 samples plus a small margin; the resize below cuts it to the count soxr
    // reports.
    made.mono16.resize(static_cast<std::size_t>(kSeconds * 16'000) + 64);
    // The quality the recognizer's own resampler uses, so that both decode the same samples.
    const soxr_io_spec_t io = soxr_io_spec(SOXR_FLOAT32_I, SOXR_INT16_I);
    const soxr_quality_spec_t quality = soxr_quality_spec(SOXR_MQ, 0);
    (void)soxr_oneshot(kRate, 16'000, 1, at48.data(), at48.size(), nullptr, made.mono16.data(), made.mono16.size(),
                       &done, &io, &quality, nullptr);
    made.mono16.resize(done);
    return made;
  }();
  return a;
}

// The services and recognizer are made once, outside the timing, while each pass starts a new
// recognition and feeds it every buffer.
void BM_TapSoxrRecognizer(benchmark::State& state) {
  const Audio& a = audio();
  auto services = kestrun::platform::linux_os::make_speech_services();
  auto recognizer = services->recognizer("en-US");
  if (a.buffers.empty() || !recognizer) {
    state.SkipWithError("no espeak-ng speech or no model");
    return;
  }
  const ps::AudioFormat mono{kRate, 1, false};
  std::string text;
  for (auto _ : state) {
    // A promise can be fulfilled only once, so each pass needs its own. It is declared before the
    // recognition, whose callback refers to it, and so is destroyed after it.
    std::promise<std::string> final_text;
    auto recognition = (*recognizer)->recognize(kRate, [&](const std::expected<ps::Heard, std::string>& r) {
      // An error also fulfils the promise, so the wait below ends and the error text shows up in
      // the label. Partial results are ignored.
      if (!r) final_text.set_value("error: " + r.error());
      else if (r->is_final) final_text.set_value(r->text);
    });
    if (!recognition) {
      state.SkipWithError("no recognition");
      return;
    }
    kestrun::speech::native::Tally tally;
    for (const auto& buffer : a.buffers) kestrun::speech::native::tap(buffer, mono, **recognition, tally);
    (*recognition)->end_audio();
    // Blocks until the final text or an error arrives, so the time to finish decoding is part of
    // the measurement.
    text = final_text.get_future().get();
    (*recognition)->cancel();
  }
  state.SetLabel(text);
}
BENCHMARK(BM_TapSoxrRecognizer)->Unit(benchmark::kMillisecond)->Iterations(3)->UseRealTime();

// The baseline: decodes the ready 16 kHz samples directly, with no tap, resampler or callback. The
// decoder is loaded before timing and reused, each pass being one utterance.
void BM_RecognizerAt16kMono(benchmark::State& state) {
  const Audio& a = audio();
  const std::string model = kestrun::platform::linux_os::kEnglishModel;
  // The sample rate must match mono16. The closing nullptr ends the variable argument list.
  cmd_ln_t* config = cmd_ln_init(nullptr, ps_args(), TRUE, "-hmm", (model + "/en-us").c_str(), "-lm",
                                 (model + "/en-us.lm.bin").c_str(), "-dict", (model + "/cmudict-en-us.dict").c_str(),
                                 "-samprate", "16000", "-logfn", "/dev/null", nullptr);
  ps_decoder_t* decoder = config != nullptr ? ps_init(config) : nullptr;
  if (a.mono16.empty() || decoder == nullptr) {
    state.SkipWithError("no espeak-ng speech or no model");
    if (config != nullptr) cmd_ln_free_r(config);
    return;
  }
  const std::size_t step = 320;  // 20 ms per call, as the recognizer feeds it
  std::string text;
  for (auto _ : state) {
    (void)ps_start_utt(decoder);
    // The last call takes only what remains: 160,000 samples make 500 calls of 320, and 100 more
    // would add a call of 100.
    for (std::size_t at = 0; at < a.mono16.size(); at += step)
      (void)ps_process_raw(decoder, a.mono16.data() + at, std::min(step, a.mono16.size() - at), FALSE, FALSE);
    (void)ps_end_utt(decoder);
    // The hypothesis is null when nothing was recognised, and its storage belongs to the decoder,
    // so it is copied into text.
    const char* hyp = ps_get_hyp(decoder, nullptr);
    text = hyp != nullptr ? hyp : "";
  }
  // Shows the last pass's text, to be compared with the other benchmark's label.
  state.SetLabel(text);
  ps_free(decoder);
  cmd_ln_free_r(config);
}
BENCHMARK(BM_RecognizerAt16kMono)->Unit(benchmark::kMillisecond)->Iterations(3)->UseRealTime();

}  // namespace
