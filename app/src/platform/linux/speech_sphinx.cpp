// The Linux speech services: permissions without prompts, and the recognizer: pocketsphinx over
// the US English model, fed on a thread of its own with the tap's buffers taken to 16 kHz 16-bit
// by libsoxr. A changed hypothesis is a partial result; after the end of audio the utterance
// decoded once more as a whole gives the final one (the live decode's when that hears nothing); a
// cancel gives none. The thread is detached and holds what it uses: a
// cancel only waits for a result being handed over, and the decoder stops at its next 20 ms.
#include <pocketsphinx.h>
#include <soxr.h>
#include <sphinxbase/cmn.h>
#include <sphinxbase/feat.h>
#include <sys/stat.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <condition_variable>
#include <deque>
#include <mutex>
#include <optional>
#include <string>
#include <span>
#include <system_error>
#include <thread>
#include <utility>
#include <vector>

#include "ks_core/log.hpp"
#include "ks_core/thread.hpp"
#include "platform/linux/speech.hpp"

namespace kestrun::platform::linux_os {

namespace {

using speech::Heard;
using speech::PcmBuffer;

constexpr std::string_view kTarget = "kestrun::speech::native";
constexpr double kDecoderRate = 16'000;
// The decoder's live mean normalisation moves once per call, so its result depends on how the
// samples are split up: always 20 ms per call, however many buffers a wake-up finds queued.
constexpr std::size_t kChunk = 320;

// The search over the catalogue's words alone: its grammar (the words and the names' phrases) when
// written beside the model file, else its unigram model. Interpolated with the general model (even at 0.999
// against 0.001) it still heard the general model's short words ("oh", "you", "or") for most of
// the catalogue's, so the general model is the fallback only: before the catalogue's model is
// written, or when it does not load.
constexpr const char* kCatalogueSearch = "catalogue";
// The name pocketsphinx gives the search over the model of "-lm". (ps_get_search would tell, but
// it leaks its iterator.)
constexpr const char* kGeneralSearch = "_default";
// The catalogue's grammar: the model file's name with this extension.
constexpr const char* kGrammarExtension = ".gram";
// The longest listening whose audio is decoded once more as a whole at its end (below): 20 s.
constexpr std::size_t kWholeMax = 20 * 16'000;

// Which model file a decoder's catalogue search was built from; a file changes when its time or
// size does (the writer replaces it whole).
struct Stamp {
  std::filesystem::path file;
  std::int64_t mtime_ns = 0;
  std::uintmax_t size = 0;
  friend bool operator==(const Stamp&, const Stamp&) = default;
};

std::optional<Stamp> stamp_of(const std::filesystem::path& file) {
  struct stat st {};
  if (file.empty() || ::stat(file.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) return std::nullopt;
  return Stamp{file, static_cast<std::int64_t>(st.st_mtim.tv_sec) * 1'000'000'000 + st.st_mtim.tv_nsec,
               static_cast<std::uintmax_t>(st.st_size)};
}

// A loaded model. One recognition at a time uses it (`busy`), and only under `busy` does its
// search change.
struct Decoder {
  cmd_ln_t* config = nullptr;
  ps_decoder_t* ps = nullptr;
  std::optional<Stamp> catalogue;  // the catalogue search in use, if any
  std::mutex busy;
  Decoder() = default;
  Decoder(const Decoder&) = delete;
  Decoder& operator=(const Decoder&) = delete;
  ~Decoder() {
    if (ps != nullptr) ps_free(ps);
    if (config != nullptr) cmd_ln_free_r(config);
  }

  // Under `busy`: searches with the catalogue's model in `file` when the file is there, else with
  // the general model; loads only when the file changed. A model that does not load leaves the
  // general one in use (logged).
  void use_catalogue(const std::filesystem::path& model) {
    std::filesystem::path file = model;
    auto now = stamp_of(file.replace_extension(kGrammarExtension));
    if (!now) now = stamp_of(file = model);
    if (now == catalogue) return;
    catalogue.reset();
    (void)ps_set_search(ps, kGeneralSearch);
    if (!now) return;
    bool set_up = false;
    if (file.extension() == kGrammarExtension) {
      set_up = ps_set_jsgf_file(ps, kCatalogueSearch, file.c_str()) >= 0;
    } else if (ngram_model_t* own = ngram_model_read(config, file.c_str(), NGRAM_ARPA, ps_get_logmath(ps))) {
      set_up = ps_set_lm(ps, kCatalogueSearch, own) >= 0;
      ngram_model_free(own);  // the search holds it
    }
    set_up = set_up && ps_set_search(ps, kCatalogueSearch) >= 0;
    if (!set_up) {
      (void)ps_set_search(ps, kGeneralSearch);
      ks_core::log::warn(kTarget, "словарь каталога не загружен", {{"file", file}});
      return;
    }
    catalogue = now;
    ks_core::log::info(kTarget, "голосовой ввод: словарь каталога загружен", {{"file", file}});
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
  // "-topn": the Gaussians of each mixture scored per frame, 4 by default. With 16 the spoken test
  // queries found 14 of 15 rather than 12, and a query's audio still decodes in a twentieth of its
  // length.
  d->config = cmd_ln_init(nullptr, ps_args(), TRUE, "-hmm", hmm.c_str(), "-lm", lm.c_str(), "-dict", dict.c_str(),
                          "-samprate", "16000", "-topn", "16", "-logfn", "/dev/null", nullptr);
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

// One recognition's state, shared by its thread and its handle, so that the handle may go (and
// the cancel return) while the thread still finishes the batch it has.
struct Run {
  Run(std::shared_ptr<Decoder> d, std::filesystem::path c, double r, speech::ResultHandler h)
      : decoder(std::move(d)), catalogue(std::move(c)), rate(r), handler(std::move(h)) {}
  std::shared_ptr<Decoder> decoder;
  std::filesystem::path catalogue;  // the catalogue's model file; empty: none
  double rate;
  speech::ResultHandler handler;
  std::mutex mutex;
  std::condition_variable wake;
  std::deque<std::vector<float>> queue;  // under mutex
  bool ended = false;                    // likewise
  std::atomic<bool> cancelled{false};    // set under mutex; read between chunks without it
  std::mutex delivering;                 // held across a call of the handler

  void deliver(const std::expected<Heard, std::string>& result) {
    const std::lock_guard lock(delivering);
    if (cancelled.load()) return;
    handler(result);
  }
};

// The utterance decoded again as a whole, its cepstral mean taken from itself rather than from the
// listenings before it: the live mean starts from the model's and settles over several listenings,
// so a live decode loses the first queries of a session (and of a new microphone). The live mean is
// put back afterwards. The batch mode is the feature extractor's own: the decoder switches to the
// live mode for good at its first block, so it is set for this one decode. An empty text when the
// decode fails.
std::string decode_whole(ps_decoder_t* ps, const std::vector<std::int16_t>& pcm) {
  feat_t* feat = ps_get_feat(ps);
  if (feat == nullptr || feat->cmn_struct == nullptr || pcm.empty()) return {};
  cmn_t* const cmn = feat->cmn_struct;
  const auto n = static_cast<std::size_t>(cmn->veclen);
  const std::vector<mfcc_t> mean(cmn->cmn_mean, cmn->cmn_mean + n), sum(cmn->sum, cmn->sum + n);
  const int32 frames = cmn->nframe;
  const cmn_type_t mode = feat->cmn;
  feat->cmn = CMN_BATCH;
  std::string text;
  if (ps_start_utt(ps) >= 0) {
    const bool fed = ps_process_raw(ps, pcm.data(), pcm.size(), FALSE, TRUE) >= 0;
    if (ps_end_utt(ps) >= 0 && fed)
      if (const char* hyp = ps_get_hyp(ps, nullptr)) text = hyp;
  }
  feat->cmn = mode;
  std::copy(mean.begin(), mean.end(), cmn->cmn_mean);
  std::copy(sum.begin(), sum.end(), cmn->sum);
  cmn->nframe = frames;
  return text;
}

void recognize_run(Run& r) {
  ks_core::thread::install_signal_stack();
  const std::lock_guard busy(r.decoder->busy);
  r.decoder->use_catalogue(r.catalogue);
  ps_decoder_t* ps = r.decoder->ps;
  To16k resampler(r.rate);
  if (!resampler.ok()) {
    r.deliver(std::unexpected(std::string("soxr: преобразователь частоты не создан")));
    return;
  }
  if (ps_start_utt(ps) < 0) {
    r.deliver(std::unexpected(std::string("pocketsphinx: фраза не начата")));
    return;
  }
  std::string last;
  std::vector<std::int16_t> pcm, whole;  // whole: the utterance so far, up to kWholeMax
  bool too_long = false;
  bool failed = false;
  for (;;) {
    std::deque<std::vector<float>> batch;
    bool ended = false;
    {
      std::unique_lock lock(r.mutex);
      r.wake.wait(lock, [&] { return r.cancelled.load() || r.ended || !r.queue.empty(); });
      if (r.cancelled.load()) break;
      batch.swap(r.queue);
      ended = r.ended;
    }
    for (const auto& samples : batch) resampler.push(std::span<const float>(samples), pcm);
    if (ended) resampler.push(std::span<const float>(), pcm);
    std::size_t fed = 0;
    // A cancel is looked at every chunk: under load a batch holds seconds of audio.
    while (!failed && !r.cancelled.load() && (pcm.size() - fed >= kChunk || (ended && fed < pcm.size()))) {
      const std::size_t n = std::min(kChunk, pcm.size() - fed);
      failed = ps_process_raw(ps, pcm.data() + fed, n, FALSE, FALSE) < 0;
      if (!too_long && whole.size() + n <= kWholeMax) {
        whole.insert(whole.end(), pcm.data() + fed, pcm.data() + fed + n);
      } else {
        too_long = true;
        whole = {};
      }
      fed += n;
    }
    pcm.erase(pcm.begin(), pcm.begin() + static_cast<std::ptrdiff_t>(fed));
    if (r.cancelled.load()) break;
    if (failed) {
      r.deliver(std::unexpected(std::string("pocketsphinx: звук не принят")));
      break;
    }
    if (ended) break;
    // Once per batch: under load the batches grow and the hypotheses are asked for less often.
    const char* hyp = ps_get_hyp(ps, nullptr);
    if (hyp != nullptr && last != hyp) {
      last = hyp;
      r.deliver(Heard{last, false});
    }
  }
  const bool ended_ok = ps_end_utt(ps) >= 0;
  if (failed || r.cancelled.load()) return;
  if (!ended_ok) {
    r.deliver(std::unexpected(std::string("pocketsphinx: фраза не закончена")));
    return;
  }
  const char* hyp = ps_get_hyp(ps, nullptr);
  std::string text = hyp != nullptr ? std::string(hyp) : std::string();
  // With the same words searched, the whole decode heard 12 of 15 spoken test queries right where
  // the live one heard 11; it is kept when it hears anything.
  if (!whole.empty() && !r.cancelled.load())
    if (std::string again = decode_whole(ps, whole); !again.empty()) text = std::move(again);
  r.deliver(Heard{std::move(text), true});
}

class SphinxRecognition final : public speech::Recognition {
 public:
  SphinxRecognition(std::shared_ptr<Decoder> decoder, std::filesystem::path catalogue, double rate,
                    speech::ResultHandler handler)
      : run_(std::make_shared<Run>(std::move(decoder), std::move(catalogue), rate, std::move(handler))) {}
  ~SphinxRecognition() override { cancel(); }
  SphinxRecognition(const SphinxRecognition&) = delete;
  SphinxRecognition& operator=(const SphinxRecognition&) = delete;

  std::expected<void, std::string> start() {
    try {
      std::thread([run = run_] { recognize_run(*run); }).detach();
    } catch (const std::system_error& e) {
      return std::unexpected(std::string(e.what()));
    }
    return {};
  }

  void append(const PcmBuffer& buffer) override {
    auto samples = first_channel(buffer);
    if (samples.empty()) return;
    {
      const std::lock_guard lock(run_->mutex);
      if (run_->ended || run_->cancelled.load()) return;
      run_->queue.push_back(std::move(samples));
    }
    run_->wake.notify_one();
  }
  void end_audio() override {
    {
      const std::lock_guard lock(run_->mutex);
      run_->ended = true;
    }
    run_->wake.notify_one();
  }
  // Waits for a handler call under way, not for the decoder.
  void cancel() override {
    {
      const std::lock_guard lock(run_->mutex);
      run_->cancelled.store(true);
      run_->queue.clear();
    }
    run_->wake.notify_one();
    const std::lock_guard lock(run_->delivering);
  }

 private:
  std::shared_ptr<Run> run_;
};

class SphinxRecognizer final : public speech::Recognizer {
 public:
  SphinxRecognizer(std::shared_ptr<Decoder> decoder, std::filesystem::path catalogue)
      : decoder_(std::move(decoder)), catalogue_(std::move(catalogue)) {}
  std::expected<std::unique_ptr<speech::Recognition>, std::string> recognize(double rate,
                                                                            speech::ResultHandler handler) override {
    auto r = std::make_unique<SphinxRecognition>(decoder_, catalogue_, rate, std::move(handler));
    if (auto started = r->start(); !started) return std::unexpected(std::move(started.error()));
    return r;
  }

 private:
  std::shared_ptr<Decoder> decoder_;
  std::filesystem::path catalogue_;
};

// The English model, loaded once on a thread of its own; shared with that thread.
struct Model {
  Model(std::filesystem::path p, CatalogueModel c) : path(std::move(p)), catalogue(std::move(c)) {}
  const std::filesystem::path path;
  const CatalogueModel catalogue;
  std::mutex mutex;
  std::condition_variable changed;
  bool loading = false;                              // under mutex, like the two below
  std::shared_ptr<Decoder> decoder;                  // once loaded
  std::optional<speech::RecognizerRefusal> refusal;  // the last load's failure

  static void load_into(const std::shared_ptr<Model>& m) {
    const auto began = std::chrono::steady_clock::now();
    auto loaded = load(m->path);
    // The catalogue's words are taken in here too, so that the first listening does not wait for them.
    if (loaded && m->catalogue) {
      const std::lock_guard busy((*loaded)->busy);
      (*loaded)->use_catalogue(m->catalogue());
    }
    const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - began);
    if (loaded) ks_core::log::info(kTarget, "голосовой ввод: модель загружена", {{"ms", ms.count()}});
    {
      const std::lock_guard lock(m->mutex);
      m->loading = false;
      if (loaded) m->decoder = std::move(*loaded);
      else m->refusal = std::move(loaded.error());
    }
    m->changed.notify_all();
  }

  // Starts a load unless one runs or the model is there; under mutex.
  static void start(const std::shared_ptr<Model>& m, std::unique_lock<std::mutex>& lock) {
    if (m->loading || m->decoder) return;
    m->loading = true;
    m->refusal.reset();
    try {
      std::thread([m] {
        ks_core::thread::install_signal_stack();
        ks_core::thread::set_name("ks-speech-model");
        load_into(m);
      }).detach();
    } catch (const std::system_error&) {
      lock.unlock();  // no thread: the caller loads it
      load_into(m);
      lock.lock();
    }
  }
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
  LinuxSpeech(std::filesystem::path model, CatalogueModel catalogue)
      : english_(std::make_shared<Model>(std::move(model), std::move(catalogue))) {}
  speech::Permissions& permissions() override { return permissions_; }
  void prepare() override {
    std::unique_lock lock(english_->mutex);
    Model::start(english_, lock);
  }
  std::expected<std::unique_ptr<speech::Recognizer>, speech::RecognizerRefusal> recognizer(
      std::string_view locale) override {
    if (locale != "en-US")
      return std::unexpected(speech::RecognizerRefusal{speech::Unfit::no_recognizer,
                                                       "нет распознавателя для " + std::string(locale)});
    std::unique_lock lock(english_->mutex);
    Model::start(english_, lock);
    english_->changed.wait(lock, [&] { return !english_->loading; });
    if (!english_->decoder) return std::unexpected(english_->refusal.value_or(speech::RecognizerRefusal{}));
    return std::make_unique<SphinxRecognizer>(english_->decoder,
                                              english_->catalogue ? english_->catalogue() : std::filesystem::path());
  }
  std::unique_ptr<speech::AudioEngine> audio_engine() override { return make_pulse_engine(); }

 private:
  OpenPermissions permissions_;
  std::shared_ptr<Model> english_;
};

}  // namespace

std::unique_ptr<speech::SpeechServices> make_speech_services(std::filesystem::path english_model,
                                                             CatalogueModel catalogue) {
  return std::make_unique<LinuxSpeech>(std::move(english_model), std::move(catalogue));
}

}  // namespace kestrun::platform::linux_os
