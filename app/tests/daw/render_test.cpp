/*
 * Runs complete spots through a ks_daw::Link over a mock workstation, with real sound files and a
 * real folder for the renders. A test builds a job from a source file, changes what it is about,
 * and sends it through the link, where plan_spot and the render step do their work. It then
 * compares three views of the result: the report, the files on disk and the calls the mock
 * recorded. The link remembers sessions and renders between spots, so the order of spots within a
 * test matters, and a test that swaps the session after a spot has run tells the link to forget
 * first.
 */
#include "daw/render.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <variant>
#include <vector>

#include <fmt/format.h>

#include "daw/spot_fixture.hpp"
#include "daw/spot_plan.hpp"
#include "ks_audio/sample_source.hpp"
#include "ks_core/testing/tools.hpp"
#include "ks_daw/link.hpp"
#include "ks_daw/mock/mock_daw.hpp"
#include "ks_runtime/clock.hpp"
#include "ks_runtime/runtime.hpp"
#include "ks_runtime/tests/support.hpp"
#include "state/daw_adapter.hpp"

namespace {

namespace fs = std::filesystem;
using ks_daw::DawError;
using kestrun::testing::write_tone;
using ks_daw::mock::MockDaw;
using ks_runtime::testing::eventually;
using ks_runtime::testing::Pending;
template <class T>
using R = std::expected<T, DawError>;

// The description of a Broadcast WAV file's bext chunk: its first 256 bytes, up to the first NUL.
std::string bext_description(const fs::path& path) {
  const auto bytes = ks_test::read_file(path);
  // Chunks begin at byte 12, after the RIFF id, the size and the WAVE id. The condition leaves
  // room for the 8 bytes of id and size that are read next.
  for (std::size_t at = 12; at + 8 <= bytes.size();) {
    const std::string id(bytes.begin() + static_cast<std::ptrdiff_t>(at),
                         bytes.begin() + static_cast<std::ptrdiff_t>(at + 4));
    std::uint32_t size = 0;
    // The size is little-endian, so the loop starts at the highest byte: 5A 02 00 00 gives 2, then
    // 2 * 256 + 90 = 602.
    for (std::size_t i = 4; i-- > 0;) size = size << 8 | std::uint32_t{bytes[at + 4 + i]};
    if (id == "bext") {
      std::string text(bytes.begin() + static_cast<std::ptrdiff_t>(at + 8),
                       bytes.begin() + static_cast<std::ptrdiff_t>(at + 8 + 256));
      // With no NUL in the field, find gives npos and substr keeps all 256 characters.
      return text.substr(0, text.find('\0'));
    }
    // RIFF pads a chunk of odd size with one byte that the size leaves out: a size of 5 moves on
    // by 8 + 5 + 1 = 14. Without it each later id would be read one byte off.
    at += 8 + size + (size & 1);
  }
  // A marker instead of an empty string, so that a missing chunk can't pass for an empty
  // description.
  return "<no bext>";
}

// The names in a folder, sorted because directory order is unspecified and tests compare whole
// lists. The error code keeps a missing folder from throwing: it gives an empty list, which is
// what tests of refused spots expect when "Audio Files" was not made.
std::vector<fs::path> files_in(const fs::path& dir) {
  std::vector<fs::path> out;
  std::error_code ec;
  for (const auto& e : fs::directory_iterator(dir, ec)) out.push_back(e.path().filename());
  std::ranges::sort(out);
  return out;
}

// The mock workstation over the demo session in a data folder of its own, a link over it, and
// sound files to spot from.
class SpotRender : public ::testing::Test {
 protected:
  // The process id keeps test processes running side by side out of each other's folder. Tests
  // within one process share the name, so the folder is cleared here as well as in the destructor.
  SpotRender()
      : data_(fs::temp_directory_path() / fmt::format("ks-spot-render-{}", ::getpid())),
        clock_(std::make_shared<ks_runtime::ManualClock>()),
        mock_(std::make_shared<MockDaw>(clock_)),
        rt_(ks_runtime::testing::workers(2)) {
    fs::remove_all(data_);
    // The session's folder, as Pro Tools has it: the render makes only "Audio Files" in it.
    fs::create_directories(kestrun::daw::demo_session(data_).path.parent_path());
    mock_->with_session(kestrun::daw::demo_session(data_));
    // The link and the mock hold the same clock object, so a test has one time for both.
    link_ = std::make_unique<ks_daw::Link>(mock_, clock_);
    write_tone(source_);
  }
  ~SpotRender() override { fs::remove_all(data_); }

