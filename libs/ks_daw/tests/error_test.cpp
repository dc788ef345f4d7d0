/*
 * Pins the two forms of a DawError: the log text from display(), and the code with parameters from
 * ui(), from which the page makes its own wording. The library's own errors are compared with
 * literal values. Errors wrapped from the channel and spot libraries are compared with what those
 * errors say unwrapped. The last test covers the lookups that turn Russian format labels and hint
 * texts into stable keys.
 */
#include "ks_daw/error.hpp"

#include <gtest/gtest.h>

#include <map>
#include <string>

#include "print.hpp"

namespace {

using ks_daw::DawError;
using Params = std::map<std::string, std::string>;

// Stops the build, not just a test run, when DawError no longer meets the Coded concept of the
// message module.
static_assert(ks_core::message::Coded<DawError>);

TEST(DawError, CodesDisplayTextsAndParameters) {
  struct Case {
    DawError error;
    std::string code;
    std::string display;
    Params params;
  };
  // Russian words go into the display text, while the parameters hold keys: a format_mismatch
  // built with «стерео» shows that word but passes format as stereo, and its hint text becomes
  // twoChannels. Numbers travel as strings, so 6 channels become "6". Some arguments appear in the
  // display text only.
  const Case cases[] = {
      {DawError::not_running("таймаут"), "daw.notRunning", "Pro Tools не запущен или не отвечает (таймаут)", {}},
      {DawError::no_session(), "daw.noSession", "в Pro Tools не открыта сессия", {}},
      {DawError::no_track_selected(),
       "daw.noTrackSelected",
       "в Pro Tools не выделена дорожка — выделите одну дорожку, куда ставить звук",
       {}},
      // The sample is in the log text only.
      {DawError::range_occupied(48000),
       "daw.rangeOccupied",
       "в диапазоне на дорожке есть клипы (с 48000 семпла) — выделите свободный диапазон или включите «ставить поверх»",
       {}},
      {DawError::too_many_tracks({"SFX 1", "SFX 2"}),
       "daw.tooManyTracks",
       "в Pro Tools выделено несколько дорожек (SFX 1, SFX 2) — выделите одну, куда ставить звук",
       {{"tracks", "SFX 1, SFX 2"}}},
      {DawError::not_audio_track("Bus"),
       "daw.notAudioTrack",
       "дорожка «Bus» в Pro Tools — не аудиодорожка: выделите аудиодорожку",
       {{"track", "Bus"}}},
      {DawError::format_mismatch("Amb", "стерео", std::string(ks_daw::error::hint::two_channels), 6),
       "daw.formatMismatch",
       "ставится 6-канальный звук, а дорожка «Amb» — стерео: включите два канала (например, L и R) и выключите «Σ "
       "моно»",
       {{"track", "Amb"}, {"format", "stereo"}, {"channels", "6"}, {"hint", "twoChannels"}}},
      {DawError::format_mismatch("Vox", "моно", std::string(ks_daw::error::hint::one_channel), 2),
       "daw.formatMismatch",
       "ставится 2-канальный звук, а дорожка «Vox» — моно: оставьте включённым один канал или включите «Σ моно»",
       {{"track", "Vox"}, {"format", "mono"}, {"channels", "2"}, {"hint", "oneChannel"}}},
      {DawError::unsupported_format("Quad 1", "Quad"),
       "daw.unsupportedFormat",
       "дорожка «Quad 1» — Quad: пока умеем ставить на моно, стерео и 5.1",
       {{"track", "Quad 1"}, {"format", "Quad"}}},
      {DawError::shuffle(),
       "daw.shuffle",
       "в Pro Tools включён режим Shuffle — спот сдвинул бы соседние клипы; переключите в Slip, Spot или Grid",
       {}},
      {DawError::render("диск полон"), "daw.render", "рендер для спота не удался: диск полон", {}},
      {DawError::old_version({2024, 12, 0}, {2025, 6, 0}),
       "daw.oldVersion",
       "нужен Pro Tools 2025.6 или новее, а запущен 2024.12: в старых версиях нет команд импорта и спота — обновите "
       "Pro Tools",
       {{"found", "2024.12"}, {"required", "2025.6"}}},
      {DawError::command("нет клипа", "CreateAudioClips", 127),
       "daw.command",
       "Pro Tools отказал на команде 127 (CreateAudioClips): нет клипа",
       {{"command", "CreateAudioClips"}, {"message", "нет клипа"}}},
      // The message stays in the log: the page names only the command.
      {DawError::bad_response("не число", "GetTrackList", 3),
       "daw.badResponse",
       "непонятный ответ на команду 3 (GetTrackList): не число",
       {{"command", "GetTrackList"}}},
      {DawError::import_failed("/s/Audio Files/a.wav", "занят"),
       "daw.importFailed",
       "Pro Tools не импортировал файл /s/Audio Files/a.wav: занят",
       {{"path", "/s/Audio Files/a.wav"}}},
      {DawError::not_implemented("gRPC"), "daw.notImplemented", "живой транспорт PTSL не собран: gRPC", {}},
      // The path stays in the log: the page words the advice without it.
      {DawError::bad_session_path("Demo.ptx"),
       "daw.badSessionPath",
       "у сессии Pro Tools нет своей папки (путь «Demo.ptx»): звуку для спота некуда лечь",
       {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.code);
    const auto msg = ui(c.error);
    EXPECT_EQ(msg.code, c.code);
    // Maps compare as a whole, so an extra parameter fails a case just as a missing or changed one
    // does.
    EXPECT_EQ(msg.params, c.params);
    // A last version part of 0 is not written: {2025, 6, 0} has to read 2025.6 here as well as in
    // the parameters.
    EXPECT_EQ(c.error.display(), c.display);
  }
}

TEST(DawError, WrappedErrorsGiveExactlyTheirOwnMessageAndText) {
  using ks_core::channels::ChannelError;
  const ChannelError channel{ChannelError::Kind::unsupported_count, 3};
  const auto spot = ks_spot::SpotError::selection_too_short(5, 48000, 44100);
  struct Case {
    const char* name;
    DawError error;
    ks_core::UiMessage message;
    std::string display;
  };
  // The expected values are taken from the inner errors at run time, so rewording a channel or
  // spot text needs no change here. A wrapper that adds or alters something fails.
  const Case cases[] = {
      {"channel", DawError::wrap(channel), ui(channel), channel.display()},
      {"channel none", DawError::wrap(ChannelError{ChannelError::Kind::none_enabled, 0}),
       ui(ChannelError{ChannelError::Kind::none_enabled, 0}),
       ChannelError{ChannelError::Kind::none_enabled, 0}.display()},
      {"spot", DawError::wrap(spot), ks_spot::error::ui(spot), spot.display()},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(ui(c.error), c.message);
    EXPECT_EQ(c.error.display(), c.display);
    // Wrapped errors keep the code of their own library. The first four characters are enough to
    // catch a wrapper that files them under the daw prefix.
    EXPECT_NE(ui(c.error).code.substr(0, 4), "daw.");
  }
}

TEST(DawError, FormatAndHintKeys) {
  struct Case {
    std::string_view text;
    std::string format;
    std::string_view hint;
  };
  // Each text goes through both lookups because their fallbacks differ: format_key returns an
  // unknown text unchanged, so Stereo stays Stereo, while hint_key answers trackFormat. «стерео»
  // therefore gives stereo from the one and trackFormat from the other.
  const Case cases[] = {
      {"моно", "mono", "trackFormat"},
      {"стерео", "stereo", "trackFormat"},
      {"5.1", "5.1", "trackFormat"},
      {"Stereo", "Stereo", "trackFormat"},  // only the Russian labels become keys
      {ks_daw::error::hint::one_channel, std::string(ks_daw::error::hint::one_channel), "oneChannel"},
      {ks_daw::error::hint::two_channels, std::string(ks_daw::error::hint::two_channels), "twoChannels"},
      {ks_daw::error::hint::all_six, std::string(ks_daw::error::hint::all_six), "allSix"},
      {ks_daw::error::hint::track_format, std::string(ks_daw::error::hint::track_format), "trackFormat"},
      {"", "", "trackFormat"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(ks_daw::error::format_key(c.text), c.format);
    EXPECT_EQ(ks_daw::error::hint_key(c.text), c.hint);
  }
}

}  // namespace
