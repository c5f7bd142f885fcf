#include "ui/kit/fonts.h"

#include <ft2build.h>
#include FT_FREETYPE_H
#include FT_TRUETYPE_TABLES_H
#include FT_ADVANCES_H

#include <algorithm>
#include <cstdlib>
#include <mutex>

extern "C" {
extern const unsigned char qm_font_InterTightMedium_begin[], qm_font_InterTightMedium_end[];
extern const unsigned char qm_font_InterTightSemiBold_begin[], qm_font_InterTightSemiBold_end[];
extern const unsigned char qm_font_InterTightBold_begin[], qm_font_InterTightBold_end[];
extern const unsigned char qm_font_JetBrainsMono_begin[], qm_font_JetBrainsMono_end[];
}

namespace qm::ui {

const char* WeightName(Weight w) {
  switch (w) {
    case Weight::Normal: return "Normal";
    case Weight::Medium: return "Medium";
    case Weight::SemiBold: return "SemiBold";
    case Weight::Bold: return "Bold";
  }
  return "?";
}

bool Face::Has(uint32_t cp) const { return std::binary_search(codepoints.begin(), codepoints.end(), cp); }

int FontCollection::Match(const FontSpec& spec) const {
  int best = -1, bestDist = 0;
  bool bestSameFace = false;
  for (size_t i = 0; i < faces.size(); i++) {
    bool same = faces[i].typeface == spec.typeface;
    int dist = std::abs(int(faces[i].weight) - int(spec.weight));
    if (best < 0 || (same && !bestSameFace) || (same == bestSameFace && dist < bestDist)) {
      best = int(i);
      bestDist = dist;
      bestSameFace = same;
    }
  }
  return best;
}

int FontCollection::Covering(uint32_t cp) const {
  for (size_t i = 0; i < faces.size(); i++) {
    if (faces[i].Has(cp)) return int(i);
  }
  return -1;
}

FontCollection buildFonts(const std::vector<FontFile>& files) {
  FontCollection c;
  FT_Library lib = nullptr;
  if (FT_Init_FreeType(&lib)) return c;
  for (const FontFile& f : files) {
    FT_Face face = nullptr;
    if (f.bytes.empty() ||
        FT_New_Memory_Face(lib, reinterpret_cast<const FT_Byte*>(f.bytes.data()), FT_Long(f.bytes.size()), 0, &face)) {
      continue;  // left out without a message; the collection keeps the others
    }
    if (!FT_IS_SCALABLE(face) || face->units_per_EM == 0) {
      FT_Done_Face(face);
      continue;
    }
    Face out;
    out.typeface = f.typeface;
    out.weight = f.weight;
    out.bytes = f.bytes;
    if (auto* os2 = static_cast<TT_OS2*>(FT_Get_Sfnt_Table(face, FT_SFNT_OS2))) out.weightClass = os2->usWeightClass;
    out.lineHeightEm = float(face->ascender - face->descender) / float(face->units_per_EM);
    // A fixed-pitch face keeps its space as wide as its letters.
    FT_Fixed advance = 0;
    const FT_UInt space = FT_Get_Char_Index(face, ' ');
    if (!FT_IS_FIXED_WIDTH(face) && space && !FT_Get_Advance(face, space, FT_LOAD_NO_SCALE, &advance)) {
      out.spaceEm = float(advance) / float(face->units_per_EM);
    }
    FT_UInt glyph = 0;
    for (FT_ULong cp = FT_Get_First_Char(face, &glyph); glyph != 0; cp = FT_Get_Next_Char(face, cp, &glyph)) {
      out.codepoints.push_back(uint32_t(cp));
    }
    std::sort(out.codepoints.begin(), out.codepoints.end());
    FT_Done_Face(face);
    c.faces.push_back(std::move(out));
  }
  FT_Done_FreeType(lib);
  return c;
}

namespace {
std::string_view span(const unsigned char* b, const unsigned char* e) {
  return std::string_view(reinterpret_cast<const char*>(b), size_t(e - b));
}
}  // namespace

std::vector<FontFile> embeddedFontFiles() {
  return {
      {std::string(kInterTight), Weight::Medium, span(qm_font_InterTightMedium_begin, qm_font_InterTightMedium_end)},
      {std::string(kInterTight), Weight::SemiBold,
       span(qm_font_InterTightSemiBold_begin, qm_font_InterTightSemiBold_end)},
      {std::string(kInterTight), Weight::Bold, span(qm_font_InterTightBold_begin, qm_font_InterTightBold_end)},
      {std::string(kMono), Weight::Normal, span(qm_font_JetBrainsMono_begin, qm_font_JetBrainsMono_end)},
  };
}

const FontCollection& fonts() {
  static const FontCollection* c = new FontCollection(buildFonts(embeddedFontFiles()));  // thread-safe, once
  return *c;
}

}  // namespace qm::ui
