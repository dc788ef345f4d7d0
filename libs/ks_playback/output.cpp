/*
 * Maps each sample format to a fixed name backed by a string literal, and a value outside the
 * enumerators to a question mark.
 */
#include "ks_playback/output.hpp"

namespace ks_playback::output {

std::string_view format_name(SampleFormat format) noexcept {
  switch (format) {
    case SampleFormat::i16: return "I16";
    case SampleFormat::u16: return "U16";
    case SampleFormat::i24: return "I24";
    case SampleFormat::i32: return "I32";
    case SampleFormat::f32: return "F32";
    case SampleFormat::f64: return "F64";
  }
  return "?";
}

}  // namespace ks_playback::output
