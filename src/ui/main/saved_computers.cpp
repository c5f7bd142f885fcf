// The saved computers in the main column: the title with their count and the grid of tiles,
// each with the picture of the computer's screen from the last session, its name (renamed in
// place), its ID, a status line and its Connect and Remove buttons.
#include <imgui.h>

#include <algorithm>
#include <set>

#include "core/app.h"
#include "identity/identity.h"
#include "ui/kit/frame.h"
#include "ui/kit/icons.h"
#include "ui/kit/image.h"
#include "ui/main/main_window.h"
#include "ui/session/preview_store.h"

namespace qm::ui {

namespace {

constexpr float kPi = 3.14159265358979f;

// Takes every recorded click; true when there was one.
bool clicked(Clickable& c) {
  bool any = false;
  while (c.Clicked()) any = true;
  return any;
}

// The top corners of a picture area rounded by r pixels: what lies outside the arcs is painted
// in the colour around the tile, as the tile's own rounded background leaves it.
void roundTopCorners(const Ctx& ctx, Point box, int r, Color around) {
  if (r <= 0) return;
  ImDrawList* dl = ctx.DrawList();
  const float x0 = float(ctx.origin.x), y0 = float(ctx.origin.y), x1 = x0 + float(box.x), fr = float(r);
  // Each piece is the corner square less its quarter disc, filled as a fan from the corner.
  dl->PathLineTo(ImVec2(x0, y0));
  dl->PathArcTo(ImVec2(x0 + fr, y0 + fr), fr, kPi, 1.5f * kPi, 12);
  dl->PathFillConvex(around.Packed());
  dl->PathLineTo(ImVec2(x1, y0));
  dl->PathArcTo(ImVec2(x1 - fr, y0 + fr), fr, 1.5f * kPi, 2 * kPi, 12);
  dl->PathFillConvex(around.Packed());
}

}  // namespace

std::vector<config::Peer> Manager::otherComputers() {
  std::vector<config::Peer> out;
  if (!app) return out;
  const std::string own = app->ID();
  for (config::Peer& p : app->Book()->Peers()) {
    if (p.ID != own) out.push_back(std::move(p));
  }
  return out;
}

void Manager::gridEvents() {
  const std::vector<config::Peer> others = otherComputers();
  std::set<std::string> ids;
  for (const config::Peer& p : others) {
    ids.insert(p.ID);
    if (peers.count(p.ID)) continue;
    PeerRow& row = peers[p.ID];
    row.nameEd.singleLine = true;
    row.nameEd.submit = true;
    row.nameEd.maxChars = 40;
  }
  // A computer that is gone takes its row along, a rename in progress with it.
  for (auto it = peers.begin(); it != peers.end();) {
    it = ids.count(it->first) ? std::next(it) : peers.erase(it);
  }
  for (const config::Peer& p : others) {
    PeerRow& row = peers[p.ID];
    const bool go = clicked(row.connect) | clicked(row.open);
    if (go && !connecting) {
      if (!p.Password.empty()) {
        startConnect(p.ID, p.Password, "", true);
      } else {
        // Nothing to connect with: the form takes the computer and asks for its password.
        idEditor.SetText(identity::FormatID(p.ID));
        nameEditor.SetText(p.Name);
        attemptSaved = false;
        attemptErr = "Enter the password for " + p.Name + ".";
        sideList.scrollToItem = 1;
        list.scrollToItem = 1;
        pwField.Focus();
      }
    }
    renameEvents(row, p);
    if (clicked(row.remove) && !connecting && app) {
      if (Error e = app->Book()->RemovePeer(p.ID)) app->Logf("saved computers: %s was not removed: %v", p.ID, e);
      app->SyncSoon();
      if (previews) previews->Remove(p.ID);
      redraw();
    }
  }
}

void Manager::renameEvents(PeerRow& row, const config::Peer& p) {
  if (clicked(row.rename)) {
    row.renaming = true;
    row.nameEd.SetText(p.Name);
    row.nameEd.Focus();  // the caret goes to the end
  }
  if (!row.renaming) return;
  const bool submit = clicked(row.saveName) | row.nameEd.Submitted();
  if (clicked(row.cancelName)) {
    row.renaming = false;  // Cancel wins over a submit in the same frame
    return;
  }
  if (!submit) return;
  const std::string name = trimmed(row.nameEd.Text());
  if (name.empty()) return;  // blanks only: renaming goes on
  row.renaming = false;
  if (name == p.Name || !app) return;
  if (Error e = app->Book()->SavePeer({name, p.ID, p.Password, {}})) {
    app->Logf("saved computers: %s was not renamed: %v", p.ID, e);
    return;
  }
  app->SyncSoon();
}

Dims Manager::gridTitle(const Ctx& ctx) {
  const size_t n = otherComputers().size();
  Label title = label(th, pal().Text(), "Your computers", 20);
  title.font.weight = Weight::SemiBold;
  std::vector<FlexChild> row{Rigid(title)};
  if (n > 0) {
    row.push_back(Rigid(hspace(10)));
    row.push_back(Rigid(label(th, pal().Muted(), n == 1 ? "1 computer" : std::to_string(n) + " computers", 13)));
  }
  return Inset{8, 0, 0, 0}.Layout(ctx, [&](const Ctx& c) { return Row(Align::Baseline).Layout(c, row); });
}

Dims Manager::grid(const Ctx& ctx) {
  const std::vector<config::Peer> others = otherComputers();
  if (others.empty()) {
    return card(ctx, [this](const Ctx& c) {
      return Column().Layout(
          c, {Rigid(label(th, pal().Text(), "No computers yet", 14)), Rigid(vspace(6)),
              Rigid(label(th, pal().Muted(),
                          "Connect to a computer with its ID and password. It is then kept here, with a picture of "
                          "its screen from the last time you were connected, so you can get back to it in one click.",
                          13))});
    });
  }
  const int W = ctx.cs.max.x, g = ctx.Dp(14), t = ctx.Dp(250);
  const int n = std::max(1, (W + g) / (t + g));
  const int w = std::max(0, (W - (n - 1) * g) / n);
  const Constraints tc{{w, 0}, {w, 1 << 24}};
  // Tiles of one row share its top; rows are 14 dp apart.
  int y = 0;
  int clipTop = 0, clipBottom = 1 << 30;
  if (ctx.drawing()) {
    ImVec2 lo = ctx.DrawList()->GetClipRectMin(), hi = ctx.DrawList()->GetClipRectMax();
    clipTop = int(lo.y) - ctx.origin.y;
    clipBottom = int(hi.y) - ctx.origin.y;
  }
  for (size_t first = 0; first < others.size(); first += size_t(n)) {
    const size_t last = std::min(others.size(), first + size_t(n));
    // Tiles differ in height only while one is being renamed (its field is taller than the
    // name row), so a row measures its first tile and those being renamed.
    int rowH = 0;
    for (size_t i = first; i < last; i++) {
      if (i != first && !peers[others[i].ID].renaming) continue;
      rowH = std::max(rowH, ctx.Measure([&](const Ctx& c) { return tile(c, w, others[i]); }, tc).size.y);
    }
    // Rows out of view are only measured.
    if (ctx.drawing() && y + rowH > clipTop && y < clipBottom) {
      for (size_t i = first; i < last; i++) {
        ctx.Draw([&](const Ctx& c) { return tile(c, w, others[i]); }, tc, {int(i - first) * (w + g), y});
      }
    }
    y += rowH + (last < others.size() ? g : 0);
  }
  return {ctx.cs.Constrain({W, y}), 0};
}

Dims Manager::tile(const Ctx& ctx, int w, const config::Peer& p) {
  const Palette& pl = pal();
  PeerRow& row = peers[p.ID];
  const Preview pv = previews ? previews->Get(p.ID) : Preview{};
  const bool mine = attemptSaved && attemptID == p.ID;

  std::string status;
  Color statusColor = pl.Muted();
  if (mine && connecting) {
    status = "Connecting\xE2\x80\xA6";
  } else if (mine && !attemptErr.empty()) {
    status = attemptErr;
    statusColor = pl.Bad();
  } else if (pv.ok) {
    status = "Last seen " + ago(pv.seen, clock->WallNow());
  } else {
    status = "Not connected yet";
  }

  Widget nameRow = [&](const Ctx& c) {
    if (row.renaming) return field(c, th, row.nameEd, "Name", false);
    Label name = label(th, pl.Text(), p.Name, 15);
    name.font.weight = Weight::SemiBold;
    name.maxLines = 1;
    const int room = std::max(0, c.cs.max.x - c.Dp(28));
    return Row(Align::Middle).Layout(
        c, {Rigid([&, room](const Ctx& x) {
              Ctx l = x;
              l.cs.max.x = std::min(l.cs.max.x, room);
              return name(l);
            }),
            Rigid(hspace(4)), Rigid([&](const Ctx& x) {
              return iconButton(x, row.rename, [&](const Ctx& y) { return pencil(y, pl.Muted(), 14); });
            })});
  };
  Widget id = [&](const Ctx& c) {
    Label l = label(th, pl.Muted(), identity::FormatID(p.ID), 12);
    l.font = FontSpec{kMono, Weight::Normal};
    l.maxLines = 1;
    return l(c);
  };
  Widget statusLine = [&](const Ctx& c) {
    Label l = label(th, statusColor, status, 12);
    l.maxLines = 2;
    Dims d = c.Measure(l, c.cs);
    // Tiles keep their height whether the status takes one line or two.
    const int least = c.Dp(12) * 5 / 2;
    if (c.drawing()) c.Draw(l, c.cs, {0, 0});
    return Dims{{d.size.x, std::max(d.size.y, least)}, d.baseline};
  };
  Widget buttons = [&](const Ctx& c) {
    if (row.renaming) {
      return Row(Align::Middle).Layout(c, {Rigid(button(th, row.saveName, "Save", kPrimary).Default()),
                                           Rigid(hspace(6)),
                                           Rigid(button(th, row.cancelName, "Cancel", kSecondary).Cancel())});
    }
    Widget first = [&](const Ctx& x) {
      if (!connecting) return button(th, row.connect, "Connect", kPrimary)(x);
      if (mine) return button(th, cancelBtn, "Cancel", kSecondary).Cancel()(x);  // the form handles its clicks
      return button(th, row.connect, "Connect", kPrimary)(x.InputOff());
    };
    return Row(Align::Middle).Layout(
        c, {Rigid(first), Rigid(hspace(6)),
            Rigid([&](const Ctx& x) { return button(th, row.remove, "Remove", kSecondary)(x.InputOff(connecting)); })});
  };
  Widget body = [&](const Ctx& c) {
    return Inset::Uniform(12).Layout(c, [&](const Ctx& x) {
      return Column().Layout(x, {Rigid(nameRow), Rigid(vspace(2)), Rigid(id), Rigid(vspace(6)), Rigid(statusLine),
                                 Rigid(vspace(8)), Rigid(buttons)});
    });
  };

  const Point pic{w, w * 9 / 16};
  const Constraints bc{{w, 0}, {w, 1 << 24}};
  const Dims bd = ctx.Measure(body, bc);
  const Point size{w, pic.y + bd.size.y};
  if (!ctx.drawing()) return {size, 0};

  // The tile's Card background and the picture's Preview are painted only where nothing
  // covers them: a software renderer pays for every pixel filled, and a grid has many tiles.
  const int r = std::min(ctx.Dp(10), std::min(pic.x, pic.y) / 2);
  const ImVec2 lo(float(ctx.origin.x), float(ctx.origin.y)), hi(lo.x + float(pic.x), lo.y + float(pic.y));
  ImDrawList* dl = ctx.DrawList();
  dl->AddRectFilled(ImVec2(lo.x, hi.y), ImVec2(lo.x + float(size.x), lo.y + float(size.y)), pl.Card().Packed(),
                    float(std::min(ctx.Dp(10), bd.size.y / 2)), ImDrawFlags_RoundCornersBottom);
  Node back;
  back.kind = "fill";
  back.rect = ctx.Area(size);
  back.slot = Slot::Card;
  back.radius = ctx.Dp(10);
  ctx.Record(back);
  row.open.Area(ctx, pic, true);
  const bool shown = pv.ok && pv.size.x > 0 && pv.size.y > 0;
  const double scale = shown ? std::min(double(pic.x) / pv.size.x, double(pic.y) / pv.size.y) : 0;
  const bool covered = shown && int(pv.size.x * scale + 0.5) == pic.x && int(pv.size.y * scale + 0.5) == pic.y;
  if (!covered) dl->AddRectFilled(lo, hi, pl.Preview().Packed(), float(r), ImDrawFlags_RoundCornersTop);
  Node n;
  n.kind = "fill";
  n.rect = ctx.Area(pic);
  n.slot = Slot::Preview;
  n.radius = r;
  n.role = "picture";
  ctx.Record(n);
  dl->PushClipRect(lo, hi, true);
  if (shown) {
    drawContained(ctx, pv.op, pv.size, pic);
    roundTopCorners(ctx, pic, r, pl.Window());
  } else {
    noPreview(ctx, pic);
  }
  dl->PopClipRect();
  ctx.Draw(body, bc, {0, pic.y});
  outline(ctx, size, pl.Line(), 10);
  Node t;
  t.kind = "tile";
  t.rect = ctx.Area(size);
  t.text = p.Name;
  t.role = identity::FormatID(p.ID);
  ctx.Record(t);
  return {size, 0};
}

void drawContained(const Ctx& ctx, const std::shared_ptr<Image>& img, Point pic, Point box) {
  if (pic.x <= 0 || pic.y <= 0) return;
  const double s = std::min(double(box.x) / pic.x, double(box.y) / pic.y);
  const int dw = int(pic.x * s + 0.5), dh = int(pic.y * s + 0.5);
  if (dw < 1 || dh < 1) return;
  const Point at{(box.x - dw) / 2, (box.y - dh) / 2};
  ctx.Draw([&](const Ctx& c) { return image(c, img, {dw, dh}); }, Constraints::Exact({dw, dh}), at);
}

Dims Manager::noPreview(const Ctx& ctx, Point box) const {
  if (!ctx.drawing()) return {box, 0};
  const Palette& pl = pal();
  const int m = ctx.Dp(54), mh = m * 2 / 3, stroke = ctx.Dp(3);
  const int left = (box.x - m) / 2, top = (box.y - mh) / 2 - ctx.Dp(14);
  ImDrawList* dl = ctx.DrawList();
  const float ox = float(ctx.origin.x), oy = float(ctx.origin.y);
  // The screen: its stroke along the inside of the outline.
  const float in = float(stroke) / 2;
  dl->AddRect(ImVec2(ox + float(left) + in, oy + float(top) + in),
              ImVec2(ox + float(left + m) - in, oy + float(top + mh) - in), pl.Control().Packed(),
              std::max(0.0f, float(ctx.Dp(6)) - in), 0, float(stroke));
  // The foot.
  const int cx = left + m / 2, footTop = top + mh + ctx.Dp(6);
  dl->AddRectFilled(ImVec2(ox + float(cx - m / 5), oy + float(footTop)),
                    ImVec2(ox + float(cx + m / 5), oy + float(footTop + stroke)), pl.Control().Packed(),
                    float(stroke) / 2);
  Node screen;
  screen.kind = "outline";
  screen.rect = {{ctx.origin.x + left, ctx.origin.y + top}, {ctx.origin.x + left + m, ctx.origin.y + top + mh}};
  screen.slot = Slot::Control;
  screen.value = stroke;
  screen.radius = ctx.Dp(6);
  screen.role = "no picture";
  ctx.Record(screen);
  Label text = label(th, pl.Muted(), "No picture yet", 12);
  text.maxLines = 1;
  ctx.Draw([&](const Ctx& c) { return Center(c, text); }, Constraints::Exact({box.x, ctx.Dp(20)}),
           {0, top + mh + ctx.Dp(18)});
  return {box, 0};
}

}  // namespace qm::ui
