// ks_index/library/volume.hpp: which volume a library root lies on, as far as the catalogue needs to know.
// The catalogue never asks the system about volumes itself: the application hands it a `Volumes`
// over the mounted volumes, tests hand it a fake, and `NoVolumes` stands for "nothing known".
// The root check builds on these types.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace ks_index::volume {

struct Volume {
  std::string id;               // the same text every time the same volume is mounted
  std::filesystem::path mount;  // where it is mounted now

  bool operator==(const Volume&) const = default;
};

// Both operations are called from the thread that runs the root check; neither reports an error
// (an unknown answer is none or an empty list).
class Volumes {
 public:
  virtual ~Volumes() = default;

  // The volume that holds an existing folder; none when that volume has no known identity or the
  // folder cannot be examined.
  [[nodiscard]] virtual std::optional<Volume> volume_of(const std::filesystem::path& path) const = 0;
  // Every mounted volume whose identity is known. May be costly: a caller lists them at most once
  // per pass, and only when it needs them.
  [[nodiscard]] virtual std::vector<Volume> mounted() const = 0;

 protected:
  Volumes() = default;
  Volumes(const Volumes&) = default;
  Volumes& operator=(const Volumes&) = default;
};

// Knows no volume: with it present roots stay as they are and missing roots go offline.
class NoVolumes final : public Volumes {
 public:
  [[nodiscard]] std::optional<Volume> volume_of(const std::filesystem::path& path) const override;
  [[nodiscard]] std::vector<Volume> mounted() const override;
};

// The outcome of checking one library root.
struct RootState {
  enum class Kind {
    present,    // the root is an existing folder
    relocated,  // the root had gone and was found on its volume under `to`; `from` is the old root
    missing,    // the root was found nowhere: the library is offline
  };
  Kind kind = Kind::present;
  std::string from;  // relocated only
  std::string to;    // relocated only

  [[nodiscard]] static RootState present() { return {}; }
  [[nodiscard]] static RootState relocated(std::string from, std::string to) {
    return {Kind::relocated, std::move(from), std::move(to)};
  }
  [[nodiscard]] static RootState missing() { return {Kind::missing, {}, {}}; }

  bool operator==(const RootState&) const = default;
};

// The mount point joined with the segments of `relative` split at "/", and the mount point
// unchanged for an empty `relative`. nullopt for a path that library::join_relative refuses
// (a leading, trailing or doubled "/", a "." or ".." segment, a NUL byte): the stored volume
// path comes from the catalogue file and could otherwise lead off the volume.
[[nodiscard]] std::optional<std::filesystem::path> inside(const std::filesystem::path& mount,
                                                          std::string_view relative);

}  // namespace ks_index::volume
