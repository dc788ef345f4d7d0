// ks_playback/pulse_stream.hpp: an output stream straight on libpulse, which CubebHost opens when
// its cubeb context runs on PulseAudio. The server tells a stream's own client each time the
// stream's queue ran empty and the sink played silence in its place (the gap a listener hears),
// and where in the stream that was; cubeb's backend drops that notice, and no other client is
// told. So here the blocks tell the mixer of each such gap, one gap a block, with how far back
// among the frames written it lies: the notice can come after the audio that followed the gap
// was written, and more than one notice can come between two blocks.
//
// Threads: made, played, paused and destroyed on the player's control thread; the render and
// error callbacks run on libpulse's loop thread ("ks-playback-pulse"). A stall watchdog on that
// loop raises the error callback when the server stops asking for audio while the stream runs.
#pragma once

#include <chrono>
#include <cstdint>
#include <expected>
#include <memory>
#include <string>

#include "ks_playback/output.hpp"

namespace ks_playback::output {

// A stream on the sink named `sink` of the server the environment names (PULSE_SERVER, or the
// user's), F32 or I16 as `config` says, with a target queue of `latency_frames` as cubeb asks for
// its own streams. Not yet started.
[[nodiscard]] std::expected<std::unique_ptr<OutputStream>, OutputError> open_pulse_stream(
    const std::string& sink, const DeviceConfig& config, std::uint32_t latency_frames, std::chrono::milliseconds stall,
    RenderFn render, ErrorFn on_error);

}  // namespace ks_playback::output
