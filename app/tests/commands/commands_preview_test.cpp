// The preview and cache commands through the whole command path, on generated sound files.
#include "commands/preview.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <cstring>
#include <filesystem>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "command_frames.hpp"
#include "command_host.hpp"
#include "ks_audio/details_cache.hpp"
#include "ks_audio/service.hpp"
#include "ks_audio/store.hpp"
#include "ks_core/message.hpp"
#include "ks_core/testing/tools.hpp"
#include "settled_cache.hpp"
#include "wave_file.hpp"

namespace {

namespace fs = std::filesystem;
using json = nlohmann::json;
using kestrun::run::Answer;
using kestrun::testing::arrays_size;
using kestrun::testing::CommandHost;
using kestrun::testing::header;
using kestrun::testing::HostOptions;
using kestrun::testing::parsed;

// Expected error texts are built from the message code with the program's own class, so the tests
// compare whole answers without repeating the wire format.
std::string wire(std::string_view code) { return ks_core::UiMessage(code).wire(); }

// A mono 16-bit sine of 440 Hz at half scale, `rate` frames a second.
void write_tone(const fs::path& path, double seconds, std::uint32_t rate = 16000) {
  // The fraction of a frame is dropped. A call with 0.5 seconds at the default rate gives 8000
  // frames, and 600 seconds gives 9,600,000 frames, or 19.2 MB of samples.
  const auto frames = static_cast<std::uint32_t>(seconds * rate);
  ks_test::Bytes data(std::size_t{frames} * 2);
  for (std::uint32_t i = 0; i < frames; ++i) {
    // The product is computed in double because the factors before `i` are doubles, so a large
    // index can't overflow. The result stays within -16384 and 16384, which fits the 16-bit cast.
    const auto v = static_cast<std::int16_t>(std::lround(16384.0 * std::sin(2.0 * M_PI * 440.0 * i / rate)));
    // Going through the unsigned type keeps the bit pattern, so the mask and shift below split it
    // into low byte first, as WAV stores samples. A sample of -2 becomes 0xFFFE and is written as
    // FE, then FF.
    const auto u = static_cast<std::uint16_t>(v);
    data[2 * std::size_t{i}] = static_cast<std::uint8_t>(u & 0xff);
    data[2 * std::size_t{i} + 1] = static_cast<std::uint8_t>(u >> 8);
  }
  fs::create_directories(path.parent_path());
  using ks_test::operator+;
  ks_test::write_file(path, ks_test::wave(ks_test::chunk("fmt ", ks_test::fmt(1, rate, 2, 16)) +
                                          ks_test::chunk("data", data)));
}

// The page's end of a streaming channel: keeps every message.
class RecordingSink final : public kestrun::run::ChannelSink {
 public:
  // The span only views the sender's memory, so the bytes are copied before returning. The lock
  // lets a sender's thread deliver while the test thread reads.
  bool deliver(std::span<const std::uint8_t> bytes) override {
    const std::lock_guard lock(mutex_);
    messages_.emplace_back(bytes.begin(), bytes.end());
    return true;
  }
  // Returns a copy made under the lock, so a test can walk through it, or compare its size with a
  // later call, without being disturbed by new deliveries.
  [[nodiscard]] std::vector<std::vector<std::uint8_t>> messages() const {
    const std::lock_guard lock(mutex_);
    return messages_;
  }

