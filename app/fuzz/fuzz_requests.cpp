// Arbitrary text as the structured argument of the four commands that take one. Whatever the
// text, each reader either gives its record or fails with an error that points at the fault: a
// position in the text, or the key it names.
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "contract/requests.hpp"

namespace {

using namespace kestrun::dto;

void must(bool ok) {
  if (!ok) std::abort();
}

template <class R>
void read_one(std::string_view text) {
  const auto got = read_request<R>(text);
  if (got) return;
  const auto& e = got.error();
  must(e.line > 0 || e.detail.find("«") != std::string::npos);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  read_one<SearchRequest>(text);
  read_one<PreviewRequest>(text);
  read_one<SpotRequest>(text);
  read_one<ExportRequest>(text);
  return 0;
}