  // Spelled out by hand, so it has to agree with the path demo_session gives. A wrong path would
  // make the checks for an empty folder pass for nothing; the first test compares it with a real
  // render's folder.
  [[nodiscard]] fs::path audio_files() const { return data_ / "mock-session" / "Kestrun Demo" / "Audio Files"; }

  // Describes a sound file as a job, with length, rate and channels read from the decoded file.
  // Each call opens the file and takes its stamp anew, so a change to the file between two spots
  // shows in the second job.
  ks_daw::SpotJob job(const fs::path& path) {
    ks_daw::SpotJob j;
    auto source = ks_audio::DecodedSource::open(path);
    EXPECT_TRUE(source) << (source ? "" : source.error());
    // Checks in a function that returns a value can't be ASSERTs, so a file that won't open is
    // recorded as a failure and the job goes back without a source.
    if (!source) return j;
    auto stamp = ks_daw::SourceStamp::of(path);
    EXPECT_TRUE(stamp);
    j.decoded_len = source->props().frames;
    j.sample_rate = source->props().sample_rate;
    j.channel_count = source->props().channels;
    j.stored_len = j.decoded_len;
    j.stamp = stamp ? *stamp : ks_daw::SourceStamp{};
    // At 48 kHz this is 50 ms to 250 ms of a half-second tone. The 20 ms handles are 960 samples,
    // so they fit on both sides: 1440 to 12960 of 24000.
    j.selection_start = 2400;
    j.selection_end = 12000;
    j.sync_point = 2400;
    j.head = j.tail = ks_spot::HandleLength::ms(20);
    j.fade_in_preset = "KS Lin In";
    // A name of nothing but spaces, to show that it counts as no preset.
    j.fade_out_preset = "   ";
    j.file_name = path.filename().string();
    // Moved last, since the properties above are read from the same object.
    j.source = std::make_unique<ks_audio::DecodedSource>(std::move(*source));
    return j;
  }
  ks_daw::SpotJob job() { return job(source_); }

  // Runs the link's spot to its end on the fixture's runtime. There are two layers of result: the
  // outer one is empty when the spot did not end, the inner one holds the spot or its error. The
  // first case is turned into an error too, so callers handle one type. The render step can be
  // replaced, which is how a crash is staged.
  R<ks_daw::Spotted> spot(ks_daw::SpotJob j, ks_daw::RenderStep render = kestrun::daw::render_step()) {
    auto got = ks_runtime::testing::run(rt_, link_->spot(std::move(j), kestrun::daw::plan_spot, std::move(render)));
    EXPECT_TRUE(got) << "the spot never ended";
    if (!got) return std::unexpected(DawError::not_implemented("never ended"));
    return std::move(*got);
  }
  // Spots and lets the tail go, as a spot without fades does; the report.
  std::optional<ks_daw::SpotReport> spot_done(ks_daw::SpotJob j) {
    auto got = spot(std::move(j));
    EXPECT_TRUE(got) << (got ? "" : got.error().display());
    if (!got) return std::nullopt;
    // The guard is let go before the report is handed back, so one test can run several spots in a
    // row over the same link.
    got->tail.guard.release();
    return std::move(got->report);
  }
  // Goes to the mock directly, past the link. The ASSERT leaves this helper alone: on failure the
  // calling test is marked as failed but runs on.
  void select(const std::string& track) { ASSERT_TRUE(ks_runtime::testing::run(rt_, mock_->select_track(track))); }
  // The placements the mock has recorded, in call order and counted from the start of the test, so
  // back() is the latest spot.
  [[nodiscard]] std::vector<std::shared_ptr<const ks_daw::SpotRequest>> requests() const {
    std::vector<std::shared_ptr<const ks_daw::SpotRequest>> out;
    for (const auto& c : mock_->calls())
      if (const auto* s = std::get_if<ks_daw::mock::call::Spot>(&c)) out.push_back(s->request);
    return out;
  }
  // How many neighbour queries have reached the mock since the test began; tests compare the
  // running total.
  [[nodiscard]] std::size_t occupied_calls() const {
    return static_cast<std::size_t>(std::ranges::count_if(
        mock_->calls(), [](const auto& c) { return std::holds_alternative<ks_daw::mock::call::Occupied>(c); }));
  }
  // Shows that a finished or failed spot left nothing locked, by starting a nudge on the same link
  // and waiting for it to end. Whether the nudge succeeds is not looked at.
  void expect_lock_free() {
    Pending<std::optional<std::expected<ks_daw::NavOutcome, DawError>>> press(
        rt_, link_->nudge(ks_daw::nav::Direction::down));
    EXPECT_TRUE(eventually([&] { return press.ready(); }));
  }

