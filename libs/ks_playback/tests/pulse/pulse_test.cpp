// The player on a real PulseAudio server (started by the test fixture, see pulse_fixture.sh) with
// two null sinks, s16le and float32le. What it plays is recorded back from the sink's monitor with
// parec and measured. The sinks run in real time, so the sounds here are a few hundred ms long.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iostream>
#include <iterator>
#include <numbers>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <variant>
#include <vector>

#include "../wave_file.hpp"
#include "ks_core/log.hpp"
#include "ks_core/testing/temp_dir.hpp"
#include "ks_playback/cubeb_host.hpp"
#include "ks_playback/player.hpp"

// libpulse keeps a few small allocations of its own until the process ends.
extern "C" const char* __lsan_default_suppressions() { return "leak:libpulse.so\n"; }

namespace {

using ks_core::log::Level;
using ks_playback::engine::Player;
using ks_playback::output::CubebHost;
using ks_playback::output::SampleFormat;
using namespace std::chrono_literals;

constexpr std::string_view kTarget = "ks_playback::player";
constexpr std::uint32_t kRate = 48000;
constexpr double kTone = 1000.0;
constexpr float kLevel = 0.5f;

bool server_given() { return std::getenv("PULSE_SERVER") != nullptr; }

// Runs pactl with `args`; its standard output, trimmed.
std::string pactl(const std::string& args) {
  std::string out;
  if (FILE* p = ::popen(("pactl " + args + " 2>/dev/null").c_str(), "r")) {
    char buf[256];
    while (std::fgets(buf, sizeof buf, p)) out += buf;
    ::pclose(p);
  }
  while (!out.empty() && (out.back() == '\n' || out.back() == ' ')) out.pop_back();
  return out;
}

// The fixture's server (PULSE_SERVER=unix:DIR/native, its pid in DIR/pid); 0 when unknown.
pid_t server_pid() {
  std::string socket = std::getenv("PULSE_SERVER");
  if (socket.starts_with("unix:")) socket.erase(0, 5);
  std::ifstream in(std::filesystem::path(socket).parent_path() / "pid");
  pid_t pid = 0;
  in >> pid;
  return pid;
}

// Stops a process until the end of the scope, as a machine too loaded to run it for a while does.
class Stalled {
 public:
  explicit Stalled(pid_t pid) : pid_(pid), stopped_(pid > 0 && ::kill(pid, SIGSTOP) == 0) {}
  ~Stalled() {
    if (stopped_) ::kill(pid_, SIGCONT);
  }
  [[nodiscard]] bool stopped() const { return stopped_; }

