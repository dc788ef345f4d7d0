// ks_daw/link_spot.hpp: the records of one spot as the link runs it (Link::spot, link.hpp).
// The application fills a SpotJob and hands the link two steps of its own: the planning (from the
// prepared target to a plan) and the render half (render or reuse the file), since the link links
// no decoder. The link holds the workstation lock around them, asks for the neighbouring clips
// while the render runs, places the clip and answers a SpotReport.
#pragma once

#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "ks_core/channels.hpp"
#include "ks_core/source.hpp"
#include "ks_daw/error.hpp"
#include "ks_daw/spotter.hpp"
#include "ks_daw/types.hpp"
#include "ks_runtime/task.hpp"
#include "ks_spot/fade.hpp"
#include "ks_spot/fill.hpp"
#include "ks_spot/plan.hpp"

namespace ks_daw::link {

// The render processing the user asked for.
struct SpotProcessing {
  std::optional<float> normalize_dbfs;  // none: no normalisation
  double rate = 1.0;                    // varispeed factor
  bool swap_lr = false;
  bool reverse = false;
};

// An envelope as the request gives it: milliseconds at each end.
struct SpotEnvelope {
  std::uint32_t ms = 0;
  ks_spot::EnvelopeShape shape = ks_spot::EnvelopeShape::sine;
};

// One spot as the application asks for it. Move-only: it owns the opened source, which goes on
// to the render.
struct SpotJob {
  std::optional<std::uint64_t> stored_len;  // frames, as the catalogue knows the file
  std::uint64_t decoded_len = 0;            // frames, as the source reports them
  std::uint32_t sample_rate = 0;            // the source's
  std::uint16_t channel_count = 0;          // the source's
  SourceStamp stamp;
  std::optional<ks_core::channels::ChannelPick> channels;  // none: every channel
  ks_core::channels::ChannelFitPolicy channel_fit;
  std::optional<std::string> fade_in_preset;
  std::optional<std::string> fade_out_preset;
  std::optional<std::string> crossfade_preset;
  ks_spot::FadeProfile sync_fade;
  ks_spot::FadeProfile fill_fade;
  ks_spot::FadeProfile crossfade;
  ks_spot::HandleLength head;
  ks_spot::HandleLength tail;
  std::uint64_t selection_start = 0;  // file samples
  std::uint64_t selection_end = 0;
  std::uint64_t sync_point = 0;
  SpotProcessing processing;
  std::optional<SpotEnvelope> envelope;
  bool repeat = false;
  NeighbourPolicy neighbours = NeighbourPolicy::trim;
  ks_spot::Anchor mode = ks_spot::Anchor::start;
  std::string file_name;  // names the render
  std::unique_ptr<const ks_core::SampleSource> source;
};

// What the planning step is given: the job, the session, what prepare found, and the channels
// resolved from the job's pick (or all of them), not yet fitted to the track.
struct PlanningInput {
  const SpotJob& job;
  const DawSession& session;
  const Preparation& prepared;
  ks_core::channels::SpotChannels channels;
};

// What the planning step decided.
struct Planned {
  ks_core::channels::SpotChannels channels;            // fitted to the track
  std::optional<ks_core::channels::ChannelFit> fit;    // none when nothing had to change
  std::uint16_t output_channels = 0;                   // of the rendered file
  std::uint32_t file_rate = 0;                         // the source's rate after varispeed
  std::optional<ks_spot::Envelope> envelope;           // baked into the render, session samples
  ks_spot::SpotPlan plan;                              // the fill's clip plan for a fill
  std::optional<ks_spot::FillPlan> fill;               // in fill mode
  bool whole = false;                                  // the selection was empty: the whole file
};

// Steps 4 to 10 of a spot; a spot or channel error comes back wrapped.
using Planning = std::move_only_function<std::expected<Planned, DawError>(const PlanningInput&)>;

// What the render half needs, the source included.
struct RenderInput {
  std::unique_ptr<const ks_core::SampleSource> source;
  SourceStamp stamp;
  std::string name;  // the source's file name: the render's description
  std::filesystem::path folder;  // the session's audio files folder
  ks_core::channels::SpotChannels channels;  // fitted
  ks_spot::SpotPlan plan;
  std::uint32_t file_rate = 0;  // after varispeed
  std::uint32_t session_rate = 0;
  std::uint16_t bit_depth = 0;  // the session's
  double rate = 1.0;            // varispeed factor
  bool reverse = false;
  bool swap_lr = false;
  std::optional<ks_spot::Envelope> envelope;
  std::optional<float> normalize_dbfs;
};

struct RenderedFile {
  std::filesystem::path path;
  bool reused = false;  // taken from the render cache
};

// The render half of one spot, made before the neighbour query starts. `run` is awaited beside
// the query and answers the file or the error text; `keep` is called once after both have ended,
// with the path of a successful run.
struct RenderHalf {
  ks_runtime::Task<std::expected<RenderedFile, std::string>> run;
  std::move_only_function<void(const std::filesystem::path&)> keep;
};

// Makes the render half over the link's render cache.
using RenderStep = std::move_only_function<RenderHalf(Spotter&, RenderInput)>;

// Whole milliseconds on the link's clock, from the start of the spot's DAW work.
struct SpotTimings {
  std::uint64_t prepare_ms = 0;
  std::uint64_t render_ms = 0;
  std::uint64_t neighbours_ms = 0;
  std::uint64_t spot_ms = 0;
  std::uint64_t placed_ms = 0;  // up to the placement, plus the placing time the adapter reports
  std::uint64_t total_ms = 0;
};

// How the clip sits among the clips that were there.
struct NeighbourFit {
  std::uint64_t trimmed_before = 0;
  std::uint64_t trimmed_after = 0;
  bool over_clip = false;  // the trim policy found no room
  std::uint64_t start = 0;  // the placed clip on the timeline, end exclusive
  std::uint64_t end = 0;
};

struct SpotReport {
  DawSession session;            // the one the spot went into
  std::optional<SpotFill> fill;  // as the adapter placed it
  std::optional<FadeJob> fades;  // left to make
  TrackRef target;
  std::vector<std::string> clip_ids;
  std::vector<std::string> warnings;  // coded-message wire texts
  NeighbourFit fit;
  std::optional<ks_spot::FillPlan> fill_plan;
  ks_spot::SpotPlan plan;
  std::filesystem::path rendered;
  bool reused = false;
  SpotTimings timings;
  bool whole = false;
  std::optional<ks_core::channels::ChannelFit> channel_fit;
};

}  // namespace ks_daw::link

namespace ks_daw {
using link::Planned;
using link::Planning;
using link::PlanningInput;
using link::RenderedFile;
using link::RenderHalf;
using link::RenderInput;
using link::RenderStep;
using link::SpotJob;
using link::SpotReport;
}  // namespace ks_daw
