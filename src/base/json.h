// JSON helpers over nlohmann::json that never throw: parsing returns a Result, writing replaces
// invalid UTF-8, and the field readers refuse values of the wrong type.
#pragma once

#include <nlohmann/json.hpp>
#include <string>
#include <string_view>

#include "base/bytes.h"
#include "base/result.h"

namespace qm {

using Json = nlohmann::json;              // objects with keys sorted
using OrderedJson = nlohmann::ordered_json;  // objects in the order fields were added

// How deep arrays and objects may nest in JSON from outside: far beyond any record of ours,
// and small enough that hostile nesting is refused before it costs anything.
inline constexpr int kMaxJSONDepth = 64;

// Where the parser stopped in a text that is not JSON: lines and columns from 1.
struct JSONPosition {
  int Line = 0, Column = 0;
};

// Parses one JSON document; trailing data other than white space is an error, and so is
// nesting of arrays and objects deeper than `maxDepth` (refused as soon as it is reached).
// Errors carry the parser's own message ("parse error at line 1, column 2: ...") and, for a
// syntax error, its JSONPosition (Error::As).
Result<Json> ParseJSON(std::string_view text, int maxDepth = kMaxJSONDepth);
Result<OrderedJson> ParseOrderedJSON(std::string_view text, int maxDepth = kMaxJSONDepth);
// The first JSON value of `text`; whatever follows it is not read.
Result<Json> ParseFirstJSON(std::string_view text, int maxDepth = kMaxJSONDepth);

// Compact (indent < 0) or indented text; never throws.
std::string DumpJSON(const Json& j, int indent = -1);
std::string DumpJSON(const OrderedJson& j, int indent = -1);

// Strict readers of one object field. A missing field or null leaves `out` untouched and
// returns nil; a field of another type fails with "json: %s: wrong type".
// `present` (optional) tells whether the field was there.
Error ReadString(const Json& obj, std::string_view key, std::string* out, bool* present = nullptr);
Error ReadBool(const Json& obj, std::string_view key, bool* out, bool* present = nullptr);
Error ReadInt(const Json& obj, std::string_view key, int64_t* out, bool* present = nullptr);
Error ReadUint(const Json& obj, std::string_view key, uint64_t* out, bool* present = nullptr);
Error ReadDouble(const Json& obj, std::string_view key, double* out, bool* present = nullptr);
// A base64 text field decoded to bytes.
Error ReadBytes(const Json& obj, std::string_view key, Bytes* out, bool* present = nullptr);

}  // namespace qm
