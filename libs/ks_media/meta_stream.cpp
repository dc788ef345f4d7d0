/*
 * Gives two sequential views, each with a position of its own, over a ReadOnlyFile that is read by
 * explicit offset through read_at. A seek touches no file: it only stores a position, and the next
 * read starts there and moves it on by the bytes received. The TagLib view answers a failed read
 * with an empty block, while the byte reader returns an error code and counts a short read as an
 * error.
 */
#include "ks_media/meta_stream.hpp"

#include <algorithm>
#include <cerrno>
#include <climits>
#include <limits>
#include <utility>

namespace ks_index::meta {

namespace {

std::error_code errno_code(int e) noexcept { return {e, std::generic_category()}; }

constexpr auto kMaxLong = static_cast<std::uint64_t>(std::numeric_limits<long>::max());

}  // namespace

// ---- TagStream ----------------------------------------------------------------------------------

TagLib::FileName TagStream::name() const { return file_.path().c_str(); }

TagLib::ByteVector TagStream::readBlock(unsigned long length) {
  // Must come before the subtraction below, which would wrap around for a position past the end;
  // seek allows such positions.
  if (position_ >= file_.size() || length == 0) return {};
  // Never more than the file has left: TagLib asks for huge blocks when a size field lies.
  const auto n = std::min<std::uint64_t>({length, file_.size() - position_, UINT_MAX});
  TagLib::ByteVector block(static_cast<unsigned int>(n));
  const auto got = file_.read_at(position_, std::span(reinterpret_cast<std::uint8_t*>(block.data()), block.size()));
  if (!got) return {};
  block.resize(static_cast<unsigned int>(*got));
  position_ += *got;
  return block;
}

void TagStream::seek(long offset, Position p) {
  // As a FILE* would: a position before the start is refused and the old one kept.
  const long base = p == Beginning ? 0 : p == Current ? tell() : length();
  long target = 0;
  if (__builtin_add_overflow(base, offset, &target) || target < 0) return;
  position_ = static_cast<std::uint64_t>(target);
}

long TagStream::tell() const { return static_cast<long>(std::min(position_, kMaxLong)); }

long TagStream::length() { return static_cast<long>(std::min(file_.size(), kMaxLong)); }

// ---- FileBytes ----------------------------------------------------------------------------------

std::error_code FileBytes::seek(std::uint64_t position) noexcept {
  if (position > kMaxLong) return errno_code(EINVAL);
  position_ = position;
  return {};
}

std::error_code FileBytes::read_exact(std::span<std::uint8_t> out) noexcept {
  const auto got = file_.read_at(position_, out);
  if (!got) return got.error();
  // Moves on even when the read was short, so after the end-of-file error the position stands
  // behind the bytes that did arrive.
  position_ += *got;
  if (*got < out.size()) return pictures::unexpected_eof();
  return {};
}

}  // namespace ks_index::meta
