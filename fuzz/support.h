// What the fuzz targets share: reading structure out of the fuzzer's bytes, the framing of
// inputs that hold several messages, and the check that stops a run at a broken property.
#pragma once

#include <stdlib.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/bytes.h"

namespace qm::fuzz {

// A broken property is a finding like a crash: the fuzzer keeps the input that caused it.
#define QM_FUZZ_CHECK(cond)                                                               \
  do {                                                                                    \
    if (!(cond)) {                                                                        \
      std::fprintf(stderr, "fuzz check failed at %s:%d: %s\n", __FILE__, __LINE__, #cond); \
      std::abort();                                                                       \
    }                                                                                     \
  } while (0)

// Takes fields off the front of the input; once it runs dry every read gives zeros or empty.
class Reader {
 public:
  explicit Reader(std::span<const uint8_t> data) : data_(data) {}

  bool Empty() const { return data_.empty(); }
  uint8_t U8() {
    if (data_.empty()) return 0;
    uint8_t v = data_[0];
    data_ = data_.subspan(1);
    return v;
  }
  uint16_t U16() { return static_cast<uint16_t>(U8() | (U8() << 8)); }
  // A piece of [u16 length][bytes]; a length beyond the rest takes the rest.
  std::span<const uint8_t> Chunk() {
    size_t n = U16();
    if (n > data_.size()) n = data_.size();
    auto out = data_.first(n);
    data_ = data_.subspan(n);
    return out;
  }
  std::string_view Text() { return AsText(Chunk()); }
  std::span<const uint8_t> Rest() {
    auto out = data_;
    data_ = {};
    return out;
  }

 private:
  std::span<const uint8_t> data_;
};

// Several messages in one input: each as a Chunk.
inline std::vector<Bytes> SplitMessages(std::span<const uint8_t> data) {
  std::vector<Bytes> out;
  Reader r(data);
  while (!r.Empty()) {
    auto c = r.Chunk();
    out.emplace_back(c.begin(), c.end());
  }
  return out;
}

inline void AppendChunk(Bytes& out, std::span<const uint8_t> piece) {
  size_t n = piece.size() > 0xFFFF ? 0xFFFF : piece.size();
  PutU16(out, static_cast<uint16_t>(n));
  out.insert(out.end(), piece.begin(), piece.begin() + static_cast<std::ptrdiff_t>(n));
}

inline Bytes JoinMessages(const std::vector<Bytes>& msgs) {
  Bytes out;
  for (const Bytes& m : msgs) AppendChunk(out, m);
  return out;
}

// Points QUILLOMAR_ROOT (every folder the program uses) at a fresh temporary folder, removed at
// exit, unless the environment names one already; the folder in use.
inline const std::string& OwnRoot(const char* name) {
  static std::string root;
  if (!root.empty()) return root;
  if (const char* given = getenv("QUILLOMAR_ROOT"); given && *given) {
    root = given;
    return root;
  }
  std::string tmpl = (std::filesystem::temp_directory_path() / (std::string(name) + "-XXXXXX")).string();
  if (!mkdtemp(tmpl.data())) std::abort();
  root = tmpl;
  setenv("QUILLOMAR_ROOT", root.c_str(), 1);
  atexit([] {
    std::error_code ec;
    std::filesystem::remove_all(root, ec);
  });
  return root;
}

}  // namespace qm::fuzz
