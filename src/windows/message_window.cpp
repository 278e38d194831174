#include "windows/message_window.hpp"

#include "windows/look.hpp"

namespace talvio {

MessageWindow::MessageWindow(std::string message) : message_(std::move(message)) {}

std::string MessageWindow::title() const { return "Talvio - Message"; }

Size MessageWindow::size() const { return {500, 300}; }

std::optional<Command> MessageWindow::update(const Message&, Settings&) { return std::nullopt; }

ui::Element MessageWindow::view(const ui::Theme&, const Settings&) const {
  ui::Row text_row;
  text_row.children.push_back(ui::Space{ui::Length::fixed(30), ui::Length::shrink()});
  // Why the window is there: read with its title when it opens.
  ui::Text text = look::text(message_);
  text.role = ui::TextRole::Lead;
  text_row.children.push_back(std::move(text));

  // The text sits midway in the room above the button; a text too long for that room
  // scrolls there instead of pushing the button down or out of the window.
  ui::Column middle;
  middle.width = ui::Length::fill();
  middle.children.push_back(ui::Space{ui::Length::shrink(), ui::Length::fill()});
  middle.children.push_back(std::move(text_row));
  middle.children.push_back(ui::Space{ui::Length::shrink(), ui::Length::fill()});
  ui::Scrollable room;
  room.content.push_back(std::move(middle));
  room.width = ui::Length::fill();
  room.height = ui::Length::fill();

  ui::Column column;
  column.padding = {50, 50, 20, 20};
  column.children.push_back(std::move(room));
  column.children.push_back(look::settings_button(own_id()));
  return column;
}

}  // namespace talvio
