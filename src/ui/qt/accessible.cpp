#include "ui/qt/accessible.hpp"

#include <QAccessible>
#include <QAccessibleWidget>
#include <QApplication>
#include <QBoxLayout>
#include <QLineEdit>
#include <QPointer>
#include <QStyle>
#include <QWidget>
#include <algorithm>

#include "ui/qt/widgets.hpp"

namespace talvio::ui::qt {

namespace {

constexpr const char* kDialogProperty = "talvio_dialog";

bool is_dialog(const QWidget* window) { return window->property(kDialogProperty).toBool(); }

// A column or a row: a filler (a container a screen reader passes through) whose children are
// those of its layout, in reading order, without the empty spaces. Qt's own list follows the
// order in which the widgets were created, which differs once part of a view was rebuilt.
class BoxAccessible : public QAccessibleWidget {
 public:
  explicit BoxAccessible(QWidget* w) : QAccessibleWidget(w, QAccessible::Client) {}

  // A named one is a group (a panel), whose name a screen reader says on the way in.
  QAccessible::Role role() const override {
    return widget()->accessibleName().isEmpty() ? QAccessible::Client : QAccessible::Grouping;
  }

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
  QList<QPair<QAccessibleInterface*, QAccessible::Relation>> relations(
      QAccessible::Relation match) const override {
    auto out = LeafAccessible::relations(match);
    QWidget* control = text_widget()->labelled();
    if (control && (match & QAccessible::Labelled))
      if (QAccessibleInterface* c = QAccessible::queryAccessibleInterface(control))
        out.append({c, QAccessible::Labelled});
    return out;
  }
  QString text(QAccessible::Text t) const override {
    if (t == QAccessible::Name) return text_widget()->spoken();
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

// A top-level window: a frame named by its title; a dialog when it has lead texts. A screen
// reader reads a dialog's texts that name no control with its title as it opens; a
// description as well would be read a second time.
class WindowAccessible : public QAccessibleWidget {
 public:
  explicit WindowAccessible(QWidget* w) : QAccessibleWidget(w, QAccessible::Window) {}
  QAccessible::Role role() const override {
    return is_dialog(widget()) ? QAccessible::Dialog : QAccessible::Window;
  }
};

// A one-line input. Qt's own interface gives no run for the text's attributes (an empty one
// at each offset): a screen reader that reads the text run by run then drops its last
// character. Nor does it name the text that labels the input as its label. The text a
// masked input offers is its mask characters, as shown, and none by word or line.
class InputAccessible : public QAccessibleWidget,
                        public QAccessibleTextInterface,
                        public QAccessibleEditableTextInterface {
 public:
  explicit InputAccessible(InputWidget* w) : QAccessibleWidget(w, QAccessible::EditableText) {}

  void* interface_cast(QAccessible::InterfaceType t) override {
    if (t == QAccessible::TextInterface) return static_cast<QAccessibleTextInterface*>(this);
    if (t == QAccessible::EditableTextInterface)
      return static_cast<QAccessibleEditableTextInterface*>(this);
    return QAccessibleWidget::interface_cast(t);
  }

  QString text(QAccessible::Text t) const override {
    if (t == QAccessible::Value) return shown();
    QString s = QAccessibleWidget::text(t);
    if (s.isEmpty() && t == QAccessible::Description) s = edit()->placeholderText();
    return s;
  }
  void setText(QAccessible::Text t, const QString& text) override {
    if (t != QAccessible::Value) return QAccessibleWidget::setText(t, text);
    edit()->setText(text);
  }
  QAccessible::State state() const override {
    QAccessible::State s = QAccessibleWidget::state();
    if (edit()->isReadOnly())
      s.readOnly = true;
    else
      s.editable = true;
    if (masked()) s.passwordEdit = true;
    s.selectableText = true;
    return s;
  }
  QList<QPair<QAccessibleInterface*, QAccessible::Relation>> relations(
      QAccessible::Relation match) const override {
    auto out = QAccessibleWidget::relations(match);
    if (match & QAccessible::Label)
      if (QWidget* label = edit()->label())
        if (QAccessibleInterface* l = QAccessible::queryAccessibleInterface(label))
          out.append({l, QAccessible::Label});
    return out;
  }

  // Text.
  void selection(int index, int* start, int* end) const override {
    *start = *end = 0;
    if (index != 0 || !edit()->hasSelectedText()) return;
    *start = static_cast<int>(edit()->selectionStart());
    *end = *start + static_cast<int>(edit()->selectionLength());
  }
  int selectionCount() const override { return edit()->hasSelectedText() ? 1 : 0; }
  void addSelection(int start, int end) override { setSelection(0, start, end); }
  void removeSelection(int index) override {
    if (index == 0) edit()->deselect();
  }
  void setSelection(int index, int start, int end) override {
    if (index == 0) edit()->setSelection(start, end - start);
  }
  int cursorPosition() const override { return edit()->cursorPosition(); }
  void setCursorPosition(int position) override { edit()->setCursorPosition(position); }
  QString text(int start, int end) const override {
    if (start > end) return {};
    return shown().mid(start, end - start);
  }
  QString textBeforeOffset(int offset, QAccessible::TextBoundaryType type, int* start,
                           int* end) const override {
    if (masked()) return none(start, end);
    return QAccessibleTextInterface::textBeforeOffset(offset, type, start, end);
  }
  QString textAfterOffset(int offset, QAccessible::TextBoundaryType type, int* start,
                          int* end) const override {
    if (masked()) return none(start, end);
    return QAccessibleTextInterface::textAfterOffset(offset, type, start, end);
  }
  QString textAtOffset(int offset, QAccessible::TextBoundaryType type, int* start,
                       int* end) const override {
    if (masked()) return none(start, end);
    return QAccessibleTextInterface::textAtOffset(offset, type, start, end);
  }
  int characterCount() const override { return static_cast<int>(edit()->text().size()); }
  QRect characterRect(int offset) const override {
    const QRect r = edit()->character_rect(offset);
    return QRect(edit()->mapToGlobal(r.topLeft()), r.size());
  }
  int offsetAtPoint(const QPoint& point) const override {
    return edit()->cursorPositionAt(edit()->mapFromGlobal(point));
  }
  void scrollToSubstring(int start, int end) override {
    edit()->setCursorPosition(end);
    edit()->setCursorPosition(start);
  }
  // One run, the whole text, without attributes.
  QString attributes(int offset, int* start, int* end) const override {
    const int count = characterCount();
    if (offset < 0 || offset > count) {
      *start = *end = -1;
    } else {
      *start = 0;
      *end = count;
    }
    return {};
  }

  // Editable text: as typing would, through the whole text.
  void deleteText(int start, int end) override { replaceText(start, end, {}); }
  void insertText(int offset, const QString& text) override { replaceText(offset, offset, text); }
  void replaceText(int start, int end, const QString& text) override {
    QString t = edit()->text();
    start = std::clamp(start, 0, static_cast<int>(t.size()));
    end = std::clamp(end, start, static_cast<int>(t.size()));
    t.replace(start, end - start, text);
    edit()->setText(t);
  }

 private:
  InputWidget* edit() const { return static_cast<InputWidget*>(widget()); }
  bool masked() const { return edit()->echoMode() != QLineEdit::Normal; }
  QString shown() const {
    const QLineEdit* e = edit();
    if (e->echoMode() == QLineEdit::Normal) return e->text();
    if (e->echoMode() == QLineEdit::NoEcho) return {};
    const QChar mask(e->style()->styleHint(QStyle::SH_LineEdit_PasswordCharacter, nullptr, e));
    return QString(e->text().size(), mask);
  }
  static QString none(int* start, int* end) {
    *start = *end = -1;
    return {};
  }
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
  if (own(InputWidget::staticMetaObject))
    return new InputAccessible(static_cast<InputWidget*>(w));
  return nullptr;  // Qt's own (scroll areas...)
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

// ---------------------------------------------------------------------------------------
// Every event on its way to the bus, Qt's own included, passes here first.

void filter(QAccessibleEvent* event);

QAccessible::UpdateHandler next_handler = nullptr;  // the one installed before this one
QPointer<QObject> focus_told;   // what the last focus event was about
QPointer<QObject> focus_early;  // a focus told here ahead of Qt's own, still to come

QLineEdit* masked_input(QObject* object) {
  auto* edit = qobject_cast<QLineEdit*>(object);
  return edit && edit->echoMode() != QLineEdit::Normal ? edit : nullptr;
}

// What a masked input shows for a piece of its text: one mask character each, or nothing.
QString as_shown(QLineEdit* edit, const QString& text) {
  if (edit->echoMode() == QLineEdit::NoEcho) return {};
  const QChar mask(edit->style()->styleHint(QStyle::SH_LineEdit_PasswordCharacter, nullptr, edit));
  return QString(text.size(), mask);
}

void pass_on(QAccessibleEvent* event) {
  if (observer) observer(event);
  if (next_handler) {
    next_handler(event);
    return;
  }
  // Qt's own way to the bus is taken when no handler is installed.
  QAccessible::installUpdateHandler(nullptr);
  QAccessible::updateAccessibility(event);
  QAccessible::installUpdateHandler(&filter);
}

void filter(QAccessibleEvent* event) {
  QObject* object = event->object();
  const QAccessible::Event type = event->type();

  // A masked input's typing reaches the bus as mask characters: a screen reader speaks what
  // the events carry, and the neighbours hear it.
  if (QLineEdit* edit = masked_input(object)) {
    if (type == QAccessible::TextInserted) {
      auto* e = static_cast<QAccessibleTextInsertEvent*>(event);
      QAccessibleTextInsertEvent shown(object, e->changePosition(), as_shown(edit, e->textInserted()));
      return pass_on(&shown);
    }
    if (type == QAccessible::TextRemoved) {
      auto* e = static_cast<QAccessibleTextRemoveEvent*>(event);
      QAccessibleTextRemoveEvent shown(object, e->changePosition(), as_shown(edit, e->textRemoved()));
      return pass_on(&shown);
    }
    if (type == QAccessible::TextUpdated) {
      auto* e = static_cast<QAccessibleTextUpdateEvent*>(event);
      QAccessibleTextUpdateEvent shown(object, e->changePosition(), as_shown(edit, e->textRemoved()),
                                       as_shown(edit, e->textInserted()));
      return pass_on(&shown);
    }
    if (type == QAccessible::ValueChanged) {
      auto* e = static_cast<QAccessibleValueChangeEvent*>(event);
      QAccessibleValueChangeEvent shown(object, as_shown(edit, e->value().toString()));
      return pass_on(&shown);
    }
  }

  if (type == QAccessible::Focus) {
    // Qt's own, after one told here ahead of it: already said.
    if (focus_early && object == focus_early) {
      focus_early = nullptr;
      return;
    }
    focus_early = nullptr;
    focus_told = object;
    return pass_on(event);
  }

  // Tabbing into an input moves its caret before Qt tells of the focus; a screen reader
  // then takes the caret move for the focus change and says nothing. The focus goes first.
  if ((type == QAccessible::TextCaretMoved || type == QAccessible::TextSelectionChanged) &&
      object && object != focus_told && object == QApplication::focusWidget()) {
    QAccessibleEvent focus(object, QAccessible::Focus);
    focus_told = object;
    focus_early = object;
    pass_on(&focus);
    return pass_on(event);
  }

  // An empty text is not on the bus: Qt's showing and hiding of it (with its window) say
  // nothing to anyone.
  if (auto* text = qobject_cast<TextWidget*>(object);
      text && text->text().isEmpty() &&
      (type == QAccessible::ObjectShow || type == QAccessible::ObjectHide ||
       type == QAccessible::StateChanged))
    return;

  pass_on(event);
}

// Qt drops every event while no assistive technology listens; a test's observer sees them.
void tell(QAccessibleEvent* event) {
  if (QAccessible::isActive())
    QAccessible::updateAccessibility(event);
  else if (observer)
    observer(event);
}

void send(QObject* object, QAccessible::Event type) {
  if (!worth_telling(object)) return;
  QAccessibleEvent event(object, type);
  tell(&event);
}

}  // namespace

void install_accessibility() {
  static bool installed = false;
  if (installed) return;
  installed = true;
  QAccessible::installFactory(factory);
  next_handler = QAccessible::installUpdateHandler(&filter);
}

void set_dialog(QWidget* window, bool dialog) {
  if (is_dialog(window) != dialog) window->setProperty(kDialogProperty, dialog);
}

void notify_created(QWidget* widget) { send(widget, QAccessible::ObjectCreated); }

void notify_removed(QWidget* widget) { send(widget, QAccessible::ObjectDestroyed); }

void notify_shown(QObject* object) { send(object, QAccessible::ObjectShow); }

void notify_hidden(QObject* object) { send(object, QAccessible::ObjectHide); }

void notify_name_changed(QObject* object) { send(object, QAccessible::NameChanged); }

void notify_value_changed(QObject* object, double value) {
  if (!worth_telling(object)) return;
  QAccessibleValueChangeEvent event(object, value);
  tell(&event);
}

void filter_event(QAccessibleEvent* event) { filter(event); }

void observe_events(EventObserver o) { observer = o; }

}  // namespace talvio::ui::qt