 private:
  pid_t pid_;
  bool stopped_;
};

// How long a wait on the real server may take before it fails: a safety limit only, since every
// wait ends once its condition holds. Fixed bounds of 2 or 3 s failed under load: the stall
// watchdog's limit follows the latency the server reports, which a loaded machine drives past 1 s.
constexpr std::chrono::milliseconds kPatience = 60s;

template <class Pred>
bool within(std::chrono::milliseconds limit, Pred done, std::chrono::milliseconds step = 5ms) {
  const auto until = std::chrono::steady_clock::now() + limit;
  while (!done()) {
    if (std::chrono::steady_clock::now() > until) return false;
    std::this_thread::sleep_for(step);
  }
  return true;
}

// parec on a sink's monitor, writing raw stereo f32 at 48 kHz into a file until stopped.
class Recorder {
 public:
  Recorder(const std::string& sink, std::filesystem::path file) : file_(std::move(file)) {
    const std::string device = "--device=" + sink + ".monitor";
    // Emptied before the fork: a child slow to run would leave an earlier recording of the same
    // name in place, and wait_started would take that for the new one.
    const int fd = ::open(file_.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    pid_ = ::fork();
    if (pid_ == 0) {
      ::dup2(fd, 1);
      ::execlp("parec", "parec", device.c_str(), "--format=float32le", "--rate=48000", "--channels=2",
               "--latency-msec=10", static_cast<char*>(nullptr));
      ::_exit(127);
    }
    if (fd >= 0) ::close(fd);
  }
  ~Recorder() { stop(); }
  // Waits (bounded) until audio data has arrived, so nothing played after it is missed. parec
  // can take seconds to start on a loaded machine; the wait ends as soon as data comes.
  bool wait_started() {
    return within(kPatience, [&] {
      std::error_code ec;
      const auto size = std::filesystem::file_size(file_, ec);
      return !ec && size > 4096;
    });
  }
  // Waits (bounded) until the recording holds 50 ms after its last sounding frame. A loaded
  // machine delays the recorder too, and one stopped before the end has come back cuts the tone.
  bool wait_tail() {
    return within(
        kPatience,
        [&] {
          const auto stereo = read();
          for (std::size_t f = stereo.size() / 2; f-- > 0;)
            if (std::abs(stereo[2 * f]) > 0.05f) return stereo.size() / 2 - f > kRate / 20;
          return false;
        },
        10ms);
  }
  // "14400 frames recorded, peak 0.50": tells a recorder that fell behind from a tone that never sounded.
  [[nodiscard]] std::string account() const {
    const auto stereo = read();
    float peak = 0;
    for (const float v : stereo) peak = std::max(peak, std::abs(v));
    char buf[64];
    std::snprintf(buf, sizeof buf, "%zu frames recorded, peak %.2f", stereo.size() / 2, static_cast<double>(peak));
    return buf;
  }
  std::vector<float> stop() {
    if (pid_ > 0) {
      ::kill(pid_, SIGINT);
      int status = 0;
      ::waitpid(pid_, &status, 0);
      pid_ = -1;
    }
    return read();
  }

 private:
  std::vector<float> read() const {
    std::ifstream in(file_, std::ios::binary);
    std::vector<char> bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    std::vector<float> samples(bytes.size() / sizeof(float));
    if (!samples.empty()) std::memcpy(samples.data(), bytes.data(), samples.size() * sizeof(float));
    return samples;
  }

  std::filesystem::path file_;
  pid_t pid_ = -1;
};

// A silent stretch inside the tone: where it begins, in frames from the tone's first sounding
// frame, and how long it lasts.
struct Gap {
  std::size_t at = 0;
  std::size_t frames = 0;
};

struct Tone {
  double rms = 0;
  double frequency = 0;
  std::size_t frames = 0;  // frames that sound, between the tone's first and last
  std::vector<Gap> gaps;   // the sink played nothing for a while

