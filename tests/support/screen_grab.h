// Test support: what an X server's screen shows, as a person would look at it: the pixels of a
// rectangle, how close two pictures come (PSNR), and a picture saved as PNG to be looked at.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace qm::test {

// RGB pixels of a rectangle of the display's root window, rows from the top; empty when the
// display or the rectangle cannot be read.
std::vector<uint8_t> GrabScreen(const std::string& display, int x, int y, int w, int h);

// Peak signal-to-noise ratio of two RGB pictures of one size, in dB (99 when equal, 0 when the
// sizes differ or either is empty).
double PSNR(const std::vector<uint8_t>& a, const std::vector<uint8_t>& b);

// Writes RGB pixels as a PNG; false when it cannot.
bool SavePNG(const std::string& path, const std::vector<uint8_t>& rgb, int w, int h);

// A window's place on its display's screen (zero size when it is not there).
struct ScreenBox {
  int x = 0, y = 0, w = 0, h = 0;
};
ScreenBox WindowOnScreen(const std::string& display, unsigned long win);

// Gives the display's root window a background of smooth colour areas and fine detail (as a
// desktop picture is), kept by the server after this client goes, so that what covers it and
// goes leaves the same picture behind.
bool PaintWallpaper(const std::string& display);

}  // namespace qm::test
