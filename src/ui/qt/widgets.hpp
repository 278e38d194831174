#pragma once
// The widgets the renderer builds where Qt has no ready one with the needed look.
#include <QAbstractButton>
#include <QCheckBox>
#include <QElapsedTimer>
#include <QLineEdit>
#include <QPixmap>
#include <QPointer>
#include <QRadioButton>
#include <QTextDocument>
#include <QTimer>
#include <QWidget>
#include <cmath>
#include <functional>
#include <optional>
#include <string>

#include "ui/element.hpp"

namespace talvio::ui::qt {

QColor to_qcolor(const Color& c);

// A length of the element tree in whole pixels.
inline int px(float v) { return static_cast<int>(std::lround(v)); }

// A window's top-level widget; the window manager's close closes it at once.
class WindowWidget : public QWidget {
  Q_OBJECT
 public:
  explicit WindowWidget(QWidget* parent = nullptr) : QWidget(parent) {}
  std::function<void()> on_close;

 protected:
  void closeEvent(QCloseEvent* event) override;
};

// A column or a row: its children in the order of its layout.
class BoxWidget : public QWidget {
  Q_OBJECT
 public:
  explicit BoxWidget(QWidget* parent = nullptr) : QWidget(parent) {}
};

// An empty space: room in a layout, nothing for assistive technology.
class SpaceWidget : public QWidget {
  Q_OBJECT
 public:
  explicit SpaceWidget(QWidget* parent = nullptr) : QWidget(parent) {}
};

// Check boxes and radio buttons of their own class, so that their accessible actions can be
// routed through a click like the mouse's.
class CheckWidget : public QCheckBox {
  Q_OBJECT
 public:
  explicit CheckWidget(QWidget* parent = nullptr) : QCheckBox(parent) {}
};

// A radio button is chosen, never unchosen, by a click; which one is selected comes from the
// element. The radio buttons side by side in one row are a group: one Tab stop (the selected
// one), and the arrow keys choose the next or the previous one, as in every desktop toolkit.
class RadioWidget : public QRadioButton {
  Q_OBJECT
 public:
  explicit RadioWidget(QWidget* parent = nullptr) : QRadioButton(parent) {}

 protected:
  void nextCheckState() override { setChecked(true); }
  void keyPressEvent(QKeyEvent* event) override;
};

// Wrapping text with a line height of 1.3 times the font's pixel size. It wraps between words
// and is never narrower than its widest word (unless that word is wider than the window). A
// control's label instead wraps on two lines at most: beyond them it is elided, with the whole
// text as its tooltip.
class TextWidget : public QWidget {
  Q_OBJECT
 public:
  explicit TextWidget(QWidget* parent = nullptr);

  // Returns true when something that changes the size changed.
  bool set(const std::string& content, float size, Font font, std::optional<Color> color,
           Align align);
  QString text() const { return text_; }
  void set_role(TextRole role) { role_ = role; }
  TextRole role() const { return role_; }
  // The input this text names, for assistive technology; none when it names nothing.
  void set_labelled(QWidget* control) { labelled_ = control; }
  // What assistive technology reads for it: its own words unless told otherwise.
  void set_spoken(const QString& spoken) { spoken_ = spoken; }
  QString spoken() const { return spoken_.isEmpty() ? text_ : spoken_; }
  QWidget* labelled() const { return labelled_; }
  // 0: as many lines as the text needs.
  void set_max_lines(int lines);
  int max_lines() const { return max_lines_; }
  // The lines as laid out at the current width, as shown (an elided line with its "…").
  QStringList lines() const;

  QSize sizeHint() const override;
  QSize minimumSizeHint() const override;
  bool hasHeightForWidth() const override { return true; }
  int heightForWidth(int width) const override;

 protected:
  void paintEvent(QPaintEvent* event) override;
  void changeEvent(QEvent* event) override;
  void resizeEvent(QResizeEvent* event) override;

 private:
  void rebuild();
  void fill_document(const QString& shown);
  void elide_to_width();

