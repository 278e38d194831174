#include "ui/qt/accessible.hpp"

#include <QAccessible>
#include <QAccessibleWidget>
#include <QBoxLayout>
#include <QWidget>

#include "ui/qt/widgets.hpp"

namespace talvio::ui::qt {

namespace {

// A column or a row: a filler (a container a screen reader passes through) whose children are
// those of its layout, in reading order, without the empty spaces. Qt's own list follows the
// order in which the widgets were created, which differs once part of a view was rebuilt.
class BoxAccessible : public QAccessibleWidget {
 public:
  explicit BoxAccessible(QWidget* w) : QAccessibleWidget(w, QAccessible::Client) {}

  int childCount() const override { return static_cast<int>(children().size()); }
  QAccessibleInterface* child(int index) const override {
    const auto list = children();
    if (index < 0 || index >= static_cast<int>(list.size())) return nullptr;
    return QAccessible::queryAccessibleInterface(list[static_cast<std::size_t>(index)]);
  }
  int indexOfChild(const QAccessibleInterface* child) const override {
    if (!child) return -1;
    const auto list = children();
    for (std::size_t i = 0; i < list.size(); ++i)
      if (list[i] == child->object()) return static_cast<int>(i);
    return -1;
  }

 private:
  std::vector<QWidget*> children() const {
    std::vector<QWidget*> out;
    QLayout* layout = widget()->layout();
    if (!layout) return out;
    for (int i = 0; i < layout->count(); ++i) {
      QWidget* w = layout->itemAt(i)->widget();
      if (w && !qobject_cast<SpaceWidget*>(w)) out.push_back(w);
    }
    return out;
  }
};

// Widgets whose content is part of them (a button's text and icon, a text's words): no
// children on the bus.
class LeafAccessible : public QAccessibleWidget {
 public:
  using QAccessibleWidget::QAccessibleWidget;
  int childCount() const override { return 0; }
  QAccessibleInterface* child(int) const override { return nullptr; }
  int indexOfChild(const QAccessibleInterface*) const override { return -1; }
};

// A text: a label, or a notification for an alert (the bus's form of an alert that is
// announced when it shows, without taking the focus). An empty text is not shown.
class TextAccessible : public LeafAccessible {
 public:
  explicit TextAccessible(TextWidget* w) : LeafAccessible(w, QAccessible::StaticText) {}

  QAccessible::Role role() const override {
    return text_widget()->role() == TextRole::Alert ? QAccessible::Notification
                                                    : QAccessible::StaticText;
  }
  QString text(QAccessible::Text t) const override {
    if (t == QAccessible::Name) return text_widget()->text();
    return LeafAccessible::text(t);
  }
  QAccessible::State state() const override {
    QAccessible::State s = LeafAccessible::state();
    if (text_widget()->text().isEmpty()) s.invisible = true;
    return s;
  }

 private:
  TextWidget* text_widget() const { return static_cast<TextWidget*>(widget()); }
};

// A button drawn by the program. Its content (texts, icon) is its name; "Press" does what a
// click does.
class ButtonAccessible : public LeafAccessible {
 public:
  explicit ButtonAccessible(QWidget* w) : LeafAccessible(w, QAccessible::PushButton) {}

  QStringList actionNames() const override {
    QStringList names;
    if (widget()->isEnabled()) names << pressAction();
    return names + LeafAccessible::actionNames();
  }
  void doAction(const QString& action) override {
    if (action != pressAction()) return LeafAccessible::doAction(action);
    if (widget()->isEnabled()) static_cast<QAbstractButton*>(widget())->click();
  }
};

// A check box or a radio button. Qt's own "Toggle" flips the state without the clicked
// signal, so the window never learnt of it; here it is a click, as with the mouse.
class ToggleAccessible : public LeafAccessible {
 public:
  ToggleAccessible(QAbstractButton* w, QAccessible::Role role) : LeafAccessible(w, role) {}

  QString text(QAccessible::Text t) const override {
    if (t == QAccessible::Name && widget()->accessibleName().isEmpty()) return button()->text();
    return LeafAccessible::text(t);
  }
  QAccessible::State state() const override {
    QAccessible::State s = LeafAccessible::state();
    s.checkable = true;
    s.checked = button()->isChecked();
    return s;
  }
  QStringList actionNames() const override {
    QStringList names;
    if (widget()->isEnabled()) names << toggleAction();
    return names + LeafAccessible::actionNames();
  }
  void doAction(const QString& action) override {
    if (action != toggleAction() && action != pressAction())
      return LeafAccessible::doAction(action);
    if (widget()->isEnabled()) button()->click();
  }

