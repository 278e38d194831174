#pragma once
// The toolkit-neutral widget tree that every window's `view` builds. Plain data: tests read it
// directly, and the Qt renderer (ui/qt) turns it into widgets.
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <type_traits>
#include <variant>
#include <vector>

#include "core/message.hpp"

namespace talvio::ui {

struct Color {
  std::uint8_t r = 0, g = 0, b = 0;
  float a = 1.0f;
  friend bool operator==(const Color&, const Color&) = default;
};

struct Padding {
  float top = 0, right = 0, bottom = 0, left = 0;
  static Padding all(float v) { return {v, v, v, v}; }
  friend bool operator==(const Padding&, const Padding&) = default;
};

enum class Align { Start, Center, End };

// How much room an element takes along one axis.
struct Length {
  enum Kind { Shrink, Fill, Fixed } kind = Shrink;
  float value = 0;  // pixels, for Fixed
  static Length shrink() { return {Shrink, 0}; }
  static Length fill() { return {Fill, 0}; }
  static Length fixed(float px) { return {Fixed, px}; }
  friend bool operator==(const Length&, const Length&) = default;
};

// One state of a custom-styled button. No background draws nothing.
struct ButtonStyle {
  std::optional<Color> background;
  Color text_color;
  Color border_color;
  float border_width = 0;
  float radius = 0;
  friend bool operator==(const ButtonStyle&, const ButtonStyle&) = default;
};

// A custom button look: the normal style (also drawn while pressed) and the hovered style,
// already transformed.
struct ButtonLook {
  ButtonStyle normal;
  ButtonStyle hovered;
  friend bool operator==(const ButtonLook&, const ButtonLook&) = default;
};

// Border colours of a custom text-input look.
struct BorderColours {
  Color normal;
  Color focused;
  friend bool operator==(const BorderColours&, const BorderColours&) = default;
};

enum class Font { Default, SansBold };

// What a text is to assistive technology: a label read where it stands, an alert (an error
// that appears), announced as soon as it shows without taking the focus, or a lead, a label
// that says what the window is there for and is read with its title when it opens. An empty
// text is not shown to it at all.
enum class TextRole { Label, Alert, Lead };

struct Element;
using Elements = std::vector<Element>;

// The direction a box lays its children out in.
enum class Axis { Vertical, Horizontal };

// Children one after another along the axis: a column (top to bottom) or a row (left to
// right). One template, so that the two are still told apart in the tree.
template <Axis A>
struct Box {
  Elements children;
  Padding padding;
  float spacing = 0;
  Align align = Align::Start;  // of the children across the axis: x in a column, y in a row
  Length width = Length::shrink();
  Length height = Length::shrink();
  // Names the group its controls form (radio buttons, say), for assistive technology.
  std::string accessible_name;
};

using Column = Box<Axis::Vertical>;
using Row = Box<Axis::Horizontal>;

// A fixed space (Fixed along the parent's axis) or a filling space (Fill).
struct Space {
  Length width = Length::shrink();
  Length height = Length::shrink();
};

struct Text {
  std::string content;
  float size = 16;  // pixels; the line height is 1.3 times the size
  std::optional<Color> color;
  Font font = Font::Default;
  Length width = Length::shrink();
  Align align_x = Align::Start;
  TextRole role = TextRole::Label;
  // It names the input or button that follows it: assistive technology reads it with that
  // control rather than among the window's own texts.
  bool names_next = false;
  std::string accessible_name;  // empty: the content
};

struct Button {
  Elements content;  // exactly one element
  Padding padding = Padding::all(5);
  std::optional<ButtonLook> look;  // none: the toolkit's default primary button
  std::optional<Message> on_press;  // none: disabled
  Length width = Length::shrink();
  Length height = Length::shrink();
  // For assistive technology. Without a name, the button is named by the texts and image
  // names of its content: an icon is part of its button's name.
  std::string accessible_name;
  std::string accessible_description;
};

struct TextInput {
  std::string placeholder;
  std::string value;
  bool masked = false;
  std::function<Message(std::string)> on_input;  // empty: read-only
  std::optional<BorderColours> look;  // none: the toolkit's default look
  Padding padding = Padding::all(5);
  std::string accessible_name;
  // Why the value is refused, for assistive technology (the input's description, announced
  // when it appears); empty while the value is accepted.
  std::string error;
};

struct Checkbox {
  std::string label;
  bool checked = false;
  std::function<Message(bool)> on_toggle;
  std::string accessible_name;  // empty: the label
};

struct Radio {
  std::string label;
  bool selected = false;
  Message on_select;
};

// Scrolls vertically when its content is taller than the height it is given.
struct Scrollable {
  Elements content;  // exactly one element
  Length width = Length::shrink();
  Length height = Length::fixed(0);
};

struct ProgressBar {
  float min = 0, max = 100;
  float value = 0;  // already limited to [min, max]
  Length width = Length::fill();
  float height = 30;
  Color track;
  Color fill;
  float radius = 0;
  std::string accessible_name;
  std::string accessible_step;  // what it is doing now, in words, said with its name
};

// One embedded image by name (see core/embedded_images.hpp), scaled to fit width x height.
struct Image {
  std::string name;
  float width = 0, height = 0;
  std::string accessible_name;
};

struct Element {
  std::variant<Column, Row, Space, Text, Button, TextInput, Checkbox, Radio, Scrollable,
               ProgressBar, Image>
      node;
  template <typename T>
    requires(!std::is_same_v<std::decay_t<T>, Element>)
  Element(T n) : node(std::move(n)) {}  // NOLINT: implicit on purpose, for tree literals
};

// The theme every view is given: always the toolkit's default light theme.
struct Theme {};

}  // namespace talvio::ui