  fs::path data_;
  // Built from data_, so it must stay declared after it: members are initialised in order of
  // declaration.
  fs::path source_ = data_ / "sounds" / "Door Slam.wav";
  std::shared_ptr<ks_runtime::ManualClock> clock_;
  std::shared_ptr<MockDaw> mock_;
  std::unique_ptr<ks_daw::Link> link_;
  // Declared last and so destroyed first, while the link, the mock and the clock still exist.
  ks_runtime::Runtime rt_;
};

TEST_F(SpotRender, ASpotWritesABroadcastWaveIntoTheSessionsAudioFiles) {
  const auto report = spot_done(job());
  ASSERT_TRUE(report);
  EXPECT_EQ(report->rendered.parent_path(), audio_files());
  ASSERT_TRUE(fs::is_regular_file(report->rendered));
  EXPECT_EQ(report->rendered.filename(), "Door Slam_KS001.wav");
  // The description keeps the source's full name with its extension, while the file name is built
  // from the stem and a number.
  EXPECT_EQ(bext_description(report->rendered), "Door Slam.wav");
  EXPECT_FALSE(report->reused);
  EXPECT_EQ(report->target.name, "SFX 3");

  const auto sent = requests();
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(sent[0]->file, report->rendered);
  EXPECT_EQ(sent[0]->fade_in_preset, "KS Lin In");
  EXPECT_EQ(sent[0]->fade_out_preset, std::nullopt);  // a name of spaces never reaches the workstation
  expect_lock_free();
}

TEST_F(SpotRender, AStereoSoundOnTheMonoTrackFitsByThePolicy) {
  select("SFX 1");
  auto j = job();
  // The choice differs from the default, which sums both sides, so the reported fit proves that
  // the job's policy was used.
  j.channel_fit.stereo_to_mono = ks_core::channels::StereoToMono::left;
  const auto report = spot_done(std::move(j));
  ASSERT_TRUE(report);
  EXPECT_EQ(report->channel_fit, ks_core::channels::ChannelFit::stereo_to_mono_left);
  ASSERT_EQ(requests().size(), 1u);
  EXPECT_EQ(requests()[0]->channels, 1);
  // Opens the written file itself, so the width is checked on disk and not just in the request.
  auto rendered = ks_audio::DecodedSource::open(report->rendered);
  ASSERT_TRUE(rendered);
  EXPECT_EQ(rendered->props().channels, 1);
}

TEST_F(SpotRender, FourChannelsOntoAStereoTrackAreRefused) {
  const auto quad = data_ / "sounds" / "Quad.wav";
  write_tone(quad, 4);
  const auto got = spot(job(quad));
  ASSERT_FALSE(got);
  EXPECT_EQ(ui(got.error()).code, "daw.formatMismatch");
  // The refusal comes before anything is written.
  EXPECT_TRUE(files_in(audio_files()).empty());
  expect_lock_free();
}

TEST_F(SpotRender, TheNeighbourQueryGoesOnlyWithTrimToATrackThatMayHoldClips) {
  ASSERT_TRUE(spot_done(job()));  // an empty track: nothing to ask
  EXPECT_EQ(occupied_calls(), 0u);
  EXPECT_TRUE(requests().back()->occupied.empty());

  ASSERT_TRUE(spot_done(job()));  // the clip just placed is there now
  EXPECT_EQ(occupied_calls(), 1u);
  EXPECT_FALSE(requests().back()->occupied.empty());

  auto j = job();
  // The track holds clips by now, yet with overlay the total stays at 1 and the request carries no
  // neighbours.
  j.neighbours = ks_daw::NeighbourPolicy::overlay;
  ASSERT_TRUE(spot_done(std::move(j)));
  EXPECT_EQ(occupied_calls(), 1u);
  EXPECT_TRUE(requests().back()->occupied.empty());
}

TEST_F(SpotRender, AFailingNeighbourQueryFailsTheSpotAndKeepsTheRender) {
  auto daw = std::make_shared<kestrun::testing::SwitchableDaw>(mock_);
  // A new link over a wrapper of the same mock: clips and recorded calls stay in the mock, while
  // the queries can be made to fail.
  link_ = std::make_unique<ks_daw::Link>(daw, clock_);
  ASSERT_TRUE(spot_done(job()));  // a clip on the track, so the next spot asks
  const auto first = files_in(audio_files());

  daw->refuse_neighbours = true;
  // Swapped sides need a render of their own. The plain job would reuse the first file, and the
  // count below could not show that the failed spot had rendered.
  auto swapped = job();
  swapped.processing.swap_lr = true;  // a render of its own
  const auto failed = spot(std::move(swapped));
  ASSERT_FALSE(failed);
  EXPECT_EQ(ui(failed.error()).code, "daw.command");
  const auto rendered = files_in(audio_files());
  EXPECT_EQ(rendered.size(), first.size() + 1);
  expect_lock_free();

  daw->refuse_neighbours = false;
  auto again = job();
  again.processing.swap_lr = true;
  const auto report = spot_done(std::move(again));
  ASSERT_TRUE(report);
  // The failed spot's render was remembered, so the retry finds it and the folder stays as it was.
  EXPECT_TRUE(report->reused);
  EXPECT_EQ(files_in(audio_files()), rendered);
}

TEST_F(SpotRender, TheSameSpotTwiceReusesTheFile) {
  const auto first = spot_done(job());
  ASSERT_TRUE(first);
  // The time is kept to show that the second spot did not rewrite the file under the same name.
  const auto written = fs::last_write_time(first->rendered);
  const auto second = spot_done(job());
  ASSERT_TRUE(second);
  EXPECT_TRUE(second->reused);
  EXPECT_EQ(second->rendered, first->rendered);
  EXPECT_EQ(files_in(audio_files()), std::vector<fs::path>{"Door Slam_KS001.wav"});
  EXPECT_EQ(fs::last_write_time(first->rendered), written);
  ASSERT_EQ(requests().size(), 2u);
  EXPECT_EQ(requests()[1]->file, first->rendered);  // imported again
}

TEST_F(SpotRender, EachPartOfTheKeyRendersAnewAndAnotherTrackOfTheSameWidthDoesNot) {
  ASSERT_TRUE(spot_done(job()));
  // Each row changes one thing in a fresh job; renders says whether that calls for a new file. The
  // rows share one link, so each is measured against the first spot and the rows before it.
  struct Case {
    const char* name;
    std::function<void(ks_daw::SpotJob&)> change;
    bool renders;
  };
  const Case cases[] = {
      {"handles", [](auto& j) { j.head = j.tail = ks_spot::HandleLength::ms(40); }, true},
      // Only the right channel, spread over the stereo track; a pick is a set, so {1, 0} would be all.
      {"channels", [](auto& j) { j.channels = ks_core::channels::ChannelPick{{1}, false}; }, true},
      {"rate", [](auto& j) { j.processing.rate = 1.5; }, true},
      {"reverse", [](auto& j) { j.processing.reverse = true; }, true},
      {"swap", [](auto& j) { j.processing.swap_lr = true; }, true},
      {"normalisation", [](auto& j) { j.processing.normalize_dbfs = -3.0f; }, true},
      {"envelope", [](auto& j) { j.envelope = ks_daw::link::SpotEnvelope{10, ks_spot::EnvelopeShape::sine}; }, true},
      {"mode only", [](auto& j) { j.mode = ks_spot::Anchor::end; }, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto j = job();
    c.change(j);
    const auto report = spot_done(std::move(j));
    ASSERT_TRUE(report);
    EXPECT_EQ(report->reused, !c.renders);
  }
  const auto before = files_in(audio_files());
  select("SFX 2");  // stereo as well
  const auto other_track = spot_done(job());
  ASSERT_TRUE(other_track);
  EXPECT_TRUE(other_track->reused);
  EXPECT_EQ(files_in(audio_files()), before);

  // A 16-bit session: the same spot renders anew.
  auto sixteen = kestrun::daw::demo_session(data_);
  sixteen.bit_depth = 16;
  mock_->with_session(sixteen);
  // Makes the link drop the session it has kept, so that the next spot sees 16 bits. The folder is
  // the same, so a new render can come from the bit depth alone.
  link_->forget();
  const auto in_16 = spot_done(job());
  ASSERT_TRUE(in_16);
  EXPECT_FALSE(in_16->reused);
}

TEST_F(SpotRender, ADeletedRenderIsRenderedUnderTheNextFreeName) {
  const auto first = spot_done(job());
  ASSERT_TRUE(first);
  auto swapped = job();
  swapped.processing.swap_lr = true;
  const auto second = spot_done(std::move(swapped));
  ASSERT_TRUE(second);
  // The first render was 001 and the swapped one 002. Removing 001 leaves a gap that is not
  // filled: the next render is 003, and the spot after it reuses that file.
  fs::remove(first->rendered);
  const auto again = spot_done(job());
  ASSERT_TRUE(again);
  EXPECT_FALSE(again->reused);
  EXPECT_EQ(again->rendered.filename(), "Door Slam_KS003.wav");
  EXPECT_TRUE(fs::is_regular_file(again->rendered));
  const auto then = spot_done(job());
  ASSERT_TRUE(then);
  EXPECT_TRUE(then->reused);
  EXPECT_EQ(then->rendered, again->rendered);
}

// The cache reused any regular file standing at the remembered path: a render rewritten in
// place (same path, new bytes and time) was imported as if it were the spot's.
TEST_F(SpotRender, ARenderChangedInPlaceIsRenderedAgain) {
  const auto first = spot_done(job());
  ASSERT_TRUE(first);
  // The temporary stream closes at the end of this statement, so the new bytes are on disk before
  // the next spot looks at the file.
  std::ofstream(first->rendered, std::ios::binary | std::ios::trunc) << "not the render";
  const auto second = spot_done(job());
  ASSERT_TRUE(second);
  EXPECT_FALSE(second->reused);
  // The changed file is left alone and the new render gets another name, which the third spot then
  // reuses.
  EXPECT_NE(second->rendered, first->rendered);
  const auto third = spot_done(job());
  ASSERT_TRUE(third);
  EXPECT_TRUE(third->reused);
  EXPECT_EQ(third->rendered, second->rendered);
}

// The render made every folder of the session path that was missing; a session whose folder
// is not there now fails the spot and leaves no folder behind.
TEST_F(SpotRender, ASpotMakesOnlyTheAudioFilesFolder) {
  auto elsewhere = kestrun::daw::demo_session(data_);
  elsewhere.path = data_ / "nowhere" / "deeper" / "Film.ptx";
  mock_->with_session(elsewhere);
  link_->forget();
  const auto got = spot(job());
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error().kind, DawError::Kind::render);
  EXPECT_FALSE(fs::exists(data_ / "nowhere"));
}

TEST_F(SpotRender, ATouchedSourceRendersAnew) {
  const auto first = spot_done(job());
  ASSERT_TRUE(first);
  // The bytes stay the same and just the time moves, by more than the coarse time steps of some
  // file systems.
  fs::last_write_time(source_, fs::last_write_time(source_) + std::chrono::seconds(5));
  const auto second = spot_done(job());
  ASSERT_TRUE(second);
  EXPECT_FALSE(second->reused);
  EXPECT_NE(second->rendered, first->rendered);
}

TEST_F(SpotRender, AnOddBitDepthOrALostJobIsARenderError) {
  auto twenty = kestrun::daw::demo_session(data_);
  twenty.bit_depth = 20;
  // No forget() is needed here, as this link has not read a session yet.
  mock_->with_session(twenty);
  auto got = spot(job());
  ASSERT_FALSE(got);
  EXPECT_EQ(ui(got.error()).code, "daw.render");
  EXPECT_EQ(got.error().detail, R"({"code":"spot.badBitDepth","params":{"bits":"20"}})");
  expect_lock_free();

  mock_->with_session(kestrun::daw::demo_session(data_));
  link_->forget();
  // This render step throws instead of returning an error. The spot still ends with a render
  // error, and the exception's own text stays out of the detail.
  got = spot(job(), kestrun::daw::render_step([](ks_daw::RenderInput) -> std::expected<fs::path, std::string> {
               throw std::runtime_error("render worker crashed");
             }));
  ASSERT_FALSE(got);
  EXPECT_EQ(ui(got.error()).code, "daw.render");
  EXPECT_EQ(got.error().detail, R"({"code":"app.internal","params":{}})");
  EXPECT_TRUE(files_in(audio_files()).empty());
  expect_lock_free();
}

TEST_F(SpotRender, AGoneWorkstationEmptiesTheLinksCaches) {
  // The poll fills both caches, and the two checks after it make sure there is something to lose
  // when the workstation goes.
  ASSERT_TRUE(std::holds_alternative<ks_daw::link::Connected>(*ks_runtime::testing::run(rt_, link_->poll(true))));
  ASSERT_TRUE(link_->cached());
  ASSERT_TRUE(link_->has_track_cache());
  mock_->set_failure(ks_daw::mock::Disconnected{});
  const auto got = spot(job());
  ASSERT_FALSE(got);
  EXPECT_EQ(ui(got.error()).code, "daw.notRunning");
  EXPECT_FALSE(link_->cached());
  EXPECT_FALSE(link_->has_track_cache());
  expect_lock_free();
}

}  // namespace
