#pragma once
#include <optional>
#include <string>

#include "windows/window.hpp"

namespace talvio {

class ChooseSchoolWindow : public Window {
 public:
  ChooseSchoolWindow();

  void set_id(WindowId id) override;
  std::string title() const override;
  Size size() const override;
  std::optional<Command> update(const Message& message, Settings& settings) override;
  ui::Element view(const ui::Theme& theme, const Settings& settings) const override;

 private:
  // The id given by set_id; a view or a reply that names this window needs it.
  WindowId own_id() const;
  std::optional<WindowId> id_;
};

}  // namespace talvio