 private:
  // Mutable so that the const reader can take the lock too.
  mutable std::mutex mutex_;
  std::vector<std::vector<std::uint8_t>> messages_;
};

std::string sketch_args(std::int64_t id) { return json{{"fileId", id}}.dump(); }
// This command takes its fields nested under "request", unlike the flat arguments of the sketch
// and sync commands. The spectrogram is requested in each call, and a test that doesn't care about
// width gets 256 columns.
std::string window_args(std::int64_t id, std::uint64_t from, std::uint64_t to, std::uint32_t columns = 256) {
  return json{{"request", {{"fileId", id}, {"fromSample", from}, {"toSample", to}, {"columns", columns}, {"spectro", true}}}}
      .dump();
}
std::string sync_args(std::int64_t id, std::uint64_t from, std::uint64_t to) {
  return json{{"fileId", id}, {"fromSample", from}, {"toSample", to}}.dump();
}

// A catalogued tone of `seconds` in the library "Lib", written where the catalogue says it is.
struct Sound {
  std::int64_t id = 0;
  fs::path path;
};
// Adds the catalogue row first and then writes the tone at the matching place on disk. The path is
// fixed to the "Lib" folder, so `library` must be the id of a library added under that name.
Sound catalogued(CommandHost& host, std::int64_t library, const std::string& rel, double seconds) {
  Sound s{host.add_file(library, rel), host.temp() / "Lib" / rel};
  write_tone(s.path, seconds);
  return s;
}

kestrun::state::Opened& opened(CommandHost& host) {
  auto o = host.state().opened();
  // The error text is read only when opening failed, as a successful result has none to give.
  EXPECT_TRUE(o) << (o ? "" : o.error());
  // The first dereference unwraps the result and the second follows the pointer in it. The caller
  // gets a reference into the host's state, so the host must outlive it.
  return **o;
}

TEST(PreviewSketch, AStoredSketchAnswersAtOnceWithItsFrameAndNoPartial) {
  CommandHost host;
  const auto lib = host.add_library("Lib");
  const auto sound = catalogued(host, lib, "a.wav", 1.0);
  auto& o = opened(host);
  // Runs the analysis directly on the cache, outside the command path, which yields both the
  // sketch and the key it is stored under. Putting that pair into the preview service's store lets
  // the command find the sketch ready.
  const auto stored = o.cache->sketch_pass(sound.path, {});
  ASSERT_TRUE(stored);
  o.preview->store()->put(stored->key, stored->sketch);

  auto sink = std::make_shared<RecordingSink>();
  const Answer a = host.invoke("get_sketch", sketch_args(sound.id), "main", sink);
  ASSERT_EQ(a.form, Answer::Form::bytes) << a.text;
  // Comparing the whole frame byte for byte shows that the stored sketch was sent, and the empty
  // sink shows that no progress was reported on the way.
  EXPECT_EQ(a.bytes, stored->sketch.to_frame());
  EXPECT_TRUE(sink->messages().empty());
}

// One long file, never analysed: four sketch requests wait on its pass, and with the pool capped
// at two another command still gets a thread; the first request's channel gets the partials.
TEST(PreviewSketch, ALongFileSendsGrowingPartialsThenTheFinalAndHoldsNoPoolThread) {
  HostOptions options;
  options.pool_threads = 2;
  CommandHost host(options);
  const auto lib = host.add_library("Lib");
  const auto sound = catalogued(host, lib, "long.wav", 600.0);

  auto sink = std::make_shared<RecordingSink>();
  // The first request keeps its own sink for the checks on partials. The other three get separate
  // ones, so their messages can't mix into the sequence checked below.
  std::vector<std::shared_ptr<CommandHost::Pending>> sketches;
  sketches.push_back(host.send("get_sketch", sketch_args(sound.id), "main", sink));
  for (int i = 0; i < 3; ++i) sketches.push_back(host.send("get_sketch", sketch_args(sound.id), "main",
                                                           std::make_shared<RecordingSink>()));
  const auto tags = host.send("list_tags");
  // Waits for the tag list alone, leaving the sketches free to be still running. If waiting
  // sketches held threads, four of them would fill the pool of two and this command would have to
  // wait for the pass to end.
  host.settle({tags});
  EXPECT_EQ(tags->answer, Answer::json("[]"));
  // The check proves something only if the two kinds of work overlapped, so at least one sketch
  // must still be unanswered at this point.
  int waiting = 0;
  for (const auto& p : sketches) waiting += p->done ? 0 : 1;
  EXPECT_GT(waiting, 0) << "the pass ended before the other command: the file is too short to show it";

  // All four requests must end with a full frame, including the three that joined a pass already
  // under way.
  host.settle(sketches);
  for (const auto& p : sketches) ASSERT_EQ(p->answer.form, Answer::Form::bytes) << p->answer.text;
  const json final_header = header(sketches[0]->answer.bytes);
  ASSERT_TRUE(final_header.is_object());
  EXPECT_EQ(final_header["readyColumns"], final_header["columns"]);
  EXPECT_EQ(final_header["readyColors"], final_header["colors"]);

  const auto partials = sink->messages();
  ASSERT_FALSE(partials.empty());
  // These hold the counts from the previous partial. Each new partial must be equal or higher, so
  // progress may stand still between two messages but can't go back.
  std::uint64_t columns = 0;
  std::uint64_t colors = 0;
  bool some_colours_missing = false;
  for (std::size_t i = 0; i < partials.size(); ++i) {
    SCOPED_TRACE(i);
    const json h = header(partials[i]);
    ASSERT_TRUE(h.is_object());
    EXPECT_EQ(h["columns"], final_header["columns"]);
    EXPECT_EQ(arrays_size(partials[i]), arrays_size(sketches[0]->answer.bytes));  // full size, partly filled
    EXPECT_GE(h["readyColumns"].get<std::uint64_t>(), columns);
    EXPECT_GE(h["readyColors"].get<std::uint64_t>(), colors);
    columns = h["readyColumns"];
    colors = h["readyColors"];
    // Gathers over the loop whether at least one partial arrived with colours still unfinished.
    // Without it, a service that sent only complete frames would pass the other checks.
    some_colours_missing |= colors < h["colors"].get<std::uint64_t>();
  }
  EXPECT_TRUE(some_colours_missing) << "no partial came before the colours were done";
  // The channel closed with the answer: nothing reaches the page after the final frame.
  EXPECT_EQ(sink->messages().size(), partials.size());
}

TEST(PreviewWindow, OfTwoQuickRequestsTheFirstIsCancelledAndTheSecondAnswered) {
  HostOptions options;  // one worker and one pool thread: the two requests reach the service in order
  options.workers = 1;
  options.pool_threads = 1;
  CommandHost host(options);
  const auto lib = host.add_library("Lib");
  const auto sound = catalogued(host, lib, "w.wav", 30.0);

  // Both requests are sent without waiting between them, so the second can replace the first
  // before it is answered. Settling after the first send would let it finish and leave nothing to
  // cancel.
  const auto first = host.send("get_preview_window", window_args(sound.id, 0, 16000));
  const auto second = host.send("get_preview_window", window_args(sound.id, 16000, 48000, 512));
  host.settle({first, second});
  EXPECT_EQ(first->answer, Answer::error("cancelled"));
  ASSERT_EQ(second->answer.form, Answer::Form::bytes) << second->answer.text;
  const json h = header(second->answer.bytes);
  // The range and width differ from the first request's 0 to 16000 and 256 columns, so these
  // values show that the frame belongs to the second request.
  EXPECT_EQ(h["fromFrame"], 16000);
  EXPECT_EQ(h["toFrame"], 48000);
  EXPECT_EQ(h["columns"], 512);
}

TEST(PreviewCommands, WithoutACatalogueEveryOneAnswersTheStoredOpenError) {
  HostOptions options;
  options.broken_catalogue = true;
  CommandHost host(options);
  // A precondition: the host must really have failed to open its catalogue. The text is then
  // copied, as it is the answer expected from each command below.
  ASSERT_TRUE(host.state().open_error());
  const std::string open_error = *host.state().open_error();
  const auto loose = host.temp() / "loose" / "l.wav";
  write_tone(loose, 0.5);
  // Opening a loose file works even without a catalogue, which provides a valid listed id for the
  // cases below.
  const json opened_loose = parsed(host.invoke("open_external", json{{"paths", {loose.string()}}}.dump()));
  ASSERT_EQ(opened_loose["files"].size(), 1u);
  const std::int64_t loose_id = opened_loose["files"][0]["id"];

  struct Case {
    std::string command;
    std::string args;
  };
  // The file commands appear twice, with a catalogue id and with the loose id. Both must give the
  // open error, so even a file that needs no catalogue row isn't previewed while the catalogue is
  // unavailable.
  const Case cases[] = {
      {"get_sketch", sketch_args(1)},
      {"get_sketch", sketch_args(loose_id)},
      {"get_preview_window", window_args(1, 0, 100)},
      {"get_preview_window", window_args(loose_id, 0, 100)},
      {"get_sync_point", sync_args(1, 0, 100)},
      {"get_sync_point", sync_args(loose_id, 0, 100)},
      {"warm_previews", json{{"fileIds", {1, 2}}}.dump()},
      {"cache_usage", "{}"},
      {"cache_info", "{}"},
      {"clear_cache", "{}"},
      {"clear_cache_gently", "{}"},
      {"reveal_cache", "{}"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.command + " " + c.args);
    EXPECT_EQ(host.invoke(c.command, c.args, "main", std::make_shared<RecordingSink>()), Answer::error(open_error));
  }
}

TEST(PreviewCommands, ALooseFileIsPreviewedWhileListedThenClosed) {
  CommandHost host;
  const auto loose = host.temp() / "loose" / "l.wav";
  write_tone(loose, 1.0);
  const json first = parsed(host.invoke("open_external", json{{"paths", {loose.string()}}}.dump()));
  const std::int64_t id = first["files"][0]["id"];

  const auto sink = std::make_shared<RecordingSink>();
  EXPECT_EQ(host.invoke("get_sketch", sketch_args(id), "main", sink).form, Answer::Form::bytes);
  EXPECT_EQ(host.invoke("get_preview_window", window_args(id, 0, 8000)).form, Answer::Form::bytes);
  // The range covers the whole file, one second at 16000 frames. The tone is written with format
  // and data chunks only, so there is no marker to find and the field must be null.
  const Answer sync = host.invoke("get_sync_point", sync_args(id, 0, 16000));
  ASSERT_EQ(sync.form, Answer::Form::json) << sync.text;
  EXPECT_TRUE(parsed(sync)["marker"].is_null());

  // Twenty newer loose files push it out of the list.
  json others = json::array();
  for (int i = 0; i < 20; ++i) {
    const auto p = host.temp() / "loose" / ("o" + std::to_string(i) + ".wav");
    kestrun::testing::write_wav(p, 100);
    others.push_back(p.string());
  }
  // All twenty must be accepted, otherwise the first file might still be listed and the refusals
  // below would prove nothing.
  ASSERT_EQ(parsed(host.invoke("open_external", json{{"paths", others}}.dump()))["files"].size(), 20u);
  const std::string closed = wire("app.externalClosed");
  // The same id and arguments succeeded above, so the only thing that has changed is the file's
  // place in the list. The file itself is still on disk.
  EXPECT_EQ(host.invoke("get_sketch", sketch_args(id), "main", sink), Answer::error(closed));
  EXPECT_EQ(host.invoke("get_preview_window", window_args(id, 0, 8000)), Answer::error(closed));
  EXPECT_EQ(host.invoke("get_sync_point", sync_args(id, 0, 16000)), Answer::error(closed));
}

TEST(PreviewSync, ARangeHoldingAMarkerNamesItAndAnotherHasNoMarker) {
  CommandHost host;
  const auto lib = host.add_library("Lib");
  const auto sound = catalogued(host, lib, "m.wav", 2.0);
  // The marker sits at sample 8000, half a second into a file of 32000 samples. It is written
  // straight into the row, since the sound file itself carries none.
  host.exec("UPDATE files SET markers = '[{\"at\":8000,\"name\":\"удар\"}]' WHERE id = " + std::to_string(sound.id));
  // The service looks for sync points in the selected file only: the page selects it first.
  ASSERT_EQ(host.invoke("get_sketch", sketch_args(sound.id), "main", std::make_shared<RecordingSink>()).form,
            Answer::Form::bytes);

  struct Case {
    std::uint64_t from, to;
    json want_marker;
  };
  // The first range, 4000 to 12000, holds the marker at 8000. The second starts at 16000, well
  // past it, so its expected value is JSON null.
  const Case cases[] = {{4000, 12000, "удар"}, {16000, 30000, nullptr}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.from);
    const json got = parsed(host.invoke("get_sync_point", sync_args(sound.id, c.from, c.to)));
    EXPECT_EQ(got["marker"], c.want_marker) << got;
    if (c.want_marker.is_string()) {
      EXPECT_EQ(got["kind"], "marker");
      EXPECT_EQ(got["sample"], 8000);
    } else {
      // Without a marker the service may still choose another kind of sync point, so the test
      // excludes only the marker kind and doesn't fix the sample.
      EXPECT_NE(got["kind"], "marker");
    }
  }
}

