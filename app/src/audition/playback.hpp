// Area audition/: the playback controller that auditions sounds for the pages. It includes the libraries (ks_playback),
// contract/ and state/ (whose playback_handle.hpp declares the handle it fills); commands/ and start/ include it,
// never the reverse.
// audition/playback.hpp: the playback controller. One thread, "ks-playback", owns the preview player
// and everything about the sound that plays; the rest of the program reaches it only through a
// `Playback` handle that queues commands. Play and seek wait at most 5 s for the thread's answer,
// every other command returns once it is queued. Between commands the thread ticks the player at
// least every 33 ms and sends "playback://position" to every window when what it shows changes.
//
//   auto playback = Playback::start(shell, cubeb_host, timed_queue::steady_wait_clock());
//   playback.send(Command{Command::Gain{-6.0f}});
//   auto answer = playback.play(file_id, path, 0, pick);  // blocks this thread: never the main one
#pragma once

#include <chrono>

#include "state/playback_handle.hpp"

namespace kestrun::playback {

// The longest the thread waits for a command before it ticks the player.
inline constexpr std::chrono::milliseconds kTickEvery{33};

}  // namespace kestrun::playback
