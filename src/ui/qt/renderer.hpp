#pragma once
// Turns a window's Element tree into Qt widgets and keeps them in step with each new tree.
#include <functional>
#include <memory>
#include <vector>

#include "core/message.hpp"
#include "ui/element.hpp"

class QObject;
class QWidget;

namespace talvio::ui::qt {
class TextWidget;
}

namespace talvio::ui::qt {

class Renderer {
 public:
  using Emit = std::function<void(Message)>;

  // `host` receives the root widget, placed at its top left; `sink` is called on the UI
  // thread with each message a control sends.
  Renderer(QWidget* host, Emit sink);
  ~Renderer();
  Renderer(const Renderer&) = delete;
  Renderer& operator=(const Renderer&) = delete;

  // Builds the widgets on the first call; later calls reconcile the new tree with the
  // widgets already there: an element of the same kind at the same place keeps its widget
  // (properties updated in place), anything else replaces that subtree.
  void render(const Element& root);

  // How many widgets were created over the renderer's life (tests tell reuse from rebuild).
  std::size_t widgets_created() const { return created_; }

 private:
  struct Node;
  std::unique_ptr<Node> create(const Element& element, QWidget* parent);
  void update(Node& node, const Element& element);
  void update_children(Node& node, const Elements& elements);
  void update_single_child(Node& node, const Element& element);
  void discard(std::unique_ptr<Node> node);
  static void disconnect_tree(Node& node);
  void announce(TextWidget*& announcer, const std::vector<std::string>& words);

  QWidget* host_;
  QObject* placer_ = nullptr;  // owned by the host
  Emit emit_;
  std::unique_ptr<Node> root_;
  std::size_t created_ = 0;

  // State of one render pass, in reading order.
  std::string last_text_;
  TextWidget* last_label_ = nullptr;  // a text waiting for the control it names
  std::string leads_;  // the texts read with the window's title when it opens
  int in_button_ = 0;  // depth of buttons around the element being rendered
  std::vector<QWidget*> focus_chain_;
  std::vector<QWidget*> previous_chain_;
  std::vector<std::string> errors_;  // of the inputs, in reading order
  bool window_shown_ = false;  // groups made from now on appear in a window already there
  std::vector<std::string> appeared_;  // the names of the groups that appeared

  TextWidget* announcer_ = nullptr;  // owned by the host; there while an input is refused
  TextWidget* herald_ = nullptr;  // owned by the host; there just after a group appeared
};

}  // namespace talvio::ui::qt
