#include "ui/qt/placement.hpp"

#include <QEvent>
#include <QGuiApplication>
#include <QLayout>
#include <QScreen>
#include <QWidget>
#include <QWindow>
#include <algorithm>

namespace talvio::ui::qt {

namespace {

// The window manager's decorations, as last seen around a window of this run: windows opened
// later are centred with them from the start.
QMargins& known_frame_margins() {
  static QMargins margins;
  return margins;
}

// Puts the window's frame, decorations included, in the middle of the screen's free area.
// move() places the frame's top-left corner.
void centre_frame(QWidget* window, const QMargins& frame) {
  QScreen* screen = window->screen() ? window->screen() : QGuiApplication::primaryScreen();
  if (!screen) return;
  const QRect area = screen->availableGeometry();
  const QSize outer = window->size().grownBy(frame);
  window->move(area.x() + (area.width() - outer.width()) / 2,
               area.y() + (area.height() - outer.height()) / 2);
}

// The decorations are known only once the window manager has framed the window: then the
// window is centred again if they differ from those it was placed with. A window manager
// that draws none, or a platform where windows cannot place themselves, changes nothing.
class FrameCentrer : public QObject {
 public:
  FrameCentrer(QWidget* window, QMargins assumed) : QObject(window), window_(window), assumed_(assumed) {
    window->installEventFilter(this);
  }
  bool eventFilter(QObject*, QEvent* event) override {
    if (event->type() != QEvent::Move && event->type() != QEvent::Show &&
        event->type() != QEvent::Resize)
      return false;
    QWindow* handle = window_->windowHandle();
    if (!handle || !window_->isVisible()) return false;
    const QMargins real = handle->frameMargins();
    if (real.isNull()) return false;
    known_frame_margins() = real;
    window_->removeEventFilter(this);
    if (real != assumed_) centre_frame(window_, real);
    deleteLater();
    return false;
  }

 private:
  QWidget* window_;
  QMargins assumed_;
};

}  // namespace

void centre_window(QWidget* window) {
  centre_frame(window, known_frame_margins());
  new FrameCentrer(window, known_frame_margins());
}

RootPlacer::RootPlacer(QWidget* host) : QObject(host), host_(host) { host->installEventFilter(this); }

void RootPlacer::set_root(QWidget* root, bool fill_w, bool fill_h) {
  if (root_ != root) {
    if (root_) root_->removeEventFilter(this);
    root_ = root;
    root_->installEventFilter(this);
  }
  fill_w_ = fill_w;
  fill_h_ = fill_h;
  place();
}

bool RootPlacer::eventFilter(QObject* watched, QEvent* event) {
  if ((watched == host_ && event->type() == QEvent::Resize) ||
      (watched == root_ && event->type() == QEvent::LayoutRequest))
    place();
  return false;
}

void RootPlacer::place() {
  if (!root_) return;
  const int width = fill_w_ ? host_->width() : std::min(host_->width(), root_->sizeHint().width());
  int needed = root_->sizeHint().height();
  if (QLayout* l = root_->layout(); l && l->hasHeightForWidth()) needed = l->totalHeightForWidth(width);
  const int height = fill_h_ ? std::max(host_->height(), needed) : needed;
  if (root_->geometry() != QRect(0, 0, width, height)) root_->setGeometry(0, 0, width, height);
}

}  // namespace talvio::ui::qt
