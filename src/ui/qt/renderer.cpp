#include "ui/qt/renderer.hpp"

#include <QBoxLayout>
#include <QEvent>
#include <QCheckBox>
#include <QLineEdit>
#include <QRadioButton>
#include <QScrollArea>
#include <QScrollBar>
#include <cmath>

#include "ui/qt/accessible.hpp"
#include "ui/qt/widgets.hpp"

namespace talvio::ui::qt {

namespace {

// Element kinds, in the order of Element::node's alternatives.
enum Kind : std::size_t {
  kColumn, kRow, kSpace, kText, kButton, kTextInput, kCheckbox, kRadio, kScrollable,
  kProgressBar, kImage
};

// The light theme's text-input border colours, used when an input states no look of its own.
constexpr Color DEFAULT_INPUT_BORDER{160, 160, 160};
constexpr Color DEFAULT_INPUT_BORDER_FOCUSED{48, 140, 198};

int px(float v) { return static_cast<int>(std::lround(v)); }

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

}  // namespace

struct Renderer::Node {
  std::size_t kind = 0;
  QWidget* widget = nullptr;
  std::vector<std::unique_ptr<Node>> children;
  bool fill_w = false;
  bool fill_h = false;
  Align align = Align::Start;  // Column: of children across; Row: of children up and down
  bool trailing_stretch = false;
  // The handlers of the element last rendered here, read when the event happens.
  std::optional<Message> press;
  std::function<Message(std::string)> on_input;
  std::function<Message(bool)> on_toggle;
  std::optional<Message> select;
  std::string text;  // Text: its content, for the accessible names of its neighbours
};

Renderer::Renderer(QWidget* host, Emit sink) : host_(host), emit_(std::move(sink)) {}

Renderer::~Renderer() {
  // The widgets may outlive the renderer for a moment (deleted later): no handler must
  // reach it any more.
  if (root_) disconnect_tree(*root_);
}

void Renderer::disconnect_tree(Node& node) {
  // Only the renderer's handlers (each made with the widget as its context): Qt's own
  // connections stay, such as the accessibility cache's, which forgets the widget when it is
  // deleted.
  QObject::disconnect(node.widget, nullptr, node.widget, nullptr);
  for (auto& c : node.children) disconnect_tree(*c);
}

std::unique_ptr<Renderer::Node> Renderer::create(const Element& element, QWidget* parent) {
  auto node = std::make_unique<Node>();
  node->kind = element.node.index();
  Node* n = node.get();
  switch (node->kind) {
    case kColumn: {
      node->widget = new BoxWidget(parent);
      new QVBoxLayout(node->widget);
      break;
    }
    case kRow: {
      node->widget = new BoxWidget(parent);
      new QHBoxLayout(node->widget);
      // A named group that appears in a window already there (the manual proxy's block) is
      // announced: a screen reader says nothing of new controls by itself.
      const std::string& name = std::get<Row>(element.node).accessible_name;
      if (window_shown_ && !name.empty()) appeared_.push_back(name);
      break;
    }
    case kSpace:
      node->widget = new SpaceWidget(parent);
      break;
    case kText:
      node->widget = new TextWidget(parent);
      break;
    case kButton: {
      auto* b = new LookButton(parent);
      QObject::connect(b, &QAbstractButton::clicked, b, [this, n] {
        if (n->press) emit_(*n->press);
      });
      node->widget = b;
      break;
    }
    case kTextInput: {
      auto* e = new InputWidget(parent);
      e->on_user_change = [this, n, e](const QString& text) {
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
      node->widget = e;
      break;
    }
    case kCheckbox: {
      auto* c = new CheckWidget(parent);
      QObject::connect(c, &QCheckBox::clicked, c, [this, n](bool checked) {
        if (n->on_toggle) emit_(n->on_toggle(checked));
      });
      node->widget = c;
      break;
    }
    case kRadio: {
      auto* r = new RadioWidget(parent);
      // Which one is selected comes from the element, not from Qt's grouping.
      r->setAutoExclusive(false);
      QObject::connect(r, &QRadioButton::clicked, r, [this, n] {
        if (n->select) emit_(*n->select);
      });
      node->widget = r;
      break;
    }
    case kScrollable: {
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
      node->widget = area;
      break;
    }
    case kProgressBar:
      node->widget = new ProgressWidget(parent);
      break;
    case kImage:
      node->widget = new ImageWidget(parent);
      break;
  }
  ++created_;
  update(*node, element);
  return node;
}

void Renderer::update(Node& node, const Element& element) {
  QWidget* w = node.widget;
  switch (node.kind) {
    case kColumn:
    case kRow: {
      const bool vertical = node.kind == kColumn;
      const Elements& children =
          vertical ? std::get<Column>(element.node).children : std::get<Row>(element.node).children;
      const Padding padding =
          vertical ? std::get<Column>(element.node).padding : std::get<Row>(element.node).padding;
      const float spacing =
          vertical ? std::get<Column>(element.node).spacing : std::get<Row>(element.node).spacing;
      const Length width =
          vertical ? std::get<Column>(element.node).width : std::get<Row>(element.node).width;
      const Length height =
          vertical ? std::get<Column>(element.node).height : std::get<Row>(element.node).height;
      node.align =
          vertical ? std::get<Column>(element.node).align_x : std::get<Row>(element.node).align_y;
      set_accessible_name(w, vertical ? std::string() : std::get<Row>(element.node).accessible_name);

      auto* layout = static_cast<QBoxLayout*>(w->layout());
      if (layout->contentsMargins() != margins(padding)) layout->setContentsMargins(margins(padding));
      if (layout->spacing() != px(spacing)) layout->setSpacing(px(spacing));

      update_children(node, children);

      bool child_w = false, child_h = false;
      for (const auto& c : node.children) {
        child_w = child_w || c->fill_w;
        child_h = child_h || c->fill_h;
      }
      // A container fills an axis as soon as one of its children does.
      node.fill_w = width.kind == Length::Fill || child_w;
      node.fill_h = height.kind == Length::Fill || child_h;
      set_axis(w, Qt::Horizontal, width, node.fill_w, QSizePolicy::Preferred);
      set_axis(w, Qt::Vertical, height, node.fill_h, QSizePolicy::Preferred);

      // Place the children: those that fill the main axis share the room left equally;
      // the others keep their size and take the container's alignment across.
      for (std::size_t i = 0; i < node.children.size(); ++i) {
        const Node& c = *node.children[i];
        const int stretch = (vertical ? c.fill_h : c.fill_w) ? 1 : 0;
        const Qt::Alignment align = vertical ? (c.fill_w ? Qt::Alignment() : horizontal_flag(node.align))
                                             : (c.fill_h ? Qt::Alignment() : vertical_flag(node.align));
        const int index = static_cast<int>(i);
        if (layout->stretch(index) != stretch) layout->setStretch(index, stretch);
        QLayoutItem* item = layout->itemAt(index);
        if (item->alignment() != align) {
          item->setAlignment(align);
          layout->invalidate();
        }
      }
      // A container bigger than its content along its axis keeps the content at its start.
      const Length main = vertical ? height : width;
      const bool trailing = main.kind != Length::Shrink && !(vertical ? child_h : child_w);
      if (trailing != node.trailing_stretch) {
        if (trailing) {
          layout->addStretch(1);
        } else {
          delete layout->takeAt(layout->count() - 1);
        }
        node.trailing_stretch = trailing;
      }
      break;
    }
    case kSpace: {
      const auto& s = std::get<Space>(element.node);
      node.fill_w = s.width.kind == Length::Fill;
      node.fill_h = s.height.kind == Length::Fill;
      // A space that neither fills nor has a size takes no room on that axis.
      set_axis(w, Qt::Horizontal, s.width.kind == Length::Shrink ? Length::fixed(0) : s.width,
               node.fill_w, QSizePolicy::Fixed);
      set_axis(w, Qt::Vertical, s.height.kind == Length::Shrink ? Length::fixed(0) : s.height,
               node.fill_h, QSizePolicy::Fixed);
      break;
    }
    case kText: {
      const auto& t = std::get<Text>(element.node);
      auto* text = static_cast<TextWidget*>(w);
      const bool was_empty = text->text().isEmpty();
      const bool role_changed = text->role() != t.role;
      text->set_role(t.role);
      const bool spoken_changed = text->spoken() != QString::fromStdString(
                                                      t.accessible_name.empty() ? t.content : t.accessible_name);
      text->set_spoken(QString::fromStdString(t.accessible_name));
      // A control's label keeps to two lines.
      text->set_max_lines(in_button_ > 0 ? 2 : 0);
      if (text->set(t.content, t.size, t.font, t.color, t.align_x) || role_changed ||
          spoken_changed) {
        // An empty text is not on the bus: it appears and goes as its content does, and an
        // alert is announced when it appears.
        const bool empty = t.content.empty();
        if (!empty) notify_name_changed(text);
        if (empty && !was_empty) notify_hidden(text);
        if (!empty && (was_empty || role_changed)) notify_shown(text);
      }
      node.fill_w = t.width.kind == Length::Fill;
      node.fill_h = false;
      set_axis(w, Qt::Horizontal, t.width, node.fill_w, QSizePolicy::Preferred);
      node.text = t.content;
      last_text_ = t.content;
      text->set_labelled(nullptr);
      if (t.names_next && in_button_ == 0) last_label_ = text;
      if (t.role == TextRole::Lead && !t.content.empty())
        leads_ += (leads_.empty() ? "" : "\n") + t.content;
      break;
    }
    case kButton: {
      const auto& b = std::get<Button>(element.node);
      auto* button = static_cast<LookButton*>(w);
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
      set_axis(w, Qt::Horizontal, b.width, node.fill_w, QSizePolicy::Preferred);
      set_axis(w, Qt::Vertical, b.height, node.fill_h, QSizePolicy::Preferred);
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
      break;
    }
    case kTextInput: {
      const auto& t = std::get<TextInput>(element.node);
      auto* edit = static_cast<QLineEdit*>(w);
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
      static_cast<InputWidget*>(edit)->set_rendered_text(value);
      if (edit->text() != value) {
        const int cursor = cursor_after_filter(edit->text(), edit->cursorPosition(), value);
        static_cast<InputWidget*>(edit)->set_text_quietly(value);
        edit->setCursorPosition(cursor);
      }
      const QString style = input_style(t.padding);
      if (edit->styleSheet() != style) edit->setStyleSheet(style);
      static_cast<InputWidget*>(edit)->set_border(
          to_qcolor(t.look ? t.look->normal : DEFAULT_INPUT_BORDER),
          to_qcolor(t.look ? t.look->focused : DEFAULT_INPUT_BORDER_FOCUSED),
          to_qcolor(DEFAULT_INPUT_BORDER));
      std::string name = t.accessible_name;
      if (name.empty()) name = last_text_;
      if (name.empty()) name = t.placeholder;
      set_accessible_name(edit, name);
      set_accessible_description(edit, t.error);
      // The text just before an input names it: a screen reader reads it with the input,
      // not among the window's own texts.
      static_cast<InputWidget*>(edit)->set_label(last_label_);
      if (last_label_) {
        last_label_->set_labelled(edit);
        last_label_ = nullptr;
      }
      if (!t.error.empty()) errors_.push_back(t.error);
      if (editable) focus_chain_.push_back(edit);
      node.fill_w = true;
      node.fill_h = false;
      set_axis(w, Qt::Horizontal, Length::fill(), true, QSizePolicy::Expanding);
      set_axis(w, Qt::Vertical, Length::shrink(), false, QSizePolicy::Fixed);
      break;
    }
    case kCheckbox: {
      const auto& c = std::get<Checkbox>(element.node);
      auto* box = static_cast<QCheckBox*>(w);
      node.on_toggle = c.on_toggle;
      const QString label = QString::fromStdString(c.label);
      if (box->text() != label) box->setText(label);
      if (box->isChecked() != c.checked) box->setChecked(c.checked);
      set_accessible_name(box, c.accessible_name);
      const bool enabled = static_cast<bool>(c.on_toggle);
      if (box->isEnabled() != enabled) box->setEnabled(enabled);
      if (enabled) focus_chain_.push_back(box);
      node.fill_w = node.fill_h = false;
      break;
    }
    case kRadio: {
      const auto& r = std::get<Radio>(element.node);
      auto* radio = static_cast<QRadioButton*>(w);
      node.select = r.on_select;
      const QString label = QString::fromStdString(r.label);
      if (radio->text() != label) radio->setText(label);
      if (radio->isChecked() != r.selected) radio->setChecked(r.selected);
      // Tab reaches the group at its selected radio; the arrows go through the others.
      radio->setFocusPolicy(r.selected ? Qt::StrongFocus : Qt::ClickFocus);
      if (r.selected) focus_chain_.push_back(radio);
      node.fill_w = node.fill_h = false;
      break;
    }
    case kScrollable: {
      const auto& s = std::get<Scrollable>(element.node);
      auto* area = static_cast<QScrollArea*>(w);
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
      area->updateGeometry();
      break;
    }
    case kProgressBar: {
      const auto& p = std::get<ProgressBar>(element.node);
      static_cast<ProgressWidget*>(w)->set(p);
      static_cast<ProgressWidget*>(w)->set_spoken(QString::fromStdString(p.accessible_name),
                                                  QString::fromStdString(p.accessible_step));
      node.fill_w = p.width.kind == Length::Fill;
      node.fill_h = false;
      set_axis(w, Qt::Horizontal, p.width, node.fill_w, QSizePolicy::Preferred);
      break;
    }
    case kImage: {
      const auto& i = std::get<Image>(element.node);
      static_cast<ImageWidget*>(w)->set(i);
      set_accessible_name(w, i.accessible_name);
      node.fill_w = node.fill_h = false;
      break;
    }
  }
}

void Renderer::update_children(Node& node, const Elements& elements) {
  auto* layout = static_cast<QBoxLayout*>(node.widget->layout());
  const std::size_t kept = std::min(node.children.size(), elements.size());
  for (std::size_t i = 0; i < kept; ++i) {
    auto& old = node.children[i];
    if (old->kind == elements[i].node.index()) {
      update(*old, elements[i]);
      continue;
    }
    auto fresh = create(elements[i], node.widget);
    notify_removed(old->widget);
    layout->removeWidget(old->widget);
    layout->insertWidget(static_cast<int>(i), fresh->widget);
    fresh->widget->show();
    notify_created(fresh->widget);
    discard(std::move(old));
    old = std::move(fresh);
  }
  while (node.children.size() > elements.size()) {
    notify_removed(node.children.back()->widget);
    layout->removeWidget(node.children.back()->widget);
    discard(std::move(node.children.back()));
    node.children.pop_back();
  }
  for (std::size_t i = node.children.size(); i < elements.size(); ++i) {
    auto fresh = create(elements[i], node.widget);
    layout->insertWidget(static_cast<int>(i), fresh->widget);
    fresh->widget->show();
    notify_created(fresh->widget);
    node.children.push_back(std::move(fresh));
  }
}

void Renderer::update_single_child(Node& node, const Element& element) {
  const bool scroll = node.kind == kScrollable;
  auto install = [&](QWidget* child) {
    if (scroll) {
      auto* area = static_cast<QScrollArea*>(node.widget);
      area->setWidget(child);
      child->setAutoFillBackground(false);
    } else {
      node.widget->layout()->addWidget(child);
    }
    child->show();
    notify_created(child);
  };
  if (node.children.empty()) {
    auto fresh = create(element, node.widget);
    install(fresh->widget);
    node.children.push_back(std::move(fresh));
    return;
  }
  auto& old = node.children.front();
  if (old->kind == element.node.index()) {
    update(*old, element);
    return;
  }
  auto fresh = create(element, node.widget);
  notify_removed(old->widget);
  if (scroll)
    static_cast<QScrollArea*>(node.widget)->takeWidget();
  else
    node.widget->layout()->removeWidget(old->widget);
  install(fresh->widget);
  discard(std::move(old));
  old = std::move(fresh);
}

void Renderer::discard(std::unique_ptr<Node> node) {
  disconnect_tree(*node);
  QWidget* w = node->widget;
  w->hide();
  w->setParent(nullptr);
  w->deleteLater();
}

namespace {

// Places the root widget in the window: the window's width (or the content's, when it does
// not fill), and at least the height its content needs. A window smaller than its content
// thus cuts off the bottom (its padding first) instead of squeezing the texts.
class RootPlacer : public QObject {
 public:
  explicit RootPlacer(QWidget* host) : QObject(host), host_(host) {
    host->installEventFilter(this);
  }

  void set_root(QWidget* root, bool fill_w, bool fill_h) {
    if (root_ != root) {
      if (root_) root_->removeEventFilter(this);
      root_ = root;
      root_->installEventFilter(this);
    }
    fill_w_ = fill_w;
    fill_h_ = fill_h;
    place();
  }

  bool eventFilter(QObject* watched, QEvent* event) override {
    if ((watched == host_ && event->type() == QEvent::Resize) ||
        (watched == root_ && event->type() == QEvent::LayoutRequest))
      place();
    return false;
  }

 private:
  void place() {
    if (!root_) return;
    const int width =
        fill_w_ ? host_->width() : std::min(host_->width(), root_->sizeHint().width());
    int needed = root_->sizeHint().height();
    if (QLayout* l = root_->layout(); l && l->hasHeightForWidth())
      needed = l->totalHeightForWidth(width);
    const int height = fill_h_ ? std::max(host_->height(), needed) : needed;
    if (root_->geometry() != QRect(0, 0, width, height)) root_->setGeometry(0, 0, width, height);
  }

  QWidget* host_;
  QWidget* root_ = nullptr;
  bool fill_w_ = false, fill_h_ = false;
};

}  // namespace

void Renderer::render(const Element& root) {
  last_text_.clear();
  last_label_ = nullptr;
  leads_.clear();
  focus_chain_.clear();
  errors_.clear();
  appeared_.clear();
  if (!placer_) placer_ = new RootPlacer(host_);
  if (!root_) {
    root_ = create(root, host_);
    root_->widget->show();
    notify_created(root_->widget);
  } else if (root_->kind == root.node.index()) {
    update(*root_, root);
  } else {
    auto fresh = create(root, host_);
    notify_removed(root_->widget);
    fresh->widget->show();
    notify_created(fresh->widget);
    discard(std::move(root_));
    root_ = std::move(fresh);
  }
  announce(announcer_, errors_);
  announce(herald_, appeared_);
  window_shown_ = true;
  // A window with a lead is a dialog: a screen reader reads its texts with the title when it
  // opens.
  set_dialog(host_, !leads_.empty());
  static_cast<RootPlacer*>(placer_)->set_root(root_->widget, root_->fill_w, root_->fill_h);
  // Tab goes through the controls in reading order.
  if (focus_chain_ != previous_chain_) {
    for (std::size_t i = 1; i < focus_chain_.size(); ++i)
      QWidget::setTabOrder(focus_chain_[i - 1], focus_chain_[i]);
    previous_chain_ = focus_chain_;
  }
}

}  // namespace talvio::ui::qt

namespace talvio::ui::qt {

// What has no text on screen is told by a notification of the window's own, outside the
// layout and of no size, as it appears: the refusals of inputs (a red frame says them) and
// the groups of controls that appeared.
void Renderer::announce(TextWidget*& announcer, const std::vector<std::string>& words) {
  std::string all;
  for (const auto& e : words) all += (all.empty() ? "" : "\n") + e;
  if (all.empty()) {
    // Nothing to say: it goes, rather than stay on the bus empty.
    if (announcer) {
      notify_removed(announcer);
      announcer->hide();
      announcer->setParent(nullptr);
      announcer->deleteLater();
      announcer = nullptr;
    }
    return;
  }
  const bool fresh = !announcer;
  if (fresh) {
    announcer = new TextWidget(host_);
    announcer->set_role(TextRole::Alert);
    announcer->setAttribute(Qt::WA_TransparentForMouseEvents);
    announcer->setGeometry(0, 0, 0, 0);
    // Shown while still empty, which Qt's own showing does not tell: its words are told once,
    // below (told twice, they are said twice).
    announcer->show();
  }
  if (!announcer->set(all, 16, Font::Default, std::nullopt, Align::Start) && !fresh) return;
  announcer->setGeometry(0, 0, 0, 0);
  if (!fresh) {
    notify_name_changed(announcer);
    notify_hidden(announcer);  // another one is another announcement
  }
  notify_shown(announcer);
  // A client that keeps the tree learns of it here, already shown.
  if (fresh) notify_created(announcer);
}

}  // namespace talvio::ui::qt
