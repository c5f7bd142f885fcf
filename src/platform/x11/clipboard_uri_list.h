// The file-list formats of the X11 clipboard: "text/uri-list" (one file:// URI per line, lines
// ended by CRLF) and "x-special/gnome-copied-files" (the word "copy" or "cut", then one URI per
// line), the second being what file managers read to tell copying from moving.
#pragma once

#include <cstddef>
#include <cstdint>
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
// Decodes a list from another program while it arrives, piece by piece, so that the list is
// never held whole beside its entries: only the entries decoded so far and the part of the
// line still arriving that cannot be decoded yet (a scheme and host, a cut escape).
class URIListReader {
 public:
  // `gnome`: the gnome form, whose first line is no entry. An entry whose path is longer than
  // `maxName` bytes reads as empty, its path dropped as soon as it is that long.
  URIListReader(bool gnome, size_t maxEntries, size_t maxName = SIZE_MAX);
  // The next piece of the list. False once it has more than `maxEntries` entries, which the
  // first byte of the entry past the limit tells: reading can stop there.
  bool Add(std::string_view piece);
  // After the last piece: the entries, as DecodeURIList gives them; nothing when there were
  // too many.
  std::optional<std::vector<std::string>> Finish();

 private:
  enum class State { Header, LineStart, Skip, Head, Path };
  void step(char c);
  void head(char c);
  void path(char c);
  void endLine();
  void entry(std::string_view path);
  void refuse();

  State state_;
  size_t maxEntries_;
  size_t maxName_;
  size_t count_ = 0;
  bool over_ = false;
  bool cr_ = false;    // a carriage return that ends the line when a line feed follows it
  int escape_ = 0;     // hex digits still due of a "%" escape
  int high_ = 0;       // the escape's first digit
  std::string head_;   // the entry's scheme and host while they arrive
  std::string path_;   // the entry's path decoded so far
  std::vector<std::string> entries_;
};

}  // namespace qm::platform
