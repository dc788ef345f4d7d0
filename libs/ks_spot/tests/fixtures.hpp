// Shared fixtures of the render and export tests: an in-memory source, reading a rendered file
// back through libsndfile, the files of a folder, and a record of the steps that move files
// into place.
#pragma once

#include <fcntl.h>
#include <sndfile.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "ks_core/source.hpp"
#include "ks_spot/no_replace.hpp"
#include "ks_spot/plan.hpp"

namespace ks_spot_test {

// Frames given as one interleaved block; counts its reads.
class MemorySource final : public ks_core::SampleSource {
 public:
  MemorySource(std::uint16_t channels, std::vector<float> samples, std::uint32_t rate)
      : props_{channels == 0 ? 0 : samples.size() / channels, rate, channels}, samples_(std::move(samples)) {}

  void fail_with(ks_core::SourceError e) { failure_ = std::move(e); }
  [[nodiscard]] std::size_t reads() const { return reads_; }

  [[nodiscard]] ks_core::SourceProps props() const override { return props_; }
  [[nodiscard]] std::expected<ks_core::source::Block, ks_core::SourceError> read_frames(
      std::uint64_t from, std::uint64_t to) const override {
    ++reads_;
    if (failure_) return std::unexpected(*failure_);
    if (to < from || to > props_.frames)
      return std::unexpected(
          ks_core::SourceError::mismatch(fmt::format("кадры {}..{} вне {}", from, to, props_.frames)));
    const auto c = static_cast<std::ptrdiff_t>(props_.channels);
    return ks_core::source::Block(samples_.begin() + static_cast<std::ptrdiff_t>(from) * c,
                                  samples_.begin() + static_cast<std::ptrdiff_t>(to) * c);
  }

 private:
  ks_core::SourceProps props_;
  std::vector<float> samples_;
  std::optional<ks_core::SourceError> failure_;
  mutable std::size_t reads_ = 0;
};

// A source whose reported props differ from what it holds (a channel count of 0, say).
class PropsSource final : public ks_core::SampleSource {
 public:
  explicit PropsSource(ks_core::SourceProps props) : props_(props) {}
  [[nodiscard]] std::size_t reads() const { return reads_; }
  [[nodiscard]] ks_core::SourceProps props() const override { return props_; }
  [[nodiscard]] std::expected<ks_core::source::Block, ks_core::SourceError> read_frames(
      std::uint64_t from, std::uint64_t to) const override {
    ++reads_;
    return ks_core::source::Block(static_cast<std::size_t>(to - from) * props_.channels, 0.0f);
  }

