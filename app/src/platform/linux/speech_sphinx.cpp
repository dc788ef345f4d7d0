// The Linux speech services: permissions without prompts, and the recognizer: pocketsphinx over
// the US English model, fed on a thread of its own with the tap's buffers taken to 16 kHz 16-bit
// by libsoxr. A changed hypothesis is a partial result; after the end of audio the utterance's end
// gives the final one; a cancel gives none. The thread never waits for the main thread, so a
// cancel there may join it.
#include <pocketsphinx.h>
#include <soxr.h>

#include <algorithm>
#include <cmath>
#include <condition_variable>
#include <deque>
#include <mutex>
#include <span>
#include <system_error>
#include <thread>
#include <utility>
#include <vector>

#include "ks_core/thread.hpp"
#include "platform/linux/speech.hpp"

namespace kestrun::platform::linux_os {

namespace {

using speech::Heard;
using speech::PcmBuffer;

constexpr double kDecoderRate = 16'000;
// The decoder's live mean normalisation moves once per call, so its result depends on how the
// samples are split up: always 20 ms per call, however many buffers a wake-up finds queued.
constexpr std::size_t kChunk = 320;

// A loaded model. One recognition at a time uses it (`busy`).
struct Decoder {
  cmd_ln_t* config = nullptr;
  ps_decoder_t* ps = nullptr;
  std::mutex busy;
  Decoder() = default;
  Decoder(const Decoder&) = delete;
  Decoder& operator=(const Decoder&) = delete;
  ~Decoder() {
    if (ps != nullptr) ps_free(ps);
    if (config != nullptr) cmd_ln_free_r(config);
  }
};

std::expected<std::shared_ptr<Decoder>, speech::RecognizerRefusal> load(const std::filesystem::path& model) {
  const std::filesystem::path hmm = model / "en-us", lm = model / "en-us.lm.bin", dict = model / "cmudict-en-us.dict";
  for (const auto& needed : {model, hmm, lm, dict}) {
    std::error_code ec;
    if (!std::filesystem::exists(needed, ec))
      return std::unexpected(speech::RecognizerRefusal{speech::Unfit::no_on_device_model,
                                                       "нет модели распознавания: " + needed.string()});
  }
  auto d = std::make_shared<Decoder>();
  d->config = cmd_ln_init(nullptr, ps_args(), TRUE, "-hmm", hmm.c_str(), "-lm", lm.c_str(), "-dict", dict.c_str(),
                          "-samprate", "16000", "-logfn", "/dev/null", nullptr);
  if (d->config == nullptr)
    return std::unexpected(speech::RecognizerRefusal{speech::Unfit::not_available, "pocketsphinx: настройки не приняты"});
  d->ps = ps_init(d->config);
  if (d->ps == nullptr)
    return std::unexpected(
        speech::RecognizerRefusal{speech::Unfit::not_available, "pocketsphinx: ps_init не загрузил " + model.string()});
  return d;
}

// Float samples at the capture rate in, 16 kHz 16-bit out.
class To16k {
 public:
  explicit To16k(double rate) {
    const soxr_io_spec_t io = soxr_io_spec(SOXR_FLOAT32_I, SOXR_INT16_I);
    const soxr_quality_spec_t quality = soxr_quality_spec(SOXR_MQ, 0);
    soxr_error_t error = nullptr;
    soxr_ = soxr_create(rate, kDecoderRate, 1, &error, &io, &quality, nullptr);
    if (error != nullptr) soxr_ = nullptr;
    ratio_ = kDecoderRate / rate;
  }
  ~To16k() {
    if (soxr_ != nullptr) soxr_delete(soxr_);
  }
  To16k(const To16k&) = delete;
  To16k& operator=(const To16k&) = delete;
  [[nodiscard]] bool ok() const { return soxr_ != nullptr; }

