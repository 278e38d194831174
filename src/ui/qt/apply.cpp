// The widget of each element kind: made once, then set from each new element of that kind.
#include <QBoxLayout>
#include <QCheckBox>
#include <QLineEdit>
#include <QRadioButton>
#include <QScrollArea>
#include <QScrollBar>
#include <algorithm>

#include "ui/qt/accessible.hpp"
#include "ui/qt/renderer.hpp"
#include "ui/qt/widgets.hpp"

namespace talvio::ui::qt {

namespace {

// The light theme's text-input border colours, used when an input states no look of its own.
constexpr Color DEFAULT_INPUT_BORDER{160, 160, 160};
constexpr Color DEFAULT_INPUT_BORDER_FOCUSED{48, 140, 198};

QMargins margins(const Padding& p) { return {px(p.left), px(p.top), px(p.right), px(p.bottom)}; }

Qt::Alignment horizontal_flag(Align a) {
  return a == Align::Center ? Qt::AlignHCenter : a == Align::End ? Qt::AlignRight : Qt::AlignLeft;
}
Qt::Alignment vertical_flag(Align a) {
  return a == Align::Center ? Qt::AlignVCenter : a == Align::End ? Qt::AlignBottom : Qt::AlignTop;
}

// Applies one axis of an element's length to its widget; `shrink` is the policy used when it
// neither fills nor has a fixed size.
void set_axis(QWidget* w, Qt::Orientation axis, Length length, bool fill,
              QSizePolicy::Policy shrink) {
  const bool horizontal = axis == Qt::Horizontal;
  QSizePolicy policy = w->sizePolicy();
  QSizePolicy::Policy wanted;
  if (length.kind == Length::Fixed) {
    horizontal ? w->setFixedWidth(px(length.value)) : w->setFixedHeight(px(length.value));
    wanted = QSizePolicy::Fixed;
  } else {
    if (horizontal) {
      w->setMinimumWidth(0);
      w->setMaximumWidth(QWIDGETSIZE_MAX);
    } else {
      w->setMinimumHeight(0);
      w->setMaximumHeight(QWIDGETSIZE_MAX);
    }
    wanted = fill ? QSizePolicy::Expanding : shrink;
  }
  if ((horizontal ? policy.horizontalPolicy() : policy.verticalPolicy()) != wanted) {
    horizontal ? policy.setHorizontalPolicy(wanted) : policy.setVerticalPolicy(wanted);
    w->setSizePolicy(policy);
  }
}

// The frame itself is drawn by InputWidget; the sheet keeps its room and the padding, and
// leaves the ground to it.
QString input_style(const Padding& padding) {
  return QStringLiteral(
             "QLineEdit { border: 1px solid transparent; border-radius: 0; padding: %1px %2px %3px %4px;"
             " background: transparent; }")
      .arg(px(padding.top))
      .arg(px(padding.right))
      .arg(px(padding.bottom))
      .arg(px(padding.left));
}

// Qt tells assistive technology of these changes itself.
void set_accessible_name(QWidget* w, const std::string& name) {
  const QString q = QString::fromStdString(name);
  if (w->accessibleName() != q) w->setAccessibleName(q);
}

void set_accessible_description(QWidget* w, const std::string& description) {
  const QString q = QString::fromStdString(description);
  if (w->accessibleDescription() != q) w->setAccessibleDescription(q);
}

// A check box's or a radio button's label and whether it is checked.
void set_label_and_state(QAbstractButton* button, const std::string& label, bool checked) {
  const QString text = QString::fromStdString(label);
  if (button->text() != text) button->setText(text);
  if (button->isChecked() != checked) button->setChecked(checked);
}

// What a button shows, as its name: its texts and the names of its images, in order, without
// the blanks that only place them.
void collect_content_name(const Element& element, std::string& out) {
  auto add = [&](const std::string& text) {
    const auto first = text.find_first_not_of(" \t\n");
    if (first == std::string::npos) return;
    const auto last = text.find_last_not_of(" \t\n");
    if (!out.empty()) out += ' ';
    out += text.substr(first, last - first + 1);
  };
  std::visit(
      [&](const auto& e) {
        using T = std::decay_t<decltype(e)>;
        if constexpr (std::is_same_v<T, Text>) {
          add(e.content);
        } else if constexpr (std::is_same_v<T, Image>) {
          add(e.accessible_name);
        } else if constexpr (std::is_same_v<T, Column> || std::is_same_v<T, Row>) {
          for (const auto& c : e.children) collect_content_name(c, out);
        }
      },
      element.node);
}

// Where the cursor goes when the window keeps only part of what the field shows (a host drops
// the spaces typed or pasted into it): after the kept characters that stood before it. A value
// that is not what the field shows less some characters keeps the position, within its length.
int cursor_after_filter(const QString& shown, int cursor, const QString& value) {
  qsizetype kept = 0, kept_before = 0;
  for (qsizetype i = 0; i < shown.size() && kept < value.size(); ++i) {
    if (shown[i] != value[kept]) continue;
    ++kept;
    if (i < cursor) kept_before = kept;
  }
  if (kept < value.size()) return std::min(cursor, static_cast<int>(value.size()));
  return static_cast<int>(kept_before);
}

// A box's axes: the one it lays its children along, and the one across.
template <Axis A>
struct BoxAxes {
  static constexpr bool vertical = A == Axis::Vertical;
  static bool along(bool fill_w, bool fill_h) { return vertical ? fill_h : fill_w; }
  static bool across(bool fill_w, bool fill_h) { return vertical ? fill_w : fill_h; }
  static Qt::Alignment across_flag(Align a) { return vertical ? horizontal_flag(a) : vertical_flag(a); }
};

}  // namespace

// Column and Row.

template <Axis A>
QWidget* Renderer::make(const Box<A>& box, QWidget* parent, Node&) {
  auto* w = new BoxWidget(parent);
  new QBoxLayout(BoxAxes<A>::vertical ? QBoxLayout::TopToBottom : QBoxLayout::LeftToRight, w);
  // A named group that appears in a window already there (the manual proxy's block) is
  // announced: a screen reader says nothing of new controls by itself.
  if (window_shown_ && !box.accessible_name.empty()) appeared_.push_back(box.accessible_name);
  return w;
}

template <Axis A>
void Renderer::apply(Node& node, const Box<A>& box) {
  using Axes = BoxAxes<A>;
  QWidget* w = node.widget;
  set_accessible_name(w, box.accessible_name);

  auto* layout = static_cast<QBoxLayout*>(w->layout());
  if (layout->contentsMargins() != margins(box.padding)) layout->setContentsMargins(margins(box.padding));
  if (layout->spacing() != px(box.spacing)) layout->setSpacing(px(box.spacing));

  update_children(node, box.children);

  bool child_w = false, child_h = false;
  for (const auto& c : node.children) {
    child_w = child_w || c->fill_w;
    child_h = child_h || c->fill_h;
  }
  // A container fills an axis as soon as one of its children does.
  node.fill_w = box.width.kind == Length::Fill || child_w;
  node.fill_h = box.height.kind == Length::Fill || child_h;
  set_axis(w, Qt::Horizontal, box.width, node.fill_w, QSizePolicy::Preferred);
  set_axis(w, Qt::Vertical, box.height, node.fill_h, QSizePolicy::Preferred);

  // Place the children: those that fill the main axis share the room left equally;
  // the others keep their size and take the container's alignment across.
  for (std::size_t i = 0; i < node.children.size(); ++i) {
    const Node& c = *node.children[i];
    const int stretch = Axes::along(c.fill_w, c.fill_h) ? 1 : 0;
    const Qt::Alignment align =
        Axes::across(c.fill_w, c.fill_h) ? Qt::Alignment() : Axes::across_flag(box.align);
    const int index = static_cast<int>(i);
    if (layout->stretch(index) != stretch) layout->setStretch(index, stretch);
    QLayoutItem* item = layout->itemAt(index);
    if (item->alignment() != align) {
      item->setAlignment(align);
      layout->invalidate();
    }
  }
  // A container bigger than its content along its axis keeps the content at its start.
  const Length main = Axes::vertical ? box.height : box.width;
  const bool trailing = main.kind != Length::Shrink && !Axes::along(child_w, child_h);
  if (trailing != node.trailing_stretch) {
    if (trailing) {
      layout->addStretch(1);
    } else {
      delete layout->takeAt(layout->count() - 1);
    }
    node.trailing_stretch = trailing;
  }
}

template QWidget* Renderer::make(const Column&, QWidget*, Node&);
template QWidget* Renderer::make(const Row&, QWidget*, Node&);
template void Renderer::apply(Node&, const Column&);
template void Renderer::apply(Node&, const Row&);

// Space.

QWidget* Renderer::make(const Space&, QWidget* parent, Node&) { return new SpaceWidget(parent); }

void Renderer::apply(Node& node, const Space& s) {
  node.fill_w = s.width.kind == Length::Fill;
  node.fill_h = s.height.kind == Length::Fill;
  // A space that neither fills nor has a size takes no room on that axis.
  set_axis(node.widget, Qt::Horizontal, s.width.kind == Length::Shrink ? Length::fixed(0) : s.width,
           node.fill_w, QSizePolicy::Fixed);
  set_axis(node.widget, Qt::Vertical, s.height.kind == Length::Shrink ? Length::fixed(0) : s.height,
           node.fill_h, QSizePolicy::Fixed);
}

// Text.

QWidget* Renderer::make(const Text&, QWidget* parent, Node&) { return new TextWidget(parent); }

void Renderer::apply(Node& node, const Text& t) {
  auto* text = static_cast<TextWidget*>(node.widget);
  const bool was_empty = text->text().isEmpty();
  const bool role_changed = text->role() != t.role;
  text->set_role(t.role);
  const bool spoken_changed = text->spoken() != QString::fromStdString(
                                                  t.accessible_name.empty() ? t.content : t.accessible_name);
  text->set_spoken(QString::fromStdString(t.accessible_name));
  // A control's label keeps to two lines.
  text->set_max_lines(in_button_ > 0 ? 2 : 0);
  if (text->set(t.content, t.size, t.font, t.color, t.align_x) || role_changed || spoken_changed) {
    // An empty text is not on the bus: it appears and goes as its content does, and an
    // alert is announced when it appears.
    const bool empty = t.content.empty();
    if (!empty) notify_name_changed(text);
    if (empty && !was_empty) notify_hidden(text);
    if (!empty && (was_empty || role_changed)) notify_shown(text);
  }
  node.fill_w = t.width.kind == Length::Fill;
  node.fill_h = false;
  set_axis(text, Qt::Horizontal, t.width, node.fill_w, QSizePolicy::Preferred);
  last_text_ = t.content;
  text->set_labelled(nullptr);
  if (t.names_next && in_button_ == 0) last_label_ = text;
  if (t.role == TextRole::Lead && !t.content.empty())
    leads_ += (leads_.empty() ? "" : "\n") + t.content;
}

// Button.

QWidget* Renderer::make(const Button&, QWidget* parent, Node& node) {
  auto* b = new LookButton(parent);
  QObject::connect(b, &QAbstractButton::clicked, b, [this, n = &node] {
    if (n->press) emit_(*n->press);
  });
  return b;
}

void Renderer::apply(Node& node, const Button& b) {
  auto* button = static_cast<LookButton*>(node.widget);
  button->set_look(b.look);
  if (button->layout()->contentsMargins() != margins(b.padding))
    button->layout()->setContentsMargins(margins(b.padding));
  node.press = b.on_press;
  button->setEnabled(b.on_press.has_value());
  if (last_label_ && in_button_ == 0) {
    last_label_->set_labelled(button);
    last_label_ = nullptr;
  }
  if (b.on_press) focus_chain_.push_back(button);
  if (!b.content.empty()) {
    ++in_button_;
    update_single_child(node, b.content.front());
    --in_button_;
  }

  std::string name = b.accessible_name;
  if (name.empty())
    for (const auto& c : b.content) collect_content_name(c, name);
  set_accessible_name(button, name);
  set_accessible_description(button, b.accessible_description);

  const bool child_w = !node.children.empty() && node.children.front()->fill_w;
  const bool child_h = !node.children.empty() && node.children.front()->fill_h;
  node.fill_w = b.width.kind == Length::Fill || child_w;
  node.fill_h = b.height.kind == Length::Fill || child_h;
  set_axis(button, Qt::Horizontal, b.width, node.fill_w, QSizePolicy::Preferred);
  set_axis(button, Qt::Vertical, b.height, node.fill_h, QSizePolicy::Preferred);
  if (!node.children.empty()) {
    const Node& c = *node.children.front();
    const Qt::Alignment align = (c.fill_w ? Qt::Alignment() : Qt::AlignLeft) |
                                (c.fill_h ? Qt::Alignment() : Qt::AlignTop);
    QLayoutItem* item = button->layout()->itemAt(0);
    if (item && item->alignment() != align) {
      item->setAlignment(align);
      button->layout()->invalidate();
    }
  }
}

// TextInput.

QWidget* Renderer::make(const TextInput&, QWidget* parent, Node& node) {
  auto* e = new InputWidget(parent);
  e->on_user_change = [this, n = &node, e](const QString& text) {
    if (n->on_input) {
      emit_(n->on_input(text.toStdString()));
      return;
    }
    // A read-only input set from outside (assistive technology can): it shows the
    // window's value again, once Qt is done with this change.
    if (text != e->rendered_text())
      QMetaObject::invokeMethod(e, [e] { e->set_text_quietly(e->rendered_text()); },
                                Qt::QueuedConnection);
  };
  return e;
}

void Renderer::apply(Node& node, const TextInput& t) {
  auto* edit = static_cast<InputWidget*>(node.widget);
  node.on_input = t.on_input;
  const bool editable = static_cast<bool>(t.on_input);
  if (edit->isEnabled() != editable) edit->setEnabled(editable);
  const QString placeholder = QString::fromStdString(t.placeholder);
  if (edit->placeholderText() != placeholder) edit->setPlaceholderText(placeholder);
  const auto echo = t.masked ? QLineEdit::Password : QLineEdit::Normal;
  if (edit->echoMode() != echo) edit->setEchoMode(echo);
  // Only a value that differs from what the field shows is written back, so typing
  // keeps the focus, the cursor and the selection.
  const QString value = QString::fromStdString(t.value);
  edit->set_rendered_text(value);
  if (edit->text() != value) {
    const int cursor = cursor_after_filter(edit->text(), edit->cursorPosition(), value);
    edit->set_text_quietly(value);
    edit->setCursorPosition(cursor);
  }
  const QString style = input_style(t.padding);
  if (edit->styleSheet() != style) edit->setStyleSheet(style);
  edit->set_border(to_qcolor(t.look ? t.look->normal : DEFAULT_INPUT_BORDER),
                   to_qcolor(t.look ? t.look->focused : DEFAULT_INPUT_BORDER_FOCUSED),
                   to_qcolor(DEFAULT_INPUT_BORDER));
  std::string name = t.accessible_name;
  if (name.empty()) name = last_text_;
  if (name.empty()) name = t.placeholder;
  set_accessible_name(edit, name);
  set_accessible_description(edit, t.error);
  // The text just before an input names it: a screen reader reads it with the input,
  // not among the window's own texts.
  edit->set_label(last_label_);
  if (last_label_) {
    last_label_->set_labelled(edit);
    last_label_ = nullptr;
  }
  if (!t.error.empty()) errors_.push_back(t.error);
  if (editable) focus_chain_.push_back(edit);
  node.fill_w = true;
  node.fill_h = false;
  set_axis(edit, Qt::Horizontal, Length::fill(), true, QSizePolicy::Expanding);
  set_axis(edit, Qt::Vertical, Length::shrink(), false, QSizePolicy::Fixed);
}

// Checkbox.

QWidget* Renderer::make(const Checkbox&, QWidget* parent, Node& node) {
  auto* c = new CheckWidget(parent);
  QObject::connect(c, &QCheckBox::clicked, c, [this, n = &node](bool checked) {
    if (n->on_toggle) emit_(n->on_toggle(checked));
  });
  return c;
}

void Renderer::apply(Node& node, const Checkbox& c) {
  auto* box = static_cast<QCheckBox*>(node.widget);
  node.on_toggle = c.on_toggle;
  set_label_and_state(box, c.label, c.checked);
  set_accessible_name(box, c.accessible_name);
  const bool enabled = static_cast<bool>(c.on_toggle);
  if (box->isEnabled() != enabled) box->setEnabled(enabled);
  if (enabled) focus_chain_.push_back(box);
  node.fill_w = node.fill_h = false;
}

// Radio.

QWidget* Renderer::make(const Radio&, QWidget* parent, Node& node) {
  auto* r = new RadioWidget(parent);
  // Which one is selected comes from the element, not from Qt's grouping.
  r->setAutoExclusive(false);
  QObject::connect(r, &QRadioButton::clicked, r, [this, n = &node] {
    if (n->select) emit_(*n->select);
  });
  return r;
}

void Renderer::apply(Node& node, const Radio& r) {
  auto* radio = static_cast<QRadioButton*>(node.widget);
  node.select = r.on_select;
  set_label_and_state(radio, r.label, r.selected);
  // Tab reaches the group at its selected radio; the arrows go through the others.
  radio->setFocusPolicy(r.selected ? Qt::StrongFocus : Qt::ClickFocus);
  if (r.selected) focus_chain_.push_back(radio);
  node.fill_w = node.fill_h = false;
}

// Scrollable.

QWidget* Renderer::make(const Scrollable&, QWidget* parent, Node&) {
  auto* area = new QScrollArea(parent);
  area->setWidgetResizable(true);
  area->setFrameShape(QFrame::NoFrame);
  area->setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
  area->setVerticalScrollBarPolicy(Qt::ScrollBarAsNeeded);
  area->viewport()->setAutoFillBackground(false);
  // A container, not a control: Tab goes from its last child to the next control, and
  // the area still scrolls to whichever child takes the focus.
  area->setFocusPolicy(Qt::NoFocus);
  // A plain bar 10 px wide with a scroller as wide and no arrows or margin, whatever the
  // style's own.
  area->verticalScrollBar()->setStyleSheet(
      "QScrollBar:vertical { width: 10px; margin: 0; border: none; background: #e4e4e4; }"
      "QScrollBar::handle:vertical { background: #a0a0a0; border-radius: 2px; min-height: 20px; }"
      "QScrollBar::add-line:vertical, QScrollBar::sub-line:vertical { height: 0; border: none; }"
      "QScrollBar::add-page:vertical, QScrollBar::sub-page:vertical { background: none; }");
  return area;
}

void Renderer::apply(Node& node, const Scrollable& s) {
  QWidget* w = node.widget;
  if (!s.content.empty()) update_single_child(node, s.content.front());
  node.fill_w = s.width.kind == Length::Fill;
  node.fill_h = s.height.kind == Length::Fill;
  set_axis(w, Qt::Horizontal, s.width, node.fill_w, QSizePolicy::Preferred);
  // One that fills takes the room it is given, never more: its content scrolls there.
  set_axis(w, Qt::Vertical, s.height, node.fill_h, QSizePolicy::Preferred);
  if (node.fill_h && w->sizePolicy().verticalPolicy() != QSizePolicy::Ignored) {
    QSizePolicy policy = w->sizePolicy();
    policy.setVerticalPolicy(QSizePolicy::Ignored);
    w->setSizePolicy(policy);
  }
  w->updateGeometry();
}

// ProgressBar.

QWidget* Renderer::make(const ProgressBar&, QWidget* parent, Node&) {
  return new ProgressWidget(parent);
}

void Renderer::apply(Node& node, const ProgressBar& p) {
  auto* bar = static_cast<ProgressWidget*>(node.widget);
  bar->set(p);
  bar->set_spoken(QString::fromStdString(p.accessible_name),
                  QString::fromStdString(p.accessible_step));
  node.fill_w = p.width.kind == Length::Fill;
  node.fill_h = false;
  set_axis(bar, Qt::Horizontal, p.width, node.fill_w, QSizePolicy::Preferred);
}

// Image.

QWidget* Renderer::make(const Image&, QWidget* parent, Node&) { return new ImageWidget(parent); }

void Renderer::apply(Node& node, const Image& i) {
  static_cast<ImageWidget*>(node.widget)->set(i);
  set_accessible_name(node.widget, i.accessible_name);
  node.fill_w = node.fill_h = false;
}

}  // namespace talvio::ui::qt