 private:
  ks_core::SourceProps props_;
  mutable std::size_t reads_ = 0;
};

// A plan with the selection start landing at `cursor`, handles and baked fades in milliseconds.
inline ks_spot::SpotPlan plan_for(std::uint32_t file_rate, std::uint32_t session_rate, std::uint64_t sel_start,
                                  std::uint64_t sel_end, std::uint64_t file_len, std::uint32_t handle_ms = 0,
                                  std::uint64_t cursor = 1'000'000, std::uint32_t fade_ms = 0) {
  ks_spot::PlanInput in;
  in.file_rate = file_rate;
  in.session_rate = session_rate;
  in.sel_start = sel_start;
  in.sel_end = sel_end;
  in.file_len = file_len;
  in.sync_point = sel_start;
  in.cursor = cursor;
  in.head = ks_spot::HandleLength::ms(handle_ms);
  in.tail = ks_spot::HandleLength::ms(handle_ms);
  in.fade_in_ms = fade_ms;
  in.fade_out_ms = fade_ms;
  const auto p = ks_spot::plan::plan(in);
  EXPECT_TRUE(p) << (p ? "" : p.error().display());
  return p.value_or(ks_spot::SpotPlan{});
}

// frames × channels distinct values, (f + 1) × (ch + 1) ÷ 2^20 for frame f and channel ch: exact
// in float, so a Float32 file must give them back unchanged.
inline std::vector<float> ramp(std::size_t frames, std::uint16_t channels) {
  std::vector<float> v(frames * channels);
  for (std::size_t f = 0; f < frames; ++f)
    for (std::uint16_t ch = 0; ch < channels; ++ch)
      v[f * channels + ch] = static_cast<float>((f + 1) * (ch + 1u)) / 1048576.0f;
  return v;
}

struct ReadBack {
  int channels = 0;
  int rate = 0;
  int format = 0;  // SF_FORMAT_*
  std::vector<float> samples;
  std::optional<SF_BROADCAST_INFO> bext;
};

// The file as libsndfile reads it, samples as floats (PCM scaled by 1 ÷ 32768 or 1 ÷ 8388608).
inline std::optional<ReadBack> read_back(const std::filesystem::path& path) {
  SF_INFO info{};
  SNDFILE* f = sf_open(path.c_str(), SFM_READ, &info);
  if (f == nullptr) {
    ADD_FAILURE() << "libsndfile cannot open " << path << ": " << sf_strerror(nullptr);
    return std::nullopt;
  }
  ReadBack out;
  out.channels = info.channels;
  out.rate = info.samplerate;
  out.format = info.format;
  out.samples.resize(static_cast<std::size_t>(info.frames) * static_cast<std::size_t>(info.channels));
  const sf_count_t got = sf_readf_float(f, out.samples.data(), info.frames);
  EXPECT_EQ(got, info.frames);
  SF_BROADCAST_INFO bext{};
  if (sf_command(f, SFC_GET_BROADCAST_INFO, &bext, sizeof bext) == SF_TRUE) out.bext = bext;
  sf_close(f);
  return out;
}

inline std::vector<unsigned char> bytes_of(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

// The names in a folder, sorted.
inline std::set<std::string> names_in(const std::filesystem::path& folder) {
  std::set<std::string> out;
  std::error_code ec;
  for (const auto& e : std::filesystem::directory_iterator(folder, ec)) out.insert(e.path().filename().string());
  return out;
}

inline void touch(const std::filesystem::path& path, std::string_view content = "x") {
  std::ofstream(path, std::ios::binary) << content;
}

// One system call of a move into place: "sync" (from: the flushed file or folder), "link",
// "rename_noreplace", "reserve" (from: the reserved name) or "rename". Paths are absolute with
// symbolic links resolved, so that they compare with the kernel's own names for open files.
struct FsStep {
  std::string call;
  std::string from;
  std::string to;
  friend bool operator==(const FsStep&, const FsStep&) = default;
  friend std::ostream& operator<<(std::ostream& os, const FsStep& s) {
    return os << s.call << "(" << s.from << (s.to.empty() ? "" : ", " + s.to) << ")";
  }
};

inline std::string resolved(const std::filesystem::path& p) {
  std::error_code ec;
  return std::filesystem::weakly_canonical(p, ec).string();
}

// The path a name in a folder held by descriptor stands for.
inline std::string at(int dir, const char* name) {
  std::error_code ec;
  const auto folder = std::filesystem::read_symlink("/proc/self/fd/" + std::to_string(dir), ec);
  return resolved(folder / name);
}

// Puts recording calls in place for its lifetime: each step of a move is logged (the reservation
// as "reserve", a flush as "sync" of the file or folder it flushes), then done by `inner` (the
// system's calls by default), except that the flush numbered `fail_sync_at` (from 1; 0 for none)
// fails with `sync_error` (EIO by default) without flushing. One at a time.
class RecordedCalls {
 public:
  explicit RecordedCalls(const ks_spot::no_replace::FsCalls& inner = ks_spot::no_replace::system_calls(),
                         int fail_sync_at = 0, int sync_error = EIO) {
    state() = State{inner, fail_sync_at, sync_error, 0, {}};
    previous_ = ks_spot::no_replace::set_calls(&kRecording);
  }
  ~RecordedCalls() { ks_spot::no_replace::set_calls(previous_); }
  RecordedCalls(const RecordedCalls&) = delete;
  RecordedCalls& operator=(const RecordedCalls&) = delete;

  [[nodiscard]] const std::vector<FsStep>& steps() const { return state().steps; }

 private:
  struct State {
    ks_spot::no_replace::FsCalls inner;
    int fail_sync_at;
    int sync_error;
    int syncs;
    std::vector<FsStep> steps;
  };
  static State& state() {
    static State s;
    return s;
  }
  using Two = int (*)(int, const char*, int, const char*);
  static int logged(const char* call, int fd, const char* f, int td, const char* t, Two inner) {
    state().steps.push_back({call, at(fd, f), at(td, t)});
    return inner(fd, f, td, t);
  }
  static int linkat(int fd, const char* f, int td, const char* t) {
    return logged("link", fd, f, td, t, state().inner.linkat);
  }
  static int rename_noreplace(int fd, const char* f, int td, const char* t) {
    return logged("rename_noreplace", fd, f, td, t, state().inner.rename_noreplace);
  }
  static int renameat(int fd, const char* f, int td, const char* t) {
    return logged("rename", fd, f, td, t, state().inner.renameat);
  }
  static int openat(int dir, const char* name, int flags, ::mode_t mode) {
    if ((flags & O_CREAT) != 0) state().steps.push_back({"reserve", at(dir, name), ""});
    return state().inner.openat(dir, name, flags, mode);
  }
  static ::ssize_t write(int fd, const void* data, std::size_t size) { return state().inner.write(fd, data, size); }
  static int close(int fd) { return state().inner.close(fd); }
  static int fsync(int fd) {
    std::error_code ec;
    const auto target = std::filesystem::read_symlink("/proc/self/fd/" + std::to_string(fd), ec);
    state().steps.push_back({"sync", target.string(), ""});
    if (++state().syncs == state().fail_sync_at) {
      errno = state().sync_error;
      return -1;
    }
    return state().inner.fsync(fd);
  }
  static constexpr ks_spot::no_replace::FsCalls kRecording{openat, write, fsync, close, renameat, rename_noreplace,
                                                           linkat};

  const ks_spot::no_replace::FsCalls* previous_ = nullptr;
};

}  // namespace ks_spot_test