TEST(PreviewCommands, ResolutionFailuresAnswerTheirTexts) {
  CommandHost host;
  const auto lib = host.add_library("Lib");
  const auto broken = host.add_file(lib, "broken.wav");
  host.exec("UPDATE files SET error = 'заголовок не читается' WHERE id = " + std::to_string(broken));
  struct Case {
    std::string command;
    std::string args;
    Answer want;
  };
  // Each case fails at a different point: 999 has no row, the broken file has a row with a stored
  // error, and the negative id is treated as a loose file that isn't listed. The stored error is
  // prefixed with the file name without its extension, so "broken.wav" gives "broken: ".
  const Case cases[] = {
      {"get_sketch", sketch_args(999), Answer::error(wire("app.noFile"))},
      {"get_preview_window", window_args(999, 0, 10), Answer::error(wire("app.noFile"))},
      {"get_sync_point", sync_args(broken, 0, 10), Answer::error("broken: заголовок не читается")},
      {"get_sketch", sketch_args(-7), Answer::error(wire("app.externalClosed"))},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.command + " " + c.args);
    EXPECT_EQ(host.invoke(c.command, c.args, "main", std::make_shared<RecordingSink>()), c.want);
  }
}

TEST(PreviewWarm, NothingWarmableAnswersNullAndEmptiesTheVisibleQueue) {
  CommandHost host;
  const auto lib = host.add_library("Lib");
  const auto a = catalogued(host, lib, "a.wav", 0.5);
  const auto b = catalogued(host, lib, "b.wav", 0.5);
  auto& preview = *opened(host).preview;
  // Both ways of having nothing to warm are tried: an empty list, and a list whose ids are loose
  // or absent from the catalogue.
  for (const json& ids : {json::array(), json{-1, -2, 99999}}) {
    SCOPED_TRACE(ids.dump());
    // Warming two real files first gives the visible queue something to hold in each round. The
    // second call must then replace that work with nothing, not merely ignore the useless ids.
    ASSERT_EQ(host.invoke("warm_previews", json{{"fileIds", {a.id, b.id}}}.dump()), Answer::null());
    EXPECT_EQ(host.invoke("warm_previews", json{{"fileIds", ids}}.dump()), Answer::null());
    EXPECT_EQ(preview.visible_pending(), 0u);
  }
}

