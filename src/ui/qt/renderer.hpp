#pragma once
// Turns a window's Element tree into Qt widgets and keeps them in step with each new tree.
// renderer.cpp reconciles the tree with the widgets; apply.cpp makes and sets the widget of
// each element kind.
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "core/message.hpp"
#include "ui/element.hpp"

class QWidget;

namespace talvio::ui::qt {

class RootPlacer;
class TextWidget;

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

 private:
  // One element's widget, with what the reconciliation and the parent's layout need of it.
  struct Node {
    std::size_t kind = 0;  // the element's alternative in Element::node
    QWidget* widget = nullptr;
    std::vector<std::unique_ptr<Node>> children;
    bool fill_w = false;
    bool fill_h = false;
    bool trailing_stretch = false;  // a box: a stretch after its children keeps them at its start
    // The handlers of the element last rendered here, read when the event happens.
    std::optional<Message> press;
    std::function<Message(std::string)> on_input;
    std::function<Message(bool)> on_toggle;
    std::optional<Message> select;
  };

  // Reconciliation (renderer.cpp).
  std::unique_ptr<Node> create(const Element& element, QWidget* parent);
  void update(Node& node, const Element& element);
  void update_children(Node& node, const Elements& elements);
  void update_single_child(Node& node, const Element& element);
  void discard(std::unique_ptr<Node> node);
  static void disconnect_tree(Node& node);
  void announce(TextWidget*& announcer, const std::vector<std::string>& words);

  // One per element kind (apply.cpp): `make` creates the widget and connects its handlers,
  // which read the node; `apply` sets the element's properties on it.
  template <Axis A>
  QWidget* make(const Box<A>& box, QWidget* parent, Node& node);
  QWidget* make(const Space& space, QWidget* parent, Node& node);
  QWidget* make(const Text& text, QWidget* parent, Node& node);
  QWidget* make(const Button& button, QWidget* parent, Node& node);
  QWidget* make(const TextInput& input, QWidget* parent, Node& node);
  QWidget* make(const Checkbox& checkbox, QWidget* parent, Node& node);
  QWidget* make(const Radio& radio, QWidget* parent, Node& node);
  QWidget* make(const Scrollable& scrollable, QWidget* parent, Node& node);
  QWidget* make(const ProgressBar& bar, QWidget* parent, Node& node);
  QWidget* make(const Image& image, QWidget* parent, Node& node);

  template <Axis A>
  void apply(Node& node, const Box<A>& box);
  void apply(Node& node, const Space& space);
  void apply(Node& node, const Text& text);
  void apply(Node& node, const Button& button);
  void apply(Node& node, const TextInput& input);
  void apply(Node& node, const Checkbox& checkbox);
  void apply(Node& node, const Radio& radio);
  void apply(Node& node, const Scrollable& scrollable);
  void apply(Node& node, const ProgressBar& bar);
  void apply(Node& node, const Image& image);

  QWidget* host_;
  RootPlacer* placer_ = nullptr;  // owned by the host
  Emit emit_;
  std::unique_ptr<Node> root_;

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
