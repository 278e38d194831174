/*
 * Declares a window that shows one text, given at construction and not changed afterwards; its
 * update answers nullopt to every message.
 */
#pragma once
#include <optional>
#include <string>

#include "windows/window.hpp"

namespace talvio {

class MessageWindow : public Window {
 public:
  explicit MessageWindow(std::string message);

  std::string title() const override;
  Size size() const override;
  std::optional<Command> update(const Message& message, Settings& settings) override;
  ui::Element view(const ui::Theme& theme, const Settings& settings) const override;

 private:
  std::string message_;
};

}  // namespace talvio