TEST(PreviewCache, FiguresFollowTheCacheAndTheSettings) {
  CommandHost host;
  auto& cache = *opened(host).cache;
  // The answer is an array of used bytes and limit. The braces build an array here because the
  // first element is a number, not a string that could be taken for a key.
  EXPECT_EQ(parsed(host.invoke("cache_usage")), (json{0, cache.limit()}));

  ASSERT_EQ(host.invoke("save_settings", json{{"settings", {{"cacheLimitGb", 3}}}}.dump()).form, Answer::Form::json);
  const json info = parsed(host.invoke("cache_info"));
  // Widened before the shift, because 3 shifted by 30 is 3,221,225,472 and doesn't fit a signed
  // 32-bit int. The new limit must show in both commands without reopening the host.
  EXPECT_EQ(info["limitBytes"], std::uint64_t{3} << 30);
  EXPECT_EQ(info["detailsBytes"], 0);
  EXPECT_EQ(info["folder"], cache.dir().string());
  EXPECT_EQ(parsed(host.invoke("cache_usage")), (json{0, std::uint64_t{3} << 30}));

  // Details written by an analysis count, and clearing frees them.
  const auto lib = host.add_library("Lib");
  const auto sound = catalogued(host, lib, "a.wav", 2.0);
  // The window spans the whole file, 2 seconds or 32000 samples, and its analysis leaves details
  // in the cache for the figures below.
  ASSERT_EQ(host.invoke("get_preview_window", window_args(sound.id, 0, 32000)).form, Answer::Form::bytes);
  const std::uint64_t used = parsed(host.invoke("cache_usage"))[0];
  EXPECT_GT(used, 0u);
  // The freed amount may exceed the figure read a moment earlier, so only a lower bound is
  // checked. The zero usage afterwards is exact.
  EXPECT_GE(parsed(host.invoke("clear_cache")).get<std::uint64_t>(), used);
  EXPECT_EQ(parsed(host.invoke("cache_usage"))[0], 0);
}

TEST(PreviewCache, RevealMakesAMissingCacheFolderAgainAndShowsIt) {
  CommandHost host;
  // Removed only once the preview service made it: a file it writes there meanwhile stops the removal.
  const fs::path folder = kestrun::testing::settled_cache_folder(opened(host).cache->dir());
  fs::remove_all(folder);
  EXPECT_EQ(host.invoke("reveal_cache"), Answer::null());
  EXPECT_TRUE(fs::is_directory(folder));
  // Comparing the full list checks the folder and also that it was shown exactly once.
  EXPECT_EQ(host.platform().sim_desktop.revealed(), std::vector<fs::path>{folder});
}

}  // namespace
