#pragma once
// Looking things up in a view's element tree.
#include <string>
#include <vector>

#include "ui/element.hpp"

namespace talvio::test::tree {

// Every node of type T, depth first, in the order a reader meets them.
template <typename T>
void collect(const ui::Element& e, std::vector<const T*>& out) {
  if (const auto* n = std::get_if<T>(&e.node)) out.push_back(n);
  auto walk = [&](const ui::Elements& children) {
    for (const auto& c : children) collect<T>(c, out);
  };
  if (const auto* c = std::get_if<ui::Column>(&e.node)) walk(c->children);
  if (const auto* r = std::get_if<ui::Row>(&e.node)) walk(r->children);
  if (const auto* b = std::get_if<ui::Button>(&e.node)) walk(b->content);
  if (const auto* s = std::get_if<ui::Scrollable>(&e.node)) walk(s->content);
}

template <typename T>
std::vector<const T*> all(const ui::Element& e) {
  std::vector<const T*> out;
  collect<T>(e, out);
  return out;
}

// The first text with exactly this content, or null.
inline const ui::Text* text(const ui::Element& root, const std::string& content) {
  for (const auto* t : all<ui::Text>(root))
    if (t->content == content) return t;
  return nullptr;
}

// The text input with this placeholder or accessible name, or null.
inline const ui::TextInput* input(const ui::Element& root, const std::string& name) {
  for (const auto* i : all<ui::TextInput>(root))
    if (i->placeholder == name || i->accessible_name == name) return i;
  return nullptr;
}

// The button that shows this text (anywhere in its content) or has this accessible name.
inline const ui::Button* button(const ui::Element& root, const std::string& label) {
  for (const auto* b : all<ui::Button>(root)) {
    if (b->accessible_name == label) return b;
    for (const auto& c : b->content)
      if (text(c, label)) return b;
  }
  return nullptr;
}

// Every checkbox with this label, in order.
inline std::vector<const ui::Checkbox*> checkboxes(const ui::Element& root, const std::string& label) {
  std::vector<const ui::Checkbox*> out;
  for (const auto* c : all<ui::Checkbox>(root))
    if (c->label == label) out.push_back(c);
  return out;
}

}  // namespace talvio::test::tree
