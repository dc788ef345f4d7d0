// Packs folders into one blob for the program's asset table: every regular file, deflated
// with zlib, under its path relative to its folder ("/index.html"); a later folder's file
// replaces an earlier one's of the same path. The layout, little-endian:
//   "KSA1", u32 count, then per file: u32 path length, path bytes, u32 raw size,
//   u32 packed size, packed bytes.
// Also writes the assembler file that pulls the blob into the program with .incbin, so the
// table costs no compile time however large the front end grows.
//
//   ks_pack_assets <blob.bin> <blob.S> <symbol> <folder>...
#include <zlib.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <map>
#include <string>
#include <system_error>
#include <vector>

namespace {

void put_u32(std::string& out, std::uint32_t v) {
  for (int i = 0; i < 4; ++i) out.push_back(static_cast<char>((v >> (8 * i)) & 0xffU));
}

int fail(const std::string& what) {
  std::fprintf(stderr, "ks_pack_assets: %s\n", what.c_str());
  return 1;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 5) return fail("usage: ks_pack_assets <blob.bin> <blob.S> <symbol> <folder>...");
  std::map<std::string, std::filesystem::path> files;  // sorted: the same folders give the same bytes
  for (int i = 4; i < argc; ++i) {
    const std::filesystem::path root = argv[i];
    std::error_code ec;
    for (auto it = std::filesystem::recursive_directory_iterator(root, ec);
         !ec && it != std::filesystem::recursive_directory_iterator(); it.increment(ec))
      if (it->is_regular_file(ec)) {
        // Not `"/" + text`: g++ 12 at -O3 warns falsely (-Wrestrict) about that form.
        std::string name = it->path().lexically_relative(root).generic_string();
        name.insert(name.begin(), '/');
        files.insert_or_assign(std::move(name), it->path());
      }
    if (ec) return fail("cannot list " + root.string() + ": " + ec.message());
  }

  std::string blob = "KSA1";
  put_u32(blob, static_cast<std::uint32_t>(files.size()));
  for (const auto& [name, file] : files) {
    std::ifstream in(file, std::ios::binary);
    const std::string raw((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    if (!in.good() && !in.eof()) return fail("cannot read " + file.string());
    uLongf packed_size = compressBound(static_cast<uLong>(raw.size()));
    std::string packed(packed_size, '\0');
    if (compress2(reinterpret_cast<Bytef*>(packed.data()), &packed_size, reinterpret_cast<const Bytef*>(raw.data()),
                  static_cast<uLong>(raw.size()), Z_BEST_COMPRESSION) != Z_OK)
      return fail("cannot compress " + file.string());
    packed.resize(packed_size);
    put_u32(blob, static_cast<std::uint32_t>(name.size()));
    blob += name;
    put_u32(blob, static_cast<std::uint32_t>(raw.size()));
    put_u32(blob, static_cast<std::uint32_t>(packed.size()));
    blob += packed;
  }
  {
    std::ofstream out(argv[1], std::ios::binary | std::ios::trunc);
    out.write(blob.data(), static_cast<std::streamsize>(blob.size()));
    if (!out) return fail(std::string("cannot write ") + argv[1]);
  }
  const std::string sym = argv[3];
  const std::string bin = std::filesystem::absolute(argv[1]).generic_string();
  std::ofstream s(argv[2], std::ios::trunc);
  s << "  .section .rodata\n"
    << "  .balign 16\n"
    << "  .global " << sym << "_begin\n"
    << "  .global " << sym << "_end\n"
    << sym << "_begin:\n"
    << "  .incbin \"" << bin << "\"\n"
    << sym << "_end:\n"
    << "  .byte 0\n"
    << "  .section .note.GNU-stack,\"\",@progbits\n";
  if (!s) return fail(std::string("cannot write ") + argv[2]);
  return 0;
}