  // "901 frames (18.8 ms) at 120.5 ms, ..." for a failure message.
  [[nodiscard]] std::string describe_gaps() const {
    std::string out;
    char buf[96];
    for (const auto& g : gaps) {
      std::snprintf(buf, sizeof buf, "%s%zu frames (%.1f ms) at %.1f ms", out.empty() ? "" : ", ", g.frames,
                    1000.0 * static_cast<double>(g.frames) / kRate, 1000.0 * static_cast<double>(g.at) / kRate);
      out += buf;
    }
    return out.empty() ? "none" : out;
  }
};

// Level and frequency of the left channel where it sounds, skipping the fades at both ends and
// any silent stretch inside: a gap is reported as a gap, not read as a lower pitch.
Tone measure(const std::vector<float>& stereo) {
  constexpr float kFloor = 0.05f;
  constexpr std::size_t kGapFrames = 96;  // two periods of the tone without a sounding sample
  const std::size_t n = stereo.size() / 2;
  auto sounds = [&](std::size_t f) { return std::abs(stereo[2 * f]) > kFloor; };
  std::size_t first = SIZE_MAX, last = 0;
  for (std::size_t f = 0; f < n; ++f)
    if (sounds(f)) first = std::min(first, f), last = f;
  Tone tone;
  if (first == SIZE_MAX || last < first + 2400) return tone;
  // Sounding runs: a quiet stretch of kGapFrames or more ends one.
  std::vector<std::pair<std::size_t, std::size_t>> runs;
  std::size_t run_start = first, quiet = 0;
  for (std::size_t f = first; f <= last; ++f) {
    if (sounds(f)) {
      if (quiet >= kGapFrames) {
        runs.emplace_back(run_start, f - quiet);
        tone.gaps.push_back({f - quiet - first, quiet});
        run_start = f;
      }
      quiet = 0;
    } else {
      ++quiet;
    }
  }
  runs.emplace_back(run_start, last + 1);
  double sum = 0;
  std::size_t crossings = 0, measured = 0;
  for (auto [begin, end] : runs) {
    tone.frames += end - begin;
    // 10 ms off each end: the fades, and the edges a gap leaves.
    if (end < begin + 960 + 96) continue;
    for (std::size_t f = begin + 480; f + 1 < end - 480; ++f) {
      sum += double{stereo[2 * f]} * stereo[2 * f];
      if (stereo[2 * f] < 0.0f && stereo[2 * f + 2] >= 0.0f) ++crossings;
      ++measured;
    }
  }
  if (measured == 0) return tone;
  tone.rms = std::sqrt(sum / static_cast<double>(measured));
  tone.frequency = static_cast<double>(crossings) * kRate / static_cast<double>(measured);
  return tone;
}

// The measure itself, on made-up recordings: 100 ms of silence, the tone, 100 ms of silence.
// A recording with 901 silent frames inside once read as 901 Hz and too long.
TEST(ToneMeasure, AGapIsReportedAsAGapNotAsALowerPitch) {
  struct Case {
    const char* name;
    std::size_t gap_at, gap_frames;  // gap_frames 0: the tone is whole
    std::size_t gaps;
  } cases[] = {
      {"a whole tone", 0, 0, 0},
      {"a gap of one server request", 7200, 300, 1},
      {"a gap as long as the server's queue", 4000, 901, 1},
      {"a dropout too short to be a gap", 7200, 40, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    constexpr std::size_t kLead = kRate / 10, kToneFrames = kRate * 3 / 10;
    std::vector<float> stereo(2 * (kLead + kToneFrames + c.gap_frames + kLead), 0.0f);
    for (std::size_t i = 0; i < kToneFrames; ++i) {
      const std::size_t f = kLead + i + (i >= c.gap_at ? c.gap_frames : 0);
      const float v =
          kLevel * static_cast<float>(std::sin(2.0 * std::numbers::pi * kTone * static_cast<double>(i) / kRate));
      stereo[2 * f] = stereo[2 * f + 1] = v;
    }
    const Tone tone = measure(stereo);
    ASSERT_EQ(tone.gaps.size(), c.gaps) << tone.describe_gaps();
    if (c.gaps == 1) {
      // The silence runs from the last sounding sample before it to the first after it.
      EXPECT_NEAR(static_cast<double>(tone.gaps[0].frames), static_cast<double>(c.gap_frames), 24.0);
      EXPECT_NEAR(static_cast<double>(tone.gaps[0].at), static_cast<double>(c.gap_at), 24.0);
    }
    EXPECT_NEAR(tone.frequency, kTone, 10.0);
    EXPECT_NEAR(tone.rms, kLevel / std::numbers::sqrt2, 0.02);
    EXPECT_NEAR(static_cast<double>(tone.frames), static_cast<double>(kToneFrames + (c.gaps ? 0 : c.gap_frames)), 24.0);
  }
}

class PulsePlayer : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!server_given()) GTEST_SKIP() << "no PULSE_SERVER: these run under ctest's fixture";
  }

  ks_audio::decode::Source tone_file(std::uint32_t frames) {
    const auto path = dir_ / ("tone" + std::to_string(files_++) + ".wav");
    ks_playback_test::write_wave16(path, frames, 2, kRate, [](std::uint32_t i, std::uint16_t) {
      return kLevel * static_cast<float>(std::sin(2.0 * std::numbers::pi * kTone * i / kRate));
    });
    auto source = ks_audio::decode::Source::open(path);
    EXPECT_TRUE(source) << source.error().display();
    return std::move(*source);
  }

  Player make_player() {
    auto host = CubebHost::create();
    EXPECT_TRUE(host) << host.error().text;
    auto player = Player::create(std::shared_ptr<ks_playback::output::AudioHost>(std::move(*host)),
                                 [this] { return now_ms_.load(); });
    EXPECT_TRUE(player) << player.error().display();
    return std::move(*player);
  }

  // Ticks with the clock moved on by half a second each time until `done` (bounded).
  template <class Pred>
  bool tick_until(Player& player, Pred done) {
    return within(
        kPatience,
        [&] {
          now_ms_ += Player::kFollowEveryMs;
          player.tick();
          return done();
        },
        10ms);
  }

  std::filesystem::path file(const char* name) const { return dir_ / name; }

