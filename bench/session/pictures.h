// Screen pictures for the session benchmark, made here instead of downloaded: a page of text
// rendered with a real typeface (anti-aliased, as on a desktop), and photograph-like scenes
// (gradients, soft shapes, texture and grain). Pixels are blue, green, red and an unused byte.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace qm::bench {

// A page of source-like text in an editor: title bar, line numbers, coloured words. Empty when
// the typeface at `font` cannot be read.
std::vector<uint8_t> TextPicture(int w, int h, const std::string& font, int seed);

// A landscape-like scene; each seed gives another one.
std::vector<uint8_t> PhotoPicture(int w, int h, int seed);

}  // namespace qm::bench
