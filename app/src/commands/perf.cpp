/*
 * Serves a timing script: it reads measurement records and counters, looks at or raises the main
 * window, checks the sandbox and stores the final report. Record and counter queries answer
 * synchronously. Window work is posted to the main loop through on_main, which brings the result
 * back over a oneshot channel, while catalogue and file work goes through off_main. The services
 * and the clock come from the shared hookup. Finishing is the last call of a run, since it asks
 * the application to exit once the report is written.
 */
#include "commands/perf.hpp"

// g++ 12 takes Asio's sized delete of a coroutine frame for a mismatch with its frame new (a
// known false positive of -Wmismatched-new-delete on coroutine frames, seen in the tsan build).
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <system_error>
#include <utility>
#include <vector>

#include "commands/files.hpp"
#include "commands/frame.hpp"
#include "contract/dispatch.hpp"
#include "ks_audio/service.hpp"
#include "ks_core/durable_file.hpp"
#include "ks_core/json.hpp"
#include "ks_core/json_write.hpp"
#include "ks_core/log.hpp"
#include "ks_core/text.hpp"
#include "ks_index/catalogue/db.hpp"
#include "ks_index/history/history.hpp"  // completes the state's history records
#include "ks_runtime/channel.hpp"
#include "ks_runtime/clock.hpp"
#include "ks_runtime/race.hpp"
#include "ks_runtime/task.hpp"
#include "measure/perf.hpp"
#include "platform/services.hpp"
#include "platform/windows.hpp"
#include "state/state.hpp"