  ks_core::testing::TempDir dir_;
  int files_ = 0;
  std::atomic<std::uint64_t> now_ms_{1'000'000};
};

TEST_F(PulsePlayer, ToneComesBackFromEachSinkAtItsLevelAndPitch) {
  struct Case {
    const char* sink;
    SampleFormat format;
  } cases[] = {{"ks_s16", SampleFormat::i16}, {"ks_f32", SampleFormat::f32}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.sink);
    pactl(std::string("set-default-sink ") + c.sink);
    auto player = make_player();
    EXPECT_EQ(player.device_uid(), c.sink);
    EXPECT_EQ(player.output_rate(), kRate);
    ASSERT_TRUE(player.ensure_output());
    Recorder rec(c.sink, file("rec.raw"));
    ASSERT_TRUE(rec.wait_started());
    ASSERT_TRUE(player.play(tone_file(kRate * 3 / 10), 0));
    const auto& control = *player.voice()->control;
    ASSERT_TRUE(within(kPatience, [&] { return control.state() == ks_playback::engine::kStateEnded; }));
    EXPECT_TRUE(rec.wait_tail()) << "the end of the tone did not come back: " << rec.account();
    const Tone tone = measure(rec.stop());
    EXPECT_NEAR(tone.rms, kLevel / std::numbers::sqrt2, 0.02) << "gaps: " << tone.describe_gaps();
    EXPECT_NEAR(tone.frequency, kTone, 10.0) << "gaps: " << tone.describe_gaps();
    EXPECT_GT(control.first_audio_us(), 0u);
    // A loaded machine can starve the audio thread: the sink then plays silence, which the
    // listener hears. Every such gap must be counted by the player; without one the tone is whole.
    EXPECT_LE(tone.gaps.size(), control.underruns())
        << "the recording has gaps the player did not count: " << tone.describe_gaps();
    if (control.underruns() == 0) {
      EXPECT_NEAR(static_cast<double>(tone.frames), kRate * 0.3, kRate * 0.02) << "gaps: " << tone.describe_gaps();
    } else {
      std::cerr << c.sink << ": " << control.underruns()
                << " underrun(s); gaps in the recording: " << tone.describe_gaps() << "\n";
      EXPECT_LE(static_cast<double>(tone.frames), kRate * 0.32) << "no more sounds than was played";
    }
  }
}

// A server that stops for a while catches up at once: what its queue held plays straight away and
// silence fills the rest, though every callback came when asked. The listener hears that gap, so
// the player counts it, and the tone is still measured where it sounds.
TEST_F(PulsePlayer, AServerThatStallsMidToneLeavesAGapThePlayerCounts) {
  pactl("set-default-sink ks_s16");
  auto player = make_player();
  ASSERT_TRUE(player.ensure_output());
  Recorder rec("ks_s16", file("stall.raw"));
  ASSERT_TRUE(rec.wait_started());
  ASSERT_TRUE(player.play(tone_file(kRate * 6 / 10), 0));
  const auto& control = *player.voice()->control;
  ASSERT_TRUE(within(kPatience, [&] { return control.first_audio_us() > 0; }));
  std::this_thread::sleep_for(150ms);
  {
    const Stalled stall(server_pid());
    ASSERT_TRUE(stall.stopped());
    std::this_thread::sleep_for(100ms);
  }
  ASSERT_TRUE(within(kPatience, [&] { return control.state() == ks_playback::engine::kStateEnded; }));
  EXPECT_TRUE(rec.wait_tail()) << "the end of the tone did not come back: " << rec.account();
  const Tone tone = measure(rec.stop());
  ASSERT_FALSE(tone.gaps.empty()) << "a 100 ms stall left no gap";
  EXPECT_GE(control.underruns(), tone.gaps.size()) << "gaps: " << tone.describe_gaps();
  EXPECT_NEAR(tone.rms, kLevel / std::numbers::sqrt2, 0.02);
  EXPECT_NEAR(tone.frequency, kTone, 10.0) << "gaps: " << tone.describe_gaps();
}

