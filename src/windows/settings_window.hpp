#pragma once
#include <optional>
#include <string>

#include "windows/window.hpp"

namespace talvio {

class SettingsWindow : public Window {
 public:
  SettingsWindow();

  std::string title() const override;
  Size size() const override;
  std::optional<Command> update(const Message& message, Settings& settings) override;
  ui::Element view(const ui::Theme& theme, const Settings& settings) const override;

 private:
  // The validation of "Valider": save, rebuild the clients, ask the service again.
  Command validate(Settings& settings);
  ui::BorderColours border_colours_;
};

}  // namespace talvio
