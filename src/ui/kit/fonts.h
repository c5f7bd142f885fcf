// The typeface collection: the four embedded TrueType files, parsed once for the whole process,
// then the toolkit's built-in face as the last fallback. No operating-system font is ever read.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace qm::ui {

// Weights by their weight class.
enum class Weight : int { Normal = 400, Medium = 500, SemiBold = 600, Bold = 700 };
const char* WeightName(Weight w);

inline constexpr std::string_view kInterTight = "Inter Tight";
inline constexpr std::string_view kMono = "JetBrains Mono";

// What a text asks for: a typeface name and a weight.
struct FontSpec {
  std::string_view typeface = kInterTight;
  Weight weight = Weight::Normal;
};

// One font file as it is offered to the collection.
struct FontFile {
  std::string typeface;
  Weight weight;
  std::string_view bytes;
};

// A face that parsed.
struct Face {
  std::string typeface;
  Weight weight;
  std::string_view bytes;
  int weightClass = 0;       // from the file's OS/2 table
  float lineHeightEm = 1.2f; // (ascender - descender) / units per em
  float spaceEm = 0;         // the word space's advance before hinting; 0 in a fixed-pitch face
  std::vector<uint32_t> codepoints;  // sorted: every character the face has a glyph for

  bool Has(uint32_t cp) const;
};

class FontCollection {
 public:
  std::vector<Face> faces;  // in collection order; the built-in face follows them

  // The face that draws spec: of that typeface the nearest weight, else of any typeface the
  // nearest weight; -1 when the collection holds no face (only the built-in one is left).
  int Match(const FontSpec& spec) const;
  // The first face, in collection order, that has the character; -1 when none has it.
  int Covering(uint32_t cp) const;
};

// Parses each file with FreeType and keeps those that parse, in the given order.
FontCollection buildFonts(const std::vector<FontFile>& files);

// The embedded files in collection order: Inter Tight Medium, SemiBold, Bold, JetBrains Mono.
std::vector<FontFile> embeddedFontFiles();

// The process's collection of the embedded files, built on first use (at most once).
const FontCollection& fonts();

}  // namespace qm::ui