namespace kestrun::commands {
namespace {

namespace fs = std::filesystem;

constexpr std::string_view kTarget = "kestrun::perf";
constexpr std::string_view kOff = "замер выключен";
constexpr std::string_view kNoMainWindow = "нет главного окна";
constexpr std::string_view kMainLabel = "main";
// The longest window_sight waits for the main thread. bring_front waits without a limit.
constexpr auto kSightWait = std::chrono::seconds(2);


template <class T>
run::Answer list_answer(const std::vector<T>& records) {
  // Each record's to_json text goes in raw, without quoting or escaping, so it must be a complete
  // JSON value by itself.
  return run::Answer::json(json_list(records, [](ks_core::json::Writer& w, const T& r) { w.raw(r.to_json()); }));
}

// The keys are the camel-case names the script reads, so renaming a field of PreviewStats must not
// change them.
std::string preview_stats_json(const ks_audio::service::PreviewStats& s) {
  ks_core::json::Writer w;
  w.begin_object()
      .key("passesStarted")
      .integer(s.passes_started)
      .key("passesFinished")
      .integer(s.passes_finished)
      .key("passesCancelled")
      .integer(s.passes_cancelled)
      .key("windowsBuilt")
      .integer(s.windows_built)
      .key("windowsCancelled")
      .integer(s.windows_cancelled)
      .key("maxPassQueue")
      .integer(s.max_pass_queue)
      .key("lowStarted")
      .integer(s.low_started)
      .key("lowFinished")
      .integer(s.low_finished)
      .key("lowStartedWhileBusy")
      .integer(s.low_started_while_busy)
      .key("lowAudioSeconds")
      .integer(s.low_audio_seconds)
      .key("quickSketches")
      .integer(s.quick_sketches)
      .end_object();
  return std::move(w).take();
}

// Answers null, not an error, when the state has nothing opened or what is opened has no preview.
// A script can therefore ask at any moment and must accept null.
run::Answer preview_stats(run::Call& call) {
  auto opened = call.state->opened();
  if (!opened || !(*opened)->preview) return run::Answer::null();
  return run::Answer::json(preview_stats_json((*opened)->preview->stats()));
}

const ks_runtime::Clock& clock_of(const Hookup& hookup) {
  // Static because a reference to it is returned: it has to outlive the coroutine that sleeps on
  // it. A clock set in the hookup takes its place, and must live as long.
  static const ks_runtime::SteadyClock steady;
  return hookup.clock != nullptr ? *hookup.clock : steady;
}

// Runs fn(windows) on the main thread and gives its result; none when the loop is gone or the
// answer did not come before `limit` (none: no limit).
template <class T, class F>
ks_runtime::Task<std::optional<T>> on_main(run::App& app, platform::Windows& windows, F fn,
                                           std::optional<std::chrono::milliseconds> limit) {
  auto [sender, receiver] = ks_runtime::oneshot<T>();
  // The closure owns `fn` and the sender but only refers to `windows`. After a timeout it is still
  // in the loop's queue and runs later, so `windows` must outlive that turn, not just this
  // coroutine, and `fn` must not refer to the caller's locals.
  const bool posted = app.post([&windows, fn = std::move(fn), sender = std::move(sender)]() mutable {
    (void)sender.send(fn(windows));
  });
  // The loop no longer takes work, so waiting on the receiver would be pointless.
  if (!posted) co_return std::nullopt;
  // The receiver is a parameter, not a capture: a coroutine's parameters are kept in its own
  // frame, while a lambda's captures stay in the lambda object, which may be gone when the
  // coroutine resumes.
  auto receive = [](ks_runtime::OneshotReceiver<T> r) -> ks_runtime::Task<std::optional<T>> {
    auto got = co_await r.receive();
    if (!got) co_return std::nullopt;
    co_return std::move(*got);
  };
  if (!limit) co_return co_await receive(std::move(receiver));
  // Whichever ends first decides. With a limit of 2 s, a result after 0.5 s is returned and one
  // after 3 s is lost, the caller having had none at 2 s.
  auto raced = co_await ks_runtime::race(receive(std::move(receiver)), clock_of(hooked()).sleep_for(*limit));
  if (!raced) co_return std::nullopt;
  co_return std::move(*raced);
}

ks_runtime::Task<run::Answer> window_sight(run::Call call) {
  auto* services = hooked().services;
  if (services == nullptr) co_return run::Answer::error(not_hooked());
  // The four values in one turn of the loop, so they describe one moment.
  auto read = [](platform::Windows& w) -> std::optional<WindowSight> {
    if (!w.exists(kMainLabel)) return std::nullopt;
    return WindowSight{w.visible(kMainLabel), w.minimised(kMainLabel), w.on_screen(kMainLabel), w.focused(kMainLabel)};
  };
  // The result has two layers: the outer one is empty when the main thread gave no answer in time,
  // the inner one when it answered that there is no main window. They are handled differently
  // below.
  auto got = co_await on_main<std::optional<WindowSight>>(*call.app, services->windows(), read, kSightWait);
  // The defaults describe a window nobody can see: minimized true, the other three false.
  if (!got) co_return run::Answer::json(WindowSight{}.to_json());  // no answer: what a failed query gives
  if (!*got) co_return run::Answer::error(std::string(kNoMainWindow));
  co_return run::Answer::json((*got)->to_json());
}

ks_runtime::Task<run::Answer> bring_front(run::Call call) {
  auto* services = hooked().services;
  if (services == nullptr) co_return run::Answer::error(not_hooked());
  auto raise = [](platform::Windows& w) -> Outcome<void> {
    if (!w.exists(kMainLabel)) return std::unexpected(std::string(kNoMainWindow));
    auto raised = w.bring_to_front(kMainLabel);  // un-minimises, shows and focuses
    // Errors in these commands are plain display text, so the message is not coded as it is in the
    // library commands.
    if (!raised) return std::unexpected(raised.error().display());
    return {};
  };
  // No limit here: raising changes the window, and giving up early would report a failure for
  // something that may still happen.
  auto got = co_await on_main<Outcome<void>>(*call.app, services->windows(), raise, std::nullopt);
  // None can only mean that the main loop gave no result, and it is answered with the same text as
  // a missing window.
  if (!got) co_return run::Answer::error(std::string(kNoMainWindow));
  co_return answer(std::move(*got));
}

// Passes when every library in the catalogue lies within the measurement folder, and then answers
// that folder's real path. A catalogue with no libraries passes too. Outside the mode it answers
// before touching the environment or the catalogue.
ks_runtime::Task<run::Answer> check_sandbox(run::Call call, bool mode) {
  if (!mode) co_return run::Answer::error(std::string(kOff));
  auto work = [state = call.state]() -> Outcome<std::string> {
    const std::string missing = "нет KS_PERF_FOLDER";
    const auto folder = perf::read_variable("KS_PERF_FOLDER");
    if (!folder) return std::unexpected(missing);
    std::error_code ec;
    // Resolves links and dot segments and requires the folder to exist. If /tmp/p is a link to
    // /data/p, libraries are compared with /data/p. A folder that cannot be resolved is reported
    // just as an unset variable is.
    const auto real = fs::canonical(fs::path(*folder), ec);
    if (ec) return std::unexpected(missing);
    auto index = state->index();
    if (!index) return std::unexpected(std::move(index.error()));
    const auto libraries = (*index)->libraries();
    if (!libraries) return std::unexpected(libraries.error().display());
    // The first library found outside ends the check, and its path is named in the error.
    for (const auto& library : *libraries)
      if (!perf::within(fs::path(library.root_path), real))
        return std::unexpected("в песочнице библиотека вне папки замера: " + library.root_path +
                               " — нужна пустая KS_DATA_DIR");
    // Written as a JSON string, so quotes or backslashes in the path are escaped.
    ks_core::json::Writer w;
    w.string(real.string());
    return std::move(w).take();
  };
  co_return answer(co_await off_main(std::move(work)));
}

// The report as the script sent it: a string's own text, any other value as its JSON.
std::string report_text(const std::string& json) {
  // A report of "a\nb" in JSON quotes becomes two lines of text, while {"n":1} is stored as it
  // stands. Text that does not parse as JSON is returned unchanged as well, so a report is never
  // refused for its form.
  auto parsed = ks_core::json::parse(json);
  if (parsed && parsed->is_string()) return parsed->get<std::string>();
  return json;
}

ks_runtime::Task<run::Answer> finish(run::Call call, bool mode) {
  if (!mode) co_return run::Answer::error(std::string(kOff));
  // The report is decoded here, before the work is handed over, and the lambda then owns the text.
  auto work = [report = report_text(call.args.get<std::string>("report"))]() -> Outcome<std::string> {
    const auto path = perf::read_variable("KS_PERF_OUT");
    if (!path) return std::unexpected(std::string("не задан KS_PERF_OUT"));
    // Made as every other output is: a new file beside the name, then renamed over it, so a link
    // at the name is replaced, never written through.
    if (auto written = ks_core::durable_file::replace(*path, report, 0666); !written)
      return std::unexpected(ks_core::text::path_text(written.error().path) + ": " + written.error().error.message());
    // The path is handed back for the log line below. The page itself gets null.
    return *path;
  };
  auto written = co_await off_main(std::move(work));
  // A failed write returns here, so the program keeps running and the script can see the error.
  if (!written) co_return run::Answer::error(std::move(written.error()));
  ks_core::log::info(kTarget, "отчёт замера записан", {{"path", *written}});
  // Reached only once the report stands under its final name, so an exit code of 0 from here goes
  // with a written report.
  call.app->exit(0);
  co_return run::Answer::null();
}

}  // namespace

std::string WindowSight::to_json() const {
  ks_core::json::Writer w;
  w.begin_object()
      .key("visible")
      .boolean(visible)
      .key("minimized")
      .boolean(minimized)
      .key("onScreen")
      .boolean(on_screen)
      .key("focused")
      .boolean(focused)
      .end_object();
  return std::move(w).take();
}

// `mode` is captured by value because the bodies are called long after this function returns. The
// two lambdas that use it are plain functions handing it on as a parameter, so the coroutines keep
// their own copy.
void register_perf_commands(run::Bodies& bodies, bool mode) {
  (void)bodies.register_sync("perf_audio_starts", [](run::Call&) { return list_answer(perf::AUDIO_STARTS().copy()); });
  (void)bodies.register_sync("perf_joystick", [](run::Call&) { return list_answer(perf::JOYSTICK().copy()); });
  (void)bodies.register_sync("perf_native_stalls", [](run::Call&) { return list_answer(perf::NATIVE_STALLS().copy()); });
  (void)bodies.register_sync("perf_underruns", [](run::Call&) {
    // Relaxed is enough: the counter is read by itself, and no other data is read on the strength
    // of its value.
    return run::Answer::json(std::to_string(perf::UNDERRUNS().load(std::memory_order_relaxed)));
  });
  (void)bodies.register_sync("perf_preview_stats", preview_stats);
  (void)bodies.register_async("perf_window_sight", window_sight);
  (void)bodies.register_async("perf_bring_front", bring_front);
  (void)bodies.register_async("perf_check_sandbox", [mode](run::Call call) { return check_sandbox(std::move(call), mode); });
  (void)bodies.register_async("perf_finish", [mode](run::Call call) { return finish(std::move(call), mode); });
}

}  // namespace kestrun::commands

#pragma GCC diagnostic pop
