// Writes the seed corpus of every fuzz target, made with the project's own builders, so no
// binary input is kept in the repository: `fuzz_seeds OUT` fills OUT/<target>/ with files.
// Run with QUILLOMAR_ROOT set, so the sealed secrets of the seeds use that root's keys.
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "base/json.h"
#include "config/change.h"
#include "config/fileformat.h"
#include "fuzz/release_key.h"
#include "fuzz/support.h"
#include "host/encode.h"
#include "identity/identity.h"
#include "logo/costly_logos.h"
#include "logo/logo.h"
#include "proto/file_messages.h"
#include "proto/messages.h"
#include "release/publish.h"
#include "rendezvous/records.h"
#include "rendezvous/seal.h"
#include "rtc/data_channel.h"
#include "rtc/peer.h"
#include "rtc/sdp.h"

using namespace qm;
namespace fs = std::filesystem;

namespace {

fs::path gOut;
int gWritten = 0;

void put(const std::string& target, const std::string& name, std::span<const uint8_t> data) {
  fs::create_directories(gOut / target);
  std::ofstream f(gOut / target / name, std::ios::binary | std::ios::trunc);
  f.write(reinterpret_cast<const char*>(data.data()), static_cast<std::streamsize>(data.size()));
  if (!f) {
    std::fprintf(stderr, "fuzz_seeds: cannot write %s/%s\n", target.c_str(), name.c_str());
    std::exit(1);
  }
  ++gWritten;
}
void put(const std::string& target, const std::string& name, std::string_view text) {
  put(target, name, AsBytes(text));
}

// A picture with some structure (gradients and a diagonal), in the capturer's BGRX layout.
std::vector<uint8_t> picture(int w, int h) {
  std::vector<uint8_t> px(size_t(w) * h * 4);
  for (int y = 0; y < h; ++y) {
    for (int x = 0; x < w; ++x) {
      uint8_t* p = &px[(size_t(y) * w + x) * 4];
      p[0] = static_cast<uint8_t>(x * 3);
      p[1] = static_cast<uint8_t>(y * 5);
      p[2] = x == y ? 255 : static_cast<uint8_t>((x ^ y) * 2);
      p[3] = 0;
    }
  }
  return px;
}

// Tile messages of a w x h picture, as the host's encoder makes them.
std::vector<Bytes> tiles(int w, int h, int level) {
  auto enc = host::Encoder::New(1);
  if (!enc.ok()) {
    std::fprintf(stderr, "fuzz_seeds: %s\n", enc.error().Message().c_str());
    std::exit(1);
  }
  auto px = picture(w, h);
  auto& msgs = (*enc)->encode(px, w, host::diffTiles(px, {}, w, h, true), level);
  return std::vector<Bytes>(msgs.begin(), msgs.end());  // the encoder reuses its buffers
}

proto::Info info() {
  proto::Info in;
  in.Hostname = "büro-pc";
  in.Displays = {{.Index = 0, .Width = 1920, .Height = 1080, .Primary = true, .Name = "DP-1"},
                 {.Index = 1, .Width = 1280, .Height = 1024, .Primary = false, .Name = "HDMI-1"}};
  in.Current = 0;
  in.AllowInput = true;
  in.Files = true;
  return in;
}

proto::FileOffer offer() {
  return proto::FileOffer{.ID = 7, .Name = "Berichte/März.txt", .Size = 12, .Batch = 3, .Count = 2, .Total = 40};
}

void sessionMessages() {
  const std::string t = "session_messages";
  put(t, "host_info", proto::JSON(proto::type::HostInfo, info()));
  put(t, "frame_begin", proto::FrameBegin(1, 1920, 1080));
  put(t, "tile", tiles(128, 64, 1).at(0));
  put(t, "frame_end", proto::FrameEnd(1));
  put(t, "ack", proto::Ack(1));
  put(t, "mouse_move", proto::MouseMove(proto::Fraction(0.25f), proto::Fraction(0.75f)));
  put(t, "mouse_button", proto::MouseButton(1, true, 100, 200));
  put(t, "wheel", proto::Wheel(-120, 240));
  put(t, "key", proto::Key(0x41, 0x1E, true, false));
  put(t, "key_extended", proto::Key(0x25, 0x4B, false, true));
  put(t, "display_select", proto::DisplaySelect(1));
  put(t, "quality_select", proto::QualitySelect(2));
  put(t, "ping", proto::Ping(1700000000123456789));
  put(t, "pong", proto::Pong(proto::Ping(1700000000123456789)));
  put(t, "clipboard_to_viewer", proto::Text(proto::type::ClipboardToViewer, "Grüße\nzweite Zeile"));
  put(t, "clipboard_to_host", proto::Text(proto::type::ClipboardToHost, "text ✓"));
}

void fileMessages() {
  const std::string t = "file_messages";
  proto::FileOffer o = offer();
  put(t, "offer", proto::JSON(proto::type::FileOffer, o));
  o.Ask = 9;
  o.Paste = true;
  put(t, "offer_asked", proto::JSON(proto::type::FileOffer, o));
  put(t, "offer_abort", proto::JSON(proto::type::FileOffer, proto::FileOffer{.Batch = 3, .Abort = "cancelled"}));
  proto::FileSet set{.Set = 4, .Names = {"a.txt", "Ordner"}, .Count = 3, .Total = 99,
                     .Files = {{"a.txt", 10}, {"Ordner/b.bin", 89}}};
  put(t, "set", proto::JSON(proto::type::FileSet, set));
  put(t, "set_empty", proto::JSON(proto::type::FileSet, proto::FileSet{}));
  put(t, "get", proto::JSON(proto::type::FileGet, proto::FileGet{.Ask = 1, .Set = 4, .Index = -1}));
  put(t, "accept", proto::FileID(proto::type::FileAccept, 7));
  put(t, "end", proto::FileID(proto::type::FileEnd, 7, "0123456789abcdef"));
  put(t, "done", proto::FileID(proto::type::FileDone, 7, "Berichte/März.txt"));
  put(t, "pasted", proto::FileID(proto::type::FilePasted, 9));
  Bytes chunk(proto::kFileHead + 12);
  proto::PutFileData(chunk.data(), 7);
  std::memcpy(chunk.data() + proto::kFileHead, "hello, world", 12);
  put(t, "chunk", chunk);
  put(t, "ack", proto::FileAck(7, 12));
  put(t, "cancel", proto::FileCancel(proto::kToSender, 7, "the disk is full"));
}

void viewerSession() {
  const std::string t = "viewer_session";
  std::vector<Bytes> frame = {proto::JSON(proto::type::HostInfo, info()), proto::FrameBegin(1, 256, 128)};
  for (Bytes& m : tiles(256, 128, 0)) frame.push_back(std::move(m));
  frame.push_back(proto::FrameEnd(1));
  put(t, "info_and_frame", fuzz::JoinMessages(frame));

  // Two frames of different sizes, the second ended with another sequence number.
  std::vector<Bytes> two = {proto::FrameBegin(5, 128, 64), tiles(128, 64, 2).at(0), proto::FrameEnd(5),
                            proto::FrameBegin(6, 130, 70), tiles(128, 64, 2).at(0), proto::FrameEnd(7)};
  put(t, "two_frames", fuzz::JoinMessages(two));

  // A display as large as real ones get, with one tile in its far corner.
  Bytes corner = tiles(128, 64, 1).at(0);
  proto::PutTileHeader(corner.data(), 3840 - 128, 2160 - 64, 128, 64);
  std::vector<Bytes> large = {proto::FrameBegin(9, 3840, 2160), corner, proto::FrameEnd(9)};
  put(t, "large_frame", fuzz::JoinMessages(large));

  std::vector<Bytes> misc = {proto::Pong(proto::Ping(1)), proto::Text(proto::type::ClipboardToViewer, "kopiert"),
                             proto::JSON(proto::type::HostInfo, proto::Info{})};
  put(t, "pong_and_clipboard", fuzz::JoinMessages(misc));

  proto::FileSet set{.Set = 2, .Names = {"notiz.txt"}, .Count = 1, .Total = 5, .Files = {{"notiz.txt", 5}}};
  Bytes chunk(proto::kFileHead + 5);
  proto::PutFileData(chunk.data(), 1);
  std::memcpy(chunk.data() + proto::kFileHead, "notiz", 5);
  std::vector<Bytes> files = {proto::JSON(proto::type::FileSet, set),
                              proto::JSON(proto::type::FileOffer, proto::FileOffer{.ID = 1, .Name = "notiz.txt",
                                                                                   .Size = 5, .Batch = 1,
                                                                                   .Count = 1, .Total = 5}),
                              chunk, proto::FileID(proto::type::FileEnd, 1)};
  put(t, "files", fuzz::JoinMessages(files));
}

identity::Identity fixedIdentity(uint8_t seed) {
  Bytes priv(32);
  for (size_t i = 0; i < priv.size(); ++i) priv[i] = static_cast<uint8_t>(seed + i * 13);
  return *identity::FromPrivate(priv);
}

void rendezvousRecords() {
  const std::string t = "rendezvous_records";
  const std::string sid = "0123456789abcdef0123456789abcdef";
  auto viewer = rendezvous::NewKeyPair();
  auto host = fixedIdentity(1);
  put(t, "hello", rendezvous::EncodeWire({.T = "hello", .SID = sid, .K = rendezvous::EncodeKey(viewer.Public)}));
  put(t, "key", rendezvous::EncodeWire({.T = "key", .K = rendezvous::EncodeKey(host.Public), .C = sid}));
  rendezvous::Inner offer{.T = "offer", .SID = sid, .To = host.ID(), .C = sid, .Name = "Laptop",
                          .Password = "secret-pw", .SDP = "v=0\r\n"};
  put(t, "inner_offer", rendezvous::EncodeInner(offer));
  put(t, "inner_reject", rendezvous::EncodeInner({.T = "reject", .SID = sid, .Reason = "bad_password"}));
  put(t, "public_key", rendezvous::EncodeKey(host.Public));
  auto k = *rendezvous::Precompute(viewer.Public, host.Private);
  put(t, "sealed", rendezvous::EncodeWire({.T = "sealed", .SID = sid, .D = rendezvous::SealInner(k, offer)}));
  put(t, "box", rendezvous::SealInner(k, offer));
}

// Steps of the host_inbound target: [kind][fields as chunks].
void step(Bytes& out, uint8_t kind, std::initializer_list<std::string_view> fields) {
  out.push_back(kind);
  for (std::string_view f : fields) fuzz::AppendChunk(out, AsBytes(f));
}

void hostInbound() {
  const std::string t = "host_inbound";
  const std::string sid = "0123456789abcdef0123456789abcdef";
  Bytes right;
  step(right, 1, {sid});
  right.push_back(3);
  fuzz::AppendChunk(right, AsBytes("Laptop"));
  right.push_back(1);  // the right password
  fuzz::AppendChunk(right, AsBytes(rtc::WriteSDP({})));
  put(t, "offer_right_password", right);

  Bytes wrong;
  step(wrong, 1, {sid});
  wrong.push_back(3);
  fuzz::AppendChunk(wrong, AsBytes("Laptop"));
  wrong.push_back(0);
  fuzz::AppendChunk(wrong, AsBytes("guess"));
  fuzz::AppendChunk(wrong, AsBytes("v=0"));
  step(wrong, 4, {R"({"t":"offer","sid":"0123456789abcdef0123456789abcdef"})"});
  put(t, "offer_wrong_password", wrong);

  auto viewer = rendezvous::NewKeyPair();
  Bytes raw;
  step(raw, 0, {rendezvous::EncodeWire({.T = "hello", .SID = sid, .K = rendezvous::EncodeKey(viewer.Public)})});
  step(raw, 2, {"fedcba9876543210fedcba9876543210", rendezvous::EncodeKey(viewer.Public)});
  step(raw, 0, {rendezvous::EncodeWire({.T = "sealed", .SID = sid, .D = "AAAA"})});
  put(t, "raw_records", raw);
}

rtc::SessionDescription description() {
  rtc::SessionDescription d;
  d.iceUfrag = "aB3+";
  d.icePwd = "0123456789abcdefABCDEF/+";
  d.fingerprint.algorithm = "sha-256";
  for (int i = 0; i < 32; ++i) d.fingerprint.digest.push_back(static_cast<uint8_t>(i * 9));
  rtc::Candidate host{.foundation = "1", .priority = 2015363327, .address = "10.200.0.1", .port = 50000,
                      .type = "host"};
  rtc::Candidate srflx{.foundation = "2", .priority = 1686052607, .address = "10.200.0.2", .port = 50001,
                       .type = "srflx", .relAddress = "10.200.0.1", .relPort = 50000};
  rtc::Candidate relay{.foundation = "7", .priority = 16777215, .address = "127.0.0.1", .port = 40000,
                       .type = "relay", .relAddress = "10.200.0.1", .relPort = 50000};
  d.candidates = {host, srflx, relay};
  return d;
}

void sdp() {
  const std::string t = "sdp";
  rtc::SessionDescription d = description();
  put(t, "offer", rtc::WriteSDP(d));
  d.setup = rtc::Setup::Passive;
  d.iceLite = true;
  d.mid = "data";
  d.sctpPort = 5001;
  d.maxMessageSize = 0;
  d.fingerprint.algorithm = "sha-1";
  d.fingerprint.digest.resize(20);
  put(t, "answer", rtc::WriteSDP(d));
  d.candidates.clear();
  put(t, "no_candidates", rtc::WriteSDP(d));

  const std::string c = "candidate";
  int i = 0;
  for (const rtc::Candidate& cand : description().candidates) put(c, "c" + std::to_string(i++), rtc::FormatCandidate(cand));
  rtc::Candidate tcp{.foundation = "9", .component = 2, .transport = "tcp", .priority = 1, .address = "::1",
                     .port = 9, .type = "host"};
  put(c, "tcp", rtc::FormatCandidate(tcp));

  put("channel_open", "label", rtc::OpenMessage(rtc::kChannelLabel));
  put("channel_open", "empty", rtc::OpenMessage(""));
}

void settings() {
  const std::string t = "settings";
  config::fileFormat f;
  f.privateKey = "dpapi:AAAA";
  f.password = "dpapi:BBBB";
  f.allowRemote = true;
  f.deviceName = "Werkstatt <1> & \xE2\x80\xA8";
  f.peers = {{.name = "Büro", .id = "0123456789ABCDEFGHJK", .password = "dpapi:CCCC", .modified = 1700000000},
             {.name = "Laptop", .id = "ZYXWVTSRQPNMKJHGFEDC"}};
  f.brokers = {"tcp://127.0.0.1:1883", "wss://127.0.0.1:8443/mqtt"};
  f.iceServers = {{.urls = {"stun:127.0.0.1:3478"}}, {.urls = {}, .username = "u", .credential = "c"}};
  f.theme = "dark";
  f.account = config::fileAccount{.email = "a@example.invalid", .token = "dpapi:DDDD", .vaultKey = "dpapi:EEEE"};
  f.hideAccountPrompt = true;
  f.sync = config::fileSync{.version = 3, .base = {{"0123456789ABCDEFGHJK", "abcd"}}};
  put(t, "full", config::encodeFile(f));
  put(t, "empty", config::encodeFile({}));
  put(t, "null", "null");

  const std::string c = "change_file";
  auto input = config::EncodeChange({.AllowInput = true});
  auto both = config::EncodeChange({.Password = std::string("a new password"), .AllowInput = false});
  if (!input.ok() || !both.ok()) {
    std::fprintf(stderr, "fuzz_seeds: %s\n", (input.ok() ? both : input).error().Message().c_str());
    std::exit(1);
  }
  put(c, "allow_input", *input);
  put(c, "password", *both);
}

void base() {
  const std::string b = "base64";
  put(b, "empty", "");
  put(b, "one", Base64Encode(AsBytes("a")));
  put(b, "two", Base64Encode(AsBytes("ab")));
  put(b, "three", Base64Encode(AsBytes("abc")));
  put(b, "key", rendezvous::EncodeKey(fixedIdentity(3).Public));

  const std::string j = "json";
  put(j, "info", DumpJSON(proto::ToJSON(info())));
  put(j, "offer", DumpJSON(proto::ToJSON(offer())));
  OrderedJson mixed = {{"n", -12}, {"u", 18446744073709551615ull}, {"d", 0.1}, {"b", true}, {"z", nullptr},
                       {"s", "\xE2\x82\xAC \\ \" \x01"}, {"a", {1, "x", {{"k", Base64Encode(AsBytes("bytes"))}}}}};
  put(j, "mixed", DumpJSON(mixed, 2));

  const std::string u = "utf8";
  put(u, "ascii", "plain text");
  put(u, "latin", "Grüße, Straße");
  put(u, "wide", "\xE6\x97\xA5\xE6\x9C\xAC \xF0\x9F\x98\x80 \xE2\x80\xAE");
  put(u, "broken", "ok \xC3 \xED\xA0\x80 \xF4\x90\x80\x80 \xE2\x82");

  const std::string d = "device_id";
  std::string id = fixedIdentity(4).ID();
  put(d, "raw", id);
  put(d, "shown", identity::FormatID(id));
  std::string typed = identity::FormatID(id);
  for (char& ch : typed) {
    if (ch >= 'A' && ch <= 'Z') ch = static_cast<char>(ch - 'A' + 'a');
    if (ch == '-') ch = ' ';
  }
  put(d, "typed", typed);
  put(d, "confusable", "IL0O1-ilo01-23456-789AB");
}

// The brand mark, documents of the subset, and the inputs that once looped, overflowed, asked
// for what no memory holds or cost far more time and memory than their size.
void logoDocs() {
  const std::string t = "logo";
  auto svg = [](const std::string& body, const std::string& box = "0 0 100 100") {
    return "<svg xmlns=\"http://www.w3.org/2000/svg\" viewBox=\"" + box + "\">" + body + "</svg>";
  };
  put(t, "mark", logo::Embedded());
  put(t, "every_command", svg("<g fill=\"#102030\" transform=\"translate(5 5) scale(0.9)\"><title>t</title>"
                              "<path d=\"M10 10 H90 V90 h-10 v-10 L20 80 l-5 5 Q5 50 10 10 q5 5 10 0 "
                              "C30 0 40 20 50 10 c5 5 5 10 0 10 A20 10 30 1 1 70 30 a5 5 0 0 0 5 5 Z "
                              "m40 40 20 0 0 20z\"/></g>"));
  put(t, "close_then_numbers", svg("<path d=\"M0 0 L10 0 L10 10 Z 5 5 6 6\"/>"));
  put(t, "number_beyond_doubles", svg("<path d=\"M0 0 L1e400 0 L0 1e-400 Z\"/>"));
  put(t, "overflow_after_transform", svg("<g transform=\"scale(1e30) scale(1e30)\"><path d=\"M1e20 1 L2 2 Z\"/></g>"));
  put(t, "enormous_arc_radii", svg("<path d=\"M0 0 A1e300 1e300 0 0 1 10 0 A1e300 1e300 1e300 1 1 20 5 "
                                   "A1e-300 1e-300 0 0 0 30 30 Z\"/>"));
  put(t, "huge_but_float_points", svg("<path d=\"M-3e38 -3e38 L3e38 -3e38 L3e38 3e38 Z\"/>"));
  put(t, "tiny_view_box", svg("<path d=\"M0 0 H1e-30 V1e-30 Z\"/>", "0 0 1e-30 1e-30"));
  put(t, "open_subpaths", svg("<path d=\"M10 10 L90 10 L50 90 M60 60 L95 95 L60 95\"/>"));
  put(t, "nested_groups", svg("<g><g><g fill=\"#00ff7f\"><g transform=\"scale(2 3)\"><path d=\"M1 1h5v5z\"/></g></g></g></g>"));
  put(t, "refused_attribute", svg("<path stroke=\"red\" d=\"M0 0 H1 V1 Z\"/>"));
  put(t, "bad_xml", "<svg viewBox=\"0 0 1 1\"><g></svg>");
  put(t, "declared_entity", "<!DOCTYPE svg [<!ENTITY p \"M0 0L10 10L0 10Z\">]>" + svg("<path d=\"&p;\"/>"));
  for (const logo::CostlyLogo& c : logo::CostlyLogos()) put(t, c.name, c.make());
}

// Release notices signed with the fuzz key: good ones, a bad manifest under a good signature,
// and the envelope broken in its usual ways.
void notices() {
  const std::string n = "notice";
  auto sign = [](std::string_view text) {
    auto s = release::SignText(fuzz::ReleaseSeed(), text);
    if (!s.ok()) std::exit(1);
    return *s;
  };
  release::Manifest m;
  m.Version = "1.4.0-rc.2";
  m.File = "Quillomar-1.4.0-rc.2";
  m.Size = 31457280;
  m.SHA256 = "9f86d081884c7d659a2feaa0c55ad015a3bf4f1b2b0b822cd15d6c15b0f00a08";
  m.Released = WallTime(std::chrono::seconds(1741000000));
  auto good = release::SignNotice(fuzz::ReleaseSeed(), m);
  m.Notes = "Faster pictures.\nFixes \u00e9 \\ \"";
  auto noted = release::SignNotice(fuzz::ReleaseSeed(), m);
  if (!good.ok() || !noted.ok()) std::exit(1);
  put(n, "good", *good);
  put(n, "notes", *noted);
  put(n, "bad-version", sign(R"({"version":"1.02.3","file":"Quillomar-1","size":1,"sha256":"00"})"));
  put(n, "too-big", sign(R"({"version":"99999999999999999999.0.0","file":"Quillomar-1","size":1})"));
  put(n, "bad-file", sign(R"({"version":"1.2.3","file":"Quillomar-../x","size":5})"));
  put(n, "wrong-types", sign(R"({"version":"1.2.3","size":"5","released":7})"));
  put(n, "not-object", sign("[1,2,3]"));
  std::string tampered = *good;
  tampered.replace(tampered.find("1.4.0"), 5, "1.4.1");
  put(n, "tampered", tampered);
  put(n, "no-signature", R"({"signed":"{}"})");
  put(n, "empty", "{}");
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 2) {
    std::fprintf(stderr, "usage: fuzz_seeds OUT\n");
    return 2;
  }
  gOut = argv[1];
  sessionMessages();
  fileMessages();
  viewerSession();
  rendezvousRecords();
  hostInbound();
  sdp();
  settings();
  base();
  notices();
  logoDocs();
  std::printf("fuzz_seeds: %d seeds in %s\n", gWritten, gOut.c_str());
  return 0;
}
