#include "ui/qt/renderer.hpp"

#include <QBoxLayout>
#include <QScrollArea>

#include "ui/qt/accessible.hpp"
#include "ui/qt/placement.hpp"
#include "ui/qt/widgets.hpp"

namespace talvio::ui::qt {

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
  node->widget = std::visit([&](const auto& e) { return make(e, parent, *node); }, element.node);
  update(*node, element);
  return node;
}

void Renderer::update(Node& node, const Element& element) {
  std::visit([&](const auto& e) { apply(node, e); }, element.node);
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

// The one child of a button (in its layout) or of a scrolling area (its scrolled widget).
void Renderer::update_single_child(Node& node, const Element& element) {
  auto* area = qobject_cast<QScrollArea*>(node.widget);
  auto install = [&](QWidget* child) {
    if (area) {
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
  if (area)
    area->takeWidget();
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
  placer_->set_root(root_->widget, root_->fill_w, root_->fill_h);
  // Tab goes through the controls in reading order.
  if (focus_chain_ != previous_chain_) {
    for (std::size_t i = 1; i < focus_chain_.size(); ++i)
      QWidget::setTabOrder(focus_chain_[i - 1], focus_chain_[i]);
    previous_chain_ = focus_chain_;
  }
}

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
