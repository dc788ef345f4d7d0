/*
 * Checks the settings record and its store through their whole path: JSON is migrated, read,
 * sanitised, and written back by way of a temporary file. The table tests describe a record as an
 * edit of the defaults and compare whole records, so a change to an unrelated field shows too. The
 * store tests add saves from several threads, changes queued for the writer, numbered saves and
 * publishing. Recorder and HeldSync replace the file calls of the process to log, fail or hold a
 * save. That replacement is shared state, so one of them at a time may be installed, and it is put
 * back when its object goes.
 */
#include "settings/settings.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <cmath>
#include <condition_variable>
#include <fstream>
#include <future>
#include <iterator>
#include <limits>
#include <map>
#include <mutex>
#include <optional>
#include <set>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "ks_core/durable_file.hpp"
#include "ks_core/json.hpp"
#include "ks_core/log.hpp"
#include "ks_core/testing/temp_dir.hpp"
#include "ks_core/testing/test_data.hpp"

namespace kestrun::settings {
// Whole records print as their JSON, so a failing comparison shows both.
void PrintTo(const Settings& s, std::ostream* os) { *os << s.to_json(); }
}  // namespace kestrun::settings

namespace {

namespace fs = std::filesystem;
namespace json = ks_core::json;
namespace durable_file = ks_core::durable_file;
using namespace kestrun::settings;
using ks_core::json::JsonError;
using ks_core::log::Level;
using ks_core::testing::TempDir;
using Kind = JsonError::Kind;
using Edit = void (*)(Settings&);

constexpr float kInf = std::numeric_limits<float>::infinity();
constexpr float kNaN = std::numeric_limits<float>::quiet_NaN();

// Edit is a plain function pointer, so the lambdas in the tables cannot capture. A null edit
// stands for the unchanged defaults, both as input and as the expected result.
Settings edited(Edit edit) {
  Settings s = Settings::defaults();
  if (edit != nullptr) edit(s);
  return s;
}

// A file that is missing gives an empty string just as an empty file does; callers that care check
// for the file first.
std::string slurp(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

// Replaces the file's contents with exactly these bytes. Binary mode and the absence of an added
// newline matter to the tests that compare bytes; the file is closed on return.
void spit(const fs::path& p, std::string_view bytes) {
  std::ofstream out(p, std::ios::binary);
  out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
}

// Sorted, because a directory is listed in no particular order.
std::vector<std::string> names_in(const fs::path& dir) {
  std::vector<std::string> names;
  for (const auto& e : fs::directory_iterator(dir)) names.push_back(e.path().filename().string());
  std::sort(names.begin(), names.end());
  return names;
}

// Parses and reads, without migrating or sanitising, so a value out of its limits comes back as it
// was written.
std::expected<Settings, JsonError> read(std::string_view text) {
  const auto doc = json::parse(text);
  if (!doc) return std::unexpected(doc.error());
  return Settings::from_json(*doc);
}

// The expected message is written out by hand to pin its exact form. The path goes in without
// escaping, which suits the temporary paths used here.
const std::string kUnreadableWire(std::string_view path) {
  return R"({"code":"app.settingsUnreadable","params":{"path":")" + std::string(path) + R"("}})";
}
const std::string kNotSavedWire(std::string_view path) {
  return R"({"code":"app.settingsNotSaved","params":{"path":")" + std::string(path) + R"("}})";
}
constexpr std::string_view kKeysMoved = R"({"code":"app.joystickKeysMoved","params":{}})";

TEST(SettingsRead, EachKeyAndEachWholeRecordFailure) {
  struct Case {
    std::string_view text;
    Edit want;                  // applied to the defaults
    // The kind of failure expected, or none when the text reads. One wrong key fails the record;
    // there is no partial result to compare.
    std::optional<Kind> error;  // the whole record fails
  };
  // Whole numbers are judged by how they are written: 30.0 and 1e2 are refused although their
  // values are whole. 4294967295 is the largest 32-bit value and reads; 4294967296 is one more and
  // does not. Null is refused for a key that must have a value and accepted for one that may be
  // empty, such as exportFolder.
  const Case cases[] = {
      {"{}", nullptr, {}},
      // Unknown keys are skipped; missing keys keep the defaults (ru, not the system language).
      {R"({"language": "en", "foo": 1})", [](Settings& s) { s.language = Language::en; }, {}},
      {R"({"historyDays": -5})", nullptr, Kind::out_of_range},
      {R"({"historyDays": 4294967296})", nullptr, Kind::out_of_range},
      {R"({"historyDays": 3.5})", nullptr, Kind::wrong_type},
      {R"({"historyDays": 30.0})", nullptr, Kind::wrong_type},
      {R"({"coverTileSize": 1e2})", nullptr, Kind::wrong_type},
      {R"({"historyDays": 4294967295})", [](Settings& s) { s.history_days = 4294967295u; }, {}},
      {R"({"previewMode": "both"})", nullptr, Kind::invalid_value},
      {R"({"previewMode": "spectro"})", [](Settings& s) { s.preview_mode = PreviewMode::spectro; }, {}},
      {R"({"handles": null})", nullptr, Kind::wrong_type},
      {R"({"language": null})", nullptr, Kind::wrong_type},
      {R"({"fades": null})", nullptr, Kind::wrong_type},
      {R"({"columns": null})", nullptr, Kind::wrong_type},
      {R"({"autoAudition": 1})", nullptr, Kind::wrong_type},
      {R"({"gainSnapsDb": [1, "x"]})", nullptr, Kind::wrong_type},
      {R"({"leftPanel": {"collapsed": [1]}})", nullptr, Kind::wrong_type},
      {R"({"channelFit": {"stereoToMono": "middle"}})", nullptr, Kind::invalid_value},
      {R"({"clickGuard": "ms3"})", nullptr, Kind::invalid_value},
      {"[]", nullptr, Kind::wrong_type},
      {R"({"exportFolder": null})", nullptr, {}},
      {R"({"exportFolder": ""})", [](Settings& s) { s.export_folder = ""; }, {}},
      {R"({"handles": {"beforeMs": 100, "afterMs": 300}})", [](Settings& s) { s.handles.ms = 300.0; }, {}},
      {R"({"handles": {"ms": null, "frames": null, "afterMs": 120, "unit": "frames"}})",
       [](Settings& s) {
         // ms is null, so its value comes from afterMs; the null frames leave the default in
         // place.
         s.handles.ms = 120.0;
         s.handles.unit = kestrun::dto::HandleUnit::frames;
       },
       {}},
      // Only the record's own default differs between the panels; a read panel starts at 248.
      {R"({"rightPanel": {"visible": false}})",
       [](Settings& s) {
         s.right_panel.visible = false;
         s.right_panel.width = 248;
       },
       {}},
      {R"({"columns": [{"key": "name"}]})", nullptr, Kind::missing_key},
      {R"({"columns": [{"visible": true}]})", nullptr, Kind::missing_key},
      {R"({"columns": [{"key": "peak", "visible": false, "width": null}, {"key": "x", "visible": true, "width": 9}]})",
       [](Settings& s) {
         // Reading keeps the unfamiliar key x and the narrow width 9. Limits belong to
         // sanitized(), which would raise such a width to 28.
         s.columns = {{"peak", false, std::nullopt}, {"x", true, 9u}};
       },
       {}},
      {R"({"columns": [{"key": "peak", "visible": false, "width": -1}]})", nullptr, Kind::out_of_range},
      {R"({"joystickWindow": {"x": null, "y": -3.5}})", [](Settings& s) { s.joystick_window.y = -3.5; }, {}},
      {R"({"fades": {"preset": "P"}})",
       [](Settings& s) {
         // The single key preset fills both the fade in and the fade out; the crossfade keeps its
         // own default.
         s.fades.fade_in_preset = "P";
         s.fades.fade_out_preset = "P";
       },
       {}},
      {R"({"fades": {"crossfadePreset": null}})", [](Settings& s) { s.fades.crossfade_preset.reset(); }, {}},
      {R"({"afterSpot": {"down": null}, "neighbours": "overlay"})",
       [](Settings& s) {
         // An enum value may come as an object with one null member as well as a plain string:
         // "down" in the first form, "overlay" in the second.
         s.after_spot = ks_daw::AfterSpot::down;
         s.neighbours = ks_daw::NeighbourPolicy::overlay;
       },
       {}},
      {R"({"envelope": {"shape": "sCurve"}, "normalize": {"targetDbfs": -6}})",
       [](Settings& s) {
         s.envelope.shape = ks_spot::EnvelopeShape::s_curve;
         s.normalize.target_dbfs = -6.0f;
       },
       {}},
      {R"({"channelFit": {"surroundToMono": "centre"}})",
       [](Settings& s) { s.channel_fit.surround_to_mono = ks_core::channels::SurroundToMono::centre; },
       {}},
      {R"({"globalJoystick": {"up": "", "keysRevision": 2}, "gainSnapsDb": [], "cacheLimitGb": 0})",
       [](Settings& s) {
         // An empty string and an empty list are values of their own and do not bring the defaults
         // back. keysRevision 2 is the default already, so the edit does not name it.
         s.global_joystick.up = "";
         s.gain_snaps_db.clear();
         s.cache_limit_gb = 0.0;
       },
       {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    const auto got = read(c.text);
    if (c.error) {
      ASSERT_FALSE(got) << got->to_json();
      EXPECT_EQ(got.error().kind, *c.error) << got.error().display();
    } else {
      ASSERT_TRUE(got) << got.error().display();
      EXPECT_EQ(*got, edited(c.want));
    }
  }
}

TEST(SettingsWrite, DefaultsPrettyMatchTheGoldenFile) {
  // The expected file holds the complete pretty form, so a new key, another order of keys or
  // another default changes this text and needs the file to follow.
  const std::string text = Settings::defaults().to_json(/*pretty=*/true);
  EXPECT_EQ(text, slurp(ks_core::testing::test_data("settings/defaults.json")));
  EXPECT_TRUE(text.starts_with("{\n  \"language\": \"ru\","));
  EXPECT_TRUE(text.ends_with("\"clickGuard\": \"ms5\"\n}"));  // no newline after the brace
}

TEST(SettingsWrite, NumbersInTheirShortestFormAndUnknownKeysDropped) {
  Settings s = Settings::defaults();
  s.audition_gain_db = 0.1f;  // as a double this would be 0.10000000149011612
  s.export_folder = "/Звуки";
  const std::string text = s.to_json();
  EXPECT_NE(text.find(R"("auditionGainDb":0.1,)"), std::string::npos) << text;
  EXPECT_NE(text.find(R"("exportFolder":"/Звуки")"), std::string::npos) << text;
  const auto english = read(R"({"language": "en", "foo": 1})");
  ASSERT_TRUE(english);
  EXPECT_EQ(english->to_json().find("foo"), std::string::npos);
}

TEST(SettingsWrite, AnyRecordReadsBackAsItself) {
  // The values differ from the defaults or are awkward to write: an absent preset, fractions, a
  // negative position, an absent width. A field left out by the writer or the reader would then
  // show in the comparison.
  Settings s = Settings::defaults();
  s.language = Language::en;
  s.fades.fade_in_preset.reset();
  s.spectro_brightness = 1.7f;
  s.cache_limit_gb = 0.3;
  s.joystick_window = {true, 12.5, -40.0};
  s.columns = {{"name", true, 300u}, {"peak", false, std::nullopt}};
  s.right_panel.collapsed = {"facts", "tags"};
  // The quotes and the newline have to be escaped on the way out and restored on the way back.
  s.export_folder = "/tmp/\"x\"\n";
  s.click_guard = ClickGuard::off;
  for (const bool pretty : {false, true}) {
    SCOPED_TRACE(pretty);
    const auto back = read(s.to_json(pretty));
    ASSERT_TRUE(back) << back.error().display();
    EXPECT_EQ(*back, s);
  }
}

TEST(SettingsSanitize, EveryRuleOnItsField) {
  // Both edits start from the defaults. A null want means that the damaged field falls back to its
  // default, so a case names only what remains different.
  struct Case {
    std::string_view what;
    Edit input;
    Edit want;
  };
  // Finite values beyond a limit go to the nearer limit; values that are not finite are replaced
  // instead. Gain snaps show the whole treatment: -60.5 becomes -60, -3.001 rounds to -3 and
  // merges with it, and 100 and 1e9 both meet the upper limit and leave one entry. That makes nine
  // in ascending order, and the cut to eight drops the largest.
  const Case cases[] = {
      {"defaults are a fixed point", nullptr, nullptr},
      {"handle ms below, above, not finite",
       [](Settings& s) {
         // A negative length becomes 0. Frames are whole, so 2.5 has to be rounded as well as
         // limited.
         s.handles.ms = -5;
         s.handles.frames = 2.5;
       },
       [](Settings& s) {
         s.handles.ms = 0;
         s.handles.frames = 3;  // halves away from zero
       }},
      {"handle ms above", [](Settings& s) { s.handles.ms = 1e9; }, [](Settings& s) { s.handles.ms = 600000; }},
      {"handle not finite",
       [](Settings& s) {
         // Infinity is not taken for a very large value: ms becomes 0 and not the upper limit
         // 600000, and NaN frames become 10.
         s.handles.ms = std::numeric_limits<double>::infinity();
         s.handles.frames = std::numeric_limits<double>::quiet_NaN();
       },
       [](Settings& s) {
         s.handles.ms = 0;
         s.handles.frames = 10;
       }},
      {"handle frames above", [](Settings& s) { s.handles.frames = 1e7; },
       [](Settings& s) { s.handles.frames = 432000; }},
      {"cover tiles", [](Settings& s) { s.cover_tile_size = 500; }, [](Settings& s) { s.cover_tile_size = 160; }},
      {"cover tiles low", [](Settings& s) { s.cover_tile_size = 0; }, [](Settings& s) { s.cover_tile_size = 40; }},
      {"brightness and gain",
       [](Settings& s) {
         s.spectro_brightness = 0;
         s.audition_gain_db = -100;
       },
       [](Settings& s) {
         s.spectro_brightness = 0.25f;
         s.audition_gain_db = -60;
       }},
      {"brightness and gain not finite",
       [](Settings& s) {
         // A finite value out of range goes to its limit, as in the case before; one that is not
         // finite returns to the default.
         s.spectro_brightness = kNaN;
         s.audition_gain_db = kInf;
       },
       nullptr},
      {"preset names trimmed, blank ones none",
       [](Settings& s) {
         // Trimmed, this name equals the default one, so the expected edit does not mention it. A
         // name that is blank after trimming becomes no preset at all.
         s.fades.fade_in_preset = "  KS Lin In\t";
         s.fades.fade_out_preset = " ";
         s.fades.crossfade_preset = "\u3000";  // ideographic space: Unicode white space too
       },
       [](Settings& s) {
         s.fades.fade_out_preset.reset();
         s.fades.crossfade_preset.reset();
       }},
      {"fade lengths",
       [](Settings& s) {
         // 20000 is cut to 10000, and 10000 itself passes, so the limit belongs to the range.
         s.fades.sync.length = 20000;
         s.fades.crossfade.length = 10000;
       },
       [](Settings& s) {
         s.fades.sync.length = 10000;
         s.fades.crossfade.length = 10000;
       }},
      {"envelope 0", [](Settings& s) { s.envelope.ms = 0; }, [](Settings& s) { s.envelope.ms = 1; }},
      {"envelope long", [](Settings& s) { s.envelope.ms = 6000; }, [](Settings& s) { s.envelope.ms = 5000; }},
      {"normalize", [](Settings& s) { s.normalize.target_dbfs = 3; }, [](Settings& s) { s.normalize.target_dbfs = 0; }},
      {"normalize low", [](Settings& s) { s.normalize.target_dbfs = -30; },
       [](Settings& s) { s.normalize.target_dbfs = -24; }},
      {"normalize not finite", [](Settings& s) { s.normalize.target_dbfs = -kInf; }, nullptr},
      {"history 0", [](Settings& s) { s.history_days = 0; }, [](Settings& s) { s.history_days = 1; }},
      {"history long", [](Settings& s) { s.history_days = 1000; }, [](Settings& s) { s.history_days = 365; }},
      {"global keys trimmed, empty stays empty",
       [](Settings& s) {
         // " F13 " becomes "F13", which is the default and so is missing from the expected edit. A
         // blank key becomes an empty one and is not replaced by F14.
         s.global_joystick.up = " F13 ";
         s.global_joystick.down = "  ";
         s.global_joystick.keys_revision = 1;
       },
       [](Settings& s) {
         s.global_joystick.down = "";
         s.global_joystick.keys_revision = 1;  // passes unchanged
       }},
      {"window position not finite",
       [](Settings& s) {
         // The coordinates are judged separately: x returns to its default while y keeps its 5.
         s.joystick_window.x = std::numeric_limits<double>::infinity();
         s.joystick_window.y = 5;
       },
       [](Settings& s) { s.joystick_window.y = 5; }},
      {"gain snaps", [](Settings& s) { s.gain_snaps_db = {3, -3, -3.001f, 100, 1e9, -7.5, -12, -18, -24, -30, -60.5}; },
       [](Settings& s) { s.gain_snaps_db = {-60, -30, -24, -18, -12, -7.5, -3, 3}; }},
      {"pitch snaps, empty stays empty",
       [](Settings& s) {
         // 30 comes down to the limit 24, and the two values that are not finite are dropped. The
         // emptied gain list stays empty and is not filled with the defaults.
         s.pitch_snaps = {30, kNaN, 1.005f, -kInf};
         s.gain_snaps_db.clear();
       },
       [](Settings& s) {
         // 1.005f is 1.00499999…, but times 100 in single precision it is 100.5, so it rounds up.
         s.pitch_snaps = {1.01f, 24};
         s.gain_snaps_db.clear();
       }},
      {"preview height", [](Settings& s) { s.preview_height = 10; }, [](Settings& s) { s.preview_height = 148; }},
      {"preview height tall", [](Settings& s) { s.preview_height = 1000; },
       [](Settings& s) { s.preview_height = 900; }},
      {"hidden panel is not kept",
       [](Settings& s) {
         // The last flag is cleared because the panel is not visible; the case below has it set on
         // a visible panel, where it stays.
         s.left_panel = {false, 248, {}, true};
       },
       [](Settings& s) {
         s.left_panel = {false, 248, {}, false};
       }},
      {"panel width and sections",
       [](Settings& s) {
         // The width 100 is raised to 180, the second "b" is dropped and the names are sorted. The
         // other panel's 999 comes down to 560.
         s.left_panel = {true, 100, {"b", "a", "é", "z", "b"}, true};
         s.right_panel.width = 999;
       },
       [](Settings& s) {
         s.left_panel = {true, 180, {"a", "b", "z", "é"}, true};  // byte order: é is 0xC3…
         s.right_panel.width = 560;
       }},
      {"columns",
       [](Settings& s) {
         // Of two entries for name the first is kept, its width raised from 5 to 28. It comes out
         // visible although it was hidden, while the hidden peak in the next case stays hidden.
         // The tags column is dropped.
         s.columns = {{"name", false, 5u}, {"name", true, std::nullopt}, {"tags", true, {}}};
       },
       [](Settings& s) {
         s.columns = {{"name", true, 28u}};
       }},
      {"column widths",
       [](Settings& s) {
         // 5000 comes down to 1200. An absent width is no number to limit and stays absent.
         s.columns = {{"peak", false, 5000u}, {"star", true, std::nullopt}};
       },
       [](Settings& s) {
         s.columns = {{"peak", false, 1200u}, {"star", true, std::nullopt}};
       }},
      {"export folder blank", [](Settings& s) { s.export_folder = "  "; }, nullptr},
      // A leading blank makes the text a relative path, so it names no folder at all.
      {"export folder with blanks around", [](Settings& s) { s.export_folder = " /x y "; }, nullptr},
      {"gentle days", [](Settings& s) { s.cache_gentle_days = 0; }, [](Settings& s) { s.cache_gentle_days = 1; }},
      {"gentle days long", [](Settings& s) { s.cache_gentle_days = 5000; },
       [](Settings& s) { s.cache_gentle_days = 3650; }},
      {"cache limit", [](Settings& s) { s.cache_limit_gb = -1; }, [](Settings& s) { s.cache_limit_gb = 0; }},
      {"cache limit big", [](Settings& s) { s.cache_limit_gb = 2000; }, [](Settings& s) { s.cache_limit_gb = 1024; }},
      {"cache limit not finite", [](Settings& s) { s.cache_limit_gb = std::numeric_limits<double>::quiet_NaN(); },
       nullptr},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_EQ(edited(c.input).sanitized(), edited(c.want));
  }
}

// The folder was once trimmed, so a folder really named "Exports " was replaced by "Exports".
TEST(SettingsSanitize, TheExportFolderIsKeptByteForByteWhenAbsoluteAndDroppedOtherwise) {
  struct Case {
    std::string folder;
    std::optional<std::string> want;  // none: dropped with a warning
  };
  // Only the first character decides whether a path is absolute: "~" is not expanded, and a
  // leading blank makes the path relative. The last case passes its length of 8 because the text
  // would otherwise end at the zero byte; system calls end a path there too, so such a name could
  // not be used whole.
  const Case cases[] = {
      {"/srv/Exports ", "/srv/Exports "},
      {"/srv/ Exports", "/srv/ Exports"},
      {"/srv/Exports/", "/srv/Exports/"},
      {"/", "/"},
      {"", std::nullopt},
      {"Exports", std::nullopt},
      {"./Exports", std::nullopt},
      {"~/Exports", std::nullopt},
      {" /srv/Exports", std::nullopt},
      {std::string("/srv/a\0b", 8), std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.folder);
    Settings s;
    s.export_folder = c.folder;
    // One capture for each case, so the single warning counted below belongs to this folder.
    ks_core::log::ScopedCapture capture;
    EXPECT_EQ(std::move(s).sanitized().export_folder, c.want);
    const auto records = capture->records();
    if (c.want) {
      EXPECT_TRUE(records.empty());
    } else {
      // Exactly one record, and asserted so that records[0] exists.
      ASSERT_EQ(records.size(), 1u);
      EXPECT_EQ(records[0].level, Level::warn);
      EXPECT_EQ(records[0].target, "kestrun::settings");
    }
  }
}

TEST(TidySnaps, CleansSortsAndCuts) {
  struct Case {
    std::vector<float> in;
    float lo, hi;
    std::vector<float> want;  // compared bit for bit, so -0.0 and 0.0 differ
  };
  // Values are rounded to two decimals, limited, sorted, freed of duplicates and cut to eight.
  // 0.004 times 100 is 0.4 and rounds to 0, so it joins the zeros; 0.125 gives 12.5 and then 13,
  // hence 0.13. 1e30 is finite and is limited to 24, whereas infinity is dropped. Nine whole
  // numbers lose the largest.
  const Case cases[] = {
      {{}, -60, 12, {}},
      // -0.0 sorts first and 0.0 equals it, so only -0.0 stays.
      {{0.0f, -0.0f, 0.004f}, -24, 24, {-0.0f}},
      {{0.125f, -0.125f}, -1, 1, {-0.13f, 0.13f}},  // halves away from zero
      {{kNaN, kInf, -kInf}, -24, 24, {}},
      {{9, 8, 7, 6, 5, 4, 3, 2, 1}, -24, 24, {1, 2, 3, 4, 5, 6, 7, 8}},
      {{-1e30f, 1e30f, 0}, -24, 24, {-24, 0, 24}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(::testing::PrintToString(c.in));
    const auto got = tidy_snaps(c.in, c.lo, c.hi);
    // Asserted before the loop, which reads want at the same indices as got.
    ASSERT_EQ(got.size(), c.want.size()) << ::testing::PrintToString(got);
    for (std::size_t i = 0; i < got.size(); ++i) {
      EXPECT_EQ(std::bit_cast<std::uint32_t>(got[i]), std::bit_cast<std::uint32_t>(c.want[i])) << got[i];
    }
  }
}

TEST(SettingsMigrate, LegacyKeysAndTheirNotices) {
  struct Case {
    // The old gainSnaps are percentages and become decibels: 50 is -6.0, 25 is -12.0 and 200 is
    // 6.0. Entries that are zero, negative or no number are dropped, and the order is kept. Where
    // the new key is already there, its value wins and the old key is just removed; afterSpotDown
    // and afterSpot follow the same rule.
    std::string_view in;
    // Compared as text, so the order of keys counts too: a removed key leaves the others in place
    // and a new one goes to the end.
    std::string_view out;  // the migrated value, compact
    // Also true when an old key was removed or only the revision was added; false when the value
    // was left exactly as it was.
    bool changed;
    // True when the four global keys were moved to F13 to F16. That needs a record without a
    // revision whose keys are either missing or still the old Control+Alt arrows. A globalJoystick
    // that is null, or a document that is no object, is left alone.
    bool notice;
  };
  // Cases that are not about the global keys give them a revision, so only their key moves.
  const Case cases[] = {
      {R"({"gainSnaps":[90],"globalJoystick":{"keysRevision":2}})",
       R"({"globalJoystick":{"keysRevision":2},"gainSnapsDb":[-6.0,-3.0]})", true, false},
      {R"({"gainSnaps":[50,90,0,"x"],"globalJoystick":{"keysRevision":2}})",
       R"({"globalJoystick":{"keysRevision":2},"gainSnapsDb":[-6.0,-3.0]})", true, false},
      {R"({"gainSnaps":[200,89.9999999999,-5,25],"globalJoystick":{"keysRevision":2}})",
       R"({"globalJoystick":{"keysRevision":2},"gainSnapsDb":[6.0,-3.0,-12.0]})", true, false},
      {R"({"gainSnaps":[25],"gainSnapsDb":[-1],"globalJoystick":{"keysRevision":2}})",
       R"({"gainSnapsDb":[-1],"globalJoystick":{"keysRevision":2}})", true, false},
      {R"({"gainSnaps":"x","globalJoystick":{"keysRevision":2}})",
       R"({"globalJoystick":{"keysRevision":2},"gainSnapsDb":[]})", true, false},
      {R"({"afterSpotDown":true,"globalJoystick":{"keysRevision":2}})",
       R"({"globalJoystick":{"keysRevision":2},"afterSpot":"down"})", true, false},
      {R"({"afterSpotDown":"yes","globalJoystick":{"keysRevision":2}})",
       R"({"globalJoystick":{"keysRevision":2},"afterSpot":"none"})", true, false},
      {R"({"afterSpotDown":true,"afterSpot":"up","globalJoystick":{"keysRevision":2}})",
       R"({"afterSpot":"up","globalJoystick":{"keysRevision":2}})", true, false},
      {R"({})", R"({"globalJoystick":{"keysRevision":2,"up":"F13","down":"F14","left":"F15","right":"F16"}})", true,
       true},
      {R"({"globalJoystick":{}})",
       R"({"globalJoystick":{"keysRevision":2,"up":"F13","down":"F14","left":"F15","right":"F16"}})", true, true},
      {R"({"globalJoystick":{"enabled":false,"up":"Control+Alt+ArrowUp","down":"Control+Alt+ArrowDown",)"
       R"("left":"Control+Alt+ArrowLeft","right":"Control+Alt+ArrowRight"}})",
       R"({"globalJoystick":{"enabled":false,"up":"F13","down":"F14","left":"F15","right":"F16","keysRevision":2}})",
       true, true},
      // One key of the user's own keeps all four.
      {R"({"globalJoystick":{"up":"Control+Alt+ArrowUp","down":"F18"}})",
       R"({"globalJoystick":{"up":"Control+Alt+ArrowUp","down":"F18","keysRevision":2}})", true, false},
      {R"({"globalJoystick":{"up":1}})", R"({"globalJoystick":{"up":1,"keysRevision":2}})", true, false},
      {R"({"globalJoystick":{"keysRevision":1,"up":"Control+Alt+ArrowUp"}})",
       R"({"globalJoystick":{"keysRevision":1,"up":"Control+Alt+ArrowUp"}})", false, false},
      {R"({"globalJoystick":null})", R"({"globalJoystick":null})", false, false},
      {R"([1,{"gainSnaps":[90]}])", R"([1,{"gainSnaps":[90]}])", false, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.in);
    auto doc = json::parse(c.in);
    ASSERT_TRUE(doc);
    // Changes the document in place; the returned value tells only whether it did and what the
    // user should be told.
    const Migration m = migrate_legacy(*doc);
    EXPECT_EQ(json::dump(*doc), c.out);
    EXPECT_EQ(m.changed, c.changed);
    EXPECT_EQ(m.notices, c.notice ? std::vector<std::string>{std::string(kKeysMoved)} : std::vector<std::string>{});
  }
}

TEST(SystemLanguage, FirstSetVariableDecides) {
  using Env = std::map<std::string, std::string>;
  struct Case {
    Env env;
    Language want;
  };
  // The first variable that is set and not empty ends the search, even if it names no known
  // language: LC_ALL=C gives English although LANG is Russian. Of a list such as "en_US:ru" the
  // first entry counts, and letter case does not matter.
  const Case cases[] = {
      {{}, Language::en},
      {{{"LANG", "C"}}, Language::en},
      {{{"LANG", "ru_RU.UTF-8"}}, Language::ru},
      {{{"LANGUAGE", "en_US:ru"}, {"LANG", "ru_RU.UTF-8"}}, Language::en},
      {{{"LANGUAGE", "RU:en"}}, Language::ru},
      {{{"LANGUAGE", ""}, {"LC_ALL", "ru_RU"}}, Language::ru},  // empty counts as unset
      {{{"LC_MESSAGES", "en_GB"}, {"LANG", "ru_RU.UTF-8"}}, Language::en},
      {{{"LC_ALL", "C"}, {"LANG", "ru_RU.UTF-8"}}, Language::en},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(::testing::PrintToString(c.env));
    // The lookup is passed in, so the cases do not depend on the environment in which the tests
    // run.
    const auto got = language_from([&](const char* var) -> std::optional<std::string> {
      const auto it = c.env.find(var);
      return it == c.env.end() ? std::nullopt : std::optional(it->second);
    });
    EXPECT_EQ(got, c.want);
  }
}

// Sets the language variables for one test and restores them after.
class LanguageEnv {
 public:
  explicit LanguageEnv(const char* lang) {
    // The four variables are cleared before LANG is set, since one left over from the user's
    // session would be asked first.
    for (const char* var : kVars) {
      const char* v = std::getenv(var);
      // Copied into a string, because the pointer from getenv may stop being valid once the
      // environment changes.
      saved_.emplace_back(var, v ? std::optional<std::string>(v) : std::nullopt);
      ::unsetenv(var);
    }
    ::setenv("LANG", lang, 1);
  }
  ~LanguageEnv() {
    // A variable that was not set is removed again, which is not the same as leaving it empty.
    for (const auto& [var, v] : saved_) {
      if (v) ::setenv(var, v->c_str(), 1);
      else ::unsetenv(var);
    }
  }

 private:
  static constexpr const char* kVars[] = {"LANGUAGE", "LC_ALL", "LC_MESSAGES", "LANG"};
  std::vector<std::pair<const char*, std::optional<std::string>>> saved_;
};

TEST(SettingsLoad, NoFileGivesTheDefaultsInTheSystemLanguage) {
  const LanguageEnv env("en_US.UTF-8");
  TempDir tmp;
  // A folder that does not exist yet counts the same as a folder without the file.
  for (const fs::path& dir : {tmp.path(), tmp / "not-made-yet"}) {
    SCOPED_TRACE(dir);
    const auto got = Settings::load_migrated(dir);
    ASSERT_TRUE(got) << got.error();
    // The system language is used only when there is no file. Settings::defaults() itself stays
    // Russian, so the expected record has to change it.
    EXPECT_EQ(got->first, edited([](Settings& s) { s.language = Language::en; }));
    EXPECT_EQ(got->second, Migration{});
  }
  EXPECT_TRUE(names_in(tmp.path()).empty());  // nothing is written
}

TEST(SettingsLoad, MigratesReadsAndSanitises) {
  struct Case {
    std::string_view what;
    std::string_view file;
    Edit want;
    Migration migration;
  };
  // The file is migrated first, then read, then sanitised. An empty object lacks the keys'
  // revision and so is reported as migrated, though the resulting record equals the defaults. In
  // the second case history 0 becomes 1, and the dropped tags column leaves the default columns.
  const Case cases[] = {
      {"empty object", "{}", nullptr, {{std::string(kKeysMoved)}, true}},
      {"current file, values out of range",
       R"({"historyDays": 0, "globalJoystick": {"keysRevision": 2}, "columns": [{"key": "tags", "visible": true}]})",
       [](Settings& s) { s.history_days = 1; },
       {}},
      {"a relative export folder is no folder",
       R"({"exportFolder": "Exports", "globalJoystick": {"keysRevision": 2}})",
       nullptr,
       {}},
      {"an absolute one is kept with its blanks",
       R"({"exportFolder": "/Exports ", "globalJoystick": {"keysRevision": 2}})",
       [](Settings& s) { s.export_folder = "/Exports "; },
       {}},
      {"legacy keys",
       R"({"gainSnaps": [50], "afterSpotDown": true, "language": "en",)"
       R"( "globalJoystick": {"up": "Control+Alt+ArrowUp"}})",
       [](Settings& s) {
         // 50 percent, turned into decibels by the migration before the record is read.
         s.gain_snaps_db = {-6.0f};
         s.after_spot = ks_daw::AfterSpot::down;
         s.language = Language::en;
       },
       {{std::string(kKeysMoved)}, true}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    TempDir tmp;
    spit(tmp / "settings.json", c.file);
    const auto got = Settings::load_migrated(tmp.path());
    ASSERT_TRUE(got) << got.error();
    EXPECT_EQ(got->first, edited(c.want));
    EXPECT_EQ(got->second, c.migration);
  }
}

// A file of an older version, migrated, read, sanitised and written back as the program does at
// start; the result is pinned byte for byte.
TEST(SettingsLoad, AnOlderFileIsWrittenBackInTheCurrentForm) {
  TempDir tmp;
  fs::copy_file(ks_core::testing::test_data("settings/legacy.json"), tmp / "settings.json");
  const auto got = Settings::load_migrated(tmp.path());
  ASSERT_TRUE(got) << got.error();
  EXPECT_EQ(got->second, (Migration{{std::string(kKeysMoved)}, true}));
  // Writing back is a step of the caller; it puts the migrated and sanitised record in the place
  // of the old file.
  ASSERT_TRUE(got->first.save(tmp.path()));
  EXPECT_EQ(slurp(tmp / "settings.json"), slurp(ks_core::testing::test_data("settings/legacy_saved.json")));
}

TEST(SettingsLoad, UnreadableFilesFailAndStayAsTheyAre) {
  struct Case {
    std::string_view what;
    std::string bytes;
  };
  // The first four are no valid JSON text, the others parse but do not make a record. Either way
  // the caller gets the same message, and the cause is found only in the log.
  const Case cases[] = {
      {"trailing comma", R"({"language": "en",})"},
      {"byte-order mark", "\xEF\xBB\xBF{}"},
      {"not UTF-8", "{\"exportFolder\": \"\xFF\"}"},
      {"empty file", ""},
      {"not an object", "[]"},
      {"a key of the wrong form", R"({"historyDays": 3.5})"},
      // The notice of the migration is discarded with the record.
      {"migrated, then the wrong form", R"({"previewMode": "both"})"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    TempDir tmp;
    const fs::path file = tmp / "settings.json";
    spit(file, c.bytes);
    ks_core::log::ScopedCapture capture;
    const auto got = Settings::load_migrated(tmp.path());
    ASSERT_FALSE(got);
    EXPECT_EQ(got.error(), kUnreadableWire(file.string()));
    const auto records = capture->records();
    ASSERT_EQ(records.size(), 1u);
    EXPECT_EQ(records[0].level, Level::warn);
    EXPECT_EQ(records[0].target, "kestrun::settings");
    EXPECT_EQ(records[0].message, "настройки не читаются");
    ASSERT_EQ(records[0].fields.size(), 2u);
    EXPECT_EQ(records[0].fields[0].name, "path");
    EXPECT_EQ(records[0].fields[0].value, file.string());
    EXPECT_EQ(records[0].fields[1].name, "error");
    EXPECT_FALSE(records[0].fields[1].value.empty());
    // A failed load leaves the file in its place. It is set aside later, by the next save to that
    // folder.
    EXPECT_EQ(slurp(file), c.bytes);
  }
}

TEST(SettingsLoad, AFolderInPlaceOfTheFileIsUnreadable) {
  TempDir tmp;
  fs::create_directory(tmp / "settings.json");
  // Must not be mistaken for a missing file, which would give the defaults and no error.
  const auto got = Settings::load_migrated(tmp.path());
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error(), kUnreadableWire((tmp / "settings.json").string()));
}

TEST(SettingsSave, WritesTheSameBytesEachTimeAndLeavesNoTemporaryFile) {
  TempDir tmp;
  const fs::path dir = tmp / "data" / "kestrun";  // made with its parents
  const Settings s = Settings::defaults();
  ASSERT_TRUE(s.save(dir));
  const std::string first = slurp(dir / "settings.json");
  ASSERT_TRUE(s.save(dir));
  EXPECT_EQ(slurp(dir / "settings.json"), first);
  EXPECT_EQ(first, slurp(ks_core::testing::test_data("settings/defaults.json")));
  EXPECT_EQ(names_in(dir), std::vector<std::string>{"settings.json"});
  // The word struct is needed because the function stat hides the type of the same name.
  struct ::stat st {};
  ASSERT_EQ(::stat((dir / "settings.json").c_str(), &st), 0);
  // The mask removes the bits that tell the kind of file and leaves the permissions.
  EXPECT_EQ(st.st_mode & 0777, 0600u);  // the user's alone
  const auto back = Settings::load_migrated(dir);
  ASSERT_TRUE(back) << back.error();
  // The saved file names its language and the current keys' revision, so loading asks neither the
  // system language nor the migration.
  EXPECT_EQ(back->first, s);
  EXPECT_EQ(back->second, Migration{});
}

TEST(SettingsSave, TemporaryNamesCountUpForTheWholeProcess) {
  // Three numbers are used up below: two by the direct calls and one by the save. Starting from 7,
  // the names end in 7 and 8, the save takes 9, and the counter stands at 10. The process id in
  // the name keeps two running programs apart.
  const auto before = durable_file::next_temporary.load();
  const std::string prefix = "settings.json." + std::to_string(::getpid()) + "-";
  EXPECT_EQ(durable_file::temporary_name("settings.json"), prefix + std::to_string(before) + ".tmp");
  EXPECT_EQ(durable_file::temporary_name("settings.json"), prefix + std::to_string(before + 1) + ".tmp");
  TempDir tmp;
  ASSERT_TRUE(Settings::defaults().save(tmp.path()));
  EXPECT_EQ(durable_file::next_temporary.load(), before + 3);
}

// The calls of one save, in order, with the file each concerned.
struct Recorder {
  // Static, since durable_file::Calls takes plain function pointers and these have no object to
  // work on. RecordedCalls clears the fields before use.
  static inline std::vector<std::string> calls;
  // Descriptor to file name, so that write, fsync and close can be logged by name. The system
  // reuses descriptor numbers, and the next open simply overwrites the entry.
  static inline std::map<int, std::string> names;
  static inline int fail_fsync = 0;   // errno to fail fsync with, 0: succeed
  static inline int fail_rename = 0;  // errno to fail renames to a name ending in ".unreadable" with
  static int openat(int dir, const char* p, int flags, ::mode_t mode) {
    const int fd = ::openat(dir, p, flags, mode);
    names[fd] = fs::path(p).filename().string();
    calls.push_back("open " + names[fd]);
    return fd;
  }
  static ::ssize_t write(int fd, const void* data, std::size_t size) {
    calls.push_back("write " + names[fd]);
    return ::write(fd, data, size);
  }
  static int fsync(int fd) {
    calls.push_back("fsync " + names[fd]);
    // The call has been logged before it fails, and errno is set as the real call would set it,
    // because the caller reads the reason from there.
    if (fail_fsync != 0) {
      errno = fail_fsync;
      return -1;
    }
    return ::fsync(fd);
  }
  static int close(int fd) {
    calls.push_back("close " + names[fd]);
    return ::close(fd);
  }
  static int renameat(int from_dir, const char* from, int to_dir, const char* to) {
    calls.push_back("rename " + fs::path(from).filename().string() + " " + fs::path(to).filename().string());
    if (fail_rename != 0 && std::string_view(to).ends_with(".unreadable")) {
      errno = fail_rename;
      return -1;
    }
    return ::renameat(from_dir, from, to_dir, to);
  }
};

class RecordedCalls {
 public:
  // Clears what an earlier test left behind and then installs the recording calls, so the log
  // starts empty and the failures are off. A test that wants a failure sets it after making this
  // object.
  RecordedCalls() {
    Recorder::calls.clear();
    Recorder::names.clear();
    Recorder::fail_fsync = 0;
    Recorder::fail_rename = 0;
    set_file_calls(&kCalls);
  }
  // Null brings back the ordinary file calls.
  ~RecordedCalls() { set_file_calls(nullptr); }

 private:
  // Static, because set_file_calls receives a pointer to it that is used for as long as the calls
  // are installed.
  static constexpr durable_file::Calls kCalls{Recorder::openat, Recorder::write, Recorder::fsync, Recorder::close,
                                              Recorder::renameat};
};

// Guards two fixed bugs: the temporary file was renamed into place without being synced, so a
// power cut could leave an empty settings.json; and the folder was not synced after the rename,
// so a power cut could bring the earlier file back. An unreadable file is set aside only once the
// new one is whole on the device, so a crash never leaves the folder without settings.json and
// its new contents.
TEST(SettingsSave, SyncsTheTemporaryFileBeforeRenamingItAndTheFolderAfter) {
  for (const bool unreadable : {false, true}) {
    SCOPED_TRACE(unreadable ? "over an unreadable file" : "a first save");
    TempDir tmp;
    if (unreadable) {
      spit(tmp / "settings.json", "{,}");
      // The failed load is what marks the file to be set aside; merely having bad contents on the
      // disk would not do it.
      ASSERT_FALSE(Settings::load_migrated(tmp.path()));
    }
    // Made after the load, so the log holds the calls of the save alone.
    const RecordedCalls recorded;
    // Read directly before the save, which takes this number for its temporary file.
    const auto n = durable_file::next_temporary.load();
    ASSERT_TRUE(Settings::defaults().save(tmp.path()));
    const std::string t = "settings.json." + std::to_string(::getpid()) + "-" + std::to_string(n) + ".tmp";
    const std::string d = tmp.path().filename().string();
    // The folder is opened first and kept open, so its sync and close come last. The temporary
    // file is closed before any rename, and the unreadable file moves aside between that close and
    // the final rename.
    std::vector<std::string> want{"open " + d, "open " + t, "write " + t, "fsync " + t, "close " + t};
    if (unreadable) want.push_back("rename settings.json settings.json.unreadable");
    for (const std::string& call : {"rename " + t + " settings.json", "fsync " + d, "close " + d}) want.push_back(call);
    EXPECT_EQ(Recorder::calls, want);
    EXPECT_EQ(slurp(tmp / "settings.json"), Settings::defaults().to_json(true));
  }
}

TEST(SettingsSave, FailuresLeaveTheOldFileAndNoTemporaryFile) {
  struct Case {
    std::string_view what;
    void (*arrange)(const fs::path& root);  // makes the failure under `root`
    fs::path dir;                           // relative to root
    int fail_fsync;
    int fail_rename;                // of the unreadable file set aside
    std::vector<std::string> left;  // names left in dir afterwards (when it exists)
  };
  const Case cases[] = {
      {"a file where the folder should be",
       [](const fs::path& root) { spit(root / "plain", "x"); },
       "plain/data",
       0,
       0,
       {}},
      {"a file above the folder", [](const fs::path& root) { spit(root / "plain", "x"); }, "plain/a/b", 0, 0, {}},
      {"a folder where the file should be",
       [](const fs::path& root) { fs::create_directories(root / "d" / "settings.json" / "inside"); },
       "d",
       0,
       0,
       {"settings.json"}},
      {"the device refuses the sync",
       [](const fs::path& root) {
         // The old contents need not be valid settings: the save does not read them, and the test
         // only checks that they survive.
         fs::create_directory(root / "d");
         spit(root / "d" / "settings.json", "{\"old\": 1}");
       },
       "d",
       EIO,
       0,
       {"settings.json"}},
      {"the unreadable file cannot be set aside",
       [](const fs::path& root) {
         // The load afterwards has to fail, since only a file that did not read is moved aside.
         // When that move is refused, the save gives up instead of writing over the file.
         fs::create_directory(root / "d");
         spit(root / "d" / "settings.json", "{,}");
         (void)Settings::load_migrated(root / "d");
       },
       "d",
       0,
       EACCES,
       {"settings.json"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    TempDir tmp;
    c.arrange(tmp.path());
    const fs::path dir = tmp.path() / c.dir;
    const fs::path file = dir / "settings.json";
    // False for the case where a folder stands in the file's place; there are no contents to
    // compare then.
    const bool had_file = fs::is_regular_file(file);
    const std::string old = had_file ? slurp(file) : "";
    const RecordedCalls recorded;
    // Set after RecordedCalls was made, because its constructor resets both values to 0.
    Recorder::fail_fsync = c.fail_fsync;
    Recorder::fail_rename = c.fail_rename;
    ks_core::log::ScopedCapture capture;
    const auto got = Settings::defaults().save(dir);
    ASSERT_FALSE(got);
    EXPECT_EQ(got.error(), kNotSavedWire(file.string()));
    EXPECT_TRUE(capture->contains(Level::warn, "kestrun::settings", "настройки не записаны"));
    // In the first two cases the folder could not be made at all, so there is nothing to list.
    if (fs::is_directory(dir)) {
      EXPECT_EQ(names_in(dir), c.left);
    }
    if (had_file) {
      EXPECT_EQ(slurp(file), old);
    }
  }
}

// Guards a fixed bug: a file that did not read was overwritten by the next save, so one stray
// comma cost the user their whole setup.
TEST(SettingsStore, KeepsAnUnreadableFileBesideTheFirstSave) {
  TempDir tmp;
  const fs::path file = tmp / "settings.json";
  const fs::path kept = tmp / "settings.json.unreadable";
  const std::string bad = R"({"language": "en", "historyDays": 90,})";
  // Lies there from an earlier time, to show that the newer unreadable file takes its place and
  // the save is not stopped by it.
  spit(kept, "an older unreadable file");
  spit(file, bad);
  // Marks the file as unreadable before the store exists; the store's first save acts on that
  // mark.
  ASSERT_FALSE(Settings::load_migrated(tmp.path()));

  SettingsStore store(tmp.path(), Settings::defaults());
  // Begins after the load, so the warning about reading does not count among the lines below.
  ks_core::log::ScopedCapture capture;
  const auto first = store.update([](Settings& s) { s.history_days = 10; });
  ASSERT_TRUE(first) << first.error();
  EXPECT_EQ(slurp(kept), bad);  // replaces the older one
  EXPECT_EQ(slurp(file), first->to_json(true));
  const auto lines = capture->lines();
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_EQ(lines[0], "WARN kestrun::settings: нечитаемые настройки сохранены рядом path=" + file.string() +
                          " kept=" + kept.string());

  // Only the file that failed is set aside, once.
  ASSERT_TRUE(store.update([](Settings& s) { s.history_days = 20; }));
  // Had the mark stayed after the first save, this second one would have moved the good file over
  // the kept one.
  EXPECT_EQ(slurp(kept), bad);
  EXPECT_EQ(names_in(tmp.path()), (std::vector<std::string>{"settings.json", "settings.json.unreadable"}));
}

TEST(SettingsStore, AnUnreadableFileRemovedMeanwhileIsNoFailure) {
  TempDir tmp;
  spit(tmp / "settings.json", "{,}");
  ASSERT_FALSE(Settings::load_migrated(tmp.path()));
  // The mark is still there but the file is not, so moving it aside finds nothing. The save has to
  // take that as done and go on.
  fs::remove(tmp / "settings.json");
  SettingsStore store(tmp.path(), Settings::defaults());
  ASSERT_TRUE(store.update([](Settings& s) { s.fill_repeat = true; }));
  EXPECT_EQ(names_in(tmp.path()), std::vector<std::string>{"settings.json"});
}

TEST(SettingsStore, AReadableFileIsReplacedInPlace) {
  TempDir tmp;
  spit(tmp / "settings.json", "{,}");
  ASSERT_FALSE(Settings::load_migrated(tmp.path()));
  spit(tmp / "settings.json", R"({"globalJoystick": {"keysRevision": 2}})");  // mended by hand meanwhile
  // Reading the file successfully removes the mark of the earlier failure, so the save below
  // replaces it without leaving a copy beside it.
  const auto loaded = Settings::load_migrated(tmp.path());
  ASSERT_TRUE(loaded);
  SettingsStore store(tmp.path(), loaded->first);
  ASSERT_TRUE(store.update([](Settings& s) { s.fill_repeat = true; }));
  EXPECT_EQ(names_in(tmp.path()), std::vector<std::string>{"settings.json"});
}

TEST(SettingsStore, UpdateSanitisesSavesAndReturnsTheNewSettings) {
  TempDir tmp;
  SettingsStore store(tmp.path(), Settings::defaults());
  // The edit works on the current settings, and the result is sanitised before it is saved: the 0
  // becomes 1 in the returned record, in the store and in the file alike.
  const auto got = store.update([](Settings& s) {
    s.history_days = 0;
    s.after_spot = ks_daw::AfterSpot::right;
  });
  ASSERT_TRUE(got) << got.error();
  const Settings want = edited([](Settings& s) {
    s.history_days = 1;
    s.after_spot = ks_daw::AfterSpot::right;
  });
  EXPECT_EQ(*got, want);
  EXPECT_EQ(store.get(), want);
  EXPECT_EQ(slurp(tmp / "settings.json"), want.to_json(true));
}

// Guards a fixed bug: two saves of the whole record ran on two pool threads, and the older one,
// finishing last, put back a value the user had just changed.
TEST(SettingsStore, AnOlderWholeRecordThatComesLateIsDropped) {
  TempDir tmp;
  SettingsStore store(tmp.path(), Settings::defaults());
  const auto days = [](std::uint32_t n) { return [n](Settings& s) { s.history_days = n; }; };
  // Number 2 is saved first, so number 1 then counts as late. Its edit is not applied and the call
  // still succeeds, returning the settings now in force.
  ASSERT_TRUE(store.update_in_order(2, days(9)));
  const auto late = store.update_in_order(1, days(7));
  ASSERT_TRUE(late) << late.error();
  EXPECT_EQ(late->history_days, 9u);
  EXPECT_EQ(store.get().history_days, 9u);
  EXPECT_EQ(slurp(tmp / "settings.json"), store.get().to_json(true));
  // The same number again and any later one are saved.
  ASSERT_TRUE(store.update_in_order(2, days(10)));
  EXPECT_EQ(store.get().history_days, 10u);
  ASSERT_TRUE(store.update_in_order(5, days(11)));
  EXPECT_EQ(Settings::load_migrated(tmp.path())->first.history_days, 11u);
}

// Guards a fixed bug: the joystick window's save reported on the writer thread and a command's
// on a runtime worker, each sending the record it had saved; the older one, sent last, was what
// the page showed.
TEST(SettingsStore, APublishAfterANewerOneSendsNothingOlder) {
  TempDir tmp;
  SettingsStore store(tmp.path(), Settings::defaults());
  // What the page would receive, in the order it would receive it.
  std::vector<Settings> sent;
  const auto record = [&](const Settings& s) { sent.push_back(s); };
  const auto days = [](std::uint32_t n) { return [n](Settings& s) { s.history_days = n; }; };
  ASSERT_TRUE(store.update(days(3)));
  const auto newer = store.update(days(4));
  ASSERT_TRUE(newer);
  // publish sends the newest saved record and not the one of the caller. Once that is out, a
  // further call finds nothing new and sends nothing, whichever save it belongs to.
  store.publish(record);  // the second save's
  store.publish(record);  // the first save's, late: the newest is out already
  EXPECT_EQ(sent, std::vector<Settings>{*newer});
  // The same record saved again is a new save and is sent again.
  ASSERT_TRUE(store.update(days(4)));
  store.publish(record);
  // Newness goes by the save and not by comparing values, so an equal record appears twice.
  EXPECT_EQ(sent, (std::vector<Settings>{*newer, *newer}));
}

TEST(SettingsStore, SavesAndPublishesFromTwoThreadsSendTheNewestLast) {
  TempDir tmp;
  SettingsStore store(tmp.path(), Settings::defaults());
  std::mutex sent_mutex;
  std::vector<std::uint32_t> sent;  // history_days of each record sent, in order
  const auto record = [&](const Settings& s) {
    // Needed because publish may call this from either the writer's thread or the test's own.
    const std::lock_guard lock(sent_mutex);
    sent.push_back(s.history_days);
  };
  // Two sources make 200 saves together. The count stays between 1 and 300, inside the 1 to 365
  // that sanitising leaves unchanged, so the saved days are the counted ones.
  constexpr std::uint32_t kRounds = 100;
  // Each save counts history_days up by one, so a record's days are its place in the save order.
  const auto count_up = [](Settings& s) { s.history_days = s.history_days % 300 + 1; };
  std::thread later([&] {
    for (std::uint32_t i = 0; i < kRounds; ++i) store.update_later(count_up, [&](const auto&) { store.publish(record); });
  });
  for (std::uint32_t i = 0; i < kRounds; ++i) {
    ASSERT_TRUE(store.update(count_up));
    store.publish(record);
  }
  later.join();
  // The join only ends the handing over of changes. The flush waits until the writer has saved
  // them and run their callbacks, so the list does not grow any more while it is checked.
  ASSERT_TRUE(store.flush(std::chrono::steady_clock::now() + std::chrono::minutes(1)));
  const std::lock_guard lock(sent_mutex);
  ASSERT_FALSE(sent.empty());
  EXPECT_EQ(sent.back(), store.get().history_days);
  // Strictly rising: neither a repeat nor an older record after a newer one. Gaps are allowed,
  // since one publish may stand for several saves.
  for (std::size_t i = 1; i < sent.size(); ++i) EXPECT_LT(sent[i - 1], sent[i]) << "sent in save order, at " << i;
}

TEST(SettingsStore, AFailedInOrderSaveDoesNotHoldBackAnOlderOne) {
  TempDir tmp;
  spit(tmp / "plain", "x");
  SettingsStore blocked(tmp / "plain" / "data", Settings::defaults());
  // The number of a save that failed must not be remembered. If it were, number 1 below would be
  // dropped as late and would return success, although nothing had reached the disk.
  ASSERT_FALSE(blocked.update_in_order(2, [](Settings& s) { s.history_days = 9; }));
  const auto older = blocked.update_in_order(1, [](Settings& s) { s.history_days = 7; });
  ASSERT_FALSE(older);  // tried, not dropped: it fails on its own save
  EXPECT_EQ(older.error(), kNotSavedWire((tmp / "plain" / "data" / "settings.json").string()));
}

TEST(SettingsStore, AFailedSaveKeepsThePreviousSettings) {
  TempDir tmp;
  spit(tmp / "plain", "x");
  const fs::path dir = tmp / "plain" / "data";  // cannot be made: a file stands in the way
  // Differs from the defaults, so a store that fell back to them after the failure would be
  // noticed.
  Settings before = Settings::defaults();
  before.language = Language::en;
  SettingsStore store(dir, before);
  const auto got = store.update([](Settings& s) { s.fill_repeat = true; });
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error(), kNotSavedWire((dir / "settings.json").string()));
  EXPECT_EQ(store.get(), before);
  EXPECT_EQ(names_in(tmp.path()), std::vector<std::string>{"plain"});
}

TEST(SettingsStore, ConcurrentUpdatesAlwaysLeaveAWholeSavedFile) {
  TempDir tmp;
  SettingsStore store(tmp.path(), Settings::defaults());
  constexpr int kThreads = 8;
  constexpr int kUpdates = 5;
  // One list for each thread, so the writers can add to their own without a lock.
  std::vector<std::vector<Settings>> saved(kThreads);
  std::atomic<bool> done{false};
  std::vector<std::string> seen;
  // Reads the file over and over while it is being replaced. It may see an older or a newer
  // record, but the checks below require a complete one.
  std::thread reader([&] {
    while (!done.load()) {
      std::string text = slurp(tmp / "settings.json");
      // Empty before the first save has put the file there.
      if (!text.empty()) seen.push_back(std::move(text));
    }
  });
  {
    // The jthreads join at the end of this block, so done is set only after the last update has
    // returned.
    std::vector<std::jthread> writers;
    for (int t = 0; t < kThreads; ++t)
      writers.emplace_back([&, t] {
        for (int i = 0; i < kUpdates; ++i) {
          const auto got = store.update([&](Settings& s) {
            // Runs from 1 to 40 without a repeat: thread 7, update 4 gives 1 + 35 + 4 = 40. The
            // folder names the same thread, so a mixture of two updates would match none of the
            // returned records.
            s.history_days = static_cast<std::uint32_t>(1 + t * kUpdates + i);
            s.export_folder = "/t" + std::to_string(t);
          });
          if (got) saved[static_cast<std::size_t>(t)].push_back(*got);
        }
      });
  }
  done = true;
  reader.join();

  std::set<std::string> texts;
  for (const auto& list : saved) {
    EXPECT_EQ(list.size(), static_cast<std::size_t>(kUpdates));
    for (const auto& s : list) texts.insert(s.to_json(true));
  }
  EXPECT_EQ(texts.size(), static_cast<std::size_t>(kThreads * kUpdates));  // every save its own record
  EXPECT_TRUE(texts.contains(slurp(tmp / "settings.json")));
  EXPECT_TRUE(texts.contains(store.get().to_json(true)));
  // A text cut short would not parse, and one put together from two saves would not be in the set.
  for (const auto& text : seen) {
    const auto back = read(text);
    ASSERT_TRUE(back) << text;
    EXPECT_TRUE(texts.contains(text));
  }
  EXPECT_EQ(names_in(tmp.path()), std::vector<std::string>{"settings.json"});
}

// The writer's saves, held at the sync until the test lets them go.
struct HeldSync {
  // Static like Recorder's fields, since the file calls are plain functions. The mutex is shared
  // by the test and the writer's thread.
  static inline std::mutex mutex;
  static inline std::condition_variable changed;
  static inline bool held = false;   // under mutex
  static inline int syncs = 0;       // under mutex: started
  static inline int fail_with = 0;   // under mutex: the errno of the next syncs; 0 none
  // Counts the sync and wakes wait_syncs before it sleeps, so the test knows that the writer has
  // arrived. fail_with is read after the sleep, so the outcome can still be chosen while the
  // writer is held.
  static int fsync(int fd) {
    std::unique_lock lock(mutex);
    ++syncs;
    changed.notify_all();
    changed.wait(lock, [] { return !held; });
    if (fail_with != 0) {
      errno = fail_with;
      return -1;
    }
    // The real sync runs without the mutex, so a slow disk does not hold up a test that asks for
    // the count.
    lock.unlock();
    return ::fsync(fd);
  }
  static void hold(bool on) {
    {
      const std::lock_guard lock(mutex);
      held = on;
    }
    changed.notify_all();
  }
  // n counts from the making of the HeldSync, the folder's syncs included. False means that the
  // writer did not arrive within the ten seconds.
  static bool wait_syncs(int n) {
    std::unique_lock lock(mutex);
    return changed.wait_for(lock, std::chrono::seconds(10), [&] { return syncs >= n; });
  }
  // Sets the fields without the mutex and installs the calls last, so it has to be made while no
  // save is running.
  HeldSync() {
    syncs = 0;
    fail_with = 0;
    held = true;
    set_file_calls(&kCalls);
  }
  // Releases the writer first; asleep in fsync, it would otherwise keep the store's destructor
  // waiting.
  ~HeldSync() {
    hold(false);
    set_file_calls(nullptr);
  }
  static constexpr durable_file::Calls kCalls{
      [](int dir, const char* p, int f, ::mode_t m) { return ::openat(dir, p, f, m); },
      [](int fd, const void* d, std::size_t n) { return ::write(fd, d, n); }, fsync, ::close,
      [](int from_dir, const char* from, int to_dir, const char* to) {
        return ::renameat(from_dir, from, to_dir, to);
      }};
};

// The window's thread hands its changes over and goes on while the disk syncs; the changes that
// queue meanwhile cost one more save, not one each, and are applied in the order they came.
TEST(SettingsStore, UpdateLaterReturnsBeforeTheSyncAndSavesWhatQueuedInOneGo) {
  TempDir tmp;
  SettingsStore store(tmp.path(), Settings::defaults());
  // Declared after the store and so destroyed before it, which frees the writer before the store
  // waits for its queue.
  const HeldSync held;
  std::vector<std::string> order;  // written by the writer only, read after flush
  // Each callback keeps its own copy of the name and adds the days of the record that was really
  // saved, which may be those of a later change.
  const auto note = [&](std::string name) {
    return [&order, name](const std::expected<Settings, std::string>& saved) {
      order.push_back(name + (saved ? "=" + std::to_string(saved->history_days) : " failed"));
    };
  };
  store.update_later([](Settings& s) { s.history_days = 11; }, note("a"));
  // Without this wait the first change could still be queued when the others arrive and be saved
  // together with them.
  ASSERT_TRUE(HeldSync::wait_syncs(1));  // the writer waits in the sync of the first
  store.update_later([](Settings& s) { s.history_days = 21; }, note("b"));
  store.update_later([](Settings& s) { s.history_days = 31; s.fill_repeat = true; }, note("c"));
  store.update_later([](Settings& s) { s.history_days = 41; }, note("d"));
  // The deadline passes while the sync is held, so flush gives up and reports that work remains.
  EXPECT_FALSE(store.flush(std::chrono::steady_clock::now() + std::chrono::milliseconds(20)));

  HeldSync::hold(false);
  ASSERT_TRUE(store.flush(std::chrono::steady_clock::now() + std::chrono::seconds(10)));
  // b, c and d were saved as one record, so their callbacks run in order and see the same final
  // 41.
  EXPECT_EQ(order, (std::vector<std::string>{"a=11", "b=41", "c=41", "d=41"}));
  EXPECT_EQ(HeldSync::syncs, 4);  // two saves, each syncing the file and then its folder
  const auto back = read(slurp(tmp / "settings.json"));
  ASSERT_TRUE(back);
  EXPECT_EQ(back->history_days, 41u);
  // Set by c and still there after d, which shows that the queued changes build on one another and
  // d does not replace the record.
  EXPECT_TRUE(back->fill_repeat);
  EXPECT_EQ(store.get(), *back);
}

// The main thread read the settings under the lock a save holds across its two syncs (after a
// settings command, to follow the language), so it waited for the disk. A read takes the current
// record at once, the save's change showing once it is saved.
TEST(SettingsStore, AReadDuringASaveDoesNotWaitForItsSync) {
  TempDir tmp;
  SettingsStore store(tmp.path(), Settings::defaults());
  std::optional<Settings> read_meanwhile;
  {
    const HeldSync held;
    store.update_later([](Settings& s) { s.history_days = 11; });
    ASSERT_TRUE(HeldSync::wait_syncs(1));  // the writer waits in the sync, the store's lock held
    // Runs on a thread of its own, so a read that blocks does not block the test as well.
    auto read = std::async(std::launch::async, [&store] { return store.get(); });
    // A guard against a hung test only: the read answers at once.
    if (read.wait_for(std::chrono::seconds(10)) == std::future_status::ready) read_meanwhile = read.get();
    // Must come before the block ends: the future of std::async waits for its thread when
    // destroyed, and a read stuck behind the save would hang the test there.
    HeldSync::hold(false);
    ASSERT_TRUE(store.flush(std::chrono::steady_clock::now() + std::chrono::seconds(10)));
  }
  ASSERT_TRUE(read_meanwhile) << "the read waited for the sync";
  // The save has not finished, so the record from before it is still the current one.
  EXPECT_EQ(*read_meanwhile, Settings::defaults());
  EXPECT_EQ(store.get().history_days, 11u);
}

TEST(SettingsStore, AFailedLaterSaveReportsToEveryChangeOfItsBatchAndKeepsTheSettings) {
  TempDir tmp;
  SettingsStore store(tmp.path(), Settings::defaults());
  // A save that succeeds first, so that 7 and its file are what the failed ones have to leave
  // standing.
  ASSERT_TRUE(store.update([](Settings& s) { s.history_days = 7; }));
  const std::string before = slurp(tmp / "settings.json");
  std::vector<std::string> errors;
  {
    const HeldSync held;
    {
      // Under the mutex, as the writer's thread reads the value. It is set before the changes are
      // handed over, so the first sync already fails.
      const std::lock_guard lock(HeldSync::mutex);
      HeldSync::fail_with = EIO;
    }
    for (const std::uint32_t days : {11u, 12u})
      store.update_later([days](Settings& s) { s.history_days = days; },
                         [&](const std::expected<Settings, std::string>& saved) {
                           errors.push_back(saved ? "saved" : saved.error());
                         });
    HeldSync::hold(false);
    ASSERT_TRUE(store.flush(std::chrono::steady_clock::now() + std::chrono::seconds(10)));
  }
  ASSERT_EQ(errors.size(), 2u);
  EXPECT_NE(errors[0].find("app.settingsNotSaved"), std::string::npos) << errors[0];
  // Both messages name the same file, so they are equal whether the two changes shared a save or
  // not.
  EXPECT_EQ(errors[1], errors[0]);
  EXPECT_EQ(store.get().history_days, 7u);
  EXPECT_EQ(slurp(tmp / "settings.json"), before);
  EXPECT_EQ(names_in(tmp.path()), std::vector<std::string>{"settings.json"});
}

// What is still queued when the store goes is saved first.
TEST(SettingsStore, ClosingSavesWhatIsQueued) {
  TempDir tmp;
  int called = 0;
  {
    SettingsStore store(tmp.path(), Settings::defaults());
    // Adds 1 for a saved change and 100 for a failed one, so the sum 3 means that three callbacks
    // ran and none reported a failure. The store goes at the end of the block, with the changes
    // possibly still queued.
    for (const std::uint32_t days : {3u, 4u, 5u})
      store.update_later([days](Settings& s) { s.history_days = days; },
                         [&](const std::expected<Settings, std::string>& saved) { called += saved ? 1 : 100; });
  }
  EXPECT_EQ(called, 3);
  const auto back = read(slurp(tmp / "settings.json"));
  ASSERT_TRUE(back);
  EXPECT_EQ(back->history_days, 5u);
}

// Once the writer has ended, a change is saved and reported before update_later returns.
TEST(SettingsStore, AfterCloseALaterChangeIsSavedOnTheCallersThread) {
  TempDir tmp;
  SettingsStore store(tmp.path(), Settings::defaults());
  store.update_later([](Settings& s) { s.history_days = 3; });
  // Saves what is queued, here the 3, and ends the writer; the store can still be used afterwards.
  store.close();
  std::optional<std::thread::id> reported_on;
  store.update_later([](Settings& s) { s.history_days = 9; },
                     [&](const std::expected<Settings, std::string>& saved) {
                       EXPECT_TRUE(saved);
                       reported_on = std::this_thread::get_id();
                     });
  // The optional is empty until the callback has run, so this also fails if the report were to
  // come later or not at all.
  EXPECT_EQ(reported_on, std::this_thread::get_id());
  EXPECT_EQ(store.get().history_days, 9u);
  const auto back = read(slurp(tmp / "settings.json"));
  ASSERT_TRUE(back);
  EXPECT_EQ(back->history_days, 9u);
}

}  // namespace