  QString text_;
  int max_lines_ = 0;
  int natural_width_ = 0;
  int widest_word_ = 0;
  float size_ = 16;
  Font font_ = Font::Default;
  std::optional<Color> color_;
  Align align_ = Align::Start;
  TextRole role_ = TextRole::Label;
  QPointer<QWidget> labelled_;
  QString spoken_;
  mutable QTextDocument doc_;
};

// A button around one content widget; drawn with a ButtonLook, or as the style's push
// button when it has none.
class LookButton : public QAbstractButton {
  Q_OBJECT
 public:
  explicit LookButton(QWidget* parent = nullptr);

  void set_look(const std::optional<ButtonLook>& look);
  const std::optional<ButtonLook>& look() const { return look_; }
  // The style in use now: hovered while under the pointer (and not pressed), else normal.
  std::optional<ButtonStyle> current_style() const;
  bool hovered() const { return hovered_; }

  QSize sizeHint() const override;
  QSize minimumSizeHint() const override;

 protected:
  void paintEvent(QPaintEvent* event) override;
  void enterEvent(QEnterEvent* event) override;
  void leaveEvent(QEvent* event) override;

 private:
  void apply_text_colour();

  std::optional<ButtonLook> look_;
  bool hovered_ = false;
};

// A one-line input whose frame is drawn here, unantialiased like every shape of the program:
// the normal colour, the active one while hovered or focused, grey while read-only.
class InputWidget : public QLineEdit {
  Q_OBJECT
 public:
  explicit InputWidget(QWidget* parent = nullptr);
  void set_border(QColor normal, QColor active, QColor read_only);

  // Sets the text without it counting as the user's edit.
  void set_text_quietly(const QString& text);
  // The window's value, as last rendered: what a refused edit returns to.
  const QString& rendered_text() const { return rendered_; }
  void set_rendered_text(const QString& text) { rendered_ = text; }
  // Called with each change of the text that the program did not make itself: typing,
  // pasting, or assistive technology setting the text.
  std::function<void(const QString&)> on_user_change;
  // The text that names it, for assistive technology; none when nothing does.
  void set_label(QWidget* label) { label_ = label; }
  QWidget* label() const { return label_; }
  // Where the character at `offset` is drawn, in the input's coordinates.
  QRect character_rect(int offset) const;

 protected:
  void paintEvent(QPaintEvent* event) override;

 private:
  QColor normal_, active_, read_only_;
  bool quiet_ = false;
  QString rendered_;
  QPointer<QWidget> label_;
};

// Track and fill, no border. It takes the focus in a window without controls (a screen
// reader then reads its name, value and description, and follows the description).
class ProgressWidget : public QWidget {
  Q_OBJECT
 public:
  explicit ProgressWidget(QWidget* parent = nullptr);
  void set(const ProgressBar& bar);
  // What it is doing now (the step), in words: its accessible description, which a screen
  // reader reads with it, and a notification as it changes (Qt 6.4 sends a name's or a
  // description's change without its text: a screen reader cannot say it). The step is
  // announced at most once per STEP_GAP_MS, the latest one last: a screen reader says each
  // whole, where a step that changes many times a second would only have its first words
  // said, over and over.
  static constexpr int STEP_GAP_MS = 2000;
  void set_spoken(const QString& name, const QString& step);
  float value() const { return bar_.value; }
  float minimum() const { return bar_.min; }
  float maximum() const { return bar_.max; }

 protected:
  void paintEvent(QPaintEvent* event) override;

 private:
  void tell_step();

  ProgressBar bar_;
  QString step_, told_step_;
  QPointer<TextWidget> herald_;  // the step's notification, in the window
  QTimer* step_timer_;
  QElapsedTimer step_told_;
};

// One embedded image, scaled into its box keeping its proportions.
class ImageWidget : public QWidget {
  Q_OBJECT
 public:
  explicit ImageWidget(QWidget* parent = nullptr);
  void set(const Image& image);
  const std::string& name() const { return name_; }
  // The image as decoded from the program's bytes (null when there is no such image).
  const QPixmap& pixmap() const { return pixmap_; }

 protected:
  void paintEvent(QPaintEvent* event) override;

 private:
  std::string name_;
  QPixmap pixmap_;
};

// Decodes an embedded PNG by name; a null pixmap when the name is unknown.
QPixmap embedded_pixmap(const std::string& name);

}  // namespace talvio::ui::qt
