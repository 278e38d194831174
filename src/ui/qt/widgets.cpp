/*
 * Draws and measures the Qt widgets that the renderer and the runtime put on screen: wrapped text,
 * the flat button, the progress bar, images, the input's frame and the top-level window. Setters
 * store the new values, in most cases do the dearer work only when something differs, and ask for
 * a repaint; the paint events then draw from the stored state. TextWidget lays its text out in one
 * document shared by measuring, listing lines and painting, so each of these sets the document's
 * width before it reads the layout. Changes that a screen reader must hear go out through the
 * notify functions, after the new state is in place.
 */
#include "ui/qt/widgets.hpp"

#include <QAbstractTextDocumentLayout>
#include <QApplication>
#include <QCloseEvent>
#include <QEnterEvent>
#include <QFontMetrics>
#include <QHBoxLayout>
#include <QKeyEvent>
#include <QPainter>
#include <QStyleOptionButton>
#include <QStylePainter>
#include <QTextBlock>
#include <QTextBoundaryFinder>
#include <QTextLayout>
#include <QToolTip>
#include <QTextCursor>
#include <algorithm>
#include <cmath>

#include "core/embedded_images.hpp"
#include "ui/qt/accessible.hpp"

namespace talvio::ui::qt {

// Alpha is a fraction and is held to 0 to 1, so 1.2 gives a fully opaque colour.
QColor to_qcolor(const Color& c) {
  QColor q(c.r, c.g, c.b);
  q.setAlphaF(std::clamp(c.a, 0.0f, 1.0f));
  return q;
}

// Gives a null pixmap when the name has no bytes or they do not decode as PNG; callers test
// isNull. Nothing is cached here: each call decodes again.
QPixmap embedded_pixmap(const std::string& name) {
  QPixmap pixmap;
  const auto bytes = embedded_image(name);
  if (!bytes.empty())
    pixmap.loadFromData(bytes.data(), static_cast<uint>(bytes.size()), "PNG");
  return pixmap;
}

// ---------------------------------------------------------------------------------------

void WindowWidget::closeEvent(QCloseEvent* event) {
  // Accepted before the handler runs, since the handler may take the window down: the runtime's
  // one hides the widget and schedules its deletion with deleteLater, so it still exists while
  // this event finishes.
  event->accept();
  if (on_close) on_close();
}

// ---------------------------------------------------------------------------------------

TextWidget::TextWidget(QWidget* parent) : QWidget(parent) {
  // A word wider than the widget is broken inside rather than cut off. Without the document's
  // margin, the measured widths are those of the text alone.
  setSizePolicy(QSizePolicy::Preferred, QSizePolicy::Preferred);
  QTextOption option = doc_.defaultTextOption();
  option.setWrapMode(QTextOption::WrapAtWordBoundaryOrAnywhere);
  doc_.setDefaultTextOption(option);
  doc_.setDocumentMargin(0);
  doc_.setUndoRedoEnabled(false);
  rebuild();
}

// Returns true only when the text, size, font or alignment changed, which is what alters the
// measures; a new colour alone repaints and returns false. Renderer::announce relies on this to
// avoid telling the same words twice.
bool TextWidget::set(const std::string& content, float size, Font font,
                     std::optional<Color> color, Align align) {
  const QString text = QString::fromStdString(content);
  const bool geometry = text != text_ || size != size_ || font != font_ || align != align_;
  const bool look = color != color_;
  if (!geometry && !look) return false;
  text_ = text;
  size_ = size;
  font_ = font;
  color_ = color;
  align_ = align;
  if (geometry) {
    rebuild();
    updateGeometry();
  }
  update();
  return geometry;
}

// Zero or less means no limit. The rebuild puts the full text back first, because the document may
// hold a version elided for the former limit.
void TextWidget::set_max_lines(int lines) {
  if (lines == max_lines_) return;
  max_lines_ = lines;
  rebuild();
  updateGeometry();
  update();
}

// Measures the full text and stores its natural width and its widest word, which the size hints
// use. It must run after each change of text, size, font or alignment.
void TextWidget::rebuild() {
  QFont f;
  if (font_ == Font::SansBold) {
    f = QFont(QStringLiteral("Sans Serif"));
    f.setStyleHint(QFont::SansSerif);
    f.setBold(true);
  } else {
    f = QApplication::font();
  }
  // Qt refuses a pixel size of zero or less, hence the floor of 1.
  f.setPixelSize(std::max(1, static_cast<int>(std::lround(size_))));
  setFont(f);
  doc_.setDefaultFont(f);
  QTextOption option = doc_.defaultTextOption();
  doc_.setDefaultTextOption(option);
  fill_document(text_);
  // A width of -1 turns wrapping off, so the ideal width is that of the longest unwrapped line.
  doc_.setTextWidth(-1);
  natural_width_ = static_cast<int>(std::ceil(doc_.idealWidth()));

  // The widest piece between two places where a line may break (spaces, after hyphens).
  const QFontMetricsF metrics(f);
  // In "a well-known fact" the pieces are "a", "well-", "known" and "fact", each measured without
  // its trailing space.
  qreal widest = 0;
  QTextBoundaryFinder finder(QTextBoundaryFinder::Line, text_);
  qsizetype start = 0;
  while (start < text_.size()) {
    qsizetype end = finder.toNextBoundary();
    // The finder returns -1 when it has no further boundary; the rest of the text is then the last
    // piece and the loop ends.
    if (end < 0) end = text_.size();
    widest = std::max(widest, metrics.horizontalAdvance(text_.mid(start, end - start).trimmed()));
    start = end;
  }
  widest_word_ = static_cast<int>(std::ceil(widest));
  // Comes last, as it may replace the document's text with a shortened one, and the measures above
  // must be those of the whole text.
  elide_to_width();
}

void TextWidget::elide_to_width() {
  if (max_lines_ <= 0) return;
  // The whole text's lines at this width; what the last allowed line cannot hold is elided
  // there, its words wrapped no more.
  QString shown = text_;
  const int width = std::max(this->width(), 1);
  // Text that fits on its natural line, or that has line breaks of its own, is shown whole.
  if (this->width() < natural_width_ && !text_.contains(QLatin1Char('\n'))) {
    QTextLayout layout(text_, font());
    QTextOption option;
    option.setWrapMode(QTextOption::WrapAtWordBoundaryOrAnywhere);
    layout.setTextOption(option);
    layout.beginLayout();
    QList<int> starts;
    for (QTextLine line = layout.createLine(); line.isValid(); line = layout.createLine()) {
      line.setLineWidth(width);
      starts << line.textStart();
    }
    layout.endLayout();
    if (starts.size() > max_lines_) {
      // With two lines allowed and lines starting at 0, 12 and 25, last is 12: the first 12
      // characters stay, a line separator forces the break, and everything from 12 on is elided
      // into one line. With one line allowed last is 0, and the whole text is elided.
      const int last = starts[max_lines_ - 1];
      const QString rest = QFontMetrics(font()).elidedText(text_.mid(last), Qt::ElideRight, width);
      shown = last > 0 ? text_.left(last) + QChar(QChar::LineSeparator) + rest : rest;
    }
  }
  const bool elided = shown != text_;
  // Compared as raw text, because toPlainText would turn the line separator into a newline and an
  // elided text would never match.
  if (doc_.toRawText() != shown) fill_document(shown);
  // The full text stays within reach as a tooltip, but only while part of it is hidden.
  const QString tip = elided ? text_ : QString();
  if (toolTip() != tip) setToolTip(tip);
}

void TextWidget::resizeEvent(QResizeEvent* event) {
  elide_to_width();
  QWidget::resizeEvent(event);
}

// The lines as shown at the present width, so an elided text gives its shortened form, without the
// separator that elide_to_width put in.
QStringList TextWidget::lines() const {
  QStringList out;
  doc_.setTextWidth(std::max(width(), 1));
  for (QTextBlock block = doc_.begin(); block.isValid(); block = block.next()) {
    const QTextLayout* layout = block.layout();
    for (int i = 0; layout && i < layout->lineCount(); ++i) {
      const QTextLine line = layout->lineAt(i);
      out << block.text().mid(line.textStart(), line.textLength()).remove(QChar(QChar::LineSeparator));
    }
  }
  return out;
}

// The format is merged after setPlainText, over the whole document, so that every paragraph gets
// it. Lines have a fixed height of 1.3 times the size: 20.8 pixels at size 16.
void TextWidget::fill_document(const QString& shown) {
  doc_.setPlainText(shown);

  QTextBlockFormat block;
  block.setLineHeight(1.3 * size_, QTextBlockFormat::FixedHeight);
  block.setAlignment(align_ == Align::Center ? Qt::AlignHCenter
                     : align_ == Align::End  ? Qt::AlignRight
                                             : Qt::AlignLeft);
  QTextCursor cursor(&doc_);
  cursor.select(QTextCursor::Document);
  cursor.mergeBlockFormat(block);
}

QSize TextWidget::sizeHint() const {
  return {natural_width_, heightForWidth(natural_width_)};
}

QSize TextWidget::minimumSizeHint() const {
  const int natural = natural_width_;
  int least = 0;
  // At size 16 an expanding label may shrink to 64 pixels; one whose text is only 40 wide keeps
  // 40.
  if (max_lines_ > 0) {
    // A label fills its control (as a school's name does) and wraps or is elided there, or
    // keeps its whole line.
    least = sizePolicy().horizontalPolicy() == QSizePolicy::Expanding
                ? std::min(natural, static_cast<int>(std::lround(4 * size_)))
                : natural;
  } else {
    // Wraps between words: never narrower than its widest word, unless that word alone is
    // wider than the window, which then cuts it.
    least = widest_word_;
    // A text widget that is itself the window is left out: its own width would be the bound.
    if (!isWindow()) least = std::min(least, window()->width());
  }
  // The height comes from heightForWidth at the width given; the height at the least width
  // would make whatever holds the text as tall as a column of single words.
  return {least, heightForWidth(natural)};
}

// Leaves the document at the width asked about, which need not be the widget's. The floor of 1
// keeps out negative widths, which would turn wrapping off.
int TextWidget::heightForWidth(int width) const {
  doc_.setTextWidth(std::max(width, 1));
  return static_cast<int>(std::ceil(doc_.size().height()));
}

void TextWidget::paintEvent(QPaintEvent*) {
  QPainter painter(this);
  // Set again, as a size query may have left the document at another width.
  doc_.setTextWidth(width());
  QAbstractTextDocumentLayout::PaintContext context;
  // Without a colour of its own the text takes the palette's WindowText, which is how a LookButton
  // colours the label inside it: Qt hands the palette down to child widgets. The Active group is
  // used even when the window is not the active one.
  const QColor colour =
      color_ ? to_qcolor(*color_)
             : palette().color(isEnabled() ? QPalette::Active : QPalette::Disabled,
                               QPalette::WindowText);
  context.palette.setColor(QPalette::Text, colour);
  doc_.documentLayout()->draw(&painter, context);
}

// Only the default font follows the application's; the bold one names its own family and stays as
// it is.
void TextWidget::changeEvent(QEvent* event) {
  if (event->type() == QEvent::ApplicationFontChange && font_ == Font::Default) {
    rebuild();
    updateGeometry();
  }
  if (event->type() == QEvent::PaletteChange || event->type() == QEvent::EnabledChange) update();
  QWidget::changeEvent(event);
}

// ---------------------------------------------------------------------------------------

void RadioWidget::keyPressEvent(QKeyEvent* event) {
  const int key = event->key();
  const int step = key == Qt::Key_Right || key == Qt::Key_Down ? 1
                   : key == Qt::Key_Left || key == Qt::Key_Up  ? -1
                                                               : 0;
  // Other keys, and a radio button with no layout around it, keep Qt's own handling.
  QLayout* row = parentWidget() ? parentWidget()->layout() : nullptr;
  if (step == 0 || !row) return QRadioButton::keyPressEvent(event);
  // The group in the order it is read, round from the last to the first.
  QList<RadioWidget*> group;
  for (int i = 0; i < row->count(); ++i)
    if (auto* r = qobject_cast<RadioWidget*>(row->itemAt(i)->widget()); r && r->isEnabled())
      group << r;
  const qsizetype at = group.indexOf(this);
  // Alone in its group, or not directly in this layout, it has nowhere to go, and the arrow key
  // does nothing.
  if (group.size() < 2 || at < 0) return;
  // Adding the size keeps the index from going negative: of three, a step back from 0 gives (0 - 1
  // + 3) % 3 = 2, and a step on from 2 gives 0.
  RadioWidget* next = group[(at + step + group.size()) % group.size()];
  next->setFocus(Qt::TabFocusReason);
  // A click rather than setChecked, so that the clicked signal is sent as it is for the mouse.
  next->click();
}

// ---------------------------------------------------------------------------------------

LookButton::LookButton(QWidget* parent) : QAbstractButton(parent) {
  setAttribute(Qt::WA_Hover);
  // Keyboard users reach it with Tab; a click does not move the focus (no focus ring on
  // the flat look after a press).
  setFocusPolicy(Qt::TabFocus);
  // Holds the button's content, which the renderer adds as its single child; the size hints below
  // are this layout's.
  auto* layout = new QHBoxLayout(this);
  layout->setSpacing(0);
  layout->setContentsMargins(0, 0, 0, 0);
  // Held down, the whole normal look is drawn, the text's colour with the rest.
  connect(this, &QAbstractButton::pressed, this, [this] { apply_text_colour(); });
  // Qt changes isDown before it sends either signal, so current_style already answers for the new
  // state.
  connect(this, &QAbstractButton::released, this, [this] { apply_text_colour(); });
}

void LookButton::set_look(const std::optional<ButtonLook>& look) {
  if (look == look_) return;
  look_ = look;
  apply_text_colour();
  update();
}

// No look means the platform's own button. The hovered style needs the pointer over an enabled
// button that is not held down; otherwise the normal one applies.
std::optional<ButtonStyle> LookButton::current_style() const {
  if (!look_) return std::nullopt;
  return hovered_ && !isDown() && isEnabled() ? look_->hovered : look_->normal;
}

QSize LookButton::sizeHint() const {
  return layout() ? layout()->totalSizeHint() : QSize();
}

QSize LookButton::minimumSizeHint() const {
  return layout() ? layout()->totalMinimumSize() : QSize();
}

void LookButton::apply_text_colour() {
  const auto style = current_style();
  if (!style) {
    // An empty palette drops the earlier colours, and the inherited ones apply again.
    setPalette(QPalette());
    return;
  }
  // Starts from the application's palette, so that only the two text roles differ, in every colour
  // group.
  QPalette pal = QApplication::palette(this);
  const QColor text = to_qcolor(style->text_color);
  pal.setColor(QPalette::WindowText, text);
  pal.setColor(QPalette::ButtonText, text);
  setPalette(pal);
}

void LookButton::enterEvent(QEnterEvent* event) {
  hovered_ = true;
  apply_text_colour();
  update();
  QAbstractButton::enterEvent(event);
}

void LookButton::leaveEvent(QEvent* event) {
  hovered_ = false;
  apply_text_colour();
  update();
  QAbstractButton::leaveEvent(event);
}

void LookButton::paintEvent(QPaintEvent*) {
  const auto style = current_style();
  if (!style) {
    QStylePainter painter(this);
    QStyleOptionButton option;
    option.initFrom(this);
    option.state |= isDown() ? QStyle::State_Sunken : QStyle::State_Raised;
    painter.drawControl(QStyle::CE_PushButtonBevel, option);
    return;
  }
  QPainter painter(this);
  const float width = style->border_width;
  // A pen is drawn half on each side of its path, so the box is drawn in by half the border: with
  // a border of 2 on a 100 by 40 button the path is 98 by 38 and the outline stays inside.
  const QRectF box = QRectF(rect()).adjusted(width / 2, width / 2, -width / 2, -width / 2);
  // A radius beyond half the shorter side is cut to it: 50 on a box 38 high becomes 19, which
  // gives round ends.
  const qreal radius =
      std::clamp<qreal>(style->radius, 0, std::min(box.width(), box.height()) / 2);
  painter.setBrush(style->background ? QBrush(to_qcolor(*style->background)) : Qt::NoBrush);
  if (width > 0)
    painter.setPen(QPen(to_qcolor(style->border_color), width));
  else
    painter.setPen(Qt::NoPen);
  if (style->background || width > 0) painter.drawRoundedRect(box, radius, radius);
  if (hasFocus()) {
    QStyleOptionFocusRect focus;
    focus.initFrom(this);
    focus.rect = rect().adjusted(1, 1, -1, -1);
    QApplication::style()->drawPrimitive(QStyle::PE_FrameFocusRect, &focus, &painter, this);
  }
}

// ---------------------------------------------------------------------------------------

ProgressWidget::ProgressWidget(QWidget* parent)
    : QWidget(parent), step_timer_(new QTimer(this)) {
  setFocusPolicy(Qt::TabFocus);
  step_timer_->setSingleShot(true);
  connect(step_timer_, &QTimer::timeout, this, &ProgressWidget::tell_step);
}

// Steps are told at least STEP_GAP_MS apart. One that comes too early waits for the rest of the
// gap, and later ones only replace step_ meanwhile, so the timer tells the latest and skips those
// between. The first step is told at once.
void ProgressWidget::set_spoken(const QString& name, const QString& step) {
  if (accessibleName() != name) setAccessibleName(name);  // Qt tells assistive technology
  step_ = step;
  if (step_timer_->isActive()) return;  // told when the gap is over
  const qint64 since = step_told_.isValid() ? step_told_.elapsed() : STEP_GAP_MS;
  if (since >= STEP_GAP_MS)
    tell_step();
  else if (step_ != told_step_)
    step_timer_->start(static_cast<int>(STEP_GAP_MS - since));
}

void ProgressWidget::tell_step() {
  // Also covers a step that changed and changed back while the timer ran: nothing new is left to
  // tell.
  if (step_ == told_step_) return;
  told_step_ = step_;
  step_told_.restart();
  if (accessibleDescription() != step_) setAccessibleDescription(step_);
  // An empty step clears the description but is not announced. It still counts as told, so the
  // same words coming after it are told again.
  if (step_.isEmpty()) return;
  // Outside the layout, of no size, in the window; shown again for each step.
  const bool fresh = !herald_;
  if (fresh) {
    herald_ = new TextWidget(window());
    herald_->set_role(TextRole::Alert);
    herald_->setAttribute(Qt::WA_TransparentForMouseEvents);
  }
  herald_->set(step_.toStdString(), 16, Font::Default, std::nullopt, Align::Start);
  herald_->setGeometry(0, 0, 0, 0);
  if (fresh) {
    herald_->show();
    notify_created(herald_);
  } else {
    // An alert already there is told as hidden before it is told as shown, which makes the new
    // step a new announcement.
    notify_name_changed(herald_);
    notify_hidden(herald_);
  }
  notify_shown(herald_);
}

void ProgressWidget::set(const ProgressBar& bar) {
  // Compared before bar_ is overwritten. A change of colour, radius or height repaints without
  // telling assistive technology.
  const bool moved = bar.value != bar_.value || bar.min != bar_.min || bar.max != bar_.max;
  bar_ = bar;
  setFixedHeight(static_cast<int>(std::lround(bar.height)));
  update();
  if (moved) notify_value_changed(this, bar_.value);
}

void ProgressWidget::paintEvent(QPaintEvent*) {
  QPainter painter(this);
  painter.setPen(Qt::NoPen);
  const QRectF box = rect();
  const qreal radius = std::clamp<qreal>(bar_.radius, 0, std::min(box.width(), box.height()) / 2);
  painter.setBrush(to_qcolor(bar_.track));
  painter.drawRoundedRect(box, radius, radius);
  const float span = bar_.max - bar_.min;
  // With a range of 0 to 200 a value of 50 gives 0.25. An empty or reversed range shows no
  // progress rather than dividing by zero, and values outside the range stop at its ends.
  const float share = span > 0 ? std::clamp((bar_.value - bar_.min) / span, 0.0f, 1.0f) : 0.0f;
  if (share > 0) {
    QRectF filled = box;
    filled.setWidth(box.width() * share);
    painter.setBrush(to_qcolor(bar_.fill));
    // A sliver narrower than two radii gets a smaller horizontal one: 4 pixels wide with a radius
    // of 5 uses 2.
    painter.drawRoundedRect(filled, std::min(radius, filled.width() / 2), radius);
  }
}

// ---------------------------------------------------------------------------------------

ImageWidget::ImageWidget(QWidget* parent) : QWidget(parent) {}

void ImageWidget::set(const Image& image) {
  // Decoding happens only when the name changes; a new size reuses the pixmap.
  if (image.name != name_) {
    name_ = image.name;
    pixmap_ = embedded_pixmap(name_);
  }
  // The size asked for stands when there is no picture, so its place stays blank.
  QSizeF fitted(image.width, image.height);
  if (!pixmap_.isNull()) {
    const QSizeF natural = pixmap_.size();
    qreal scale = 1;
    // With both sides given, the picture fits inside them and keeps its shape: 128 by 32 in a box
    // of 64 by 64 scales by 0.5 to 64 by 16. A side of zero is free and follows the other; with
    // both zero the natural size is used.
    if (image.width > 0 && image.height > 0)
      scale = std::min(image.width / natural.width(), image.height / natural.height());
    else if (image.width > 0)
      scale = image.width / natural.width();
    else if (image.height > 0)
      scale = image.height / natural.height();
    fitted = natural * scale;
  }
  setFixedSize(static_cast<int>(std::lround(fitted.width())),
               static_cast<int>(std::lround(fitted.height())));
  update();
}

void ImageWidget::paintEvent(QPaintEvent*) {
  if (pixmap_.isNull()) return;
  QPainter painter(this);
  // Scaled to device pixels and then marked with the ratio, so it stays sharp on dense screens: 64
  // by 16 at ratio 2 is drawn from 128 by 32 pixels.
  const qreal ratio = devicePixelRatioF();
  QPixmap scaled = pixmap_.scaled(size() * ratio, Qt::KeepAspectRatio, Qt::SmoothTransformation);
  scaled.setDevicePixelRatio(ratio);
  painter.drawPixmap(0, 0, scaled);
}

InputWidget::InputWidget(QWidget* parent) : QLineEdit(parent) {
  setAttribute(Qt::WA_Hover);  // repainted when the pointer comes and goes
  // Not textEdited: assistive technology sets the whole text (textChanged only), and its
  // edit must reach the window exactly as typing does.
  connect(this, &QLineEdit::textChanged, this, [this](const QString& text) {
    if (!quiet_ && on_user_change) on_user_change(text);
  });
}

// setText sends textChanged before it returns, so the flag covers just this change. Without it,
// text set by the program would come back through on_user_change as an edit.
void InputWidget::set_text_quietly(const QString& text) {
  quiet_ = true;
  setText(text);
  quiet_ = false;
}

QRect InputWidget::character_rect(int offset) const {
  // The caret is where the text is drawn now, scrolled or not: the others are measured from it.
  const QString shown = displayText();
  offset = std::clamp(offset, 0, static_cast<int>(shown.size()));
  const QFontMetrics metrics(font());
  const QRect caret = cursorRect();
  const int at_caret = metrics.horizontalAdvance(shown.left(cursorPosition()));
  // With the caret at x 60 after 40 pixels of text, the text begins at 20; an offset with 16
  // pixels before it is then at 36. The offset just past the end gives a rectangle of no width.
  const int x = caret.center().x() - at_caret + metrics.horizontalAdvance(shown.left(offset));
  const int width = offset < shown.size() ? metrics.horizontalAdvance(shown.at(offset)) : 0;
  return QRect(x, caret.top(), width, caret.height());
}

void InputWidget::set_border(QColor normal, QColor active, QColor read_only) {
  if (normal == normal_ && active == active_ && read_only == read_only_) return;
  normal_ = normal;
  active_ = active;
  read_only_ = read_only;
  update();
}

void InputWidget::paintEvent(QPaintEvent* event) {
  constexpr qreal kRadius = 2;
  // An outline one pixel wide reaches a pixel past the rectangle's right and bottom, so both are
  // drawn in by one.
  const QRect frame = rect().adjusted(0, 0, -1, -1);
  {
    // This painter's block ends before QLineEdit paints, since a widget can have only one active
    // painter at a time. The ground goes under the text, the frame over it.
    QPainter painter(this);
    painter.setPen(Qt::NoPen);
    // The application's palette: the sheet has made this widget's own ground transparent.
    const QPalette& theme = QApplication::palette();
    painter.setBrush(theme.color(isEnabled() ? QPalette::Base : QPalette::Window));
    painter.drawRoundedRect(frame, kRadius, kRadius);
  }
  QLineEdit::paintEvent(event);  // text, placeholder, cursor and selection
  QPainter painter(this);
  painter.setBrush(Qt::NoBrush);
  // Being disabled comes before focus and hover, so such an input never shows the active colour.
  painter.setPen(!isEnabled() ? read_only_ : (hasFocus() || underMouse()) ? active_ : normal_);
  painter.drawRoundedRect(frame, kRadius, kRadius);
}

}  // namespace talvio::ui::qt
