/*
 * Decides once whether measuring is on, holds the process-wide timing lists and the underrun
 * counter, and writes single records as JSON objects. Recorders append to a list through its
 * accessor, and readers take copies from the same one.
 */
#include "state/perf_stores.hpp"

#include "ks_core/json_write.hpp"

namespace kestrun::perf {

bool mode_for(release::BuildKind build) { return release::env_switch(build, "KS_PERF", {"1"}); }

bool enabled() {
  // The language runs this initialiser once even when several threads call first; a later change
  // of the environment has no effect.
  static const bool on = mode_for(release::kBuildKind);
  return on;
}

std::string AudioStart::to_json() const {
  ks_core::json::Writer w;
  w.begin_object()
      .key("fileId")
      .integer(file_id)
      .key("receivedMs")
      .number(received_ms)
      .key("startedMs")
      .number(started_ms)
      .key("firstOutputMs")
      .number(first_output_ms)
      .key("outputLatencyMs")
      .number(output_latency_ms)
      .end_object();
  return std::move(w).take();
}

std::string JoystickStep::to_json() const {
  ks_core::json::Writer w;
  w.begin_object().key("direction").string(dto::name(direction)).key("tookMs").integer(took_ms).end_object();
  return std::move(w).take();
}

std::string NativeStall::to_json() const {
  ks_core::json::Writer w;
  w.begin_object().key("atMs").number(at_ms).key("durationMs").number(duration_ms).end_object();
  return std::move(w).take();
}

Store<AudioStart>& AUDIO_STARTS() {
  // Only the pointer is static, so no destructor runs on the store at exit. The same holds for the
  // accessors below.
  static auto* store = new Store<AudioStart>();
  return *store;
}
Store<JoystickStep>& JOYSTICK() {
  static auto* store = new Store<JoystickStep>();
  return *store;
}
Store<NativeStall>& NATIVE_STALLS() {
  static auto* store = new Store<NativeStall>();
  return *store;
}
std::atomic<std::uint64_t>& UNDERRUNS() {
  static auto* count = new std::atomic<std::uint64_t>(0);
  return *count;
}

void record_audio_start(AudioStart record) { AUDIO_STARTS().append(record); }

void record_joystick(dto::JoyDirection direction, std::uint64_t took_ms) {
  // The mode is checked here, so callers may report each step unconditionally.
  if (enabled()) JOYSTICK().append({direction, took_ms});
}

}  // namespace kestrun::perf
