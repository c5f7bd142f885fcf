// UTF-8 helpers for text that comes from outside (the network, files, the clipboard).
#pragma once

#include <cstddef>
#include <string>
#include <string_view>
#include <utility>

namespace qm {

inline constexpr char32_t kRuneError = 0xFFFD;

// The rune starting at byte `pos` and its length in bytes. Invalid or truncated sequences,
// overlong forms and surrogates decode as (kRuneError, 1).
std::pair<char32_t, size_t> Utf8Decode(std::string_view s, size_t pos);

void Utf8Append(std::string& out, char32_t r);

bool Utf8Valid(std::string_view s);

// Invalid sequences replaced by `replacement` (consecutive invalid bytes give one replacement).
std::string Utf8Repair(std::string_view s, std::string_view replacement = "\xEF\xBF\xBD");

// Number of runes (code points); each invalid byte counts as one.
size_t Utf8RuneCount(std::string_view s);

// Upper- or lower-cased by the Unicode simple case mapping; invalid bytes stay as they are.
std::string Utf8ToUpper(std::string_view s);
std::string Utf8ToLower(std::string_view s);

// Whether a rune is a printable character (letters, marks, numbers, punctuation, symbols, the space).
bool Utf8IsPrint(char32_t r);

// The longest prefix of `s` of at most `maxBytes` bytes that does not cut a rune in two.
std::string_view Utf8TruncateBytes(std::string_view s, size_t maxBytes);

}  // namespace qm