  // Appends what `in` gives to `out`; an empty `in` flushes what the resampler still holds.
  void push(std::span<const float> in, std::vector<std::int16_t>& out) {
    const bool flush = in.empty();
    std::size_t at = 0;
    for (;;) {
      const std::size_t room = static_cast<std::size_t>(std::ceil(static_cast<double>(in.size() - at) * ratio_)) + 256;
      const std::size_t base = out.size();
      out.resize(base + room);
      std::size_t used = 0, made = 0;
      if (soxr_process(soxr_, flush ? nullptr : in.data() + at, flush ? 0 : in.size() - at, &used, out.data() + base,
                       room, &made) != nullptr) {
        out.resize(base);
        return;
      }
      out.resize(base + made);
      at += used;
      if (flush ? made == 0 : (at >= in.size() && made < room)) return;
    }
  }

 private:
  soxr_t soxr_ = nullptr;
  double ratio_ = 1;
};

// The samples a buffer is heard by: the one channel of a mono buffer, else the first channel.
std::vector<float> first_channel(const PcmBuffer& b) {
  if (b.data.empty() || b.format.channels == 0) return {};
  if (!b.format.interleaved) {
    const auto& ch = b.data[0];
    return std::vector<float>(ch.begin(), ch.begin() + static_cast<std::ptrdiff_t>(std::min(ch.size(), b.frames)));
  }
  const auto& all = b.data[0];
  const std::size_t c = b.format.channels;
  std::vector<float> out;
  out.reserve(b.frames);
  for (std::size_t i = 0; i < b.frames && i * c < all.size(); ++i) out.push_back(all[i * c]);
  return out;
}

class SphinxRecognition final : public speech::Recognition {
 public:
  SphinxRecognition(std::shared_ptr<Decoder> decoder, double rate, speech::ResultHandler handler)
      : decoder_(std::move(decoder)), rate_(rate), handler_(std::move(handler)) {}
  ~SphinxRecognition() override { cancel(); }
  SphinxRecognition(const SphinxRecognition&) = delete;
  SphinxRecognition& operator=(const SphinxRecognition&) = delete;

  std::expected<void, std::string> start() {
    try {
      thread_ = std::thread([this] { run(); });
    } catch (const std::system_error& e) {
      return std::unexpected(std::string(e.what()));
    }
    return {};
  }

  void append(const PcmBuffer& buffer) override {
    auto samples = first_channel(buffer);
    if (samples.empty()) return;
    {
      const std::lock_guard lock(mutex_);
      if (ended_ || cancelled_) return;
      queue_.push_back(std::move(samples));
    }
    wake_.notify_one();
  }
  void end_audio() override {
    {
      const std::lock_guard lock(mutex_);
      ended_ = true;
    }
    wake_.notify_one();
  }
  void cancel() override {
    {
      const std::lock_guard lock(mutex_);
      cancelled_ = true;
    }
    wake_.notify_one();
    if (thread_.joinable()) thread_.join();
  }

 private:
  void deliver(const std::expected<Heard, std::string>& result) {
    {
      const std::lock_guard lock(mutex_);
      if (cancelled_) return;
    }
    handler_(result);
  }

