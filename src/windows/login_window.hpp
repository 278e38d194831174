/*
 * Declares the sign-in window: update changes the typed texts, error texts and border colours it
 * keeps, and the const view draws the form from them.
 */
#pragma once
#include <optional>
#include <string>

#include "windows/window.hpp"

namespace talvio {

class LoginWindow : public Window {
 public:
  LoginWindow();

  std::string title() const override;
  Size size() const override;
  std::optional<Command> update(const Message& message, Settings& settings) override;
  ui::Element view(const ui::Theme& theme, const Settings& settings) const override;

 private:
  std::string username_;
  std::string password_;
  // Both error texts start empty, which means no error.
  std::string credentials_error_;
  std::string account_error_;
  ui::BorderColours border_colours_;
};

}  // namespace talvio