// The host's own word: a render callback that holds the audio thread for 60 ms (three times the
// server's queue) lets the queue run dry before its block, and a later block says so and where:
// right before the held block, however many blocks were written before the server's notice came.
TEST_F(PulsePlayer, AHeldRenderCallbackIsToldAsAGapBeforeItsBlock) {
  pactl("set-default-sink ks_s16");
  auto host = CubebHost::create();
  ASSERT_TRUE(host) << host.error().text;
  auto device = (*host)->default_device();
  ASSERT_TRUE(device) << device.error().text;
  struct Block {
    std::uint64_t start;  // frames written before it
    ks_playback::output::Supply supply;
  };
  constexpr int kHeld = 20, kBlocks = 60;
  std::vector<Block> blocks;
  blocks.reserve(4 * kBlocks);
  std::atomic<int> calls{0};
  std::uint64_t written = 0;
  std::optional<std::uint64_t> held_at;
  const ks_playback::output::RenderFn render = [&](ks_playback::output::DeviceBuffer buffer, std::int64_t, std::int64_t,
                                                   ks_playback::output::Supply supply) {
    const std::size_t samples = std::visit(
        [](auto span) {
          std::ranges::fill(span, typename decltype(span)::value_type{});
          return span.size();
        },
        buffer);
    if (calls.load() == kHeld) {
      held_at = written;
      std::this_thread::sleep_for(60ms);
    }
    blocks.push_back({written, supply});
    written += samples / 2;
    calls.fetch_add(1);
  };
  auto stream = (*host)->build_stream(*device, {kRate, 2, SampleFormat::i16}, render, [](const std::string&) {});
  ASSERT_TRUE(stream) << stream.error().text;
  ASSERT_TRUE((*stream)->play());
  EXPECT_TRUE(within(kPatience, [&] { return calls.load() >= kBlocks; }));
  stream->reset();  // no callback runs after this

  ASSERT_TRUE(held_at);
  std::vector<std::uint64_t> gaps;
  std::size_t unknown = 0;
  for (const auto& b : blocks) {
    if (b.supply.kind == ks_playback::output::Supply::ran_dry) gaps.push_back(b.start - b.supply.frames_after);
    if (b.supply.kind == ks_playback::output::Supply::unknown) ++unknown;
  }
  EXPECT_EQ(unknown, 0u) << "the server tells of every gap: no block is left to the lateness guess";
  EXPECT_NE(std::ranges::find(gaps, *held_at), gaps.end())
      << "no gap told at frame " << *held_at << "; told: " << testing::PrintToString(gaps);
}

TEST_F(PulsePlayer, ANewDefaultSinkTakesOverThePlay) {
  pactl("set-default-sink ks_s16");
  auto player = make_player();
  ASSERT_TRUE(player.set_loop_region(Player::Region{0, kRate / 2}));
  ASSERT_TRUE(player.play(tone_file(kRate / 2), 0));
  player.tick();
  ks_core::log::ScopedCapture log;
  pactl("set-default-sink ks_f32");
  ASSERT_TRUE(tick_until(player, [&] { return log->contains(Level::info, kTarget, "выход сменился"); }));
  EXPECT_EQ(player.device_uid(), "ks_f32");
  EXPECT_TRUE(log->contains(Level::info, kTarget, "выход сменился"));
  Recorder rec("ks_f32", file("moved.raw"));
  ASSERT_TRUE(rec.wait_started());
  std::this_thread::sleep_for(200ms);
  const Tone tone = measure(rec.stop());
  EXPECT_NEAR(tone.rms, kLevel / std::numbers::sqrt2, 0.02) << "gaps: " << tone.describe_gaps();
  EXPECT_NEAR(tone.frequency, kTone, 10.0) << "gaps: " << tone.describe_gaps();
  player.stop();
}

TEST_F(PulsePlayer, UnloadingThePlayingSinkReopensOnTheNewDefault) {
  const std::string module = pactl("load-module module-null-sink sink_name=ks_gone format=s16le rate=48000");
  ASSERT_FALSE(module.empty());
  pactl("set-default-sink ks_gone");
  auto player = make_player();
  ASSERT_EQ(player.device_uid(), "ks_gone");
  ASSERT_TRUE(player.set_loop_region(Player::Region{0, kRate / 2}));
  ASSERT_TRUE(player.play(tone_file(kRate / 2), 0));
  ASSERT_TRUE(within(kPatience, [&] { return player.voice()->control->first_audio_us() > 0; }));
  player.tick();
  ks_core::log::ScopedCapture log;
  pactl("unload-module " + module);
  // The server either kills the stream (its error callback tells) or moves it to another sink;
  // either way the player follows the new default.
  ASSERT_TRUE(tick_until(player, [&] { return log->contains(Level::info, kTarget, "выход сменился"); }));
  EXPECT_NE(player.device_uid(), "ks_gone");
  ASSERT_TRUE(player.voice());
  const auto& control = *player.voice()->control;
  EXPECT_TRUE(within(kPatience, [&] { return control.first_audio_us() > 0; }));
  player.stop();
}

