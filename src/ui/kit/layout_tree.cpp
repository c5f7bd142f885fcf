#include "ui/kit/layout_tree.h"

#include <nlohmann/json.hpp>

namespace qm::ui {

const Node* Tree::Find(const std::string& text, const std::string& kind) const {
  for (const Node& n : nodes_) {
    if (n.text == text && (kind.empty() || n.kind == kind)) return &n;
  }
  return nullptr;
}

std::vector<const Node*> Tree::All(const std::string& kind) const {
  std::vector<const Node*> out;
  for (const Node& n : nodes_) {
    if (n.kind == kind) out.push_back(&n);
  }
  return out;
}

std::string Tree::JSON() const {
  std::string out = "[\n";
  for (size_t i = 0; i < nodes_.size(); i++) {
    const Node& n = nodes_[i];
    nlohmann::ordered_json j;
    j["kind"] = n.kind;
    j["rect"] = {n.rect.min.x, n.rect.min.y, n.rect.W(), n.rect.H()};
    if (!n.text.empty()) j["text"] = n.text;
    if (!n.font.empty()) {
      j["font"] = n.font;
      j["sp"] = n.sp;
    }
    if (n.slot != Slot::None) j["slot"] = SlotName(n.slot);
    if (n.back != Slot::None) j["back"] = SlotName(n.back);
    if (n.radius) j["radius"] = n.radius;
    if (n.value) j["value"] = n.value;
    if (n.disabled) j["disabled"] = true;
    if (n.focused) j["focused"] = true;
    if (!n.role.empty()) j["role"] = n.role;
    out += j.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
    out += i + 1 < nodes_.size() ? ",\n" : "\n";
  }
  out += "]\n";
  return out;
}

}  // namespace qm::ui
