// The saved computers in the main column: the title with their count and the grid of tiles.
#include "core/app.h"
#include "ui/manager.h"

namespace qm::ui {

std::vector<config::Peer> Manager::otherComputers() {
  std::vector<config::Peer> out;
  if (!app) return out;
  const std::string own = app->ID();
  for (config::Peer& p : app->Book()->Peers()) {
    if (p.ID != own) out.push_back(std::move(p));
  }
  return out;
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
  return card(ctx, [this](const Ctx& c) {
    Dims d = label(th, pal().Muted(), "Not built yet: the saved computers' tiles with their pictures.", 13)(c);
    Node node;
    node.kind = "placeholder";
    node.text = "saved computers";
    node.rect = c.Area(d.size);
    node.role = "not built yet";
    c.Record(node);
    return d;
  });
}

}  // namespace qm::ui