// Guards a fixed bug: a server too loaded to ask for audio for a quarter of a second was taken
// for a lost device, and the play stumbled onto a new stream with a warning.
TEST_F(PulsePlayer, AServerThatAsksLateIsNoLostDevice) {
  pactl("set-default-sink ks_s16");
  auto player = make_player();
  ASSERT_TRUE(player.set_loop_region(Player::Region{0, kRate / 2}));
  ASSERT_TRUE(player.play(tone_file(kRate / 2), 0));
  ASSERT_TRUE(within(kPatience, [&] { return player.voice()->control->first_audio_us() > 0; }));
  player.tick();
  ks_core::log::ScopedCapture log;
  {
    const Stalled stall(server_pid());
    ASSERT_TRUE(stall.stopped());
    std::this_thread::sleep_for(700ms);
  }
  for (int i = 0; i < 10; ++i) {
    player.tick();
    std::this_thread::sleep_for(20ms);
  }
  EXPECT_FALSE(log->contains(Level::warn, kTarget, "поток вывода споткнулся"));
  EXPECT_FALSE(log->contains(Level::info, kTarget, "выход сменился"));
  EXPECT_EQ(player.device_uid(), "ks_s16");
  ASSERT_TRUE(player.voice());
  EXPECT_EQ(player.voice()->control->state(), ks_playback::engine::kStatePlaying);
  player.stop();
}

TEST_F(PulsePlayer, AFullScaleToneAtMinusSixDecibelsComesBackAtMinusSix) {
  pactl("set-default-sink ks_f32");
  auto player = make_player();
  ASSERT_TRUE(player.ensure_output());
  player.set_gain_db(-6.0f);
  const auto path = file("full.wav");
  ks_playback_test::write_wave16(path, kRate * 3 / 10, 2, kRate, [](std::uint32_t i, std::uint16_t) {
    return static_cast<float>(std::sin(2.0 * std::numbers::pi * kTone * i / kRate));
  });
  auto source = ks_audio::decode::Source::open(path);
  ASSERT_TRUE(source) << source.error().display();
  Recorder rec("ks_f32", file("gain.raw"));
  ASSERT_TRUE(rec.wait_started());
  ASSERT_TRUE(player.play(std::move(*source), 0));
  const auto& control = *player.voice()->control;
  ASSERT_TRUE(within(kPatience, [&] { return control.state() == ks_playback::engine::kStateEnded; }));
  EXPECT_TRUE(rec.wait_tail()) << "the end of the tone did not come back: " << rec.account();
  const Tone tone = measure(rec.stop());
  ASSERT_GT(tone.rms, 0.0) << "nothing sounded";
  // A full-scale sine's RMS is 1/sqrt(2): its peak level is the RMS times sqrt(2).
  EXPECT_NEAR(20.0 * std::log10(tone.rms * std::numbers::sqrt2), -6.0, 0.5);
}

// A context made while no server answers is made again on the next try, so a sound server that
// starts after the program is found by the next play.
TEST_F(PulsePlayer, TheProgramsHostFindsAServerThatStartedLater) {
  pactl("set-default-sink ks_s16");
  const std::string server = std::getenv("PULSE_SERVER");
  ks_playback::output::ReopeningHost host;
  ::setenv("PULSE_SERVER", ("unix:" + (dir_ / "no-server").string()).c_str(), 1);
  EXPECT_FALSE(host.default_device());
  EXPECT_FALSE(host.default_device());
  ::setenv("PULSE_SERVER", server.c_str(), 1);
  const auto device = host.default_device();
  ASSERT_TRUE(device) << device.error().text;
  EXPECT_EQ(host.device_uid(*device).value_or(""), "ks_s16");
}

}  // namespace
