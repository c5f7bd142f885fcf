// File-transfer messages (types 0x20-0x29): small binary builders and readers, and the JSON
// records of offers, announcements and requests. Integers are little-endian; text is UTF-8 and
// runs to the end of the message.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "proto/messages.h"

namespace qm::proto {

namespace type {
inline constexpr uint8_t FileOffer = 0x20;
inline constexpr uint8_t FileAccept = 0x21;
inline constexpr uint8_t FileChunk = 0x22;
inline constexpr uint8_t FileAck = 0x23;
inline constexpr uint8_t FileEnd = 0x24;
inline constexpr uint8_t FileDone = 0x25;
inline constexpr uint8_t FileCancel = 0x26;
inline constexpr uint8_t FileSet = 0x27;
inline constexpr uint8_t FileGet = 0x28;
inline constexpr uint8_t FilePasted = 0x29;
}  // namespace type

// The 5-byte head [type][u32 file id] that FileChunk and the FileID messages start with.
inline constexpr size_t kFileHead = 5;
// Data bytes in one FileChunk; the whole message is at most kFileHead + kMaxFileData bytes.
inline constexpr size_t kMaxFileData = 15360;

// FileCancel sides: who the message is addressed to.
inline constexpr uint8_t kToReceiver = 0;
inline constexpr uint8_t kToSender = 1;

// One file of a batch, offered by its sender (one offer per file); with Abort set it ends a
// batch or refuses a request instead.
struct FileOffer {
  uint32_t ID = 0;     // "id": the sender's file id
  std::string Name;    // "name": "/"-separated relative path
  int64_t Size = 0;    // "size"
  uint32_t Batch = 0;  // "batch": the sender's batch id
  int64_t Count = 0;   // "count": files in the batch
  int64_t Total = 0;   // "total": bytes in the batch
  uint32_t Ask = 0;    // "ask", omitted when 0
  bool Paste = false;  // "paste", omitted when false
  std::string Abort;   // "abort", omitted when empty

  bool operator==(const FileOffer&) const = default;
};

// One announced file.
struct FileEntry {
  std::string Name;  // "name"
  int64_t Size = 0;  // "size"

  bool operator==(const FileEntry&) const = default;
};

// What is copied on the host's clipboard; Set 0 means nothing.
struct FileSet {
  uint32_t Set = 0;                // "set"
  std::vector<std::string> Names;  // "names", omitted when empty
  int64_t Count = 0;               // "count"
  int64_t Total = 0;               // "total"
  std::vector<FileEntry> Files;    // "files", omitted when empty

  bool operator==(const FileSet&) const = default;
};

// A request for one announced file (Index >= 0) or all of them (Index < 0).
struct FileGet {
  uint32_t Ask = 0;   // "ask"
  uint32_t Set = 0;   // "set"
  int64_t Index = 0;  // "index"

  bool operator==(const FileGet&) const = default;
};

OrderedJson ToJSON(const FileOffer& v);
OrderedJson ToJSON(const FileEntry& v);
OrderedJson ToJSON(const FileSet& v);
OrderedJson ToJSON(const FileGet& v);
// False when a field has the wrong type or is out of its integer range.
bool FromJSON(const Json& j, FileOffer* out);
bool FromJSON(const Json& j, FileEntry* out);
bool FromJSON(const Json& j, FileSet* out);
bool FromJSON(const Json& j, FileGet* out);

Bytes JSON(uint8_t t, const FileOffer& v);
Bytes JSON(uint8_t t, const FileSet& v);
Bytes JSON(uint8_t t, const FileGet& v);
// A message of 1 byte or less, or whose JSON does not decode into the record, is refused.
bool ParseJSON(Msg m, FileOffer* out);
bool ParseJSON(Msg m, FileSet* out);
bool ParseJSON(Msg m, FileGet* out);

// [kind][u32 id][text] for FileAccept, FileEnd, FileDone and FilePasted.
Bytes FileID(uint8_t kind, uint32_t id, std::string_view text = {});
// At least 5 bytes; `text` points into `m`.
bool ParseFileID(Msg m, uint32_t* id, std::string_view* text = nullptr);

// Writes the head of a FileChunk into the first kFileHead bytes of `buf`; the data follows it.
void PutFileData(uint8_t* buf, uint32_t id);

// [0x23][u32 id][signed 64-bit bytes written so far].
Bytes FileAck(uint32_t id, int64_t n);
// Exactly 13 bytes.
bool ParseFileAck(Msg m, uint32_t* id, int64_t* n);

// [0x26][side][u32 id][reason].
Bytes FileCancel(uint8_t side, uint32_t id, std::string_view reason);
// At least 6 bytes, and the reason valid UTF-8.
bool ParseFileCancel(Msg m, uint8_t* side, uint32_t* id, std::string* reason);

}  // namespace qm::proto
