#pragma once
// Where windows and their content go: a window centred on its screen, decorations included,
// and a window's root widget placed in it.
#include <QObject>

class QEvent;
class QWidget;

namespace talvio::ui::qt {

// Centres the window's frame in the free area of its screen now, with the decorations last
// seen on this run's windows, and again once the window manager has framed it, if its
// decorations turn out different.
void centre_window(QWidget* window);

// Places the root widget in the window: the window's width (or the content's, when it does
// not fill), and at least the height its content needs. A window smaller than its content
// thus cuts off the bottom (its padding first) instead of squeezing the texts.
class RootPlacer : public QObject {
 public:
  explicit RootPlacer(QWidget* host);

  void set_root(QWidget* root, bool fill_w, bool fill_h);
  bool eventFilter(QObject* watched, QEvent* event) override;

 private:
  void place();

  QWidget* host_;
  QWidget* root_ = nullptr;
  bool fill_w_ = false, fill_h_ = false;
};

}  // namespace talvio::ui::qt