 private:
  QAbstractButton* button() const { return static_cast<QAbstractButton*>(widget()); }
};

class ImageAccessible : public LeafAccessible {
 public:
  explicit ImageAccessible(QWidget* w) : LeafAccessible(w, QAccessible::Graphic) {}
};

// The progress bar with its value, read-only.
class ProgressAccessible : public LeafAccessible, public QAccessibleValueInterface {
 public:
  explicit ProgressAccessible(ProgressWidget* w) : LeafAccessible(w, QAccessible::ProgressBar) {}

  void* interface_cast(QAccessible::InterfaceType t) override {
    if (t == QAccessible::ValueInterface) return static_cast<QAccessibleValueInterface*>(this);
    return LeafAccessible::interface_cast(t);
  }
  QAccessible::State state() const override {
    QAccessible::State s = LeafAccessible::state();
    s.readOnly = true;
    return s;
  }
  QVariant currentValue() const override { return static_cast<double>(bar()->value()); }
  void setCurrentValue(const QVariant&) override {}
  QVariant maximumValue() const override { return static_cast<double>(bar()->maximum()); }
  QVariant minimumValue() const override { return static_cast<double>(bar()->minimum()); }
  QVariant minimumStepSize() const override { return 0.0; }

 private:
  ProgressWidget* bar() const { return static_cast<ProgressWidget*>(widget()); }
};

// A top-level window: a frame named by its title.
class WindowAccessible : public QAccessibleWidget {
 public:
  explicit WindowAccessible(QWidget* w) : QAccessibleWidget(w, QAccessible::Window) {}
};

// Qt asks with each class name of the object, most derived first; the object's own class
// name is the one to answer.
QAccessibleInterface* factory(const QString& class_name, QObject* object) {
  auto own = [&](const QMetaObject& meta) {
    return class_name == QLatin1String(meta.className()) && object->metaObject() == &meta;
  };
  auto* w = qobject_cast<QWidget*>(object);
  if (!w) return nullptr;
  if (own(TextWidget::staticMetaObject))
    return new TextAccessible(static_cast<TextWidget*>(w));
  if (own(LookButton::staticMetaObject)) return new ButtonAccessible(w);
  if (own(CheckWidget::staticMetaObject))
    return new ToggleAccessible(static_cast<QAbstractButton*>(w), QAccessible::CheckBox);
  if (own(RadioWidget::staticMetaObject))
    return new ToggleAccessible(static_cast<QAbstractButton*>(w), QAccessible::RadioButton);
  if (own(ImageWidget::staticMetaObject)) return new ImageAccessible(w);
  if (own(ProgressWidget::staticMetaObject))
    return new ProgressAccessible(static_cast<ProgressWidget*>(w));
  if (own(BoxWidget::staticMetaObject)) return new BoxAccessible(w);
  if (own(WindowWidget::staticMetaObject)) return new WindowAccessible(w);
  return nullptr;  // Qt's own (line edits, scroll areas...)
}

// Objects that are not on the bus by themselves: empty spaces, and whatever is inside a
// button (part of the button's name).
bool hidden_from_bus(QWidget* w) {
  if (qobject_cast<SpaceWidget*>(w)) return true;
  for (QWidget* p = w->parentWidget(); p; p = p->parentWidget())
    if (qobject_cast<LookButton*>(p)) return true;
  return false;
}

EventObserver observer = nullptr;

// Whether an event about the object means anything to a client: someone listens, and the
// object is on the bus and shown. A widget being built is announced once it is in place.
bool worth_telling(QObject* object) {
  if (!object || !(QAccessible::isActive() || observer)) return false;
  auto* w = qobject_cast<QWidget*>(object);
  return !w || (w->isVisible() && !hidden_from_bus(w));
}

void deliver(QAccessibleEvent& event) {
  if (observer) observer(&event);
  QAccessible::updateAccessibility(&event);
}

void send(QObject* object, QAccessible::Event type) {
  if (!worth_telling(object)) return;
  QAccessibleEvent event(object, type);
  deliver(event);
}

}  // namespace

void install_accessibility() {
  static bool installed = false;
  if (installed) return;
  installed = true;
  QAccessible::installFactory(factory);
}

void notify_created(QWidget* widget) { send(widget, QAccessible::ObjectCreated); }

void notify_removed(QWidget* widget) { send(widget, QAccessible::ObjectDestroyed); }

void notify_shown(QObject* object) { send(object, QAccessible::ObjectShow); }

void notify_hidden(QObject* object) { send(object, QAccessible::ObjectHide); }

void notify_name_changed(QObject* object) { send(object, QAccessible::NameChanged); }

void notify_value_changed(QObject* object, double value) {
  if (!worth_telling(object)) return;
  QAccessibleValueChangeEvent event(object, value);
  deliver(event);
}

void observe_events(EventObserver o) { observer = o; }

}  // namespace talvio::ui::qt
