#pragma once
// How the renderer's widgets appear on the desktop's accessibility bus (AT-SPI through Qt):
// their roles, names, states, values and actions, and the events that keep a screen reader's
// copy of the tree up to date.
class QAccessibleEvent;
class QObject;
class QWidget;

namespace talvio::ui::qt {

// Makes Qt describe the program's own widgets with the interfaces below. Done once, before
// any widget is shown.
void install_accessibility();

// A window with lead texts is a dialog, whose texts a screen reader reads as it opens.
void set_dialog(QWidget* window, bool dialog);

// Events for the changes the renderer makes. Nothing is sent while no assistive technology
// listens. A client that keeps a copy of the tree (as screen readers do) learns of a new or
// removed object only from these; Qt sends none of them by itself for widgets put in place
// or taken away.
void notify_created(QWidget* widget);   // put in place and shown: "children changed, add"
void notify_removed(QWidget* widget);   // about to go, still in place: "children changed, remove"
void notify_shown(QObject* object);
void notify_hidden(QObject* object);
void notify_name_changed(QObject* object);
void notify_value_changed(QObject* object, double value);

// Every event on its way to the bus, Qt's own included, first passes a filter: a masked
// input's text goes as mask characters, a focus change goes before the caret moves it
// causes, and an empty text's showing is not told.
//
// For tests, where no assistive technology listens (Qt then drops every event): sees each
// event as it leaves the filter, Qt's own included. nullptr stops it.
using EventObserver = void (*)(QAccessibleEvent* event);
void observe_events(EventObserver observer);
// For tests: puts an event through the filter, as Qt's own events go on their way to the bus.
void filter_event(QAccessibleEvent* event);

}  // namespace talvio::ui::qt
