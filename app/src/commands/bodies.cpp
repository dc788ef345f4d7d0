/*
 * Gathers the registration functions of the command files into one call, so a new group of
 * commands becomes reachable by adding its header and one line here.
 */
#include "commands/bodies.hpp"

#include "commands/backend.hpp"
#include "commands/collections.hpp"
#include "commands/daw.hpp"
#include "commands/export.hpp"
#include "commands/glossary.hpp"
#include "commands/joystick_window.hpp"
#include "commands/library.hpp"
#include "commands/perf.hpp"
#include "commands/playback.hpp"
#include "commands/preview.hpp"
#include "commands/search.hpp"
#include "commands/settings.hpp"
#include "commands/speech.hpp"
#include "commands/spot.hpp"
#include "commands/support.hpp"
#include "contract/dispatch.hpp"
#include "measure/perf.hpp"

namespace kestrun::run {

void register_bodies(Bodies& bodies) {
  commands::register_backend_commands(bodies);
  commands::register_search_commands(bodies);
  commands::register_settings_commands(bodies);
  // This one call also brings in the saved commands, which is why they have no line of their own.
  commands::register_collection_commands(bodies);
  commands::register_library_commands(bodies);
  commands::register_daw_commands(bodies);
  commands::register_spot_commands(bodies);
  commands::register_playback_commands(bodies);
  commands::register_preview_commands(bodies);
  commands::register_glossary_commands(bodies);
  commands::register_export_commands(bodies);
  commands::register_support_commands(bodies);
  // The only group that takes a second argument: whether measuring is enabled is read once, at
  // registration, and handed over as a plain value.
  commands::register_perf_commands(bodies, perf::enabled());
  commands::register_speech_commands(bodies);
  commands::register_joystick_window_commands(bodies);
}

}  // namespace kestrun::run
