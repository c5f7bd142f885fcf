// The file-list formats of the X11 clipboard: "text/uri-list" (one file:// URI per line, lines
// ended by CRLF) and "x-special/gnome-copied-files" (the word "copy" or "cut", then one URI per
// line), the second being what file managers read to tell copying from moving.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace qm::platform {

// "file://" and the path made absolute and percent-encoded (all but unreserved bytes and "/").
std::string FileURI(const std::string& path);

std::string EncodeURIList(const std::vector<std::string>& paths);
// As copied, not cut.
std::string EncodeGnomeCopiedFiles(const std::vector<std::string>& paths);

// One entry per listed URI in order; a URI that is not a file on this computer (another scheme
// or host, a bad escape, a NUL) gives an empty entry. Blank lines and comments are no entries.
std::vector<std::string> DecodeURIList(std::string_view data);
// The same after the leading "copy" or "cut" line.
std::vector<std::string> DecodeGnomeCopiedFiles(std::string_view data);
// The same for a list from another program: nothing for one of more than `maxEntries`
// entries, whose decoding stops at the first entry past it.
std::optional<std::vector<std::string>> DecodeURIList(std::string_view data, size_t maxEntries);
std::optional<std::vector<std::string>> DecodeGnomeCopiedFiles(std::string_view data, size_t maxEntries);

// Counts the entries of a list while it arrives, so that reading can stop as soon as it has
// too many: give it all that has come so far (which only grows), and it counts the entries of
// the complete lines it has not seen yet.
class URIListCounter {
 public:
  explicit URIListCounter(bool gnome) : header_(gnome) {}
  size_t Count(std::string_view soFar);

 private:
  bool header_;  // the gnome form's first line is no entry
  size_t seen_ = 0;
  size_t entries_ = 0;
};

}  // namespace qm::platform
