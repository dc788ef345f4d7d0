/*
 * Turns the embedded text into a fingerprint and a pair list, each cached in a function-local
 * static.
 */
#include "ks_glossary/builtin.hpp"

#include "ks_glossary/tsv.hpp"

namespace ks_glossary {

std::uint64_t fingerprint(std::string_view bytes) noexcept {
  std::uint64_t hash = 0xcbf29ce484222325ULL;
  for (const char c : bytes) {
    // Where char is signed, bytes from 0x80 up would otherwise sign-extend and flip the upper 56
    // bits.
    hash ^= static_cast<unsigned char>(c);
    hash *= 0x100000001b3ULL;
  }
  return hash;
}

std::uint64_t builtin_fingerprint() noexcept {
  static const std::uint64_t value = fingerprint(builtin_text());
  return value;
}

const std::vector<Pair>& builtin_pairs() {
  // No destructor runs at exit, so the returned reference holds even during static destruction.
  static const std::vector<Pair>* const pairs = new std::vector<Pair>(tsv::parse(builtin_text()).pairs);
  return *pairs;
}

}  // namespace ks_glossary
