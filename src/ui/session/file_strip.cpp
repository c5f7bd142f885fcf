#include "ui/session/file_strip.h"

#include <algorithm>

#include "base/format.h"
#include "ui/session/paste.h"

namespace qm::ui {

namespace {

// Rows that are not drawn: cancelled here (gone at once), and a batch to paste that arrived
// (the paste handler and the dismissal below take care of it).
bool hidden(const files::Transfer& t) {
  return (t.State == files::StateCancelled && t.Err.empty()) || (t.State == files::StateDone && t.Paste);
}

void drain(Clickable& c) {
  while (c.Clicked()) {
  }
}

// One row: the text taking all the width the bar and the actions leave.
Dims fileLine(const Ctx& ctx, const Theme& th, const RowText& r, const std::vector<Widget>& actions) {
  return Inset::Sym(4, 10).Layout(ctx, [&](const Ctx& c) {
    std::vector<FlexChild> items;
    items.push_back(Flexed(1, [&](const Ctx& x) {
      Label l = label(th, r.color, r.text, 13);
      l.maxLines = 1;
      return l(x);
    }));
    if (r.fraction >= 0) {
      items.push_back(Rigid(hspace(10)));
      items.push_back(Rigid([&](const Ctx& x) { return progressBar(x, r.fraction, 110, 6, pal().Line(), pal().Accent()); }));
    }
    for (const Widget& a : actions) {
      items.push_back(Rigid(hspace(6)));
      items.push_back(Rigid(a));
    }
    return Row(Align::Middle).Layout(c, items);
  });
}

void fileEvents(FileStrip& st, const StripView& v, const std::vector<files::Transfer>& list, bool offerShown) {
  if (auto r = st.picker.Take()) {
    if (r->err) st.notice = "Could not send: " + capitalize(r->err.Message()) + ".";
  }
  if (st.noticeGone.Clicked()) st.notice.clear();
  if (st.pasteNoteGone.Clicked() && v.paste) v.paste->clearNotice();
  if (offerShown) {
    if (st.fetch.Clicked()) v.files.Fetch();
    if (st.passUp.Clicked()) v.files.DismissOffer();
  }
  drain(st.fetch);  // clicks of an offer row that is gone
  drain(st.passUp);
  for (const auto& t : list) {
    TransferRow& row = st.rows[t.ID];
    if (row.cancel.Clicked()) v.files.Cancel(t.ID);
    if (row.dismiss.Clicked()) v.files.Dismiss(t.ID);
    if (row.show.Clicked() && st.ops.ShowFolder && t.Incoming && !t.Folder.empty()) st.ops.ShowFolder(t.Folder);
  }
  // As they are after the clicks, so that what was cancelled here goes in the same frame.
  for (const auto& t : v.files.Transfers()) {
    bool cancelledHere = t.State == files::StateCancelled && t.Err.empty();
    if (cancelledHere || (t.State == files::StateDone && t.Incoming && t.Paste)) v.files.Dismiss(t.ID);
  }
  auto now = v.files.Transfers();
  std::erase_if(st.rows, [&](const auto& kv) {
    return std::none_of(now.begin(), now.end(), [&](const files::Transfer& t) { return t.ID == kv.first; });
  });
}

}  // namespace

RowText transferText(const std::string& remote, const files::Transfer& t) {
  const Palette& p = pal();
  std::string n = nFiles(t.Count, t.Name);
  switch (t.State) {
    case files::StateWaiting:
      if (t.Incoming) return {"Asking " + remote + " for " + n + "…", p.Muted()};
      return {"Waiting to send " + n + (t.Paste ? " to paste on " : " to ") + remote, p.Muted()};
    case files::StateMoving: {
      std::string s = t.Incoming ? (t.Paste ? "Fetching to paste: " : "Downloading ")
                                 : (t.Paste ? "Sending to paste on " + remote + ": " : "Sending ");
      s += t.Name;
      if (t.Count >= 2) s += Format(" · %d of %d", std::min(t.Finished + 1, t.Count), t.Count);
      float f = 0;
      if (t.Total > 0) {
        f = std::min(float(t.Done) / float(t.Total), 1.0f);
        s += Format(" · %d%%", int(f * 100));
      }
      if (t.Rate > 0) s += " · " + human(int64_t(t.Rate)) + "/s";
      return {s, p.Text(), f};
    }
    case files::StateDone:
      if (t.Incoming) return {"Downloaded " + n + " from " + remote + " to " + t.Folder, p.Good()};
      return {"Sent " + n + " to " + remote + (t.Folder.empty() ? "" : ", saved in " + t.Folder), p.Good()};
    case files::StateCancelled:
      return {(t.Incoming ? "Downloading " : "Sending ") + n + " was " + t.Err, p.Warn()};
    default:
      if (t.Count == 1 && !t.Name.empty() && t.Err.rfind(t.Name + " ", 0) == 0) return {t.Err, p.Bad()};
      return {(t.Incoming ? "Could not download " : "Could not send ") + n + ": " + t.Err, p.Bad()};
  }
}

std::string offerText(const proto::FileSet& set, const std::string& remote, bool pasteable) {
  std::string s = set.Names.size() == 1 ? set.Names[0] + (set.Count > 1 ? Format(" (%d files)", set.Count) : "")
                                        : Format("%d files", set.Count);
  s += " copied on " + remote + " · " + human(set.Total);
  if (pasteable) s += " · paste anywhere on this computer, or";
  return s;
}

Dims fileStripLayout(const Ctx& ctx, FileStrip& st, const StripView& v) {
  auto list = v.files.Transfers();
  auto offer = v.files.Offered();
  fileEvents(st, v, list, offer.second && !v.ended);
  list = v.files.Transfers();
  offer = v.files.Offered();

  const Palette& p = pal();
  std::string note = v.paste ? v.paste->notice() : "";
  std::vector<FlexChild> rows;
  auto row = [&](RowText r, std::vector<Widget> actions) {
    rows.push_back(Rigid([&th = v.th, r = std::move(r), actions = std::move(actions)](const Ctx& c) {
      return fileLine(c, th, r, actions);
    }));
  };
  if (!v.ended && offer.second) {
    bool pasteable = v.paste && v.paste->canPaste(offer.first);
    row({offerText(offer.first, v.remote, pasteable), p.Text()},
        {button(v.th, st.fetch, "Download", kPrimary), button(v.th, st.passUp, "Dismiss", kSecondary)});
  }
  for (const auto& t : list) {
    if (hidden(t)) continue;
    TransferRow& r = st.rows[t.ID];
    std::vector<Widget> actions;
    if (t.State == files::StateWaiting || t.State == files::StateMoving) {
      actions.push_back(button(v.th, r.cancel, "Cancel", kSecondary));
    }
    if (t.State == files::StateDone && t.Incoming && st.ops.ShowFolder) {
      actions.push_back(button(v.th, r.show, "Show in folder", kSecondary));
    }
    if (t.State >= files::StateDone) actions.push_back(button(v.th, r.dismiss, "Dismiss", kSecondary));
    row(transferText(v.remote, t), std::move(actions));
  }
  if (!st.notice.empty()) row({st.notice, p.Bad()}, {button(v.th, st.noticeGone, "Dismiss", kSecondary)});
  if (!note.empty()) row({note, p.Text()}, {button(v.th, st.pasteNoteGone, "Dismiss", kSecondary)});
  // With nothing to show the strip takes no room at all (also while the only transfers are
  // ones that get no row).
  if (rows.empty()) return {{0, 0}, 0};

  Widget content = [&](const Ctx& c) { return Inset{2, 0, 3, 0}.Layout(c, [&](const Ctx& in) { return Column().Layout(in, rows); }); };
  Constraints cs{{ctx.cs.max.x, 0}, ctx.cs.max};
  Dims d = ctx.Measure(content, cs);
  if (ctx.drawing()) {
    fillRounded(ctx, d.size, p.Card(), 0);
    int line = std::max(1, ctx.Dp(1));
    Ctx bottom = ctx;
    bottom.origin.y += d.size.y - line;
    fillRounded(bottom, {d.size.x, line}, p.Line(), 0);
  }
  return ctx.Draw(content, cs, {0, 0});
}

void sendFiles(FileStrip& st, SessionFiles& files, std::function<void()> redraw) {
  if (st.picker.Running() || !st.ops.Pick) return;
  st.notice.clear();
  bool started = st.picker.Start(
      [&st, &files] {
        std::vector<std::string> paths = st.ops.Pick();
        PickResult r;
        if (!paths.empty()) r.err = files.SendFiles(paths);
        return r;
      },
      std::move(redraw));
  if (!started) st.notice = "Could not send: The file picker could not be opened.";
}

}  // namespace qm::ui
