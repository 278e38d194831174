/*
 * Builds the values that give the windows a common look: input borders, button looks, the settings
 * button and plain text. A ButtonLook pairs a normal style with a hover style, and the green
 * helpers copy the first to make the second, so only what changes on hover is written out. Nothing
 * is kept between calls.
 */
#include "windows/look.hpp"

namespace talvio::look {

ui::BorderColours border_colours_initial() {
  return {THEME_INPUT_BORDER, THEME_INPUT_BORDER_FOCUSED};
}
ui::BorderColours border_colours_error() { return {ERROR_RED, ERROR_RED}; }

namespace {
ui::ButtonLook unchanged(ui::ButtonStyle s) { return {s, s}; }

// Green text in a green outline, both darker on hover.
ui::ButtonLook green_outline(float radius) {
  // In order: background (nullopt for none), text colour, border colour, border width, corner
  // radius.
  ui::ButtonStyle n{std::nullopt, GREEN, GREEN, 3, radius};
  ui::ButtonStyle h = n;
  h.text_color = DARK_GREEN;
  h.border_color = DARK_GREEN;
  return {n, h};
}

// White text on green, darker on hover.
ui::ButtonLook green_fill(ui::Color border, float border_width, float radius) {
  ui::ButtonStyle n{GREEN, WHITE, border, border_width, radius};
  ui::ButtonStyle h = n;
  h.background = DARK_GREEN;
  return {n, h};
}
}  // namespace

ui::ButtonLook flat() { return unchanged({std::nullopt, BLACK, TRANSPARENT, 0, 0}); }

ui::ButtonLook link() { return unchanged({std::nullopt, LINK_BLUE, TRANSPARENT, 0, 0}); }

// A radius far beyond half the button's height asks for fully round ends, whatever the label.
ui::ButtonLook pill_outline() { return green_outline(3000); }

ui::ButtonLook outline() { return green_outline(3); }

ui::ButtonLook filled() { return green_fill(DARK_GREEN, 3, 3); }

ui::ButtonLook signout() { return green_fill(TRANSPARENT, 0, 5); }

ui::ButtonLook school() {
  ui::ButtonStyle n{std::nullopt, BLACK, OUTLINE_GREY, 2, 0};
  ui::ButtonStyle h = n;
  h.background = LIGHT_GREEN;
  h.border_color = DARK_GREEN;
  return {n, h};
}

// The 20 x 20 image plus 5 of padding on each side gives 30 x 30. The id goes out with the
// message, so its receiver knows which window asked.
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