  void run() {
    ks_core::thread::install_signal_stack();
    const std::lock_guard busy(decoder_->busy);
    ps_decoder_t* ps = decoder_->ps;
    To16k resampler(rate_);
    if (!resampler.ok()) {
      deliver(std::unexpected(std::string("soxr: преобразователь частоты не создан")));
      return;
    }
    if (ps_start_utt(ps) < 0) {
      deliver(std::unexpected(std::string("pocketsphinx: фраза не начата")));
      return;
    }
    std::string last;
    std::vector<std::int16_t> pcm;
    bool failed = false;
    for (;;) {
      std::deque<std::vector<float>> batch;
      bool ended = false;
      {
        std::unique_lock lock(mutex_);
        wake_.wait(lock, [this] { return cancelled_ || ended_ || !queue_.empty(); });
        if (cancelled_) break;
        batch.swap(queue_);
        ended = ended_;
      }
      for (const auto& samples : batch) resampler.push(std::span<const float>(samples), pcm);
      if (ended) resampler.push(std::span<const float>(), pcm);
      std::size_t fed = 0;
      while (!failed && (pcm.size() - fed >= kChunk || (ended && fed < pcm.size()))) {
        const std::size_t n = std::min(kChunk, pcm.size() - fed);
        failed = ps_process_raw(ps, pcm.data() + fed, n, FALSE, FALSE) < 0;
        fed += n;
      }
      pcm.erase(pcm.begin(), pcm.begin() + static_cast<std::ptrdiff_t>(fed));
      if (failed) {
        deliver(std::unexpected(std::string("pocketsphinx: звук не принят")));
        break;
      }
      if (ended) break;
      // Once per batch: under load the batches grow and the hypotheses are asked for less often.
      const char* hyp = ps_get_hyp(ps, nullptr);
      if (hyp != nullptr && last != hyp) {
        last = hyp;
        deliver(Heard{last, false});
      }
    }
    const bool ended_ok = ps_end_utt(ps) >= 0;
    if (failed) return;
    bool cancelled = false;
    {
      const std::lock_guard lock(mutex_);
      cancelled = cancelled_;
    }
    if (cancelled) return;
    if (!ended_ok) {
      deliver(std::unexpected(std::string("pocketsphinx: фраза не закончена")));
      return;
    }
    const char* hyp = ps_get_hyp(ps, nullptr);
    deliver(Heard{hyp != nullptr ? std::string(hyp) : std::string(), true});
  }

  std::shared_ptr<Decoder> decoder_;
  double rate_;
  speech::ResultHandler handler_;
  std::mutex mutex_;
  std::condition_variable wake_;
  std::deque<std::vector<float>> queue_;  // under mutex_
  bool ended_ = false;                    // likewise
  bool cancelled_ = false;                // likewise
  std::thread thread_;
};

class SphinxRecognizer final : public speech::Recognizer {
 public:
  explicit SphinxRecognizer(std::shared_ptr<Decoder> decoder) : decoder_(std::move(decoder)) {}
  std::expected<std::unique_ptr<speech::Recognition>, std::string> recognize(double rate,
                                                                            speech::ResultHandler handler) override {
    auto r = std::make_unique<SphinxRecognition>(decoder_, rate, std::move(handler));
    if (auto started = r->start(); !started) return std::unexpected(std::move(started.error()));
    return r;
  }

 private:
  std::shared_ptr<Decoder> decoder_;
};

// Nothing to ask on a Linux desktop: the access to a source is the sound server's affair.
class OpenPermissions final : public speech::Permissions {
 public:
  int speech_status() override { return speech::kAuthorized; }
  void request_speech(std::move_only_function<void(int)> answer) override { answer(speech::kAuthorized); }
  std::uint32_t record_permission() override { return speech::kGranted; }
  void request_record(std::move_only_function<void(bool)> answer) override { answer(true); }
};

class LinuxSpeech final : public speech::SpeechServices {
 public:
  explicit LinuxSpeech(std::filesystem::path model) : model_(std::move(model)) {}
  speech::Permissions& permissions() override { return permissions_; }
  std::expected<std::unique_ptr<speech::Recognizer>, speech::RecognizerRefusal> recognizer(
      std::string_view locale) override {
    if (locale != "en-US")
      return std::unexpected(speech::RecognizerRefusal{speech::Unfit::no_recognizer,
                                                       "нет распознавателя для " + std::string(locale)});
    if (!english_) {
      auto loaded = load(model_);
      if (!loaded) return std::unexpected(std::move(loaded.error()));
      english_ = std::move(*loaded);
    }
    return std::make_unique<SphinxRecognizer>(english_);
  }
  std::unique_ptr<speech::AudioEngine> audio_engine() override { return make_pulse_engine(); }

 private:
  std::filesystem::path model_;
  OpenPermissions permissions_;
  std::shared_ptr<Decoder> english_;  // main thread
};

}  // namespace

std::unique_ptr<speech::SpeechServices> make_speech_services(std::filesystem::path english_model) {
  return std::make_unique<LinuxSpeech>(std::move(english_model));
}

}  // namespace kestrun::platform::linux_os
