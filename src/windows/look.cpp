#include "windows/look.hpp"

namespace talvio::look {

ui::BorderColours border_colours_initial() {
  return {THEME_INPUT_BORDER, THEME_INPUT_BORDER_FOCUSED};
}
ui::BorderColours border_colours_error() { return {ERROR_RED, ERROR_RED}; }

namespace {
ui::ButtonLook unchanged(ui::ButtonStyle s) { return {s, s}; }
}  // namespace

ui::ButtonLook flat() { return unchanged({std::nullopt, BLACK, TRANSPARENT, 0, 0}); }

ui::ButtonLook link() { return unchanged({std::nullopt, LINK_BLUE, TRANSPARENT, 0, 0}); }

ui::ButtonLook pill_outline() {
  ui::ButtonStyle n{std::nullopt, GREEN, GREEN, 3, 3000};
  ui::ButtonStyle h = n;
  h.text_color = DARK_GREEN;
  h.border_color = DARK_GREEN;
  return {n, h};
}

ui::ButtonLook outline() {
  ui::ButtonStyle n{std::nullopt, GREEN, GREEN, 3, 3};
  ui::ButtonStyle h = n;
  h.text_color = DARK_GREEN;
  h.border_color = DARK_GREEN;
  return {n, h};
}

ui::ButtonLook filled() {
  ui::ButtonStyle n{GREEN, WHITE, DARK_GREEN, 3, 3};
  ui::ButtonStyle h = n;
  h.background = DARK_GREEN;
  return {n, h};
}

ui::ButtonLook signout() {
  ui::ButtonStyle n{GREEN, WHITE, TRANSPARENT, 0, 5};
  ui::ButtonStyle h = n;
  h.background = DARK_GREEN;
  return {n, h};
}

ui::ButtonLook school() {
  ui::ButtonStyle n{std::nullopt, BLACK, OUTLINE_GREY, 2, 0};
  ui::ButtonStyle h = n;
  h.background = LIGHT_GREEN;
  h.border_color = DARK_GREEN;
  return {n, h};
}

ui::Element settings_button(WindowId id) {
  ui::Button b;
  b.content.push_back(ui::Image{"settings", 20, 20, {}});
  b.padding = ui::Padding::all(5);
  b.look = flat();
  b.on_press = Message{msg::SpawnSettings{id}};
  b.accessible_name = "Paramètres";
  return b;
}

ui::Text text(std::string content, float size) {
  ui::Text t;
  t.content = std::move(content);
  t.size = size;
  return t;
}

}  // namespace talvio::look
